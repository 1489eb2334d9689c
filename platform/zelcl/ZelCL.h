#pragma once
// The product family's client library as far as this library calls it: render
// nodes, the logged-in central server and its client settings. The central
// server is in-process and controllable (ZelCL::Testing); it answers every
// request once, on the library's own callback thread, never inline.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"

namespace ZelCL {

using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

struct RenderNode {
  ImmutableString name;
  Guid uid;
  std::string ip;
  uint16_t rpcPort = 0;
  uint16_t btsPort = 0;
  uint32_t flags = 0;  // copied along, never read by the cluster

  friend bool operator==(const RenderNode& a, const RenderNode& b) {
    return a.name == b.name && a.uid == b.uid && a.ip == b.ip && a.rpcPort == b.rpcPort &&
           a.btsPort == b.btsPort && a.flags == b.flags;
  }
};

struct AssetName {
  ImmutableString production;
  ImmutableString version;
  ImmutableString asset;
  friend bool operator==(const AssetName& a, const AssetName& b) {
    return a.production == b.production && a.version == b.version && a.asset == b.asset;
  }
};

// Counted: the first Initialize starts the callback thread; the Shutdown that
// brings the count to 0 answers every pending callback once with -1 and joins it.
void Initialize();
void Shutdown();

struct Response {
  int32_t httpStatus = 0;
};
using ResponsePtr = std::shared_ptr<const Response>;

class IZelCServerResource {
 public:
  virtual ~IZelCServerResource() = default;
  virtual std::string GetURL() const = 0;
};
using ServerResourcePtr = std::shared_ptr<IZelCServerResource>;

using AnswerCallback =
    std::function<void(const Guid& request, int32_t result, const ServerResourcePtr& resource,
                       const ResponsePtr& response)>;

// {EBEDB377-3D43-44D0-911B-93FCBA1C9285}; asked of a server resource.
class IZelCRequest {
 public:
  virtual ~IZelCRequest() = default;
  // Slot 5. True when started; the callback then runs once.
  virtual bool Fetch(const Guid& request, AnswerCallback callback) = 0;
};

class IZelCEnclosures {
 public:
  virtual ~IZelCEnclosures() = default;
};
using EnclosuresPtr = std::shared_ptr<IZelCEnclosures>;

// {25E5BBAD-ECE7-4990-BC2D-E76D915F4AD8}
class IZelCEnclosureAccess {
 public:
  virtual ~IZelCEnclosureAccess() = default;
  virtual bool HasEnclosures() const = 0;           // slot 9
  virtual EnclosuresPtr GetEnclosures() const = 0;  // slot 11
};

// {FF162A3A-4A49-4247-8B84-3F6912D9B06C}
class IZelCEnclosureText {
 public:
  virtual ~IZelCEnclosureText() = default;
  virtual std::u16string GetText() const = 0;  // slot 5
};

using EnclosureCallback = std::function<void(int32_t result, const ServerResourcePtr& resource)>;
// True when started; the callback then runs once on the library thread.
bool LoadSpecificEnclosure(const EnclosuresPtr& enclosures, const ImmutableString& name,
                           const Guid& request, EnclosureCallback callback);

class IZelCDataServer {
 public:
  virtual ~IZelCDataServer() = default;
  // Empty when nobody is logged in.
  static std::shared_ptr<IZelCDataServer> GetLoggedInServerRef();
  // Slot 14: the client-settings object to load, or nothing.
  virtual ServerResourcePtr GetClientSettings() = 0;
};

// Interfaces are reached the way the host's query does: empty when absent.
template <class T, class U>
std::shared_ptr<T> Query(const std::shared_ptr<U>& from) {
  return std::dynamic_pointer_cast<T>(from);
}

namespace Testing {

struct Failures {
  int32_t resourceLoadResult = 0;  // negative: the resource load fails with it
  bool resourceLacksEnclosureAccess = false;
  bool hasEnclosuresFalse = false;
  bool noEnclosures = false;
  bool loadSpecificEnclosureReturnsFalse = false;
  int32_t enclosureLoadResult = 0;
  bool enclosureLacksText = false;
};

void LogIn();
void LogOut();
void SetSettingsObjectPresent(bool present);
// nullopt removes the enclosure.
void SetEnclosureText(const std::optional<std::u16string>& text);
void SetFailures(const Failures& failures);
void SetCallbackDelayMs(int ms);
int GetFetchCount();
int GetEnclosureLoadCount();
std::vector<std::string> GetEnclosureNamesAsked();
// Logged out, settings present, no enclosure, no failures, no delay, counters 0.
void Reset();

}  // namespace Testing

}  // namespace ZelCL
