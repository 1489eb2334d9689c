/*
 * Runs a ZelCluster against simulated render nodes and checks how a node becomes available, stays
 * so and is lost. An attempt goes through ConnectToServer on the RPC session, then a video
 * handshake (type 12) and an audio handshake (type 14) on binary transfer sessions. The tests make
 * one of these steps misbehave and then compare the node's own counters with the cluster's node
 * states, traces and assertions. Connecting runs in the background, so results are waited for. The
 * cluster is shared through a global instance, so tests that start several drop their reference
 * and terminate it between cases.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/any.hpp>
#include <thread>

#include "ClusterTestPeers.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/IdleTimeGOPRequestor.h"
#include "zelcl/ZelCL.h"

namespace {

using namespace zeltest;
using ZelMedia::ZelCluster;
namespace ser = moxcore::serialization;

using ZelClusterConnectionTest = NodeClusterTest;

// Gives -1 for a missing rateLimit and also for one that is no double, so a value sent with the
// wrong type fails the comparison with an expected rate of 0 or more.
double RateOf(const ser::VariantPtr& connect) {
  auto v = ser::GetVariantInObject(connect, "rateLimit");
  return v && v->type() == typeid(double) ? boost::any_cast<double>(*v) : -1;
}

TEST_F(ZelClusterConnectionTest, RateLimitReachesConnectToServer) {
  // The sign of rate picks the branch below: 0.0 still expects an available node, told a limit of
  // zero, while -1 expects the attempt to end before the node hears of it. failedWith is compared
  // in the second case only.
  struct Row {
    const char* name;
    bool loggedIn;
    bool settings;
    std::optional<std::u16string> text;
    ZelCL::Testing::Failures failures;
    double rate;         // read by the node; < 0: no RPC session
    int32_t failedWith;  // traced code when no session
  };
  // Each object carries a single fault. The load result -5 must reappear unchanged in the trace,
  // whereas the other two faults end in the same code as a missing enclosure.
  ZelCL::Testing::Failures none, loadFails, enclosureFalse, noText;
  loadFails.resourceLoadResult = -5;
  enclosureFalse.loadSpecificEnclosureReturnsFalse = true;
  noText.enclosureLacksText = true;
  // Two outcomes are kept apart here. No login, no settings object or text such as abc costs only
  // the limit, and the node is connected with 0.0; a failed lookup of the enclosure stops the
  // connection.
  const Row rows[] = {
      {"not logged in", false, true, u"12.5", none, 0.0, 0},
      {"12.5", true, true, u"12.5", none, 12.5, 0},
      {"empty text", true, true, u"", none, 0.0, 0},
      {"abc", true, true, u"abc", none, 0.0, 0},
      {"no settings", true, false, u"12.5", none, 0.0, 0},
      {"enclosure missing", true, true, std::nullopt, none, -1, -1609629695},
      {"load answers -5", true, true, u"12.5", loadFails, -1, -5},
      {"load returns false", true, true, u"12.5", enclosureFalse, -1, -1609629695},
      {"no text interface", true, true, u"12.5", noText, -1, -1609629695},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // These settings live outside the loop, so what the previous row set is cleared first, and
    // everything is in place before Start sets off the connection that depends on it.
    ZelCL::Testing::Reset();
    if (r.loggedIn) ZelCL::Testing::LogIn();
    ZelCL::Testing::SetSettingsObjectPresent(r.settings);
    ZelCL::Testing::SetEnclosureText(r.text);
    ZelCL::Testing::SetFailures(r.failures);
    SimNode sim;
    ASSERT_TRUE(sim.Ok());
    TraceCapture traces("ZelCluster=5");
    auto cluster = Start({sim.Node()});
    if (r.rate >= 0) {
      ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
      auto c = sim.LastConnect();
      ASSERT_TRUE(c);
      EXPECT_DOUBLE_EQ(RateOf(c), r.rate);
      // The node also reports what kind of value version arrived as. Looking for a part of the
      // word accepts integer kinds of different widths but not a floating-point one.
      EXPECT_NE(
          boost::any_cast<std::string>(*ser::GetVariantInObject(c, "versionKind")).find("int"),
          std::string::npos);
      EXPECT_EQ(ser::GetInt64(*ser::GetVariantInObject(c, "version")), 35);
      EXPECT_EQ(ser::GetInt64(*ser::GetVariantInObject(c, "keys")), 4);
      EXPECT_EQ(traces.Count("Render Node with IP: 127.0.0.1 is now available!"), 1u);
      // One client id per attempt, carried by both handshakes, video first.
      auto hs = sim.Handshakes();
      ASSERT_EQ(ser::AsArray(*hs).size(), 2u);
      std::string client = boost::any_cast<std::string>(*ser::GetVariantInObject(c, "clientID"));
      for (size_t i = 0; i < 2; ++i) {
        auto h = ser::AsArray(*hs)[i];
        EXPECT_EQ(ser::GetInt64(*ser::GetVariantInObject(h, "type")), i == 0 ? 12 : 14);
        EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(h, "clientID")), client);
        // The handshake carries its content as text, which must itself parse as a JSON object with
        // exactly three members.
        auto parsed =
            ser::JSONParse(boost::any_cast<std::string>(*ser::GetVariantInObject(h, "text")));
        EXPECT_EQ(ser::AsObject(*parsed).size(), 3u);
      }
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        return traces.Count("Failed to establish RPC connection with error " +
                            std::to_string(r.failedWith)) == 1;
      }));
      // The error comes before ConnectToServer is sent, so the node has counted no call and the
      // cluster keeps no RPC session for it.
      EXPECT_EQ(sim.ConnectCount(), 0u);
      EXPECT_FALSE(cluster->GetNodeStates()[sim.Uid()].rpcSession);
    }
    // Both steps are needed: a cluster that is still referenced goes on working after
    // TerminateZelCluster, and its connections would reach into the next row.
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
}

// Seven kinds of wrong echo on either handshake type give 14 cases. A wrong echo must neither
// complete the handshake nor end the attempt, so the correct echo that follows still makes the
// node available.
TEST_F(ZelClusterConnectionTest, BadEchoesLeaveTheNodeWaiting) {
  const char* modes[] = {"othertype", "flipclient", "otheruid", "emptyobject",
                         "notjson",   "wrongkind",  "empty"};
  for (int64_t type : {12, 14}) {
    for (const char* mode : modes) {
      SCOPED_TRACE(std::string(mode) + " on " + std::to_string(type));
      SimNode sim;
      ASSERT_TRUE(sim.Ok());
      sim.SetEcho(type, mode);
      TraceCapture traces("ZelCluster=5");
      auto cluster = Start({sim.Node()});
      // The simulator follows every bad echo with the correct one.
      ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
      // Only echoes whose content cannot be read at all are traced as unreadable. The other four
      // modes can be read but do not match, and must leave no such trace.
      bool unreadable = std::string(mode) == "notjson" || std::string(mode) == "wrongkind" ||
                        std::string(mode) == "empty";
      EXPECT_EQ(traces.Count("unreadable handshake echo"), unreadable ? 1u : 0u);
      cluster.reset();
      ZelMedia::TerminateZelCluster();
    }
  }
}

TEST_F(ZelClusterConnectionTest, WithheldAudioEchoKeepsTheNodeUnavailable) {
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  sim.SetEcho(12, "twice");
  sim.SetEcho(14, "withhold");
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitUntil([&] { return cluster->GetNodeStates()[sim.Uid()].audioSession; }));
  // One binary transfer session for video and one for audio make two. A second audio session,
  // opened for the repeated video echo, would bring the count to three.
  ASSERT_TRUE(WaitUntil([&] { return sim.Count("btsOpened") == 2; }));
  EXPECT_FALSE(cluster->GetNodeStates()[sim.Uid()].available);
  // The doubled video echo opened one audio session only. The second handshake
  // may still be on its way when the session is counted, so wait for it first.
  ASSERT_TRUE(WaitUntil([&] { return ser::AsArray(*sim.Handshakes()).size() >= 2u; }));
  EXPECT_EQ(ser::AsArray(*sim.Handshakes()).size(), 2u);
  ZelCL::RenderNode n;
  // The node is known to the cluster and has all its sessions, yet neither lookup hands it out, by
  // id or by choice, until the audio handshake is complete.
  EXPECT_FALSE(ZelMedia::GetRenderNode(sim.Uid(), n));
  EXPECT_FALSE(ZelMedia::GetAvailableRenderNode(n));
}

// Three replies that must not lead on to the handshakes. The -42 and the -10013 both come out
// through OnConnectToServerFailed; the foreign reply is recognised by its own trace.
TEST_F(ZelClusterConnectionTest, ConnectToServerAnswers) {
  struct Row {
    const char* mode;
    const char* trace;
  } rows[] = {
      {"error",
       "OnConnectToServerFailed: Failed to connect to server with IP 127.0.0.1. Error: -42"},
      {"foreign", "instead of"},
      {"wrongkind",
       "OnConnectToServerFailed: Failed to connect to server with IP 127.0.0.1. Error: -10013"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    SimNode sim;
    ASSERT_TRUE(sim.Ok());
    sim.SetReply(r.mode);
    TraceCapture traces("ZelCluster=5");
    auto cluster = Start({sim.Node()});
    ASSERT_TRUE(WaitUntil([&] { return traces.Count(r.trace) == 1; }));
    // After the failure the call is no longer pending, and the sequence has stopped at the RPC
    // step: no video session in the cluster and no binary transfer connection seen by the node.
    EXPECT_EQ(cluster->GetPendingConnectCount(), 0u);
    EXPECT_FALSE(cluster->GetNodeStates()[sim.Uid()].videoSession);
    EXPECT_EQ(sim.Count("btsOpened"), 0);
    EXPECT_EQ(sim.ConnectCount(), 1u);  // nothing retries
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
}

TEST_F(ZelClusterConnectionTest, DelayedReplyAfterTheClusterWentIsDropped) {
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  sim.SetReply("ok", 300);
  // Captures all channels because the awaited trace is written under a channel of its own,
  // ZelCluster_CalledAfterDestroyed.
  TraceCapture traces("*=5");
  // The returned reference is dropped at once, so TerminateZelCluster lets the last one go while
  // the reply is still held back for 300 ms.
  Start({sim.Node()});
  ASSERT_TRUE(WaitUntil([&] { return sim.ConnectCount() == 1; }));
  ZelMedia::TerminateZelCluster();
  // The session goes with the cluster, so the call ends as failed, after it.
  ASSERT_TRUE(WaitUntil([&] {
    return traces.Count(
               "ZelMedia::ZelCluster::WeakRefToStrongRefCall_OnConnectToServerFailed called "
               "after strong reference destroyed.",
               "ZelCluster_CalledAfterDestroyed", 5) == 1;
  }));
}

TEST_F(ZelClusterConnectionTest, ReconnectsWhenTheRPCSessionDrops) {
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  TraceCapture traces("ZelCluster=5");
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  auto info = RecordingMediaInfo::Create(cluster);
  EXPECT_TRUE(info->Register(cluster));

  sim.DropRPC(2);  // this session, and the next two right after ConnectToServer
  // Waiting for the loss first matters: the node is still available from the first attempt, and a
  // wait for true alone could succeed before the drop is noticed.
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid(), false));
  // Attempt 1 is the session dropped by hand, attempts 2 and 3 are dropped after ConnectToServer
  // and attempt 4 holds. That makes four connects and three closed sessions.
  ASSERT_TRUE(WaitUntil([&] { return sim.ConnectCount() == 4; }));
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid(), true));
  EXPECT_EQ(traces.Count("OnRPCServerConnectionClosed: RPC Session Closed with ID: "), 3u);
  // Every attempt had its own client id.
  auto all = sim.Call("sim.Connects");
  std::set<std::string> ids;
  for (const auto& c : ser::AsArray(*all))
    ids.insert(boost::any_cast<std::string>(*ser::GetVariantInObject(c, "clientID")));
  EXPECT_EQ(ids.size(), 4u);
  // Told after the reset and again once available; each time it registered again.
  ASSERT_TRUE(WaitUntil([&] { return info->Reconnects() >= 2; }));
  // Registering again on each reconnect must not pile up: one media info counts as one item
  // however often it was told.
  ASSERT_TRUE(WaitUntil([&] { return cluster->GetNodeStates()[sim.Uid()].items == 1; }));
  EXPECT_TRUE(cluster->GetRPCClient(info->Id()));
  info.Reset();
  EXPECT_EQ(cluster->GetNodeStates()[sim.Uid()].items, 0u);
}

// One capture serves the whole test because the two unreachable ports fail on different
// conditions, each expected exactly once. The last case uses a host name instead of a numeric
// address and must connect.
TEST_F(ZelClusterConnectionTest, AddressesThatCannotBeReached) {
  AssertionCapture asserts;
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  {
    ZelCL::RenderNode closedRPC = sim.Node();
    closedRPC.rpcPort = 1;  // nothing listens
    auto cluster = Start({closedRPC});
    ASSERT_TRUE(WaitUntil([&] { return asserts.CountCondition("csc.mRPCSession != NULL") == 1; }));
    EXPECT_FALSE(cluster->GetNodeStates()[sim.Uid()].available);
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  {
    // The RPC port is good here, so the attempt gets past ConnectToServer and fails only when the
    // video session is opened.
    ZelCL::RenderNode closedBTS = sim.Node();
    closedBTS.btsPort = 1;
    auto cluster = Start({closedBTS});
    ASSERT_TRUE(WaitUntil([&] {
      return asserts.CountCondition("csc.mVideoBinaryTransfer.mBinaryTransferSession != NULL") == 1;
    }));
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  auto cluster = Start({sim.Node("localhost")});
  EXPECT_TRUE(WaitAvailable(cluster, sim.Uid()));
}

TEST_F(ZelClusterConnectionTest, RefreshTellsNodesNotAvailableAndNotOthers) {
  SimNode a, b, c;
  ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
  // Without its ConnectToServer reply c stays unavailable, so both media infos have to land on a
  // and b.
  c.SetReply("withhold");
  auto cluster = Start({a.Node(), b.Node(), c.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, a.Uid()));
  ASSERT_TRUE(WaitAvailable(cluster, b.Uid()));
  // Register until one media info sits on each available node.
  std::vector<Olm::InterfaceRef<RecordingMediaInfo>> infos;
  for (int i = 0; i < 2; ++i) {
    infos.push_back(RecordingMediaInfo::Create(cluster));
    infos.back()->Register(cluster);
  }
  auto states = cluster->GetNodeStates();
  ASSERT_EQ(states[a.Uid()].items + states[b.Uid()].items, 2u);
  EXPECT_EQ(states[c.Uid()].items, 0u);
  // c becomes available: only c's media infos and those of unavailable nodes are told.
  c.Call("sim.ReleaseWithheld");
  ASSERT_TRUE(WaitAvailable(cluster, c.Uid()));
  // A count of zero means something only once work already queued has run. Checked right after c
  // became available, it could pass merely because a notification was still waiting.
  ASSERT_TRUE(cluster->GetIOExecutor()->WaitForIdle(30000)) << "the io executor to go idle";
  for (auto& i : infos) EXPECT_EQ(i->Reconnects(), 0);
}

TEST_F(ZelClusterConnectionTest, SelectionAmongNodes) {
  AssertionCapture asserts;
  SimNode a, b, c;
  ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
  // This node gets as far as its audio session and no further, so it is the hardest one to leave
  // out of the selection.
  c.SetEcho(14, "withhold");
  auto cluster = Start({a.Node(), b.Node(), c.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, a.Uid()));
  ASSERT_TRUE(WaitAvailable(cluster, b.Uid()));
  ASSERT_TRUE(WaitUntil([&] { return cluster->GetNodeStates()[c.Uid()].audioSession; }));
  ZelCL::RenderNode n;
  EXPECT_FALSE(cluster->GetRenderNode(c.Uid(), n));

  std::vector<Olm::InterfaceRef<RecordingMediaInfo>> infos;
  for (int i = 0; i < 20; ++i) {
    infos.push_back(RecordingMediaInfo::Create(cluster));
    EXPECT_TRUE(infos.back()->Register(cluster));  // always an available node's client
  }
  auto states = cluster->GetNodeStates();
  EXPECT_EQ(states[c.Uid()].items, 0u);
  EXPECT_EQ(states[a.Uid()].items + states[b.Uid()].items, 20u);
  // Consecutive picks alternate between the two available nodes.
  EXPECT_EQ(states[a.Uid()].items, 10u);

  // Registering an info a second time moves or keeps it but never counts it twice: 21 calls, still
  // 20 items.
  infos[0]->Register(cluster);
  EXPECT_EQ(cluster->GetNodeStates()[a.Uid()].items + cluster->GetNodeStates()[b.Uid()].items, 20u);
  EXPECT_TRUE(cluster->GetRPCClient(infos[0]->Id()));
  // An unknown id gives no client, and the final check shows that asking for one raises no
  // assertion either.
  EXPECT_FALSE(cluster->GetRPCClient(moxcore::utility::Guid::CreateUnique()));
  EXPECT_TRUE(cluster->GetAudioBTSSession());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(cluster->GetAvailableRenderNode(n));
    EXPECT_TRUE(n.uid == a.Uid() || n.uid == b.Uid());
  }
  EXPECT_EQ(asserts.Count(), 0u);
}

TEST_F(ZelClusterConnectionTest, EmptyClusterAndLifetime) {
  AssertionCapture asserts;
  auto cluster = Start({});
  ASSERT_TRUE(cluster);
  EXPECT_FALSE(cluster->HasTransport());
  ZelCL::RenderNode n;
  EXPECT_FALSE(cluster->GetAvailableRenderNode(n));
  // Looking for a node and registering a media info both run into the same check on the empty map,
  // hence one assertion here and two after Register.
  EXPECT_EQ(asserts.CountCondition("!clientServerConnectionMap.empty()"), 1u);
  auto info = RecordingMediaInfo::Create(cluster);
  EXPECT_FALSE(info->Register(cluster));
  EXPECT_EQ(asserts.CountCondition("!clientServerConnectionMap.empty()"), 2u);

  SimNode a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  auto first = cluster->GetSessionID();
  // Initializing again works on the existing cluster: the reference taken from Start sees the
  // transport appear and the session id change.
  ZelMedia::InitializeZelCluster({a.Node(), b.Node()});
  EXPECT_TRUE(cluster->HasTransport());
  EXPECT_NE(cluster->GetSessionID(), first);
  ASSERT_TRUE(WaitAvailable(cluster, a.Uid()));
  ASSERT_TRUE(WaitAvailable(cluster, b.Uid()));
  // Dropping b closes its sessions and keeps a.
  ZelMedia::InitializeZelCluster({a.Node()});
  // Losing b means three closings on its side: the RPC session and the two binary transfer
  // sessions, video and audio.
  ASSERT_TRUE(WaitUntil([&] { return b.Count("rpcSessions") == 0 && b.Count("btsClosed") == 2; }));
  // Asked with count because the index operator would insert an empty entry and hide that the node
  // is gone.
  EXPECT_EQ(cluster->GetNodeStates().count(b.Uid()), 0u);
  ASSERT_TRUE(WaitAvailable(cluster, a.Uid()));
  // The node was named in two InitializeZelCluster calls and connected once for each, so a node
  // that is kept still goes through a new ConnectToServer.
  EXPECT_EQ(a.ConnectCount(), 2u);

  // Terminated while held: the holder's cluster keeps working.
  ZelMedia::TerminateZelCluster();
  EXPECT_FALSE(ZelCluster::GetInstance());
  EXPECT_TRUE(cluster->GetRenderNode(a.Uid(), n));
  info.Reset();
  cluster.reset();
  ASSERT_TRUE(WaitUntil([&] { return a.Count("rpcSessions") == 0; }));
}

// Arranges that the last reference to the cluster is dropped from inside a call the cluster itself
// makes. The media info holds that reference; the global one and the local one must be gone before
// the RPC session is dropped.
TEST_F(ZelClusterConnectionTest, LastReferenceDroppedOnTheClustersOwnExecutor) {
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  auto info = RecordingMediaInfo::Create(cluster);
  info->Register(cluster);
  info->DropClusterInReconnect();
  std::weak_ptr<int> probe;
  ZelMedia::TerminateZelCluster();
  // A weak pointer shows when the cluster ends without keeping it alive.
  boost::weak_ptr<ZelCluster> weak = cluster;
  cluster.reset();
  sim.DropRPC();  // the reconnect runs Reconnect, which lets the last reference go
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

// A lookup by identifier asks the registered media infos for theirs, and here one of them loses
// its owner's reference while it is being asked. The lookup must still find the other one.
TEST_F(ZelClusterConnectionTest, MediaInfoDyingInsideTheIdentifierQuery) {
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  ZelMediaProtocol::RenderableSourceIdentifier id(moxcore::utility::ImmutableString("p"),
                                                  moxcore::utility::ImmutableString("1"),
                                                  moxcore::utility::ImmutableString("a"));
  auto dying = RecordingMediaInfo::Create(
      cluster, ZelMediaProtocol::RenderableSourceIdentifier(
                   moxcore::utility::ImmutableString("loc"), Kw::BinaryData()));
  dying->Register(cluster);
  auto kept = RecordingMediaInfo::Create(cluster, id);
  kept->Register(cluster);
  // A plain pointer sets the hook, so that dying holds the only reference this test owns and
  // resetting it inside the hook really gives the object up.
  auto* raw = dying.Get();
  raw->SetIdentifierHook([&] { dying.Reset(); });
  // Dying is asked with the lookup's own reference still held; the owner's goes.
  EXPECT_EQ(cluster->GetZelMediaInfo(id).Get(), static_cast<ZelMedia::IZelMediaInfo*>(kept.Get()));
  // An identifier that nobody registered finds nothing, and of the two registered items only kept
  // remains, since the other took itself off when it died.
  EXPECT_FALSE(cluster->GetZelMediaInfo(ZelMediaProtocol::RenderableSourceIdentifier()));
  EXPECT_EQ(cluster->GetNodeStates()[sim.Uid()].items, 1u);
}

}  // namespace

namespace {

// A listener whose accept queue is full and never drained: a connect to it
// hangs until the connect time-out.
class HangingListener {
 public:
  // The address starts zeroed, so the port is 0 and the system picks a free one, which getsockname
  // then reads back. The four extra connections exceed what a backlog of 0 admits; they are
  // non-blocking because those that find no room would otherwise hang this constructor.
  HangingListener() {
    mFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(mFd, 0);
    socklen_t len = sizeof a;
    getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The descriptors stay open until the destructor, since closing them would end the
      // connections that take up the queue.
      mFillers.push_back(c);
    }
  }
  ~HangingListener() {
    for (int c : mFillers) close(c);
    close(mFd);
  }
  uint16_t Port() const { return mPort; }

 private:
  int mFd = -1;
  uint16_t mPort = 0;
  std::vector<int> mFillers;
};

TEST_F(ZelClusterConnectionTest, NoClusterLockIsHeldAcrossAConnect) {
  AssertionCapture asserts;
  HangingListener hang;
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  ZelCL::RenderNode hanging = sim.Node();
  // Nodes are told apart by uid, so the copy needs a fresh one to count as a second node beside
  // sim.
  hanging.uid = moxcore::utility::Guid::CreateUnique();
  hanging.rpcPort = hang.Port();
  auto started = std::chrono::steady_clock::now();
  std::atomic<bool> initReturned{false};
  // InitializeZelCluster is expected to stay busy while the connect hangs, so it runs on a thread
  // of its own and leaves this one free to call the cluster meanwhile.
  std::thread init([&] {
    ZelMedia::InitializeZelCluster({sim.Node(), hanging});
    initReturned = true;
  });
  // The new node shows up in the states before its connect has ended, which marks the moment from
  // which the calls below overlap with it.
  ASSERT_TRUE(WaitUntil([&] { return cluster->GetNodeStates().count(hanging.uid) == 1; }));
  auto info = RecordingMediaInfo::Create(cluster);
  info->Register(cluster);
  cluster->GetRPCClient(info->Id());
  // Both came back while the connect to the hanging node still waited for its
  // time-out, so neither waited on a lock that the connect holds.
  EXPECT_FALSE(initReturned.load()) << "the connect to the hanging node ended first";
  init.join();
  // The connect gives up at its time-out rather than hanging on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A connect that times out ends in the same assertion as one to a closed port, and it leaves the
  // other node usable.
  ASSERT_TRUE(WaitUntil([&] { return asserts.CountCondition("csc.mRPCSession != NULL") == 1; }));
  EXPECT_TRUE(WaitAvailable(cluster, sim.Uid()));
}

TEST_F(ZelClusterConnectionTest, TerminateDuringADelayedLookupAndShutDownTheLibrary) {
  ZelCL::Testing::LogIn();
  ZelCL::Testing::SetEnclosureText(std::u16string(u"3"));
  // With a login and a text to fetch, the rate limit lookup answers only after 200 ms, so it is
  // still pending when the cluster is terminated.
  ZelCL::Testing::SetCallbackDelayMs(200);
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  ZelMedia::InitializeZelCluster({sim.Node()});
  boost::weak_ptr<ZelCluster> weak = ZelCluster::GetInstance();
  ZelMedia::TerminateZelCluster();
  EXPECT_FALSE(weak.expired());  // the pending lookup holds it
  ZelCL::Shutdown();             // answers the lookup with -1 and joins
  EXPECT_TRUE(weak.expired());
  ZelCL::Initialize();  // for TearDown
}

}  // namespace
