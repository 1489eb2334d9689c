/*
 * Checks when the idle-time requestor holds a worker: first through direct Start and Stop calls,
 * then through clusters being set up and torn down. Both tests write process-wide debug switches,
 * re-read them before anything starts, and at the end remove them and re-read, so later tests see
 * the defaults.
 */
#include <gtest/gtest.h>

#include "cluster/ZelCluster.h"
#include "moxcore/debug/DebugDatabase.h"
#include "olm/DirectoryRegistry.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/ZelMediaSource.h"
#include "support/TestSupport.h"

namespace {

TEST(IdleTimeGOPRequestor, WorkerOnlyWhenEverySwitchIsOn) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  auto& requestor = ZelMedia::IdleTimeGOPRequestor::GetInstance();
  requestor.Stop();
  requestor.Stop();  // harmless without a worker
  for (int bits = 0; bits < 8; ++bits) {
    db->SetEntry("ZelC.IsIdleTimeGOPRequestorEnabled", bits & 1 ? "true" : "false");
    db->SetEntry("ZelMS.IsZelMediaCacheEnabled", bits & 2 ? "true" : "false");
    db->SetEntry("ZelMediaSource.IsGOPEnabled", bits & 4 ? "true" : "false");
    ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
    requestor.Start();
    // Bit 0, 1 and 2 each drive one switch: bits 5 leaves only the cache switch off, so no worker
    // is expected; only 7 turns on all three.
    EXPECT_EQ(requestor.HasWorker(), bits == 7) << bits;
    requestor.Stop();
  }
  int made = 0;
  ZelMedia::IdleTimeGOPRequestor::SetWorkerFactory([&] {
    ++made;
    return std::make_shared<ZelMedia::IdleTimeGOPRequestor::Worker>();
  });
  requestor.Start();
  requestor.Start();  // replaces the worker
  EXPECT_EQ(made, 2);
  requestor.Stop();
  EXPECT_FALSE(requestor.HasWorker());
  // The factory captures the local count by reference, so it must be cleared before this test
  // returns.
  ZelMedia::IdleTimeGOPRequestor::SetWorkerFactory(nullptr);
  for (const char* k : {"ZelC.IsIdleTimeGOPRequestorEnabled", "ZelMS.IsZelMediaCacheEnabled",
                        "ZelMediaSource.IsGOPEnabled"})
    db->RemoveEntry(k);
  ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
}

TEST(IdleTimeGOPRequestor, AnOlderClusterDyingLeavesTheNewerOnesWorker) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  // The ZelC switch stays unset here; the worker expected below relies on that counting as on.
  db->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
  db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
  ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
  zeltest::TempDir docs;
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", docs.Path());
  ZelMedia::InitializeZelCluster({});
  // This reference keeps the first cluster alive past its termination, so that it can be released
  // after the second one has started.
  auto old = ZelMedia::ZelCluster::GetInstance();
  ZelMedia::TerminateZelCluster();
  ZelMedia::InitializeZelCluster({});
  old.reset();
  EXPECT_TRUE(ZelMedia::IdleTimeGOPRequestor::GetInstance().HasWorker());
  ZelMedia::TerminateZelCluster();
  EXPECT_FALSE(ZelMedia::IdleTimeGOPRequestor::GetInstance().HasWorker());
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
  db->RemoveEntry("ZelMediaSource.IsGOPEnabled");
  db->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
  ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
}

}  // namespace
