#pragma once
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <vector>

#include "codec/nvenc/CudaLoader.h"
#include "fakes/nvidia/FakeNvidia.h"

namespace fakedriver {

// The fake driver's control table, from the copy the loader also finds.
const FakeNvidiaControlTable& Control();

// An NV12 picture of smooth moving content, packed at its own width.
std::vector<uint8_t> MakePicture(uint32_t w, uint32_t h, int index);

// A client of the fake encoder the way a hardware session uses it: a context
// of its own pushed on the calling thread, one pitched surface the size of the
// largest picture, one output buffer. Needs the driver loaded.
class EncodeClient {
 public:
  static constexpr uint32_t kSurfaceWidth = 1920, kSurfaceHeight = 1088;

  // The function list and the context; gtest failures on error.
  void Start();
  void Open(uint32_t width, uint32_t height, uint32_t bitRate);
  // Copies the picture into the surface, maps it and submits it.
  NVENCSTATUS Submit(const std::vector<uint8_t>& picture, uint32_t w, uint32_t h,
                     uint32_t flags = 0);
  // Locks the output buffer, takes its bytes and gives the input back.
  std::vector<uint8_t> Collect(NV_ENC_PIC_TYPE* type = nullptr);
  NVENCSTATUS Reconfigure(uint32_t w, uint32_t h, uint32_t bitRate, bool reset);
  // Releases whatever is still held, in the order a session would.
  void Finish();

  void* library = nullptr;
  NVidiaH264Codec::Cuda::Api cu{};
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

}  // namespace fakedriver
