/*
 * Encodes short groups of frames as H.264 and decodes them again, checking result codes, header
 * fields, picture quality and assertion reports. Tests on the fixture run between StartServiceW
 * and ShutdownService and are skipped where the NVIDIA encoder library loads, so the choosing
 * factory gives the software engine. EncodeGOP takes a codec from CompressStart to CompressFinish
 * and returns both results with the payload and source frames, which DecodeGOP turns back into
 * pictures. The payload is a 36-byte header followed by the stream, or by an MP4 file in mode 1.
 * Calls out of order are errors the codecs must answer with a failure code.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "GOPTestSupport.h"
#include "codec/GOPCodecSupport.h"
#include "codec/ZelCodec.h"
#include "codec/ZelVideoGOPCodec_nvH264.h"
#include "codec/nvenc/NVidiaH264Service.h"
#include "jd/Jd.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace ZelCodec;
using goptest::DecodeGOP;
using goptest::DoubleOptions;
using goptest::EncodeGOP;
using goptest::MakeDoubleFrame;
using goptest::MakeFrame;
using goptest::MakeSettings;

namespace {

// In decibels, and applied to the luma of each decoded frame by itself, so one bad frame cannot
// hide in an average.
constexpr double kPSNRFloor = 30.0;

std::string Name(IZelVideoGOPCodec* c) {
  CodecInfo info{};
  c->GetCodecInfo(&info);
  return info.name;
}

// Whether libavformat opens an MP4 file in memory and finds one H.264 stream.
bool OpensAsH264MP4(const uint8_t* data, size_t size) {
  // The file and the read position for the two callbacks. pos never exceeds size, because reads
  // are clipped and seeks are checked, so size - pos cannot wrap around.
  struct Reader {
    const uint8_t* data;
    size_t size, pos;
  } reader{data, size, 0};
  auto read = [](void* opaque, uint8_t* buf, int n) -> int {
    auto* r = static_cast<Reader*>(opaque);
    size_t k = std::min(r->size - r->pos, size_t(n));
    // libavformat expects AVERROR_EOF at the end of the data; a plain 0 is not a valid end mark
    // for a read callback.
    if (k == 0) return AVERROR_EOF;
    std::memcpy(buf, r->data + r->pos, k);
    r->pos += k;
    return int(k);
  };
  auto seek = [](void* opaque, int64_t off, int whence) -> int64_t {
    auto* r = static_cast<Reader*>(opaque);
    // A question about the total size, not a move: the position stays as it is.
    if (whence & AVSEEK_SIZE) return int64_t(r->size);
    // The mask drops extra bits such as AVSEEK_FORCE and leaves the plain origin. With 1000 bytes,
    // SEEK_END and an offset of -8 give position 992.
    int64_t base = (whence & 3) == SEEK_CUR   ? int64_t(r->pos)
                   : (whence & 3) == SEEK_END ? int64_t(r->size)
                                              : 0;
    // The position just past the last byte is allowed; the next read there reports the end of the
    // file.
    if (base + off < 0 || base + off > int64_t(r->size)) return -1;
    r->pos = size_t(base + off);
    return int64_t(r->pos);
  };
  // Has to come from av_malloc, since libavformat may free this buffer and put another in its
  // place.
  auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
  AVIOContext* io = avio_alloc_context(buffer, 4096, 0, &reader, read, nullptr, seek);
  AVFormatContext* fc = avformat_alloc_context();
  // Set before the open, so that libavformat reads through the callbacks. The open gets no file
  // name or format and has to recognise the MP4 by its content.
  fc->pb = io;
  bool ok = false;
  // A failed open frees the context and clears fc, so only the success branch closes it.
  if (avformat_open_input(&fc, nullptr, nullptr, nullptr) == 0) {
    ok = avformat_find_stream_info(fc, nullptr) >= 0 && fc->nb_streams == 1 &&
         fc->streams[0]->codecpar->codec_id == AV_CODEC_ID_H264;
    avformat_close_input(&fc);
  }
  // Closing the input leaves a caller's own I/O context alone, so it is freed here on both paths.
  // The buffer is reached through io because it may no longer be the one allocated above.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return ok;
}

// Without the driver the first start fails, so the choosing factory gives the
// H.264 engine from then on.
class GOPCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading the library is only a probe, and the handle is closed at once. The skip returns from
    // SetUp before the service is started, and the test body does not run.
    if (void* h = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL)) {
      dlclose(h);
      GTEST_SKIP() << "the NVIDIA encoder library is installed on this machine";
    }
    StartServiceW();
  }
  // Runs after a skip too, so ShutdownService must also cope with a service that was never
  // started.
  void TearDown() override { ShutdownService(); }
};

TEST_F(GOPCodecTest, ValidateSettingsAdjustsOrRefusesAndReportsTheEncodeFormat) {
  auto codec = CreateVideoGOPCodec_mcH264();
  // With adjusting allowed, 3840 x 2160 is accepted by halving both sides, and the caller's
  // settings are changed to say so.
  GOPSettings s = MakeSettings(3840, 2160, 0, 0);
  EXPECT_EQ(codec->ValidateSettings(&s, true), kSuccess);
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);

  GOPSettings low = MakeSettings(3840, 2160, 0, 500000);
  // A refusal must leave the settings untouched. Comparing the whole structure catches a width or
  // height that was changed before the refusal.
  GOPSettings before = low;
  EXPECT_EQ(codec->ValidateSettings(&low, true), kResultFailure);
  EXPECT_EQ(std::memcmp(&low, &before, sizeof low), 0);

  // Packed 4:2:2 input is accepted, but the settings come back with the planar 4:2:0 format that
  // is really encoded. Its code is the one Planar420Code gives for three false flags and field 0.
  GOPSettings packed = MakeSettings(1280, 720);
  packed.pixelFormat = moxmediatypes::kPixelFormat_UYVY_422_8u;
  EXPECT_EQ(codec->ValidateSettings(&packed, false), kSuccess);
  EXPECT_EQ(Jd::TnPixelFormatToGxPixelFormat(packed.pixelFormat), 0x0C000831u);
}

TEST(GOPCodecSettingsTest, PlanarCodeRuleAndFlagsRoundTrip) {
  struct Case {
    bool f1, f2, f3;
    uint32_t field;
    uint32_t code;
  } cases[] = {
      {false, false, true, 0, 0x0A000831},  {false, false, true, 1, 0x09000831},
      {false, false, false, 0, 0x0C000831}, {false, false, false, 2, 0x0B000831},
      {true, true, false, 0, 0x0C000A31},   {false, true, false, 0, 0x0C000031},
  };
  // f3 and the field choose the top byte: 0x0A and 0x09 with f3 set, 0x0C and 0x0B without it. f1
  // and f2 choose the low part: 0x831 with both clear, 0xA31 with both set, 0x031 with f2 alone.
  // The settings are checked for f1 and f3 directly; f2 is covered by the comparison of the whole
  // code after the way back.
  for (const Case& c : cases) {
    EXPECT_EQ(Planar420Code(c.f1, c.f2, c.f3, c.field), c.code) << std::hex << c.code;
    GOPSettings s = MakeSettings(640, 480);
    s.fieldOrder = c.field;
    s.pixelFormat = Jd::GxPixelFormatToTnPixelFormat(c.code);
    H264EncoderSettings r = ToEncoderSettings(s);
    EXPECT_EQ(r.pixelFlag1 != 0, c.f1) << std::hex << c.code;
    EXPECT_EQ(r.pixelFlag3 != 0, c.f3) << std::hex << c.code;
    GOPSettings back{};
    FromEncoderSettings(r, &back);
    EXPECT_EQ(Jd::TnPixelFormatToGxPixelFormat(back.pixelFormat), c.code) << std::hex << c.code;
  }
  // Values outside the known range fall back to 0 in both directions: field order 7 on the way to
  // the encoder, mode 3 on the way back. Mode 1 also sets the container flag.
  GOPSettings ipad = MakeSettings(640, 480, 1);
  ipad.fieldOrder = 7;
  H264EncoderSettings r = ToEncoderSettings(ipad);
  EXPECT_EQ(r.containerFlag, 1u);
  EXPECT_EQ(r.mode, 1u);
  EXPECT_EQ(r.fieldOrder, 0u);
  r.mode = 3;
  GOPSettings back{};
  FromEncoderSettings(r, &back);
  EXPECT_EQ(back.mode, 0u);
}

TEST_F(GOPCodecTest, RoundTripsThroughTheChoosingFactory) {
  namespace mt = moxmediatypes;
  // pad -1: a frame of the frame layer, whose rows are padded to 64 bytes
  // (176 wide ones are, 192 wide ones are not); else a double with pad bytes
  // after every packed row.
  struct Case {
    mt::PixelFormat format;
    int32_t width, height, pad;
  } cases[] = {
      {mt::kPixelFormat_YUV420P_V12_8u, 192, 144, -1},
      {mt::kPixelFormat_YUV420P_V12_8u, 176, 144, -1},
      {mt::kPixelFormat_UYVY_422_8u, 192, 144, -1},
      {mt::kPixelFormat_UYVY_422_8u, 176, 144, -1},
      {mt::kPixelFormat_UYVY_422_8u, 176, 144, 0},
      {mt::kPixelFormat_UYVY_422_8u, 176, 144, 36},
      {mt::kPixelFormat_UYVY_422_8u_709, 176, 144, 100},
      {mt::kPixelFormat_YUYV_422_8u, 176, 144, 12},
      {mt::kPixelFormat_VUYA_4444_8u, 176, 144, -1},
      {Kw::kPixelFormat_BGRA_4444_8u, 176, 144, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << Jd::TnPixelFormatToGxPixelFormat(c.format)
                                    << std::dec << " " << c.width << " pad " << c.pad);
    GOPSettings s = MakeSettings(c.width, c.height);
    s.pixelFormat = c.format;
    auto codec = CreateVideoGOPCodec(&s);
    ASSERT_EQ(Name(codec.Get()), "ZelVideoGOPCodec_mcH264");
    // Validation works on a copy, so the encode below still gets the source format. The copy shows
    // the encode format, which is what the decoded frames must have whatever the input was.
    GOPSettings validated = s;
    ASSERT_EQ(codec->ValidateSettings(&validated, false), kSuccess);
    auto e = EncodeGOP(
        codec.Get(), s,
        [&](int i) {
          return c.pad < 0 ? MakeFrame(c.format, c.width, c.height, i)
                           : MakeDoubleFrame(c.format, c.width, c.height, i, {c.pad});
        },
        15);
    ASSERT_EQ(e.start, kSuccess);
    ASSERT_EQ(e.finish, kSuccess);
    // Starts as success, so it changes only if decoding reports an error.
    Olm::Result failure = kSuccess;
    auto frames = DecodeGOP(e.payload, &failure);
    ASSERT_EQ(failure, kSuccess);
    ASSERT_EQ(frames.size(), 15u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i]->GetBounds().Width(), c.width);
      EXPECT_EQ(frames[i]->GetBounds().Height(), c.height);
      EXPECT_EQ(frames[i]->GetPixelFormat(), validated.pixelFormat);
      // Each picture is compared with the source of the same index, so frames returned in the
      // wrong order would show up as a low PSNR.
      EXPECT_GT(goptest::LumaPSNR(frames[i].Get(), e.sources[i].Get()), kPSNRFloor)
          << "frame " << i;
    }
  }
}

TEST_F(GOPCodecTest, FramesBroughtToTheEncodeSizeOrRefused) {
  namespace mt = moxmediatypes;
  // The encode size stays at 176 x 144 while the frames vary. Both sides must reach it: 352 x 100
  // is refused although it is twice as wide, and 176 x 142 for two missing rows.
  GOPSettings s = MakeSettings(176, 144);
  struct Case {
    int32_t width, height;
    Olm::Result result;
  } cases[] = {
      {352, 288, kSuccess},                      // halved
      {704, 576, kSuccess},                      // quartered
      {160, 144, kWrapperResult_FrameTooSmall},  // never enlarged
      {352, 100, kWrapperResult_FrameTooSmall},  // wider, but too short
      {176, 142, kWrapperResult_FrameTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    auto codec = CreateVideoGOPCodec_mcH264();
    auto e = EncodeGOP(codec.Get(), s, mt::kPixelFormat_YUV420P_V12_8u, c.width, c.height, 15);
    ASSERT_EQ(e.start, kSuccess);
    // The start knows only the settings and succeeds for each case; a frame that is too small
    // shows in the result EncodeGOP gives for the finish.
    ASSERT_EQ(e.finish, c.result);
    if (c.result != kSuccess) continue;
    auto frames = DecodeGOP(e.payload);
    ASSERT_EQ(frames.size(), 15u);
    EXPECT_EQ(frames[0]->GetBounds().Width(), 176);
    EXPECT_EQ(frames[0]->GetBounds().Height(), 144);
  }
}

TEST_F(GOPCodecTest, FramesTheEngineCannotTakeAreRefused) {
  namespace mt = moxmediatypes;
  GOPSettings s = MakeSettings(64, 64);
  struct Case {
    const char* what;
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
  } cases[] = {
      {"no pixel memory",
       MakeDoubleFrame(mt::kPixelFormat_UYVY_422_8u, 64, 64, 0, {0, false, true})},
      {"a GPU frame", MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRA_4444_32f, 64, 64, 0, {64 * 16})},
      {"no frame", {}},
  };
  for (const Case& c : cases) {
    // A new codec for each case, so one refusal cannot influence the next.
    auto codec = CreateVideoGOPCodec_mcH264();
    std::vector<uint8_t> out(1 << 20);
    uint32_t device = 0;
    ASSERT_EQ(codec->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kSuccess);
    // The refusal is an ordinary result code and must not end the encode, which the good frame
    // after it proves.
    EXPECT_EQ(codec->CompressFrame(c.frame), kResultFailure) << c.what;
    // The encode goes on with frames it can take.
    EXPECT_EQ(codec->CompressFrame(MakeFrame(mt::kPixelFormat_YUV420P_V12_8u, 64, 64, 0)), kSuccess)
        << c.what;
  }
}

TEST_F(GOPCodecTest, IPadModeGivesAnMP4ThatDecompressStartRefuses) {
  GOPSettings s = MakeSettings(320, 240, 1);
  auto codec = CreateVideoGOPCodec(&s);
  auto e = EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 240, 15);
  ASSERT_EQ(e.finish, kSuccess);
  // 44 is the 36-byte header plus the first eight bytes of the MP4, its box length and box type,
  // so the comparison below stays in range.
  ASSERT_GT(e.payload.size(), 44u);
  // An MP4 box starts with a four-byte length, which puts the type of the first box at 36 + 4 =
  // 40.
  EXPECT_EQ(std::memcmp(e.payload.data() + 40, "ftyp", 4), 0);
  EXPECT_TRUE(OpensAsH264MP4(e.payload.data() + 36, e.payload.size() - 36));
  uint8_t* mp4 = e.payload.data();
  uint32_t mp4Size = uint32_t(e.payload.size());
  // The pointer goes in at the payload's start and comes back moved past the 36-byte header, into
  // the same memory. In this mode it leads to the MP4 file, not to a bare H.264 stream.
  ASSERT_EQ(codec->GetRawH264Stream(&mp4, &mp4Size), kSuccess);
  EXPECT_EQ(mp4, e.payload.data() + 36);
  auto decoder = CreateVideoGOPCodec_mcH264();
  EXPECT_EQ(decoder->DecompressStart(e.payload.data(), uint32_t(e.payload.size()), nullptr, nullptr,
                                     nullptr),
            kResultFailure);
}

TEST_F(GOPCodecTest, AStreamThatDoesNotFitFailsTheFinish) {
  auto codec = CreateVideoGOPCodec_mcH264();
  // One codec serves both modes, so the second round also shows that a failed finish leaves it
  // able to start again.
  for (uint32_t mode : {0u, 1u}) {
    GOPSettings s = MakeSettings(320, 240, mode, 20000000);
    auto e =
        EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 240, 15, 4000);
    // The 4000-byte capacity is no reason to refuse the start; the overflow is reported at the
    // finish, with and without the MP4 wrap.
    EXPECT_EQ(e.start, kSuccess);
    EXPECT_EQ(e.finish, kResultFailure) << "mode " << mode;
  }
}

TEST_F(GOPCodecTest, AFailedMP4WrapFailsTheFinish) {
  // The wrap needs 8 KiB beyond the stream: a buffer a little larger than the
  // MP4 holds the stream but leaves the wrap no room.
  GOPSettings s = MakeSettings(320, 240, 1);
  auto codec = CreateVideoGOPCodec_mcH264();
  // A first encode into a roomy buffer, done to learn the size of the finished MP4. The second
  // adds only 512 bytes to that, far less than the 8192 the wrap wants.
  auto whole = EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 240, 15);
  ASSERT_EQ(whole.finish, kSuccess);
  // The trace is what tells the two failures apart, since both end in the same result code. It
  // must be on before the second encode.
  moxcore::trace::Configure("MainConceptH264Codec=5");
  std::vector<std::string> lines;
  moxcore::trace::SetSink(
      [&](const std::string&, int, const std::string& line) { lines.push_back(line); });
  auto e = EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 240, 15,
                     uint32_t(whole.payload.size()) + 512);
  // The sink writes to the local `lines`, so it is removed before that goes out of scope.
  moxcore::trace::SetSink({});
  moxcore::trace::Configure("");
  EXPECT_EQ(e.start, kSuccess);
  EXPECT_EQ(e.finish, kResultFailure);
  // No line may speak of a stream that does not fit: that would mean the encode had failed before
  // the wrap was tried.
  for (const std::string& l : lines) EXPECT_EQ(l.find("does not fit"), std::string::npos) << l;
}

TEST_F(GOPCodecTest, SlotsOutsideTheirContract) {
  auto mc = CreateVideoGOPCodec_mcH264();
  uint32_t size = 0;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  // Before any start, the frame and finish calls of both directions must fail instead of working
  // on an engine that does not exist.
  EXPECT_EQ(mc->CompressFrame(MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, 64, 64, 0)),
            kResultFailure);
  EXPECT_EQ(mc->CompressFinish(&size), kResultFailure);
  EXPECT_EQ(mc->DecompressFrame(&frame), kResultFailure);
  EXPECT_EQ(mc->DecompressFinish(), kResultFailure);

  std::vector<uint8_t> out(1 << 20);
  uint32_t device = 0;
  GOPSettings s = MakeSettings(64, 64);
  EXPECT_EQ(mc->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kSuccess);
  // The software engine reports all bits set as its device, replacing the 0 put there before the
  // call.
  EXPECT_EQ(device, 0xFFFFFFFFu);

  ShutdownService();  // state 0: the hardware factory hands out a codec
  auto nv = CreateVideoGOPCodec_nvH264();
  ASSERT_TRUE(nv);
  uint8_t* p = out.data();
  // This codec only encodes. Decoding and muxing are answered as unsupported, whereas its encoding
  // calls fail merely because no start came first.
  EXPECT_EQ(nv->DecompressStart(nullptr, 0, nullptr, nullptr, nullptr), kResultUnsupported);
  EXPECT_EQ(nv->DecompressFrame(nullptr), kResultUnsupported);
  EXPECT_EQ(nv->DecompressFinish(), kResultUnsupported);
  EXPECT_EQ(nv->MP4Mux(nullptr, 0, nullptr, nullptr), kResultUnsupported);
  EXPECT_EQ(nv->CompressFrame(MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, 64, 64, 0)),
            kResultFailure);
  EXPECT_EQ(nv->CompressFinish(&size), kResultFailure);
  size = 0;
  // Only the sign is checked: failure codes are negative, and an announced size of 0 cannot hold a
  // payload header.
  EXPECT_LT(nv->GetRawH264Stream(&p, &size), 0);
}

// A 15-frame payload of 64 x 64 whose header then names another size.
std::vector<uint8_t> PayloadNaming(uint32_t width, uint32_t height) {
  // The stream itself stays a valid 64 x 64 one; only the two header fields are overwritten, with
  // memcpy because they lie in a plain byte buffer. A failed encode gives an empty vector, which
  // callers can test for.
  auto codec = CreateVideoGOPCodec_mcH264();
  auto e = EncodeGOP(codec.Get(), MakeSettings(64, 64), moxmediatypes::kPixelFormat_YUV420P_V12_8u,
                     64, 64, 15);
  if (e.finish != kSuccess) return {};
  std::memcpy(e.payload.data() + offsetof(H264StreamHeader, width), &width, 4);
  std::memcpy(e.payload.data() + offsetof(H264StreamHeader, height), &height, 4);
  return e.payload;
}

TEST_F(GOPCodecTest, AHeaderThatDisagreesWithTheStreamFailsAtTheFirstFrame) {
  struct Case {
    uint32_t width, height;
  } cases[] = {{0, 64}, {64, 0}, {9000, 64}, {32, 32}, {128, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    auto payload = PayloadNaming(c.width, c.height);
    ASSERT_FALSE(payload.empty());
    auto codec = CreateVideoGOPCodec_mcH264();
    // Starting at 1 shows that a reported 0 was really written by the call.
    uint32_t w = 1, h = 1, n = 0;
    // The start repeats the header's size without comparing it with the stream, so it succeeds
    // even for 0 and 9000. The mismatch appears when the first frame is asked for, and the finish
    // still succeeds after that.
    ASSERT_EQ(codec->DecompressStart(payload.data(), uint32_t(payload.size()), &w, &h, &n),
              kSuccess);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    EXPECT_EQ(codec->DecompressFrame(&frame), kResultFailure);
    EXPECT_EQ(codec->DecompressFinish(), kSuccess);
  }
}

// 0 when two triggers give exactly one report, with this text and method.
int ReportsOnce(const std::function<void()>& trigger, const std::string& text,
                const std::string& function) {
  // The results double as exit codes. A wrong number of reports gives 10 plus that number, held to
  // at most 9: no report gives 10, two give 12. A wrong text gives 2 and a wrong method 3, so none
  // of them meets the 4 and 5 the triggers use for a failed start.
  moxcore::debug::AssertionReport last;
  moxcore::debug::SetAssertionHandler([&](const moxcore::debug::AssertionReport& r) { last = r; });
  uint64_t before = moxcore::debug::AssertionCount();
  trigger();
  trigger();
  uint64_t reports = moxcore::debug::AssertionCount() - before;
  // The handler refers to the local `last` and must be gone before this function returns.
  moxcore::debug::SetAssertionHandler({});
  if (reports != 1) return 10 + int(std::min<uint64_t>(reports, 9));
  // Only the beginning has to match, since some texts end in "result = " followed by a value.
  if (last.message.rfind(text, 0) != 0) return 2;
  return last.function == function ? 0 : 3;
}

TEST_F(GOPCodecTest, EachAssertionIsReportedOncePerProcess) {
  // Each case in a fresh process, so that no earlier test has shown the text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace mt = moxmediatypes;
  const char* mc = "ZelCodec::ZelVideoGOPCodec_mcH264::CompressFrame";
  const char* nv = "ZelCodec::ZelVideoGOPCodec_nvH264::CompressFrame";
  const char* mcDecode = "ZelCodec::ZelVideoGOPCodec_mcH264::DecompressFrame";
  // Builds a trigger that holds its own reference to the frame. Each run makes a new codec, so
  // reporting only once has to be remembered for the process and not for the codec.
  auto mcFrame = [](Olm::InterfaceRef<Kw::IVideoFrame> frame) {
    return [frame] {
      static std::vector<uint8_t> out(1 << 20);
      GOPSettings s = MakeSettings(64, 64);
      auto codec = CreateVideoGOPCodec_mcH264();
      uint32_t device = 0;
      // Exit code 4 marks a start that failed, which would otherwise look like a missing report.
      if (codec->CompressStart(out.data(), uint32_t(out.size()), &s, &device) != kSuccess)
        std::_Exit(4);
      codec->CompressFrame(frame);
    };
  };
  // Half-float GPU frames are nothing the image library converts.
  auto gpu = MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRX_4444_16f, 64, 64, 0, {64 * 8});
  struct Case {
    const char* text;
    const char* function;
    std::function<void()> trigger;
  } cases[] = {
      {"Gop Encoding does not allow format resolution changes", mc,
       mcFrame(MakeFrame(mt::kPixelFormat_YUV420P_V12_8u, 48, 64, 0))},
      {"Check error code for solution to implement, result = ", mc, mcFrame(gpu)},
      {"Check error code for solution to implement, result = ", nv,
       [gpu] {
         // Calls the preparation step directly, so no driver is needed; the report must still name
         // CompressFrame as its method.
         HardwareFrame h;
         PrepareHardwareFrame(gpu, 64, 64, &h);
       }},
      // No frame of that size can be made.
      {"Check for invalide or corrupt paramaters, result = ", mcDecode,
       [payload = PayloadNaming(9000, 64)] {
         auto codec = CreateVideoGOPCodec_mcH264();
         Olm::InterfaceRef<Kw::IVideoFrame> frame;
         if (codec->DecompressStart(payload.data(), uint32_t(payload.size()), nullptr, nullptr,
                                    nullptr) != kSuccess)
           std::_Exit(5);
         codec->DecompressFrame(&frame);
       }},
  };
  // _Exit ends the child at once with the result as its code, without running static destructors
  // or exit handlers.
  for (const Case& c : cases)
    EXPECT_EXIT(std::_Exit(ReportsOnce(c.trigger, c.text, c.function)), testing::ExitedWithCode(0),
                "")
        << c.function << ": " << c.text;
}

TEST_F(GOPCodecTest, DecompressStartOutValues) {
  auto codec = CreateVideoGOPCodec_mcH264();
  GOPSettings s = MakeSettings(320, 176);
  // Set to the number of frames encoded, so that the 12 read back is clear of the 15 used
  // elsewhere.
  s.gopSize = 12;
  auto e = EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 176, 12);
  ASSERT_EQ(e.finish, kSuccess);
  uint32_t w = 0, h = 0, n = 0;
  ASSERT_EQ(codec->DecompressStart(e.payload.data(), uint32_t(e.payload.size()), &w, &h, &n),
            kSuccess);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 176u);
  EXPECT_EQ(n, 12u);
  codec->DecompressFinish();
  uint32_t one = 0;
  // One variable for all three outputs shows the order of the writes: it ends as 12 and not as 320
  // or 176, so the frame count is written last.
  ASSERT_EQ(codec->DecompressStart(e.payload.data(), uint32_t(e.payload.size()), &one, &one, &one),
            kSuccess);
  EXPECT_EQ(one, 12u);
  codec->DecompressFinish();
}

TEST_F(GOPCodecTest, ReleasingMidEncodeFreesTheEngine) {
  // The count covers the whole process, so only its change during this test means anything.
  uint64_t destroyed = GetDestroyedCodecCount();
  {
    auto codec = CreateVideoGOPCodec_mcH264();
    std::vector<uint8_t> out(1 << 20);
    uint32_t device = 0;
    GOPSettings s = MakeSettings(64, 64);
    ASSERT_EQ(codec->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kSuccess);
    ASSERT_EQ(
        codec->CompressFrame(MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, 64, 64, 0)),
        kSuccess);
  }
  // Leaving the block drops the only reference with an encode still open and no CompressFinish
  // called. Exactly one more engine must have been destroyed.
  EXPECT_EQ(GetDestroyedCodecCount(), destroyed + 1);
}

}  // namespace
