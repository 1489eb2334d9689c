/*
 * Turns options into a running server in one pass: Parse checks the argument list, Start builds a
 * host and Run brings up configuration, central server, transport, the two listening ports, the
 * optional control port and last the receiver manager, which needs the ports already bound. Events
 * from the central server and asset callbacks come back into the host, which prints them as text
 * lines and remembers locator IDs for the control RPC to list. A stop request only wakes
 * WaitStopRequested; the teardown itself is in Stop, which the destructor also runs. One mutex
 * guards what these callbacks share.
 */
#pragma once
// A render node's media server, hosted for tests: the receiving side of
// uploads on loopback over a render-node configuration, logged in to the
// in-process central server, with an optional control RPC that lists and
// scripts that server. Usable in process, or through tests/peers/zel_media_server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/MessageRegistrar.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"
#include "transfer/FileTransferReceiverManager.h"
#include "transfer/TransferTestHooks.h"
#include "zelcl/ZelCL.h"

namespace zeltest {

// In-process users may fill this directly and so skip the checks in Parse. If both configPath and
// mounts are then set, Run reads the configuration file and ignores the mounts.
struct MediaServerOptions {
  std::string configPath;                                   // --config
  std::vector<std::pair<std::string, std::string>> mounts;  // --mount LABEL=PATH
  std::optional<uint16_t> rpcPort, btsPort;                 // override the configured ones
  bool loggedOut = false;
  bool testMessages = false;
  bool testHooks = false;
  int deferAssetCallbackMs = -1;  // below 0: the callback answers false
  // While this is false controlPort is ignored and the port line shows control=0.
  bool control = false;
  uint16_t controlPort = 0;

  static std::string Usage() {
    return "usage: zel_media_server (--config node.json | --mount LABEL=PATH ...) "
           "[--rpc-port N] [--bts-port N] [--logged-out] [--enable-test-messages] "
           "[--enable-test-hooks] [--defer-asset-callback MS] [--control [PORT]]";
  }

  // nullopt with a reason in error when the arguments do not read.
  static std::optional<MediaServerOptions> Parse(const std::vector<std::string>& args,
                                                 std::string& error) {
    MediaServerOptions o;
    // Accepts only text that is a number to its last character: "8080" gives 8080, "80x" fails
    // because just 2 of its 3 characters were used, and "70000" fails the range test. Text that
    // stoul cannot read, or that overflows it, throws and counts as a failure too. The target is
    // left unchanged on failure.
    auto port = [&](const std::string& text, uint16_t& out) {
      try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used);
        if (used != text.size() || v > 65535) return false;
        out = uint16_t(v);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      const bool hasValue = i + 1 < args.size();
      // Moves i on to the value, so the loop does not read it again as an option. Call it only
      // after hasValue was tested, and once per option.
      auto value = [&]() -> std::string { return args[++i]; };
      if (a == "--config" && hasValue) {
        o.configPath = value();
      } else if (a == "--mount" && hasValue) {
        std::string m = value();
        // Splits at the first '=', so a path may contain more of them: "media=/a=b" gives the
        // label "media" and the path "/a=b". An empty label or an empty path is refused.
        auto eq = m.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == m.size()) {
          error = "--mount wants LABEL=PATH, not " + m;
          return std::nullopt;
        }
        o.mounts.emplace_back(m.substr(0, eq), m.substr(eq + 1));
      } else if ((a == "--rpc-port" || a == "--bts-port") && hasValue) {
        // Parsed into a local first, because the options hold an optional: a given 0 must stay
        // distinct from a port that was not given.
        uint16_t p = 0;
        if (!port(value(), p)) {
          error = a + " wants a port from 0 to 65535";
          return std::nullopt;
        }
        (a == "--rpc-port" ? o.rpcPort : o.btsPort) = p;
      } else if (a == "--logged-out") {
        o.loggedOut = true;
      } else if (a == "--enable-test-messages") {
        o.testMessages = true;
      } else if (a == "--enable-test-hooks") {
        o.testHooks = true;
      } else if (a == "--defer-asset-callback" && hasValue) {
        try {
          o.deferAssetCallbackMs = std::stoi(value());
        } catch (const std::exception&) {
          // Any negative number will do here; it sends unreadable text into the same error as a
          // negative delay typed by the user.
          o.deferAssetCallbackMs = -2;
        }
        if (o.deferAssetCallbackMs < 0) {
          error = "--defer-asset-callback wants milliseconds";
          return std::nullopt;
        }
      } else if (a == "--control") {
        o.control = true;
        // The port is optional, so the next argument is taken only if it is not empty and does not
        // start with '-'. "--control 7000" uses up both arguments, while "--control --logged-out"
        // leaves the second for the next round. The order of the tests matters, since value()
        // moves i as soon as it is called.
        if (hasValue && !args[i + 1].empty() && args[i + 1][0] != '-' &&
            !port(value(), o.controlPort)) {
          error = "--control wants a port from 0 to 65535";
          return std::nullopt;
        }
      } else {
        // An option that needs a value but comes last also ends up here, because its branch above
        // requires hasValue.
        error = "unknown or incomplete option " + a;
        return std::nullopt;
      }
    }
    // The two are equal when both are empty or both are given, and either case is an error.
    if (o.configPath.empty() == o.mounts.empty()) {
      error = "give either --config or one or more --mount";
      return std::nullopt;
    }
    return o;
  }
};

// A fixed port lies inside the kernel's range for outgoing connections, so on
// a busy machine another process's connection can hold it for a moment: such
// a port is tried again for a while before the host gives up. Port 0 is never
// refused this way.
template <class Listen>
auto ListenWithRetry(uint16_t port, Listen listen) -> decltype(listen()) {
  // Below the 30 s a starting peer is given to print its first line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The first attempt comes before any look at the clock, so a free port costs no delay.
  auto server = listen();
  while (!server && port != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server = listen();
  }
  return server;
}

// The observer, the log-in and the debug switches are set through process-wide calls, so two hosts
// alive in one process would share them. Callbacks and RPC handlers capture this, which is why the
// host lives behind a pointer and must outlast them.
class MediaServerHost {
 public:
  using Print = std::function<void(const std::string&)>;

  // Empty, with the reason in error, when a port cannot be listened on or the
  // configuration does not read.
  static std::unique_ptr<MediaServerHost> Start(const MediaServerOptions& options, Print print,
                                                std::string& error) {
    std::unique_ptr<MediaServerHost> host(new MediaServerHost(std::move(print)));
    // On failure the host is destroyed here, and its destructor stops whatever Run had already
    // started. Stop therefore has to cope with null members.
    if (!host->Run(options, error)) return nullptr;
    return host;
  }

  ~MediaServerHost() { Stop(); }

  // Asks the server and not the options, so a host started on port 0 can report the port it really
  // got. 0 means there is no such server.
  uint16_t RPCPort() const { return mRPCServer ? mRPCServer->GetPort() : 0; }
  uint16_t BTSPort() const { return mBTSServer ? mBTSServer->GetPort() : 0; }
  uint16_t ControlPort() const { return mControlServer ? mControlServer->GetPort() : 0; }
  // PeerProcess::Values splits such a line at spaces and then at '=', for example "rpc=5001
  // bts=5002 control=0". Keep the keys and the absence of spaces inside a pair.
  std::string PortLine() const {
    return "rpc=" + std::to_string(RPCPort()) + " bts=" + std::to_string(BTSPort()) +
           " control=" + std::to_string(ControlPort());
  }

  // Until the control RPC's stop, or the time-out.
  bool WaitStopRequested(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is tested before waiting, so a stop that was requested earlier returns true at
    // once. False means the time ran out.
    return mCond.wait_for(lock, timeout, [&] { return mStopRequested; });
  }

  // Releases the manager first, so its receivers are cancelled while the
  // transport still runs.
  void Stop() {
    // Makes a second call harmless, which matters because the destructor calls Stop again after an
    // explicit one.
    if (mStopped.exchange(true)) return;
    mManager.reset();
    if (mControlServer) mControlServer->Stop();
    if (mRPCServer) mRPCServer->Stop();
    if (mTransport) mTransport->Shutdown();
    // The threads are moved out under the mutex but joined without it. A completion that led to a
    // media locator event would need the same mutex in OnEvent, and joining while holding it would
    // then never end. The join can last as long as the configured delay.
    std::vector<std::thread> deferred;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      deferred.swap(mDeferred);
    }
    for (auto& t : deferred) t.join();
    // The observer captures this, so it is removed before the members go, but after the deferred
    // completions have run, so that events they cause are still printed.
    ZelCL::Testing::SetObserver(nullptr);
    ZelCL::Shutdown();
  }

 private:
  explicit MediaServerHost(Print print) : mPrint(std::move(print)) {}

  void Say(const std::string& line) {
    if (mPrint) mPrint(line);
  }

  // Stream formatting keeps short values short: 0.5 prints as "0.5", where std::to_string would
  // give "0.500000".
  static std::string Text(float v) {
    std::ostringstream os;
    os << v;
    return os.str();
  }

  bool Run(const MediaServerOptions& o, std::string& error) {
    auto db = moxcore::debug::DebugDatabase::Instance();
    // Both switches are written even when off, since the database is shared by the process and
    // could still hold "true" from an earlier host.
    db->SetEntry(ZelMedia::kFileTransferTestMessagesSwitch, o.testMessages ? "true" : "false");
    db->SetEntry(ZelMedia::kFileTransferTestHooksSwitch, o.testHooks ? "true" : "false");

    Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration> configuration;
    ZelCluster::RenderNodePorts ports;
    if (!o.configPath.empty()) {
      try {
        // Failure can show as an exception or as a null result; both become an error text for the
        // caller.
        configuration =
            ZelCluster::CreateRenderNodeConfiguration(moxcore::utility::UTF8to16(o.configPath));
      } catch (const std::exception& e) {
        error = "the configuration " + o.configPath + " does not read: " + e.what();
        return false;
      }
      if (!configuration) {
        error = "the configuration " + o.configPath + " does not read";
        return false;
      }
      configuration->GetPorts(ports);
    } else {
      // There is no file to name ports in this case, so they keep the defaults of RenderNodePorts
      // unless overridden below. A label given twice keeps the path given last.
      ZelCluster::ZelRenderNodeConfiguration::Data data;
      for (const auto& [label, path] : o.mounts)
        data.mountPoints[moxcore::utility::UTF8to16(label)] = moxcore::utility::UTF8to16(path);
      configuration = ZelCluster::ZelRenderNodeConfiguration::CreateInstance(data);
    }
    // Applied after the configuration was read, so the options win. An explicit 0 overrides as
    // well.
    if (o.rpcPort) ports.rpc = *o.rpcPort;
    if (o.btsPort) ports.bts = *o.btsPort;

    ZelCL::Initialize();
    // Set before the manager exists, so that no event the manager causes is missed.
    ZelCL::Testing::SetObserver([this](const ZelCL::Testing::Event& e) { OnEvent(e); });
    if (!o.loggedOut) ZelCL::Testing::LogIn();

    mTransport = moxtransport::SocketTransport::Create(2);
    mRPCServer = ListenWithRetry(
        ports.rpc, [&] { return moxmarshal::RPCServer::Create(mTransport, ports.rpc, true); });
    if (!mRPCServer) {
      error = "cannot listen on RPC port " + std::to_string(ports.rpc);
      return false;
    }
    mBTSServer =
        ListenWithRetry(ports.bts, [&] { return mTransport->ServerStart(ports.bts, true); });
    if (!mBTSServer) {
      error = "cannot listen on binary-transfer port " + std::to_string(ports.bts);
      return false;
    }
    if (o.control) {
      // The registrar is passed in at creation, so the handlers are in place before the first
      // request can arrive. Unlike the two ports above, this one is tried only once.
      mControlServer =
          moxmarshal::RPCServer::Create(mTransport, o.controlPort, true, MakeControlRegistrar());
      if (!mControlServer) {
        error = "cannot listen on control port " + std::to_string(o.controlPort);
        return false;
      }
    }
    // Copied because the callback outlives this call, and the options belong to the caller.
    const int defer = o.deferAssetCallbackMs;
    // Created last because it takes the bound server and the ports as the servers report them, not
    // as they were configured.
    mManager = ZelMedia::FileTransferReceiverManager::Create(
        moxcore::threads::CreateCPUBoundExecutor(), configuration,
        [this, defer](const ZelCL::AssetName& a, const std::u16string& enclosure,
                      const std::function<void()>& completion) {
          Say("asset callback " + a.production.UTF8() + "/" + a.version.UTF8() + "/" +
              a.asset.UTF8() + " enclosure " + moxcore::utility::UTF16to8(enclosure));
          // Answering false drops the completion without ever calling it. Answering true promises
          // a later call, made by the thread started below. With a delay of 0 that thread may run
          // the completion even before this callback has returned.
          if (defer < 0) return false;
          std::lock_guard<std::mutex> lock(mMutex);
          // Kept in the list rather than detached, so that Stop can wait for each one.
          mDeferred.emplace_back([defer, completion] {
            std::this_thread::sleep_for(std::chrono::milliseconds(defer));
            completion();
          });
          return true;
        },
        BTSPort(), RPCPort(), mBTSServer);
    if (!mManager) {
      error = "the receiver manager did not start";
      return false;
    }
    return true;
  }

  void OnEvent(const ZelCL::Testing::Event& e) {
    using Kind = ZelCL::Testing::Event::Kind;
    switch (e.kind) {
      case Kind::kJobCreated:
        Say("job created " + e.url + " files=" + std::to_string(e.files));
        break;
      case Kind::kJobState:
        Say("job state " + e.url + " " + e.state.UTF8());
        break;
      case Kind::kJobProgress:
        Say("job progress " + e.url + " " + Text(e.progress));
        break;
      case Kind::kMediaLocatorUpdate: {
        {
          std::lock_guard<std::mutex> lock(mMutex);
          // Remembered here because ListMediaLocators looks records up by ID and takes its IDs
          // from this set. The lock ends before Say, so the print function runs without the mutex
          // held.
          mLocatorIDs.insert(e.mediaLocatorID);
        }
        Say("media locator " + e.mediaLocatorID + " url " + e.url);
        break;
      }
    }
  }

  // The control names live outside the product's namespace.
  std::shared_ptr<moxmarshal::MessageRegistrar> MakeControlRegistrar() {
    namespace ms = moxcore::serialization;
    using moxmarshal::Responder;
    auto r = moxmarshal::MessageRegistrar::Create();
    // The text in what is used only for the error answer; on success it is ignored, hence the
    // empty strings passed further down.
    auto ok = [](Responder& responder, bool done, const char* what) {
      if (done)
        responder.SendSimpleOK();
      else
        responder.SendError(-1, moxcore::utility::UTF8to16(what));
    };
    // Wraps a result as an object with the single key "value", the shape shared by the calls that
    // return data.
    auto value = [](Responder& responder, const ms::VariantPtr& v) {
      ms::VariantPtr result = ms::MakeObject();
      ms::AddToObject(result, "value", v);
      responder.SendGeneralResult(result);
    };
    r->Register("test.mediaserver.ListJobs",
                moxmarshal::MakeFunctionRequestHandler(std::function<void(Responder&)>(
                    [this, value](Responder& responder) { value(responder, ListJobs()); })));
    r->Register(
        "test.mediaserver.ListMediaLocators",
        moxmarshal::MakeFunctionRequestHandler(std::function<void(Responder&)>(
            [this, value](Responder& responder) { value(responder, ListMediaLocators()); })));
    // Registers a call that takes a job URL and one text argument, fetches the job, lets change
    // edit it and stores it again. The handler copies ok and change because it lives on after this
    // function has returned.
    auto withJob = [&](const char* name,
                       std::function<void(ZelCL::Testing::JobInfo&, const std::string&)> change) {
      r->Register(name, moxmarshal::MakeFunctionRequestHandler(
                            std::function<void(Responder&, const std::string&, const std::string&)>(
                                [ok, change](Responder& responder, const std::string& url,
                                             const std::string& arg) {
                                  auto job = ZelCL::Testing::GetJob(url);
                                  if (!job) return ok(responder, false, "no such job");
                                  try {
                                    // If change throws, the exception's text is the answer and
                                    // SetJob is not reached, so the edit is not stored.
                                    change(*job, arg);
                                  } catch (const std::exception& e) {
                                    return ok(responder, false, e.what());
                                  }
                                  // SetJob can still fail if the job went away after it was
                                  // fetched, so the same message is used again.
                                  ok(responder, ZelCL::Testing::SetJob(url, *job), "no such job");
                                })));
    };
    // The text is taken as it is, with no check against known states, so a test can also set one
    // that does not exist.
    withJob("test.mediaserver.SetJobState", [](ZelCL::Testing::JobInfo& j, const std::string& s) {
      j.state = moxcore::utility::ImmutableString(s);
    });
    withJob("test.mediaserver.SetJobType", [](ZelCL::Testing::JobInfo& j, const std::string& s) {
      j.type = moxcore::utility::ImmutableString(s);
    });
    // The data as JSON text, so "files" can be missing or of the wrong kind.
    withJob("test.mediaserver.SetJobData", [](ZelCL::Testing::JobInfo& j, const std::string& s) {
      j.data = ms::JSONParse(std::string_view(s));
    });
    // The next fetch of a deleted job answers 404.
    r->Register(
        "test.mediaserver.DeleteJob",
        moxmarshal::MakeFunctionRequestHandler(std::function<void(Responder&, const std::string&)>(
            [ok](Responder& responder, const std::string& url) {
              ok(responder, ZelCL::Testing::DeleteJob(url), "no such job");
            })));
    r->Register("test.mediaserver.SetStatus500",
                moxmarshal::MakeFunctionRequestHandler(
                    std::function<void(Responder&, bool)>([ok](Responder& responder, bool on) {
                      // Starts from a fresh Failures each time, so this call also puts every other
                      // failure setting back to its default.
                      ZelCL::Testing::Failures f;
                      f.jobAnswerStatus500 = on;
                      ZelCL::Testing::SetFailures(f);
                      ok(responder, true, "");
                    })));
    r->Register("test.mediaserver.AddJoblessResource",
                moxmarshal::MakeFunctionRequestHandler(
                    std::function<void(Responder&)>([value](Responder& responder) {
                      value(responder, ms::MakeValue(ZelCL::Testing::AddJoblessResourceURL()));
                    })));
    r->Register("test.mediaserver.LogOut",
                moxmarshal::MakeFunctionRequestHandler(
                    std::function<void(Responder&)>([ok](Responder& responder) {
                      ZelCL::Testing::LogOut();
                      ok(responder, true, "");
                    })));
    r->Register("test.mediaserver.Stop",
                moxmarshal::MakeFunctionRequestHandler(
                    std::function<void(Responder&)>([this, ok](Responder& responder) {
                      // Answered before the flag is set: once the waiting thread wakes, it may
                      // call Stop and shut down the server that carries this answer.
                      ok(responder, true, "");
                      std::lock_guard<std::mutex> lock(mMutex);
                      mStopRequested = true;
                      // Notified with the mutex held, so the waiter cannot return and destroy the
                      // condition variable before notify_all is done.
                      mCond.notify_all();
                    })));
    return r;
  }

  moxcore::serialization::VariantPtr ListJobs() {
    namespace ms = moxcore::serialization;
    // Fetched once and filtered for each job below. A job created after this point can still be
    // listed, but with an empty history.
    const auto updates = ZelCL::Testing::GetJobUpdates();
    ms::VariantPtr list = ms::MakeArray();
    for (const std::string& url : ZelCL::Testing::GetJobURLs()) {
      auto job = ZelCL::Testing::GetJob(url);
      // The job may have been deleted since the URLs were read; it is then left out.
      if (!job) continue;
      ms::VariantPtr j = ms::MakeObject();
      ms::AddToObject(j, "url", ms::MakeValue(url));
      ms::AddToObject(j, "type", ms::MakeValue(job->type.UTF8()));
      ms::AddToObject(j, "state", ms::MakeValue(job->state.UTF8()));
      ms::AddToObject(j, "progress", ms::MakeValue(double(job->progress)));
      ms::AddToObject(j, "data", job->data);
      ms::VariantPtr history = ms::MakeArray();
      for (const auto& u : updates) {
        if (u.url != url) continue;
        ms::VariantPtr h = ms::MakeObject();
        // An entry carries either "progress" or "state", never both, and readers can tell the
        // kinds apart by the key.
        if (u.isProgress)
          ms::AddToObject(h, "progress", ms::MakeValue(double(u.progress)));
        else
          ms::AddToObject(h, "state", ms::MakeValue(u.state.UTF8()));
        // Milliseconds since the host was constructed, cut to a whole number: an update 1234.9 ms
        // after that gives 1234.
        ms::AddToObject(h, "timeMs",
                        ms::MakeValue(int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  u.time - mStartTime)
                                                  .count())));
        ms::AppendToArray(history, h);
      }
      ms::AddToObject(j, "updates", history);
      ms::AppendToArray(list, j);
    }
    return list;
  }

  moxcore::serialization::VariantPtr ListMediaLocators() {
    namespace ms = moxcore::serialization;
    // Copied under the mutex so the record lookups run without it. Being a set, it lists a locator
    // once however often it was updated, sorted by ID.
    std::set<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ids = mLocatorIDs;
    }
    ms::VariantPtr list = ms::MakeArray();
    for (const std::string& id : ids) {
      auto record = ZelCL::Testing::GetMediaLocatorRecord(moxcore::utility::ImmutableString(id));
      // An ID without a record is skipped, so the list can be shorter than the set.
      if (!record) continue;
      ms::VariantPtr l = ms::MakeObject();
      ms::AddToObject(l, "id", ms::MakeValue(id));
      ms::AddToObject(l, "url", ms::MakeValue(record->lastURL.UTF8()));
      ms::AddToObject(l, "updateCount", ms::MakeValue(int64_t(record->updateCount)));
      ms::AppendToArray(list, l);
    }
    return list;
  }

  Print mPrint;
  // Zero point for "timeMs" in ListJobs; set on construction, before Run does anything.
  const std::chrono::steady_clock::time_point mStartTime = std::chrono::steady_clock::now();
  moxtransport::SocketTransport::Ptr mTransport;
  moxmarshal::RPCServer::Ptr mRPCServer;
  moxmarshal::RPCServer::Ptr mControlServer;
  moxtransport::ServerPtr mBTSServer;
  // Released first in Stop, ahead of the servers and the transport it works with.
  std::shared_ptr<ZelMedia::FileTransferReceiverManager> mManager;
  // Atomic rather than guarded by mMutex, so Stop can settle which caller does the work before it
  // takes any lock.
  std::atomic<bool> mStopped{false};
  // Guards mStopRequested, mDeferred and mLocatorIDs. The servers and the manager are not covered:
  // Run sets them up before Start hands the host out.
  std::mutex mMutex;
  std::condition_variable mCond;
  bool mStopRequested = false;
  // Grows by one thread for each deferred asset callback and is emptied only by Stop, so finished
  // threads stay here until then.
  std::vector<std::thread> mDeferred;
  std::set<std::string> mLocatorIDs;
};

}  // namespace zeltest
