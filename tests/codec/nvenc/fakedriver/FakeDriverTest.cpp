#include <dlfcn.h>
#include <ffnvcodec/nvEncodeAPI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "codec/nvenc/CudaLoader.h"
#include "fakes/nvidia/FakeNvidia.h"

namespace Cuda = NVidiaH264Codec::Cuda;

namespace {

// The fake driver, opened by full path; the loader finds the same copy by
// name through the search path the test runs with.
const FakeNvidiaControlTable& Control() {
  static const FakeNvidiaControlTable* table = [] {
    void* lib = dlopen(ZEL_FAKE_NVIDIA_DIR "/libcuda.so.1", RTLD_NOW);
    EXPECT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<const FakeNvidiaControlTable* (*)()>(
        lib ? dlsym(lib, "FakeNvidiaControl") : nullptr);
    return get ? get() : nullptr;
  }();
  if (!table) throw std::runtime_error("fake driver not loaded");
  return *table;
}

class FakeDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Control().Reset();
    Cuda::ResetForTesting();
  }
  void TearDown() override { Cuda::ResetForTesting(); }
};

TEST_F(FakeDriverTest, LoaderResolvesEveryFunctionThroughTheSearchPath) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(std::string(path).find(ZEL_FAKE_NVIDIA_DIR), std::string::npos);
  ASSERT_EQ(Cuda::Load(0, 5000), 0);
  EXPECT_EQ(Cuda::DriverVersion(), 11010);
  const Cuda::Api api = Cuda::GetApi();
  const void* const pointers[] = {reinterpret_cast<void*>(api.Init),
                                  reinterpret_cast<void*>(api.DeviceGetCount),
                                  reinterpret_cast<void*>(api.DeviceGet),
                                  reinterpret_cast<void*>(api.CtxCreate),
                                  reinterpret_cast<void*>(api.CtxDestroy),
                                  reinterpret_cast<void*>(api.CtxPushCurrent),
                                  reinterpret_cast<void*>(api.CtxPopCurrent),
                                  reinterpret_cast<void*>(api.ModuleLoadDataEx),
                                  reinterpret_cast<void*>(api.ModuleGetFunction),
                                  reinterpret_cast<void*>(api.ModuleUnload),
                                  reinterpret_cast<void*>(api.MemAllocPitch),
                                  reinterpret_cast<void*>(api.MemAllocHost),
                                  reinterpret_cast<void*>(api.MemFree),
                                  reinterpret_cast<void*>(api.MemFreeHost),
                                  reinterpret_cast<void*>(api.MemcpyHtoD),
                                  reinterpret_cast<void*>(api.LaunchKernel)};
  for (size_t i = 0; i < sizeof pointers / sizeof pointers[0]; ++i)
    EXPECT_NE(pointers[i], nullptr) << "pointer " << i;
  EXPECT_EQ(Control().Calls("cuInit"), 1);
  EXPECT_EQ(Control().Calls("cuDriverGetVersion"), 1);

  // The pointers reach the fake's state.
  CUcontext ctx = nullptr;
  ASSERT_EQ(api.CtxCreate(&ctx, 0, 0), CUDA_SUCCESS);
  EXPECT_EQ(Control().Counters()->contextsAlive, 1);
  EXPECT_EQ(Control().Calls("cuCtxCreate_v2"), 1);
  EXPECT_EQ(api.CtxDestroy(ctx), CUDA_SUCCESS);
  EXPECT_EQ(Control().Counters()->contextsAlive, 0);
}

// An NV12 picture of smooth moving content, packed at its own width.
std::vector<uint8_t> MakePicture(uint32_t w, uint32_t h, int index) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p[size_t(y) * w + x] = uint8_t(40 + (x * 120 / w) + (y * 60 / h) + index * 2);
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      p[size_t(w) * h + size_t(y) * w + 2 * x] = uint8_t(100 + x * 40 / w);
      p[size_t(w) * h + size_t(y) * w + 2 * x + 1] = uint8_t(150 - y * 40 / h);
    }
  return p;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> luma;
  std::vector<std::vector<uint8_t>> chroma;  // interleaved as in NV12
};

// Each element is one picture's complete output.
Decoded DecodeWithLibavcodec(const std::vector<std::vector<uint8_t>>& pictures) {
  Decoded out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      out.width = frame->width;
      out.height = frame->height;
      std::vector<uint8_t> y(size_t(frame->width) * frame->height);
      for (int r = 0; r < frame->height; ++r)
        std::memcpy(&y[size_t(r) * frame->width], frame->data[0] + r * frame->linesize[0],
                    frame->width);
      out.luma.push_back(std::move(y));
      std::vector<uint8_t> uv(size_t(frame->width) * frame->height / 2);
      for (int r = 0; r < frame->height / 2; ++r)
        for (int x = 0; x < frame->width / 2; ++x) {
          uv[size_t(r) * frame->width + 2 * x] = frame->data[1][r * frame->linesize[1] + x];
          uv[size_t(r) * frame->width + 2 * x + 1] = frame->data[2][r * frame->linesize[2] + x];
        }
      out.chroma.push_back(std::move(uv));
    }
  };
  for (const auto& p : pictures) {
    av_new_packet(pkt, int(p.size()));
    std::memcpy(pkt->data, p.data(), p.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

double PSNR(const uint8_t* decoded, const uint8_t* picture, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const double d = double(decoded[i]) - picture[i];
    sum += d * d;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * pixels / sum);
}

// The lower of the luma and chroma PSNR of picture i of a w x h decode.
double PicturePSNR(const Decoded& d, size_t i, const std::vector<uint8_t>& picture) {
  const size_t pixels = size_t(d.width) * d.height;
  return std::min(PSNR(d.luma[i].data(), picture.data(), pixels),
                  PSNR(d.chroma[i].data(), picture.data() + pixels, pixels / 2));
}

bool StartsWithSequenceHeader(const std::vector<uint8_t>& b) {
  return b.size() > 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && (b[4] & 0x1F) == 7;
}

// A client of the fake encoder the way a hardware session uses it: one pitched
// surface the size of the largest picture, one output buffer.
class FakeEncoderTest : public FakeDriverTest {
 protected:
  static constexpr uint32_t kSurfaceWidth = 1920, kSurfaceHeight = 1088;

  void SetUp() override {
    FakeDriverTest::SetUp();
    ASSERT_EQ(Cuda::Load(0, 5000), 0);
    cu = Cuda::GetApi();
    void* lib = dlopen("libnvidia-encode.so.1", RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST*)>(
        dlsym(lib, "NvEncodeAPICreateInstance"));
    ASSERT_NE(create, nullptr);
    nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(create(&nv), NV_ENC_SUCCESS);
    ASSERT_EQ(cu.CtxCreate(&ctx, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.CtxPushCurrent(ctx), CUDA_SUCCESS);
  }

  void TearDown() override {
    if (encoder) {
      if (mapped) {
        EXPECT_EQ(nv.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
      }
      if (registered) {
        EXPECT_EQ(nv.nvEncUnregisterResource(encoder, registered), NV_ENC_SUCCESS);
      }
      if (bitstream) {
        EXPECT_EQ(nv.nvEncDestroyBitstreamBuffer(encoder, bitstream), NV_ENC_SUCCESS);
      }
      EXPECT_EQ(nv.nvEncDestroyEncoder(encoder), NV_ENC_SUCCESS);
    }
    if (surface) {
      EXPECT_EQ(cu.MemFree(surface), CUDA_SUCCESS);
    }
    if (ctx) {
      CUcontext popped = nullptr;
      EXPECT_EQ(cu.CtxPopCurrent(&popped), CUDA_SUCCESS);
      EXPECT_EQ(popped, ctx);
      EXPECT_EQ(cu.CtxDestroy(ctx), CUDA_SUCCESS);
    }
    const FakeNvidiaCounters& c = *Control().Counters();
    EXPECT_EQ(c.contextsAlive, 0);
    EXPECT_EQ(c.currentDepth, 0);
    EXPECT_EQ(c.sessionsOpen, 0);
    EXPECT_EQ(c.deviceAllocationsAlive, 0);
    EXPECT_EQ(c.resourcesRegistered, 0);
    EXPECT_EQ(c.bitstreamBuffersAlive, 0);
    EXPECT_EQ(c.maps, c.unmaps);
    EXPECT_EQ(c.locks, c.unlocks);
    FakeDriverTest::TearDown();
  }

  void Open(uint32_t width, uint32_t height, uint32_t bitRate) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    open.device = ctx;
    open.apiVersion = NVENCAPI_VERSION;
    ASSERT_EQ(nv.nvEncOpenEncodeSessionEx(&open, &encoder), NV_ENC_SUCCESS);

    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    ASSERT_EQ(
        nv.nvEncGetEncodePresetConfigEx(encoder, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                        NV_ENC_TUNING_INFO_HIGH_QUALITY, &preset),
        NV_ENC_SUCCESS);
    config = preset.presetCfg;
    config.rcParams.averageBitRate = bitRate;
    config.rcParams.maxBitRate = bitRate + bitRate / 5;

    init = NV_ENC_INITIALIZE_PARAMS{};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = NV_ENC_CODEC_H264_GUID;
    init.presetGUID = NV_ENC_PRESET_P4_GUID;
    init.encodeWidth = init.darWidth = width;
    init.encodeHeight = init.darHeight = height;
    init.frameRateNum = 30;
    init.frameRateDen = 1;
    init.enablePTD = 1;
    init.encodeConfig = &config;
    init.maxEncodeWidth = kSurfaceWidth;
    init.maxEncodeHeight = kSurfaceHeight;
    ASSERT_EQ(nv.nvEncInitializeEncoder(encoder, &init), NV_ENC_SUCCESS);

    ASSERT_EQ(cu.MemAllocPitch(&surface, &pitch, kSurfaceWidth, kSurfaceHeight * 3 / 2, 16),
              CUDA_SUCCESS);
    EXPECT_EQ(pitch, 2048u);
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    reg.width = kSurfaceWidth;
    reg.height = kSurfaceHeight;
    reg.pitch = uint32_t(pitch);
    reg.resourceToRegister = reinterpret_cast<void*>(surface);
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
    ASSERT_EQ(nv.nvEncRegisterResource(encoder, &reg), NV_ENC_SUCCESS);
    registered = reg.registeredResource;

    NV_ENC_CREATE_BITSTREAM_BUFFER buffer{};
    buffer.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    buffer.size = 1 << 20;
    ASSERT_EQ(nv.nvEncCreateBitstreamBuffer(encoder, &buffer), NV_ENC_SUCCESS);
    bitstream = buffer.bitstreamBuffer;
  }

  // Copies the picture into the surface, maps it and submits it.
  NVENCSTATUS Submit(const std::vector<uint8_t>& picture, uint32_t w, uint32_t h,
                     uint32_t flags = 0) {
    std::vector<uint8_t> staging(pitch * kSurfaceHeight * 3 / 2);
    for (uint32_t y = 0; y < h; ++y) std::memcpy(&staging[y * pitch], &picture[size_t(y) * w], w);
    for (uint32_t y = 0; y < h / 2; ++y)
      std::memcpy(&staging[(kSurfaceHeight + y) * pitch], &picture[size_t(w) * h + size_t(y) * w],
                  w);
    EXPECT_EQ(cu.MemcpyHtoD(surface, staging.data(), staging.size()), CUDA_SUCCESS);
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = registered;
    EXPECT_EQ(nv.nvEncMapInputResource(encoder, &map), NV_ENC_SUCCESS);
    mapped = map.mappedResource;
    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = w;
    pic.inputHeight = h;
    pic.inputPitch = uint32_t(pitch);
    pic.encodePicFlags = flags;
    pic.inputBuffer = mapped;
    pic.outputBitstream = bitstream;
    pic.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    return nv.nvEncEncodePicture(encoder, &pic);
  }

  // Locks the output buffer, takes its bytes and gives the input back.
  std::vector<uint8_t> Collect(NV_ENC_PIC_TYPE* type = nullptr) {
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = bitstream;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(nv.nvEncLockBitstream(encoder, &lock), NV_ENC_SUCCESS);
    if (lock.bitstreamBufferPtr) {
      const auto* p = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
      bytes.assign(p, p + lock.bitstreamSizeInBytes);
      if (type) *type = lock.pictureType;
      EXPECT_EQ(nv.nvEncUnlockBitstream(encoder, bitstream), NV_ENC_SUCCESS);
    }
    EXPECT_EQ(nv.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
    mapped = nullptr;
    return bytes;
  }

  NVENCSTATUS Reconfigure(uint32_t w, uint32_t h, uint32_t bitRate, bool reset) {
    NV_ENC_RECONFIGURE_PARAMS re{};
    re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    re.reInitEncodeParams = init;
    re.reInitEncodeParams.encodeWidth = re.reInitEncodeParams.darWidth = w;
    re.reInitEncodeParams.encodeHeight = re.reInitEncodeParams.darHeight = h;
    config.rcParams.averageBitRate = bitRate;
    config.rcParams.maxBitRate = bitRate + bitRate / 5;
    re.resetEncoder = reset;
    re.forceIDR = reset;
    return nv.nvEncReconfigureEncoder(encoder, &re);
  }

  Cuda::Api cu{};
  NV_ENCODE_API_FUNCTION_LIST nv{};
  CUcontext ctx = nullptr;
  void* encoder = nullptr;
  NV_ENC_CONFIG config{};
  NV_ENC_INITIALIZE_PARAMS init{};
  CUdeviceptr surface = 0;
  size_t pitch = 0;
  NV_ENC_REGISTERED_PTR registered = nullptr;
  NV_ENC_OUTPUT_PTR bitstream = nullptr;
  NV_ENC_INPUT_PTR mapped = nullptr;
};

TEST_F(FakeEncoderTest, PicturesDecodeCloseToTheSurfaceAcrossAResize) {
  Open(320, 240, 2000000);
  std::vector<std::vector<uint8_t>> first, second, inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(MakePicture(320, 240, i));
    ASSERT_EQ(Submit(inputs.back(), 320, 240, i == 0 ? NV_ENC_PIC_FLAG_FORCEIDR : 0),
              NV_ENC_SUCCESS);
    NV_ENC_PIC_TYPE type{};
    first.push_back(Collect(&type));
    EXPECT_EQ(type == NV_ENC_PIC_TYPE_IDR, i == 0) << i;
  }
  EXPECT_TRUE(StartsWithSequenceHeader(first[0]));

  ASSERT_EQ(Reconfigure(640, 480, 3000000, true), NV_ENC_SUCCESS);
  const FakeNvidiaReconfiguration& seen = Control().Counters()->lastReconfiguration;
  EXPECT_EQ(Control().Counters()->reconfigurations, 1);
  EXPECT_EQ(seen.encodeWidth, 640u);
  EXPECT_EQ(seen.encodeHeight, 480u);
  EXPECT_EQ(seen.averageBitRate, 3000000u);
  EXPECT_EQ(seen.maxBitRate, 3600000u);
  EXPECT_EQ(seen.frameRateNum, 30u);
  EXPECT_EQ(seen.resetEncoder, 1u);
  EXPECT_EQ(seen.forceIDR, 1u);
  // The old size no longer fits the running encode.
  EXPECT_EQ(Submit(inputs[0], 320, 240), NV_ENC_ERR_INVALID_PARAM);
  EXPECT_EQ(nv.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
  mapped = nullptr;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(MakePicture(640, 480, i));
    const uint32_t flags = i == 0 ? NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS : 0;
    ASSERT_EQ(Submit(inputs.back(), 640, 480, flags), NV_ENC_SUCCESS);
    second.push_back(Collect());
  }
  EXPECT_TRUE(StartsWithSequenceHeader(second[0]));
  EXPECT_EQ(Control().Counters()->picturesEncoded, 7);

  const Decoded a = DecodeWithLibavcodec(first);
  ASSERT_EQ(a.luma.size(), 4u);
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 240);
  for (int i = 0; i < 4; ++i) EXPECT_GT(PicturePSNR(a, i, inputs[i]), 35.0) << i;
  // The stream after the resize stands on its own.
  const Decoded b = DecodeWithLibavcodec(second);
  ASSERT_EQ(b.luma.size(), 3u);
  EXPECT_EQ(b.width, 640);
  EXPECT_EQ(b.height, 480);
  for (int i = 0; i < 3; ++i) EXPECT_GT(PicturePSNR(b, i, inputs[4 + i]), 35.0) << i;
}

TEST_F(FakeEncoderTest, PaddedOutputHasTheScriptedSizeAndStillDecodes) {
  Control().Script()->outputSizePerPicture = 50000;
  Open(320, 240, 2000000);
  std::vector<std::vector<uint8_t>> pictures, inputs;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(MakePicture(320, 240, i));
    ASSERT_EQ(Submit(inputs.back(), 320, 240), NV_ENC_SUCCESS);
    pictures.push_back(Collect());
    EXPECT_EQ(pictures.back().size(), 50000u);
  }
  const Decoded d = DecodeWithLibavcodec(pictures);
  ASSERT_EQ(d.luma.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_GT(PicturePSNR(d, i, inputs[i]), 35.0) << i;
}

TEST_F(FakeEncoderTest, HoldBackAnswersNeedMoreInputAtTheStartOfEachSequence) {
  Control().Script()->holdBack = 2;
  Open(320, 240, 2000000);
  const std::vector<uint8_t> picture = MakePicture(320, 240, 0);
  const NVENCSTATUS expected[] = {NV_ENC_ERR_NEED_MORE_INPUT, NV_ENC_ERR_NEED_MORE_INPUT,
                                  NV_ENC_SUCCESS};
  for (NVENCSTATUS e : expected) {
    EXPECT_EQ(Submit(picture, 320, 240), e);
    EXPECT_FALSE(Collect().empty());
  }
  // A reconfiguration without reset continues the sequence; one with reset starts anew.
  ASSERT_EQ(Reconfigure(320, 240, 2500000, false), NV_ENC_SUCCESS);
  EXPECT_EQ(Submit(picture, 320, 240), NV_ENC_SUCCESS);
  Collect();
  ASSERT_EQ(Reconfigure(320, 240, 2500000, true), NV_ENC_SUCCESS);
  EXPECT_EQ(Submit(picture, 320, 240), NV_ENC_ERR_NEED_MORE_INPUT);
  Collect();
}

TEST_F(FakeEncoderTest, RecordsWithAnotherVersionWordAreCountedAndRefused) {
  Open(320, 240, 2000000);
  // Version words of the API the records were first written for.
  NV_ENC_CAPS_PARAM caps{};
  caps.version = 0x20010100;
  caps.capsToQuery = NV_ENC_CAPS_NUM_MAX_BFRAMES;
  int value = 0;
  EXPECT_EQ(nv.nvEncGetEncodeCaps(encoder, NV_ENC_CODEC_H264_GUID, &caps, &value),
            NV_ENC_ERR_INVALID_VERSION);
  EXPECT_EQ(Control().Counters()->badVersions, 1);
  EXPECT_STREQ(Control().Counters()->lastBadVersionRecord, "NV_ENC_CAPS_PARAM");

  NV_ENC_PIC_PARAMS pic{};
  pic.version = 0x20031310;
  EXPECT_EQ(nv.nvEncEncodePicture(encoder, &pic), NV_ENC_ERR_INVALID_VERSION);
  EXPECT_EQ(Control().Counters()->badVersions, 2);
  EXPECT_STREQ(Control().Counters()->lastBadVersionRecord, "NV_ENC_PIC_PARAMS");

  caps.version = NV_ENC_CAPS_PARAM_VER;
  EXPECT_EQ(nv.nvEncGetEncodeCaps(encoder, NV_ENC_CODEC_H264_GUID, &caps, &value), NV_ENC_SUCCESS);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(Control().Counters()->badVersions, 2);
}

TEST_F(FakeEncoderTest, TheNamedFunctionFailsOnItsNthCallOnly) {
  Open(320, 240, 2000000);
  const std::vector<uint8_t> picture = MakePicture(320, 240, 0);
  FakeNvidiaScript& script = *Control().Script();
  script.failStatus = NV_ENC_ERR_ENCODER_BUSY;

  std::strcpy(script.failFunction, "nvEncEncodePicture");
  script.failOnCall = Control().Calls("nvEncEncodePicture") + 2;
  for (int call = 1; call <= 3; ++call) {
    const NVENCSTATUS s = Submit(picture, 320, 240);
    EXPECT_EQ(s, call == 2 ? NV_ENC_ERR_ENCODER_BUSY : NV_ENC_SUCCESS) << call;
    if (s == NV_ENC_SUCCESS) {
      EXPECT_FALSE(Collect().empty());
    } else {
      EXPECT_EQ(nv.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
      mapped = nullptr;
    }
  }

  // A failed lock leaves the picture's output in its buffer for the next lock.
  std::strcpy(script.failFunction, "nvEncLockBitstream");
  script.failOnCall = Control().Calls("nvEncLockBitstream") + 1;
  ASSERT_EQ(Submit(picture, 320, 240), NV_ENC_SUCCESS);
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream;
  EXPECT_EQ(nv.nvEncLockBitstream(encoder, &lock), NV_ENC_ERR_ENCODER_BUSY);
  EXPECT_FALSE(Collect().empty());
  script.failFunction[0] = 0;
}

TEST_F(FakeDriverTest, DriverCallsFailOnScriptAndContextStacksArePerThread) {
  ASSERT_EQ(Cuda::Load(0, 5000), 0);
  const Cuda::Api cu = Cuda::GetApi();
  FakeNvidiaScript& script = *Control().Script();
  // Either name of a versioned function names the same counter.
  std::strcpy(script.failFunction, "cuCtxCreate_v2");
  script.failOnCall = 2;
  script.failStatus = 999;
  CUcontext a = nullptr, b = nullptr, c = nullptr;
  EXPECT_EQ(cu.CtxCreate(&a, 0, 0), CUDA_SUCCESS);
  EXPECT_EQ(cu.CtxCreate(&b, 0, 0), CUresult(999));
  EXPECT_EQ(cu.CtxCreate(&c, 0, 0), CUDA_SUCCESS);
  EXPECT_EQ(Control().Calls("cuCtxCreate"), 3);
  EXPECT_NE(a, c);
  EXPECT_EQ(Control().Counters()->contextsAlive, 2);

  CUcontext popped = nullptr;
  EXPECT_NE(cu.CtxPopCurrent(&popped), CUDA_SUCCESS);
  ASSERT_EQ(cu.CtxPushCurrent(a), CUDA_SUCCESS);
  std::thread([&] {
    CUcontext other = nullptr;
    EXPECT_NE(cu.CtxPopCurrent(&other), CUDA_SUCCESS);
  }).join();
  EXPECT_EQ(Control().Counters()->currentDepth, 1);
  ASSERT_EQ(cu.CtxPopCurrent(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, a);
  EXPECT_EQ(Control().Counters()->pushes, Control().Counters()->pops);
  EXPECT_EQ(cu.CtxDestroy(a), CUDA_SUCCESS);
  EXPECT_EQ(cu.CtxDestroy(c), CUDA_SUCCESS);
  EXPECT_NE(cu.CtxDestroy(c), CUDA_SUCCESS);
}

}  // namespace
