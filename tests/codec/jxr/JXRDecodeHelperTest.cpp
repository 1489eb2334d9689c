// Decoding through the helper process: the same pixels as in this process,
// and a clear failure, with the next decode working, whatever the helper does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelCodecResults.h"
#include "codec/ZelVideoFrameCodec_JXR.h"
#include "codec/jxr/JXRCodec.h"
#include "codec/jxr/JXRDecodeHelper.h"
#include "kw/VideoFrame.h"
#include "moxcore/trace/Trace.h"

using namespace JXRCodec;

namespace {

// A picture in the shape a layout needs, filled with seeded noise. Each row ends in padding bytes,
// and two objects built with equal arguments hold equal bytes, so a later comparison also shows
// writes into the padding.
struct Planes {
  std::vector<uint8_t> p[3];
  int32_t stride[3] = {0, 0, 0};
  uint8_t* ptr[3] = {nullptr, nullptr, nullptr};
  Planes(uint32_t layout, uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    // Layouts from 2 up are three-plane 4:2:0 with chroma rounded up: 17x33 gives strides 20 and
    // 10, with 33 luma rows and 17 chroma rows.
    if (layout >= 2) {
      stride[0] = int32_t(w) + 3;
      stride[1] = stride[2] = int32_t((w + 1) / 2) + 1;
      p[0].resize(size_t(stride[0]) * h);
      p[1].resize(size_t(stride[1]) * ((h + 1) / 2));
      p[2].resize(p[1].size());
    } else {
      // Layout 1 stores a pixel pair in four bytes, layout 0 four bytes a pixel. Width 33 gives 17
      // * 4 + 5 = 73 for layout 1 and 33 * 4 + 5 = 137 for layout 0.
      stride[0] = int32_t(layout == 1 ? ((w + 1) / 2) * 4 : w * 4) + 5;
      p[0].resize(size_t(stride[0]) * h);
    }
    for (auto& v : p)
      for (auto& b : v) b = uint8_t(rng());
    // Packed layouts leave planes 1 and 2 empty, and the codec then gets null pointers with stride
    // 0 for them.
    for (int i = 0; i < 3; ++i) ptr[i] = p[i].empty() ? nullptr : p[i].data();
  }
  bool operator==(const Planes& o) const {
    return p[0] == o.p[0] && p[1] == o.p[1] && p[2] == o.p[2];
  }
};

// Encodes the noise of the given seed and cuts the buffer to the total size kept at byte 8 of the
// stream header. A failed encode gives an empty vector, so tests check for that before decoding.
std::vector<uint8_t> Encode(uint32_t w, uint32_t h, const FormatDescriptor& d, uint32_t quality,
                            uint32_t seed = 5) {
  Planes in(d.layout, w, h, seed);
  std::vector<uint8_t> out(size_t(w) * h * 8 + 65536);
  Codec c;
  if (c.Encode(out.data(), int32_t(out.size()), in.ptr, in.stride, w, h, d, quality) != 0)
    return {};
  uint32_t total;
  std::memcpy(&total, out.data() + 8, 4);
  out.resize(total);
  return out;
}

Olm::Result Decode(const std::vector<uint8_t>& payload, const FormatDescriptor& d, Planes* out,
                   DecodeRoad road) {
  Codec c;
  c.SetDecodeRoad(road);
  return c.Decode(payload.data(), int32_t(payload.size()), out->ptr, out->stride, 0, 0, d);
}

FormatDescriptor Planar420() {
  FormatDescriptor d;
  d.colourModel = 1;
  d.layout = 5;
  return d;
}

// Level-5 lines of the codec while it lives.
class TraceLines {
 public:
  TraceLines() {
    moxcore::trace::Configure("JXRCodec=5");
    moxcore::trace::SetSink([this](const std::string&, int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mMutex);
      if (level == 5) mLines.push_back(line);
    });
  }
  ~TraceLines() {
    // The sink holds this, so it has to be taken out before the mutex and the lines are destroyed.
    moxcore::trace::SetSink({});
    moxcore::trace::Configure("");
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string s;
    for (auto& l : mLines) s += l + "\n";
    return s;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mLines;
};

// Every test leaves the pool as the library has it.
class JXRDecodeHelper : public testing::Test {
 protected:
  void TearDown() override { DecodeHelperPool::Instance().Configure({}); }

  // Decodes one payload by both roads into planes of equal starting bytes. The ASSERTs end only
  // this function, so a caller's loop goes on after a failure.
  static void ExpectNextDecodeWorks() {
    const std::vector<uint8_t> payload = Encode(40, 24, Planar420(), 90);
    ASSERT_FALSE(payload.empty());
    Planes viaHelper(5, 40, 24, 1), inProcess(5, 40, 24, 1);
    ASSERT_EQ(Decode(payload, Planar420(), &viaHelper, DecodeRoad::Helper), Olm::kSuccess);
    ASSERT_EQ(Decode(payload, Planar420(), &inProcess, DecodeRoad::InProcess), Olm::kSuccess);
    EXPECT_TRUE(viaHelper == inProcess);
  }
};

// A payload framed as a render node sends it: the frame header takes the
// payload's own size and field setting when they are sane.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload) {
  using H = ZelCodec::CompressedVideoFrameHeader;
  int32_t width = 16, height = 16;
  uint32_t field = 0;
  // Twenty bytes is the size of the payload header; a shorter payload is not parsed and keeps the
  // defaults of 16x16 and field 0.
  if (payload.size() >= 20) {
    const int32_t w = payload[12] | payload[13] << 8, h = payload[14] | payload[15] << 8;
    // Bits 6 to 8 of the little-endian word at byte 16: byte 16 gives the low two bits and byte 17
    // the third. Bytes 0x80 0x00 give mode 2; bytes 0x00 0x01 give mode 4, which is written as
    // field 0.
    const uint32_t mode = (payload[16] >> 6 | payload[17] << 2) & 7;
    // Values outside the limits are not carried into the frame header; the payload itself keeps
    // them, as it is copied unchanged.
    if (w >= 16 && w <= 1024 && h >= 32 && h <= 1024) {
      width = w;
      height = h;
      field = mode == 1 || mode == 2 ? mode : 0;
    }
  }
  std::vector<uint8_t> buffer(H::kSize + payload.size());
  H::Write(buffer.data(), Kw::kPixelFormat_BGRA_4444_8u, {0, 0, width, height}, field, {}, {},
           moxmediatypes::PixelAspectRatio(1, 1), 0, 0);
  std::copy(payload.begin(), payload.end(), buffer.begin() + H::kSize);
  return buffer;
}

// The helper's descriptors are closed once its last thread is released; the
// process itself stays a zombie until the library reaps it.
bool IsZombieOrGone(int pid) {
  // For a process already gone the listing fails into ec, the loop has no entries and the answer
  // is true.
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string all;
    try {
      std::ifstream stat(t.path() / "stat");
      all.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the task went away between listing and reading
    }
    // The program name in stat stands in parentheses and may hold a ')' itself, so the last one is
    // searched for. In "42 (x) Z 1" it is at 5 and the state letter at 7. A single thread in
    // another state means the process still runs.
    const size_t close = all.rfind(')');
    if (close != std::string::npos && all.compare(close + 2, 1, "Z") != 0) return false;
  }
  return true;
}

}  // namespace

TEST_F(JXRDecodeHelper, DecodesTheSameBytesAsTheLibraryInThisProcess) {
  // Packed and planar layouts at qualities from 60 to 100; the odd sizes make the halved chroma
  // dimensions round up.
  struct Case {
    FormatDescriptor d;
    uint32_t w, h, quality;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 1}, 17, 33, 100}, {{0, 0, 2, 0, 0, 0, 1}, 33, 17, 80},
      {{1, 0, 0, 0, 1, 0, 0}, 40, 37, 60},  {{1, 1, 0, 0, 0, 0, 0}, 17, 33, 100},
      {{2, 1, 0, 0, 2, 0, 0}, 64, 50, 90},  {{1, 5, 0, 0, 0, 0, 1}, 17, 33, 70},
      {{1, 2, 0, 0, 1, 0, 0}, 35, 70, 100}, {{1, 3, 0, 0, 0, 0, 0}, 1920, 1080, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "word " << PackFormat(c.d) << " " << c.w << "x" << c.h << " q" << c.quality);
    const std::vector<uint8_t> payload = Encode(c.w, c.h, c.d, c.quality);
    ASSERT_FALSE(payload.empty());
    // Both start from the same bytes, so bytes either road leaves alone compare too.
    Planes viaHelper(c.d.layout, c.w, c.h, 9), inProcess(c.d.layout, c.w, c.h, 9);
    ASSERT_EQ(Decode(payload, c.d, &viaHelper, DecodeRoad::Helper), Olm::kSuccess);
    ASSERT_EQ(Decode(payload, c.d, &inProcess, DecodeRoad::InProcess), Olm::kSuccess);
    EXPECT_TRUE(viaHelper == inProcess);
  }
}

TEST_F(JXRDecodeHelper, PayloadsThatCrashTheLibraryFailAndTheNextDecodeWorks) {
  const auto folder = std::filesystem::path(ZEL_SOURCE_DIR) / "fuzz/known-crashes/JXRDecode";
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::vector<uint8_t> buffer = Framed(bytes);
    // Made anew for each payload, so a trace line from an earlier crash cannot satisfy the check
    // below.
    TraceLines traces;
    auto codec = ZelCodec::CreateVideoFrameCodec_JXR();
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    EXPECT_EQ(codec->DecompressVideoFrame(&frame, buffer.data(), uint32_t(buffer.size()), false),
              ZelCodec::kJXRResult_CodecCall);
    // The result code is the same for a helper that timed out or answered wrongly, so only the
    // trace shows that this payload really killed the helper.
    EXPECT_NE(traces.All().find("decoding helper died during the decode"), std::string::npos)
        << traces.All();
    ExpectNextDecodeWorks();
    ++files;
  }
  // An empty folder would otherwise pass without having tested a payload.
  EXPECT_GT(files, 0u);
}

TEST_F(JXRDecodeHelper, MisbehavingHelpersFailTheDecodeAndAreReplaced) {
  const std::string peer = std::string(ZEL_BINARY_DIR) + "/peers/zel_jxr_bad_helper";
  struct Case {
    std::string program, mode, trace;
  } cases[] = {
      {peer, "hang", "timed out: gave no answer within 1000 ms"},
      {peer, "exit", "died during the decode: process"},
      {peer, "short", "answered wrongly: answered with 6 bytes"},
      {peer, "wrong-size", "answered wrongly: answered"},
      {peer, "wrong-sequence", "answered wrongly: answered with"},
      {"/nonexistent/zel-jxr-helper", "", "unavailable: cannot start /nonexistent/zel-jxr-helper"},
  };
  const std::vector<uint8_t> payload = Encode(64, 48, Planar420(), 80);
  ASSERT_FALSE(payload.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.empty() ? c.program : c.mode);
    HelperSettings s;
    s.program = c.program;
    if (!c.mode.empty()) s.arguments = {c.mode};
    // The hanging helper is the one case that waits this long.
    s.timeout = std::chrono::milliseconds(1000);
    DecodeHelperPool::Instance().Configure(s);
    TraceLines traces;
    Planes out(5, 64, 48, 1);
    EXPECT_EQ(Decode(payload, Planar420(), &out, DecodeRoad::Helper),
              ZelCodec::kJXRResult_CodecCall);
    EXPECT_NE(traces.All().find(c.trace), std::string::npos) << traces.All();
    // Nothing of the failed decode reached the planes.
    EXPECT_TRUE(out == Planes(5, 64, 48, 1));
    // No helper that failed is kept for the next decode.
    EXPECT_TRUE(DecodeHelperPool::Instance().IdleProcessIds().empty());
    // The default settings have to be back first, as the next decode needs the real helper
    // program.
    DecodeHelperPool::Instance().Configure({});
    ExpectNextDecodeWorks();
  }
}

TEST_F(JXRDecodeHelper, AnIdleHelperKilledFromOutsideIsReplacedUnnoticed) {
  ExpectNextDecodeWorks();
  const std::vector<int> idle = DecodeHelperPool::Instance().IdleProcessIds();
  ASSERT_FALSE(idle.empty());
  // kill can return before the process has ended, so the loop below waits; otherwise the next
  // decode could meet a helper that is still going down.
  for (int pid : idle) ASSERT_EQ(kill(pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int pid : idle)
    while (!IsZombieOrGone(pid)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "helper " << pid << " still runs";
      std::this_thread::yield();
    }
  ExpectNextDecodeWorks();
  for (int pid : DecodeHelperPool::Instance().IdleProcessIds())
    EXPECT_EQ(std::count(idle.begin(), idle.end(), pid), 0);
}

TEST(JXRDecodeHelperProgram, IsFoundInTheBuildTreeAndNamedByTheEnvironment) {
  const std::string found = FindHelperProgram();
  EXPECT_EQ(std::filesystem::path(found).filename(), kHelperProgramName);
  EXPECT_TRUE(std::filesystem::exists(found)) << found;
  // The variable wins over the search in the build tree, and its path comes back as it stands.
  setenv("ZELMEDIA_JXR_HELPER", "/opt/elsewhere/helper", 1);
  EXPECT_EQ(FindHelperProgram(), "/opt/elsewhere/helper");
  // Left set, the variable could send later tests in this process to that path for their helper.
  unsetenv("ZELMEDIA_JXR_HELPER");
}
