/*
 * Checks small cluster pieces one at a time: random index picks, views over received bytes, the
 * switch rule for the idle-time worker, and the connect-to-server records. The idle-time tests
 * work on process-wide state, so each step writes switches to the debug database, has
 * ZelMediaSource read them again, and only then starts the requestor or the cluster. They end by
 * removing their entries and reading once more, which keeps their settings from reaching later
 * tests in the process.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>

#include "support/TestSupport.h"
#include "cluster/NetworkUtils.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelClusterConnectToServer.h"
#include "moxcore/debug/DebugDatabase.h"
#include "olm/DirectoryRegistry.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/ZelMediaSource.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;

TEST(RandomIndexPicker, NeverRepeatsAndIgnoresTinyCounts) {
  ZelMedia::RandomIndexPicker picker(7);
  EXPECT_EQ(picker.Pick(0), 0);
  EXPECT_EQ(picker.Pick(1), 0);
  // Counts 0 and 1 answer 0 without being recorded as a pick, so the last pick is still -1.
  EXPECT_EQ(picker.GetLastPick(), -1);
  int64_t last = -1;
  for (int i = 0; i < 10000; ++i) {
    int64_t k = picker.Pick(3);
    ASSERT_TRUE(k >= 0 && k < 3);
    ASSERT_NE(k, last);
    last = k;
  }
  // The loop above may have ended on 0, 1 or 2. Drawing until 1 comes up fixes the last pick, and
  // with two choices and no repeats the next one has to be 0.
  while (picker.Pick(2) != 1) {
  }
  EXPECT_EQ(picker.Pick(2), 0);
}

TEST(WrapReceivedBytes, ViewsWithoutCopyingAndRefusesStrayStretches) {
  zeltest::AssertionCapture asserts;
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5});
  auto view = ZelMedia::WrapReceivedBytes(bytes, bytes->data() + 1, 3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetData(), bytes->data() + 1);
  // The address is kept before the reset, because afterwards only the view can reach the vector.
  const uint8_t* data = bytes->data();
  bytes.reset();  // the view keeps the bytes
  EXPECT_EQ(view->GetData()[2], 4);
  EXPECT_EQ(view->GetData(), data + 1);

  auto other = std::make_shared<std::vector<uint8_t>>(8);
  // An empty stretch at the very end is allowed. The refused ones end at 4 + 5 = 9 of 8 bytes,
  // start past the end, have a length that would wrap if added to an address, or have no owner;
  // each raises one assertion, hence 4.
  EXPECT_TRUE(ZelMedia::WrapReceivedBytes(other, other->data() + 8, 0));
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(other, other->data() + 4, 5));
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(other, other->data() + 9, 0));
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(other, other->data(), SIZE_MAX));
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(nullptr, nullptr, 0));
  EXPECT_EQ(asserts.Count(), 4u);
}

TEST(IdleTimeGOPRequestor, WorkerOnlyWhenEverySwitchIsOn) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  auto& requestor = ZelMedia::IdleTimeGOPRequestor::GetInstance();
  requestor.Stop();
  requestor.Stop();  // harmless without a worker
  // The three low bits run through all eight on/off combinations. 7 is binary 111, all on; 3 is
  // 011, which leaves the GOP switch off, so no worker may appear.
  for (int bits = 0; bits < 8; ++bits) {
    db->SetEntry("ZelC.IsIdleTimeGOPRequestorEnabled", bits & 1 ? "true" : "false");
    db->SetEntry("ZelMS.IsZelMediaCacheEnabled", bits & 2 ? "true" : "false");
    db->SetEntry("ZelMediaSource.IsGOPEnabled", bits & 4 ? "true" : "false");
    ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
    requestor.Start();
    EXPECT_EQ(requestor.HasWorker(), bits == 7) << bits;
    requestor.Stop();
  }
  int made = 0;
  // The last round of the loop left all three switches on, so Start reaches this factory.
  ZelMedia::IdleTimeGOPRequestor::SetWorkerFactory([&] {
    ++made;
    return std::make_shared<ZelMedia::IdleTimeGOPRequestor::Worker>();
  });
  requestor.Start();
  requestor.Start();  // replaces the worker
  EXPECT_EQ(made, 2);
  requestor.Stop();
  EXPECT_FALSE(requestor.HasWorker());
  // The factory captures a local by reference and must be gone before the test returns.
  ZelMedia::IdleTimeGOPRequestor::SetWorkerFactory(nullptr);
  for (const char* k : {"ZelC.IsIdleTimeGOPRequestorEnabled", "ZelMS.IsZelMediaCacheEnabled",
                        "ZelMediaSource.IsGOPEnabled"})
    db->RemoveEntry(k);
  ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
}

TEST(IdleTimeGOPRequestor, AnOlderClusterDyingLeavesTheNewerOnesWorker) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  db->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
  db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
  ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
  zeltest::TempDir docs;
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", docs.Path());
  ZelMedia::InitializeZelCluster({});
  // This extra reference carries the first cluster past its termination, so it can be released
  // after the second one has started its worker.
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

TEST(ConnectToServerRecords, RequestKeysAndReplyDefaults) {
  Guid node = Guid::CreateUnique(), client = Guid::CreateUnique();
  auto call = ZelMediaProtocol::BuildConnectToServerCall({node, client, 12.5f});
  EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(call, "method")),
            "com.corvane.velmora.ConnectToServer");
  const auto& params = ser::AsArray(*ser::GetVariantInObject(call, "params"));
  ASSERT_EQ(params.size(), 1u);
  const auto& o = ser::AsObject(*params[0]);
  // Three keys are read below; the size check also catches a key added by mistake.
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(boost::any_cast<std::string>(*o.at("renderNodeUID")), node.AsUTF8String());
  // any_cast needs the exact stored type, so the version must be held as uint64_t and the float
  // rate as double. 12.5 has an exact binary form, so plain equality works.
  EXPECT_EQ(boost::any_cast<uint64_t>(*o.at("version")), 35u);
  EXPECT_EQ(boost::any_cast<double>(*o.at("rateLimit")), 12.5);

  // A missing value, missing keys or text that is no guid all read as null guids. Only a value of
  // the wrong type, such as the number 5 below, throws.
  for (const char* text : {"{}", R"({"value": {}})", R"({"value": {"clientID": "x"}})"}) {
    auto r = ZelMediaProtocol::ReadConnectToServerReply(*ser::JSONParse(text));
    EXPECT_TRUE(r.renderNodeUID.IsNull() && r.clientID.IsNull()) << text;
  }
  auto r = ZelMediaProtocol::ReadConnectToServerReply(
      *ser::JSONParse(R"({"value": {"renderNodeUID": ")" + node.AsUTF8String() +
                      R"(", "clientID": ")" + client.AsUTF8String() + R"("}})"));
  EXPECT_EQ(r.renderNodeUID, node);
  EXPECT_EQ(r.clientID, client);
  EXPECT_THROW(
      ZelMediaProtocol::ReadConnectToServerReply(*ser::JSONParse(R"({"value": {"clientID": 5}})")),
      boost::bad_any_cast);
}

}  // namespace
