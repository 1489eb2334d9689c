/*
 * Keeps a server's state in memory behind the ZelCL interfaces and answers requests from one
 * library thread. The state sits in a single Library object under one mutex; job and media locator
 * resources hold just a URL or an id and look the rest up when called. An accepted request becomes
 * a Task that Run performs once it is due, or that Shutdown abandons with -1. Requests are
 * accepted between Initialize and the last Shutdown, and a data server is handed out only after
 * LogIn. The Testing functions set up the state and the failure switches and read back what was
 * recorded.
 */
#include "zelcl/ZelCL.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "olm/Result.h"
#include "olm/Station.h"
#include "zelurl/ZelURL.h"

namespace ZelCL {
namespace {

using Clock = std::chrono::steady_clock;

// One queued answer: run normally, or abandoned (-1, nothing) at shutdown.
struct Task {
  // Earliest time to run, on the steady clock, so a change of the wall clock does not move it.
  Clock::time_point due;
  std::function<void()> run;
  std::function<void()> abandon;
};

// The mutex guards the fields below it. It is not recursive: code that holds it must use the
// functions ending in Locked, and must not call Tell, Post or Complete, which take it themselves.
struct Library {
  std::mutex mutex;
  std::condition_variable cv;
  // Initialize calls not yet matched by a Shutdown; the thread runs while this is above zero.
  int initCount = 0;
  // Stays true from the last Shutdown until the next Initialize, so Run ends and PostLocked
  // refuses in between.
  bool stopping = false;
  std::thread thread;
  std::deque<Task> tasks;

  // Server state.
  bool loggedIn = false;
  bool settingsPresent = true;
  // While unset, loading an enclosure fails with kResultFailure instead of giving an empty text.
  std::optional<std::u16string> enclosureText;
  Testing::Failures failures;
  int delayMs = 0;
  int fetchCount = 0;
  int enclosureLoadCount = 0;
  std::vector<std::string> enclosureNames;

  // Keyed by job URL. jobOrder holds the same URLs in order of creation, so the two must change
  // together under one lock.
  std::map<std::string, Testing::JobInfo> jobs;
  std::vector<std::string> jobOrder;
  std::set<std::string> joblessURLs;
  std::vector<Testing::JobUpdate> jobUpdates;
  std::map<std::string, std::shared_ptr<IZelCMediaLocator>> locators;
  // Kept apart from the locator objects, so that a record can be read or changed by id without
  // touching the object.
  std::map<std::string, Testing::MediaLocatorRecord> locatorRecords;
  // production id -> media-locator id -> packet
  std::map<std::string, std::map<std::string, std::string>> packets;
  std::vector<Testing::MessageBoxRecord> messageBoxes;
  std::shared_ptr<const std::function<void(const Testing::Event&)>> observer;
  std::function<void(bool)> lifecycleObserver;

  // Copies the shared pointer under the lock and calls the observer after releasing it. The
  // observer may thus call back into the library, and it stays alive for this call even if
  // SetObserver replaces it meanwhile.
  void Tell(const Testing::Event& event) {
    decltype(observer) o;
    {
      std::lock_guard<std::mutex> lock(mutex);
      o = observer;
    }
    if (o && *o) (*o)(event);
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopping) return;
      if (tasks.empty()) {
        cv.wait(lock);
        continue;
      }
      // Linear search for the earliest due task, since a changed delay can put a later post ahead:
      // one queued with 100 ms and then one with 0 ms run in reverse order. The strict comparison
      // keeps tasks with equal times in the order they were posted.
      auto next = tasks.begin();
      for (auto it = tasks.begin(); it != tasks.end(); ++it)
        if (it->due < next->due) next = it;
      // Post wakes this wait too, so the loop starts over and searches again, because the new task
      // may be due sooner than the one waited for.
      if (next->due > Clock::now()) {
        cv.wait_until(lock, next->due);
        continue;
      }
      // The task leaves the queue before it runs, so Shutdown cannot abandon it as well. It runs
      // unlocked because callbacks may post new requests or call Shutdown. The iterator is not
      // used after the unlock, when others may change the queue.
      Task t = std::move(*next);
      tasks.erase(next);
      lock.unlock();
      t.run();
      lock.lock();
    }
  }

  // False when the library is not running: the caller reports "not started".
  bool Post(std::function<void()> run, std::function<void()> abandon) {
    std::lock_guard<std::mutex> lock(mutex);
    return PostLocked(std::move(run), std::move(abandon));
  }
  // For callers that already hold the mutex. On false neither function has been called or kept, so
  // the caller must report the failure itself. The delay is read here: a later change of delayMs
  // does not move tasks already queued.
  bool PostLocked(std::function<void()> run, std::function<void()> abandon) {
    if (initCount == 0 || stopping) return false;
    tasks.push_back(
        {Clock::now() + std::chrono::milliseconds(delayMs), std::move(run), std::move(abandon)});
    cv.notify_all();
    return true;
  }

  // A completion runs once whatever happens: on the library thread, or with -1
  // at once when the library is not running.
  void Complete(Completion completion, int32_t result) {
    // Both lambdas copy the completion, so the original is still there to call when Post refuses.
    // In that case it runs on the caller's own thread before Complete returns, so callers must not
    // hold the mutex.
    if (!completion) return;
    if (!Post([completion, result] { completion(result); }, [completion] { completion(-1); }))
      completion(-1);
  }
};

// Creation is thread-safe as a function static, but the reference comes back unlocked; callers
// take the mutex themselves. The object is not deleted, so its mutex and queue outlast static
// destructors.
Library& Lib() {
  static auto* lib = new Library();  // callbacks may run during exit
  return *lib;
}

class EnclosureResource final : public IZelCServerResource, public IZelCEnclosureText {
 public:
  explicit EnclosureResource(std::u16string text) : mText(std::move(text)) {}
  std::string GetURL() const override { return "zelcl://settings/enclosures/maximumBandwidth"; }
  std::u16string GetText() const override { return mText; }

 private:
  std::u16string mText;
};

// The answer under enclosureLacksText: same URL as EnclosureResource, but without the
// IZelCEnclosureText interface a caller looks for.
class TextlessResource final : public IZelCServerResource {
 public:
  std::string GetURL() const override { return "zelcl://settings/enclosures/maximumBandwidth"; }
};

class Enclosures final : public IZelCEnclosures {};

// The settings before loading. It reports itself as not loaded even after a Fetch, because the
// loaded settings arrive as a separate object in the answer.
class SettingsResource final : public IZelCServerResource, public IZelCRequest {
 public:
  std::string GetURL() const override { return "zelcl://settings"; }
  bool Fetch(const Guid& request, AnswerCallback callback) override;
  bool IsLoaded() const override { return false; }
  void SetModified(bool) override {}
};

// The two flags are independent, so HasEnclosures can say true while GetEnclosures returns null;
// callers have to handle that pair too.
class LoadedSettings final : public IZelCServerResource, public IZelCEnclosureAccess {
 public:
  explicit LoadedSettings(bool has, bool any) : mHas(has), mAny(any) {}
  std::string GetURL() const override { return "zelcl://settings"; }
  bool HasEnclosures() const override { return mHas; }
  EnclosuresPtr GetEnclosures() const override {
    return mAny ? std::make_shared<Enclosures>() : nullptr;
  }

 private:
  bool mHas, mAny;
};

class BareSettings final : public IZelCServerResource {
 public:
  std::string GetURL() const override { return "zelcl://settings"; }
};

bool SettingsResource::Fetch(const Guid& request, AnswerCallback callback) {
  Library& lib = Lib();
  int32_t result;
  ServerResourcePtr resource;
  {
    // The result and the resource are fixed now, under the lock, so switches changed before the
    // answer runs do not alter it. The count goes up even for a fetch that is then refused.
    std::lock_guard<std::mutex> lock(lib.mutex);
    lib.fetchCount++;
    result = lib.failures.resourceLoadResult;
    if (lib.failures.resourceLacksEnclosureAccess)
      resource = std::make_shared<BareSettings>();
    else
      resource = std::make_shared<LoadedSettings>(!lib.failures.hasEnclosuresFalse,
                                                  !lib.failures.noEnclosures);
  }
  if (lib.failures.fetchReturnsFalse) return false;
  // The status follows the result: 0 gives 200, a negative result gives 500. The resource is
  // passed along in both cases.
  auto response = std::make_shared<Response>(Response{result < 0 ? 500 : 200});
  return lib.Post([=] { callback(request, result, resource, response); },
                  [=] { callback(request, -1, nullptr, nullptr); });
}

constexpr std::string_view kJobURLPrefix = "zelcl://jobs/";

// True for the prefix followed by text that parses as a Guid. The bare prefix, 13 characters long,
// fails the size test, so the substring handed to the parser is not empty.
bool IsJobURL(const std::string& url) {
  Guid id;
  return url.size() > kJobURLPrefix.size() &&
         url.compare(0, kJobURLPrefix.size(), kJobURLPrefix) == 0 &&
         Guid::TryParse(std::string_view(url).substr(kJobURLPrefix.size()), id);
}

std::string MakeJobURL() {
  return std::string(kJobURLPrefix) + Guid::CreateUnique().AsUTF8String();
}

struct Answer {
  int32_t result = 0;
  int32_t status = 200;
  bool failed = false;  // a failure switch chose the answer
};

// What a job answer becomes under the failure switches; lib.mutex held.
Answer JobAnswerLocked(const Library& lib, int32_t status) {
  // The negative result wins when both switches are set. With neither, the caller's status passes
  // through, such as 201 for a new job or 404 for a job that is gone.
  if (lib.failures.jobAnswerResultNegative) return {Olm::kResultFailure, 500, true};
  if (lib.failures.jobAnswerStatus500) return {0, 500, true};
  return {0, status, false};
}

// The mutex must be held. An empty callback is allowed: the task is still queued and then does
// nothing. The lambdas copy the resource, which keeps it alive until the answer has been delivered
// or abandoned.
bool PostAnswerLocked(Library& lib, const Guid& request, AnswerCallback callback, Answer answer,
                      ServerResourcePtr resource) {
  auto response = std::make_shared<Response>(Response{answer.status});
  return lib.PostLocked(
      [=] {
        if (callback) callback(request, answer.result, resource, response);
      },
      [=] {
        if (callback) callback(request, -1, nullptr, nullptr);
      });
}

// The Fetch of every resource but the settings: answerOf(lib) gives the answer
// under the library lock.
template <class AnswerOf>
bool StartFetch(const Guid& request, AnswerCallback callback, ServerResourcePtr self,
                AnswerOf&& answerOf) {
  // answerOf runs inside the lock, so it must read from the Library it is given and not lock
  // again. It runs before this function returns, which is why callers may capture this or locals
  // by reference.
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  if (lib.failures.fetchReturnsFalse) return false;
  return PostAnswerLocked(lib, request, std::move(callback), answerOf(lib), std::move(self));
}

// A view of the job stored under its URL: the job may change or go while the
// caller holds the resource.
class JobResource final : public IZelCServerResource,
                          public IZelCRequest,
                          public IZelCJob,
                          public std::enable_shared_from_this<JobResource> {
 public:
  explicit JobResource(std::string url) : mURL(std::move(url)) {}
  std::string GetURL() const override { return mURL; }

  bool Fetch(const Guid& request, AnswerCallback callback) override {
    // The 200 or 404 is decided at the time of the request. A job deleted while the answer waits
    // in the queue is still reported with 200, and its getters then read as empty.
    return StartFetch(request, std::move(callback), shared_from_this(), [this](Library& lib) {
      return JobAnswerLocked(lib, lib.jobs.count(mURL) ? 200 : 404);
    });
  }
  bool IsLoaded() const override {
    std::lock_guard<std::mutex> lock(Lib().mutex);
    return Lib().jobs.count(mURL) > 0;
  }
  void SetModified(bool) override {}

  // Each of these getters takes its own snapshot, so two calls in a row may see different states
  // of the job if it is changed in between.
  moxcore::serialization::VariantPtr GetJobData() const override { return Snapshot().data; }
  int32_t GetJobStatusCode() const override { return Snapshot().statusCode; }
  ImmutableString GetJobStatusMessage() const override { return Snapshot().statusMessage; }
  ImmutableString GetJobType() const override { return Snapshot().type; }
  ImmutableString GetJobState() const override { return Snapshot().state; }

  void SetJobState(const ImmutableString& state, Completion completion) override {
    Update(completion, [&](Testing::JobInfo& j, Testing::JobUpdate& u) {
      j.state = state;
      u.state = state;
    });
  }
  void SetJobProgress(float progress, Completion completion) override {
    Update(completion, [&](Testing::JobInfo& j, Testing::JobUpdate& u) {
      j.progress = progress;
      u.isProgress = true;
      u.progress = progress;
    });
  }

 private:
  // A job that is gone reads as an empty one.
  Testing::JobInfo Snapshot() const {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    auto it = lib.jobs.find(mURL);
    return it != lib.jobs.end() ? it->second : Testing::JobInfo();
  }

  // Applies the change to the stored job and notes it in a JobUpdate under one lock. A missing job
  // is neither created nor recorded: the completion gets kResultNotFound and the observer hears
  // nothing.
  template <class F>
  void Update(Completion completion, F&& apply) {
    Library& lib = Lib();
    int32_t result = Olm::kResultNotFound;
    std::optional<Testing::Event> event;
    {
      std::lock_guard<std::mutex> lock(lib.mutex);
      auto it = lib.jobs.find(mURL);
      if (it != lib.jobs.end()) {
        Testing::JobUpdate update;
        update.url = mURL;
        update.time = Clock::now();
        apply(it->second, update);
        // The event is filled before the update is moved into the list, since the moved-from
        // update can no longer be relied on.
        event.emplace();
        event->kind = update.isProgress ? Testing::Event::Kind::kJobProgress
                                        : Testing::Event::Kind::kJobState;
        event->url = mURL;
        event->state = update.state;
        event->progress = update.progress;
        lib.jobUpdates.push_back(std::move(update));
        result = 0;
      }
    }
    // Both calls take the mutex, so they come after the block that held it. The observer is told
    // first, so it hears of the change before the completion is queued.
    if (event) lib.Tell(*event);
    lib.Complete(std::move(completion), result);
  }

  std::string mURL;
};

// Has a valid job URL and answers a fetch with 200, but does not implement IZelCJob, so a caller
// that expects a job must cope with finding none.
class JoblessResource final : public IZelCServerResource,
                              public IZelCRequest,
                              public std::enable_shared_from_this<JoblessResource> {
 public:
  explicit JoblessResource(std::string url) : mURL(std::move(url)) {}
  std::string GetURL() const override { return mURL; }
  bool Fetch(const Guid& request, AnswerCallback callback) override {
    return StartFetch(request, std::move(callback), shared_from_this(),
                      [](Library& lib) { return JobAnswerLocked(lib, 200); });
  }
  bool IsLoaded() const override { return false; }
  void SetModified(bool) override {}

 private:
  std::string mURL;
};

class MediaLocator final : public IZelCServerResource,
                           public IZelCMediaLocator,
                           public IZelCRequest,
                           public std::enable_shared_from_this<MediaLocator> {
 public:
  explicit MediaLocator(std::string id) : mID(std::move(id)) {}
  std::string GetURL() const override { return "zelcl://medialocators/" + mID; }

  void SetURL(const ImmutableString& url) override {
    Change([&](Testing::MediaLocatorRecord& r) { r.lastURL = url; });
  }
  // Adds the URL set last to the record, which shows what an update would have sent: SetURL a,
  // SetURL b, Update leaves just b in urlAtUpdate. The event copies the URL inside the lock and is
  // told after it is released.
  void Update() override {
    Testing::Event event;
    event.kind = Testing::Event::Kind::kMediaLocatorUpdate;
    event.mediaLocatorID = mID;
    Change([&](Testing::MediaLocatorRecord& r) {
      r.urlAtUpdate.push_back(r.lastURL);
      r.updateCount++;
      event.url = r.lastURL.UTF8();
    });
    Lib().Tell(event);
  }

  bool Fetch(const Guid& request, AnswerCallback callback) override {
    return StartFetch(request, std::move(callback), shared_from_this(), [](Library&) {
      return Answer{0, 200, false};
    });
  }
  bool IsLoaded() const override {
    std::lock_guard<std::mutex> lock(Lib().mutex);
    // Uses find and not the index operator, so that asking does not create a record.
    auto it = Lib().locatorRecords.find(mID);
    return it != Lib().locatorRecords.end() && it->second.loaded;
  }
  void SetModified(bool modified) override {
    Change([&](Testing::MediaLocatorRecord& r) { r.setModifiedCalls.push_back(modified); });
  }

 private:
  // The index operator creates a missing record, so a locator still held after Reset starts a
  // fresh one. f runs under the lock and must not call into the library.
  template <class F>
  void Change(F&& f) {
    std::lock_guard<std::mutex> lock(Lib().mutex);
    f(Lib().locatorRecords[mID]);
  }
  std::string mID;
};

// Holds just the production id; packets live in the Library. Two objects with the same id
// therefore see the same packets.
class Production : public IZelCProduction {
 public:
  explicit Production(std::string id) : mID(std::move(id)) {}
  void GetAssetXMP(std::string& out, const ImmutableString& mediaLocatorID) const override {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Cleared first, so an unknown production or locator gives an empty text and not what the
    // caller's string held before.
    out.clear();
    auto p = lib.packets.find(mID);
    if (p == lib.packets.end()) return;
    auto it = p->second.find(mediaLocatorID.UTF8());
    if (it != p->second.end()) out = it->second;
  }

 protected:
  std::string mID;
};

class WritableProduction final : public Production, public IZelCProductionMetadataWriter {
 public:
  using Production::Production;
  bool SetAssetXMP(const ImmutableString& mediaLocatorID, const std::string& packet,
                   bool /*notify*/) override {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // A refused write leaves the stored packet as it was.
    if (lib.failures.metadataWriteFails) return false;
    lib.packets[mID][mediaLocatorID.UTF8()] = packet;
    return true;
  }
};

class DataServer final : public IZelCDataServer {
 public:
  ServerResourcePtr GetClientSettings() override {
    std::lock_guard<std::mutex> lock(Lib().mutex);
    return Lib().settingsPresent ? std::make_shared<SettingsResource>() : nullptr;
  }

  bool CreateJob(const std::string& payload, const ImmutableString& jobType,
                 const ImmutableString& productionID, const Guid& request,
                 AnswerCallback callback) override {
    Library& lib = Lib();
    {
      std::lock_guard<std::mutex> lock(lib.mutex);
      // Checked in a lock of its own, so that parsing the payload below does not hold up other
      // threads.
      if (lib.failures.createJobReturnsFalse) return false;
    }
    moxcore::serialization::VariantPtr data;
    try {
      data = moxcore::serialization::JSONParse(std::string_view(payload));
    } catch (const std::exception& e) {
      MOX_TRACE("ZelCL", 5, "CreateJob: the job payload is not JSON: " << e.what());
      return false;
    }
    std::unique_lock<std::mutex> lock(lib.mutex);
    Answer answer = JobAnswerLocked(lib, 201);
    ServerResourcePtr resource;
    std::string url;
    // A failure switch stores no job, but the request still counts as accepted: the function
    // returns true and the callback receives the failure with a null resource.
    if (!answer.failed) {
      url = MakeJobURL();
      Testing::JobInfo job;
      job.data = data;
      job.type = jobType;
      job.state = ImmutableString("created");
      job.productionID = productionID;
      lib.jobs[url] = job;
      lib.jobOrder.push_back(url);
      resource = std::make_shared<JobResource>(url);
    }
    // The job is stored before its answer is posted, and the lock spans both, so the callback can
    // find the job as soon as it runs.
    if (PostAnswerLocked(lib, request, std::move(callback), answer, resource)) {
      if (!url.empty()) {
        // Tell needs the mutex. Once it is released the library thread may run the answer, so the
        // callback can come before the observer hears of the job.
        lock.unlock();
        Testing::Event event;
        event.kind = Testing::Event::Kind::kJobCreated;
        event.url = url;
        namespace ms = moxcore::serialization;
        // A payload such as {"files": [a, b]} reports 2. A payload without a files array leaves
        // the event's default count.
        if (data && ms::IsObject(*data)) {
          const auto& object = ms::AsObject(*data);
          auto files = object.find("files");
          if (files != object.end() && files->second && ms::IsArray(*files->second))
            event.files = ms::AsArray(*files->second).size();
        }
        lib.Tell(event);
      }
      return true;
    }
    // The library is not running, so the job is taken back. The lock has been held since the push,
    // so the last entry of jobOrder is this job.
    if (!url.empty()) {
      lib.jobs.erase(url);
      lib.jobOrder.pop_back();
    }
    return false;
  }

  ServerResourcePtr GetServerResource(const std::string& url) override {
    // A URL of the wrong form gives null, while a well-formed URL of an unknown job still gives a
    // resource, whose Fetch then answers 404.
    if (!IsJobURL(url)) return nullptr;
    std::lock_guard<std::mutex> lock(Lib().mutex);
    if (Lib().joblessURLs.count(url)) return std::make_shared<JoblessResource>(url);
    return std::make_shared<JobResource>(url);
  }

  MediaLocatorPtr GetOrCreateMediaLocator(const ImmutableString& id) override {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (!lib.loggedIn || lib.initCount == 0) return nullptr;
    return LocatorLocked(lib, id);
  }

  // The mutex must be held. The same id gives the same object until Reset. The bare index
  // expression creates the empty record, so the locator can be looked up by id before anything has
  // changed it.
  static MediaLocatorPtr LocatorLocked(Library& lib, const ImmutableString& id) {
    auto& slot = lib.locators[id.UTF8()];
    if (!slot) {
      slot = std::make_shared<MediaLocator>(id.UTF8());
      lib.locatorRecords[id.UTF8()];
    }
    return slot;
  }
};

bool IsValidUTF16(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // A high surrogate must be followed by a low one, and the pair is stepped over together. D83D
    // DE00 passes; D83D at the end of the text, or DE00 without a high one before it, fails.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool HasLocatorID(const std::u16string& text) {
  namespace ms = moxcore::serialization;
  try {
    ms::VariantPtr root = ms::JSONParse(text);
    if (!ms::IsObject(*root)) return false;
    // The locator may be wrapped: {"SerializerWrappedObject": {"locatorID": "x"}} and
    // {"locatorID": "x"} both count. When the wrapper is there, a locatorID beside it is not
    // looked at. Text that does not parse throws and ends as false.
    if (ms::VariantPtr inner = ms::GetVariantInObject(*root, "SerializerWrappedObject")) {
      if (!ms::IsObject(*inner)) return false;
      root = inner;
    }
    ms::VariantPtr id = ms::GetVariantInObject(*root, "locatorID");
    return id && id->type() == typeid(std::string);
  } catch (...) {
    return false;
  }
}

}  // namespace

void Initialize() {
  Library& lib = Lib();
  std::function<void(bool)> lifecycle;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Calls nest: only the step from 0 to 1 starts the thread and tells the lifecycle observer.
    // The new thread waits for the mutex until this block ends.
    if (lib.initCount++ != 0) return;
    lib.stopping = false;
    lib.thread = std::thread([&lib] { lib.Run(); });
    lifecycle = lib.lifecycleObserver;
  }
  if (lifecycle) lifecycle(true);
}

void Shutdown() {
  Library& lib = Lib();
  std::deque<Task> pending;
  std::thread thread;
  std::function<void(bool)> lifecycle;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Ends here while other Initialize calls are still open, or when there is none, which keeps
    // the count from going below zero. After two Initialize calls, the second Shutdown is the one
    // that stops the thread.
    if (lib.initCount == 0 || --lib.initCount > 0) return;
    lifecycle = lib.lifecycleObserver;
    lib.stopping = true;
    // Queue and thread are moved out under the lock and dealt with after it. Run needs the mutex
    // to see stopping, so joining while holding it would deadlock.
    pending.swap(lib.tasks);
    thread = std::move(lib.thread);
    lib.loggedIn = false;
    lib.cv.notify_all();
  }
  if (thread.joinable()) {
    // A thread cannot join itself. Detached, it returns from the current callback into Run, sees
    // stopping and ends.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // shut down from one of its own callbacks
    else
      thread.join();
  }
  // Runs on the thread that called Shutdown and without the lock, so these callbacks may enter the
  // library; new requests are refused by then. After a join, the task that was running has
  // finished before the first of these gets its -1.
  for (auto& t : pending) t.abandon();
  if (lifecycle) lifecycle(false);
}

std::shared_ptr<IZelCDataServer> IZelCDataServer::GetLoggedInServerRef() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  if (!lib.loggedIn || lib.initCount == 0) return nullptr;
  return std::make_shared<DataServer>();
}

// The default for a resource that does not override it: nothing changes, and the completion gets
// kResultUnsupported through the queue, or -1 at once when the library is not running.
void IZelCServerResource::SetJobState(const ImmutableString&, Completion completion) {
  Lib().Complete(std::move(completion), Olm::kResultUnsupported);
}

void IZelCServerResource::SetJobProgress(float, Completion completion) {
  Lib().Complete(std::move(completion), Olm::kResultUnsupported);
}

ImmutableString IZelCMediaLocator::CreateMediaLocatorID(const Guid& documentID,
                                                        const Guid& contentState) {
  // The same document and content state give the same id, and so the same locator in the data
  // server. A changed content state gives a new one.
  return ImmutableString(documentID.AsUTF8String() + "_" + contentState.AsUTF8String());
}

bool IsZelMediaProtocol(const std::u16string& mediaPath) {
  try {
    // A path with unpaired surrogates names nothing the server could have written.
    if (!IsValidUTF16(mediaPath)) return false;
    // Two forms are accepted. Text whose first character after white space is a brace is judged as
    // JSON alone and is not tried as a URI; other text must parse as a URI that zelmedia
    // recognizes.
    size_t first = mediaPath.find_first_not_of(u" \t\r\n");
    if (first != std::u16string::npos && mediaPath[first] == u'{') return HasLocatorID(mediaPath);
    zelurl::URI uri;
    return zelurl::Create(mediaPath, uri) && zelurl::zelmedia::IsZelMediaURI(uri);
  } catch (...) {
    return false;
  }
}

int32_t SimpleMessageBox(const std::u16string& title, const std::u16string& text, int32_t icon) {
  MOX_ASSERT(Olm::MainThread::IsCurrentThread(), "SimpleMessageBox must run on the main thread",
             "ZelCL::SimpleMessageBox");
  MOX_TRACE("ZelCL", 5,
            "SimpleMessageBox: " << moxcore::utility::UTF16to8(title) << ": "
                                 << moxcore::utility::UTF16to8(text));
  // Nothing is shown and nobody is waited for: the box is recorded for GetMessageBoxes and the
  // answer is 1 regardless of the icon.
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Lib().messageBoxes.push_back({title, text, icon});
  return 1;
}

bool LoadSpecificEnclosure(const EnclosuresPtr& enclosures, const ImmutableString& name,
                           const Guid& /*request*/, EnclosureCallback callback) {
  Library& lib = Lib();
  int32_t result;
  ServerResourcePtr resource;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    // The count and the name are recorded before the refusals below, so they cover failed calls
    // too. The oldest name is dropped once kEnclosureNamesKept are held.
    lib.enclosureLoadCount++;
    if (lib.enclosureNames.size() >= Testing::kEnclosureNamesKept)
      lib.enclosureNames.erase(lib.enclosureNames.begin());
    lib.enclosureNames.push_back(name.UTF8());
    if (!enclosures || lib.failures.loadSpecificEnclosureReturnsFalse) return false;
    result = lib.failures.enclosureLoadResult;
    // A switch result of 0 or more becomes kResultFailure with no resource when no text is set or
    // another name is asked for. A negative result skips this test and still brings a resource,
    // which is why the text below needs a fallback.
    if (result >= 0 && (!lib.enclosureText || name.UTF8() != "maximumBandwidth")) {
      result = Olm::kResultFailure;
    } else if (lib.failures.enclosureLacksText) {
      resource = std::make_shared<TextlessResource>();
    } else {
      resource = std::make_shared<EnclosureResource>(lib.enclosureText.value_or(u""));
    }
  }
  return lib.Post([=] { callback(result, resource); }, [=] { callback(-1, nullptr); });
}

namespace Testing {

void LogIn() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Lib().loggedIn = true;
}
void LogOut() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Lib().loggedIn = false;
}
void SetSettingsObjectPresent(bool present) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Lib().settingsPresent = present;
}
void SetEnclosureText(const std::optional<std::u16string>& text) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Lib().enclosureText = text;
}
void SetFailures(const Failures& failures) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  // Replaces the whole set of switches. Answers already queued keep the result chosen when they
  // were requested.
  Lib().failures = failures;
}
void SetCallbackDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Lib().delayMs = ms;
}
int GetFetchCount() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  return Lib().fetchCount;
}
int GetEnclosureLoadCount() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  return Lib().enclosureLoadCount;
}
std::vector<std::string> GetEnclosureNamesAsked() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  return Lib().enclosureNames;
}
std::vector<std::string> GetJobURLs() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  return Lib().jobOrder;
}
std::optional<JobInfo> GetJob(const std::string& url) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  auto it = Lib().jobs.find(url);
  if (it == Lib().jobs.end()) return std::nullopt;
  return it->second;
}
// Stores the job without telling the observer or posting an answer, and works before Initialize
// and LogIn.
std::string AddJob(const JobInfo& job) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  std::string url = MakeJobURL();
  Lib().jobs[url] = job;
  Lib().jobOrder.push_back(url);
  return url;
}
// Replaces the stored job outright and adds nothing to the list of job updates. An unknown URL is
// refused, since adding it here would leave jobOrder without it.
bool SetJob(const std::string& url, const JobInfo& job) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  auto it = Lib().jobs.find(url);
  if (it == Lib().jobs.end()) return false;
  it->second = job;
  return true;
}
bool DeleteJob(const std::string& url) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Library& lib = Lib();
  if (!lib.jobs.erase(url)) return false;
  // The find must hit, because erasing the end iterator is undefined. It does so because a URL
  // enters and leaves jobs and jobOrder together.
  lib.jobOrder.erase(std::find(lib.jobOrder.begin(), lib.jobOrder.end(), url));
  return true;
}
std::string AddJoblessResourceURL() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  // Built like a job URL, so that it passes IsJobURL and GetServerResource gets as far as the set
  // of jobless URLs.
  std::string url = MakeJobURL();
  Lib().joblessURLs.insert(url);
  return url;
}
std::vector<JobUpdate> GetJobUpdates() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  return Lib().jobUpdates;
}
std::optional<MediaLocatorRecord> GetMediaLocatorRecord(const ImmutableString& id) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  auto it = Lib().locatorRecords.find(id.UTF8());
  if (it == Lib().locatorRecords.end()) return std::nullopt;
  return it->second;
}
void SetMediaLocatorLoaded(const ImmutableString& id, bool loaded) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  // Creates the locator first if needed, so a test can mark it as loaded before any client asks
  // for it.
  DataServer::LocatorLocked(Lib(), id);
  Lib().locatorRecords[id.UTF8()].loaded = loaded;
}
ProductionPtr CreateProduction(const ImmutableString& productionID, bool withMetadataWriter) {
  if (withMetadataWriter) return std::make_shared<WritableProduction>(productionID.UTF8());
  return std::make_shared<Production>(productionID.UTF8());
}
void SetAssetXMP(const ImmutableString& productionID, const ImmutableString& mediaLocatorID,
                 const std::string& packet) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  // Writes straight to the store, so metadataWriteFails does not stop it.
  Lib().packets[productionID.UTF8()][mediaLocatorID.UTF8()] = packet;
}
std::vector<MessageBoxRecord> GetMessageBoxes() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  return Lib().messageBoxes;
}

// Clears the server state but not the running library: the Initialize count, the thread, queued
// tasks and the lifecycle observer stay. Job resources still held by callers read as empty jobs
// afterwards.
void Reset() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Library& lib = Lib();
  lib.jobs.clear();
  lib.jobOrder.clear();
  lib.joblessURLs.clear();
  lib.jobUpdates.clear();
  lib.locators.clear();
  lib.locatorRecords.clear();
  lib.packets.clear();
  lib.messageBoxes.clear();
  lib.observer.reset();
  lib.loggedIn = false;
  lib.settingsPresent = true;
  lib.enclosureText.reset();
  lib.failures = Failures();
  lib.delayMs = 0;
  lib.fetchCount = 0;
  lib.enclosureLoadCount = 0;
  lib.enclosureNames.clear();
}

void SetLifecycleObserver(std::function<void(bool started)> observer) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Lib().lifecycleObserver = std::move(observer);
}

int GetInitializeCount() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  return Lib().initCount;
}

void SetObserver(std::function<void(const Event&)> observer) {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  // An empty function is stored as null. The shared pointer lets Tell take a copy under the lock
  // without copying the function itself.
  Lib().observer =
      observer ? std::make_shared<const std::function<void(const Event&)>>(std::move(observer))
               : nullptr;
}

}  // namespace Testing
}  // namespace ZelCL
