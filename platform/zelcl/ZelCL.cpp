#include "zelcl/ZelCL.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "olm/Result.h"

namespace ZelCL {
namespace {

using Clock = std::chrono::steady_clock;

// One queued answer: run normally, or abandoned (-1, nothing) at shutdown.
struct Task {
  Clock::time_point due;
  std::function<void()> run;
  std::function<void()> abandon;
};

struct Library {
  std::mutex mutex;
  std::condition_variable cv;
  int initCount = 0;
  bool stopping = false;
  std::thread thread;
  std::deque<Task> tasks;

  // Server state.
  bool loggedIn = false;
  bool settingsPresent = true;
  std::optional<std::u16string> enclosureText;
  Testing::Failures failures;
  int delayMs = 0;
  int fetchCount = 0;
  int enclosureLoadCount = 0;
  std::vector<std::string> enclosureNames;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopping) return;
      if (tasks.empty()) {
        cv.wait(lock);
        continue;
      }
      auto next = tasks.begin();
      for (auto it = tasks.begin(); it != tasks.end(); ++it)
        if (it->due < next->due) next = it;
      if (next->due > Clock::now()) {
        cv.wait_until(lock, next->due);
        continue;
      }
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
    if (initCount == 0 || stopping) return false;
    tasks.push_back(
        {Clock::now() + std::chrono::milliseconds(delayMs), std::move(run), std::move(abandon)});
    cv.notify_all();
    return true;
  }
};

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

class TextlessResource final : public IZelCServerResource {
 public:
  std::string GetURL() const override { return "zelcl://settings/enclosures/maximumBandwidth"; }
};

class Enclosures final : public IZelCEnclosures {};

class SettingsResource final : public IZelCServerResource, public IZelCRequest {
 public:
  std::string GetURL() const override { return "zelcl://settings"; }
  bool Fetch(const Guid& request, AnswerCallback callback) override;
};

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
    std::lock_guard<std::mutex> lock(lib.mutex);
    lib.fetchCount++;
    result = lib.failures.resourceLoadResult;
    if (lib.failures.resourceLacksEnclosureAccess)
      resource = std::make_shared<BareSettings>();
    else
      resource = std::make_shared<LoadedSettings>(!lib.failures.hasEnclosuresFalse,
                                                  !lib.failures.noEnclosures);
  }
  auto response = std::make_shared<Response>(Response{result < 0 ? 500 : 200});
  return lib.Post([=] { callback(request, result, resource, response); },
                  [=] { callback(request, -1, nullptr, nullptr); });
}

class DataServer final : public IZelCDataServer {
 public:
  ServerResourcePtr GetClientSettings() override {
    std::lock_guard<std::mutex> lock(Lib().mutex);
    return Lib().settingsPresent ? std::make_shared<SettingsResource>() : nullptr;
  }
};

}  // namespace

void Initialize() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  if (lib.initCount++ == 0) {
    lib.stopping = false;
    lib.thread = std::thread([&lib] { lib.Run(); });
  }
}

void Shutdown() {
  Library& lib = Lib();
  std::deque<Task> pending;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.initCount == 0 || --lib.initCount > 0) return;
    lib.stopping = true;
    pending.swap(lib.tasks);
    thread = std::move(lib.thread);
    lib.loggedIn = false;
    lib.cv.notify_all();
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // shut down from one of its own callbacks
    else
      thread.join();
  }
  for (auto& t : pending) t.abandon();
}

std::shared_ptr<IZelCDataServer> IZelCDataServer::GetLoggedInServerRef() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  if (!lib.loggedIn || lib.initCount == 0) return nullptr;
  return std::make_shared<DataServer>();
}

bool LoadSpecificEnclosure(const EnclosuresPtr& enclosures, const ImmutableString& name,
                           const Guid& /*request*/, EnclosureCallback callback) {
  Library& lib = Lib();
  int32_t result;
  ServerResourcePtr resource;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    lib.enclosureLoadCount++;
    lib.enclosureNames.push_back(name.UTF8());
    if (!enclosures || lib.failures.loadSpecificEnclosureReturnsFalse) return false;
    result = lib.failures.enclosureLoadResult;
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
void Reset() {
  std::lock_guard<std::mutex> lock(Lib().mutex);
  Library& lib = Lib();
  lib.loggedIn = false;
  lib.settingsPresent = true;
  lib.enclosureText.reset();
  lib.failures = Failures();
  lib.delayMs = 0;
  lib.fetchCount = 0;
  lib.enclosureLoadCount = 0;
  lib.enclosureNames.clear();
}

}  // namespace Testing
}  // namespace ZelCL
