/*
 * Tests a simulated render node through its two ports, one for RPC calls and one for
 * binary-transfer handshakes, first as a separate process and then inside the test. ConnectCall
 * builds the connect request, Answer collects how a call ended, and HandshakeRoundTrip sends one
 * handshake and returns the first message back. A script given at start, over RPC or through
 * SetScript decides how the node answers, so each script has to be in force before the call or
 * handshake it is meant for.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cluster/BinaryTransferSessionHandshake.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCErrors.h"
#include "peers/support/PeerProcess.h"
#include "peers/support/RenderNodeSimulator.h"
#include "platform/moxtransport/TransportTestSupport.h"

namespace zeltest {
namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;
using ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake;

struct Answer {
  Waiter w;
  int count = 0;
  ser::VariantPtr result;
  int32_t code = 0;
  // Result and error raise the same count, so Wait returns on either; which one came shows in
  // result and code. The callbacks capture this, so an Answer must outlive its call.
  moxmarshal::RPCClient::ResultFunction OnResult() {
    return [this](const ser::VariantPtr& r, int64_t) {
      w.Update([&] {
        ++count;
        result = r;
      });
    };
  }
  moxmarshal::RPCClient::ErrorFunction OnError() {
    return [this](int32_t c, const std::u16string&, int64_t) {
      w.Update([&] {
        ++count;
        code = c;
      });
    };
  }
  bool Wait(int ms = 10000) {
    return w.WaitFor([&] { return count > 0; }, ms);
  }
};

ser::VariantPtr ConnectCall(const Guid& node, const Guid& client) {
  auto request = ser::MakeObject();
  ser::AddToObject(request, "renderNodeUID", ser::MakeValue(node.AsUTF8String()));
  ser::AddToObject(request, "clientID", ser::MakeValue(client.AsUTF8String()));
  // Version and rate limit are fixed values that the in-process test finds again in the request
  // the node recorded, as 35 and 12.5.
  ser::AddToObject(request, "version", ser::MakeValue(uint64_t(35)));
  ser::AddToObject(request, "rateLimit", ser::MakeValue(12.5));
  auto params = ser::MakeArray();
  ser::AppendToArray(params, request);
  return ser::BuildCall(kConnectToServerMethod, params);
}

// Opens a binary-transfer session, sends the text as its first message and
// returns the first message that comes back (empty when none within the wait).
std::string HandshakeRoundTrip(const moxtransport::SocketTransport::Ptr& transport, uint16_t port,
                               const std::string& text, int waitMs = 10000) {
  Inbox inbox;
  auto session = transport->ClientStart("127.0.0.1", port);
  // Returned as words, so a failed connection is not mistaken for the empty string that means no
  // reply came.
  if (!session) return "no session";
  session->AddDataHandler(inbox.Handler());
  session->SendBytes(Bytes(text));
  std::string out = inbox.WaitCount(1, waitMs) ? Text(inbox.messages[0]) : std::string();
  session->Close();
  // Shuts down the transport it was given, so callers pass a newly created one each time. The
  // transport is also stopped before inbox, which the data handler writes to, goes out of scope.
  transport->Shutdown();
  return out;
}

TEST(RenderNodeSimulatorTest, ConnectsAndEchoesBothHandshakesFromAnotherProcess) {
  PeerProcess node;
  ASSERT_TRUE(node.Start(PeerPath("zel_render_node"), {}));
  uint16_t rpcPort = static_cast<uint16_t>(node.Port("rpcPort"));
  uint16_t btPort = static_cast<uint16_t>(node.Port("binaryTransferPort"));
  ASSERT_NE(rpcPort, 0);
  ASSERT_NE(btPort, 0);

  auto transport = moxtransport::SocketTransport::Create(1);
  moxmarshal::RPCClient client(transport->ClientStart("127.0.0.1", rpcPort), u"ClientUnknown",
                               moxmarshal::MessageRegistrar::Create());
  Guid nodeId = Guid::CreateUnique(), clientId = Guid::CreateUnique();
  Answer a;
  ASSERT_NE(client.SendRequest(ConnectCall(nodeId, clientId), a.OnResult(), a.OnError(), 0), 0);
  ASSERT_TRUE(a.Wait());
  ASSERT_TRUE(a.result);
  auto value = ser::GetVariantInObject(*a.result, "value");
  ASSERT_TRUE(value);
  EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(*value, "renderNodeUID")),
            nodeId.AsUTF8String());
  EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(*value, "clientID")),
            clientId.AsUTF8String());

  for (int32_t type : {ZelMediaProtocol::kBinaryTransferSessionType_Video,
                       ZelMediaProtocol::kBinaryTransferSessionType_Audio}) {
    ZelMediaBinaryTransferSessionHandshake h(nodeId, clientId, type);
    std::string text = ZelMediaProtocol::WriteSessionHandshakeJSON(h);
    std::string echo = HandshakeRoundTrip(moxtransport::SocketTransport::Create(1), btPort, text);
    // Compared as text first, so key order and spacing have to survive as well; the parsed
    // comparison then checks the fields.
    EXPECT_EQ(echo, text);
    EXPECT_TRUE(ZelMediaProtocol::ReadSessionHandshakeJSON(std::string_view(echo)) == h);
  }

  // Scripted over its own call: the audio echo comes back malformed, as written.
  auto script =
      ser::JSONParse(R"({"handshake": {"14": {"action": "malformed", "text": "{oops"}}})");
  auto params = ser::MakeArray();
  ser::AppendToArray(params, script);
  Answer scripted;
  client.SendRequest(ser::BuildCall(kScriptMethod, params), scripted.OnResult(),
                     scripted.OnError());
  // The script's own call has to be answered before the handshake is sent, or the node might still
  // echo it normally.
  ASSERT_TRUE(scripted.Wait());
  ASSERT_TRUE(scripted.result);
  ZelMediaBinaryTransferSessionHandshake audio(nodeId, clientId,
                                               ZelMediaProtocol::kBinaryTransferSessionType_Audio);
  EXPECT_EQ(HandshakeRoundTrip(moxtransport::SocketTransport::Create(1), btPort,
                               ZelMediaProtocol::WriteSessionHandshakeJSON(audio)),
            "{oops");
}

TEST(RenderNodeSimulatorTest, ScriptFileOnTheCommandLine) {
  // The process id in the name keeps test runs going on at the same time from sharing one file.
  auto path = std::filesystem::temp_directory_path() /
              ("zel_render_node_script_" + std::to_string(::getpid()) + ".json");
  {
    // The inner scope closes the stream, so the script is completely written before the node is
    // started with its path.
    std::ofstream out(path);
    out << R"({"connect": {"action": "error", "errorCode": -77, "errorText": "busy"}})";
  }
  PeerProcess node;
  ASSERT_TRUE(node.Start(PeerPath("zel_render_node"), {path.string()}));
  auto transport = moxtransport::SocketTransport::Create(1);
  moxmarshal::RPCClient client(transport->ClientStart("127.0.0.1", node.Port("rpcPort")), u"c",
                               moxmarshal::MessageRegistrar::Create());
  Answer a;
  client.SendRequest(ConnectCall(Guid::CreateUnique(), Guid::CreateUnique()), a.OnResult(),
                     a.OnError());
  ASSERT_TRUE(a.Wait());
  EXPECT_EQ(a.code, -77);
  std::filesystem::remove(path);
}

// In process: the same simulator on loopback inside the test.
TEST(RenderNodeSimulatorTest, ScriptedAnswersInProcess) {
  auto node = RenderNodeSimulator::Start();
  ASSERT_TRUE(node);
  auto transport = moxtransport::SocketTransport::Create(1);
  moxmarshal::RPCClient client(transport->ClientStart("127.0.0.1", node->RPCPort()), u"c",
                               moxmarshal::MessageRegistrar::Create());
  Guid nodeId = Guid::CreateUnique(), clientId = Guid::CreateUnique();

  // Delayed, then with another node id.
  RenderNodeScript delayed;
  delayed.connect.delayMs = 30;
  delayed.connect.renderNodeUID = Guid::CreateUnique();
  node->SetScript(delayed);
  Answer late;
  client.SendRequest(ConnectCall(nodeId, clientId), late.OnResult(), late.OnError());
  ASSERT_TRUE(late.Wait());
  auto value = ser::GetVariantInObject(*late.result, "value");
  // The id in the answer is the scripted one, not the nodeId that was sent.
  EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(*value, "renderNodeUID")),
            delayed.connect.renderNodeUID->AsUTF8String());
  // The node records the request as it arrived, whatever the script made it answer.
  ASSERT_EQ(node->ConnectRequests().size(), 1u);
  EXPECT_EQ(node->ConnectRequests()[0].version, 35u);
  EXPECT_EQ(node->ConnectRequests()[0].rateLimit, 12.5);
  EXPECT_EQ(node->ConnectRequests()[0].clientID, clientId);

  // Withheld: no answer until the session goes, then the session-closed error.
  // The script changes only once the node holds the withheld call: changed
  // earlier, the close could take that call and the session be gone before
  // the next one is sent (which is then refused, not answered).
  RenderNodeScript withhold;
  withhold.connect.action = "withhold";
  node->SetScript(withhold);
  Answer never;
  ASSERT_NE(client.SendRequest(ConnectCall(nodeId, clientId), never.OnResult(), never.OnError()),
            0);
  // The count includes the delayed call above, so the withheld call is the second.
  ASSERT_TRUE(node->WaitForConnectRequests(2)) << "the node never received the withheld call";
  RenderNodeScript closing;
  closing.connect.action = "close";
  node->SetScript(closing);
  Answer closed;
  ASSERT_NE(client.SendRequest(ConnectCall(nodeId, clientId), closed.OnResult(), closed.OnError()),
            0);
  // One close ends both calls: the one that triggered it and the one withheld before it, which was
  // still outstanding on the same session.
  ASSERT_TRUE(closed.Wait());
  ASSERT_TRUE(never.Wait());
  EXPECT_EQ(closed.code, moxmarshal::kRPCError_SessionClosed);
  EXPECT_EQ(never.code, moxmarshal::kRPCError_SessionClosed);

  // Wrong echo, and a session closed instead of echoed.
  RenderNodeScript wrong;
  // Handshake scripts are kept per session type, so one script can give type 12 a wrong echo and
  // close the session on type 14.
  wrong.handshakes[12].action = "wrong";
  wrong.handshakes[14].action = "close";
  node->SetScript(wrong);
  ZelMediaBinaryTransferSessionHandshake video(nodeId, clientId, 12);
  std::string echo =
      HandshakeRoundTrip(moxtransport::SocketTransport::Create(1), node->BinaryTransferPort(),
                         ZelMediaProtocol::WriteSessionHandshakeJSON(video));
  auto back = ZelMediaProtocol::ReadSessionHandshakeJSON(std::string_view(echo));
  EXPECT_EQ(back.renderNodeUID, nodeId);
  EXPECT_EQ(back.binaryTransferSessionType, 12);
  // The wrong echo is still a readable handshake with the right node id and type; only the client
  // id gives it away.
  EXPECT_NE(back.clientID, clientId);

  // Done by hand because HandshakeRoundTrip returns an empty string both when the session closes
  // and when the wait runs out. Here the close itself is waited for, and then the inbox must hold
  // no data.
  Inbox audioInbox;
  auto audioTransport = moxtransport::SocketTransport::Create(1);
  auto audio = audioTransport->ClientStart("127.0.0.1", node->BinaryTransferPort());
  ASSERT_TRUE(audio);
  audio->AddDataHandler(audioInbox.Handler());
  audio->AddSessionClosedHandler(audioInbox.ClosedHandler());
  audio->SendBytes(Bytes(ZelMediaProtocol::WriteSessionHandshakeJSON(
      ZelMediaBinaryTransferSessionHandshake(nodeId, clientId, 14))));
  ASSERT_TRUE(audioInbox.WaitClosed());
  EXPECT_EQ(audioInbox.Count(), 0u);
  audioTransport->Shutdown();
  // Both handshakes were recorded, including the one answered with a close.
  EXPECT_EQ(node->Handshakes().size(), 2u);
}

}  // namespace
}  // namespace zeltest
