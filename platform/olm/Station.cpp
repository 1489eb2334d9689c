/*
 * Runs a process-wide queue of calls for the main thread and keeps a registry of handlers by
 * station ID. Any thread may post; the thread that calls Drain takes the calls in posting order
 * and runs them. A message posted through StationUtils becomes a queued call that goes to the
 * observers, not to a station's handler. The queue and the observers share one mutex, the stations
 * have another, and neither is held while a queued call or an observer runs.
 */
#include "olm/Station.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "moxcore/utility/Guid.h"

namespace Olm {

uint32_t HashMessageTypeNameToMessageID(const std::string& name) {
  uint32_t h = 2166136261u;  // FNV-1a
  // Bytes are read as unsigned, so a character above 127 hashes the same whether plain char is
  // signed or not.
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

namespace {
struct Stations {
  std::mutex mutex;
  std::map<std::string, StationHandler> map;
};
Stations& St() {
  static auto* s = new Stations;
  return *s;
}
struct MainQueue {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<std::function<void()>> queue;
  std::map<uint64_t, StationUtils::Observer> observers;
  uint64_t next = 1;
};
MainQueue& MQ() {
  static auto* q = new MainQueue;
  return *q;
}
// A depth, not a flag: a drained call may drain again.
thread_local int tDrainDepth = 0;
}  // namespace

moxcore::utility::ImmutableString StationRegistry::UniqueStationID() {
  return moxcore::utility::ImmutableString(moxcore::utility::Guid::CreateUnique().AsUTF8String());
}
void StationRegistry::RegisterStation(const moxcore::utility::ImmutableString& id,
                                      StationHandler handler) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().map[id.UTF8()] = std::move(handler);
}
void StationRegistry::DisposeStation(const moxcore::utility::ImmutableString& id) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().map.erase(id.UTF8());
}
bool StationRegistry::IsRegistered(const moxcore::utility::ImmutableString& id) {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().map.count(id.UTF8()) > 0;
}

void MainThread::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(MQ().mutex);
  MQ().queue.push_back(std::move(fn));
  MQ().cond.notify_all();
}

// The timeout covers only the wait for a first call. Calls posted while others run, even by those
// calls, are also run before this returns.
size_t MainThread::Drain(int64_t timeoutMs) {
  size_t ran = 0;
  std::unique_lock<std::mutex> lock(MQ().mutex);
  if (MQ().queue.empty() && timeoutMs > 0)
    MQ().cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [] { return !MQ().queue.empty(); });
  while (!MQ().queue.empty()) {
    auto fn = std::move(MQ().queue.front());
    MQ().queue.pop_front();
    // Unlocked during the call, so that fn can post, drain or change observers without deadlocking
    // on this non-recursive mutex.
    lock.unlock();
    {
      struct Depth {
        Depth() { ++tDrainDepth; }
        // Lowers the depth even when fn throws; otherwise IsCurrentThread would stay true on this
        // thread.
        ~Depth() { --tDrainDepth; }
      } depth;
      fn();
    }
    ++ran;
    lock.lock();
  }
  return ran;
}

size_t MainThread::PendingCount() {
  std::lock_guard<std::mutex> lock(MQ().mutex);
  return MQ().queue.size();
}

bool MainThread::IsCurrentThread() { return tDrainDepth > 0; }

void AsyncCallFromMainThread(std::function<void()> fn) { MainThread::Post(std::move(fn)); }

namespace StationUtils {

void PostMessageToUIThread(const moxcore::utility::ImmutableString& from, const Message& message,
                           bool flag) {
  PostedMessage pm{from, message, flag};
  MainThread::Post([pm] {
    std::map<uint64_t, Observer> obs;
    {
      std::lock_guard<std::mutex> lock(MQ().mutex);
      // The observers are those present at delivery, not at posting. Iterating over a copy lets an
      // observer add or remove others, but one removed during delivery still gets this message.
      obs = MQ().observers;
    }
    for (auto& [k, o] : obs) o(pm);
  });
}

uint64_t AddObserver(Observer o) {
  std::lock_guard<std::mutex> lock(MQ().mutex);
  // Tokens count up from 1 and order the map, so observers are called in the order they were
  // added.
  uint64_t t = MQ().next++;
  MQ().observers[t] = std::move(o);
  return t;
}
void RemoveObserver(uint64_t t) {
  std::lock_guard<std::mutex> lock(MQ().mutex);
  MQ().observers.erase(t);
}

ManagedStation::ManagedStation() : mID(StationRegistry::UniqueStationID()) {
  // The empty handler makes the ID count as registered without giving it anything to call.
  StationRegistry::RegisterStation(mID, nullptr);
}
ManagedStation::~ManagedStation() { StationRegistry::DisposeStation(mID); }

}  // namespace StationUtils
}  // namespace Olm
