/*
 * Runs the hardware encoder against the fake driver: an Encoder borrows a session from the shared
 * Service, takes a GOP through EncodeStart, EncodeFrame and EncodeFinish, and the payload is
 * decoded again and compared with its sources. The driver's counters show when outputs are locked,
 * whether inputs are unmapped and whether a session is reused or replaced. Scripted failures and
 * output sizes force the error paths. After those, a further GOP usually has to come out intact,
 * since sessions outlive the Encoder that borrowed them. The last test goes through the ZelCodec
 * engine instead of the Encoder.
 */
#include <functional>
#include <string>

#include "ServiceTestSupport.h"
#include "codec/ZelCodec.h"
#include "codec/gop/GOPTestSupport.h"
#include "codec/nvenc/NVidiaH264Encoder.h"
#include "codec/nvenc/NVidiaH264Results.h"
#include "codec/nvenc/NVidiaH264Service.h"

using namespace fakedriver;
using NVidiaH264Codec::Encoder;
using NVidiaH264Codec::Service;

namespace {

// Serves only the message of the hold-back test, which expects EncodeFrame to report success for
// such pictures.
constexpr int32_t kNeedMoreInput = 17;

class NVidiaH264EncoderTest : public FakeDriverCase {
 protected:
  // The device starts as 7, so finding 0 afterwards proves that Initialize wrote it. The
  // assertions end only this helper, not the test that calls it.
  void Borrow(Encoder& e) {
    uint32_t device = 7;
    ASSERT_EQ(e.Initialize(&device, false), Olm::kSuccess);
    ASSERT_EQ(device, 0u);
  }
};

TEST_F(NVidiaH264EncoderTest, AShortGOPIsCollectedWhenItFinishes) {
  Encoder e;
  Borrow(e);
  H264EncoderSettings s = MakeSettings(640, 480, 3);
  std::vector<uint8_t> out(1 << 20);
  ASSERT_EQ(e.EncodeStart(out.data(), uint32_t(out.size()), &s), Olm::kSuccess);
  std::vector<PlanarFrame> sources;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(MakePlanarFrame(640, 480, i));
    ASSERT_EQ(e.EncodeFrame(sources.back().planes, sources.back().strides, 0), Olm::kSuccess);
    EXPECT_EQ(Counters().picturesEncoded, i + 1);
    // Three pictures are too few to force a collection, so the outputs stay in flight until
    // EncodeFinish locks all three.
    EXPECT_EQ(Counters().locks, 0);
  }
  uint32_t total = 0;
  ASSERT_EQ(e.EncodeFinish(&total), Olm::kSuccess);
  EXPECT_EQ(Counters().endOfStreamPictures, 1);
  EXPECT_EQ(Counters().locks, 3);
  out.resize(total);
  H264HeaderInfo info;
  H264Payload::ReadHeaderInfo(&info, out.data());
  EXPECT_EQ(info.width, 640u);
  EXPECT_EQ(info.height, 480u);
  EXPECT_EQ(info.gopSize, 3);
  // The payload starts with a 36-byte header whose field at offset 8 holds the length of the
  // stream behind it: a total of 10,036 bytes would store 10,000.
  EXPECT_EQ(H264Payload::ReadU32(out.data(), 8), total - 36);
  ExpectDecodesTo(out, sources);
}

TEST_F(NVidiaH264EncoderTest, ALongGOPCollectsTheOldestOutputOnceSixAreInFlight) {
  Script().holdBack = 2;
  Encoder e;
  Borrow(e);
  H264EncoderSettings s = MakeSettings(320, 240, 8);
  std::vector<uint8_t> out(1 << 20);
  ASSERT_EQ(e.EncodeStart(out.data(), uint32_t(out.size()), &s), Olm::kSuccess);
  std::vector<PlanarFrame> sources;
  // Six pictures may be in flight. The seventh and eighth frames each collect one older output
  // first, giving 1 and 2 locks, and EncodeFinish collects the remaining six for a total of 8.
  const int32_t locksAfter[8] = {0, 0, 0, 0, 0, 0, 1, 2};
  for (int i = 0; i < 8; ++i) {
    sources.push_back(MakePlanarFrame(320, 240, i));
    ASSERT_EQ(e.EncodeFrame(sources.back().planes, sources.back().strides, 0), Olm::kSuccess)
        << "held-back pictures answer " << kNeedMoreInput << ", which is no failure";
    EXPECT_EQ(Counters().locks, locksAfter[i]) << "frame " << i + 1;
  }
  uint32_t total = 0;
  ASSERT_EQ(e.EncodeFinish(&total), Olm::kSuccess);
  EXPECT_EQ(Counters().locks, 8);
  out.resize(total);
  ExpectDecodesTo(out, sources);
}

// One change to otherwise valid settings and the answer expected from EncodeStart. A null text
// means that the trace is not checked for that case.
struct StartCase {
  const char* name;
  uint32_t capacity;
  std::function<void(H264EncoderSettings&)> change;
  Olm::Result expected;
  const char* text;
};

TEST_F(NVidiaH264EncoderTest, EncodeStartRefusesWhatTheSessionCannotEncode) {
  auto same = [](H264EncoderSettings&) {};
  // A buffer of 35 bytes cannot hold even the 36-byte header. The 1088 and 1090 rows stand on the
  // two sides of the height limit, and the former is the one case that must succeed.
  const StartCase cases[] = {
      {"35-byte buffer", 35, same, H264Payload::kResultStreamSize,
       "Session::EncodeStart() bitStream buffer too small"},
      {"1920 x 1088", 1 << 20, [](H264EncoderSettings& s) { s.width = 1920, s.height = 1088; },
       Olm::kSuccess, nullptr},
      {"1920 x 1090", 1 << 20, [](H264EncoderSettings& s) { s.width = 1920, s.height = 1090; },
       NVidiaH264Codec::kResultResolution, "Session::EncodeStart() Unsupported resolution"},
      {"negative width", 1 << 20, [](H264EncoderSettings& s) { s.width = -16; },
       NVidiaH264Codec::kResultResolution, nullptr},
      {"quality based", 1 << 20, [](H264EncoderSettings& s) { s.bitRate = 0; },
       H264Payload::kResultBitRate, "Session::EncodeStart() Unsupported target bit rate 0"},
      {"bit rate above the range", 1 << 20, [](H264EncoderSettings& s) { s.bitRate = 50000001; },
       H264Payload::kResultBitRate, nullptr},
      {"61 frames", 1 << 20, [](H264EncoderSettings& s) { s.gopSize = 61; },
       H264Payload::kResultSettings, "Session::EncodeStart() Unsupported frame count 61"},
      {"no frames", 1 << 20, [](H264EncoderSettings& s) { s.gopSize = 0; },
       H264Payload::kResultSettings, nullptr},
      {"frame rate 0", 1 << 20, [](H264EncoderSettings& s) { s.frameRate = 0; },
       H264Payload::kResultSettings, "Session::EncodeStart() Unsupported frame rate 0"},
  };
  std::vector<uint8_t> out(1 << 20);
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each case, so that one change cannot carry over into the next.
    H264EncoderSettings s = MakeSettings(640, 480, 15);
    c.change(s);
    TraceCapture trace;
    Encoder e;
    Borrow(e);
    // The vector is 1 MiB in every case; only the capacity passed to the encoder varies.
    EXPECT_EQ(e.EncodeStart(out.data(), c.capacity, &s), c.expected);
    if (c.text) {
      EXPECT_TRUE(trace.Has(c.text));
    }
  }
  EXPECT_EQ(Counters().picturesEncoded, 0);
  // Each Encoder has been destroyed by now, including the one that started a GOP and never fed or
  // finished it, so all four sessions must be back.
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
}

TEST_F(NVidiaH264EncoderTest, AnOutputThatDoesNotFitFailsAndTheNextGOPIsClean) {
  // Every picture's output is exactly 60,000 bytes.
  Script().outputSizePerPicture = 60000;
  struct Case {
    const char* name;
    int frames;
    uint32_t capacity;
    bool failsInFrames;
  } cases[] = {
      {"while finishing", 3, 36 + 2 * 60000 + 100, false},
      {"at the seventh frame", 8, 36 + 100, true},
  };
  // Started up front so that the initialize calls of the service's own sessions are already in the
  // count taken for the first case.
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t initialized = Counters().initializeCalls;
    {
      Encoder e;
      Borrow(e);
      GOP g = EncodeGOP(e, MakeSettings(320, 240, c.frames), c.frames, c.capacity);
      EXPECT_EQ(g.frames, c.failsInFrames ? H264Payload::kResultStreamSize : Olm::kSuccess);
      // The frame error is not lost: finishing the GOP answers with the same result.
      EXPECT_EQ(g.finish, H264Payload::kResultStreamSize);
      if (c.failsInFrames) {
        // The frame that failed is the last one fed; the eighth is not tried.
        EXPECT_EQ(g.sources.size(), 7u);
      }
    }
    EXPECT_EQ(Counters().maps, Counters().unmaps);
    // A replaced session would have to be initialized anew, so an unchanged count means that the
    // old one went back into the pool.
    EXPECT_EQ(Counters().initializeCalls, initialized) << "the drained session is reused";
    Encoder next;
    Borrow(next);
    // Outputs are still 60,000 bytes each, but four of them, 240,000 bytes, fit the 1 MiB buffer.
    GOP g = EncodeGOP(next, MakeSettings(320, 240, 4), 4, 1 << 20, 20);
    ASSERT_EQ(g.finish, Olm::kSuccess);
    ExpectDecodesTo(g.payload, g.sources);
  }
}

TEST_F(NVidiaH264EncoderTest, ASessionThatCannotBeDrainedIsReplaced) {
  Script().outputSizePerPicture = 60000;
  {
    Encoder e;
    Borrow(e);
    // The first output does not fit; draining the second fails to lock.
    FailCall("nvEncLockBitstream", 2, 8);
    GOP g = EncodeGOP(e, MakeSettings(320, 240, 3), 3, 36 + 100);
    // The GOP reports its first error, the full buffer, and not the lock failure met while
    // draining.
    EXPECT_EQ(g.finish, H264Payload::kResultStreamSize);
  }
  // Four sessions from the start and one replacement make five initializations. Four open sessions
  // show that the broken one was closed and not just set aside.
  EXPECT_EQ(Counters().initializeCalls, 5) << "a fresh session took its place";
  EXPECT_EQ(Counters().sessionsOpen, 4);
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
  Script().failFunction[0] = 0;
  Encoder next;
  Borrow(next);
  GOP g = EncodeGOP(next, MakeSettings(320, 240, 3), 3, 1 << 20, 10);
  ASSERT_EQ(g.finish, Olm::kSuccess);
  ExpectDecodesTo(g.payload, g.sources);
}

// One scripted driver failure, with the results expected from the frames and from the finish. The
// call number starts at 1, and a null text leaves the trace unchecked.
struct FrameFailure {
  const char* name;
  const char* function;
  int32_t call;
  Olm::Result frames;  // what EncodeFrame answers
  Olm::Result finish;
  const char* text;
};

TEST_F(NVidiaH264EncoderTest, FailuresDuringAGOPAreReportedAndLeaveTheSessionSound) {
  // Each GOP has three frames, so calls 1 to 3 of nvEncEncodePicture are pictures and call 4 is
  // the end of stream sent while finishing. A failed reconfiguration shows up in EncodeFrame, not
  // in EncodeStart. When a frame fails, finishing still succeeds with the pictures encoded before
  // it.
  const FrameFailure cases[] = {
      {"picture", "nvEncEncodePicture", 2, NVidiaH264Codec::kResultEncodePicture, Olm::kSuccess,
       "Session::EncodeFrame() nvEncEncodePicture() Failed! 8"},
      {"end of stream", "nvEncEncodePicture", 4, Olm::kSuccess, Olm::kResultFailure,
       "Session::Flush() nvEncEncodePicture() Failed! 8"},
      {"copy to the device", "cuMemcpyHtoD", 2, NVidiaH264Codec::kResultCopyToDevice, Olm::kSuccess,
       "Session::FillInputFrame() cuMemcpyHtoD() failed! 8"},
      {"map", "nvEncMapInputResource", 3, Olm::kResultFailure, Olm::kSuccess, nullptr},
      {"reconfigure", "nvEncReconfigureEncoder", 1, NVidiaH264Codec::kResultEncodePicture,
       Olm::kSuccess, nullptr},
      {"lock", "nvEncLockBitstream", 1, Olm::kSuccess, NVidiaH264Codec::kResultLockBitstream,
       "Session::ProcessBuffer() nvEncLockBitstream() Failed! 8"},
      {"unlock", "nvEncUnlockBitstream", 2, Olm::kSuccess, Olm::kResultFailure,
       "Session::ProcessBuffer() nvEncUnlockBitstream() Failed! 8"},
  };
  for (const FrameFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the call counts back to the start, which the call numbers in the table depend on.
    ResetDriver();
    {
      TraceCapture trace;
      Encoder e;
      Borrow(e);
      FailCall(c.function, c.call, 8);
      GOP g = EncodeGOP(e, MakeSettings(320, 240, 3), 3);
      EXPECT_EQ(g.frames, c.frames);
      EXPECT_EQ(g.finish, c.finish);
      if (c.text) {
        EXPECT_TRUE(trace.Has(c.text));
      }
      // Checked while the encoder still holds its session: the failing call itself must have
      // popped the context it pushed.
      EXPECT_EQ(Counters().pushes, Counters().pops);
    }
    // By now the encoder is gone, so an input left mapped by the failed step must have been
    // returned.
    EXPECT_EQ(Counters().maps, Counters().unmaps);
    Script().failFunction[0] = 0;
    Encoder next;
    Borrow(next);
    GOP g = EncodeGOP(next, MakeSettings(320, 240, 3), 3, 1 << 20, 30);
    ASSERT_EQ(g.finish, Olm::kSuccess);
    ExpectDecodesTo(g.payload, g.sources);
    // Closes the sessions before the next case resets the driver beneath them.
    S().Shutdown();
  }
}

TEST_F(NVidiaH264EncoderTest, AnUnsupportedKindIsAFailureAndEncodesNothing) {
  TraceCapture trace;
  Encoder e;
  Borrow(e);
  H264EncoderSettings s = MakeSettings(320, 240, 3);
  std::vector<uint8_t> out(1 << 20);
  ASSERT_EQ(e.EncodeStart(out.data(), uint32_t(out.size()), &s), Olm::kSuccess);
  PlanarFrame f = MakePlanarFrame(320, 240, 0);
  // The conversion fails before an input is mapped or a picture submitted, which is why both
  // counters stay at 0.
  EXPECT_EQ(e.EncodeFrame(f.planes, f.strides, 7), Olm::kResultFailure);
  EXPECT_TRUE(trace.Has("Convert() Unsupported pixel format"));
  EXPECT_EQ(Counters().picturesEncoded, 0);
  EXPECT_EQ(Counters().maps, 0);
  // The failed frame took no record: the GOP goes on.
  ASSERT_EQ(e.EncodeFrame(f.planes, f.strides, 0), Olm::kSuccess);
  uint32_t total = 0;
  EXPECT_EQ(e.EncodeFinish(&total), Olm::kSuccess);
  // Only the good frame has an output. The settings announced three frames, but a shorter GOP
  // still finishes successfully.
  EXPECT_EQ(Counters().locks, 1);
}

TEST_F(NVidiaH264EncoderTest, EachGOPReconfiguresTheEncoderToItsSizeAndRate) {
  Encoder first;
  Borrow(first);
  GOP a = EncodeGOP(first, MakeSettings(1280, 720, 3, 4000000, 25), 3);
  ASSERT_EQ(a.finish, Olm::kSuccess);
  // A reference into the live counters: after the second GOP the same name shows that GOP's
  // reconfiguration.
  const FakeNvidiaReconfiguration& r = Counters().lastReconfiguration;
  EXPECT_EQ(Counters().reconfigurations, 1);
  EXPECT_EQ(Counters().sizeChanges, 1) << "from the initial 1920 x 1088";
  EXPECT_EQ(r.encodeWidth, 1280u);
  EXPECT_EQ(r.encodeHeight, 720u);
  EXPECT_EQ(r.darWidth, 1280u);
  EXPECT_EQ(r.darHeight, 720u);
  // Rates per second scaled to the encoder's 30 pictures per second.
  EXPECT_EQ(r.averageBitRate, 4000000u * 30 / 25);
  EXPECT_EQ(r.maxBitRate, 4800000u * 30 / 25);
  EXPECT_EQ(r.frameRateNum, 30u);
  EXPECT_EQ(r.frameRateDen, 1u);
  EXPECT_EQ(r.resetEncoder, 1u);
  EXPECT_EQ(r.forceIDR, 1u);
  ExpectDecodesTo(a.payload, a.sources);

  // The same session (released last, borrowed first) keeps the size.
  Encoder second;
  // The first encoder is still in scope, so its session was returned when the GOP finished, not on
  // destruction.
  Borrow(second);
  GOP b = EncodeGOP(second, MakeSettings(1280, 720, 3, 8000000, 30), 3, 4u << 20, 40);
  ASSERT_EQ(b.finish, Olm::kSuccess);
  // Every GOP reconfigures the encoder even at an unchanged size; here only the rate differs, and
  // at 30 fps it passes through unscaled.
  EXPECT_EQ(Counters().reconfigurations, 2);
  EXPECT_EQ(Counters().sizeChanges, 1) << "the size carried over";
  EXPECT_EQ(r.encodeWidth, 1280u);
  EXPECT_EQ(r.encodeHeight, 720u);
  EXPECT_EQ(r.averageBitRate, 8000000u);
  EXPECT_EQ(r.maxBitRate, 9600000u);
  ExpectDecodesTo(b.payload, b.sources);
}

TEST_F(NVidiaH264EncoderTest, GPUFramesAreRefusedWithTheContextMadeCurrentAndReleased) {
  Encoder e;
  Borrow(e);
  // Taken after borrowing, so that only the pushes of the refused call are measured.
  const int32_t pushes = Counters().pushes;
  std::vector<float> pixels(16);
  EXPECT_EQ(e.EncodeGPUFrame(pixels.data(), 64), Olm::kResultFailure);
  EXPECT_EQ(Counters().pushes, pushes + 1);
  EXPECT_EQ(Counters().pops, Counters().pushes);
  // An encoder that has borrowed no session must answer with the same failure.
  Encoder none;
  EXPECT_EQ(none.EncodeGPUFrame(pixels.data(), 64), Olm::kResultFailure);
}

TEST_F(NVidiaH264EncoderTest, HardwareGOPsDecodeThroughTheEngine) {
  struct Case {
    const char* name;
    moxmediatypes::PixelFormat format;
    int32_t width, height;
  } cases[] = {
      {"planar 1080p", moxmediatypes::kPixelFormat_YUV420P_V12_8u, 1920, 1080},
      {"packed 4:2:2", moxmediatypes::kPixelFormat_UYVY_422_8u, 1280, 720},
      {"packed 4:4:4", moxmediatypes::kPixelFormat_VUYA_4444_8u, 640, 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZelCodec::GOPSettings s = goptest::MakeSettings(c.width, c.height);
    s.pixelFormat = c.format;
    auto codec = ZelCodec::CreateVideoGOPCodec(&s);
    ZelCodec::CodecInfo info{};
    codec->GetCodecInfo(&info);
    // Asserted first because another codec could also pass the decode checks below without
    // touching the hardware path.
    ASSERT_EQ(std::string(info.name), "ZelVideoGOPCodec_nvH264");
    auto e = goptest::EncodeGOP(codec.Get(), s, c.format, c.width, c.height, 15);
    ASSERT_EQ(e.start, Olm::kSuccess);
    ASSERT_EQ(e.finish, Olm::kSuccess);
    EXPECT_EQ(Service::Instance().GetState(), Service::kStarted);
    auto frames = goptest::DecodeGOP(e.payload);
    // Must stop the test on a mismatch, since the loop indexes the sources by decoded frame.
    ASSERT_EQ(frames.size(), 15u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i]->GetBounds().Width(), c.width);
      // H.264 codes whole 16-pixel macroblocks, so 1080 rows are coded as 68 * 16 = 1088. The
      // decoded frame must still report 1080.
      EXPECT_EQ(frames[i]->GetBounds().Height(), c.height);
      EXPECT_GT(goptest::LumaPSNR(frames[i].Get(), e.sources[i].Get()), 30.0) << i;
    }
  }
}

}  // namespace
