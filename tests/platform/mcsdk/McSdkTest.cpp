/*
 * Loads the encoder, decoder and multiplexer libraries at run time and drives them through C entry
 * points that are looked up by name and typed from the SDK header. Encoder settings travel as a
 * raw byte block, filled with defaults and then patched at given offsets. The UYVY conversion is
 * called directly instead. The multiplexer test first encodes a short GOP with the codec class,
 * then feeds that bitstream to the library as a stream and looks at the start of the resulting
 * file.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "codec/h264/MainConceptH264Codec.h"
#include "codec/h264/MemoryStream.h"
#include "mcsdk/McSdk.h"
#include "mcsdk/encoder/UyvyToI420.h"

namespace fs = std::filesystem;

namespace {

// The layer's own libraries, next to this program.
void* Library(const char* name) {
  // The link names the running binary itself, so the libraries are found whatever the working
  // directory is. It exists on Linux only.
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  // RTLD_NOW makes an unresolved symbol fail here and not at some later call, and RTLD_LOCAL keeps
  // each library's symbols away from the others. The handle is not closed, so entry points stay
  // valid until the program ends.
  void* h = ::dlopen((dir / name).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(h, nullptr) << ::dlerror();
  return h;
}

template <typename F>
F Entry(void* lib, const char* name) {
  return reinterpret_cast<F>(::dlsym(lib, name));
}

// Members are initialised in the order of declaration, so lib has to stay first: each lookup below
// reads it. The pointer types come from the header's declarations, so a changed signature there
// shows up when the calls below are compiled.
struct Encoder {
  void* lib = Library("libmc_enc_avc.so");
  decltype(&h264OutVideoDefaults) defaults = Entry<decltype(defaults)>(lib, "h264OutVideoDefaults");
  decltype(&h264OutVideoChkSettings) check = Entry<decltype(check)>(lib, "h264OutVideoChkSettings");
  decltype(&h264OutVideoNew) create = Entry<decltype(create)>(lib, "h264OutVideoNew");
  decltype(&h264OutVideoFree) destroy = Entry<decltype(destroy)>(lib, "h264OutVideoFree");
  decltype(&h264OutVideoGetParSets) parSets =
      Entry<decltype(parSets)>(lib, "h264OutVideoGetParSets");
};

// Copies four bytes to a byte offset, which needs no alignment. There is no bounds check: pos + 4
// must not pass the end of the block.
void Put(std::vector<uint8_t>& b, uint32_t pos, int32_t v) { std::memcpy(&b[pos], &v, 4); }

// Gives a settings block that the checks accept for an even size such as 640 x 360. The defaults
// are written first so that the size lands on top of them.
std::vector<uint8_t> Block(const Encoder& e, int w, int h) {
  std::vector<uint8_t> b(kMcEncoderSettingsSize, 0);
  e.defaults(b.data(), 2, 0);
  Put(b, kMcSetWidth, w);
  Put(b, kMcSetHeight, h);
  return b;
}

TEST(McSdkEncoder, ChecksWhatItCannotTake) {
  Encoder e;
  struct Case {
    const char* name;
    uint32_t pos;
    int32_t value;
    int32_t expected;
  };
  // Each case changes one setting, so a refusal can be traced to it. The first writes the width
  // that is already there and so tests the untouched defaults.
  const Case cases[] = {
      {"defaults", kMcSetWidth, 640, 0},    {"odd width", kMcSetWidth, 641, 1},
      {"odd height", kMcSetHeight, 361, 1}, {"too wide", kMcSetWidth, 16386, 1},
      {"zero width", kMcSetWidth, 0, 1},    {"unknown rate control", kMcSetRateControl, 3, 1},
      {"no bit rate", kMcSetBitRate, 0, 1}, {"interlace on 362 lines", kMcSetInterlace, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 360 lines make two fields of 180, whose chroma halves evenly. 362 lines make fields of 181,
    // which is odd, although 362 itself passes as an even height.
    std::vector<uint8_t> b =
        Block(e, 640, std::string(c.name) == "interlace on 362 lines" ? 362 : 360);
    Put(b, c.pos, c.value);
    EXPECT_EQ(e.check(nullptr, b.data(), 3, nullptr), c.expected);
    McEncoder enc = e.create(nullptr, b.data(), 0, -1, 0, 15);
    // Creation has to agree with the check: a block the check refuses gives no encoder, and one it
    // accepts does.
    EXPECT_EQ(enc != nullptr, c.expected == 0);
    if (enc) e.destroy(enc);
  }
  std::vector<uint8_t> b = Block(e, 640, 360);
  double zero = 0;
  // The frame rate is an eight-byte double, so the four-byte Put cannot write it.
  std::memcpy(&b[kMcSetFrameRate], &zero, 8);
  EXPECT_EQ(e.check(nullptr, b.data(), 3, nullptr), 1);
  b = Block(e, 640, 360);
  Put(b, kMcSetRateControl, 1);
  // 52 is one above 51, the highest quantiser H.264 allows for 8-bit video.
  Put(b, kMcSetQPB, 52);
  EXPECT_EQ(e.check(nullptr, b.data(), 3, nullptr), 1);
}

TEST(McSdkEncoder, ParameterSetsAreSPSThenPPS) {
  Encoder e;
  std::vector<uint8_t> b = Block(e, 320, 192);
  McEncoder enc = e.create(nullptr, b.data(), 0, -1, 0, 15);
  ASSERT_NE(enc, nullptr);
  // The size goes in as the buffer's capacity and comes back as the size needed. With 4 bytes the
  // call returns 1 and raises it, and the second call then fits.
  uint32_t size = 4;
  std::vector<uint8_t> out(4);
  EXPECT_EQ(e.parSets(enc, out.data(), &size), 1);
  ASSERT_GT(size, 8u);
  out.resize(size);
  ASSERT_EQ(e.parSets(enc, out.data(), &size), 0);
  // Annex B: start code, SPS (type 7) first, a PPS (type 8) later.
  ASSERT_EQ(out[0], 0);
  ASSERT_EQ(out[1], 0);
  // A start code is 00 00 01 or 00 00 00 01, so a 1 in the third byte puts the NAL header at index
  // 3, otherwise at 4. Its low five bits are the type.
  size_t sps = out[2] == 1 ? 3 : 4;
  EXPECT_EQ(out[sps] & 0x1F, 7);
  bool pps = false;
  for (size_t i = sps; i + 3 < out.size(); ++i)
    if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1 && (out[i + 3] & 0x1F) == 8) pps = true;
  EXPECT_TRUE(pps);
  e.destroy(enc);
}

TEST(McSdkConversion, ChromaLinesPairWithinTheirField) {
  constexpr int w = 4, h = 8;
  // Chroma of line y: U = 10 * y, V = 200 - 10 * y; luma x + y.
  std::vector<uint8_t> src(w * 2 * h);
  for (int y = 0; y < h; ++y)
    for (int k = 0; k < w / 2; ++k) {
      // UYVY packs two pixels into four bytes as U, Y, V, Y, so k counts pixel pairs. Chroma
      // changes by 10 per line, which makes a wrong pairing of lines visible in the averages.
      uint8_t* p = &src[y * w * 2 + 4 * k];
      p[0] = static_cast<uint8_t>(10 * y);
      p[1] = static_cast<uint8_t>(2 * k + y);
      p[2] = static_cast<uint8_t>(200 - 10 * y);
      p[3] = static_cast<uint8_t>(2 * k + 1 + y);
    }
  struct Case {
    bool interlaced;
    int lines[h / 2][2];  // source lines averaged into each chroma line
  };
  const Case cases[] = {{false, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
                        {true, {{0, 2}, {1, 3}, {4, 6}, {5, 7}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interlaced);
    std::vector<uint8_t> y(w * h), u(w / 2 * h / 2), v(w / 2 * h / 2);
    mcsdk::UyvyToI420(src.data(), w * 2, w, h, c.interlaced, y.data(), w, u.data(), w / 2, v.data(),
                      w / 2);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) ASSERT_EQ(y[r * w + x], x + r);
    for (int r = 0; r < h / 2; ++r) {
      int a = c.lines[r][0], b = c.lines[r][1];
      EXPECT_EQ(u[r * 2], (10 * a + 10 * b + 1) / 2) << r;
      EXPECT_EQ(v[r * 2 + 1], (400 - 10 * a - 10 * b + 1) / 2) << r;
    }
  }
}

TEST(McSdkDecoder, RequestsWithoutAPicture) {
  void* lib = Library("libmc_dec_avc.so");
  auto open = Entry<decltype(&open_h264in_Video_stream_ex)>(lib, "open_h264in_Video_stream_ex");
  McStream* s = open(nullptr, 0, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->auxInfo(s, 0, kMcDecStatus, nullptr, 0), 0u);
  McPictureInfo info{};
  McFrame frame{};
  // Until a picture has been decoded these requests return non-zero, and the frame structure keeps
  // the zeros it was given.
  EXPECT_NE(s->auxInfo(s, 0, kMcDecPictureInfo, &info, sizeof info), 0u);
  EXPECT_NE(s->auxInfo(s, 0, kMcDecFrame, &frame, sizeof frame), 0u);
  EXPECT_EQ(frame.fourCC, 0u);
  // Garbage is taken whole and yields nothing; the flush then drains at once.
  std::vector<uint8_t> junk(5000, 0x5A);
  EXPECT_EQ(s->copyBytes(s, junk.data(), 5000), 5000u);
  // A null pointer with size 0 marks the end of the input; 0 comes back because no picture is left
  // to fetch.
  EXPECT_EQ(s->copyBytes(s, nullptr, 0), 0u);
  EXPECT_EQ(s->copyBytes(s, nullptr, 0), 0u);
  EXPECT_EQ(s->copyBytes(s, junk.data(), 10), 0u);  // nothing after the end
  s->destroy(s);
}

TEST(McSdkMuxer, WritesAFileAndRefusesEmptyInput) {
  void* lib = Library("libmc_mux_mp4.so");
  auto defaults = Entry<decltype(&mp4MuxDefaults)>(lib, "mp4MuxDefaults");
  auto create = Entry<decltype(&mp4MuxNew)>(lib, "mp4MuxNew");
  auto initFile = Entry<decltype(&mp4MuxInitFile)>(lib, "mp4MuxInitFile");
  auto addFile = Entry<decltype(&mp4MuxAddFileBS)>(lib, "mp4MuxAddFileBS");
  auto mux = Entry<decltype(&mp4Mux)>(lib, "mp4Mux");
  auto done = Entry<decltype(&mp4MuxDone)>(lib, "mp4MuxDone");
  auto destroy = Entry<decltype(&mp4MuxFree)>(lib, "mp4MuxFree");
  McMuxSettings settings;
  ASSERT_EQ(defaults(&settings, 0), 0);
  EXPECT_EQ(settings.faststart, 1u);
  McMuxer m = create(nullptr, &settings);
  ASSERT_NE(m, nullptr);
  // The process id keeps test programs that run at the same time from sharing a file.
  fs::path file = fs::temp_directory_path() / ("zel-mux-" + std::to_string(::getpid()) + ".mp4");
  ASSERT_EQ(initFile(m, file.c_str()), 0);
  EXPECT_NE(mux(m), 0);  // no input stream
  EXPECT_NE(done(m, 0), 0);
  destroy(m);
  // A multiplexer that never had an input must leave no file behind once it is destroyed.
  EXPECT_FALSE(fs::exists(file));

  // A small GOP through the engine, then to a file.
  H264EncoderSettings gop;
  gop.width = 128;
  gop.height = 96;
  gop.frameRate = 25;
  gop.gopSize = 5;
  gop.quality = 60;
  std::vector<uint8_t> payload(1 << 20);
  MainConceptH264Codec::Codec codec;
  ASSERT_EQ(codec.EncodeStart(payload.data(), static_cast<uint32_t>(payload.size()), &gop), 0);
  std::vector<uint8_t> y(128 * 96, 90), c(64 * 48, 128);
  uint8_t* const planes[3] = {y.data(), c.data(), c.data()};
  const uint32_t strides[3] = {128, 64, 64};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(codec.EncodeFrame420(planes, strides), 0);
  uint32_t size = codec.EncodeFinish();
  // The bitstream starts 36 bytes into the payload. The size must be larger than that, or the
  // unsigned subtraction below would give an empty or wrapped length.
  ASSERT_GT(size, 36u);
  McStream* in = MainConceptH264Codec::open_mem_buf_read(payload.data() + 36, size - 36);
  m = create(nullptr, &settings);
  ASSERT_EQ(initFile(m, file.c_str()), 0);
  ASSERT_EQ(addFile(m, 0, in), 0);
  ASSERT_EQ(mux(m), 0);
  ASSERT_EQ(done(m, 0), 0);
  destroy(m);
  // The test destroys the input stream itself, and only after the multiplexer that was given it is
  // gone.
  in->destroy(in);
  std::ifstream f(file, std::ios::binary);
  std::vector<char> head(8);
  f.read(head.data(), 8);
  // An MP4 file opens with a box: four bytes of size, then four of type, so the type is at bytes 4
  // to 7.
  EXPECT_EQ(std::string(head.data() + 4, 4), "ftyp");
  fs::remove(file);
}

}  // namespace
