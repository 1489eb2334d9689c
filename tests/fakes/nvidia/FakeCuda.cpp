// The fake CUDA driver: contexts are tokens, device memory is host memory, and
// the state both fake libraries share lives here.
#include <ffnvcodec/dynlink_cuda.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FakeNvidiaState.h"

// The driver's status codes the API headers leave out.
constexpr CUresult CUDA_ERROR_INVALID_VALUE = CUresult(1);
constexpr CUresult CUDA_ERROR_OUT_OF_MEMORY = CUresult(2);
constexpr CUresult CUDA_ERROR_INVALID_DEVICE = CUresult(101);
constexpr CUresult CUDA_ERROR_INVALID_CONTEXT = CUresult(201);
constexpr CUresult CUDA_ERROR_INVALID_HANDLE = CUresult(400);
constexpr CUresult CUDA_ERROR_NOT_FOUND = CUresult(500);

namespace fakenvidia {
namespace {

// Used twice: loading a module searches the image text for it, and a function lookup must ask for
// exactly this name.
constexpr const char* kKernelName = "cuda_kernel_ConvertRGB32fToNV12";
// Smallest pitch in bytes that a pitched allocation reports; wider rows are rounded up separately.
constexpr size_t kPitch = 2048;

// The address of this object is the handle callers receive. It is dereferenced only after the
// handle was found among the live contexts.
struct Context {
  int device;
};
struct Module {
  // Decided once at load time. A module without the kernel still loads; only the lookup of the
  // function fails.
  bool hasKernel;
};
// The kernel function is a token inside its module.
struct Function {
  Module* module;
};

// Live objects, so a stale or foreign handle is an error rather than a crash.
struct Objects {
  std::set<Context*> contexts;
  // Each module owns the one function token it maps to, and both are deleted together on unload.
  std::map<Module*, Function*> modules;
  // Start address to size in bytes. The ordering by address lets a copy find the allocation that
  // an address inside it belongs to.
  std::map<uintptr_t, size_t> deviceMemory;
  std::set<void*> hostMemory;
  // Keyed by the name without its version suffix, so both spellings of an entry point share one
  // count.
  std::map<std::string, int32_t> calls;
};

// Created on first use and never deleted, so it can still be reached from exit handlers. Callers
// hold the mutex in State() while they use it.
Objects& Live() {
  static Objects* objects = new Objects();
  return *objects;
}

// Trivially destructible, so the stack still works in exit handlers that run
// after the main thread's thread-local objects are gone.
struct ContextStack {
  Context* items[64];
  int depth;
  bool empty() const { return depth == 0; }
  // Returns false when all 64 slots are taken and changes nothing, so the caller can report the
  // failure before touching any counter.
  bool push_back(Context* c) {
    if (depth == 64) return false;
    items[depth++] = c;
    return true;
  }
  // Like pop_back, needs a non-empty stack: at depth 0 it would index before the array. Callers
  // check empty() first.
  Context* back() const { return items[depth - 1]; }
  void pop_back() { --depth; }
};
// Each thread has its own current context, so a push on one thread does not satisfy a check on
// another. No lock is needed for it, while the depth counter in the shared state sums over all
// threads.
thread_local ContextStack tContextStack;

// Cuts a suffix made of _v and one more character, so cuMemAlloc_v2 becomes cuMemAlloc. Null gives
// an empty string, and names of three characters or fewer stay as they are.
std::string PlainName(const char* name) {
  std::string s(name ? name : "");
  if (s.size() > 3 && s[s.size() - 3] == '_' && s[s.size() - 2] == 'v') s.resize(s.size() - 3);
  return s;
}

void SetDefaults(FakeNvidiaScript& s) {
  // Zero means no scripted failure: every status field and the name of the failing function start
  // out cleared.
  std::memset(&s, 0, sizeof s);
  s.driverVersion = 11010;
  s.deviceCount = 1;
  // Fills every device slot, not just the one that is visible, so a test can raise deviceCount
  // without setting up the further devices.
  for (FakeNvidiaDevice& d : s.devices) {
    d.capValue[0] = 4;
    d.capValue[2] = 0x3f;
    d.capValue[16] = 4096;
    d.capValue[17] = 4096;
    d.capValue[19] = 1;
    d.capValue[20] = 1;
  }
}

// Asks only whether the calling thread has pushed something; which context it is does not matter
// to the callers.
bool IsCurrentContext() { return !tContextStack.empty(); }

// Returns script, counters and call counts to their starting values. Live objects are not freed
// and their handles keep working, but the alive counters restart at zero, so objects made before a
// reset would upset the balance when released after it.
void Reset() {
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  SetDefaults(st.script);
  // Carried over the clearing because a reset does not unload or reload any library.
  const int32_t loaded = st.counters.librariesLoaded;
  std::memset(&st.counters, 0, sizeof st.counters);
  st.counters.librariesLoaded = loaded;
  Live().calls.clear();
}

// Hands out the shared script itself. The mutex covers the reads made inside the fake, not writes
// through this pointer, so change the script between driver calls rather than during one on
// another thread.
FakeNvidiaScript* Script() { return &State().script; }
const FakeNvidiaCounters* Counters() { return &State().counters; }

// Accepts either spelling of a name. It looks up without inserting, so asking about a function
// that was never called gives 0 and leaves no entry behind.
int32_t Calls(const char* name) {
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = Live().calls.find(PlainName(name));
  return it == Live().calls.end() ? 0 : it->second;
}

// Filled by position, so the order here must match the order of the members in the table type.
const FakeNvidiaControlTable kControl = {&Reset, &Script, &Counters, &Calls};

}  // namespace

// The lambda runs once, on the first call, even with several threads arriving together. Defaults
// are therefore in place before any entry point reads the script. The object is never deleted and
// outlives static destruction.
Shared& State() {
  static Shared* shared = [] {
    auto* s = new Shared();
    SetDefaults(s->script);
    std::memset(&s->counters, 0, sizeof s->counters);
    return s;
  }();
  return *shared;
}

// Called first by each driver entry point: it counts the call and returns the status to fail with,
// or 0 to go on. It takes the mutex itself and releases it on return, so a caller must lock only
// afterwards; calling it with the mutex held would deadlock.
int32_t Enter(const char* name) {
  Shared& st = State();
  const std::string plain = PlainName(name);
  std::lock_guard<std::mutex> lock(st.mutex);
  const int32_t n = ++Live().calls[plain];
  // One byte longer than the script field and zeroed, so a name that fills the whole field without
  // a terminator still ends properly.
  char failing[sizeof st.script.failFunction + 1] = {};
  std::memcpy(failing, st.script.failFunction, sizeof st.script.failFunction);
  // Fails exactly one call, counted from 1 since the last reset. With cuMemAlloc and 2 in the
  // script, the first call of either spelling passes, the second gets failStatus and the third
  // passes again. A failOnCall of 0 matches nothing.
  if (failing[0] && PlainName(failing) == plain && n == st.script.failOnCall)
    return st.script.failStatus;
  return 0;
}

// A mismatch is both reported to the caller and recorded, so a test can see afterwards how many
// records were wrong and the name of the latest one.
bool CheckVersion(uint32_t got, uint32_t want, const char* record) {
  if (got == want) return true;
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  ++st.counters.badVersions;
  // Copies at most one byte less than the field holds. The last byte stays at the zero it was
  // cleared to, so a long name is cut but terminated.
  std::strncpy(st.counters.lastBadVersionRecord, record,
               sizeof st.counters.lastBadVersionRecord - 1);
  return false;
}

// Membership in the live set is tested before the pointer is followed, so a stale or foreign
// handle gives -1 instead of a read from freed memory.
int DeviceOfContext(const void* context) {
  std::lock_guard<std::mutex> lock(State().mutex);
  auto* c = static_cast<Context*>(const_cast<void*>(context));
  return Live().contexts.count(c) ? c->device : -1;
}

// Matches only the start of an allocation; an address inside one, or one already freed, gives 0.
size_t DeviceAllocationSize(uintptr_t address) {
  std::lock_guard<std::mutex> lock(State().mutex);
  auto it = Live().deviceMemory.find(address);
  return it == Live().deviceMemory.end() ? 0 : it->second;
}

namespace {

// Shared by both exported spellings, which pass their own name for counting. The creation flags
// are ignored. Nothing is allocated until the injected failure, the null check, the device range
// and the device's scripted status have all been passed.
CUresult CtxCreate(CUcontext* pctx, unsigned int, CUdevice dev, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  // The second upper bound matters when a script sets deviceCount above the size of the devices
  // array, which is indexed right after this.
  if (dev < 0 || dev >= st.script.deviceCount || dev >= FAKE_NVIDIA_MAX_DEVICES)
    return CUDA_ERROR_INVALID_DEVICE;
  if (int32_t s = st.script.devices[dev].ctxCreateStatus) return CUresult(s);
  // By default the new context is not made current: callers push it
  // themselves, which keeps the depth counter a plain balance.
  auto* c = new Context{dev};
  if (st.script.ctxCreateMakesCurrent) {
    if (!tContextStack.push_back(c)) {
      // The context is not registered yet at this point, so deleting it undoes everything and the
      // counters stay untouched.
      delete c;
      return CUDA_ERROR_OUT_OF_MEMORY;
    }
    // Being made current counts as a push, so the matching pop, explicit or by destruction, brings
    // the depth back to where it was.
    ++st.counters.pushes;
    ++st.counters.currentDepth;
  }
  Live().contexts.insert(c);
  ++st.counters.contextsAlive;
  *pctx = reinterpret_cast<CUcontext>(c);
  return CUDA_SUCCESS;
}

CUresult CtxDestroy(CUcontext ctx, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto* c = reinterpret_cast<Context*>(ctx);
  // Erasing is check and removal in one step. Destroying the same handle twice therefore finds
  // nothing the second time and returns an error instead of deleting again.
  if (!Live().contexts.erase(c)) return CUDA_ERROR_INVALID_CONTEXT;
  // Mirrors creation: the context is popped only if the script makes new contexts current and it
  // is on top of the calling thread's stack. In the default mode callers balance their own pushes
  // and pops.
  if (st.script.ctxCreateMakesCurrent && !tContextStack.empty() && tContextStack.back() == c) {
    tContextStack.pop_back();
    ++st.counters.pops;
    --st.counters.currentDepth;
  }
  delete c;
  --st.counters.contextsAlive;
  return CUDA_SUCCESS;
}

// The same context may be pushed repeatedly; each push takes a slot, counts separately and needs
// its own pop. A full stack is reported as out of memory.
CUresult CtxPush(CUcontext ctx, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto* c = reinterpret_cast<Context*>(ctx);
  if (!Live().contexts.count(c)) return CUDA_ERROR_INVALID_CONTEXT;
  if (!tContextStack.push_back(c)) return CUDA_ERROR_OUT_OF_MEMORY;
  ++st.counters.pushes;
  ++st.counters.currentDepth;
  return CUDA_SUCCESS;
}

CUresult CtxPop(CUcontext* pctx, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (tContextStack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  // The top entry has to be read before it is removed. The caller may pass null when it does not
  // want the popped context.
  if (pctx) *pctx = reinterpret_cast<CUcontext>(tContextStack.back());
  tContextStack.pop_back();
  ++st.counters.pops;
  --st.counters.currentDepth;
  return CUDA_SUCCESS;
}

// Common part of the plain and the pitched allocation. It does not call Enter, because both
// callers already have and a second call would count twice. The mutex must be free on entry, since
// it is taken here to register the block.
CUresult Allocate(CUdeviceptr* dptr, size_t bytes) {
  if (!dptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (!IsCurrentContext()) return CUDA_ERROR_INVALID_CONTEXT;
  void* p = std::malloc(bytes);
  if (!p) return CUDA_ERROR_OUT_OF_MEMORY;
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  // The address of the host block serves as the device address, so the fake can copy into it
  // directly. The recorded size is what later copies are checked against.
  Live().deviceMemory[reinterpret_cast<uintptr_t>(p)] = bytes;
  ++st.counters.deviceAllocationsAlive;
  *dptr = reinterpret_cast<uintptr_t>(p);
  return CUDA_SUCCESS;
}

CUresult MemAlloc(CUdeviceptr* dptr, size_t bytes, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  return Allocate(dptr, bytes);
}

CUresult MemAllocPitch(CUdeviceptr* dptr, size_t* pitch, size_t width, size_t height,
                       unsigned int elementSize, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  if (!pitch || width == 0 || height == 0 ||
      (elementSize != 4 && elementSize != 8 && elementSize != 16))
    return CUDA_ERROR_INVALID_VALUE;
  // Rows up to 2048 bytes get a pitch of 2048; wider ones go up to the next multiple of 512. A
  // width of 3000 gives (3000 + 511) / 512 = 6 whole units, so 3072.
  const size_t p = width <= kPitch ? kPitch : (width + 511) / 512 * 512;
  CUresult r = Allocate(dptr, p * height);
  // The pitch is written only when the allocation succeeded, so a failed call leaves the caller's
  // value alone.
  if (r == CUDA_SUCCESS) *pitch = p;
  return r;
}

CUresult MemFree(CUdeviceptr dptr, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  // Only the exact start address of a live allocation is accepted. A second free, an address
  // inside a block and 0 all miss the map and return an error before free is reached.
  if (!Live().deviceMemory.erase(dptr)) return CUDA_ERROR_INVALID_VALUE;
  std::free(reinterpret_cast<void*>(dptr));
  --st.counters.deviceAllocationsAlive;
  return CUDA_SUCCESS;
}

// Host blocks go into a set of their own, so handing one to the device free function, or a device
// block to the host one, is an error even though both come from malloc. Like device allocations,
// these need a current context.
CUresult MemAllocHost(void** pp, size_t bytes, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  if (!pp || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (!IsCurrentContext()) return CUDA_ERROR_INVALID_CONTEXT;
  void* p = std::malloc(bytes);
  if (!p) return CUDA_ERROR_OUT_OF_MEMORY;
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  Live().hostMemory.insert(p);
  ++st.counters.hostAllocationsAlive;
  *pp = p;
  return CUDA_SUCCESS;
}

CUresult MemcpyHtoD(CUdeviceptr dst, const void* src, size_t bytes, const char* name) {
  if (int32_t s = Enter(name)) return CUresult(s);
  if (!src) return CUDA_ERROR_INVALID_VALUE;
  if (!IsCurrentContext()) return CUDA_ERROR_INVALID_CONTEXT;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    // The copy must stay inside one allocation, as on a device.
    auto& memory = Live().deviceMemory;
    // Finds the first allocation that starts after dst; the one before it is the only block that
    // could contain dst. If there is none before it, dst lies below all allocations.
    auto it = memory.upper_bound(dst);
    if (it == memory.begin()) return CUDA_ERROR_INVALID_VALUE;
    --it;
    // Offset plus length must not pass the end of the block. In a block of 100 bytes, 40 bytes at
    // offset 60 fit exactly, while 50 would reach 110 and are refused.
    if (dst - it->first + bytes > it->second) return CUDA_ERROR_INVALID_VALUE;
  }
  // Runs after the lock is released, so a long copy does not hold up other threads. The
  // destination must not be freed until the copy is done.
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return CUDA_SUCCESS;
}

}  // namespace
}  // namespace fakenvidia

using namespace fakenvidia;

extern "C" {

// The door through which tests reach the script and the counters. It returns the address of a
// constant table inside the library, so the caller must not free it and can use it only while the
// library is loaded.
FAKE_NVIDIA_SHARED const FakeNvidiaControlTable* FakeNvidiaControl(void) { return &kControl; }

FAKE_NVIDIA_SHARED CUresult cuInit(unsigned int) {
  if (int32_t s = Enter("cuInit")) return CUresult(s);
  std::lock_guard<std::mutex> lock(State().mutex);
  // A second way to fail, besides Enter: the scripted status is returned on every call, while
  // Enter fails a single chosen one.
  return CUresult(State().script.cuInitStatus);
}

FAKE_NVIDIA_SHARED CUresult cuDriverGetVersion(int* version) {
  if (int32_t s = Enter("cuDriverGetVersion")) return CUresult(s);
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(State().mutex);
  *version = State().script.driverVersion;
  return CUDA_SUCCESS;
}

FAKE_NVIDIA_SHARED CUresult cuDeviceGetCount(int* count) {
  if (int32_t s = Enter("cuDeviceGetCount")) return CUresult(s);
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(State().mutex);
  // With a scripted status the call fails before count is written, so the caller's variable keeps
  // its old value.
  if (int32_t s = State().script.deviceCountStatus) return CUresult(s);
  *count = State().script.deviceCount;
  return CUDA_SUCCESS;
}

FAKE_NVIDIA_SHARED CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (int32_t s = Enter("cuDeviceGet")) return CUresult(s);
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(State().mutex);
  // Bounded by the visible device count and by the array size, the same range that context
  // creation accepts.
  if (ordinal < 0 || ordinal >= State().script.deviceCount || ordinal >= FAKE_NVIDIA_MAX_DEVICES)
    return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

// Entry points with two spellings are separate exports that forward to one helper. Each passes the
// name it was called by; Enter strips the suffix, so tests see one combined count and a scripted
// failure hits either.
FAKE_NVIDIA_SHARED CUresult cuCtxCreate(CUcontext* c, unsigned int f, CUdevice d) {
  return CtxCreate(c, f, d, "cuCtxCreate");
}
FAKE_NVIDIA_SHARED CUresult cuCtxCreate_v2(CUcontext* c, unsigned int f, CUdevice d) {
  return CtxCreate(c, f, d, "cuCtxCreate_v2");
}
FAKE_NVIDIA_SHARED CUresult cuCtxDestroy(CUcontext c) { return CtxDestroy(c, "cuCtxDestroy"); }
FAKE_NVIDIA_SHARED CUresult cuCtxDestroy_v2(CUcontext c) {
  return CtxDestroy(c, "cuCtxDestroy_v2");
}
FAKE_NVIDIA_SHARED CUresult cuCtxPushCurrent(CUcontext c) { return CtxPush(c, "cuCtxPushCurrent"); }
FAKE_NVIDIA_SHARED CUresult cuCtxPushCurrent_v2(CUcontext c) {
  return CtxPush(c, "cuCtxPushCurrent_v2");
}
FAKE_NVIDIA_SHARED CUresult cuCtxPopCurrent(CUcontext* c) { return CtxPop(c, "cuCtxPopCurrent"); }
FAKE_NVIDIA_SHARED CUresult cuCtxPopCurrent_v2(CUcontext* c) {
  return CtxPop(c, "cuCtxPopCurrent_v2");
}

// The compile options are ignored and the image is not compiled, only searched for the kernel's
// name. An image without it still loads successfully, and the error appears at the function
// lookup.
FAKE_NVIDIA_SHARED CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int,
                                               CUjit_option*, void**) {
  if (int32_t s = Enter("cuModuleLoadDataEx")) return CUresult(s);
  if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
  if (!IsCurrentContext()) return CUDA_ERROR_INVALID_CONTEXT;
  // The image is text ending in a zero byte.
  auto* m = new Module{std::strstr(static_cast<const char*>(image), kKernelName) != nullptr};
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  // The function token is made together with the module, so repeated lookups return the same
  // handle.
  Live().modules[m] = new Function{m};
  ++st.counters.modulesAlive;
  *module = reinterpret_cast<CUmodule>(m);
  return CUDA_SUCCESS;
}

FAKE_NVIDIA_SHARED CUresult cuModuleGetFunction(CUfunction* function, CUmodule module,
                                                const char* name) {
  if (int32_t s = Enter("cuModuleGetFunction")) return CUresult(s);
  if (!function || !name) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(State().mutex);
  auto it = Live().modules.find(reinterpret_cast<Module*>(module));
  if (it == Live().modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  // Tells two errors apart: an unknown module is an invalid handle, while a live module with
  // another name, or without the kernel, reports not found.
  if (!it->first->hasKernel || std::strcmp(name, kKernelName) != 0) return CUDA_ERROR_NOT_FOUND;
  *function = reinterpret_cast<CUfunction>(it->second);
  return CUDA_SUCCESS;
}

FAKE_NVIDIA_SHARED CUresult cuModuleUnload(CUmodule module) {
  if (int32_t s = Enter("cuModuleUnload")) return CUresult(s);
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = Live().modules.find(reinterpret_cast<Module*>(module));
  if (it == Live().modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  // The function goes with its module, so handles obtained from it are dead from here on. The
  // entry is then erased through the iterator, which needs no comparison with the deleted key.
  delete it->second;
  delete it->first;
  Live().modules.erase(it);
  --st.counters.modulesAlive;
  return CUDA_SUCCESS;
}

FAKE_NVIDIA_SHARED CUresult cuMemAlloc(CUdeviceptr* p, size_t n) {
  return MemAlloc(p, n, "cuMemAlloc");
}
FAKE_NVIDIA_SHARED CUresult cuMemAlloc_v2(CUdeviceptr* p, size_t n) {
  return MemAlloc(p, n, "cuMemAlloc_v2");
}
FAKE_NVIDIA_SHARED CUresult cuMemAllocPitch(CUdeviceptr* p, size_t* pitch, size_t w, size_t h,
                                            unsigned int e) {
  return MemAllocPitch(p, pitch, w, h, e, "cuMemAllocPitch");
}
FAKE_NVIDIA_SHARED CUresult cuMemAllocPitch_v2(CUdeviceptr* p, size_t* pitch, size_t w, size_t h,
                                               unsigned int e) {
  return MemAllocPitch(p, pitch, w, h, e, "cuMemAllocPitch_v2");
}
FAKE_NVIDIA_SHARED CUresult cuMemFree(CUdeviceptr p) { return MemFree(p, "cuMemFree"); }
FAKE_NVIDIA_SHARED CUresult cuMemFree_v2(CUdeviceptr p) { return MemFree(p, "cuMemFree_v2"); }
FAKE_NVIDIA_SHARED CUresult cuMemAllocHost(void** p, size_t n) {
  return MemAllocHost(p, n, "cuMemAllocHost");
}
FAKE_NVIDIA_SHARED CUresult cuMemAllocHost_v2(void** p, size_t n) {
  return MemAllocHost(p, n, "cuMemAllocHost_v2");
}

// Null is never in the set, so unlike the C library's free it is answered with an error.
FAKE_NVIDIA_SHARED CUresult cuMemFreeHost(void* p) {
  if (int32_t s = Enter("cuMemFreeHost")) return CUresult(s);
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (!Live().hostMemory.erase(p)) return CUDA_ERROR_INVALID_VALUE;
  std::free(p);
  --st.counters.hostAllocationsAlive;
  return CUDA_SUCCESS;
}

FAKE_NVIDIA_SHARED CUresult cuMemcpyHtoD(CUdeviceptr d, const void* s, size_t n) {
  return MemcpyHtoD(d, s, n, "cuMemcpyHtoD");
}
FAKE_NVIDIA_SHARED CUresult cuMemcpyHtoD_v2(CUdeviceptr d, const void* s, size_t n) {
  return MemcpyHtoD(d, s, n, "cuMemcpyHtoD_v2");
}

// No kernel runs here; the call only has to be seen.
FAKE_NVIDIA_SHARED CUresult cuLaunchKernel(CUfunction, unsigned int, unsigned int, unsigned int,
                                           unsigned int, unsigned int, unsigned int, unsigned int,
                                           CUstream, void**, void**) {
  // The handle and the launch arguments are not looked at: the result is success unless the script
  // fails this call. Tests see the launch through its call count.
  return CUresult(Enter("cuLaunchKernel"));
}

// Entry points the system resolves but never calls.
#define FAKE_CUDA_STUBS(X)                                                                                                                                                                 \
  X(cuArray3DCreate)                                                                                                                                                                       \
  X(cuArray3DCreate_v2)                                                                                                                                                                    \
  X(cuArray3DGetDescriptor)                                                                                                                                                                \
  X(cuArray3DGetDescriptor_v2) X(cuArrayCreate) X(cuArrayCreate_v2) X(cuArrayDestroy) X(cuArrayGetDescriptor) X(                                                                           \
      cuArrayGetDescriptor_v2) X(cuCtxAttach) X(cuCtxDetach) X(cuCtxGetApiVersion) X(cuCtxGetCacheConfig)                                                                                  \
      X(cuCtxGetCurrent) X(cuCtxGetDevice) X(cuCtxGetLimit) X(cuCtxGetSharedMemConfig) X(cuCtxSetCacheConfig) X(                                                                           \
          cuCtxSetCurrent) X(cuCtxSetLimit) X(cuCtxSetSharedMemConfig) X(cuCtxSynchronize) X(cuDeviceComputeCapability)                                                                    \
          X(cuDeviceGetAttribute) X(cuDeviceGetByPCIBusId) X(cuDeviceGetName) X(cuDeviceGetPCIBusId) X(                                                                                    \
              cuDeviceGetProperties) X(cuDeviceTotalMem) X(cuDeviceTotalMem_v2) X(cuEventCreate)                                                                                           \
              X(cuEventDestroy) X(cuEventDestroy_v2) X(cuEventElapsedTime) X(cuEventQuery) X(cuEventRecord) X(cuEventSynchronize) X(                                                       \
                  cuFuncGetAttribute) X(cuFuncSetBlockShape) X(cuFuncSetCacheConfig) X(cuFuncSetSharedMemConfig) X(cuFuncSetSharedSize)                                                    \
                  X(cuGLCtxCreate) X(cuGLCtxCreate_v2) X(cuGetExportTable) X(cuGraphicsGLRegisterBuffer) X(                                                                                \
                      cuGraphicsGLRegisterImage) X(cuGraphicsMapResources) X(cuGraphicsResourceGetMappedPointer) X(cuGraphicsResourceGetMappedPointer_v2) X(cuGraphicsResourceSetMapFlags) \
                      X(cuGraphicsSubResourceGetMappedArray) X(cuGraphicsUnmapResources) X(cuGraphicsUnregisterResource) X(                                                                \
                          cuIpcCloseMemHandle) X(cuIpcGetEventHandle) X(cuIpcGetMemHandle) X(cuIpcOpenEventHandle)                                                                         \
                          X(cuIpcOpenMemHandle) X(cuLaunch) X(cuLaunchGrid) X(cuLaunchGridAsync) X(cuMemGetAddressRange) X(                                                                \
                              cuMemGetAddressRange_v2) X(cuMemGetInfo) X(cuMemGetInfo_v2) X(cuMemHostAlloc)                                                                                \
                              X(cuMemHostGetDevicePointer) X(cuMemHostGetDevicePointer_v2) X(                                                                                              \
                                  cuMemHostGetFlags) X(cuMemHostRegister) X(cuMemHostUnregister) X(cuMemcpy)                                                                               \
                                  X(cuMemcpy2D) X(cuMemcpy2DAsync) X(cuMemcpy2DAsync_v2) X(cuMemcpy2DUnaligned) X(                                                                         \
                                      cuMemcpy2DUnaligned_v2) X(cuMemcpy2D_v2) X(cuMemcpy3D) X(cuMemcpy3DAsync)                                                                            \
                                      X(cuMemcpy3DAsync_v2) X(cuMemcpy3D_v2) X(cuMemcpyAtoA) X(cuMemcpyAtoA_v2) X(cuMemcpyAtoD) X(                                                         \
                                          cuMemcpyAtoD_v2) X(cuMemcpyAtoH) X(cuMemcpyAtoHAsync) X(cuMemcpyAtoHAsync_v2)                                                                    \
                                          X(cuMemcpyAtoH_v2) X(cuMemcpyDtoA) X(cuMemcpyDtoA_v2) X(cuMemcpyDtoD) X(cuMemcpyDtoDAsync) X(                                                    \
                                              cuMemcpyDtoD_v2) X(cuMemcpyDtoH) X(cuMemcpyDtoHAsync) X(cuMemcpyDtoHAsync_v2)                                                                \
                                              X(cuMemcpyDtoH_v2) X(cuMemcpyHtoA) X(                                                                                                        \
                                                  cuMemcpyHtoAAsync) X(cuMemcpyHtoAAsync_v2) X(cuMemcpyHtoA_v2)                                                                            \
                                                  X(cuMemcpyHtoDAsync) X(cuMemcpyHtoDAsync_v2) X(cuMemcpyPeer) X(                                                                          \
                                                      cuMemsetD16) X(cuMemsetD16_v2) X(cuMemsetD2D16) X(cuMemsetD2D16_v2)                                                                  \
                                                      X(cuMemsetD2D32) X(cuMemsetD2D32_v2) X(cuMemsetD2D8) X(                                                                              \
                                                          cuMemsetD2D8_v2) X(cuMemsetD32) X(cuMemsetD32_v2)                                                                                \
                                                          X(cuMemsetD8) X(cuMemsetD8_v2) X(cuMipmappedArrayCreate) X(                                                                      \
                                                              cuMipmappedArrayDestroy) X(cuMipmappedArrayGetLevel)                                                                         \
                                                              X(cuModuleGetGlobal) X(cuModuleGetGlobal_v2) X(cuModuleGetSurfRef) X(                                                        \
                                                                  cuModuleGetTexRef) X(cuModuleLoad) X(cuModuleLoadData) X(cuModuleLoadFatBinary)                                          \
                                                                  X(cuParamSetSize) X(cuParamSetTexRef) X(cuParamSetf) X(                                                                  \
                                                                      cuParamSeti) X(cuParamSetv) X(cuStreamAddCallback)                                                                   \
                                                                      X(cuStreamCreate) X(cuStreamDestroy) X(                                                                              \
                                                                          cuStreamDestroy_v2) X(cuStreamQuery)                                                                             \
                                                                          X(cuStreamSynchronize) X(                                                                                        \
                                                                              cuStreamWaitEvent) X(cuSurfRefGetArray)                                                                      \
                                                                              X(cuSurfRefSetArray) X(cuTexRefCreate) X(                                                                    \
                                                                                  cuTexRefDestroy) X(cuTexRefGetAddress)                                                                   \
                                                                                  X(cuTexRefGetAddressMode) X(                                                                             \
                                                                                      cuTexRefGetAddress_v2) X(cuTexRefGetArray)                                                           \
                                                                                      X(cuTexRefGetFilterMode) X(                                                                          \
                                                                                          cuTexRefGetFlags) X(cuTexRefGetFormat)                                                           \
                                                                                          X(cuTexRefSetAddress) X(                                                                         \
                                                                                              cuTexRefSetAddress2D)                                                                        \
                                                                                              X(cuTexRefSetAddress2D_v2) X(                                                                \
                                                                                                  cuTexRefSetAddress2D_v3)                                                                 \
                                                                                                  X(cuTexRefSetAddressMode) X(                                                             \
                                                                                                      cuTexRefSetAddress_v2)                                                               \
                                                                                                      X(cuTexRefSetArray)                                                                  \
                                                                                                          X(cuTexRefSetFilterMode)                                                         \
                                                                                                              X(cuTexRefSetFlags)                                                          \
                                                                                                                  X(cuTexRefSetFormat)

// Turns a name into an exported function that takes no arguments, counts its call under that name
// and returns success unless the script says otherwise. Output parameters a caller passes are
// never written.
#define FAKE_CUDA_STUB(name) \
  FAKE_NVIDIA_SHARED CUresult name(void) { return CUresult(Enter(#name)); }
// Expands the list once, inside the extern "C" block, so each symbol is exported under its plain
// name. An entry point that needs real behaviour must leave the list when it gets its own
// definition, or it would be defined twice.
FAKE_CUDA_STUBS(FAKE_CUDA_STUB)

}  // extern "C"
