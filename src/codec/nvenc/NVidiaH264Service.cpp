#include "codec/nvenc/NVidiaH264Service.h"

#include <dlfcn.h>

#include "codec/ZelCodecResults.h"
#include "moxcore/trace/Trace.h"

namespace NVidiaH264Codec {

namespace {
constexpr const char* kEncoderLibrary = "libnvidia-encode.so.1";
}

Service& Service::Instance() {
  static Service* s = new Service();
  return *s;
}

Olm::Result Service::Start() {
  if (GetState() == kStarted) return Olm::kSuccess;
  moxcore::threads::RecursiveMutexLock lock(mMutex, "NVidiaH264Codec::Service::Start");
  switch (GetState()) {
    case kStarted:
      return Olm::kSuccess;
    case kFailed:
      return ZelCodec::kNVENCResult_StartFailedBefore;
    default:
      break;
  }
  Olm::Result r = LoadEncoderAPI();
  if (r == Olm::kSuccess) {
    // The device and session steps are not built yet: a start cannot succeed.
    r = Olm::kResultUnsupported;
  }
  mState.store(r == Olm::kSuccess ? kStarted : kFailed, std::memory_order_release);
  return r;
}

Olm::Result Service::Shutdown() {
  moxcore::threads::RecursiveMutexLock lock(mMutex, "NVidiaH264Codec::Service::Shutdown");
  if (GetState() != kNotStarted) {
    if (mLibrary) dlclose(mLibrary);
    mLibrary = nullptr;
    mCreateInstance = nullptr;
    mState.store(kNotStarted, std::memory_order_release);
  }
  return Olm::kSuccess;
}

Olm::Result Service::LoadEncoderAPI() {
  if (!mLibrary) mLibrary = dlopen(kEncoderLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!mLibrary) return ZelCodec::kNVENCResult_NoEncoderLibrary;
  mCreateInstance = dlsym(mLibrary, "NvEncodeAPICreateInstance");
  if (!mCreateInstance) {
    const char* why = dlerror();
    MOX_TRACE("NVidiaH264Codec", 0,
              "Service::LoadEncoderAPI() "
                  << "GetProcAddress() Failed! " << (why ? why : ""));
    return ZelCodec::kNVENCResult_EncoderAPI;
  }
  return Olm::kSuccess;
}

}  // namespace NVidiaH264Codec
