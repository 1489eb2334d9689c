/*
 * Runs Codec against scripted fake libraries copied into a temporary folder, with the application
 * directory overridden to point there. A script string set inside the loaded libraries picks which
 * call fails or misbehaves, and the tests compare Codec's result and trace with it. A successful
 * load lasts for the whole process, so the first fixture shares one folder and the second starts a
 * fresh process per case. The override has to be in place before Codec's first load.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "codec/h264/H264TestSupport.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "olm/DirectoryRegistry.h"

using h264test::TraceCapture;
using MainConceptH264Codec::Codec;
namespace fs = std::filesystem;

namespace {

const char* kLibraries[] = {"libmc_enc_avc.so", "libmc_dec_avc.so", "libmc_mux_mp4.so"};

// The process id keeps parallel runs apart, and the removal clears leftovers of an earlier process
// with the same id.
fs::path MakeFolder(const char* tag) {
  fs::path dir = fs::temp_directory_path() /
                 ("zel-h264-" + std::string(tag) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void CopyFakes(const fs::path& to, const char* variant = "full") {
  fs::path from = fs::path(ZEL_BINARY_DIR) / "tests" / "fakes" / variant;
  for (const char* name : kLibraries)
    if (fs::exists(from / name))
      fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
}

// Each copy keeps its own script.
void SetScript(const fs::path& dir, const char* script) {
  for (const char* name : kLibraries) {
    // dlopen returns the object already in the process for the same file, so the script reaches
    // the copy Codec uses. The handle stays open: unloading a library that Codec has yet to load
    // would lose its script.
    void* h = ::dlopen((dir / name).c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(h, nullptr) << ::dlerror();
    auto set = reinterpret_cast<void (*)(const char*)>(::dlsym(h, "mcFakeSetScript"));
    ASSERT_NE(set, nullptr);
    set(script);
  }
}

class H264FakeLibrarySdk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sDir = MakeFolder("fakes");
    CopyFakes(sDir);
    Olm::DirectoryRegistry::OverrideDirectory("application", sDir);
  }
  static void TearDownTestSuite() {
    Olm::DirectoryRegistry::OverrideDirectory("application", {});
    std::error_code ec;
    fs::remove_all(sDir, ec);
  }
  // Scripts outlive a test in the loaded libraries. gtest runs TearDown after a failed ASSERT too,
  // so the next test starts with the empty script.
  void TearDown() override { SetScript(sDir, ""); }

  static std::vector<uint8_t> Payload() {
    std::vector<uint8_t> p = h264test::MakePayload(200000, 200000);  // 64 x 48
    return p;
  }
  static fs::path sDir;
};
fs::path H264FakeLibrarySdk::sDir;

TEST_F(H264FakeLibrarySdk, EncoderRefusals) {
  struct Case {
    const char* script;
    Olm::Result start;
    const char* trace;
  };
  const Case cases[] = {
      {"chk=1", H264Payload::kResultSettings,
       "Codec::EncodeStart() g_h264OutVideoChkSettings() Failed! 1"},
      {"new=null", Olm::kResultFailure, "Codec::EncodeStart() g_h264OutVideoNew() Failed! "},
      {"init=fail", Olm::kResultFailure, "Codec::EncodeStart() g_h264OutVideoInit() Failed! 5"},
  };
  H264EncoderSettings s = h264test::MakeSettings(64, 48, 30, 15, 0, 50);
  std::vector<uint8_t> out(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SetScript(sDir, c.script);
    // A new capture per case, since two of them share one result code and only the trace tells
    // which step failed.
    TraceCapture traces;
    Codec codec;
    EXPECT_EQ(codec.EncodeStart(out.data(), 4096, &s), c.start);
    EXPECT_TRUE(traces.Contains(c.trace));
    // Finishing after a refused start is allowed and reports 0 bytes.
    EXPECT_EQ(codec.EncodeFinish(), 0u);
  }
  // Here the start succeeds and the failure shows at the frame call, for planar and packed input
  // alike.
  SetScript(sDir, "put=fail");
  h264test::Frame420 f(64, 48);
  Codec codec;
  ASSERT_EQ(codec.EncodeStart(out.data(), 4096, &s), 0);
  EXPECT_EQ(codec.EncodeFrame420(f.Pointers(), f.strides), Olm::kResultFailure);
  std::vector<uint8_t> packed(64 * 2 * 48);
  EXPECT_EQ(codec.EncodeFrameUYVY(packed.data(), 128), Olm::kResultFailure);
}

TEST_F(H264FakeLibrarySdk, EncoderStreamThroughFake) {
  H264EncoderSettings s = h264test::MakeSettings(64, 48, 30, 15, 0, 50);
  h264test::Frame420 f(64, 48);
  // With 36 bytes set aside, 250 remain: two pieces of 100 leave 50, too few for a third.
  std::vector<uint8_t> out(36 + 250);
  Codec codec;
  ASSERT_EQ(codec.EncodeStart(out.data(), static_cast<uint32_t>(out.size()), &s), 0);
  EXPECT_EQ(codec.EncodeFrame420(f.Pointers(), f.strides), 0);
  EXPECT_EQ(codec.EncodeFrame420(f.Pointers(), f.strides), 0);
  // The third 100-byte piece does not fit: the call that made it fails, and so the payload.
  EXPECT_EQ(codec.EncodeFrame420(f.Pointers(), f.strides), Olm::kResultFailure);
  // The two pieces that did fit are not reported either.
  EXPECT_EQ(codec.EncodeFinish(), 0u);
}

TEST_F(H264FakeLibrarySdk, DecoderBehaviours) {
  struct Case {
    const char* script;
    Olm::Result result;
    const char* trace;
  };
  const Case cases[] = {
      {"", 0, nullptr},
      {"dec=flushonly", 0, nullptr},
      {"dec=notake", Olm::kResultFailure, "No frame was decoded from bit stream"},
      {"dec=size", H264Payload::kResultResolutionChange, "Resolution change not supported"},
      {"dec=fourcc", Olm::kResultFailure, "No frame was decoded from bit stream"},
  };
  std::vector<uint8_t> payload = Payload();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SetScript(sDir, c.script);
    TraceCapture traces;
    Codec codec;
    // Starting works under every script in the table; the faults surface at the frame call.
    ASSERT_EQ(codec.DecodeStart(payload.data(), static_cast<uint32_t>(payload.size())), 0);
    h264test::Frame420 f(64, 48, 8);
    EXPECT_EQ(codec.DecodeFrame420(f.Pointers(), f.strides, 64, 48), c.result);
    if (c.trace) {
      EXPECT_TRUE(traces.Contains(c.trace));
    }
    if (c.result == 0) {
      // Y, then Cb from the record's third plane, Cr from its second.
      EXPECT_EQ(f.At(0, 63, 47), 0x10);
      // Chroma is 32 x 24, so 31, 23 is its last sample and checks that the copy reached the end
      // of the plane.
      EXPECT_EQ(f.At(1, 31, 23), 0x30);
      EXPECT_EQ(f.At(2, 31, 23), 0x20);
      // Byte 64 follows the first row's 64 luma samples and must keep its fill: the copy may not
      // write into the gap between rows.
      EXPECT_EQ(f.planes[0][64], 0xEE);
    }
    codec.DecodeFinish();
  }
  SetScript(sDir, "open=null");
  TraceCapture traces;
  Codec codec;
  EXPECT_EQ(codec.DecodeStart(payload.data(), static_cast<uint32_t>(payload.size())),
            Olm::kResultFailure);
  EXPECT_TRUE(traces.Contains("Codec::DecodeStart() g_h264InVideoStreamOpenEx() Failed!"));
}

TEST_F(H264FakeLibrarySdk, MuxerFailures) {
  std::vector<uint8_t> in(100, 1), out(1000);
  for (const char* script : {"mux=null", "mux=fail"}) {
    SCOPED_TRACE(script);
    SetScript(sDir, script);
    TraceCapture traces;
    uint32_t capacity = 1000;
    EXPECT_EQ(Codec::MP4Mux(in.data(), 100, out.data(), &capacity), Olm::kResultFailure);
    EXPECT_TRUE(traces.Contains(std::string(script) == "mux=null" ? "g_mp4MuxNew() Failed!"
                                                                  : "g_mp4Mux() Failed!"));
  }
}

// H264FakeLibraryLoading happens once per process: each case runs in a fresh one.
class H264FakeLibraryLoading : public ::testing::Test {
 protected:
  // The threadsafe style runs the binary anew for the child. A plain fork would inherit libraries
  // this process had already loaded, and the first load could not be tested.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void ExpectLoads(Olm::Result enc, Olm::Result dec, Olm::Result mux) {
  EXPECT_EQ(Codec::LoadEncoder(), enc);
  EXPECT_EQ(Codec::LoadDecoder(), dec);
  EXPECT_EQ(Codec::LoadMuxer(), mux);
}

// EXPECT failures in the child do not reach the parent, so the exit code carries them. The last
// loads run with the folder already deleted and still give 0, so they cannot depend on the files.
TEST_F(H264FakeLibraryLoading, EmptyFolderFailsThenRetries) {
  EXPECT_EXIT(
      {
        fs::path dir = MakeFolder("empty");
        Olm::DirectoryRegistry::OverrideDirectory("application", dir);
        {
          TraceCapture traces;
          ExpectLoads(H264Payload::kResultEncoderNotLoaded, H264Payload::kResultDecoderNotLoaded,
                      Olm::kResultFailure);
          std::string path = dir.string() + "/lib";
          EXPECT_TRUE(traces.Contains("LoadEncoder() Failed to load codec libraries from " + path +
                                      "mc_enc_avc.so"));
          EXPECT_TRUE(traces.Contains("LoadDecoder() Failed to load codec libraries from " + path +
                                      "mc_dec_avc.so"));
        }
        // A failed load is tried again; a successful one is never repeated.
        CopyFakes(dir);
        ExpectLoads(0, 0, 0);
        fs::remove_all(dir);
        ExpectLoads(0, 0, 0);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The second call must refuse like the first: entry points found before the missing one may not
// make the library count as loaded.
TEST_F(H264FakeLibraryLoading, LibraryLackingAnEntryPointIsRefused) {
  EXPECT_EXIT(
      {
        fs::path dir = MakeFolder("partial");
        CopyFakes(dir, "partial");
        Olm::DirectoryRegistry::OverrideDirectory("application", dir);
        EXPECT_EQ(Codec::LoadEncoder(), H264Payload::kResultEncoderNotLoaded);
        EXPECT_EQ(Codec::LoadEncoder(), H264Payload::kResultEncoderNotLoaded);
        // Nothing was kept: a complete library loads afterwards.
        fs::path complete = MakeFolder("complete");
        CopyFakes(complete);
        Olm::DirectoryRegistry::OverrideDirectory("application", complete);
        EXPECT_EQ(Codec::LoadEncoder(), 0);
        fs::remove_all(dir);
        fs::remove_all(complete);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
