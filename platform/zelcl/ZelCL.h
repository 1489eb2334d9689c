#pragma once
// The product family's client library as far as this library calls it: render
// nodes, the logged-in central server with its client settings, jobs, media
// locators and productions, and message boxes. The central server is
// in-process and controllable (ZelCL::Testing); it answers every request once,
// on the library's own callback thread, never inline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "moxcore/serialization/Serialization.h"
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

// Job types and states. The values are compared, so a text made anew from
// "transfer" equals kJobType_Transfer.
inline const ImmutableString kJobType_Transfer{"transfer"};
inline const ImmutableString kJobState_Running{"running"};
inline const ImmutableString kJobState_Failed{"failed"};
inline const ImmutableString kJobState_Cancelled{"cancelled"};
inline const ImmutableString kJobState_Cancel{"cancel"};

// Runs once on the library thread: 0 when applied, negative when the resource
// is no job or the library shut down first.
using Completion = std::function<void(int32_t result)>;

class IZelCServerResource {
 public:
  virtual ~IZelCServerResource() = default;
  virtual std::string GetURL() const = 0;
  // Jobs apply these and record them; every other resource ignores them.
  virtual void SetJobState(const ImmutableString& state, Completion completion);
  virtual void SetJobProgress(float progress, Completion completion);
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
  // Slot 6: whether the resource holds the server's current state.
  virtual bool IsLoaded() const = 0;
  // Slot 7: marks local changes to be sent with the next update.
  virtual void SetModified(bool modified) = 0;
};

// {D1CC228F-298C-41D0-9577-CE625A02AFB3}; a job resource, in slot order.
class IZelCJob {
 public:
  virtual ~IZelCJob() = default;
  // The payload given at creation, parsed; empty for a job that is gone.
  virtual moxcore::serialization::VariantPtr GetJobData() const = 0;
  virtual int32_t GetJobStatusCode() const = 0;
  virtual ImmutableString GetJobStatusMessage() const = 0;
  virtual ImmutableString GetJobType() const = 0;
  virtual ImmutableString GetJobState() const = 0;
};

// {6A0C7C52-8E3B-4C6F-9D0E-2F5B1A7C3E91}; a media locator on the central server.
class IZelCMediaLocator {
 public:
  virtual ~IZelCMediaLocator() = default;
  virtual void SetURL(const ImmutableString& zelmediaURL) = 0;
  // Sends the URL set last to the central server.
  virtual void Update() = 0;
  // The two Guid texts joined by "_". Stored on the central server and in
  // projects: the form must never change.
  static ImmutableString CreateMediaLocatorID(const Guid& documentID, const Guid& contentState);
};
using MediaLocatorPtr = std::shared_ptr<IZelCMediaLocator>;

// {4F2D9B61-3A87-4E0C-B5D1-8C6E2A9F7B03}; a production reference.
class IZelCProduction {
 public:
  virtual ~IZelCProduction() = default;
  // The packet held for the media locator; out is emptied when there is none.
  virtual void GetAssetXMP(std::string& out, const ImmutableString& mediaLocatorID) const = 0;
};
using ProductionPtr = std::shared_ptr<IZelCProduction>;

// {B3EA41AC-4F7B-43B2-A6A2-58B5B5A8B6B6}; a production that can be written.
class IZelCProductionMetadataWriter {
 public:
  virtual ~IZelCProductionMetadataWriter() = default;
  // False when the server did not take the packet, so a dropped write can be seen.
  virtual bool SetAssetXMP(const ImmutableString& mediaLocatorID, const std::string& packet,
                           bool notify) = 0;
};

// True for a media path of the locator form: a JSON object, bare or wrapped in
// "SerializerWrappedObject", whose "locatorID" is a text, or a "zelmedia" URL.
// Never throws.
bool IsZelMediaProtocol(const std::u16string& mediaPath);

// There is no dialog here: the box becomes a level-5 trace and a record
// (Testing::GetMessageBoxes). Must be called on the main thread. Returns 1.
int32_t SimpleMessageBox(const std::u16string& title, const std::u16string& text, int32_t icon);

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
  // payload is UTF-8 JSON. True when started: the callback then gets the new
  // job resource with status 201. A payload that does not parse is refused.
  virtual bool CreateJob(const std::string& payload, const ImmutableString& jobType,
                         const ImmutableString& productionID, const Guid& request,
                         AnswerCallback callback) = 0;
  // A resource for every job URL, also of a job that is gone (its Fetch then
  // answers 404); empty for a URL of another form.
  virtual ServerResourcePtr GetServerResource(const std::string& url) = 0;
  // One locator per id, made on first use; empty when nobody is logged in.
  virtual MediaLocatorPtr GetOrCreateMediaLocator(const ImmutableString& mediaLocatorID) = 0;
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
  // Jobs: CreateJob or any Fetch is not started; a job answer (creation or
  // fetch) fails with a negative result (status 500) or with status 500 alone.
  // A failed creation makes no job.
  bool createJobReturnsFalse = false;
  bool fetchReturnsFalse = false;
  bool jobAnswerResultNegative = false;
  bool jobAnswerStatus500 = false;
  // Productions' metadata writers refuse every packet.
  bool metadataWriteFails = false;
};

// A job as the central server holds it.
struct JobInfo {
  moxcore::serialization::VariantPtr data;
  ImmutableString type;
  ImmutableString state;
  int32_t statusCode = 0;
  ImmutableString statusMessage;
  ImmutableString productionID;
  float progress = 0.0f;
};

// One SetJobState or SetJobProgress call on a job, in call order.
struct JobUpdate {
  std::string url;
  bool isProgress = false;
  ImmutableString state;  // for a state change
  float progress = 0.0f;  // for a progress change
  std::chrono::steady_clock::time_point time;
};

struct MediaLocatorRecord {
  ImmutableString lastURL;
  std::vector<ImmutableString> urlAtUpdate;  // one per Update
  int updateCount = 0;
  std::vector<bool> setModifiedCalls;
  bool loaded = false;  // what IsLoaded answers
};

struct MessageBoxRecord {
  std::u16string title;
  std::u16string text;
  int32_t icon = 0;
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
// The most recent names asked for (at most kEnclosureNamesKept, oldest first);
// the count above covers every ask, so a long-running client costs nothing more.
constexpr size_t kEnclosureNamesKept = 8;
std::vector<std::string> GetEnclosureNamesAsked();

// Jobs, in creation order.
std::vector<std::string> GetJobURLs();
std::optional<JobInfo> GetJob(const std::string& url);
// A job stored directly (as if made earlier); returns its URL.
std::string AddJob(const JobInfo& job);
// False when there is no such job.
bool SetJob(const std::string& url, const JobInfo& job);
bool DeleteJob(const std::string& url);
// A URL of the job form whose resource answers requests but is no job.
std::string AddJoblessResourceURL();
std::vector<JobUpdate> GetJobUpdates();

std::optional<MediaLocatorRecord> GetMediaLocatorRecord(const ImmutableString& mediaLocatorID);
// Makes the locator when it is missing.
void SetMediaLocatorLoaded(const ImmutableString& mediaLocatorID, bool loaded);

// A production, with or without the metadata writer; packets live with the
// central server under the production id.
ProductionPtr CreateProduction(const ImmutableString& productionID, bool withMetadataWriter);
void SetAssetXMP(const ImmutableString& productionID, const ImmutableString& mediaLocatorID,
                 const std::string& packet);

std::vector<MessageBoxRecord> GetMessageBoxes();

// What the central server recorded, told to the observer after the record.
struct Event {
  enum class Kind { kJobCreated, kJobState, kJobProgress, kMediaLocatorUpdate };
  Kind kind = Kind::kJobCreated;
  std::string url;   // the job's, or the locator's new URL
  size_t files = 0;  // items under "files" of a new job
  ImmutableString state;
  float progress = 0.0f;
  std::string mediaLocatorID;
};
// Called on the recording thread without the server's lock; empty removes it.
void SetObserver(std::function<void(const Event&)> observer);
// Told true when the first Initialize started the library and false when the
// last Shutdown has stopped it; empty removes it.
void SetLifecycleObserver(std::function<void(bool started)> observer);
int GetInitializeCount();

// Logged out, settings present, no enclosure, no failures, no delay, counters
// 0, and no jobs, updates, locators, packets or message boxes.
void Reset();

}  // namespace Testing

}  // namespace ZelCL
