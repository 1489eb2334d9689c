/*
 * Gives the tests access to the fake driver's control table and a small encode client that drives
 * the CUDA and NVENC calls by hand. A client goes through Start, Open, then Submit and Collect for
 * each picture, and Finish. Its handles live in members, and each step relies on those left by the
 * one before. Cuda::Load must have run before Start, which copies the loaded function pointers.
 */
#include "FakeDriverSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace fakedriver {

// The fake driver, opened by full path; the loader finds the same copy by
// name through the search path the test runs with.
const FakeNvidiaControlTable& Control() {
  // Filled once, even if several threads arrive together. A failed load is remembered as null, so
  // later calls throw as well. The library is left open because the table belongs to it.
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

// Builds an NV12 picture: w * h luma bytes, then half as many chroma bytes in interleaved pairs.
// Width and height should be even, since the chroma loops halve them. Luma peaks near 218 + 2 *
// index, so it stays within a byte up to index 18.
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

// The ASSERT macros leave the function at the first failure, so later members may stay null.
// Finish checks each handle for that reason.
void EncodeClient::Start() {
  cu = NVidiaH264Codec::Cuda::GetApi();
  library = dlopen("libnvidia-encode.so.1", RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  auto create = reinterpret_cast<NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST*)>(
      dlsym(library, "NvEncodeAPICreateInstance"));
  ASSERT_NE(create, nullptr);
  // The version has to be set before the call, as the library uses it to tell which layout of the
  // list the caller has.
  nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  ASSERT_EQ(create(&nv), NV_ENC_SUCCESS);
  ASSERT_EQ(cu.CtxCreate(&ctx, 0, 0), CUDA_SUCCESS);
  ASSERT_EQ(cu.CtxPushCurrent(ctx), CUDA_SUCCESS);
}

// Releases in reverse order of creation and passes over whatever was not created, so it also works
// after a Start or Open that stopped halfway.
void EncodeClient::Finish() {
  if (encoder) {
    // Still set if a picture was submitted but not collected.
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
    // The popped context must be the client's own. This fails if Finish runs on another thread
    // than Start or if a push was left unbalanced.
    EXPECT_EQ(popped, ctx);
    EXPECT_EQ(cu.CtxDestroy(ctx), CUDA_SUCCESS);
  }
  // Given back, so a test of the library's unloading in the same process sees it go.
  if (library) dlclose(library);
  library = nullptr;
  // Cleared so that a second Finish finds nothing to release.
  encoder = mapped = registered = bitstream = nullptr;
  surface = 0;
  ctx = nullptr;
}

void EncodeClient::Open(uint32_t width, uint32_t height, uint32_t bitRate) {
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = ctx;
  open.apiVersion = NVENCAPI_VERSION;
  ASSERT_EQ(nv.nvEncOpenEncodeSessionEx(&open, &encoder), NV_ENC_SUCCESS);

  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  ASSERT_EQ(nv.nvEncGetEncodePresetConfigEx(encoder, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                            NV_ENC_TUNING_INFO_HIGH_QUALITY, &preset),
            NV_ENC_SUCCESS);
  // Copied into a member because init keeps a pointer to it, and Reconfigure uses both after this
  // function has returned.
  config = preset.presetCfg;
  config.rcParams.averageBitRate = bitRate;
  // The peak is 1.2 times the average: 1000000 gives 1200000.
  config.rcParams.maxBitRate = bitRate + bitRate / 5;

  init = NV_ENC_INITIALIZE_PARAMS{};
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init.encodeGUID = NV_ENC_CODEC_H264_GUID;
  init.presetGUID = NV_ENC_PRESET_P4_GUID;
  init.encodeWidth = init.darWidth = width;
  init.encodeHeight = init.darHeight = height;
  init.frameRateNum = 30;
  init.frameRateDen = 1;
  // Lets the encoder choose the picture types itself, so Submit does not have to set one.
  init.enablePTD = 1;
  init.encodeConfig = &config;
  // Set to the full surface, so that Reconfigure can later go beyond the opening size without a
  // new session.
  init.maxEncodeWidth = kSurfaceWidth;
  init.maxEncodeHeight = kSurfaceHeight;
  ASSERT_EQ(nv.nvEncInitializeEncoder(encoder, &init), NV_ENC_SUCCESS);

  // One and a half times the height makes room for the NV12 chroma rows below the luma.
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

// Uploads one picture, maps the surface and starts the encode. The encode status is returned
// unchecked, so a test can expect a failure. Collect must follow before the next Submit, or the
// stored mapping is overwritten.
NVENCSTATUS EncodeClient::Submit(const std::vector<uint8_t>& picture, uint32_t w, uint32_t h,
                                 uint32_t flags) {
  std::vector<uint8_t> staging(pitch * kSurfaceHeight * 3 / 2);
  // The picture's rows are tightly packed, while the surface's are pitch bytes apart: at w = 160
  // and pitch 2048, row 1 moves from offset 160 to 2048.
  for (uint32_t y = 0; y < h; ++y) std::memcpy(&staging[y * pitch], &picture[size_t(y) * w], w);
  // Chroma starts below the surface's full height, not below the picture's, because the resource
  // was registered with that height.
  for (uint32_t y = 0; y < h / 2; ++y)
    std::memcpy(&staging[(kSurfaceHeight + y) * pitch], &picture[size_t(w) * h + size_t(y) * w], w);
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

std::vector<uint8_t> EncodeClient::Collect(NV_ENC_PIC_TYPE* type) {
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream;
  std::vector<uint8_t> bytes;
  EXPECT_EQ(nv.nvEncLockBitstream(encoder, &lock), NV_ENC_SUCCESS);
  // Without a pointer there is nothing to copy or unlock. The bytes are copied first, as the
  // pointer holds good just until the unlock.
  if (lock.bitstreamBufferPtr) {
    const auto* p = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
    bytes.assign(p, p + lock.bitstreamSizeInBytes);
    if (type) *type = lock.pictureType;
    EXPECT_EQ(nv.nvEncUnlockBitstream(encoder, bitstream), NV_ENC_SUCCESS);
  }
  EXPECT_EQ(nv.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
  // Keeps Finish from unmapping the same resource twice.
  mapped = nullptr;
  return bytes;
}

NVENCSTATUS EncodeClient::Reconfigure(uint32_t w, uint32_t h, uint32_t bitRate, bool reset) {
  NV_ENC_RECONFIGURE_PARAMS re{};
  re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  // Starts from the opening parameters and changes the size in the copy, so init keeps the first
  // size. The bit rate differs: the copy still points at config, so the new rate reaches the
  // encoder and stays for later calls.
  re.reInitEncodeParams = init;
  re.reInitEncodeParams.encodeWidth = re.reInitEncodeParams.darWidth = w;
  re.reInitEncodeParams.encodeHeight = re.reInitEncodeParams.darHeight = h;
  config.rcParams.averageBitRate = bitRate;
  config.rcParams.maxBitRate = bitRate + bitRate / 5;
  re.resetEncoder = reset;
  // A reset drops the earlier reference pictures, so the next picture has to be an IDR.
  re.forceIDR = reset;
  return nv.nvEncReconfigureEncoder(encoder, &re);
}

}  // namespace fakedriver
