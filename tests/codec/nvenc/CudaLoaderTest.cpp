/*
 * Runs the CUDA loader against a made-up driver and checks which names it asks for, what it keeps
 * and what it returns. TableResolver records each request and answers with a fake function, or
 * with null for a dropped name. Two globals steer the fake init status and driver version. The
 * loader's state is shared by the whole process, so the fixture resets it around each case.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "codec/nvenc/CudaLoader.h"

namespace Cuda = NVidiaH264Codec::Cuda;

namespace {

// Globals, because the fakes are plain C functions and cannot carry state of their own.
int gInitStatus = 0;
int gDriverVersion = 0;
CUresult CUDAAPI FakeInit(unsigned int) { return CUresult(gInitStatus); }
CUresult CUDAAPI FakeDriverGetVersion(int* v) {
  *v = gDriverVersion;
  return CUDA_SUCCESS;
}
// Stands in for the names without a fake of their own; the tests just need its address to be
// non-null.
void Dummy() {}

// A driver as a table of names: everything a loader may ask for, minus the
// names a case drops.
class TableResolver final : public Cuda::ModuleResolver {
 public:
  bool present = true;
  std::set<std::string> dropped;
  std::set<std::string> asked;
  bool Open() override { return present; }
  void* Resolve(const char* name) override {
    // Recorded before the dropped check, so asked also holds names that were refused.
    asked.insert(name);
    if (dropped.count(name)) return nullptr;
    if (std::string(name) == "cuInit") return reinterpret_cast<void*>(&FakeInit);
    if (std::string(name) == "cuDriverGetVersion")
      return reinterpret_cast<void*>(&FakeDriverGetVersion);
    return reinterpret_cast<void*>(&Dummy);
  }
};

class CudaLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cuda::ResetForTesting();
    gInitStatus = 0;
    gDriverVersion = 5050;
  }
  void TearDown() override { Cuda::ResetForTesting(); }
  TableResolver table;
};

TEST_F(CudaLoaderTest, NoLibraryResolvesNothing) {
  table.present = false;
  EXPECT_EQ(Cuda::Load(0, 5000, table), 999);
  EXPECT_EQ(Cuda::ResolvedCount(), 0);
  // If the library does not open, no name may be looked up at all.
  EXPECT_TRUE(table.asked.empty());
}

TEST_F(CudaLoaderTest, FullDriverFillsEveryPointerTheEncoderUses) {
  ASSERT_EQ(Cuda::Load(0, 5000, table), 0);
  EXPECT_EQ(Cuda::DriverVersion(), 5050);
  Cuda::Api api = Cuda::GetApi();
  for (void* p :
       {(void*)api.Init, (void*)api.DeviceGetCount, (void*)api.DeviceGet, (void*)api.CtxCreate,
        (void*)api.CtxDestroy, (void*)api.CtxPushCurrent, (void*)api.CtxPopCurrent,
        (void*)api.ModuleLoadDataEx, (void*)api.ModuleGetFunction, (void*)api.ModuleUnload,
        (void*)api.MemAllocPitch, (void*)api.MemAllocHost, (void*)api.MemFree,
        (void*)api.MemFreeHost, (void*)api.MemcpyHtoD, (void*)api.LaunchKernel})
    EXPECT_NE(p, nullptr);
  for (const char* n : {"cuCtxCreate_v2", "cuMemAllocHost_v2", "cuMemcpyHtoD_v2",
                        "cuTexRefSetAddress2D_v3", "cuGLCtxCreate_v2", "cuMipmappedArrayCreate",
                        "cuCtxSetSharedMemConfig", "cuGraphicsResourceGetMappedPointer_v2"})
    EXPECT_TRUE(table.asked.count(n)) << n;
  // The loader goes straight to the name that fits the API version and does not try older
  // spellings as well.
  EXPECT_FALSE(table.asked.count("cuTexRefSetAddress2D_v2"));
  EXPECT_FALSE(table.asked.count("cuCtxCreate"));
}

TEST_F(CudaLoaderTest, WithoutDriverVersionTheVersionedGroupsAreSkipped) {
  // The version query is optional: without it loading succeeds, the version counts as 1000, and
  // groups tied to newer drivers are left out.
  table.dropped = {"cuDriverGetVersion"};
  EXPECT_EQ(Cuda::Load(0, 5000, table), 0);
  EXPECT_EQ(Cuda::DriverVersion(), 1000);
  for (const char* n :
       {"cuMipmappedArrayCreate", "cuFuncSetSharedMemConfig", "cuLaunchKernel",
        "cuModuleGetSurfRef", "cuGetExportTable", "cuMemHostGetFlags", "cuModuleLoadDataEx"})
    EXPECT_FALSE(table.asked.count(n)) << n;
  EXPECT_EQ(Cuda::GetApi().ModuleLoadDataEx, nullptr);
  EXPECT_NE(Cuda::GetApi().CtxCreate, nullptr);
}

TEST_F(CudaLoaderTest, OldDriverNewApiTakesSuffixesByApiAndGroupsByDriver) {
  // The API version of 5000 picks the name suffixes, while the driver's 4000 decides which groups
  // are requested. That is why the _v3 name is asked for but cuMipmappedArrayCreate is not.
  gDriverVersion = 4000;
  EXPECT_EQ(Cuda::Load(0, 5000, table), 0);
  EXPECT_TRUE(table.asked.count("cuCtxDestroy_v2"));
  EXPECT_TRUE(table.asked.count("cuTexRefSetAddress2D_v3"));
  EXPECT_TRUE(table.asked.count("cuLaunchKernel"));
  EXPECT_FALSE(table.asked.count("cuMipmappedArrayCreate"));
  EXPECT_FALSE(table.asked.count("cuCtxSetSharedMemConfig"));
  EXPECT_NE(Cuda::GetApi().ModuleLoadDataEx, nullptr);
}

TEST_F(CudaLoaderTest, OldApiTakesPlainNames) {
  // The reverse case: the driver reports 5050, yet API 3010 brings the names without suffix.
  EXPECT_EQ(Cuda::Load(0, 3010, table), 0);
  EXPECT_TRUE(table.asked.count("cuCtxCreate"));
  EXPECT_TRUE(table.asked.count("cuGraphicsResourceGetMappedPointer"));
  EXPECT_FALSE(table.asked.count("cuCtxCreate_v2"));
  EXPECT_FALSE(table.asked.count("cuDeviceGetByPCIBusId"));
  EXPECT_FALSE(table.asked.count("cuGLCtxCreate_v2"));
}

TEST_F(CudaLoaderTest, MissingRequiredNameOrFailingInit) {
  table.dropped = {"cuStreamAddCallback"};
  EXPECT_EQ(Cuda::Load(0, 5000, table), 999);
  EXPECT_NE(Cuda::Function("cuStreamWaitEvent"), nullptr);  // resolved before it stay
  // Looked up after the missing name, so loading had already stopped.
  EXPECT_EQ(Cuda::Function("cuStreamQuery"), nullptr);

  // Clears what the failed load left behind, which would otherwise carry over into the next one.
  Cuda::ResetForTesting();
  table.dropped.clear();
  table.asked.clear();
  gInitStatus = 100;
  // The status of cuInit is passed on unchanged, and it is called before the device functions are
  // looked up.
  EXPECT_EQ(Cuda::Load(0, 5000, table), 100);
  EXPECT_FALSE(table.asked.count("cuDeviceGet"));

  Cuda::ResetForTesting();
  table.dropped = {"cuInit"};
  EXPECT_EQ(Cuda::Load(0, 5000, table), 999);
}

}  // namespace
