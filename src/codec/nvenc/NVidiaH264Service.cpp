/*
 * Starts the hardware encoder once per process and keeps a pool of ready sessions for each usable
 * device. Start loads the encoder library, then accepts CUDA devices that pass a capability probe,
 * then fills the pools; each step needs the result of the one before. AcquireSession and
 * ReleaseSession move sessions between the pools and their borrowers under one mutex. Shutdown
 * empties the pools, and a generation number tells sessions borrowed before it from those of a
 * later start. The library and the contexts are shared pointers, so they outlive the service's own
 * use while a borrowed session still needs them.
 */
#include "codec/nvenc/NVidiaH264Service.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "codec/CodecTrace.h"
#include "codec/nvenc/NVidiaH264Results.h"
#include "codec/nvenc/NVidiaH264Session.h"
#include "moxcore/filesupport/CommonDirs.h"
#include "moxcore/trace/Trace.h"
#include "olm/File.h"

namespace NVidiaH264Codec {

namespace {

constexpr const char* kCategory = "NVidiaH264Codec";
constexpr const char* kEncoderLibrary = "libnvidia-encode.so.1";
constexpr const char* kKernelFile = "/PTX/ConvertNV12.ptx";
constexpr const char* kKernelName = "cuda_kernel_ConvertRGB32fToNV12";
constexpr int32_t kCudaApiVersion = 5000;
// Chooses the trace text in GetCapability and nothing more; the query counts as failed either way.
constexpr int32_t kStatusUnsupportedCapability = NV_ENC_ERR_UNSUPPORTED_PARAM;

using CreateInstanceFunction = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

void ShutdownAtExit() { Service::Instance().Shutdown(); }

}  // namespace

// Runs when the last holder lets go. Sessions hold a share too, so the library is not unmapped
// while one of them may still call through the function list.
EncoderAPI::~EncoderAPI() {
  if (module) Olm::Module::Unload(module);
}

// The module goes before its context, with that context current while it is unloaded. The function
// table is a member of this object, so this still works after the service has shut down.
DeviceContext::~DeviceContext() {
  if (module && cuda.ModuleUnload) {
    if (cuda.CtxPushCurrent && cuda.CtxPushCurrent(context) == CUDA_SUCCESS) {
      cuda.ModuleUnload(module);
      CUcontext popped = nullptr;
      cuda.CtxPopCurrent(&popped);
    } else {
      cuda.ModuleUnload(module);
    }
  }
  if (context && cuda.CtxDestroy) cuda.CtxDestroy(context);
}

// The object is never deleted, so the exit handler and encoders destroyed late in the process
// still find a live mutex and state.
Service& Service::Instance() {
  static Service* s = new Service();
  return *s;
}

// The state is read once without the lock for the common case and again under it, because another
// thread may have finished the start in between. A failure sticks: later calls do not try again
// until Shutdown has run.
Olm::Result Service::Start() {
  if (GetState() == kStarted) return Olm::kSuccess;
  moxcore::threads::RecursiveMutexLock lock(mMutex, "NVidiaH264Codec::Service::Start");
  switch (GetState()) {
    case kStarted:
      return Olm::kSuccess;
    case kFailed:
      return kResultStartFailedBefore;
    default:
      break;
  }
  Olm::Result r = LoadEncoderAPI();
  if (r == Olm::kSuccess) r = InitializeCuda();
  if (r == Olm::kSuccess) r = CreateSessions();
  // Registered once the driver libraries are mapped, so it runs before their
  // own teardown at exit.
  if (mAPI && !mExitHandlerSet) mExitHandlerSet = std::atexit(ShutdownAtExit) == 0;
  // Stored last and with release order, which pairs with the acquire load in GetState: a thread
  // that sees kStarted without taking the lock also sees the finished setup.
  mState.store(r == Olm::kSuccess ? kStarted : kFailed, std::memory_order_release);
  return r;
}

// Entries below freeCount are the ones the pool owns. Borrowed sessions are not in the array and
// stay with their borrower until ReleaseSession.
void Service::DestroyFreeSessions() {
  for (int32_t i = 0; i < kMaxDevices; ++i) {
    DeviceRecord& d = mDevices[i];
    for (uint32_t k = 0; k < d.freeCount; ++k) {
      delete d.sessions[k];
      d.sessions[k] = nullptr;
    }
    d.freeCount = 0;
  }
}

// Also clears a failed start, so Start may be tried again afterwards. A second call finds
// kNotStarted and changes nothing.
Olm::Result Service::Shutdown() {
  moxcore::threads::RecursiveMutexLock lock(mMutex, "NVidiaH264Codec::Service::Shutdown");
  if (GetState() != kNotStarted) {
    DestroyFreeSessions();
    // A context and the library go with their last borrowed session.
    for (DeviceRecord& d : mDevices) d.device.reset();
    mAcceptedCount = 0;
    mAPI.reset();
    // A session made under generation 1 and given back after this step meets generation 2, so
    // ReleaseSession deletes it and does not put it into a new pool.
    ++mGeneration;
    mState.store(kNotStarted, std::memory_order_release);
  }
  return Olm::kSuccess;
}

Olm::Result Service::LoadEncoderAPI() {
  auto api = std::shared_ptr<EncoderAPI>(new (std::nothrow) EncoderAPI());
  if (!api) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::LoadEncoderAPI",
                           "Failed to allocate function list");
    return kResultEncoderAPI;
  }
  Olm::Module::Reference handle = nullptr;
  if (Olm::Module::Load(kEncoderLibrary, &handle) != Olm::kSuccess) return kResultNoEncoderLibrary;
  // Stored before anything else can fail, so the destructor unloads the library on the paths that
  // drop the object.
  api->module = handle;
  ::dlerror();
  auto create = reinterpret_cast<CreateInstanceFunction>(
      Olm::Module::GetProcAddress(handle, "NvEncodeAPICreateInstance"));
  if (!create) {
    // The error state was cleared before the lookup, so a text found here belongs to this lookup.
    const char* why = ::dlerror();
    ZEL_CODEC_METHOD_TRACE(
        kCategory, 0, "Service::LoadEncoderAPI",
        "GetProcAddress() Failed! " << (why ? why : "NvEncodeAPICreateInstance"));
    // Keeping it also lets Start register the exit handler after a failed start.
    mAPI = api;
    return kResultEncoderAPI;
  }
  // The driver checks the structure version on entry, so it must be set before the call.
  api->functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  NVENCSTATUS s = create(&api->functions);
  // Kept even when refused: a failed start releases only at shutdown.
  mAPI = api;
  if (s != NV_ENC_SUCCESS) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::LoadEncoderAPI",
                           "nvEncodeAPICreateInstance() Failed! " << int(s));
    return kResultEncoderAPI;
  }
  return Olm::kSuccess;
}

// Accepted devices get consecutive indices that need not match the driver's ordinals: if ordinal 0
// is refused and 1 and 2 pass, they become indices 0 and 1. A device that fails a step is skipped
// without failing the start.
Olm::Result Service::InitializeCuda() {
  mAcceptedCount = 0;
  if (Cuda::Load(0, kCudaApiVersion) != 0) return kResultCudaInit;
  mCuda = Cuda::GetApi();
  // These are needed to set up a device. The module functions are tested in LoadKernel, because a
  // device can encode without them.
  if (!mCuda.DeviceGetCount || !mCuda.DeviceGet || !mCuda.CtxCreate || !mCuda.CtxDestroy ||
      !mCuda.CtxPushCurrent || !mCuda.CtxPopCurrent)
    return kResultCudaInit;

  int count = 0;
  if (mCuda.DeviceGetCount(&count) != CUDA_SUCCESS) return kResultDeviceCount;
  if (count < 1) return kResultNoDevice;

  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  for (int ordinal = 0; ordinal < count && mAcceptedCount < kMaxDevices; ++ordinal) {
    CUdevice device = 0;
    if (mCuda.DeviceGet(&device, ordinal) != CUDA_SUCCESS) continue;
    CUcontext context = nullptr;
    if (mCuda.CtxCreate(&context, 0, device) != CUDA_SUCCESS) continue;

    // This encoder session is a probe for the capability queries and is destroyed right after
    // them. Pooled sessions open their own later.
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    open.device = context;
    open.apiVersion = NVENCAPI_VERSION;
    void* encoder = nullptr;
    if (!f.nvEncOpenEncodeSessionEx ||
        f.nvEncOpenEncodeSessionEx(&open, &encoder) != NV_ENC_SUCCESS) {
      // A failed open may still have made a session that only destroying frees.
      if (encoder && f.nvEncDestroyEncoder) f.nvEncDestroyEncoder(encoder);
      mCuda.CtxDestroy(context);
      continue;
    }
    bool capable = ValidateCapabilities(encoder);
    if (f.nvEncDestroyEncoder) f.nvEncDestroyEncoder(encoder);
    if (!capable) {
      mCuda.CtxDestroy(context);
      continue;
    }
    // The driver made the new context current on this thread; every later use
    // pushes it, so it must not stay on the caller's stack.
    CUcontext top = nullptr;
    // A popped context other than the new one belongs to the caller and is pushed back.
    if (mCuda.CtxPopCurrent(&top) == CUDA_SUCCESS && top != context) mCuda.CtxPushCurrent(top);

    const int32_t index = mAcceptedCount;
    auto record =
        std::shared_ptr<DeviceContext>(new (std::nothrow) DeviceContext(mCuda, device, context));
    if (!record) {
      // No DeviceContext exists to own the context, so it has to be destroyed by hand.
      mCuda.CtxDestroy(context);
      continue;
    }
    mDevices[index].device = record;
    mDevices[index].freeCount = 0;
    ++mAcceptedCount;
    // A missing kernel leaves the device usable for encoding.
    LoadKernel(context, index);
  }
  // Without a device no encode can ever run: the factory must fall back.
  if (mAcceptedCount == 0) return kResultNoDevice;
  return Olm::kSuccess;
}

// Writes *out on success and leaves it alone otherwise. A missing query function is turned into an
// error status and takes the same failure path.
bool Service::GetCapability(void* encoder, uint32_t id, int32_t* out) {
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  NV_ENC_CAPS_PARAM param{};
  param.version = NV_ENC_CAPS_PARAM_VER;
  param.capsToQuery = static_cast<NV_ENC_CAPS>(id);
  int value = 0;
  NVENCSTATUS s = f.nvEncGetEncodeCaps
                      ? f.nvEncGetEncodeCaps(encoder, NV_ENC_CODEC_H264_GUID, &param, &value)
                      : NV_ENC_ERR_INVALID_PTR;
  if (s == NV_ENC_SUCCESS) {
    *out = value;
    return true;
  }
  if (s == kStatusUnsupportedCapability) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::GetCapability", "Capability unsupported " << id);
  } else {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::GetCapability",
                           "nvEncGetEncodeCaps() Failed! " << int(s));
  }
  return false;
}

// A device must answer all six queries, although the field encoding value itself is not compared.
// Two B-frames are required because sessions encode with a frameIntervalP of 3, and the two change
// capabilities because Session::Reconfigure sets a new size and bit rate for a GOP.
bool Service::ValidateCapabilities(void* encoder) {
  int32_t bFrames = 0, fieldEncoding = 0, maxWidth = 0, maxHeight = 0, resolutionChange = 0,
          rateChange = 0;
  if (!GetCapability(encoder, NV_ENC_CAPS_NUM_MAX_BFRAMES, &bFrames) ||
      !GetCapability(encoder, NV_ENC_CAPS_SUPPORT_FIELD_ENCODING, &fieldEncoding) ||
      !GetCapability(encoder, NV_ENC_CAPS_WIDTH_MAX, &maxWidth) ||
      !GetCapability(encoder, NV_ENC_CAPS_HEIGHT_MAX, &maxHeight) ||
      !GetCapability(encoder, NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE, &resolutionChange) ||
      !GetCapability(encoder, NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE, &rateChange))
    return false;
  if (bFrames < 2) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::ValidateCapabilities",
                           "bFrame limited to " << bFrames);
    return false;
  }
  if (maxWidth < 1920) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::ValidateCapabilities",
                           "Unexpected maxWidth of " << maxWidth);
    return false;
  }
  if (maxHeight < 1080) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::ValidateCapabilities",
                           "Unexpected maxHeight of " << maxHeight);
    return false;
  }
  if (resolutionChange < 1) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::ValidateCapabilities",
                           "Resolution change not supported ");
    return false;
  }
  if (rateChange < 1) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::ValidateCapabilities",
                           "Rate change not supported ");
    return false;
  }
  return true;
}

// Needs the device record already stored at index. InitializeCuda ignores the result, so a failure
// here just leaves KernelFunction returning null for the device.
Olm::Result Service::LoadKernel(CUcontext context, int32_t index) {
  DeviceContext& d = *mDevices[index].device;
  Olm::File file;
  if (file.OpenReadOnly(moxcore::filesupport::commondirs::ExecutableDir() + kKernelFile) !=
      Olm::kSuccess)
    return kResultKernelFile;
  if (file.GetSize() > kMaxKernelFileSize) return kResultKernelFileSize;
  std::vector<uint8_t> text;
  if (file.ReadAll(&text, uint64_t(kMaxKernelFileSize)) != Olm::kSuccess)
    return Olm::kResultFailure;
  file.Close();
  // An old driver leaves the loader without this entry point.
  if (!mCuda.ModuleLoadDataEx || !mCuda.ModuleGetFunction) return kResultNoKernel;
  // The module loader takes PTX as text ended by a zero byte, which the file contents do not bring
  // along.
  text.push_back(0);

  if (mCuda.CtxPushCurrent(context) == CUDA_SUCCESS) {
    CUjit_option option = CU_JIT_MAX_REGISTERS;
    // CUDA reads a JIT option of integer type from the pointer value itself, not from what it
    // points to. This one limits registers to 32.
    void* value = reinterpret_cast<void*>(uintptr_t(32));
    CUmodule module = nullptr;
    if (mCuda.ModuleLoadDataEx(&module, text.data(), 1, &option, &value) == CUDA_SUCCESS &&
        module) {
      // Stored before the function lookup, so DeviceContext unloads the module even when the name
      // is not found.
      d.module = module;
      CUfunction function = nullptr;
      if (mCuda.ModuleGetFunction(&function, module, kKernelName) == CUDA_SUCCESS)
        d.function = function;
    }
    CUcontext popped = nullptr;
    mCuda.CtxPopCurrent(&popped);
  }
  return d.function ? Olm::kSuccess : kResultNoKernel;
}

// The new session holds no driver resources yet; the caller must run Initialize before pooling it.
// Null when memory runs out.
Session* Service::CreateSession(int32_t index) {
  auto* s = new (std::nothrow) Session(mAPI, mDevices[index].device, index, mGeneration);
  if (!s)
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::CreateSessions", "Failed to allocate Session");
  return s;
}

// Sessions are fully initialised here so that borrowing one is quick. One failure fails the whole
// start; sessions already pooled stay there until Shutdown deletes them.
Olm::Result Service::CreateSessions() {
  for (int32_t i = 0; i < mAcceptedCount; ++i) {
    DeviceRecord& d = mDevices[i];
    d.freeCount = 0;
    for (int k = 0; k < kSessionsPerDevice; ++k) {
      Session* s = CreateSession(i);
      if (!s) return Olm::kResultOutOfMemory;
      Olm::Result r = s->Initialize();
      if (r != Olm::kSuccess) {
        delete s;
        return r;
      }
      d.sessions[d.freeCount++] = s;
    }
  }
  return Olm::kSuccess;
}

// Takes from the device with the most free sessions to spread the load; on a tie the lower index
// wins. Free counts of 2, 4 and 4 choose index 1. When nothing is free *out is left untouched.
Olm::Result Service::AcquireSession(Session** out) {
  if (!out) return Olm::kResultFailure;
  moxcore::threads::RecursiveMutexLock lock(mMutex, "NVidiaH264Codec::Service::AcquireSession");
  int32_t best = -1;
  for (int32_t i = 0; i < mAcceptedCount; ++i)
    if (best < 0 || mDevices[i].freeCount > mDevices[best].freeCount) best = i;
  if (best < 0 || mDevices[best].freeCount == 0) return kResultNoSession;
  DeviceRecord& d = mDevices[best];
  *out = d.sessions[--d.freeCount];
  d.sessions[d.freeCount] = nullptr;
  return Olm::kSuccess;
}

// Takes ownership: the session is pooled, replaced or deleted, and the caller must not use the
// pointer again.
void Service::ReleaseSession(Session* session) {
  if (!session) return;
  // Outside the mutex: draining may wait for the encoder.
  bool sound = session->Drain();
  moxcore::threads::RecursiveMutexLock lock(mMutex, "NVidiaH264Codec::Service::ReleaseSession");
  const int32_t index = session->DeviceIndex();
  if (session->Generation() != mGeneration || GetState() != kStarted || index < 0 ||
      index >= mAcceptedCount) {
    // Borrowed before a shutdown: nothing of its service is left to return to.
    delete session;
    return;
  }
  // A session that could not be drained may still hold driver work, so a fresh one takes its
  // place. If that fails too, the device goes on with one session fewer.
  if (!sound) {
    delete session;
    session = CreateSession(index);
    if (session && session->Initialize() != Olm::kSuccess) {
      delete session;
      session = nullptr;
    }
    if (!session) {
      ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::ReleaseSession",
                             "Failed to replace a session of device " << index);
      return;
    }
  }
  DeviceRecord& d = mDevices[index];
  // Keeps the write inside the fixed array of four entries.
  if (d.freeCount < uint32_t(kSessionsPerDevice)) {
    d.sessions[d.freeCount++] = session;
  } else {
    delete session;
  }
}

// The context stays owned by the device record, so the caller must not destroy it.
Olm::Result Service::GetCudaContext(CUcontext* out, int32_t index) {
  moxcore::threads::RecursiveMutexLock lock(mMutex, "NVidiaH264Codec::Service::GetCudaContext");
  if (!out || index < 0 || index >= mAcceptedCount) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::GetCudaContext",
                           "Called with illegal parameters");
    return ZelCodec::kH264Result_DeviceRequest;
  }
  if (!mDevices[index].device || !mDevices[index].device->context) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Service::GetCudaContext",
                           "The referenced device does not exist");
    return Olm::kResultFailure;
  }
  *out = mDevices[index].device->context;
  return Olm::kSuccess;
}

int32_t Service::AcceptedDeviceCount() {
  moxcore::threads::RecursiveMutexLock lock(mMutex);
  return mAcceptedCount;
}

uint32_t Service::FreeSessionCount(int32_t index) {
  moxcore::threads::RecursiveMutexLock lock(mMutex);
  return index >= 0 && index < mAcceptedCount ? mDevices[index].freeCount : 0;
}

// Null also for an index outside the accepted devices.
CUfunction Service::KernelFunction(int32_t index) {
  moxcore::threads::RecursiveMutexLock lock(mMutex);
  return index >= 0 && index < mAcceptedCount && mDevices[index].device
             ? mDevices[index].device->function
             : nullptr;
}

}  // namespace NVidiaH264Codec
