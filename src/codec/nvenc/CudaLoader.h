#pragma once
#include <ffnvcodec/dynlink_cuda.h>

#include <cstdint>

#include "Export.h"

// Driver functions the dynamic-link header of the API headers lacks.
typedef CUresult CUDAAPI tcuModuleLoadDataEx(CUmodule* module, const void* image,
                                             unsigned int numOptions, CUjit_option* options,
                                             void** optionValues);
typedef CUresult CUDAAPI tcuMemAllocHost_v2(void** pp, size_t bytesize);
typedef CUresult CUDAAPI tcuMemFreeHost(void* p);

namespace NVidiaH264Codec::Cuda {

// CUDA's generic error: the library or a required name is missing.
constexpr int32_t kErrorUnknown = 999;

// Where the loader takes the driver's names from.
class ModuleResolver {
 public:
  virtual ~ModuleResolver() = default;
  // False when the library cannot be loaded.
  virtual bool Open() = 0;
  virtual void* Resolve(const char* name) = 0;
};

// The real driver library, loaded with the dynamic loader and never freed.
ZELMEDIA_EXPORT ModuleResolver& DriverLibrary();

// Loads the driver, initialises it with flags and resolves every name the
// versions call for; a CUDA status (0 success).
ZELMEDIA_EXPORT int32_t Load(uint32_t flags, int32_t apiVersion, ModuleResolver& resolver);
inline int32_t Load(uint32_t flags, int32_t apiVersion) {
  return Load(flags, apiVersion, DriverLibrary());
}

ZELMEDIA_EXPORT int32_t DriverVersion();

// The process-wide pointer of a function, under its plain name (a "_v2" or
// "_v3" variant fills the plain name's pointer); null when never resolved.
ZELMEDIA_EXPORT void* Function(const char* plainName);
// How many pointers are set.
ZELMEDIA_EXPORT int ResolvedCount();
// Empties every pointer and resets the driver version (tests).
ZELMEDIA_EXPORT void ResetForTesting();

// The functions the service and the encoder call.
struct Api {
  tcuInit* Init;
  tcuDeviceGetCount* DeviceGetCount;
  tcuDeviceGet* DeviceGet;
  tcuCtxCreate_v2* CtxCreate;
  tcuCtxDestroy_v2* CtxDestroy;
  tcuCtxPushCurrent_v2* CtxPushCurrent;
  tcuCtxPopCurrent_v2* CtxPopCurrent;
  tcuModuleLoadDataEx* ModuleLoadDataEx;
  tcuModuleGetFunction* ModuleGetFunction;
  tcuModuleUnload* ModuleUnload;
  tcuMemAllocPitch_v2* MemAllocPitch;
  tcuMemAllocHost_v2* MemAllocHost;
  tcuMemFree_v2* MemFree;
  tcuMemFreeHost* MemFreeHost;
  tcuMemcpyHtoD_v2* MemcpyHtoD;
  tcuLaunchKernel* LaunchKernel;
};
// Reads the pointers as they stand now.
ZELMEDIA_EXPORT Api GetApi();

}  // namespace NVidiaH264Codec::Cuda
