/*
 * Provides the scaffolding for tests that run the real service against a fake driver library:
 * access to the driver's script and counters, trace capture, the test fixture, and helpers that
 * encode and decode a GOP. The fixture brings service, loader and driver to a known state before a
 * case and checks afterwards that nothing is left alive. Service, trace sink and captured lines
 * are shared by the whole process, so a case must give its sessions back before a reset, and only
 * one trace capture can be active at a time.
 */
#include "ServiceTestSupport.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "codec/h264/MainConceptH264Codec.h"
#include "codec/nvenc/CudaLoader.h"
#include "codec/nvenc/NVidiaH264Service.h"
#include "codec/gop/GOPTestSupport.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxcore/filesupport/CommonDirs.h"
#include "moxcore/trace/Trace.h"
#include "olm/DirectoryRegistry.h"

namespace fakedriver {

namespace {

// Encoders on other threads write trace lines while the test reads them, so each access to gLines
// takes this lock.
std::mutex gLinesMutex;
std::vector<std::string> gLines;

}  // namespace

// Resolved once, on first use; the library is never closed, so the table stays valid for the whole
// run. Nothing can be tested without it, hence the abort.
const FakeNvidiaControlTable& Fake() {
  static const FakeNvidiaControlTable* table = [] {
#ifdef ZEL_FAKE_NVIDIA_DIR
    void* lib = dlopen(ZEL_FAKE_NVIDIA_DIR "/libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
#else
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
#endif
    if (!lib) return static_cast<const FakeNvidiaControlTable*>(nullptr);
    auto control =
        reinterpret_cast<const FakeNvidiaControlTable* (*)()>(dlsym(lib, "FakeNvidiaControl"));
    return control ? control() : nullptr;
  }();
  if (!table) {
    std::fprintf(stderr, "the fake driver's control table is not reachable\n");
    std::abort();
  }
  return *table;
}

// Changes made to device 0 before this call reach every device, those made after it stay on device
// 0. Copies stop at FAKE_NVIDIA_MAX_DEVICES, though the reported count is n.
void SetDevices(int n) {
  FakeNvidiaScript& s = Script();
  for (int i = 1; i < n && i < FAKE_NVIDIA_MAX_DEVICES; ++i) s.devices[i] = s.devices[0];
  s.deviceCount = n;
}

// The script has room for one failing function, so a second call replaces the first.
void FailCall(const char* function, int32_t call, int32_t status) {
  FakeNvidiaScript& s = Script();
  std::snprintf(s.failFunction, sizeof s.failFunction, "%s", function);
  s.failOnCall = call;
  s.failStatus = status;
}

// Old lines are dropped before the sink is installed, so a capture never shows lines from an
// earlier one.
TraceCapture::TraceCapture() {
  {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.clear();
  }
  moxcore::trace::Configure("NVidiaH264Codec=5");
  moxcore::trace::SetSink([](const std::string& category, int, const std::string& line) {
    if (category != "NVidiaH264Codec") return;
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.push_back(line);
  });
}

TraceCapture::~TraceCapture() {
  moxcore::trace::SetSink({});
  moxcore::trace::Configure("");
}

bool TraceCapture::Has(const std::string& text) const {
  for (const auto& l : Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Returns a copy, so the caller can walk the lines while other threads go on tracing.
std::vector<std::string> TraceCapture::Lines() const {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  return gLines;
}

void FakeDriverCase::SetUp() {
  // The service goes down first, while the loader and the driver it may still be using are intact.
  NVidiaH264Codec::Service::Instance().Shutdown();
  NVidiaH264Codec::Cuda::ResetForTesting();
  Fake().Reset();
  // mkdtemp() writes the final name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/zel-fakedriver-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  mExecutableDir = pattern;
  std::filesystem::create_directories(mExecutableDir + "/PTX");
  moxcore::filesupport::commondirs::SetExecutableDirForTesting(mExecutableDir);
}

// Shutdown comes before the checks because the counts only fall to zero with it, so no encoder may
// hold a session here. The checks are non-fatal, so the driver is reset for the next case even
// when one of them fails.
void ResetDriver() {
  NVidiaH264Codec::Service::Instance().Shutdown();
  const FakeNvidiaCounters& c = Counters();
  EXPECT_EQ(c.pushes, c.pops) << "context pushes and pops";
  EXPECT_EQ(c.currentDepth, 0) << "contexts left current";
  EXPECT_EQ(c.maps, c.unmaps) << "input maps and unmaps";
  EXPECT_EQ(c.locks, c.unlocks) << "bitstream locks and unlocks";
  EXPECT_EQ(c.badVersions, 0) << "last record with a wrong version: " << c.lastBadVersionRecord;
  EXPECT_EQ(c.contextsAlive, 0);
  EXPECT_EQ(c.modulesAlive, 0);
  EXPECT_EQ(c.sessionsOpen, 0);
  EXPECT_EQ(c.resourcesRegistered, 0);
  EXPECT_EQ(c.bitstreamBuffersAlive, 0);
  EXPECT_EQ(c.deviceAllocationsAlive, 0);
  EXPECT_EQ(c.hostAllocationsAlive, 0);
  EXPECT_EQ(c.librariesLoaded, 0);
  NVidiaH264Codec::Cuda::ResetForTesting();
  Fake().Reset();
}

void FakeDriverCase::TearDown() {
  ResetDriver();
  moxcore::filesupport::commondirs::SetExecutableDirForTesting("");
  // With an error code remove_all() reports a failure instead of throwing out of the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(mExecutableDir, ignored);
}

void FakeDriverCase::WriteKernelFile(size_t bytes, bool withKernel) {
  std::FILE* f = std::fopen((mExecutableDir + "/PTX/ConvertNV12.ptx").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<char> text(bytes, ' ');
  const std::string head = withKernel ? ".version 7.0\n.entry cuda_kernel_ConvertRGB32fToNV12\n"
                                      : ".version 7.0\n.entry cuda_kernel_Other\n";
  // The header text is followed by blanks up to the wanted size, and is cut short when bytes is
  // smaller than the header.
  std::memcpy(text.data(), head.data(), std::min(bytes, head.size()));
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
}

// The planes point into the frame's own pixels, so they are valid only as long as the returned
// struct holds the frame. If no frame could be made they stay null.
PlanarFrame MakePlanarFrame(int32_t width, int32_t height, int index) {
  PlanarFrame p;
  p.frame = goptest::MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, width, height, index);
  if (!p.frame) return p;
  auto pixels = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(p.frame);
  uint32_t code = Jd::TnPixelFormatToGxPixelFormat(p.frame->GetPixelFormat());
  Gx_GetPlanarBuffers(pixels->GetPixels(), code, width, height, p.planes, p.strides);
  return p;
}

H264EncoderSettings MakeSettings(int32_t width, int32_t height, int32_t gopSize, int32_t bitRate,
                                 int32_t frameRate) {
  H264EncoderSettings s;
  s.width = width;
  s.height = height;
  s.frameRate = frameRate;
  s.gopSize = gopSize;
  s.bitRate = bitRate;
  s.quality = 80;
  s.mode = 2;
  return s;
}

// The payload gets its full capacity first because the encoder writes straight into it, and is
// trimmed to the real size at the end. A failed start returns with finish still at -1; a failed
// frame ends the loop, but EncodeFinish() is still called.
GOP EncodeGOP(NVidiaH264Codec::Encoder& encoder, const H264EncoderSettings& s, int count,
              uint32_t capacity, int firstIndex) {
  GOP g;
  g.payload.resize(capacity);
  g.start = encoder.EncodeStart(g.payload.data(), capacity, &s);
  if (g.start != Olm::kSuccess) return g;
  for (int i = 0; i < count && g.frames == Olm::kSuccess; ++i) {
    g.sources.push_back(MakePlanarFrame(s.width, s.height, firstIndex + i));
    g.frames = encoder.EncodeFrame(g.sources.back().planes, g.sources.back().strides, 0);
  }
  uint32_t total = 0;
  g.finish = encoder.EncodeFinish(&total);
  g.payload.resize(g.finish == Olm::kSuccess ? total : 0);
  return g;
}

void DecodeOnCallerThread() {
  if (MainConceptH264Codec::Codec::LoadDecoder() != 0) return;
  std::string path =
      Olm::DirectoryRegistry::FindDirectory("application").string() + "/libmc_dec_avc.so";
  // RTLD_NOLOAD only finds a library that is already in the process, which is why LoadDecoder()
  // runs first. If a step fails, the decoder keeps its default threading.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return;
  auto set = reinterpret_cast<void (*)(int32_t)>(::dlsym(h, "mcDecoderSetDefaultThreads"));
  if (set) set(1);
  ::dlclose(h);
}

void ExpectDecodesTo(const std::vector<uint8_t>& payload, const std::vector<PlanarFrame>& sources,
                     double floor) {
  Olm::Result failure = 0;
  auto frames = goptest::DecodeGOP(payload, &failure);
  // Fatal, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(frames.size(), sources.size()) << "decoding stopped with " << std::hex << failure;
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_GT(goptest::LumaPSNR(frames[i].Get(), sources[i].frame.Get()), floor) << "frame " << i;
}

}  // namespace fakedriver
