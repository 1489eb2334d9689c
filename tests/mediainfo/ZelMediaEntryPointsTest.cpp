/*
 * Checks that ZelMedia's Initialize and Shutdown are counted, start and stop Ryhub and ZelCL in a
 * fixed order, and undo a failed start. The fixture's lifecycle observers turn each library start
 * or stop into a Step that also notes whether the station was registered at that moment. Tests
 * compare the taken steps with an expected list, which proves the order as well as the end state.
 * The registries and counts are process-wide, so each test must balance its Initialize calls
 * before TearDown.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mediainfo/ZelMediaEntryPoints.h"
#include "mediainfo/ZelMediaModule.h"
#include "olm/ClassFactory.h"
#include "olm/Station.h"
#include "ry/MediaModule.h"
#include "ryhub/Ryhub.h"
#include "support/TestSupport.h"
#include "zelcl/ZelCL.h"

namespace {

// A host with the registry class, no module class and no modules, which
// records the order in which the two libraries start and stop, and whether
// the module's station was still registered at each step.
class EntryPointsTest : public ::testing::Test {
 protected:
  struct Step {
    std::string what;
    bool stationRegistered;
    friend bool operator==(const Step&, const Step&) = default;
  };

  void SetUp() override {
    // Shutdown leaves the module class and the module registered, so whatever an earlier test left
    // is cleared before this one starts.
    Olm::ClassFactory::UnregisterOlmClass(ZelMedia::kZelMediaModuleClassID);
    Ry::MediaModuleRegistry::ClearForTesting();
    Ry::RegisterHostClasses();
    ASSERT_EQ(Ryhub::GetInitializeCount(), 0);
    // ZelCL may already be in use, so its count is compared with this starting value, whereas
    // Ryhub's must be exactly zero.
    mZelCLBefore = ZelCL::Testing::GetInitializeCount();
    ZelCL::Testing::SetLifecycleObserver(
        [this](bool up) { Record(up ? "ZelCL up" : "ZelCL down"); });
    Ryhub::Testing::SetLifecycleObserver(
        [this](bool up) { Record(up ? "Ryhub up" : "Ryhub down"); });
  }
  void TearDown() override {
    // The observers capture this fixture and are removed before it is destroyed.
    ZelCL::Testing::SetLifecycleObserver(nullptr);
    Ryhub::Testing::SetLifecycleObserver(nullptr);
    Ry::MediaModuleRegistry::ClearForTesting();
    // Puts back the registry class for later tests, since one test here unregisters it.
    Ry::RegisterHostClasses();
    EXPECT_EQ(Ryhub::GetInitializeCount(), 0) << "a test left the library started";
  }

  void Record(const char* what) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The station is looked up inside the observer's call, so the flag shows its state during the
    // transition, not after Initialize or Shutdown has returned.
    mSteps.push_back({what, Olm::StationRegistry::IsRegistered(ZelMedia::GetStationID())});
  }
  std::vector<Step> TakeSteps() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mSteps, {});
  }
  bool StartedUp() const {
    return Ryhub::IsInitialized() && ZelCL::Testing::GetInitializeCount() > mZelCLBefore &&
           Olm::StationRegistry::IsRegistered(ZelMedia::GetStationID());
  }
  size_t ModulesInRegistry() const {
    return Ry::MediaModuleRegistry::GetInstance()->GetMediaModules().size();
  }

  int mZelCLBefore = 0;
  std::mutex mMutex;
  std::vector<Step> mSteps;
};

TEST_F(EntryPointsTest, CountedStartUpAndTheLastShutdownReleaseInOrder) {
  const auto station = ZelMedia::GetStationID();
  ASSERT_FALSE(station.IsEmpty());
  EXPECT_FALSE(Olm::StationRegistry::IsRegistered(station));

  EXPECT_EQ(ZelMedia::Initialize(), 0);
  EXPECT_EQ(ZelMedia::Initialize(), 0);
  EXPECT_EQ(ZelMedia::GetStationID(), station);
  EXPECT_TRUE(StartedUp());
  // Two Initialize calls give one pair of steps. The station is still unregistered in both, so it
  // is registered after the two libraries are up.
  EXPECT_EQ(TakeSteps(), (std::vector<Step>{{"Ryhub up", false}, {"ZelCL up", false}}));

  auto entry = Olm::ClassFactory::FindOlmClass(ZelMedia::kZelMediaModuleClassID);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "kZelMediaModuleClassID");
  EXPECT_EQ(entry->className, "ZelMediaModule");
  EXPECT_TRUE(entry->hasCategories);
  EXPECT_TRUE(Olm::ClassFactory::GetClassCategories(ZelMedia::kZelMediaModuleClassID).empty());
  auto modules = Ry::MediaModuleRegistry::GetInstance()->GetMediaModules();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(static_cast<void*>(modules[0].Get()),
            static_cast<void*>(ZelMedia::ZelMediaModule::GetModule().Get()));

  ZelMedia::Shutdown();
  EXPECT_TRUE(StartedUp()) << "the first of two Shutdowns releases nothing";
  EXPECT_TRUE(TakeSteps().empty());

  ZelMedia::Shutdown();
  EXPECT_FALSE(Olm::StationRegistry::IsRegistered(station));
  EXPECT_FALSE(Ryhub::IsInitialized());
  EXPECT_EQ(ZelCL::Testing::GetInitializeCount(), mZelCLBefore);
  // A false flag at "ZelCL down" shows that the station had gone before the first library stopped.
  EXPECT_EQ(TakeSteps(), (std::vector<Step>{{"ZelCL down", false}, {"Ryhub down", false}}))
      << "the station goes first, then the client library, then the importer host";
  EXPECT_EQ(ZelMedia::GetStationID(), station);
  // What Shutdown leaves behind.
  EXPECT_TRUE(Olm::ClassFactory::FindOlmClass(ZelMedia::kZelMediaModuleClassID));
  EXPECT_EQ(ModulesInRegistry(), 1u);
}

TEST_F(EntryPointsTest, AStartUpFromZeroRegistersClassAndModuleAgain) {
  ZelMedia::Initialize();
  ZelMedia::Shutdown();
  // Both are removed by hand because Shutdown keeps them; otherwise finding them after the next
  // Initialize would prove nothing.
  Olm::ClassFactory::UnregisterOlmClass(ZelMedia::kZelMediaModuleClassID);
  Ry::MediaModuleRegistry::ClearForTesting();

  EXPECT_EQ(ZelMedia::Initialize(), 0);
  EXPECT_TRUE(StartedUp());
  EXPECT_TRUE(Olm::ClassFactory::FindOlmClass(ZelMedia::kZelMediaModuleClassID));
  EXPECT_EQ(ModulesInRegistry(), 1u);
  ZelMedia::Shutdown();
  EXPECT_FALSE(Ryhub::IsInitialized());
}

TEST_F(EntryPointsTest, AnUnmatchedShutdownIsTracedAndTheNextInitializeStartsUp) {
  zeltest::TraceCapture traces("ZelMediaModule=5");
  ZelMedia::Shutdown();
  ZelMedia::Shutdown();
  EXPECT_EQ(traces.Count("Shutdown without a matching Initialize", "ZelMediaModule", 5), 2u);
  EXPECT_TRUE(TakeSteps().empty());

  // One Initialize must be enough here. Had the two extra Shutdowns taken the count to -2, this
  // call would bring it to -1 and not start from zero.
  EXPECT_EQ(ZelMedia::Initialize(), 0);
  EXPECT_TRUE(StartedUp());
  EXPECT_EQ(ModulesInRegistry(), 1u);
  ZelMedia::Shutdown();
  EXPECT_FALSE(Ryhub::IsInitialized());
}

TEST_F(EntryPointsTest, WithoutARegistryInitializeRaisesAndUndoesItsStart) {
  Ry::UnregisterHostClasses();
  // The failure comes after both libraries are up, so Initialize has to stop them again before the
  // exception leaves it.
  EXPECT_THROW(ZelMedia::Initialize(), Olm::NullInterfaceException);
  EXPECT_TRUE(Olm::ClassFactory::FindOlmClass(ZelMedia::kZelMediaModuleClassID))
      << "the class is registered before the registry is looked for";
  EXPECT_EQ(
      TakeSteps(),
      (std::vector<Step>{
          {"Ryhub up", false}, {"ZelCL up", false}, {"ZelCL down", false}, {"Ryhub down", false}}));
  EXPECT_FALSE(Ryhub::IsInitialized());
  EXPECT_EQ(ZelCL::Testing::GetInitializeCount(), mZelCLBefore);
  EXPECT_FALSE(Olm::StationRegistry::IsRegistered(ZelMedia::GetStationID()));

  Ry::RegisterHostClasses();
  // Shows that the failed call left no count behind: otherwise this one would pass as a second
  // Initialize and start nothing.
  EXPECT_EQ(ZelMedia::Initialize(), 0);
  EXPECT_TRUE(StartedUp());
  EXPECT_EQ(ModulesInRegistry(), 1u);
  ZelMedia::Shutdown();
}

}  // namespace
