#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "moxcore/utility/ImmutableString.h"

namespace Olm {

// A message for the host's user-interface thread.
struct Message {
  uint32_t id = 0;
  std::string typeName;
  std::shared_ptr<void> payload;
};

// The host's hash of a message type's name.
uint32_t HashMessageTypeNameToMessageID(const std::string& typeName);

using StationHandler = std::function<void(const Message&)>;

struct StationRegistry {
  static moxcore::utility::ImmutableString UniqueStationID();
  static void RegisterStation(const moxcore::utility::ImmutableString& id, StationHandler handler);
  static void DisposeStation(const moxcore::utility::ImmutableString& id);
  static bool IsRegistered(const moxcore::utility::ImmutableString& id);
};

// The host's main thread is a queue: a host harness or a test drains it.
struct MainThread {
  static void Post(std::function<void()> fn);
  // Runs queued calls; waits up to timeoutMs for the first. Returns how many ran.
  static size_t Drain(int64_t timeoutMs = 0);
  static size_t PendingCount();
  // True inside a call that Drain took from the queue: the UI thread, as far as
  // code that must run there can tell.
  static bool IsCurrentThread();
};

void AsyncCallFromMainThread(std::function<void()> fn);

struct PostedMessage {
  moxcore::utility::ImmutableString from;
  Message message;
  bool flag = false;
};

namespace StationUtils {
// Queues the message for the main thread, which hands it to the observers.
void PostMessageToUIThread(const moxcore::utility::ImmutableString& from, const Message& message,
                           bool flag);
// Observers see every message the main thread delivers (the host's UI, tests).
using Observer = std::function<void(const PostedMessage&)>;
uint64_t AddObserver(Observer observer);
void RemoveObserver(uint64_t token);

// A station of its own: registered at construction, disposed at destruction.
class ManagedStation {
 public:
  ManagedStation();
  ~ManagedStation();
  ManagedStation(const ManagedStation&) = delete;
  ManagedStation& operator=(const ManagedStation&) = delete;
  const moxcore::utility::ImmutableString& GetStationID() const { return mID; }

 private:
  moxcore::utility::ImmutableString mID;
};
}  // namespace StationUtils

}  // namespace Olm
