/*
 * Checks the life of the encoder service on one thread: starting, skipping unfit devices, failing
 * and recovering, lending sessions, loading the kernel and shutting down. A case scripts the fake
 * driver first, then starts the service directly or through an encoder's Initialize(), and
 * compares result codes, trace lines and the driver's counters. Scripting has to come before the
 * start, because the start is what queries the devices and opens their sessions. Cases that loop
 * over a table reset the driver at the top of each round, so that absolute counts hold in every
 * round.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ServiceTestSupport.h"
#include "codec/ZelCodec.h"
#include "codec/gop/GOPTestSupport.h"
#include "codec/nvenc/CudaLoader.h"
#include "codec/nvenc/NVidiaH264Encoder.h"
#include "codec/nvenc/NVidiaH264Results.h"
#include "codec/nvenc/NVidiaH264Service.h"
#include "codec/nvenc/NVidiaH264Session.h"

using namespace fakedriver;
using NVidiaH264Codec::Encoder;
using NVidiaH264Codec::Service;
using NVidiaH264Codec::Session;

namespace {

// With this status the service reports a capability as unsupported; another status, such as the 8
// used below, is reported as a failed query. Both make it skip the device.
constexpr int32_t kUnsupported = 12;

class NVidiaH264ServiceTest : public FakeDriverCase {};

TEST_F(NVidiaH264ServiceTest, StartMakesFourReadySessionsPerDeviceAndShutdownReleasesThem) {
  SetDevices(2);
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  EXPECT_EQ(S().GetState(), Service::kStarted);
  // Starting a started service succeeds and opens nothing more: the counts below are still those
  // of one start.
  EXPECT_EQ(S().Start(), Olm::kSuccess);
  EXPECT_EQ(S().AcceptedDeviceCount(), 2);
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
  EXPECT_EQ(S().FreeSessionCount(1), 4u);
  EXPECT_EQ(Counters().contextsAlive, 2);
  EXPECT_EQ(Counters().sessionsOpen, 8);
  EXPECT_EQ(Counters().initializeCalls, 8);
  // Each session owns 6 input surfaces and 6 bitstream buffers, so 2 devices with 4 sessions each
  // make 48 of both.
  EXPECT_EQ(Counters().resourcesRegistered, 8 * 6);
  EXPECT_EQ(Counters().bitstreamBuffersAlive, 8 * 6);
  EXPECT_EQ(Counters().librariesLoaded, 1);

  CUcontext c0 = nullptr, c1 = nullptr;
  EXPECT_EQ(S().GetCudaContext(&c0, 0), Olm::kSuccess);
  EXPECT_EQ(S().GetCudaContext(&c1, 1), Olm::kSuccess);
  EXPECT_TRUE(c0 && c1 && c0 != c1);
  {
    TraceCapture trace;
    CUcontext c = nullptr;
    // With two devices the valid indexes are 0 and 1, so 2 is the first one past the end. A null
    // output pointer gets the same answer as a bad index.
    EXPECT_EQ(S().GetCudaContext(&c, 2), ZelCodec::kH264Result_DeviceRequest);
    EXPECT_EQ(S().GetCudaContext(&c, -1), ZelCodec::kH264Result_DeviceRequest);
    EXPECT_EQ(S().GetCudaContext(nullptr, 0), ZelCodec::kH264Result_DeviceRequest);
    EXPECT_TRUE(trace.Has("Service::GetCudaContext() Called with illegal parameters"));
  }

  EXPECT_EQ(S().Shutdown(), Olm::kSuccess);
  EXPECT_EQ(S().GetState(), Service::kNotStarted);
  EXPECT_EQ(Counters().contextsAlive, 0);
  EXPECT_EQ(Counters().sessionsOpen, 0);
  EXPECT_EQ(Counters().librariesLoaded, 0);
}

// One way to make a device unfit. The change is applied to device 0 of two, so device 1 always
// remains to carry the start.
struct SkipCase {
  const char* name;
  std::function<void(FakeNvidiaDevice&)> spoil;
  const char* text;  // null: the device is skipped without a message
};

TEST_F(NVidiaH264ServiceTest, DevicesThatCannotServeAreSkippedWithTheirReason) {
  const SkipCase cases[] = {
      {"two B-frames", [](FakeNvidiaDevice& d) { d.capValue[0] = 1; },
       "Service::ValidateCapabilities() bFrame limited to 1"},
      {"width", [](FakeNvidiaDevice& d) { d.capValue[16] = 1280; },
       "Service::ValidateCapabilities() Unexpected maxWidth of 1280"},
      {"height", [](FakeNvidiaDevice& d) { d.capValue[17] = 720; },
       "Service::ValidateCapabilities() Unexpected maxHeight of 720"},
      {"resolution change", [](FakeNvidiaDevice& d) { d.capValue[19] = 0; },
       "Service::ValidateCapabilities() Resolution change not supported "},
      {"rate change", [](FakeNvidiaDevice& d) { d.capValue[20] = 0; },
       "Service::ValidateCapabilities() Rate change not supported "},
      {"unsupported capability", [](FakeNvidiaDevice& d) { d.capStatus[19] = kUnsupported; },
       "Service::GetCapability() Capability unsupported 19"},
      {"failing capability query", [](FakeNvidiaDevice& d) { d.capStatus[2] = 8; },
       "Service::GetCapability() nvEncGetEncodeCaps() Failed! 8"},
      {"no context", [](FakeNvidiaDevice& d) { d.ctxCreateStatus = 2; }, nullptr},
      {"no session", [](FakeNvidiaDevice& d) { d.openSessionStatus = 10; }, nullptr},
      {"no session, a handle left to destroy",
       [](FakeNvidiaDevice& d) {
         // The failed open also leaves a session behind in the driver. The count of 4 open
         // sessions after the start shows that the service destroyed it.
         d.openSessionStatus = 10;
         Script().openFailureLeavesSession = 1;
       },
       nullptr},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriver();
    SetDevices(2);
    // Must follow SetDevices(), which copies device 0: spoiling it earlier would spoil both
    // devices and the start would fail.
    c.spoil(Script().devices[0]);
    TraceCapture trace;
    ASSERT_EQ(S().Start(), Olm::kSuccess);
    EXPECT_EQ(S().AcceptedDeviceCount(), 1);
    EXPECT_EQ(Counters().contextsAlive, 1) << "a skipped device keeps no context";
    // The four sessions all belong to the second device; whatever was opened on the skipped one is
    // already gone, before any shutdown.
    EXPECT_EQ(Counters().sessionsOpen, 4);
    if (c.text) {
      EXPECT_TRUE(trace.Has(c.text));
    }
    S().Shutdown();
    EXPECT_EQ(Counters().contextsAlive, 0);
    EXPECT_EQ(Counters().sessionsOpen, 0);
  }
}

TEST_F(NVidiaH264ServiceTest, NoAcceptedDeviceFailsTheStartAndTheFactoryFallsBack) {
  // The only device is refused, so this start ends with no device at all, unlike the skipping
  // cases where one is left.
  Script().devices[0].capValue[0] = 1;
  EXPECT_EQ(S().Start(), NVidiaH264Codec::kResultNoDevice);
  EXPECT_EQ(S().GetState(), Service::kFailed);
  // The failure sticks: a second start does not try again but answers with a code of its own.
  EXPECT_EQ(S().Start(), NVidiaH264Codec::kResultStartFailedBefore);
  EXPECT_EQ(Counters().contextsAlive, 0);

  ZelCodec::GOPSettings s = goptest::MakeSettings(1280, 720);
  // The service is still in its failed state here, so the factory has to hand out a codec that
  // does not need it.
  auto codec = ZelCodec::CreateVideoGOPCodec(&s);
  ZelCodec::CodecInfo info{};
  codec->GetCodecInfo(&info);
  EXPECT_EQ(std::string(info.name), "ZelVideoGOPCodec_mcH264");
}

// The real driver makes each new context current on the creating thread: a
// start must not leave the caller's thread with the devices' contexts on it.
TEST_F(NVidiaH264ServiceTest, StartLeavesTheCallersContextStackAsItFoundIt) {
  Script().ctxCreateMakesCurrent = 1;
  SetDevices(3);
  // The refused device lies between two accepted ones, so its context too must be taken off the
  // stack before the third device is opened.
  Script().devices[1].capValue[0] = 1;
  WriteKernelFile(4000);
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  EXPECT_EQ(S().AcceptedDeviceCount(), 2);
  EXPECT_EQ(Counters().currentDepth, 0);
  // Depth 0 alone could hide a missing pop behind an extra one elsewhere; equal totals rule out a
  // context left pushed by the service.
  EXPECT_EQ(Counters().pushes, Counters().pops);
  Encoder e;
  uint32_t device = 0;
  ASSERT_EQ(e.Initialize(&device, false), Olm::kSuccess);
  GOP g = EncodeGOP(e, MakeSettings(320, 240, 3), 3);
  ASSERT_EQ(g.finish, Olm::kSuccess);
  // Encoding makes the context current as well, so the depth is checked again after a whole GOP.
  EXPECT_EQ(Counters().currentDepth, 0);
}

TEST_F(NVidiaH264ServiceTest, AtMostEightDevicesAreUsed) {
  SetDevices(9);
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  EXPECT_EQ(S().AcceptedDeviceCount(), 8);
  EXPECT_EQ(Counters().contextsAlive, 8);
  // 8 devices with 4 sessions each make 32.
  EXPECT_EQ(Counters().sessionsOpen, 32);
  EXPECT_EQ(Fake().Calls("cuCtxCreate"), 8) << "the ninth device is not even opened";
}

// One step of the start made to fail, the code Start() must return for it, and the trace line
// expected, or null where none is checked.
struct StartFailure {
  const char* name;
  std::function<void()> script;
  Olm::Result expected;
  const char* text;
};

TEST_F(NVidiaH264ServiceTest, AFailingStepFailsTheStartUntilShutdown) {
  // The call number chooses how far the start gets before it breaks. The initialise case fails on
  // call 4, when three sessions are already initialised, so the clean-up has finished and
  // half-made sessions to release.
  const StartFailure cases[] = {
      {"cuInit", [] { Script().cuInitStatus = 100; }, NVidiaH264Codec::kResultCudaInit, nullptr},
      {"device count", [] { Script().deviceCountStatus = 3; }, NVidiaH264Codec::kResultDeviceCount,
       nullptr},
      {"no device", [] { Script().deviceCount = 0; }, NVidiaH264Codec::kResultNoDevice, nullptr},
      {"create instance", [] { FailCall("NvEncodeAPICreateInstance", 1, 15); },
       NVidiaH264Codec::kResultEncoderAPI,
       "Service::LoadEncoderAPI() nvEncodeAPICreateInstance() Failed! 15"},
      {"session open", [] { FailCall("nvEncOpenEncodeSessionEx", 3, 10); },
       NVidiaH264Codec::kResultOpenSession, nullptr},
      {"session open, a handle left to destroy",
       [] {
         FailCall("nvEncOpenEncodeSessionEx", 3, 10);
         Script().openFailureLeavesSession = 1;
       },
       NVidiaH264Codec::kResultOpenSession, nullptr},
      {"codec list", [] { FailCall("nvEncGetEncodeGUIDCount", 1, 8); }, Olm::kResultFailure,
       nullptr},
      {"preset",
       [] {
         // The Ex query is only reached once the legacy preset is refused; without this line the
         // scripted failure would never be hit.
         Script().refuseLegacyPreset = 1;
         FailCall("nvEncGetEncodePresetConfigEx", 2, 8);
       },
       NVidiaH264Codec::kResultPresetConfig, nullptr},
      {"initialise", [] { FailCall("nvEncInitializeEncoder", 4, 8); },
       NVidiaH264Codec::kResultInitializeEncoder, nullptr},
      {"surface", [] { FailCall("cuMemAllocPitch", 9, 2); },
       NVidiaH264Codec::kResultAllocateSurface, nullptr},
      {"staging", [] { FailCall("cuMemAllocHost", 2, 2); }, NVidiaH264Codec::kResultAllocateSurface,
       nullptr},
      {"register", [] { FailCall("nvEncRegisterResource", 7, 8); },
       NVidiaH264Codec::kResultRegisterResource,
       "Session::AllocateIOBuffers() nvEncRegisterResource() failed! 8"},
      {"bitstream", [] { FailCall("nvEncCreateBitstreamBuffer", 3, 8); },
       NVidiaH264Codec::kResultCreateBitstream,
       "Session::AllocateIOBuffers() nvEncCreateBitstreamBuffer() failed! 8"},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriver();
    c.script();
    TraceCapture trace;
    EXPECT_EQ(S().Start(), c.expected);
    EXPECT_EQ(S().GetState(), Service::kFailed);
    // Any failed step leaves the service in the same state, so the second answer does not depend
    // on which step broke.
    EXPECT_EQ(S().Start(), NVidiaH264Codec::kResultStartFailedBefore);
    if (c.text) {
      EXPECT_TRUE(trace.Has(c.text));
    }
    // Shutdown is what ends the failed state. Everything obtained before the failing step must be
    // released by now, hence the zeros below.
    S().Shutdown();
    EXPECT_EQ(Counters().contextsAlive, 0);
    EXPECT_EQ(Counters().sessionsOpen, 0);
    EXPECT_EQ(Counters().deviceAllocationsAlive, 0);
    EXPECT_EQ(Counters().hostAllocationsAlive, 0);
    EXPECT_EQ(Counters().librariesLoaded, 0);
    EXPECT_EQ(Counters().pushes, Counters().pops);
    // Tried again from the beginning after the shutdown.
    Script().failFunction[0] = 0;
    // Clears the rest of the script too, such as a refused preset or a zero device count, so that
    // the next start meets a healthy driver.
    ResetDriver();
    EXPECT_EQ(S().Start(), Olm::kSuccess);
    S().Shutdown();
  }
}

TEST_F(NVidiaH264ServiceTest, TheSessionComesFromTheDeviceWithTheMostFreeAndTheFirstWinsATie) {
  SetDevices(2);
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  Session* taken[8] = {};
  // 4/4 -> first, 3/4 -> second, 3/3 -> first, 2/3 -> second, ...
  const int32_t expected[8] = {0, 1, 0, 1, 0, 1, 0, 1};
  for (int i = 0; i < 8; ++i) {
    // Taking from the fuller device spreads the load: from 4 and 4 free the tie goes to device 0,
    // then 3 against 4 sends the next request to device 1.
    ASSERT_EQ(S().AcquireSession(&taken[i]), Olm::kSuccess);
    EXPECT_EQ(taken[i]->DeviceIndex(), expected[i]) << "acquisition " << i;
  }
  Session* none = nullptr;
  // All 8 sessions are out, so the ninth request is refused.
  EXPECT_EQ(S().AcquireSession(&none), NVidiaH264Codec::kResultNoSession);
  // The stack hands back the session released last.
  S().ReleaseSession(taken[5]);
  Session* again = nullptr;
  ASSERT_EQ(S().AcquireSession(&again), Olm::kSuccess);
  EXPECT_EQ(again, taken[5]);
  taken[5] = again;
  // Every session goes back exactly once, which is why both counts return to exactly 4.
  for (Session* s : taken) S().ReleaseSession(s);
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
  EXPECT_EQ(S().FreeSessionCount(1), 4u);
}

// Loading a module and finding the kernel in it are separate outcomes, so a case states both.
struct KernelCase {
  const char* name;
  long bytes;  // negative: no file
  bool withKernel;
  int modules;
  bool found;
};

TEST_F(NVidiaH264ServiceTest, TheKernelIsLoadedOnlyFromAFileOfAtMostTheLimit) {
  // The limit is inclusive: 154112 bytes still load, while at 154113 no module is created at all.
  const KernelCase cases[] = {
      {"missing", -1, true, 0, false},
      {"present", 4000, true, 1, true},
      {"without the kernel", 4000, false, 1, false},
      {"exactly the limit", 154112, true, 1, true},
      {"one byte more", 154113, true, 0, false},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriver();
    // ResetDriver() does not touch the folder, so the file of the previous round would otherwise
    // still be there. In the first round there is nothing to remove and the result is ignored.
    std::remove((mExecutableDir + "/PTX/ConvertNV12.ptx").c_str());
    if (c.bytes >= 0) WriteKernelFile(size_t(c.bytes), c.withKernel);
    ASSERT_EQ(S().Start(), Olm::kSuccess);
    EXPECT_EQ(S().AcceptedDeviceCount(), 1) << "the device serves without a kernel";
    // A file without the kernel still counts as one loaded module, but the function stays null.
    EXPECT_EQ(S().KernelFunction(0) != nullptr, c.found);
    EXPECT_EQ(Counters().modulesAlive, c.modules);
    EXPECT_EQ(S().FreeSessionCount(0), 4u);
    S().Shutdown();
    EXPECT_EQ(Counters().modulesAlive, 0);
  }
}

TEST_F(NVidiaH264ServiceTest, ADriverWithoutTheModuleLoaderKeepsItsDevice) {
  // Too old to report the loader's later names: cuModuleLoadDataEx stays empty.
  Script().driverVersion = 2000;
  // A valid file is in place, so the missing kernel can only come from the missing loader
  // function.
  WriteKernelFile(4000);
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  EXPECT_EQ(NVidiaH264Codec::Cuda::Function("cuModuleLoadDataEx"), nullptr);
  EXPECT_EQ(S().AcceptedDeviceCount(), 1);
  EXPECT_EQ(S().KernelFunction(0), nullptr);
  EXPECT_EQ(Counters().modulesAlive, 0);
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
}

TEST_F(NVidiaH264ServiceTest, ShutdownWhileAnEncoderHoldsASessionWaitsForItsRelease) {
  WriteKernelFile(4000);
  auto encoder = std::make_unique<Encoder>();
  // Starts at a value that cannot be right, so the 0 checked below must have been written by
  // Initialize().
  uint32_t device = 9;
  ASSERT_EQ(encoder->Initialize(&device, false), Olm::kSuccess);
  EXPECT_EQ(device, 0u);
  H264EncoderSettings s = MakeSettings(320, 240, 5);
  std::vector<uint8_t> out(1 << 20);
  ASSERT_EQ(encoder->EncodeStart(out.data(), uint32_t(out.size()), &s), Olm::kSuccess);
  std::vector<PlanarFrame> sources;
  // Two of the five frames go in before the shutdown and the other three after the restart, all on
  // the same borrowed session.
  for (int i = 0; i < 2; ++i) {
    sources.push_back(MakePlanarFrame(320, 240, i));
    ASSERT_EQ(encoder->EncodeFrame(sources.back().planes, sources.back().strides, 0),
              Olm::kSuccess);
  }

  EXPECT_EQ(S().Shutdown(), Olm::kSuccess);
  EXPECT_EQ(S().GetState(), Service::kNotStarted);
  EXPECT_EQ(Counters().sessionsOpen, 1) << "only the free sessions go at once";
  EXPECT_EQ(Counters().contextsAlive, 1);
  // The borrowed session keeps its context, its module and the library alive, although the service
  // already reports that it is not started.
  EXPECT_EQ(Counters().librariesLoaded, 1);
  EXPECT_EQ(Counters().modulesAlive, 1);

  // A new start has its own pool; the old session does not join it.
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  // The old borrowed session plus the four of the new pool.
  EXPECT_EQ(Counters().sessionsOpen, 5);

  for (int i = 2; i < 5; ++i) {
    sources.push_back(MakePlanarFrame(320, 240, i));
    ASSERT_EQ(encoder->EncodeFrame(sources.back().planes, sources.back().strides, 0),
              Olm::kSuccess);
  }
  uint32_t total = 0;
  // Finishing the GOP gives the session back while the encoder object still exists, so the count
  // drops from 5 to 4 here and not at encoder.reset().
  ASSERT_EQ(encoder->EncodeFinish(&total), Olm::kSuccess);
  out.resize(total);
  EXPECT_EQ(Counters().sessionsOpen, 4) << "released after the shutdown: destroyed";
  EXPECT_EQ(Counters().contextsAlive, 1);
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
  // The payload spans the shutdown, so decoding all five frames shows that the stream was not
  // broken by it.
  ExpectDecodesTo(out, sources);

  S().Shutdown();
  encoder.reset();
  EXPECT_EQ(Counters().librariesLoaded, 0);
}

TEST_F(NVidiaH264ServiceTest, ABorrowedSessionKeepsTheLibraryUntilItsEncoderIsDestroyed) {
  auto encoder = std::make_unique<Encoder>();
  uint32_t device = 0;
  ASSERT_EQ(encoder->Initialize(&device, false), Olm::kSuccess);
  S().Shutdown();
  EXPECT_EQ(Counters().librariesLoaded, 1);
  EXPECT_EQ(Counters().contextsAlive, 1);
  // No GOP was begun, so it is the encoder's destructor that returns the session. As the last user
  // of the stopped service it takes the context and the library with it.
  encoder.reset();
  EXPECT_EQ(Counters().sessionsOpen, 0);
  EXPECT_EQ(Counters().contextsAlive, 0);
  EXPECT_EQ(Counters().librariesLoaded, 0);
}

// The exit handler shuts a started service down, also while an encoder still
// holds a session, after the main thread's thread-local objects are gone.
TEST_F(NVidiaH264ServiceTest, AProcessEndingWithTheServiceStartedExitsCleanly) {
  // In this style the child process runs the test again from its beginning instead of continuing
  // from a fork, so it has a SetUp() and a folder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The encoder is never deleted, so its session is still borrowed when std::exit() runs the exit
  // handlers. A failed preparation leaves through std::_Exit(3), which skips them and cannot be
  // mistaken for a clean end with code 0.
  EXPECT_EXIT(
      {
        static Encoder* held = new Encoder();
        uint32_t device = 0;
        const bool started =
            S().Start() == Olm::kSuccess && held->Initialize(&device, false) == Olm::kSuccess;
        // The child ran SetUp for itself but never reaches TearDown: its folder goes here.
        std::error_code ignored;
        std::filesystem::remove_all(mExecutableDir, ignored);
        if (!started) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NVidiaH264ServiceTest, StartAndShutdownCyclesLeakNothing) {
  SetDevices(2);
  WriteKernelFile(4000);
  // The driver is not reset between cycles, so anything left over from one would show in the
  // counts of the next.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(S().Start(), Olm::kSuccess) << "cycle " << i;
    EXPECT_EQ(Counters().sessionsOpen, 8);
    EXPECT_EQ(Counters().modulesAlive, 2);
    S().Shutdown();
    EXPECT_EQ(Counters().contextsAlive, 0);
    EXPECT_EQ(Counters().modulesAlive, 0);
    EXPECT_EQ(Counters().sessionsOpen, 0);
    EXPECT_EQ(Counters().librariesLoaded, 0);
  }
}

TEST_F(NVidiaH264ServiceTest, TheLegacyPresetIsAskedFirstAndP4ReplacesItWhenRefused) {
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  // The preset is queried once per session, and one device has four.
  EXPECT_EQ(Counters().presetQueries, 4);
  EXPECT_EQ(Counters().presetExQueries, 0);
  S().Shutdown();

  ResetDriver();
  Script().refuseLegacyPreset = 1;
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  // The legacy preset is still asked for by every session before its replacement, so both counters
  // reach 4.
  EXPECT_EQ(Counters().presetQueries, 4);
  EXPECT_EQ(Counters().presetExQueries, 4);
  Encoder encoder;
  uint32_t device = 0;
  ASSERT_EQ(encoder.Initialize(&device, false), Olm::kSuccess);
  // A whole GOP is encoded and decoded to show that the replacement preset yields a usable
  // configuration, not just a successful start.
  GOP g = EncodeGOP(encoder, MakeSettings(320, 240, 3), 3);
  ASSERT_EQ(g.finish, Olm::kSuccess);
  ExpectDecodesTo(g.payload, g.sources);
}

}  // namespace
