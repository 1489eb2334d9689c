// Test peer: a render node as the cluster connects to it. It answers
// ConnectToServer, echoes the handshakes of its binary-transfer sessions and
// plays scripted faults, all steered and observed over a control RPC port.
// Usage: zel_render_node_cluster <render-node uid>. Prints
// "rpc=N bts=M control=K" and runs until its standard input closes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;

const char* Kind(const ser::VariantPtr& v) {
  if (!v) return "absent";
  if (v->type() == typeid(uint64_t)) return "uint";
  if (v->type() == typeid(int64_t)) return "int";
  if (v->type() == typeid(double)) return "double";
  if (v->type() == typeid(std::string)) return "text";
  return "other";
}

struct Simulator {
  std::mutex mutex;
  Guid uid;
  std::string replyMode = "ok";  // ok | foreign | error | wrongkind | novalue | withhold
  int replyDelayMs = 0;
  std::string echoMode[2] = {"ok", "ok"};  // [0] video, [1] audio
  int dropOnConnect = 0;                   // close the RPC session right after the next N replies
  std::vector<moxmarshal::Responder> withheld;
  ser::VariantPtr connects = ser::MakeArray();
  ser::VariantPtr handshakes = ser::MakeArray();
  int rpcOpened = 0, rpcClosed = 0, btsOpened = 0, btsClosed = 0;
  moxmarshal::RPCServer::Ptr rpc;
  moxtransport::SessionPtr lastSession[2];  // video, audio: the last handshaken
};

Simulator sim;

ser::VariantPtr Reply(const Guid& node, const Guid& client) {
  auto reply = ser::MakeObject();
  ser::AddToObject(reply, "renderNodeUID", ser::MakeValue(node.AsUTF8String()));
  ser::AddToObject(reply, "clientID", ser::MakeValue(client.AsUTF8String()));
  auto result = ser::MakeObject();
  ser::AddToObject(result, "value", reply);
  return result;
}

void OnConnectToServer(moxmarshal::Responder& r, const ser::VariantPtr& request) {
  Guid node, client;
  auto rec = ser::MakeObject();
  if (request && ser::IsObject(*request)) {
    auto get = [&](const char* k) { return ser::GetVariantInObject(request, k); };
    for (const char* key : {"renderNodeUID", "clientID", "version", "rateLimit"}) {
      auto v = get(key);
      ser::AddToObject(rec, key, v ? v : ser::MakeNull());
      ser::AddToObject(rec, std::string(key) + "Kind", ser::MakeValue(Kind(v)));
    }
    ser::AddToObject(rec, "keys",
                     ser::MakeValue(static_cast<uint64_t>(ser::AsObject(*request).size())));
    if (auto v = get("renderNodeUID")) node = Guid(boost::any_cast<std::string>(*v));
    if (auto v = get("clientID")) client = Guid(boost::any_cast<std::string>(*v));
  }
  std::string mode;
  int delay;
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    ser::AppendToArray(sim.connects, rec);
    mode = sim.replyMode;
    delay = sim.replyDelayMs;
    if (sim.dropOnConnect > 0) {
      sim.dropOnConnect--;
      drop = true;
    }
    if (mode == "withhold") {
      sim.withheld.push_back(r);
      return;
    }
  }
  auto session = r.GetSession();
  std::thread([r, node, client, mode, delay, drop, session]() mutable {
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (mode == "error") {
      r.SendError(-42, u"refused by script");
    } else if (mode == "foreign") {
      r.SendGeneralResult(Reply(Guid::CreateUnique(), client));
    } else if (mode == "wrongkind") {
      auto reply = ser::MakeObject();
      ser::AddToObject(reply, "renderNodeUID", ser::MakeValue(int64_t(5)));
      auto result = ser::MakeObject();
      ser::AddToObject(result, "value", reply);
      r.SendGeneralResult(result);
    } else if (mode == "novalue") {
      r.SendGeneralResult(ser::MakeObject());
    } else {
      r.SendGeneralResult(Reply(node, client));
    }
    if (drop && session) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      session->Close();
    }
  }).detach();
}

ser::VariantPtr ToBytes(const std::string& s) { return ser::MakeValue(s); }

moxtransport::TransportError OnHandshake(const moxtransport::SessionPtr& s,
                                         const moxtransport::ByteVectorPtr& bytes,
                                         std::shared_ptr<bool> done) {
  if (*done) return 0;
  std::string text(bytes->begin(), bytes->end());
  int32_t type = 0;
  std::string client, node;
  try {
    auto v = ser::JSONParse(text);
    if (auto t = ser::GetVariantInObject(v, "binaryTransferSessionType"))
      type = static_cast<int32_t>(ser::GetInt64(*t));
    if (auto c = ser::GetVariantInObject(v, "clientID")) client = boost::any_cast<std::string>(*c);
    if (auto n = ser::GetVariantInObject(v, "renderNodeUID"))
      node = boost::any_cast<std::string>(*n);
  } catch (...) {
  }
  std::string mode;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto rec = ser::MakeObject();
    ser::AddToObject(rec, "type", ser::MakeValue(int64_t(type)));
    ser::AddToObject(rec, "clientID", ser::MakeValue(client));
    ser::AddToObject(rec, "renderNodeUID", ser::MakeValue(node));
    ser::AddToObject(rec, "text", ToBytes(text));
    ser::AppendToArray(sim.handshakes, rec);
    mode = sim.echoMode[type == 14 ? 1 : 0];
    sim.lastSession[type == 14 ? 1 : 0] = s;
  }
  *done = true;
  auto send = [&](const std::string& t) {
    s->SendBytes(std::make_shared<moxtransport::ByteVector>(t.begin(), t.end()));
  };
  auto with = [&](int32_t ty, const std::string& c, const std::string& n) {
    auto o = ser::MakeObject();
    ser::AddToObject(o, "binaryTransferSessionType", ser::MakeValue(int64_t(ty)));
    ser::AddToObject(o, "clientID", ser::MakeValue(c));
    ser::AddToObject(o, "renderNodeUID", ser::MakeValue(n));
    return ser::GetJSONUTF8String(*o);
  };
  std::string flipped = client;
  if (!flipped.empty()) flipped[0] = flipped[0] == '0' ? '1' : '0';
  if (mode == "ok")
    send(text);
  else if (mode == "twice") {
    send(text);
    send(text);
  } else if (mode == "withhold") {
  } else {
    if (mode == "othertype")
      send(with(type == 12 ? 14 : 12, client, node));
    else if (mode == "flipclient")
      send(with(type, flipped, node));
    else if (mode == "otheruid")
      send(with(type, client, Guid::CreateUnique().AsUTF8String()));
    else if (mode == "emptyobject")
      send("{}");
    else if (mode == "notjson")
      send("{not json");
    else if (mode == "wrongkind")
      send(R"({"binaryTransferSessionType": "twelve"})");
    else if (mode == "empty")
      send("");
    send(text);  // the correct echo follows the bad one
  }
  return 0;
}

template <class... A>
void Control(const std::shared_ptr<moxmarshal::MessageRegistrar>& reg, const char* name,
             std::type_identity_t<std::function<void(moxmarshal::Responder&, A...)>> fn) {
  reg->Register(name, std::make_shared<moxmarshal::FunctionRequestHandler<A...>>(std::move(fn)));
}

ser::VariantPtr Value(const ser::VariantPtr& v) {
  auto result = ser::MakeObject();
  ser::AddToObject(result, "value", v);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sim.uid = Guid(argv[1]);
  auto transport = moxtransport::SocketTransport::Create(2);

  auto nodeRegistrar = moxmarshal::MessageRegistrar::Create();
  nodeRegistrar->Register(
      "com.corvane.velmora.ConnectToServer",
      moxmarshal::MakeFunctionRequestHandler(
          std::function<void(moxmarshal::Responder&, const ser::VariantPtr&)>(OnConnectToServer)));
  sim.rpc = moxmarshal::RPCServer::Create(transport, 0, true, nodeRegistrar);
  auto bts = transport->ServerStart(0, true);
  if (!sim.rpc || !bts) return 1;
  bts->AddSessionOpenedHandler([](const moxtransport::SessionPtr& session) {
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.btsOpened++;
    }
    auto done = std::make_shared<bool>(false);
    session->AddDataHandler(
        [done](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& b) {
          return OnHandshake(s, b, done);
        });
    session->AddSessionClosedHandler([](const moxtransport::SessionPtr&) {
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.btsClosed++;
      return 0;
    });
    return 0;
  });

  auto control = moxmarshal::MessageRegistrar::Create();
  Control<>(control, "sim.Connects", [](moxmarshal::Responder& r) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    r.SendGeneralResult(Value(sim.connects));
  });
  Control<>(control, "sim.Handshakes", [](moxmarshal::Responder& r) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    r.SendGeneralResult(Value(sim.handshakes));
  });
  Control<>(control, "sim.Counts", [](moxmarshal::Responder& r) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto o = ser::MakeObject();
    int rpcSessions = static_cast<int>(sim.rpc->GetClients().size());
    ser::AddToObject(o, "rpcSessions", ser::MakeValue(int64_t(rpcSessions)));
    ser::AddToObject(o, "btsOpened", ser::MakeValue(int64_t(sim.btsOpened)));
    ser::AddToObject(o, "btsClosed", ser::MakeValue(int64_t(sim.btsClosed)));
    r.SendGeneralResult(Value(o));
  });
  Control<std::string, int64_t>(control, "sim.SetReply",
                                [](moxmarshal::Responder& r, std::string mode, int64_t delay) {
                                  std::lock_guard<std::mutex> lock(sim.mutex);
                                  sim.replyMode = mode;
                                  sim.replyDelayMs = static_cast<int>(delay);
                                  r.SendSimpleOK();
                                });
  Control<int64_t, std::string>(control, "sim.SetEcho",
                                [](moxmarshal::Responder& r, int64_t type, std::string mode) {
                                  std::lock_guard<std::mutex> lock(sim.mutex);
                                  sim.echoMode[type == 14 ? 1 : 0] = mode;
                                  r.SendSimpleOK();
                                });
  Control<>(control, "sim.ReleaseWithheld", [](moxmarshal::Responder& r) {
    std::vector<moxmarshal::Responder> held;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      held.swap(sim.withheld);
      sim.replyMode = "ok";
    }
    auto connects = sim.connects;
    for (size_t i = 0; i < held.size(); ++i) {
      // Answer each withheld call with the ids it carried.
      const auto& all = ser::AsArray(*connects);
      size_t at = all.size() - held.size() + i;
      Guid node(boost::any_cast<std::string>(*ser::GetVariantInObject(all[at], "renderNodeUID")));
      Guid client(boost::any_cast<std::string>(*ser::GetVariantInObject(all[at], "clientID")));
      held[i].SendGeneralResult(Reply(node, client));
    }
    r.SendSimpleOK();
  });
  Control<int64_t>(control, "sim.DropRPC", [](moxmarshal::Responder& r, int64_t nextToo) {
    std::vector<moxmarshal::RPCClientPtr> clients = sim.rpc->GetClients();
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.dropOnConnect = static_cast<int>(nextToo);
    }
    r.SendSimpleOK();
    for (auto& c : clients)
      if (auto s = c->GetSession()) s->Close();
  });
  // Sends raw bytes (hex text) as one message on the last video or audio session.
  Control<int64_t, std::string>(
      control, "sim.SendRaw", [](moxmarshal::Responder& r, int64_t type, std::string hex) {
        moxtransport::SessionPtr session;
        {
          std::lock_guard<std::mutex> lock(sim.mutex);
          session = sim.lastSession[type == 14 ? 1 : 0];
        }
        auto bytes = std::make_shared<moxtransport::ByteVector>();
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
          bytes->push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (session && session->SendBytes(bytes) == 0)
          r.SendSimpleOK();
        else
          r.SendError(-1, u"no session");
      });
  auto controlServer = moxmarshal::RPCServer::Create(transport, 0, true, control);
  if (!controlServer) return 1;

  std::printf("rpc=%u bts=%u control=%u\n", static_cast<unsigned>(sim.rpc->GetPort()),
              static_cast<unsigned>(bts->GetPort()),
              static_cast<unsigned>(controlServer->GetPort()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  controlServer->Stop();
  sim.rpc->Stop();
  bts.reset();
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.lastSession[0].reset();
    sim.lastSession[1].reset();
  }
  transport->Shutdown();
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.withheld.clear();
  }
  return 0;
}
