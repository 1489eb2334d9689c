#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "support/TestFrames.h"

using namespace zeltest;
namespace mt = moxmediatypes;

namespace {

const std::string kTool = std::string(ZEL_BINARY_DIR) + "/tools/zelframe";

// Runs a command in its own process; its standard output and exit status.
std::pair<int, std::string> RunProcess(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 256> buf;
  while (fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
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
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelframe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* format;
    mt::PixelFormat f;
    const char* pattern;
    Pattern p;
  };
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
  auto [rc, text] = RunProcess(kTool + " decode " + (dir / "missing").string() + " 2>/dev/null");
  EXPECT_NE(rc, 0);
  std::filesystem::remove_all(dir);
}
