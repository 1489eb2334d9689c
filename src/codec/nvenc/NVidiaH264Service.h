#pragma once
#include <ffnvcodec/nvEncodeAPI.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "Export.h"
#include "codec/nvenc/CudaLoader.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "olm/Module.h"
#include "olm/Result.h"

namespace NVidiaH264Codec {

class Session;

// The encoder library and the function list it filled. Sessions share it, so
// the library stays mapped while a session borrowed before a shutdown lives.
struct ZELMEDIA_EXPORT EncoderAPI {
  EncoderAPI() = default;
  ~EncoderAPI();
  EncoderAPI(const EncoderAPI&) = delete;
  EncoderAPI& operator=(const EncoderAPI&) = delete;

  Olm::Module::Reference module = nullptr;
  NV_ENCODE_API_FUNCTION_LIST functions{};
};

// An accepted device: its CUDA context and the kernel loaded into it. Shared
// by the device's sessions for the same reason as the encoder API.
struct ZELMEDIA_EXPORT DeviceContext {
  DeviceContext(const Cuda::Api& cuda, CUdevice device, CUcontext context)
      : cuda(cuda), device(device), context(context) {}
  ~DeviceContext();
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  Cuda::Api cuda;
  CUdevice device;
  CUcontext context;
  CUmodule module = nullptr;
  CUfunction function = nullptr;
};

// The process-wide hardware-encoder service. State 0 not started, 1 a start
// failed, 2 started.
class ZELMEDIA_EXPORT Service {
 public:
  enum State : uint32_t { kNotStarted = 0, kFailed = 1, kStarted = 2 };
  static constexpr int kMaxDevices = 8;
  static constexpr int kSessionsPerDevice = 4;
  static constexpr int64_t kMaxKernelFileSize = 154112;

  static Service& Instance();

  Olm::Result Start();
  // Back to state 0; always 0. Borrowed sessions are destroyed when given back.
  Olm::Result Shutdown();
  uint32_t GetState() const { return mState.load(std::memory_order_acquire); }

  Olm::Result LoadEncoderAPI();
  Olm::Result InitializeCuda();
  bool GetCapability(void* encoder, uint32_t id, int32_t* out);
  bool ValidateCapabilities(void* encoder);
  Olm::Result LoadKernel(CUcontext context, int32_t index);
  Olm::Result CreateSessions();
  Olm::Result AcquireSession(Session** out);
  void ReleaseSession(Session* session);
  Olm::Result GetCudaContext(CUcontext* out, int32_t index);

  int32_t AcceptedDeviceCount();
  uint32_t FreeSessionCount(int32_t index);
  // The kernel function of a device record, null when none was loaded.
  CUfunction KernelFunction(int32_t index);

 private:
  struct DeviceRecord {
    uint32_t freeCount = 0;
    Session* sessions[kSessionsPerDevice] = {};
    std::shared_ptr<DeviceContext> device;
  };

  Service() = default;
  Session* CreateSession(int32_t index);
  void DestroyFreeSessions();

  std::atomic<uint32_t> mState{kNotStarted};
  moxcore::threads::RecursiveMutex mMutex;
  std::shared_ptr<EncoderAPI> mAPI;
  // Sessions made before the last shutdown carry an older generation.
  uint64_t mGeneration = 1;
  int32_t mAcceptedCount = 0;
  DeviceRecord mDevices[kMaxDevices];
  Cuda::Api mCuda{};
  bool mExitHandlerSet = false;
};

}  // namespace NVidiaH264Codec
