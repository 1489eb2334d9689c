/*
 * Loads the CUDA driver at run time and keeps its function pointers in a process-wide table keyed
 * by name without version suffix. Load opens the library, initialises the driver, asks for its
 * version, then resolves groups of names chosen by that version and by the API level the caller
 * requests. Later variants overwrite earlier ones in the same slot, so the order of the groups
 * matters. Lookups and the typed function set read from this table, so they give null for whatever
 * has not been resolved.
 */
#include "codec/nvenc/CudaLoader.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "olm/Module.h"

namespace NVidiaH264Codec::Cuda {

namespace {

constexpr const char* kLibrary = "libcuda.so.1";

// An empty name marks a free slot. The pointer is atomic because it is read and written without
// the names lock.
struct Slot {
  std::string name;
  std::atomic<void*> pointer{nullptr};
};

// One slot per function, created on first use and never moved.
std::vector<Slot>& Slots() {
  static std::vector<Slot>* slots = new std::vector<Slot>(256);
  return *slots;
}

// Stays at 1000 until a driver reports its version, which keeps every driver-gated group in Load
// switched off.
std::atomic<int32_t> gDriverVersion{1000};

// Strips a three-character ending such as _v2 or _v3, so "cuMemAlloc_v2" and "cuMemAlloc" share
// one slot. The length test keeps the index from running below zero on short names.
std::string PlainName(const char* name) {
  std::string s(name);
  if (s.size() > 3 && s[s.size() - 3] == '_' && s[s.size() - 2] == 'v') s.resize(s.size() - 3);
  return s;
}

std::mutex gNamesMutex;

// Names fill the table from the front and are not cleared, so the first empty slot ends the
// search: a lookup gives up there and a create claims it. Returns null when the table is full and
// the name is absent. The lock covers names only; the returned slot stays valid after it is
// released.
Slot* Find(const std::string& plain, bool create) {
  std::lock_guard<std::mutex> lock(gNamesMutex);
  for (Slot& slot : Slots()) {
    if (slot.name == plain) return &slot;
    if (slot.name.empty()) {
      if (!create) return nullptr;
      slot.name = plain;
      return &slot;
    }
  }
  return nullptr;
}

// Asks the library for the full, suffixed name but files the result under the plain one, so
// resolving a second variant replaces the first.
class Resolving {
 public:
  explicit Resolving(ModuleResolver& r) : mResolver(r) {}
  // False when the library lacks the name; pointers already set stay.
  bool Required(const char* name) {
    void* p = mResolver.Resolve(name);
    if (!p) return false;
    if (Slot* slot = Find(PlainName(name), true)) slot->pointer.store(p);
    return true;
  }
  // Stops at the first missing name, leaving the ones before it already stored.
  bool Required(std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (!Required(n)) return false;
    return true;
  }
  // Does not touch the table; the caller stores the pointer if it wants it found later.
  void* Optional(const char* name) { return mResolver.Resolve(name); }

 private:
  ModuleResolver& mResolver;
};

class DriverModule final : public ModuleResolver {
 public:
  // A failed load leaves the previous handle as it was. Must succeed before Resolve, which
  // otherwise passes a null handle on.
  bool Open() override {
    Olm::Module::Reference handle = nullptr;
    if (Olm::Module::Load(kLibrary, &handle) != Olm::kSuccess) return false;
    // The driver stays loaded: the pointers into it live for the process.
    mHandle.store(handle);
    return true;
  }
  void* Resolve(const char* name) override {
    return Olm::Module::GetProcAddress(mHandle.load(), name);
  }

 private:
  std::atomic<Olm::Module::Reference> mHandle{nullptr};
};

// The cast is unchecked: T has to match the variant that Load put in the slot, since the plain
// name does not tell which one it is.
template <class T>
T* Typed(const char* name) {
  return reinterpret_cast<T*>(Function(name));
}

}  // namespace

// Allocated once and never destroyed, so the module outlives static destruction.
ModuleResolver& DriverLibrary() {
  static DriverModule* module = new DriverModule();
  return *module;
}

int32_t DriverVersion() { return gDriverVersion.load(); }

// Takes the plain name. A suffixed one is not found, because slots are filed without suffix.
void* Function(const char* plainName) {
  Slot* slot = Find(plainName, false);
  return slot ? slot->pointer.load() : nullptr;
}

int ResolvedCount() {
  int n = 0;
  for (Slot& slot : Slots())
    if (slot.pointer.load()) ++n;
  return n;
}

// Names keep their slots, so the table's front-to-back filling still holds; the library is not
// unloaded.
void ResetForTesting() {
  for (Slot& slot : Slots()) slot.pointer.store(nullptr);
  gDriverVersion.store(1000);
}

// Returns 0 on success, kErrorUnknown when the library or a required name is missing, and
// otherwise the driver's own status. A failure undoes nothing: pointers stored so far remain, and
// the driver may already be initialised.
int32_t Load(uint32_t flags, int32_t api, ModuleResolver& resolver) {
  if (!resolver.Open()) return kErrorUnknown;
  Resolving r(resolver);

  if (!r.Required("cuInit")) return kErrorUnknown;
  // Runs before the other driver calls because CUDA requires cuInit first. A nonzero status ends
  // the load and goes back unchanged.
  if (int32_t s = Typed<tcuInit>("cuInit")(flags)) return s;

  // A library without this function is accepted, and the version keeps its current value.
  if (void* p = r.Optional("cuDriverGetVersion")) {
    if (Slot* slot = Find("cuDriverGetVersion", true)) slot->pointer.store(p);
    int version = 0;
    if (int32_t s = reinterpret_cast<CUresult (*)(int*)>(p)(&version)) return s;
    gDriverVersion.store(version);
  }
  // One copy serves all the tests below. Tests on driver follow what the installed driver reports,
  // tests on api what the caller asked for; with driver 5000 and api 3020, the mipmapped array
  // names are required but the PCI bus ones are not.
  const int32_t driver = gDriverVersion.load();

  // Needed whatever the versions. It has to come before the _v2 context, stream and event names
  // below, or the unsuffixed pointers would overwrite those.
  if (!r.Required({"cuDeviceGet",
                   "cuDeviceGetCount",
                   "cuDeviceGetName",
                   "cuDeviceComputeCapability",
                   "cuDeviceGetProperties",
                   "cuDeviceGetAttribute",
                   "cuCtxDestroy",
                   "cuCtxAttach",
                   "cuCtxDetach",
                   "cuCtxPushCurrent",
                   "cuCtxPopCurrent",
                   "cuCtxGetDevice",
                   "cuCtxSynchronize",
                   "cuCtxSetLimit",
                   "cuCtxGetCacheConfig",
                   "cuCtxSetCacheConfig",
                   "cuCtxGetApiVersion",
                   "cuModuleLoad",
                   "cuModuleLoadData",
                   "cuModuleUnload",
                   "cuModuleGetFunction",
                   "cuModuleGetTexRef",
                   "cuMemFreeHost",
                   "cuMemHostAlloc",
                   "cuFuncSetBlockShape",
                   "cuFuncSetSharedSize",
                   "cuFuncGetAttribute",
                   "cuArrayDestroy",
                   "cuTexRefCreate",
                   "cuTexRefDestroy",
                   "cuTexRefSetArray",
                   "cuTexRefSetFormat",
                   "cuTexRefSetAddressMode",
                   "cuTexRefSetFilterMode",
                   "cuTexRefSetFlags",
                   "cuTexRefGetArray",
                   "cuTexRefGetAddressMode",
                   "cuTexRefGetFilterMode",
                   "cuTexRefGetFormat",
                   "cuTexRefGetFlags",
                   "cuParamSetSize",
                   "cuParamSeti",
                   "cuParamSetf",
                   "cuParamSetv",
                   "cuParamSetTexRef",
                   "cuLaunch",
                   "cuLaunchGrid",
                   "cuLaunchGridAsync",
                   "cuEventCreate",
                   "cuEventRecord",
                   "cuEventQuery",
                   "cuEventSynchronize",
                   "cuEventDestroy",
                   "cuEventElapsedTime",
                   "cuStreamCreate",
                   "cuStreamWaitEvent",
                   "cuStreamAddCallback",
                   "cuStreamQuery",
                   "cuStreamSynchronize",
                   "cuStreamDestroy"}))
    return kErrorUnknown;

  if (driver >= 5000 && !r.Required({"cuMipmappedArrayCreate", "cuMipmappedArrayDestroy",
                                     "cuMipmappedArrayGetLevel"}))
    return kErrorUnknown;
  if (driver >= 4020 && !r.Required({"cuFuncSetSharedMemConfig", "cuCtxGetSharedMemConfig",
                                     "cuCtxSetSharedMemConfig"}))
    return kErrorUnknown;
  if (api >= 4010 &&
      !r.Required({"cuDeviceGetByPCIBusId", "cuDeviceGetPCIBusId", "cuIpcGetEventHandle",
                   "cuIpcOpenEventHandle", "cuIpcGetMemHandle", "cuIpcOpenMemHandle",
                   "cuIpcCloseMemHandle"}))
    return kErrorUnknown;
  // These land in slots already filled by the base group and replace its pointers. Below api 4000
  // the unsuffixed functions stay.
  if (api >= 4000 && !r.Required({"cuCtxDestroy_v2", "cuCtxPopCurrent_v2", "cuCtxPushCurrent_v2",
                                  "cuStreamDestroy_v2", "cuEventDestroy_v2"}))
    return kErrorUnknown;

  // Functions whose variant depends on api: the plain export below 3020, the _v2 one from there
  // on.
  static const char* const kMemoryGroup[] = {"cuDeviceTotalMem",
                                             "cuCtxCreate",
                                             "cuModuleGetGlobal",
                                             "cuMemGetInfo",
                                             "cuMemAlloc",
                                             "cuMemAllocPitch",
                                             "cuMemFree",
                                             "cuMemGetAddressRange",
                                             "cuMemAllocHost",
                                             "cuMemHostGetDevicePointer",
                                             "cuMemcpyHtoD",
                                             "cuMemcpyDtoH",
                                             "cuMemcpyDtoD",
                                             "cuMemcpyDtoA",
                                             "cuMemcpyAtoD",
                                             "cuMemcpyHtoA",
                                             "cuMemcpyAtoH",
                                             "cuMemcpyAtoA",
                                             "cuMemcpy2D",
                                             "cuMemcpy2DUnaligned",
                                             "cuMemcpy3D",
                                             "cuMemcpyHtoDAsync",
                                             "cuMemcpyDtoHAsync",
                                             "cuMemcpyHtoAAsync",
                                             "cuMemcpyAtoHAsync",
                                             "cuMemcpy2DAsync",
                                             "cuMemcpy3DAsync",
                                             "cuMemsetD8",
                                             "cuMemsetD16",
                                             "cuMemsetD32",
                                             "cuMemsetD2D8",
                                             "cuMemsetD2D16",
                                             "cuMemsetD2D32",
                                             "cuArrayCreate",
                                             "cuArrayGetDescriptor",
                                             "cuArray3DCreate",
                                             "cuArray3DGetDescriptor",
                                             "cuTexRefSetAddress",
                                             "cuTexRefSetAddress2D",
                                             "cuTexRefGetAddress"};
  for (const char* name : kMemoryGroup) {
    if (api < 3020) {
      if (!r.Required(name)) return kErrorUnknown;
    } else if (std::strcmp(name, "cuTexRefSetAddress2D") != 0) {
      // The temporary string lives until the call returns, and the table keeps its own copy of the
      // name. cuTexRefSetAddress2D is left out because its suffix changes again at 4010.
      if (!r.Required((std::string(name) + "_v2").c_str())) return kErrorUnknown;
    }
  }
  // Completes the group: api 3020 to 4009 takes _v2, 4010 and up takes _v3. Both end up under
  // "cuTexRefSetAddress2D".
  if (api >= 3020 &&
      !r.Required(api < 4010 ? "cuTexRefSetAddress2D_v2" : "cuTexRefSetAddress2D_v3"))
    return kErrorUnknown;

  // cuLaunchKernel is resolved only here, so an older driver can load successfully and still leave
  // that slot unfilled.
  if (driver >= 4000 &&
      !r.Required({"cuCtxSetCurrent", "cuCtxGetCurrent", "cuMemHostRegister", "cuMemHostUnregister",
                   "cuMemcpy", "cuMemcpyPeer", "cuLaunchKernel"}))
    return kErrorUnknown;
  if (driver >= 3010 && !r.Required({"cuModuleGetSurfRef", "cuSurfRefSetArray", "cuSurfRefGetArray",
                                     "cuCtxSetLimit", "cuCtxGetLimit"}))
    return kErrorUnknown;
  // The driver decides whether the group is needed, while api picks the variant of the one name in
  // it that has two.
  if (driver >= 3000 &&
      !r.Required({"cuMemcpyDtoDAsync", "cuFuncSetCacheConfig", "cuGraphicsUnregisterResource",
                   "cuGraphicsSubResourceGetMappedArray",
                   api < 3020 ? "cuGraphicsResourceGetMappedPointer"
                              : "cuGraphicsResourceGetMappedPointer_v2",
                   "cuGraphicsResourceSetMapFlags", "cuGraphicsMapResources",
                   "cuGraphicsUnmapResources", "cuGetExportTable"}))
    return kErrorUnknown;
  if (driver >= 2030 &&
      !r.Required({"cuMemHostGetFlags", "cuGraphicsGLRegisterBuffer", "cuGraphicsGLRegisterImage"}))
    return kErrorUnknown;
  // Older drivers finish here with success, as does one that reported no version and so still
  // counts as 1000. The api groups above had to resolve all the same.
  if (driver < 2010) return 0;

  if (!r.Required({"cuModuleLoadDataEx", "cuModuleLoadFatBinary", "cuGLCtxCreate"}))
    return kErrorUnknown;
  // Comes after the plain cuGLCtxCreate so that the _v2 pointer is the one left in their shared
  // slot.
  if (api >= 3020 && !r.Required("cuGLCtxCreate_v2")) return kErrorUnknown;
  if (!r.Required({"cuGraphicsGLRegisterBuffer", "cuGraphicsGLRegisterImage"}))
    return kErrorUnknown;
  return 0;
}

// Copies the pointers as they stand, so call it after Load; a later Load or reset does not reach a
// copy already taken. Members whose function was not resolved are null.
Api GetApi() {
  Api a;
  a.Init = Typed<tcuInit>("cuInit");
  a.DeviceGetCount = Typed<tcuDeviceGetCount>("cuDeviceGetCount");
  a.DeviceGet = Typed<tcuDeviceGet>("cuDeviceGet");
  // The _v2 types fit what the slots hold after a load with api 4000 or more. The memory and
  // context creation slots switch at 3020, but destroy, push and pop only at 4000.
  a.CtxCreate = Typed<tcuCtxCreate_v2>("cuCtxCreate");
  a.CtxDestroy = Typed<tcuCtxDestroy_v2>("cuCtxDestroy");
  a.CtxPushCurrent = Typed<tcuCtxPushCurrent_v2>("cuCtxPushCurrent");
  a.CtxPopCurrent = Typed<tcuCtxPopCurrent_v2>("cuCtxPopCurrent");
  a.ModuleLoadDataEx = Typed<tcuModuleLoadDataEx>("cuModuleLoadDataEx");
  a.ModuleGetFunction = Typed<tcuModuleGetFunction>("cuModuleGetFunction");
  a.ModuleUnload = Typed<tcuModuleUnload>("cuModuleUnload");
  a.MemAllocPitch = Typed<tcuMemAllocPitch_v2>("cuMemAllocPitch");
  a.MemAllocHost = Typed<tcuMemAllocHost_v2>("cuMemAllocHost");
  a.MemFree = Typed<tcuMemFree_v2>("cuMemFree");
  a.MemFreeHost = Typed<tcuMemFreeHost>("cuMemFreeHost");
  a.MemcpyHtoD = Typed<tcuMemcpyHtoD_v2>("cuMemcpyHtoD");
  // Load fills this one from driver 4000 on, and ModuleLoadDataEx from 2010 on, so a successful
  // load alone does not prove them non-null.
  a.LaunchKernel = Typed<tcuLaunchKernel>("cuLaunchKernel");
  return a;
}

}  // namespace NVidiaH264Codec::Cuda
