/*
 * Exercises the fake CUDA and NVENC libraries directly, so that the encoder tests built on them
 * can rely on what they report. The plain fixture clears the control table and the loader before
 * each test. The encoder fixture adds a client that opens a session, submits NV12 pictures and
 * collects their output one at a time. Tests steer the fake through its script, read its counters
 * through the same table, and decode the collected bytes with libavcodec to compare them with the
 * input. A submission that fails leaves its input mapped, so such tests unmap it by hand before
 * going on.
 */
#include <ffnvcodec/nvEncodeAPI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "FakeDriverSupport.h"

namespace Cuda = NVidiaH264Codec::Cuda;
using fakedriver::Control;
using fakedriver::EncodeClient;
using fakedriver::MakePicture;

namespace {

// Clears the script and the counters before each test, which is why the tests can expect absolute
// call counts such as 1 for cuInit. The loader is reset on both sides, so no test inherits a
// library loaded by another.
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
  // The dynamic linker reads this variable when the process starts, so the directory has to be in
  // the environment before the test binary is launched; setting it here would be too late.
  EXPECT_NE(std::string(path).find(ZEL_FAKE_NVIDIA_DIR), std::string::npos);
  ASSERT_EQ(Cuda::Load(0, 5000), 0);
  EXPECT_EQ(Cuda::DriverVersion(), 11010);
  const Cuda::Api api = Cuda::GetApi();
  // The casts bring differently typed function pointers into one array. A failure prints the index
  // in this order, so "pointer 3" is CtxCreate.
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
  // Read after Load, DriverVersion and GetApi, so a count of one also shows that the two getters
  // do not call the driver again.
  EXPECT_EQ(Control().Calls("cuInit"), 1);
  EXPECT_EQ(Control().Calls("cuDriverGetVersion"), 1);

  // The pointers reach the fake's state.
  CUcontext ctx = nullptr;
  // A pointer that is not null could still lead into another library. Creating a context and
  // seeing the fake's own counter move from 0 to 1 and back rules that out.
  ASSERT_EQ(api.CtxCreate(&ctx, 0, 0), CUDA_SUCCESS);
  EXPECT_EQ(Control().Counters()->contextsAlive, 1);
  EXPECT_EQ(Control().Calls("cuCtxCreate_v2"), 1);
  EXPECT_EQ(api.CtxDestroy(ctx), CUDA_SUCCESS);
  EXPECT_EQ(Control().Counters()->contextsAlive, 0);
}

// One entry per decoded picture, with rows packed at the picture width and no decoder padding. At
// 320 x 240 a luma entry has 76,800 bytes and a chroma entry 38,400.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> luma;
  std::vector<std::vector<uint8_t>> chroma;  // interleaved as in NV12
};

// Each element is one picture's complete output.
Decoded DecodeWithLibavcodec(const std::vector<std::vector<uint8_t>>& pictures) {
  // Sends one packet per picture, takes the frames that are ready after each, then flushes the
  // decoder for the rest. Decode errors do not stop it, so callers must check the number of
  // pictures before indexing the result.
  Decoded out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  auto drain = [&] {
    // The loop ends on any nonzero answer, be it "needs more input", end of stream or an error.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      out.width = frame->width;
      out.height = frame->height;
      std::vector<uint8_t> y(size_t(frame->width) * frame->height);
      // Copied row by row because linesize may be larger than the width.
      for (int r = 0; r < frame->height; ++r)
        std::memcpy(&y[size_t(r) * frame->width], frame->data[0] + r * frame->linesize[0],
                    frame->width);
      out.luma.push_back(std::move(y));
      std::vector<uint8_t> uv(size_t(frame->width) * frame->height / 2);
      for (int r = 0; r < frame->height / 2; ++r)
        for (int x = 0; x < frame->width / 2; ++x) {
          // The decoder delivers the two chroma components in separate planes. They are
          // interleaved here to match the NV12 input: sample x = 3 of a row lands in bytes 6 and
          // 7.
          uv[size_t(r) * frame->width + 2 * x] = frame->data[1][r * frame->linesize[1] + x];
          uv[size_t(r) * frame->width + 2 * x + 1] = frame->data[2][r * frame->linesize[2] + x];
        }
      out.chroma.push_back(std::move(uv));
    }
  };
  for (const auto& p : pictures) {
    // av_new_packet also allocates the zeroed padding that the decoder may read past the data,
    // which a pointer into the vector would not provide.
    av_new_packet(pkt, int(p.size()));
    std::memcpy(pkt->data, p.data(), p.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    drain();
  }
  // A null packet puts the decoder into draining mode, so that frames it still holds for
  // reordering come out in the last drain.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// Peak signal-to-noise ratio in dB over 8-bit samples. Identical data would divide by zero and is
// given 99 instead. An error of 1 in every sample gives about 48 dB, and the 35 dB the tests ask
// for is a mean squared error of about 20.6.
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
  // Offsets come from the decoded size, so the picture must have that size too. At 320 x 240 the
  // NV12 chroma starts at byte 76,800 and is half as long as the luma.
  const size_t pixels = size_t(d.width) * d.height;
  return std::min(PSNR(d.luma[i].data(), picture.data(), pixels),
                  PSNR(d.chroma[i].data(), picture.data() + pixels, pixels / 2));
}

// Looks for a four-byte start code followed by a NAL unit of type 7, a sequence parameter set. The
// type is the low five bits of the header byte, so 0x67 gives 7. The size test comes first to keep
// the indexing in range.
bool StartsWithSequenceHeader(const std::vector<uint8_t>& b) {
  return b.size() > 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && (b[4] & 0x1F) == 7;
}

// Gives each test a started client whose members it uses as its own, and turns every leak into a
// failure: once the client has finished, nothing may be alive and maps and locks must balance.
class FakeDriverEncoderTest : public FakeDriverTest, protected EncodeClient {
 protected:
  void SetUp() override {
    FakeDriverTest::SetUp();
    ASSERT_EQ(Cuda::Load(0, 5000), 0);
    Start();
    EXPECT_EQ(Control().Counters()->librariesLoaded, 1);
  }

  void TearDown() override {
    // Has to run before the counters are compared, since the client's context, session, surface
    // and buffers are alive until then.
    Finish();
    const FakeNvidiaCounters& c = *Control().Counters();
    EXPECT_EQ(c.librariesLoaded, 0);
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
};

TEST_F(FakeDriverEncoderTest, PicturesDecodeCloseToTheSurfaceAcrossAResize) {
  Open(320, 240, 2000000);
  std::vector<std::vector<uint8_t>> first, second, inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(MakePicture(320, 240, i));
    ASSERT_EQ(Submit(inputs.back(), 320, 240, i == 0 ? NV_ENC_PIC_FLAG_FORCEIDR : 0),
              NV_ENC_SUCCESS);
    NV_ENC_PIC_TYPE type{};
    first.push_back(Collect(&type));
    // Only the first picture was forced, so the later ones must be predicted pictures, not IDR.
    EXPECT_EQ(type == NV_ENC_PIC_TYPE_IDR, i == 0) << i;
  }
  EXPECT_TRUE(StartsWithSequenceHeader(first[0]));

  ASSERT_EQ(Reconfigure(640, 480, 3000000, true), NV_ENC_SUCCESS);
  const FakeNvidiaReconfiguration& seen = Control().Counters()->lastReconfiguration;
  EXPECT_EQ(Control().Counters()->reconfigurations, 1);
  EXPECT_EQ(seen.encodeWidth, 640u);
  EXPECT_EQ(seen.encodeHeight, 480u);
  EXPECT_EQ(seen.averageBitRate, 3000000u);
  // The client asks for a maximum of 1.2 times the average: 3,000,000 becomes 3,600,000.
  EXPECT_EQ(seen.maxBitRate, 3600000u);
  EXPECT_EQ(seen.frameRateNum, 30u);
  EXPECT_EQ(seen.resetEncoder, 1u);
  EXPECT_EQ(seen.forceIDR, 1u);
  // The old size no longer fits the running encode.
  EXPECT_EQ(Submit(inputs[0], 320, 240), NV_ENC_ERR_INVALID_PARAM);
  // The refused submission had already mapped its input, and no Collect follows to give it back.
  // Clearing the member keeps Finish from unmapping it a second time.
  EXPECT_EQ(nv.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
  mapped = nullptr;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(MakePicture(640, 480, i));
    const uint32_t flags = i == 0 ? NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS : 0;
    ASSERT_EQ(Submit(inputs.back(), 640, 480, flags), NV_ENC_SUCCESS);
    second.push_back(Collect());
  }
  EXPECT_TRUE(StartsWithSequenceHeader(second[0]));
  // Four pictures before the resize and three after it; the refused one is not counted.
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
  // The first four inputs are the 320 x 240 ones, so the pictures after the resize start at index
  // 4.
  for (int i = 0; i < 3; ++i) EXPECT_GT(PicturePSNR(b, i, inputs[4 + i]), 35.0) << i;
}

TEST_F(FakeDriverEncoderTest, PaddedOutputHasTheScriptedSizeAndStillDecodes) {
  Control().Script()->outputSizePerPicture = 50000;
  Open(320, 240, 2000000);
  std::vector<std::vector<uint8_t>> pictures, inputs;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(MakePicture(320, 240, i));
    ASSERT_EQ(Submit(inputs.back(), 320, 240), NV_ENC_SUCCESS);
    pictures.push_back(Collect());
    // The size is exact, not a minimum, which lets other tests compute how many outputs fit a
    // buffer.
    EXPECT_EQ(pictures.back().size(), 50000u);
  }
  const Decoded d = DecodeWithLibavcodec(pictures);
  ASSERT_EQ(d.luma.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_GT(PicturePSNR(d, i, inputs[i]), 35.0) << i;
}

TEST_F(FakeDriverEncoderTest, HoldBackAnswersNeedMoreInputAtTheStartOfEachSequence) {
  Control().Script()->holdBack = 2;
  Open(320, 240, 2000000);
  const std::vector<uint8_t> picture = MakePicture(320, 240, 0);
  const NVENCSTATUS expected[] = {NV_ENC_ERR_NEED_MORE_INPUT, NV_ENC_ERR_NEED_MORE_INPUT,
                                  NV_ENC_SUCCESS};
  for (NVENCSTATUS e : expected) {
    EXPECT_EQ(Submit(picture, 320, 240), e);
    // The answer concerns only the status: the output can be locked and has bytes after a
    // held-back picture as well.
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

TEST_F(FakeDriverEncoderTest, RecordsWithAnotherVersionWordAreCountedAndRefused) {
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
  // The rest of the record is zero, yet the answer names the version, so the version is what a
  // caller learns about first.
  pic.version = 0x20031310;
  EXPECT_EQ(nv.nvEncEncodePicture(encoder, &pic), NV_ENC_ERR_INVALID_VERSION);
  EXPECT_EQ(Control().Counters()->badVersions, 2);
  EXPECT_STREQ(Control().Counters()->lastBadVersionRecord, "NV_ENC_PIC_PARAMS");

  // Only the version word changes from the refused query, so the success and the unchanged count
  // of 2 are due to it alone.
  caps.version = NV_ENC_CAPS_PARAM_VER;
  EXPECT_EQ(nv.nvEncGetEncodeCaps(encoder, NV_ENC_CODEC_H264_GUID, &caps, &value), NV_ENC_SUCCESS);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(Control().Counters()->badVersions, 2);
}

TEST_F(FakeDriverEncoderTest, TheNamedFunctionFailsOnItsNthCallOnly) {
  Open(320, 240, 2000000);
  const std::vector<uint8_t> picture = MakePicture(320, 240, 0);
  FakeNvidiaScript& script = *Control().Script();
  script.failStatus = NV_ENC_ERR_ENCODER_BUSY;

  std::strcpy(script.failFunction, "nvEncEncodePicture");
  // Calls are counted from the last reset, not from when the script is written, so the number
  // already made is added. With none made so far this gives 2, and the loop sees success, failure,
  // success.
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
  // Collect locks the same buffer again. That is one call past the scripted one, so it succeeds
  // and returns the output.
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
  // The failed call is counted too: three calls, but only two contexts alive.
  EXPECT_EQ(Control().Calls("cuCtxCreate"), 3);
  EXPECT_NE(a, c);
  EXPECT_EQ(Control().Counters()->contextsAlive, 2);

  CUcontext popped = nullptr;
  // Creating contexts has left none on this thread's stack, so there is nothing to pop and the
  // call must fail.
  EXPECT_NE(cu.CtxPopCurrent(&popped), CUDA_SUCCESS);
  ASSERT_EQ(cu.CtxPushCurrent(a), CUDA_SUCCESS);
  // Context a is current on the test's thread, but a new thread starts with an empty stack.
  // Joining at once keeps the captured references valid and the later counter checks free of
  // races.
  std::thread([&] {
    CUcontext other = nullptr;
    EXPECT_NE(cu.CtxPopCurrent(&other), CUDA_SUCCESS);
  }).join();
  EXPECT_EQ(Control().Counters()->currentDepth, 1);
  ASSERT_EQ(cu.CtxPopCurrent(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, a);
  // Popping an empty stack failed twice above, and neither attempt may count as a pop.
  EXPECT_EQ(Control().Counters()->pushes, Control().Counters()->pops);
  EXPECT_EQ(cu.CtxDestroy(a), CUDA_SUCCESS);
  EXPECT_EQ(cu.CtxDestroy(c), CUDA_SUCCESS);
  // The handle was destroyed just before, so a second destruction is refused.
  EXPECT_NE(cu.CtxDestroy(c), CUDA_SUCCESS);
}

}  // namespace
