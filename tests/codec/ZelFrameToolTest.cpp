/*
 * Runs the zelframe command-line tool as a separate process and checks that frames it encodes can
 * be decoded in another process. The tool prints key=value lines, which RunProcess collects and
 * Lines turns into a map. The first test round-trips uncompressed frames and compares pixel hashes
 * with a pattern drawn here. The second encodes DCT frames in each format and flag setting,
 * decodes them both in this process and with the tool, and compares the two results with each
 * other and with the source pattern. Files go to a temporary directory that is removed at the end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "codec/ZelCodec.h"
#include "support/TestFrames.h"

using namespace zeltest;
namespace mt = moxmediatypes;

namespace {

const std::string kTool = std::string(ZEL_BINARY_DIR) + "/tools/zelframe";

// Runs a command in its own process; its standard output and exit status.
std::pair<int, std::string> RunProcess(const std::string& cmd) {
  std::string out;
  // popen goes through a shell, so redirections in the command work. Only standard output is
  // captured unless the command merges standard error into it.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 256> buf;
  while (fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  // pclose waits for the process to end. One killed by a signal has no exit status and is reported
  // as -1.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Splits at the first equals sign, so "size=99x50" gives the key "size" and the value "99x50".
// Lines without the sign are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // On a last line without a newline nl is npos, and the oversized length makes substr take the
    // rest of the text.
    std::string line = text.substr(pos, nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return m;
}

}  // namespace

TEST(ZelFrameTool, EncodeAndDecodeInTwoProcesses) {
  ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool;
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelframe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* format;
    mt::PixelFormat f;
    const char* pattern;
    Pattern p;
  };
  // One packed 4:2:2, one planar 4:2:0 and one four-byte format; the odd width of 99 leaves an
  // incomplete chroma pair in the first two.
  for (const Case& c :
       {Case{"UYVY709", mt::kPixelFormat_UYVY_422_8u_709, "zoneplate", Pattern::ZonePlate},
        Case{"P420V12F", mt::kPixelFormat_YUV420P_V12_8u_F, "bars", Pattern::Bars},
        Case{"BGRA", Kw::kPixelFormat_BGRA_4444_8u, "gradient", Pattern::Gradient}}) {
    SCOPED_TRACE(c.format);
    const std::string file = (dir / (std::string(c.format) + ".zf")).string();
    auto [rc, text] =
        RunProcess(kTool + " encode --format " + c.format + " --size 99x50 --pattern " + c.pattern +
                   " --field 1 --word 4242 --out " + file);
    ASSERT_EQ(rc, 0) << text;
    auto [rc2, out] = RunProcess(kTool + " decode " + file + " --pattern " + c.pattern);
    ASSERT_EQ(rc2, 0) << out;
    auto m = Lines(out);
    // The same pattern made here must hash alike.
    Olm::InterfaceRef<Kw::IVideoFrame> ref;
    ASSERT_EQ(Jd::CreateVideoFrame(&ref, c.f, 99, 50, {1, 1}, false, false), 0);
    FillPattern(ref, c.p);
    char hash[32];
    // Must match the tool's text form exactly: 16 hexadecimal digits with leading zeros.
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(PixelHash(Samples(ref))));
    EXPECT_EQ(m["codec"], "ZelVideoFrameCodec_Uncompressed");
    EXPECT_EQ(m["format"], c.format);
    EXPECT_EQ(m["size"], "99x50");
    EXPECT_EQ(m["field"], "1");
    EXPECT_EQ(m["word"], "4242");
    EXPECT_EQ(m["hash"], hash);
    EXPECT_EQ(m["psnr"], "99.00");
  }
  // Standard error is dropped because the failure message is expected here.
  auto [rc, text] = RunProcess(kTool + " decode " + (dir / "missing").string() + " 2>/dev/null");
  EXPECT_NE(rc, 0);
  std::filesystem::remove_all(dir);
}

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty vector rather than an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples in the source's format; the fourth byte is cleared where it
// carries nothing, or alpha the stream did not keep.
std::vector<uint8_t> SamplesAs(const Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                               mt::PixelFormat format, bool withAlpha) {
  Olm::InterfaceRef<Kw::IVideoFrame> same = frame;
  // CopyFrame is needed only when the formats differ; otherwise the samples come straight from the
  // frame that was passed in.
  if (frame->GetPixelFormat() != format) {
    const Kw::Rect b = frame->GetBounds();
    EXPECT_EQ(0, Jd::CreateVideoFrame(&same, format, uint32_t(b.Width()), uint32_t(b.Height()),
                                      {1, 1}, false, false));
    EXPECT_EQ(0, Jd::VideoFrameManipulators::CopyFrame(frame, same, mt::RenderQuality(4)));
  }
  std::vector<uint8_t> samples = Samples(same);
  const uint32_t code = Memory(same).gxCode;
  // Two pixels in 8 bytes means 4 bytes per pixel. That leaves 4:2:2 out, where every fourth byte
  // is a real sample.
  if (!Gx_IsPlanar420(code) && Gx_PixelFormatSize(code, 2, 1) == 8 &&
      !(withAlpha && Gx_HasAlpha(code)))
    for (size_t i = 3; i < samples.size(); i += 4) samples[i] = 0;
  return samples;
}

}  // namespace

// The render node compresses a frame of every pixel code on four workers into
// files; this process, as the client does with every frame it receives, picks
// the codec from the bytes and decompresses them whole. The tool's chunked
// decode of the same files must give the same pixels.
TEST(ZelFrameTool, DCTFramesFromTheRenderNodeDecodeInTheClient) {
  ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool;
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelframe-dct-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* code;
    const char* output[3];  // by flags 0, 1, 2
    double minPsnr;         // measured once at quality 90, less 0.5 dB
  };
  // Flag value 1 keeps 4:2:2 sources in 4:2:2, with YUYV coming back as UYVY, while 0 and 2 expand
  // them to VUYX. Flag value 2 also drops alpha, so VUYA becomes VUYX. Planar formats come back
  // unchanged in all three cases, and BGRA and BGRX return as their YUV counterparts.
  const Case cases[] = {
      {"VUYA", {"VUYA", "VUYA", "VUYX"}, 52.5},
      {"VUYA709", {"VUYA709", "VUYA709", "VUYX709"}, 52.6},
      {"VUYX", {"VUYX", "VUYX", "VUYX"}, 53.3},
      {"VUYX709", {"VUYX709", "VUYX709", "VUYX709"}, 53.5},
      {"UYVY", {"VUYX", "UYVY", "VUYX"}, 52.2},
      {"UYVY709", {"VUYX709", "UYVY709", "VUYX709"}, 52.5},
      {"YUYV", {"VUYX", "UYVY", "VUYX"}, 52.2},
      {"YUYV709", {"VUYX709", "UYVY709", "VUYX709"}, 52.5},
      {"P420V9", {"P420V9", "P420V9", "P420V9"}, 54.3},
      {"P420V9F", {"P420V9F", "P420V9F", "P420V9F"}, 54.3},
      {"P420V9F709", {"P420V9F709", "P420V9F709", "P420V9F709"}, 54.0},
      {"P420V10", {"P420V10", "P420V10", "P420V10"}, 54.3},
      {"P420V10F", {"P420V10F", "P420V10F", "P420V10F"}, 54.3},
      {"P420V10F709", {"P420V10F709", "P420V10F709", "P420V10F709"}, 54.0},
      {"P420V11", {"P420V11", "P420V11", "P420V11"}, 54.3},
      {"P420V11F", {"P420V11F", "P420V11F", "P420V11F"}, 54.3},
      {"P420V11F709", {"P420V11F709", "P420V11F709", "P420V11F709"}, 54.0},
      {"P420V12", {"P420V12", "P420V12", "P420V12"}, 54.3},
      {"P420V12F", {"P420V12F", "P420V12F", "P420V12F"}, 54.3},
      {"P420V12F709", {"P420V12F709", "P420V12F709", "P420V12F709"}, 54.0},
      {"BGRA", {"VUYA", "VUYA", "VUYX"}, 47.9},
      {"BGRX", {"VUYX", "VUYX", "VUYX"}, 48.2},
  };
  // The tool's names, in the order of the host format table.
  ASSERT_EQ(std::size(cases), AllFormats().size());
  // Cases and host formats are paired by index alone, so a format added or moved in one list needs
  // the same change in the other.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const mt::PixelFormat source = AllFormats()[i];
    for (int flags = 0; flags < 3; ++flags) {
      SCOPED_TRACE(std::string(c.code) + " flags " + std::to_string(flags));
      const auto file = dir / (std::string(c.code) + "-" + std::to_string(flags) + ".zf");
      auto [rc, text] =
          RunProcess(kTool + " encode --codec dct --workers 4 --quality 90 --flags " +
                     std::to_string(flags) + " --format " + c.code +
                     " --size 99x50 --pattern gradient --word 77 --out " + file.string() + " 2>&1");
      ASSERT_EQ(rc, 0) << text;

      std::vector<uint8_t> bytes = ReadFile(file);
      // The codec is chosen from the tag in the bytes, not from knowledge of how the file was
      // made.
      auto codec = ZelCodec::CreateVideoFrameCodec(bytes.data(), int(bytes.size()));
      ASSERT_TRUE(codec);
      ZelCodec::CodecInfo info{};
      codec->GetCodecInfo(&info);
      EXPECT_STREQ("ZelVideoFrameCodec_DCT", info.name);
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      ASSERT_EQ(Olm::kSuccess,
                codec->DecompressVideoFrame(&frame, bytes.data(), uint32_t(bytes.size()), false));
      ASSERT_TRUE(frame);
      Olm::InterfaceRef<Kw::IVideoFrame> expected;
      // The reference is the pattern before compression, drawn in the source format, so the PSNR
      // below measures the loss of the whole round trip.
      ASSERT_EQ(0, Jd::CreateVideoFrame(&expected, source, 99, 50, {1, 1}, false, false));
      FillPattern(expected, Pattern::Gradient);
      auto [rc2, out] = RunProcess(kTool + " decode " + file.string() + " --partial 257");
      ASSERT_EQ(rc2, 0) << out;
      auto m = Lines(out);
      EXPECT_EQ(c.output[flags], m["format"]);
      EXPECT_EQ("99x50", m["size"]);
      EXPECT_EQ(77u, frame->GetFrameWord());
      // Alpha is compared only if the decoded frame still has it. With flag value 2 it is gone,
      // and counting the fourth byte would lower the PSNR for a reason other than coding loss.
      const bool alpha = Gx_HasAlpha(Memory(frame).gxCode);
      EXPECT_GE(Psnr(SamplesAs(expected, source, alpha), SamplesAs(frame, source, alpha)),
                c.minPsnr);
      char hash[32];
      // Both decoders read the same stream, so their pixels must be identical, not merely close;
      // hence a hash rather than a PSNR.
      std::snprintf(hash, sizeof hash, "%016llx",
                    static_cast<unsigned long long>(PixelHash(Samples(frame))));
      EXPECT_EQ(hash, m["hash"]) << "chunked and whole decodes differ";
    }
  }
  // A byte limit far below the stream's size makes the encoder lower its
  // qualities (from an estimate on a sample, so the stream need not fit it).
  const auto limited = dir / "limited.zf";
  auto [rc, text] = RunProcess(kTool +
                               " encode --codec dct --quality 100 --limit 2000 --format UYVY "
                               "--size 160x96 --pattern zoneplate --out " +
                               limited.string() + " 2>&1");
  ASSERT_EQ(rc, 0) << text;
  const std::vector<uint8_t> bytes = ReadFile(limited);
  // Makes sure that the byte read next, at offset 96 + 17 = 113, lies inside the file.
  ASSERT_GT(bytes.size(), 96u + 24u);
  // The encoder was asked for quality 100, so a smaller value stored here shows that the limit
  // took effect.
  EXPECT_LT(bytes[96 + 17], 100);
  // Twice the limit is allowed, since the estimate does not guarantee the 2000 bytes.
  EXPECT_LT(bytes.size(), 4000u);
  auto [rc2, out] = RunProcess(kTool + " decode " + limited.string());
  EXPECT_EQ(rc2, 0) << out;
  std::filesystem::remove_all(dir);
}
