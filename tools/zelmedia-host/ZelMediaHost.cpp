// A host in miniature: it loads the library's media module the way an editing
// host does, connects the cluster to the render-node simulator on loopback,
// opens two remote assets by their media paths and plays frames from them.
// Each step prints one line of its own on standard output; traces go to
// standard error. Its main thread is the user-interface thread: it drains the
// main-thread queue between steps and while it waits.
#include <png.h>

#include <algorithm>
#include <boost/any.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/peers/support/AssetCatalog.h"
#include "../../tests/peers/support/PeerProcess.h"
#include "../../tests/support/AudioSignal.h"
#include "../../tests/support/MovingPattern.h"
#include "../../tests/support/XMPFixtures.h"
#include "HostCommands.h"
#include "ReferenceTimings.h"
#include "Thumbnail.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelMediaCache.h"
#include "jd/Jd.h"
#include "kw/DataCache.h"
#include "kw/Source.h"
#include "mediainfo/ZelMediaEntryPoints.h"
#include "mediainfo/ZelMediaFrameRenderer.h"
#include "mediainfo/ZelMediaInfo.h"
#include "mediainfo/ZelMediaPath.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "olm/ClassFactory.h"
#include "olm/Station.h"
#include "pk/AudioBuffer.h"
#include "pk/AudioSource.h"
#include "ry/ImporterFactory.h"
#include "ry/MediaModule.h"
#include "ry/RenderFrameClient.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/ZelMediaUtils.h"
#include "tn/MediaInfo.h"
#include "tn/MediaMetaDataWriteCompleteMessage.h"
#include "tn/Tn.h"
#include "zelcl/ZelCL.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::UTF16to8;
using Clock = std::chrono::steady_clock;

// The default limit of WaitFor, also used as the limit of one control-port call in Simulator::Call
// and of the polling loop in Reconnect. IdleTime passes a shorter one of its own.
constexpr auto kStepTimeout = std::chrono::seconds(30);

// Ends the run from within a step. Harness::Run catches it as a std::exception, prints its text
// after the step's name, skips the remaining steps and still runs Stop. So the texts mostly name
// the thing that was missing rather than form a sentence.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Filled by main and then moved into the Harness. With check off, a wrong road, pattern number or
// audio sample is printed and the run goes on; with it on, the same finding throws StepFailed and
// makes the exit status 1.
struct Options {
  std::string simulator;
  std::filesystem::path out = "zelmedia-host-out";
  int frames = 6;
  bool check = false;
};

// The attribute lets the compiler hold the arguments against the format string. It sits on a
// separate declaration because GCC does not take it after the declarator of a definition.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  // Standard output is fully buffered when it goes to a pipe or file. Flushing each line keeps it
  // in step with the traces on standard error, and keeps the lines of finished steps if the
  // process dies later.
  std::fflush(stdout);
}

// Runs what the library posted to the user-interface thread.
void DrainUI(int64_t waitMs = 0) { Olm::MainThread::Drain(waitMs); }

// Waits for cond while the UI thread keeps running; a wait that times out
// ends the run, naming what it waited for.
void WaitFor(const std::string& what, const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = kStepTimeout) {
  // The condition is tried before the clock is looked at, so one that already holds returns at
  // once without draining the queue. It is called again on each turn, so a condition that consumes
  // something, as those using NewRenderCalls do, must remember what it found.
  const auto end = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > end) throw StepFailed("timed out waiting for " + what);
    DrainUI(5);
  }
}

// Taken from the steady clock, so a change of the system time cannot bend a measurement. The
// result keeps its fraction: 1500 microseconds give 1.5.
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One render call the node took, from its record.
struct RenderCall {
  std::string name;  // "idle-time " before those of the idle-time requestor
  // Stays -1 when the record had no sequence or when no call was made at all. ReferencePayload
  // takes a negative value to mean that there are no bytes to fetch.
  int64_t sequence = -1;
  double payloadMs = -1;  // drawing and coding the payload; -1 when none was made
};

// The simulator in its own process, steered over its control port.
class Simulator {
 public:
  // Harness::Stop has normally stopped the simulator by now. The members were reset then, and the
  // test of mTransport in Stop lets this second call pass.
  ~Simulator() { Stop(); }
  // The process comes first because its control port is asked of mPeer once it runs. The transport
  // and the RPC client are then built on that port. A failure at any stage throws and leaves the
  // stages already reached for Stop to take down.
  void Start(const std::string& program, const std::string& catalog) {
    if (!mPeer.Start(program, {mUid.AsUTF8String(), "--catalog", catalog}))
      throw StepFailed("cannot start the simulator " + program);
    mTransport = moxtransport::SocketTransport::Create(1);
    auto s = mTransport->ClientStart("127.0.0.1", static_cast<uint16_t>(mPeer.Port("control")));
    if (!s) throw StepFailed("cannot reach the simulator's control port");
    mControl = std::make_shared<moxmarshal::RPCClient>(s, u"control");
  }
  // Taken down in the reverse order of Start: the client goes before the transport its session
  // runs on, and the process goes last, so that the connection is closed from this side first.
  void Stop() {
    mControl.reset();
    if (mTransport) mTransport->Shutdown();
    mTransport.reset();
    mPeer.Stop();
  }
  // Describes the simulator as a cluster node. Call it after Start, since the two ports are those
  // the running process has. The uid is the one handed to the program on its command line, which
  // is how the cluster's node and the process are known to be the same.
  ZelCL::RenderNode Node() const {
    ZelCL::RenderNode n;
    n.name = ImmutableString("simulator");
    n.uid = mUid;
    n.ip = "127.0.0.1";
    n.rpcPort = static_cast<uint16_t>(mPeer.Port("rpc"));
    n.btsPort = static_cast<uint16_t>(mPeer.Port("bts"));
    return n;
  }
  const Guid& Uid() const { return mUid; }

  // Turns the asynchronous request into a blocking call. A reply without a "value" member gives a
  // null variant behind a valid pointer, which counts as an answer; an RPC error or a timeout
  // leaves a null pointer and throws. The user-interface queue is not drained meanwhile, so keep
  // long waits in WaitFor and not in here.
  ser::VariantPtr Call(const char* method, const ser::VariantPtr& params = ser::MakeArray()) {
    // Shared by both callbacks and this function. A reply that comes after the timeout then still
    // finds a live promise to write to, though nobody reads it any more.
    auto promise = std::make_shared<std::promise<ser::VariantPtr>>();
    auto future = promise->get_future();
    mControl->SendRequest(
        ser::BuildCall(method, params),
        [promise](const ser::VariantPtr& r, int64_t) {
          auto v = r && ser::IsObject(*r) ? ser::GetVariantInObject(r, "value") : nullptr;
          promise->set_value(v ? v : ser::MakeNull());
        },
        [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(nullptr); });
    ser::VariantPtr v;
    if (future.wait_for(kStepTimeout) == std::future_status::ready) v = future.get();
    if (!v) throw StepFailed(std::string("the simulator answering ") + method);
    return v;
  }
  // The render calls of the asset the node took since the last look, those
  // of the idle-time requestor named so: they are no road of a host request.
  std::vector<RenderCall> NewRenderCalls(const std::string& asset) {
    // mSeen is the sequence number to ask from, so each look starts where the last one ended and a
    // record is handed out once.
    auto params = ser::MakeArray();
    ser::AppendToArray(params, ser::MakeValue(mSeen));
    auto v = Call("sim.AnswersSince", params);
    std::vector<RenderCall> calls;
    for (const auto& record : ser::AsArray(*v)) {
      auto member = [&](const char* key) { return ser::GetVariantInObject(record, key); };
      auto text = [&](const char* key) {
        auto m = member(key);
        return m ? boost::any_cast<std::string>(*m) : std::string();
      };
      // Moves on before the filter by asset, so records of other assets are consumed as well. With
      // sequence 7 for A and 8 for B, a look for "A" returns 7 and sets mSeen to 9; a later look
      // for "B" starts from 9 and misses 8.
      if (auto sequence = member("sequence")) mSeen = std::max(mSeen, ser::GetInt64(*sequence) + 1);
      if (!asset.empty() && text("asset") != asset) continue;
      auto priority = member("priority");
      // The priority is what tells an idle-time render from a host's. The prefix makes its name
      // differ from "RenderVideo" and "RenderVideoEx", so PlayFrame lists it as an extra and does
      // not take it for the frame's road.
      const bool idle = priority && ser::GetInt64(*priority) == -10000;
      RenderCall call;
      call.name = idle ? "idle-time " + text("name") : text("name");
      if (auto sequence = member("sequence")) call.sequence = ser::GetInt64(*sequence);
      if (auto ms = member("payloadMs")) call.payloadMs = boost::any_cast<double>(*ms);
      calls.push_back(std::move(call));
    }
    return calls;
  }
  // One round trip on the control port, answered at once.
  double PingMs() {
    // Measures the whole of Call, building the request and handing the reply over included.
    // Timings uses the median of several as the least a render call to the node can cost.
    const auto start = Clock::now();
    Call("sim.Ping");
    return MillisecondsSince(start);
  }
  // The payload bytes the node made for a call it answered lately.
  std::vector<uint8_t> Payload(int64_t sequence) {
    auto params = ser::MakeArray();
    ser::AppendToArray(params, ser::MakeValue(sequence));
    auto v = Call("sim.Payload", params);
    // The payload travels as hexadecimal text. An answer of another type, such as the null variant
    // for a reply without a value, becomes an empty vector and fails below together with an empty
    // text.
    auto bytes = v->type() == typeid(std::string)
                     ? zelhost::BytesFromHex(boost::any_cast<std::string>(*v))
                     : std::vector<uint8_t>();
    if (bytes.empty())
      throw StepFailed("the payload of call " + std::to_string(sequence) + " from the simulator");
    return bytes;
  }

 private:
  // Drawn once for each Simulator object and used on both sides: as the program's first argument
  // and as the node's uid in the cluster.
  Guid mUid = Guid::CreateUnique();
  zeltest::PeerProcess mPeer;
  std::shared_ptr<moxtransport::SocketTransport> mTransport;
  std::shared_ptr<moxmarshal::RPCClient> mControl;
  // One more than the highest sequence number seen so far, or 0 before the first look.
  int64_t mSeen = 0;
};

// One remote asset as the host holds it.
struct Asset {
  std::string name;
  zeltest::CatalogAsset catalog;
  std::u16string mediaPath;
  // The three references are released by Harness::Stop before the library shuts down. Asset B has
  // no audio source, since Sources makes one for A only.
  Olm::InterfaceRef<Tn::IMediaInfo> info;
  Olm::InterfaceRef<Tn::IVideoSource> video;
  Olm::InterfaceRef<Kw::ISource> audio;
  // The pointer is borrowed: info is what keeps the object, so use the result at once and do not
  // hold it past a reset of info. Throws when info is empty or comes from another module.
  ZelMedia::ZelMediaInfo* Concrete() const {
    auto c = ZelMedia::ZelMediaInfo::FromUnknown(info.Get());
    if (!c) throw StepFailed("asset " + name + " is not one of the library's media infos");
    return c.Get();
  }
};

// Paths of the described form carry the whole description.
std::string Shortened(const std::u16string& text) {
  std::string s = UTF16to8(text);
  // Counts UTF-8 bytes, not characters. A text of 100 bytes stays whole; one of 101 is cut to 97
  // and three dots, 100 again.
  return s.size() <= 100 ? s : s.substr(0, 97) + "...";
}

// A description record is an object, so its text needs no wrapper.
ImmutableString DescriptionText(const zeltest::CatalogAsset& asset) {
  return ImmutableString(ser::GetJSONUTF8String(
      *ZelMedia::SerializeZelMediaSourceDescription(asset.SourceDescription())));
}

// What one shown frame left behind. PlayFrame and KeepRendererFrame fill it and append it to
// mFrames, from which Picture draws its thumbnails and Timings takes its figures. road holds
// "RenderVideo", "RenderVideoEx" or "memory cache".
struct FrameResult {
  std::string asset, road;
  int64_t frame = 0;
  double ms = 0, psnr = 0;
  RenderCall call;  // the node's, for a frame from the node
  int64_t readBack = -1;
  std::vector<uint8_t> thumbnail;  // RGB, as the picture shows it
};

// The frame around a thumbnail tells the road that brought it.
struct RoadColour {
  // Compared as text with FrameResult::road, so a new name for a road must be entered here too, or
  // Picture draws its frames with the red border of unknown roads.
  const char* road;
  const char* legend;
  uint8_t rgb[3];
};
constexpr RoadColour kRoadColours[] = {
    {"RenderVideo", "green: a single frame from the node", {0, 200, 0}},
    {"RenderVideoEx", "blue: a GOP from the node", {0, 90, 255}},
    {"memory cache", "grey: the memory cache", {150, 150, 150}},
};

// A host tells the idle-time requestor of activity for as long as the user
// plays media, not once per request: a render the node is slow to answer must
// not make the requestor take the user for idle and fill the caches by which
// the playback's roads are told.
class UserActivity {
 public:
  // Destroying a std::thread that is still joinable ends the program, so the thread is joined here
  // on each way out.
  ~UserActivity() { Pause(); }
  void Resume() {
    // A joinable thread means that activity is already running, so a second Resume changes
    // nothing. Resume and Pause touch mThread without the lock and are meant to be called from one
    // thread.
    if (mThread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRunning = true;
    }
    mThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(mMutex);
      while (mRunning) {
        ZelMedia::IdleTimeGOPRequestor::GetInstance().NotifyNotIdle();
        // The wait gives the lock back, which is what lets Pause clear mRunning. The predicate
        // guards against spurious wake-ups and against a Pause that came before the wait began;
        // otherwise the next notice goes out after 100 ms.
        mWake.wait_for(lock, std::chrono::milliseconds(100), [&] { return !mRunning; });
      }
    });
  }
  // When this returns the thread has ended and sends no further notice. IdleTime relies on that to
  // start its clock. Without a running thread it only clears the flag again.
  void Pause() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRunning = false;
    }
    mWake.notify_all();
    // Joined after the lock is released: the thread must take mMutex again to leave its wait, so
    // joining while holding it would never end.
    if (mThread.joinable()) mThread.join();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mWake;
  bool mRunning = false;
  std::thread mThread;
};

// Holds what the steps hand on to each other. OpenAssets and Sources fill mA and mB, the playing
// steps append to mFrames and mTimings, and Picture and Timings read these at the end. An object
// is good for one Run, since Stop releases the assets and the library.
class Harness {
 public:
  explicit Harness(Options options) : mOptions(std::move(options)) {}

  int Run() {
    // The steps in order; a later one may rely on what an earlier one left.
    const std::vector<std::pair<const char*, void (Harness::*)()>> steps = {
        {"host start", &Harness::HostStart},  // module registered, user logged in
        {"cluster", &Harness::Cluster},       // the simulator as the one node
        {"open assets", &Harness::OpenAssets}, {"sources and online state", &Harness::Sources},
        {"frames", &Harness::Frames},  // single frames at render quality 4
        {"GOP frames", &Harness::GOPFrames},   {"audio and peaks", &Harness::Audio},
        {"reconnect", &Harness::Reconnect},    {"idle time", &Harness::IdleTime},
        {"metadata", &Harness::Metadata},      {"frame renderer", &Harness::FrameRenderer},
        {"picture", &Harness::Picture},        {"caches", &Harness::Caches},
        {"timings", &Harness::Timings},
    };
    // Becomes 1 at the first failed step and is what main returns. A usage error or an output
    // folder that cannot be made gives 2 instead, before a Harness exists.
    int status = 0;
    for (const auto& [name, step] : steps) {
      Say("== %s", name);
      try {
        (this->*step)();
        // Inside the try block, so messages a step posted are printed under its own heading, and
        // an exception from the work they run counts as a failure of that step.
        DrainUI();
      } catch (const std::exception& e) {
        Say("step \"%s\" failed: %s", name, e.what());
        status = 1;
        break;
      }
    }
    Say("== stop");
    // Reached after a failure too, so Stop must cope with whatever the failed step left half
    // built.
    Stop();
    Say("output folder: %s", std::filesystem::absolute(mOptions.out).c_str());
    return status;
  }

 private:
  void HostStart() {
    // Registered before the library is initialized so that messages from start-up are printed as
    // well. It captures this and is therefore removed in Stop, while the Harness still exists.
    mObserver = Olm::StationUtils::AddObserver([this](const Olm::PostedMessage& m) {
      Say("  ui: message %s (%08x), station %s, target %s", m.message.typeName.c_str(),
          m.message.id, StationName(m.from).c_str(), TargetName(m.message).c_str());
    });
    Ry::RegisterHostClasses();
    // Read once by each source, and the cluster starts the idle-time
    // requestor only with it on: before the cluster and any source exist.
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
    ZelMedia::Initialize();
    // Set after Initialize has returned, so Stop calls Shutdown only for a library that got this
    // far.
    mInitialized = true;
    auto registry = Olm::InterfaceRef<Ry::IMediaModuleRegistry>::QueryFrom(
        Olm::CreateClassInstanceRef(Ry::kMediaModuleRegistryClassID));
    if (!registry || registry->GetMediaModules().empty())
      throw StepFailed("the module in the host's registry");
    auto module = registry->GetMediaModules().front();
    std::u16string name, display;
    module->GetName(name);
    module->GetDisplayName(display);
    // The code is printed from its highest byte down: 0x41424344 comes out as "ABCD".
    const uint32_t c = module->GetFourCC();
    Say("module: %s, \"%s\", four-character code %c%c%c%c", UTF16to8(name).c_str(),
        UTF16to8(display).c_str(), char(c >> 24), char(c >> 16), char(c >> 8), char(c));
    ZelCL::Testing::LogIn();
    ZelCL::Testing::SetEnclosureText(u"12.5");
    Say("client library: logged in, \"maximumBandwidth\" is \"12.5\"");
  }

  // A station by its id, and the asset whose media info it is.
  std::string StationName(const ImmutableString& station) {
    std::string name = station.c_str();
    for (const Asset* a : {&mA, &mB}) {
      // The observer can call this before the assets are open or after they were released, so an
      // asset without a media info is passed over. An id that belongs to neither asset is returned
      // as it is.
      if (!a->info) continue;
      ImmutableString own;
      a->info->GetStationID(own);
      if (own == station) name += " (asset " + a->name + ")";
    }
    return name;
  }

  // The media a message is about: the metadata messages carry it as their
  // target; the others name none.
  std::string TargetName(const Olm::Message& message) {
    // The message id decides which payload type the static cast may assume. A message of either
    // kind without a payload is treated like one of another kind and gives "none"; a payload
    // without a target gives "empty".
    Olm::InterfaceRef<Tn::IMediaMetaData> target;
    if (message.id == Tn::MediaMetaDataChangedMessage::MessageID() && message.payload)
      target = std::static_pointer_cast<Tn::MediaMetaDataChangedMessage>(message.payload)->target;
    else if (message.id == Tn::MediaMetaDataWriteCompleteMessage::MessageID() && message.payload)
      target =
          std::static_pointer_cast<Tn::MediaMetaDataWriteCompleteMessage>(message.payload)->target;
    else
      return "none";
    if (!target) return "empty";
    for (const Asset* a : {&mA, &mB})
      if (a->info &&
          Olm::InterfaceRef<Tn::IMediaMetaData>::QueryFrom(a->info).Get() == target.Get())
        return "the metadata of asset " + a->name;
    return "the metadata of another media";
  }

  void Cluster() {
    // The same file goes to the simulator and to mCatalog, so the node renders the sizes, rates
    // and identifiers the checks here expect.
    const std::string catalog = std::string(ZEL_SOURCE_DIR) + "/tools/zelmedia-host/assets.json";
    mCatalog = zeltest::AssetCatalog::FromFile(catalog);
    mSim.Start(mOptions.simulator, catalog);
    ZelMedia::InitializeZelCluster({mSim.Node()});
    WaitFor("the render node to be available", [&] {
      ZelCL::RenderNode n;
      return ZelMedia::GetRenderNode(mSim.Uid(), n);
    });
    // The simulator keeps the connections it took as a list, and the newest is the one of this
    // cluster. An empty list and a rate limit that is missing or not a double fail alike.
    auto connects = mSim.Call("sim.Connects");
    auto rate = ser::AsArray(*connects).empty()
                    ? nullptr
                    : ser::GetVariantInObject(ser::AsArray(*connects).back(), "rateLimit");
    if (!rate || rate->type() != typeid(double))
      throw StepFailed("ConnectToServer's rate limit at the simulator");
    Say("node available: %s; ConnectToServer carried rate limit %g",
        mSim.Uid().AsUTF8String().c_str(), boost::any_cast<double>(*rate));
  }

  void OpenAssets() {
    auto factory = Ry::ImporterFactory::Create();
    // Opens the asset whose mediaPath is set and prints what its media info says of itself. Both a
    // negative result and an empty reference count as failure. The path read back is printed
    // beside the one given, since they need not be the same text.
    const auto open = [&](Asset& a) {
      Olm::HostValue unused;
      const auto rate = moxmediatypes::FrameRate::Create(a.catalog.TicksPerFrame());
      Olm::Result r = factory->CreateMediaInfo(a.mediaPath, u"", rate, {}, {}, {}, Kw::BinaryData(),
                                               {}, a.info, false, true, unused, false);
      if (r < 0 || !a.info)
        throw StepFailed("opening asset " + a.name + ": result " + std::to_string(r));
      std::u16string written;
      a.info->GetMediaPath(written);
      Say("asset %s: path %s", a.name.c_str(), Shortened(a.mediaPath).c_str());
      Say("  media path of its media info: %s", Shortened(written).c_str());
      for (uint64_t g = 0; g < a.info->GetStreamGroupCount(); ++g) {
        std::u16string title;
        a.info->GetStreamGroupTitle(title, g);
        Say("  stream group %llu: \"%s\"", static_cast<unsigned long long>(g),
            UTF16to8(title).c_str());
      }
      Say("  online: %s", a.Concrete()->IsOnline() ? "yes" : "no (not connected yet)");
    };

    mA.name = "A";
    mA.catalog = mCatalog.Named("A");
    // The path of asset A holds nothing but a locator id. Its description must therefore be
    // registered under that id before open is called, or the path would lead to nothing.
    ZelMedia::Utils::RegisterMediaLocatorContext(
        ImmutableString(mA.catalog.locatorID),
        {u"zelmedia://simulator-media/projects/a.mov", u"", DescriptionText(mA.catalog)});
    mA.mediaPath = ZelMedia::WriteMediaLocatorIDPath(ImmutableString(mA.catalog.locatorID));
    open(mA);

    mB.name = "B";
    mB.catalog = mCatalog.Named("B");
    // Asset B takes the other way: identifier and description are written into the path itself, so
    // nothing needs to be registered first.
    mB.mediaPath = ZelMedia::WriteDescribedSourceIdentifierPath(
        {mB.catalog.Identifier(), DescriptionText(mB.catalog)});
    open(mB);
  }

  void Sources() {
    // Makes a source of the given media type and returns the general interface; the callers query
    // it for the one they need. That query can come back empty, which is tested once for both
    // video sources below.
    const auto source = [](Asset& a, const Guid& type) {
      Olm::InterfaceRef<Kw::ISource> s;
      Olm::Result r = a.info->CreateSource(type, 0, Kw::BinaryData(), {}, u"", s);
      if (r < 0 || !s) throw StepFailed("a source of asset " + a.name);
      return s;
    };
    mA.video = Olm::InterfaceRef<Tn::IVideoSource>::QueryFrom(source(mA, Kw::kMediaType_Video));
    mA.audio = source(mA, Kw::kMediaType_Audio);
    mB.video = Olm::InterfaceRef<Tn::IVideoSource>::QueryFrom(source(mB, Kw::kMediaType_Video));
    if (!mA.video || !mB.video) throw StepFailed("the video sources' host interface");
    for (Asset* a : {&mA, &mB}) {
      // The clock starts with this asset's own wait. Both assets have been connecting since their
      // sources were made, so the figure for B leaves out what it did while A was waited for.
      const auto start = Clock::now();
      WaitFor("asset " + a->name + " connected",
              [&] { return a->Concrete()->GetConnectionState() == 3; });
      WaitFor("asset " + a->name + " online", [&] { return a->Concrete()->IsOnline(); });
      Say("asset %s: connection state 3, online after %.1f ms", a->name.c_str(),
          MillisecondsSince(start));
    }
  }

  // Gets one frame synchronously and tells its road by what the simulator recorded since the last
  // look. Calls nobody has read before would be credited to this frame, so a step that caused
  // other renders of the asset must clear them with NewRenderCalls first.
  FrameResult PlayFrame(Asset& a, int64_t frame, uint32_t quality) {
    // As a host does on user activity: the idle-time requestor keeps still.
    ZelMedia::IdleTimeGOPRequestor::GetInstance().NotifyNotIdle();
    Tn::FrameFormat format;
    format.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
    format.frameRect = {0, 0, a.catalog.width, a.catalog.height};
    format.renderQuality = quality;
    Olm::InterfaceRef<Kw::IVideoFrame> decoded;
    const auto start = Clock::now();
    Olm::Result r = a.video->GetVideoFrame(a.catalog.FrameTime(frame), format, Kw::BinaryData(),
                                           false, decoded);
    FrameResult out;
    // Taken directly after the call, so neither the question to the simulator nor the checks of
    // the picture count as time of the frame.
    out.ms = MillisecondsSince(start);
    out.asset = a.name;
    out.frame = frame;
    if (r < 0 || !decoded)
      throw StepFailed("frame " + std::to_string(frame) + " of asset " + a.name);
    // The frame's road is its render call; others it set off ride along.
    std::string extra;
    for (const RenderCall& call : mSim.NewRenderCalls(a.name)) {
      // The first host render of the asset is taken as the road. With "RenderVideo" followed by
      // "RenderVideoEx" the road is "RenderVideo" and the line ends in " +RenderVideoEx".
      if ((call.name == "RenderVideo" || call.name == "RenderVideoEx") && out.road.empty()) {
        out.road = call.name;
        out.call = call;
      } else {
        extra += " +" + call.name;
      }
    }
    // No host render at the node means that the library had the frame already. This holds as long
    // as the disk caches started without it, since a frame from disk would look the same here.
    if (out.road.empty()) out.road = "memory cache";
    // Converted once: the checks below take a BGRA frame as it stands.
    const auto bgra = zeltest::AsBGRA(decoded);
    out.readBack = zeltest::ReadPatternNumber(bgra);
    out.thumbnail = zelhost::Thumbnail(bgra);
    out.psnr = zeltest::PatternPsnr(bgra, frame);
    Say("  %s frame %lld: %-13s %7.2f ms  reads back %lld, PSNR %.1f dB%s", a.name.c_str(),
        static_cast<long long>(frame), out.road.c_str(), out.ms,
        static_cast<long long>(out.readBack), out.psnr, extra.c_str());
    // The line is printed before the checks, so the figures of a failing frame can be read. Such a
    // frame is not added to mFrames.
    if (mOptions.check && out.readBack != frame)
      throw StepFailed("check: the frame number read back from " + a.name + " frame " +
                       std::to_string(frame));
    if (mOptions.check && out.psnr < 30)
      throw StepFailed("check: PSNR of at least 30 dB for " + a.name + " frame " +
                       std::to_string(frame));
    mFrames.push_back(out);
    return out;
  }

  void ExpectRoad(const FrameResult& f, const std::string& road) {
    // Without --check a different road is accepted and shows just in the printed line and in the
    // colour of the picture's border.
    if (mOptions.check && f.road != road)
      throw StepFailed("check: frame " + std::to_string(f.frame) + " of " + f.asset +
                       " by way of " + road + " (it came by " + f.road + ")");
  }

  void Frames() {
    // From here on the idle-time requestor is held off, until IdleTime pauses the activity on
    // purpose.
    mActivity.Resume();
    mSim.NewRenderCalls("");  // what came before is no frame's road
    Say("asset A at render quality 4:");
    for (int i = 0; i < mOptions.frames; ++i) {
      // With the default of six these are frames 10 to 15, none of them shown before, so each must
      // cost the node a RenderVideo.
      const FrameResult f = PlayFrame(mA, 10 + i, 4);
      ExpectRoad(f, "RenderVideo");
      // Fetched right after the first frame, as the decode reference for Timings.
      if (i == 0) mFramePayload = ReferencePayload(f);
    }
    // Frame 10 was the first of the loop above. Asking again at the same quality must be answered
    // without the node.
    ExpectRoad(PlayFrame(mA, 10, 4), "memory cache");
    Say("asset B at render quality 4:");
    for (int i = 0; i < 4; ++i) ExpectRoad(PlayFrame(mB, 3 + i, 4), "RenderVideo");
  }

  void GOPFrames() {
    const auto start = Clock::now();
    WaitFor("the GOP index of asset A", [&] {
      // The index is registered some time after the asset came online. Playing before it is there
      // could bring single frames and fail the roads expected below.
      return static_cast<bool>(
          ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(mA.catalog.Identifier()));
    });
    const auto index = ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(mA.catalog.Identifier());
    Say("GOP index of asset A: %zu GOPs (%.1f ms after asking)", index->size(),
        MillisecondsSince(start));
    Say("asset A at render quality 2, two GOPs:");
    const int64_t gop = mA.catalog.gopSize;
    // Starts at a GOP boundary. With a gopSize of 12 the frames are 24 to 47: 24 and 36 must each
    // bring a whole GOP by RenderVideoEx, and the 22 others must then be in the memory cache.
    for (int64_t f = 2 * gop; f < 4 * gop; ++f) {
      const FrameResult played = PlayFrame(mA, f, 2);
      ExpectRoad(played, f % gop == 0 ? "RenderVideoEx" : "memory cache");
      if (f == 2 * gop) mGOPPayload = ReferencePayload(played);
    }
  }

  // The bytes the node sent for a frame, fetched at once: the simulator keeps
  // only its last few payloads.
  std::vector<uint8_t> ReferencePayload(const FrameResult& f) {
    // A frame from the memory cache has no call of its own, and so no bytes.
    if (f.call.sequence < 0) return {};
    return mSim.Payload(f.call.sequence);
  }

  void Audio() {
    auto audio = Olm::InterfaceRef<Pk::IAudioSource>::QueryFrom(mA.audio);
    auto peaks = Olm::InterfaceRef<Pk::IPeakAudioSource>::QueryFrom(mA.audio);
    if (!audio || !peaks) throw StepFailed("the audio interfaces of asset A's audio source");
    const uint32_t rate = mA.catalog.audioSampleRate;
    const uint32_t count = 3 * rate;
    const uint64_t first = rate;  // 1.0 s: the span crosses the first block boundary
    // The multiplication comes before the division so that no fraction is lost. As first equals
    // the rate, the result is exactly the ticks of one second.
    const auto position = moxmediatypes::TickTime::TicksToTime(
        int64_t(first) * moxmediatypes::TickTime::kTicksPerSecond / rate);
    const zeltest::AudioAsset signal{"A", rate, mA.catalog.audioChannels,
                                     mA.catalog.audioCodec.c_str(), mA.catalog.AudioSamples()};
    const auto expected = zeltest::ExpectedAudio(signal, first, count);
    // The same span is read twice. The first pass has to bring it from the node, the second shows
    // what the library gains by having it; both are compared with the generated signal sample by
    // sample, without tolerance.
    for (const char* pass : {"cold", "warm"}) {
      ZelMedia::IdleTimeGOPRequestor::GetInstance().NotifyNotIdle();
      Pk::AudioBuffer buffer(count, true);
      buffer.Init(mA.catalog.audioChannels, count);
      const auto start = Clock::now();
      Olm::Result r = audio->GetAudio(0, buffer, position);
      const double ms = MillisecondsSince(start);
      if (r < 0) throw StepFailed(std::string("GetAudio of asset A, ") + pass);
      std::vector<const float*> got;
      for (uint32_t c = 0; c < buffer.GetNumChannels(); ++c) got.push_back(buffer.GetChannel(c));
      const std::string diff = zeltest::CompareAudioExact(expected, got);
      Say("  GetAudio %s: %u samples x %u channels from 1.0 s in %.2f ms, %s", pass, count,
          buffer.GetNumChannels(), ms, diff.empty() ? "equal to the signal" : diff.c_str());
      // Kept before the check, in the order of the steps, for the table Timings prints.
      mTimings.push_back({std::string("GetAudio of 3 s, ") + pass, ms});
      if (mOptions.check && !diff.empty()) throw StepFailed("check: audio of asset A: " + diff);
    }
    // The length of one peak entry in ticks, which is the time of 256 samples, given as if it were
    // a frame's duration.
    const auto peakRate =
        moxmediatypes::FrameRate::Create(moxmediatypes::TickTime::kTicksPerSecond * 256 / rate);
    // Whole entries only: at 48000 Hz the span has 144000 samples, which make 562 entries and
    // leave half a group out.
    const uint32_t entries = count / 256;
    const auto start = Clock::now();
    auto waveform = peaks->GetPeakAudio(0, position, peakRate, entries);
    if (!waveform) throw StepFailed("GetPeakAudio of asset A");
    const double peakMs = MillisecondsSince(start);
    // The first entry is that of the 256 samples holding the position.
    const std::string peakDiff = ComparePeaks(*waveform, signal, first / 256, entries);
    Say("  GetPeakAudio: %u entries at the audio rate / 256 in %.2f ms, %s", entries, peakMs,
        peakDiff.empty() ? "equal to the reduction of the signal" : peakDiff.c_str());
    mTimings.push_back({"GetPeakAudio of 3 s", peakMs});
    if (mOptions.check && !peakDiff.empty())
      throw StepFailed("check: peaks of asset A: " + peakDiff);
  }

  // Reduces the signal itself, not through the library: an entry covers 256
  // samples, its largest and smallest held to [-1, 1], times 32767, rounded
  // half away from zero, the maximum in the low 16 bits, the minimum above.
  static uint32_t ExpectedPeak(const zeltest::AudioAsset& signal, uint32_t channel,
                               uint64_t group) {
    // Both start outside [-1, 1], so the first ordinary sample replaces them. A sample beyond even
    // these bounds does no harm, because the clamp below brings either value to the same end of
    // the range.
    float max = -2, min = 2;
    for (uint64_t n = group * 256; n < group * 256 + 256; ++n) {
      const float v = zeltest::AudioSignalSample(signal.rate, signal.samples, channel, n);
      max = std::max(max, v);
      min = std::min(min, v);
    }
    const auto scaled = [](float v) {
      // The step through int16_t and uint16_t keeps the sign within 16 bits, so a negative maximum
      // cannot spill into the upper half. For 0.5 and -0.5 the products are 16383.5 and -16383.5,
      // rounded to 16384 and -16384, and the entry is 0xC0004000.
      return uint16_t(int16_t(std::round(std::clamp(double(v), -1.0, 1.0) * 32767.0)));
    };
    return uint32_t(scaled(max)) | uint32_t(scaled(min)) << 16;
  }

  // "" when every entry of every channel is the signal's, else the first that is not.
  static std::string ComparePeaks(const Pk::IAudioWaveformBuffer& got,
                                  const zeltest::AudioAsset& signal, uint64_t firstGroup,
                                  uint32_t entries) {
    // More entries than asked for are accepted and not compared. Too few, or another number of
    // channels, is reported as the difference before any entry is read.
    if (got.GetNumChannels() != signal.channels || got.GetNumEntries() < entries)
      return std::to_string(got.GetNumChannels()) + " channels of " +
             std::to_string(got.GetNumEntries()) + " entries";
    for (uint32_t c = 0; c < signal.channels; ++c)
      for (uint32_t k = 0; k < entries; ++k) {
        const uint32_t expected = ExpectedPeak(signal, c, firstGroup + k),
                       have = got.GetChannel(c)[k];
        if (have != expected) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "channel %u entry %u: max %d min %d, the signal's max %d min %d", c, k,
                        int(int16_t(have & 0xFFFF)), int(int16_t(have >> 16)),
                        int(int16_t(expected & 0xFFFF)), int(int16_t(expected >> 16)));
          return text;
        }
      }
    return "";
  }

  // The full-size BGRA format PlayFrame also asks for, for requests that do not go through
  // PlayFrame.
  Tn::FrameFormat FormatOf(const Asset& a, uint32_t quality) const {
    Tn::FrameFormat format;
    format.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
    format.frameRect = {0, 0, a.catalog.width, a.catalog.height};
    format.renderQuality = quality;
    return format;
  }

  size_t PreflightCount() { return ser::AsArray(*mSim.Call("sim.Preflights")).size(); }

  void Reconnect() {
    // A frame the node takes and does not answer, so that the drop leaves it
    // outstanding.
    auto script = ser::MakeObject();
    // The four members tell the simulator to withhold its answer to one RenderVideo of asset A. It
    // is set directly before the request below, so that no other frame uses it up.
    ser::AddToObject(script, "method", ser::MakeValue(std::string("RenderVideo")));
    ser::AddToObject(script, "asset", ser::MakeValue(std::string("A")));
    ser::AddToObject(script, "count", ser::MakeValue(int64_t(1)));
    ser::AddToObject(script, "fault", ser::MakeValue(std::string("withhold")));
    auto params = ser::MakeArray();
    ser::AppendToArray(params, script);
    mSim.Call("sim.Script", params);

    const int64_t withheld = 100;
    const Tn::FrameFormat format = FormatOf(mA, 4);
    auto async = Olm::InterfaceRef<Tn::IAsyncVideoSource>::QueryFrom(mA.video);
    if (!async) throw StepFailed("the asynchronous interface of asset A's video source");
    // Clears older records, so the wait below cannot mistake an earlier render for the withheld
    // one.
    mSim.NewRenderCalls("A");
    if (async->RequestVideoFrameAsync(mA.catalog.FrameTime(withheld), format, Kw::BinaryData()) < 0)
      throw StepFailed("the asynchronous request of frame 100 of asset A");
    WaitFor("the simulator holding frame 100 of asset A", [&] {
      // The call shows up in the records although it has no answer yet. Seeing it here also
      // consumes it, which the count of renders after the reconnect depends on.
      for (const auto& c : mSim.NewRenderCalls("A"))
        if (c.name == "RenderVideo") return true;
      return false;
    });
    Say("frame %lld of asset A asked asynchronously; the simulator holds its answer",
        static_cast<long long>(withheld));

    // Read before the drop. The simulator's list holds the preflights from opening the assets too,
    // so only the difference tells of the reconnect.
    const size_t preflightsBefore = PreflightCount();
    const auto dropped = Clock::now();
    mSim.Call("sim.DropRPC", [] {
      auto p = ser::MakeArray();
      ser::AppendToArray(p, ser::MakeValue(int64_t(0)));  // the reconnect goes through
      return p;
    }());
    Say("the simulator dropped the node's RPC session");
    // The outage may be shorter than a look at the node, so the node's state
    // is polled without waiting on the queue.
    bool sawUnavailable = false;
    const auto end = Clock::now() + kStepTimeout;
    for (;;) {
      ZelCL::RenderNode n;
      const bool available = ZelMedia::GetRenderNode(mSim.Uid(), n);
      if (!available && !sawUnavailable) {
        sawUnavailable = true;
        Say("node unavailable after %.1f ms", MillisecondsSince(dropped));
      }
      // Two ways to the end: the node was seen to go and is back, or it has looked available
      // throughout and more than 2000 ms have passed, which is taken as an outage that fell
      // between two looks.
      if (available && (sawUnavailable || MillisecondsSince(dropped) > 2000)) break;
      if (Clock::now() > end) throw StepFailed("timed out waiting for the render node again");
      DrainUI();
      // A short sleep in place of a wait on the queue, since an outage that ends within one longer
      // wait would go unseen.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Say(sawUnavailable ? "node available again after %.1f ms"
                       : "node available (its outage was too short to see) after %.1f ms",
        MillisecondsSince(dropped));
    for (Asset* a : {&mA, &mB})
      WaitFor("asset " + a->name + " connected and online again", [&] {
        return a->Concrete()->GetConnectionState() == 3 && a->Concrete()->IsOnline();
      });
    const double online = MillisecondsSince(dropped);
    // One preflight for each of the two assets. The assets can report online before the
    // simulator's list has grown, so this is waited for on its own and not counted into the time
    // printed.
    WaitFor("a new preflight of both assets",
            [&] { return PreflightCount() >= preflightsBefore + 2; });
    Say("both assets: connection state 3 and online, %.1f ms after the drop; the simulator saw %zu "
        "new PreflightSource calls",
        online, PreflightCount() - preflightsBefore);
    mTimings.push_back({"dropped RPC session to online", online});

    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    WaitFor("the withheld frame after the reconnect", [&] {
      // Asked again on each turn until the result is not negative and a frame is there. A refusal
      // while the request is still outstanding is therefore no failure unless it lasts until the
      // timeout.
      return mA.video->GetVideoFrame(mA.catalog.FrameTime(withheld), format, Kw::BinaryData(), true,
                                     frame) >= 0 &&
             frame;
    });
    size_t answers = 0;
    // The first, withheld call was consumed by the wait before the drop. What is counted here was
    // sent afterwards, so 1 means that the library repeated the request once and that the retries
    // of the loop above caused no further render.
    for (const auto& c : mSim.NewRenderCalls("A")) answers += c.name == "RenderVideo";
    Say("frame %lld of asset A arrived after the reconnect, sent again %zu time(s); reads back "
        "%lld",
        static_cast<long long>(withheld), answers,
        static_cast<long long>(zeltest::ReadPatternNumber(frame)));
    if (mOptions.check && (answers != 1 || zeltest::ReadPatternNumber(frame) != withheld))
      throw StepFailed("check: the withheld frame sent again once and arriving");
    Say("three more frames of asset A:");
    for (int64_t f = withheld + 1; f <= withheld + 3; ++f)
      ExpectRoad(PlayFrame(mA, f, 4), "RenderVideo");
  }

  static size_t FilesIn(const std::filesystem::path& folder) {
    size_t files = 0;
    std::error_code ec;
    // The error_code forms do not throw. A folder that does not exist sets ec and gives 0, and an
    // error on the way ends the count with what was found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      files += it->is_regular_file();
    return files;
  }

  void IdleTime() {
    // No more activity: after a while the requestor renders GOPs of the
    // assets just shown into the disk cache.
    mActivity.Pause();
    const size_t gopsBefore = FilesIn(ZelMedia::Cache::GetVideoGOPFolder());
    const auto start = Clock::now();
    bool answered = false;
    WaitFor(
        "an idle-time GOP of asset A in the VideoGOP cache folder",
        [&] {
          for (const auto& c : mSim.NewRenderCalls("A"))
            answered |= c.name == "idle-time RenderVideoEx";
          if (!answered) return false;
          // Flushed before the folder is counted, so that a GOP handed to the cache can show up as
          // a file. The cache may be missing, in which case the count alone decides.
          if (auto c = ZelMedia::ZelCluster::GetInstance()->GetVideoGOPCache()) c->Flush();
          return FilesIn(ZelMedia::Cache::GetVideoGOPFolder()) > gopsBefore;
        },
        std::chrono::seconds(15));
    const double ms = MillisecondsSince(start);
    Say("the simulator answered an idle-time RenderVideoEx of asset A (priority -10000) and its "
        "GOP "
        "is in the VideoGOP folder, %.0f ms after the last activity",
        ms);
    mTimings.push_back({"last activity to an idle-time GOP", ms});
    // The steps after this one tell roads by the caches again, so idle-time rendering is held off
    // once more.
    mActivity.Resume();
  }

  // The host's UI hears of a metadata write through two posted messages; a
  // host tells which write they close by the request id.
  struct MetadataMessage {
    std::string type;
    // For comparison only. It holds no reference, so it must not be followed.
    const void* target = nullptr;
    std::set<int32_t> requestIDs;
  };

  static std::string HashText(const uint32_t (&hash)[4]) {
    char text[40];
    // Four groups of eight digits and three dashes are 35 characters, 36 with the terminating
    // zero, so 40 suffice.
    std::snprintf(text, sizeof text, "%08x-%08x-%08x-%08x", hash[0], hash[1], hash[2], hash[3]);
    return text;
  }

  void Metadata() {
    // The user works with the asset's metadata: the idle-time requestor keeps still.
    ZelMedia::IdleTimeGOPRequestor::GetInstance().NotifyNotIdle();
    const ImmutableString productionID("harness-production");
    const ImmutableString locatorID(mA.catalog.locatorID);
    using Event = zeltest::HistoryEvent;
    std::vector<Event> history = {{"created", "xmp.iid:harness-a-1"},
                                  {"saved", "xmp.iid:harness-a-2", std::string("/metadata")}};
    auto production = ZelCL::Testing::CreateProduction(productionID, true);
    // The packet is stored under the production and the locator id of asset A, the same pair the
    // wrapper below stands for. It has to be there before GetXMP asks for it.
    ZelCL::Testing::SetAssetXMP(productionID, locatorID, zeltest::MakeHistoryPacket(history));
    auto wrapper = ZelMedia::WrapZelMediaAroundRemoteMedia(
        Olm::InterfaceRef<ZelMedia::IZelMediaInfo>::QueryFrom(mA.info), production);
    auto meta = Olm::InterfaceRef<Tn::IMediaMetaData>::QueryFrom(wrapper);
    if (!wrapper || !meta) throw StepFailed("asset A wrapped with the production");

    Kw::BinaryData packet;
    if (wrapper->GetXMP(packet) < 0) throw StepFailed("GetXMP of asset A");
    uint32_t before[4] = {};
    const Olm::Result hashed = meta->GetMetaDataHash(before, "");
    Say("asset A with production \"%s\": GetXMP gave %zu bytes; metadata hash %s",
        productionID.UTF8().c_str(), size_t(packet.GetSize()),
        hashed < 0 ? "none" : HashText(before).c_str());
    if (mOptions.check && (packet.GetSize() == 0 || hashed < 0))
      throw StepFailed("check: asset A's packet and its metadata hash");

    std::vector<MetadataMessage> messages;
    // Collects both kinds of message for this step, beside the observer of HostStart that prints
    // them. It is in place before the write, so that a message posted at once is not lost.
    const uint64_t observer = Olm::StationUtils::AddObserver([&](const Olm::PostedMessage& m) {
      if (m.message.id == Tn::MediaMetaDataWriteCompleteMessage::MessageID()) {
        auto* p = static_cast<Tn::MediaMetaDataWriteCompleteMessage*>(m.message.payload.get());
        messages.push_back({m.message.typeName, p->target.Get(), p->requestIDs});
      } else if (m.message.id == Tn::MediaMetaDataChangedMessage::MessageID()) {
        auto* p = static_cast<Tn::MediaMetaDataChangedMessage*>(m.message.payload.get());
        messages.push_back({m.message.typeName, p->target.Get(), p->requestIDs});
      }
    });
    // Removes the observer on each way out, a throw included. Being declared after messages, it is
    // destroyed first, so the observer cannot be called with a vector that is already gone.
    struct Unobserve {
      uint64_t token;
      ~Unobserve() { Olm::StationUtils::RemoveObserver(token); }
    } unobserve{observer};

    // One more saved event makes the packet differ from the stored one, without which the metadata
    // hash would have no reason to change.
    history.push_back({"saved", "xmp.iid:harness-a-3", std::string("/metadata")});
    const std::string next = zeltest::MakeHistoryPacket(history);
    uint32_t requestID = 0;
    const Olm::Result written = meta->WriteMetaDatum(
        {}, 0, {}, Kw::BinaryData(next.data(), next.size()), false, false, &requestID, {});
    if (written < 0) throw StepFailed("WriteMetaDatum of asset A");
    Say("WriteMetaDatum of a packet with one more saved event (%zu bytes): request id %u",
        next.size(), requestID);
    WaitFor("the two messages of asset A's metadata write", [&] { return messages.size() >= 2; });
    // The wait ends at two or more, but the order holds for exactly two: a third message already
    // in the list means that the write was told twice.
    bool inOrder = messages.size() == 2;
    for (size_t i = 0; i < messages.size(); ++i) {
      const MetadataMessage& m = messages[i];
      std::string ids;
      for (int32_t id : m.requestIDs) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      Say("  message %zu: %s, request id %s%s", i + 1, m.type.c_str(), ids.c_str(),
          m.target == meta.Get() ? ", for asset A" : "");
      const char* expected =
          i == 0 ? "Tn::MediaMetaDataWriteCompleteMessage" : "Tn::MediaMetaDataChangedMessage";
      // Each message must have the type expected at its place, the wrapper's metadata as target,
      // and the id of this write and no other in its set.
      inOrder = inOrder && m.type == expected && m.target == meta.Get() &&
                m.requestIDs == std::set<int32_t>{int32_t(requestID)};
    }
    uint32_t after[4] = {};
    const Olm::Result rehashed = meta->GetMetaDataHash(after, "");
    // A failed second hash is not taken for a change, although its zeros would differ from the
    // first one.
    const bool changed = rehashed >= 0 && !std::equal(before, before + 4, after);
    Say("new metadata hash %s (%s)", rehashed < 0 ? "none" : HashText(after).c_str(),
        changed ? "changed" : "unchanged");
    if (mOptions.check && !inOrder)
      throw StepFailed("check: write-complete then changed, both with request id " +
                       std::to_string(requestID));
    if (mOptions.check && !changed) throw StepFailed("check: the metadata hash changed");

    auto analysis = Olm::InterfaceRef<Tn::IMediaAnalysis>::QueryFrom(mA.info);
    if (!analysis) throw StepFailed("the analysis interface of asset A");
    std::vector<std::u16string> lines;
    if (analysis->GetImporterTestingInfo({}, {}, {}, {}, {}, {}, {}, {}, {}, lines) < 0)
      throw StepFailed("the importer testing info of asset A");
    Say("importer testing info of asset A:");
    for (const auto& line : lines) Say("  %s", UTF16to8(line).c_str());
    // The node's analysis lines come first, then where the asset renders and
    // what is pending.
    const auto startsWith = [&](size_t fromEnd, const std::u16string& text) {
      // Counts from the end, 1 being the last line. The caller must have made sure that there are
      // enough lines; below, the test for more than three stands before it in the condition.
      return lines[lines.size() - fromEnd].rfind(text, 0) == 0;
    };
    if (mOptions.check &&
        !(lines.size() > 3 && lines[lines.size() - 3] == u"Render Node IP Address : 127.0.0.1" &&
          startsWith(2, u"Pending Video Renders : ") && startsWith(1, u"Pending Audio Renders : ")))
      throw StepFailed("check: the node's analysis lines, its address and the pending renders");
  }

  // The frame client a host hands the frame renderer: it keeps what arrives,
  // on whatever thread the library tells it.
  class FrameClient final : public Ry::IRenderFrameClient {
   public:
    struct Call {
      std::string kind;
      uint32_t hostRequestID = 0;
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
    };
    static Olm::InterfaceRef<FrameClient> Create() {
      return Olm::InterfaceRef<FrameClient>::Attach(new FrameClient);
    }
    OLM_IMPLEMENT_REFCOUNT()
    Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
      // A null out is refused before anything is written. For an unknown interface out is set to
      // null, and as the name says no reference is taken for the caller.
      if (!out) return Olm::kResultFailure;
      if (iid == Ry::IRenderFrameClient::IID() || iid == Olm::OlmUnknown::IID()) {
        *out = static_cast<Ry::IRenderFrameClient*>(this);
        return Olm::kSuccess;
      }
      *out = nullptr;
      return Olm::kResultNoInterface;
    }
    void OnRenderCompleted(uint64_t, uint32_t id, moxmediatypes::TickTime,
                           Kw::IVideoFrame* frame) override {
      // The frame goes into a reference of the client's own, so that it can be read after the
      // callback has returned.
      Record({"completed", id, Olm::InterfaceRef<Kw::IVideoFrame>(frame)});
    }
    void OnRenderCancelled(uint64_t, uint32_t id, moxmediatypes::TickTime) override {
      Record({"cancelled", id, {}});
    }
    void OnRenderError(uint64_t, uint32_t id, moxmediatypes::TickTime, Olm::Result) override {
      Record({"error", id, {}});
    }
    // Returns a copy, so the caller can look at it without the lock while further calls arrive.
    // The first entry for the id is taken, and nullopt means that nothing has come yet.
    std::optional<Call> For(uint32_t id) const {
      std::lock_guard<std::mutex> lock(mMutex);
      for (const Call& c : mCalls)
        if (c.hostRequestID == id) return c;
      return std::nullopt;
    }

   private:
    FrameClient() { mOlmRefs.SetObject(static_cast<Ry::IRenderFrameClient*>(this)); }
    // The three callbacks end here. The lock is needed because the library may call them on its
    // threads while the main thread polls For.
    void Record(Call c) {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.push_back(std::move(c));
    }
    Olm::ReferenceCount mOlmRefs;
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
  };

  // A frame of the frame renderer, checked as a played frame is, joins the
  // picture.
  void KeepRendererFrame(int64_t frame, const Olm::InterfaceRef<Kw::IVideoFrame>& decoded,
                         const std::string& road, double ms) {
    // The call member is left at its default: Timings takes its node figures from asset A, so
    // those of these frames are not needed. As with PlayFrame, a frame that fails the check is not
    // kept.
    FrameResult out;
    out.asset = mB.name;
    out.frame = frame;
    out.road = road;
    out.ms = ms;
    out.readBack = zeltest::ReadPatternNumber(decoded);
    out.psnr = zeltest::PatternPsnr(decoded, frame);
    out.thumbnail = zelhost::Thumbnail(decoded);
    Say("  B frame %lld: %-13s %7.2f ms  reads back %lld, PSNR %.1f dB",
        static_cast<long long>(frame), road.c_str(), ms, static_cast<long long>(out.readBack),
        out.psnr);
    if (mOptions.check && (out.readBack != frame || out.psnr < 30))
      throw StepFailed("check: frame " + std::to_string(frame) +
                       " of the frame renderer reads back and has a PSNR of at least 30 dB");
    mFrames.push_back(std::move(out));
  }

  // The render call the node answered for asset B since the last look, or
  // the memory cache when it answered none.
  std::string RendererRoad() {
    // Returning at the first match loses nothing, since NewRenderCalls has already moved past all
    // the new records. Each look therefore covers one request, provided the one before it was
    // followed by a look as well.
    for (const RenderCall& c : mSim.NewRenderCalls("B"))
      if (c.name == "RenderVideo" || c.name == "RenderVideoEx") return c.name;
    return "memory cache";
  }

  void FrameRenderer() {
    ZelMedia::IdleTimeGOPRequestor::GetInstance().NotifyNotIdle();
    const Guid cutlist = Guid::CreateUnique();
    // A fresh hash is tied to asset B's identifier before the renderer is made, so a later "true"
    // for it can come only from this registration.
    ZelMedia::Utils::RegisterCutlistHashForAsset(mB.catalog.Identifier(), cutlist);
    auto renderer = ZelMedia::CreateZelMediaFrameRenderer();
    if (!renderer) throw StepFailed("a frame renderer");
    const auto rate = moxmediatypes::FrameRate::Create(mB.catalog.TicksPerFrame());
    const auto started = Clock::now();
    const Olm::Result initialized = renderer->Initialize(
        mB.catalog.Identifier(), DescriptionText(mB.catalog), rate, {}, {}, {});
    if (initialized < 0)
      throw StepFailed("Initialize of the frame renderer for asset B: result " +
                       std::to_string(initialized));
    // Its own media info connects as any host's does; a cut list of the
    // asset renders once it is online.
    WaitFor("the frame renderer's CanRenderCutlistHash of asset B's cut list",
            [&] { return renderer->CanRenderCutlistHash(cutlist); });
    Say("frame renderer of asset B: initialized; CanRenderCutlistHash of its registered cut list: "
        "true, %.1f ms after Initialize",
        MillisecondsSince(started));

    // A frame no step has shown, so no cache holds it.
    const int64_t frame = 200;
    const Tn::FrameFormat format = FormatOf(mB, 4);
    auto client = FrameClient::Create();
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    uint32_t requestID = 0;
    // Empties the records, so that the look after the completed frame finds this request's render.
    mSim.NewRenderCalls("B");
    auto start = Clock::now();
    Olm::Result r = renderer->RenderVideo(mB.catalog.FrameTime(frame), format, rate, {},
                                          Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()),
                                          0, out, &requestID);
    Say("RenderVideo of frame %lld: 0x%08x, request id %u, %s", static_cast<long long>(frame),
        uint32_t(r), requestID, out ? "a frame at once" : "no frame yet");
    // Three signs belong together here: the pending result, no frame in out, and an id that is not
    // 0, by which the frame client's call is found.
    if (mOptions.check && (r != ZelMedia::kFramePending || out || requestID == 0))
      throw StepFailed("check: an uncached frame pending (0x200D0001) with a request id");
    std::optional<FrameClient::Call> call;
    WaitFor("frame " + std::to_string(frame) + " of asset B at the frame client",
            [&] { return (call = client->For(requestID)).has_value(); });
    double ms = MillisecondsSince(start);
    Say("  the frame client: request %u %s", requestID, call->kind.c_str());
    // A cancelled or failed render ends the wait as well, so it is reported here at once and not
    // as a timeout.
    if (call->kind != "completed" || !call->frame)
      throw StepFailed("frame " + std::to_string(frame) + " of asset B from the frame renderer");
    const std::string road = RendererRoad();
    if (mOptions.check && road != "RenderVideo")
      throw StepFailed("check: the frame renderer's frame by way of RenderVideo (it came by " +
                       road + ")");
    KeepRendererFrame(frame, call->frame, road, ms);

    start = Clock::now();
    r = renderer->RenderVideo(mB.catalog.FrameTime(frame), format, rate, {},
                              Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()), 0, out,
                              &requestID);
    ms = MillisecondsSince(start);
    Say("RenderVideo of frame %lld again: 0x%08x, %s", static_cast<long long>(frame), uint32_t(r),
        out ? "the frame at once" : "no frame");
    if (mOptions.check && (r != ZelMedia::kFrameRendered || !out))
      throw StepFailed("check: the frame again from the memory cache (0x200D0000)");
    const std::string again = RendererRoad();
    if (mOptions.check && again != "memory cache")
      throw StepFailed("check: the frame again by way of the memory cache (it came by " + again +
                       ")");
    if (out) KeepRendererFrame(frame, out, again, ms);
  }

  void Picture() {
    const int32_t cellW = zelhost::kThumbWidth + 2 * zelhost::kBorder,
                  cellH = zelhost::kThumbHeight + 2 * zelhost::kBorder;
    // Rounded up, so a last row that is not full still counts: at 8 per row 19 frames give (19 +
    // 7) / 8 = 3 rows.
    const int32_t rows =
        int32_t((mFrames.size() + zelhost::kThumbsPerRow - 1) / zelhost::kThumbsPerRow);
    // At least one row, because a picture without height cannot be written; with no frames it
    // stays black.
    const int32_t width = zelhost::kThumbsPerRow * cellW, height = std::max(1, rows) * cellH;
    std::vector<uint8_t> picture(size_t(width) * height * 3, 0);
    for (size_t i = 0; i < mFrames.size(); ++i) {
      const FrameResult& f = mFrames[i];
      const int32_t left = int32_t(i % zelhost::kThumbsPerRow) * cellW,
                    top = int32_t(i / zelhost::kThumbsPerRow) * cellH;
      const uint8_t* border = nullptr;
      for (const auto& c : kRoadColours)
        if (f.road == c.road) border = c.rgb;
      static const uint8_t kOther[3] = {220, 0, 0};
      if (!border) border = kOther;
      for (int32_t y = 0; y < cellH; ++y)
        for (int32_t x = 0; x < cellW; ++x) {
          // The offset is computed in size_t from the first factor on, so a large picture does not
          // overflow 32 bits. Three bytes make one pixel.
          uint8_t* out = &picture[(size_t(top + y) * width + left + x) * 3];
          const bool inside = x >= zelhost::kBorder &&
                              x < zelhost::kBorder + zelhost::kThumbWidth &&
                              y >= zelhost::kBorder && y < zelhost::kBorder + zelhost::kThumbHeight;
          // Within the border the thumbnail's own coordinates are x and y less kBorder; outside it
          // the three bytes of the border colour are used for each pixel.
          const uint8_t* in =
              inside ? &f.thumbnail[(size_t(y - zelhost::kBorder) * zelhost::kThumbWidth + x -
                                     zelhost::kBorder) *
                                    3]
                     : border;
          std::copy(in, in + 3, out);
        }
    }
    const auto path = mOptions.out / "frames.png";
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.format = PNG_FORMAT_RGB;
    // The stride is given in bytes of a row without padding. On failure libpng returns 0 and
    // leaves the reason in image.message.
    if (!png_image_write_to_file(&image, path.c_str(), 0, picture.data(), width * 3, nullptr))
      throw StepFailed(std::string("writing ") + path.string() + ": " + image.message);
    png_image_free(&image);
    Say("%s: %zu frames of A and B, %d per row, %d x %d", path.c_str(), mFrames.size(),
        zelhost::kThumbsPerRow, width, height);
    for (const auto& c : kRoadColours) Say("  border %s", c.legend);
    Say("  border red: any other road");
  }

  void Caches() {
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    if (!cluster) throw StepFailed("the cluster");
    // Flushed before the folders are counted, so the printed numbers take in what the caches still
    // had to write. A cache that is not there is passed over.
    for (const auto& c : {cluster->GetVideoFrameCache(), cluster->GetVideoGOPCache(),
                          cluster->GetAudioBufferCache()})
      if (c) c->Flush();
    for (const auto& folder :
         {ZelMedia::Cache::GetVideoFrameFolder(), ZelMedia::Cache::GetVideoGOPFolder(),
          ZelMedia::Cache::GetAudioFolder()}) {
      const size_t files = FilesIn(folder);
      Say("%-10s %4zu files in %s", folder.filename().c_str(), files, folder.c_str());
    }
  }

  void Timings() {
    // Sorted by road: the hits come from both assets, the node figures from asset A, whose
    // payloads are the ones decoded for reference. The node's own time is kept beside each
    // frame's, in the same order.
    std::vector<double> hits, dct, dctNode, gop, gopNode;
    const FrameResult* firstCold = nullptr;
    for (const auto& f : mFrames) {
      if (f.road == "memory cache") hits.push_back(f.ms);
      if (f.asset != "A") continue;
      // A payloadMs of -1 stands for no payload made and must not make the reference smaller, so
      // it counts as 0.
      const double node = std::max(0.0, f.call.payloadMs);
      if (f.road == "RenderVideo") {
        // Points into mFrames, which this step does not change.
        if (!firstCold) firstCold = &f;
        dct.push_back(f.ms);
        dctNode.push_back(node);
      }
      if (f.road == "RenderVideoEx") {
        gop.push_back(f.ms);
        gopNode.push_back(node);
      }
    }
    // What a node road costs at least: one call and its reply on loopback.
    std::vector<double> trips;
    for (int i = 0; i < 9; ++i) trips.push_back(mSim.PingMs());
    const double rpc = zelhost::Median(trips);
    // Decodes the bytes the node sent without going through the library's playback. Round trip,
    // node time and this decode together are what the road is measured against.
    const auto frameDecode = zelhost::DecodeFrameDirectly(mFramePayload);
    if (!frameDecode.problem.empty())
      throw StepFailed("the direct decode of the first frame's payload: " + frameDecode.problem);
    const auto gopDecode = zelhost::DecodeGOPDirectly(mGOPPayload, mA.catalog.gopSize);
    if (!gopDecode.problem.empty())
      throw StepFailed("the direct decode of the first GOP's payload: " + gopDecode.problem);

    std::vector<zelhost::RoadFigure> roads;
    if (firstCold)
      roads.push_back({"first 1080p frame, cold (DCT)", firstCold->ms, rpc,
                       std::max(0.0, firstCold->call.payloadMs), frameDecode.ms});
    roads.push_back({"1080p DCT frame (median)", zelhost::Median(dct), rpc,
                     zelhost::Median(dctNode), frameDecode.ms});
    const zelhost::RoadFigure gopRoad{"1080p GOP (median, whole GOP)", zelhost::Median(gop), rpc,
                                      zelhost::Median(gopNode), gopDecode.ms};
    roads.push_back(gopRoad);
    // The same measurements shared out over the number of frames the decoder really found in the
    // GOP.
    roads.push_back(gopRoad.PerFrame(gopDecode.frames, "1080p GOP (median, per frame)"));
    for (const auto& line : zelhost::RoadTableLines(roads)) Say("%s", line.c_str());

    Say("%-36s %9s", "host figure", "ms");
    Say("%-36s %9.3f", "memory-cache hit (median)", zelhost::Median(hits));
    for (const auto& t : mTimings) Say("%-36s %9.2f", t.what.c_str(), t.ms);
    Say("%-36s %9.3f", "control-RPC round trip (median of 9)", rpc);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) Say("load average %.2f %.2f %.2f", load[0], load[1], load[2]);
    // The goals are printed and nothing more: a miss does not fail the step, with --check or
    // without. Without any cold frame the first goal counts as missed.
    const bool fast = firstCold && firstCold->ms < 30, hit = zelhost::Median(hits) < 1;
    bool near = true;
    for (const auto& r : roads) near &= r.Ratio() <= 1.5;
    Say("goals: first 1080p frame under 30 ms: %s; node roads within 1.5x of their references: %s; "
        "memory-cache hit under 1 ms: %s",
        fast ? "met" : "missed", near ? "met" : "missed", hit ? "met" : "missed");
  }

  // The order matters. The activity thread ends first, so it does not call into a library that is
  // shutting down. The assets go next, sources before their media info, and then the cluster, the
  // library and the simulator. The observer stays until after the last drain, so closing messages
  // are still printed.
  void Stop() {
    mActivity.Pause();
    for (Asset* a : {&mA, &mB}) {
      a->video.Reset();
      a->audio.Reset();
      a->info.Reset();
    }
    DrainUI();
    ZelMedia::TerminateZelCluster();
    if (mInitialized) ZelMedia::Shutdown();
    mSim.Stop();
    DrainUI();
    if (mObserver) Olm::StationUtils::RemoveObserver(mObserver);
  }

  Options mOptions;
  Simulator mSim;
  zeltest::AssetCatalog mCatalog;
  Asset mA, mB;
  std::vector<FrameResult> mFrames;
  // What the node sent for the first cold frame and the first GOP, for the
  // references of the timing table.
  std::vector<uint8_t> mFramePayload, mGOPPayload;
  struct Timing {
    std::string what;
    double ms;
  };
  std::vector<Timing> mTimings;
  uint64_t mObserver = 0;
  bool mInitialized = false;
  // Declared last and so destroyed first: its thread is joined before any other member goes.
  UserActivity mActivity;
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: zelmedia-host [play] [--simulator <path>] [--out <folder>] [--frames <n>] "
               "[--check]\n       %s\n       %s\n",
               zelhost::MakeMediaUsage().c_str(), zelhost::UploadUsage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.simulator = std::string(ZEL_BINARY_DIR) + "/peers/zel_render_node_cluster";
  int i = 1;
  // The two other commands get the arguments after their name and return their own status; nothing
  // below, the documents folder included, applies to them.
  if (i < argc && std::string(argv[i]) == "make-media")
    return zelhost::MakeMediaCommand({argv + 2, argv + argc});
  if (i < argc && std::string(argv[i]) == "upload")
    return zelhost::UploadCommand({argv + 2, argv + argc});
  if (i < argc && std::string(argv[i]) == "play") ++i;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last fits none of the branches for it and ends in
    // the usage text with status 2.
    const bool hasValue = i + 1 < argc;
    if (a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--check") {
      options.check = true;
    } else if (a == "--simulator" && hasValue) {
      options.simulator = argv[++i];
    } else if (a == "--out" && hasValue) {
      options.out = argv[++i];
    } else if (a == "--frames" && hasValue) {
      // atoi gives 0 for text that is no number, and the lower bound turns that and negative
      // values into 1. At least one frame is needed for the payload Timings decodes.
      options.frames = std::max(1, std::atoi(argv[++i]));
    } else {
      Usage(stderr);
      return 2;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(options.out, ec);
  if (ec) {
    std::fprintf(stderr, "zelmedia-host: cannot make %s: %s\n", options.out.c_str(),
                 ec.message().c_str());
    return 2;
  }
  // A road is told by what the node answered, so the disk caches start
  // empty unless the user named a documents folder.
  if (const char* d = std::getenv("ZELMEDIA_DOCUMENTS"); !d || !*d) {
    // Made absolute so that the path holds whatever the working directory is. The old folder is
    // removed as a whole before it is made again.
    const auto documents = std::filesystem::absolute(options.out / "documents");
    std::filesystem::remove_all(documents, ec);
    std::filesystem::create_directories(documents, ec);
    // Set before the Harness starts the library. The last argument allows overwriting, which the
    // case of an empty value needs.
    setenv("ZELMEDIA_DOCUMENTS", documents.c_str(), 1);
  }
  std::printf("documents folder: %s\n", std::getenv("ZELMEDIA_DOCUMENTS"));
  return Harness(std::move(options)).Run();
}
