// Test peer: a render node as the cluster connects to it. It answers
// ConnectToServer, echoes the handshakes of its binary-transfer sessions,
// answers render, GOP-index and audio requests on the asking client's binary
// sessions and plays scripted faults, all steered and observed over a control
// RPC port.
// Renders the assets of a catalog (tests/peers/catalog): the moving pattern
// of the asked frame, GOPs on the asset's grid and the grid as its GOP index.
// Usage: zel_render_node_cluster <render-node uid> [--catalog <file>]
// [--ports rpc,bts,control]. Prints
// "rpc=N bts=M control=K" and runs until its standard input closes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <malloc.h>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "codec/ZelCodec.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"
#include "support/AssetCatalog.h"
#include "support/AudioAnswers.h"
#include "support/QualityAnswers.h"
#include "support/RenderAnswers.h"
#include "support/RenderRequestReaders.h"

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
  // Answers go to the binary sessions of the client that asked.
  std::map<const moxtransport::Session*, Guid> clientOfRPCSession;
  std::map<Guid, std::array<std::weak_ptr<moxtransport::Session>, 2>> binarySessions;
  uint32_t videoParts = 1;
  zeltest::AssetCatalog catalog;
  std::mt19937 rng{20261228};
};

Simulator sim;

// Coding a GOP takes long: answers are made off the transport's threads, in
// order of their due time (a scripted delay), in order of posting within one.
class AnswerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  void Start() {
    mThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(mMutex);
      for (;;) {
        if (mStop) return;
        if (mJobs.empty()) {
          mWake.wait(lock);
          continue;
        }
        auto first = mJobs.begin();
        if (first->first > Clock::now()) {
          mWake.wait_until(lock, first->first);
          continue;
        }
        auto job = std::move(first->second);
        mJobs.erase(first);
        lock.unlock();
        job();
        lock.lock();
      }
    });
  }
  void Post(std::function<void()> job, int delayMs = 0) {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(job));
    mWake.notify_one();
  }
  // Drops what has not started.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
      mJobs.clear();
      mWake.notify_one();
    }
    if (mThread.joinable()) mThread.join();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mWake;
  std::multimap<Clock::time_point, std::function<void()>> mJobs;
  bool mStop = false;
  std::thread mThread;
};

AnswerQueue answerQueue;

ser::VariantPtr Reply(const Guid& node, const Guid& client) {
  auto reply = ser::MakeObject();
  ser::AddToObject(reply, "renderNodeUID", ser::MakeValue(node.AsUTF8String()));
  ser::AddToObject(reply, "clientID", ser::MakeValue(client.AsUTF8String()));
  auto result = ser::MakeObject();
  ser::AddToObject(result, "value", reply);
  return result;
}

void OnConnectToServer(moxmarshal::Responder& r, const ser::VariantPtr& request) {
  const auto req = zeltest::ReadConnectToServerRequest(request);
  const Guid node = req.renderNodeUID, client = req.clientID;
  auto rec = ser::MakeObject();
  if (req.isObject) {
    for (const char* key : zeltest::ConnectToServerRequest::kKeys) {
      auto it = req.members.find(key);
      auto v = it == req.members.end() ? ser::VariantPtr() : it->second;
      ser::AddToObject(rec, key, v ? v : ser::MakeNull());
      ser::AddToObject(rec, std::string(key) + "Kind", ser::MakeValue(Kind(v)));
    }
    ser::AddToObject(rec, "keys", ser::MakeValue(static_cast<uint64_t>(req.keyCount)));
  }
  std::string mode;
  int delay;
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    ser::AppendToArray(sim.connects, rec);
    if (auto session = r.GetSession()) sim.clientOfRPCSession[session.get()] = client;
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
    sim.binarySessions[Guid(client)][type == 14 ? 1 : 0] = s;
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
  // "<fault>-only": the fault without the correct echo after it.
  const bool only = mode.size() > 5 && mode.compare(mode.size() - 5, 5, "-only") == 0;
  if (only) mode.resize(mode.size() - 5);
  if (mode == "ok")
    send(text);
  else if (mode == "close")
    s->Close();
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
    if (!only) send(text);  // the correct echo follows the bad one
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

namespace zp = ZelMediaProtocol;
namespace mt = moxmediatypes;

Guid ClientOf(const moxmarshal::Responder& r) {
  auto session = r.GetSession();
  std::lock_guard<std::mutex> lock(sim.mutex);
  auto it = sim.clientOfRPCSession.find(session.get());
  return it == sim.clientOfRPCSession.end() ? Guid() : it->second;
}

// A script steers the answers to the render calls that match it:
//   {"method": "RenderVideo" | "RenderVideoEx" | "GetGOPIndex" | "PrefetchAudio" (any when absent),
//    "asset": catalog name (any when absent), "count": calls it applies to (all when absent),
//    "chance": 0..1 for each call (1 when absent), "fault": see below,
//    "delayMs": n, "delayMaxMs": n (a random delay in [delayMs, delayMaxMs]),
//    "errorCode": n, "parts": n}
// Faults: "error" (an RPC error, no answer), "withhold" (accepted, no answer),
// "badheader", "type10", "type14", "noframes", "badpayload", "gopid", "gopcount"
// (answers made wrong that way), and for GetGOPIndex "unsorted",
// "startafterend", "longgop", "type12", and for PrefetchAudio those of
// support/AudioAnswers.h. Every matching script applies: the
// first fault, the sum of the delays, the last part count.
struct Script {
  std::string method, asset, fault;
  int64_t remaining = -1;
  double chance = 1;
  int delayMs = 0, delayMaxMs = 0;
  int32_t errorCode = -32000;
  uint32_t parts = 0;
};
std::vector<Script> scripts;  // under sim.mutex

struct Action {
  std::string fault;
  int delayMs = 0;
  int32_t errorCode = -32000;
  uint32_t parts = 0;
};

Action ActionFor(const std::string& method, const std::string& asset) {
  Action a;
  std::lock_guard<std::mutex> lock(sim.mutex);
  a.parts = sim.videoParts;
  for (auto& s : scripts) {
    if (s.remaining == 0 || (!s.method.empty() && s.method != method) ||
        (!s.asset.empty() && s.asset != asset))
      continue;
    if (s.chance < 1 && std::uniform_real_distribution<double>(0, 1)(sim.rng) >= s.chance) continue;
    if (s.remaining > 0) s.remaining--;
    if (a.fault.empty() && !s.fault.empty()) {
      a.fault = s.fault;
      a.errorCode = s.errorCode;
    }
    a.delayMs += s.delayMaxMs > s.delayMs
                     ? std::uniform_int_distribution<int>(s.delayMs, s.delayMaxMs)(sim.rng)
                     : s.delayMs;
    if (s.parts) a.parts = s.parts;
  }
  return a;
}

Script ReadScript(const ser::VariantPtr& v) {
  Script s;
  if (!v || !ser::IsObject(*v)) throw std::invalid_argument("a script is an object");
  auto text = [&](const char* key, std::string& out) {
    if (auto m = ser::GetVariantInObject(v, key)) out = boost::any_cast<std::string>(*m);
  };
  auto number = [&](const char* key, auto& out) {
    if (auto m = ser::GetVariantInObject(v, key))
      out = static_cast<std::decay_t<decltype(out)>>(
          m->type() == typeid(double) ? boost::any_cast<double>(*m) : double(ser::GetInt64(*m)));
  };
  text("method", s.method);
  text("asset", s.asset);
  text("fault", s.fault);
  number("count", s.remaining);
  number("chance", s.chance);
  number("delayMs", s.delayMs);
  number("delayMaxMs", s.delayMaxMs);
  number("errorCode", s.errorCode);
  number("parts", s.parts);
  s.parts = std::min<uint32_t>(s.parts, 64);
  return s;
}

// What each render call asked for and what became of it, for "sim.Answers".
struct CallRecord {
  std::string name, kind, asset, fault, reply = "ok";
  Guid request, frameID;
  zp::RenderableSourceIdentifier source;
  mt::TickTime time, timeEnd;
  zp::RenderVideoQuality quality;
  int32_t priority = 0;
  pkRenderContext context;
  bool answered = false;
  uint64_t messages = 0, bytes = 0;
  // Frame and GOP calls: the asset's frame at the asked time, its GOP, and
  // what drawing and coding the payload took (-1 until it is made).
  int64_t frame = -1, gop = -1;
  double payloadMs = -1;
  // PrefetchAudio: what it asked for.
  uint32_t samplesPerBuffer = 0;
  std::map<uint32_t, zp::ZelMediaAudioBlock> blocks;
};
std::vector<CallRecord> calls;  // under sim.mutex

size_t Record(CallRecord rec) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  calls.push_back(std::move(rec));
  return calls.size() - 1;
}

// The payload bytes of the last kKeptPayloads frame and GOP answers made, by
// call sequence number, for "sim.Payload", and of no more than
// kKeptPayloadBytes together (the newest is always kept): a 1080p GOP or DCT
// frame is about a megabyte, an uncompressed frame up to 64 MB.
constexpr size_t kKeptPayloads = 16;
constexpr size_t kKeptPayloadBytes = size_t(64) << 20;
std::deque<std::pair<size_t, std::vector<uint8_t>>> keptPayloads;  // under sim.mutex
size_t keptBytes = 0;                                              // under sim.mutex

void KeepPayload(size_t call, zeltest::MadePayload&& made) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  calls[call].payloadMs = made.ms;
  if (made.bytes.empty()) return;
  keptBytes += made.bytes.size();
  keptPayloads.emplace_back(call, std::move(made.bytes));
  while (keptPayloads.size() > 1 &&
         (keptPayloads.size() > kKeptPayloads || keptBytes > kKeptPayloadBytes)) {
    keptBytes -= keptPayloads.front().second.size();
    keptPayloads.pop_front();
  }
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

ser::VariantPtr ToVariant(size_t sequence, const CallRecord& c) {
  auto o = ser::MakeObject();
  auto ticks = [](mt::TickTime t) { return ser::MakeValue(t.GetTicks()); };
  ser::AddToObject(o, "sequence", ser::MakeValue(uint64_t(sequence)));
  ser::AddToObject(o, "name", ser::MakeValue(c.name));
  ser::AddToObject(o, "kind", ser::MakeValue(c.kind));
  ser::AddToObject(o, "asset", ser::MakeValue(c.asset));
  ser::AddToObject(o, "source", ser::MakeValue(c.source.AsUTF8String()));
  ser::AddToObject(o, "request", ser::MakeValue(c.request.AsUTF8String()));
  ser::AddToObject(o, "frameID", ser::MakeValue(c.frameID.AsUTF8String()));
  ser::AddToObject(o, "time", ticks(c.time));
  ser::AddToObject(o, "timeEnd", ticks(c.timeEnd));
  ser::AddToObject(o, "quality", zp::ToVariant(c.quality));
  ser::AddToObject(o, "priority", ser::MakeValue(int64_t(c.priority)));
  ser::AddToObject(o, "context", zp::ToVariant(c.context));
  ser::AddToObject(o, "fault", ser::MakeValue(c.fault));
  ser::AddToObject(o, "reply", ser::MakeValue(c.reply));
  ser::AddToObject(o, "answered", ser::MakeValue(c.answered));
  ser::AddToObject(o, "sent", ser::MakeValue(c.answered));
  ser::AddToObject(o, "messages", ser::MakeValue(c.messages));
  ser::AddToObject(o, "bytes", ser::MakeValue(c.bytes));
  if (c.frame >= 0) ser::AddToObject(o, "frame", ser::MakeValue(c.frame));
  if (c.gop >= 0) ser::AddToObject(o, "gop", ser::MakeValue(c.gop));
  if (c.payloadMs >= 0) ser::AddToObject(o, "payloadMs", ser::MakeValue(c.payloadMs));
  if (c.name == "PrefetchAudio") {
    ser::AddToObject(o, "samplesPerBuffer", ser::MakeValue(uint64_t(c.samplesPerBuffer)));
    auto blocks = ser::MakeArray();
    for (const auto& [index, block] : c.blocks) {
      auto b = ser::MakeObject();
      ser::AddToObject(b, "index", ser::MakeValue(uint64_t(index)));
      ser::AddToObject(b, "id", ser::MakeValue(block.id.AsUTF8String()));
      ser::AddToObject(b, "time", ticks(block.time));
      ser::AppendToArray(blocks, b);
    }
    ser::AddToObject(o, "blocks", blocks);
  }
  return o;
}

// Sends the messages on the client's video (0) or audio (1) session and
// records what went out.
void SendAnswer(const Guid& client, int which, size_t call,
                const std::vector<std::vector<uint8_t>>& messages) {
  moxtransport::SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if (zeltest::QualityAnswers::Instance().IsCancelled(calls[call].request)) {
      calls[call].reply = "cancelled";
      return;
    }
    auto it = sim.binarySessions.find(client);
    if (it != sim.binarySessions.end()) session = it->second[which].lock();
  }
  bool sent = session && !messages.empty();
  uint64_t bytes = 0;
  for (const auto& m : messages) {
    bytes += m.size();
    if (sent) sent = session->SendBytes(std::make_shared<moxtransport::ByteVector>(m)) == 0;
  }
  std::lock_guard<std::mutex> lock(sim.mutex);
  auto& rec = calls[call];
  if (!sent)
    MOX_TRACE("RenderNodeSimulator", 5,
              "No " << rec.kind << " answer sent for request " << rec.request.AsUTF8String()
                    << (session ? " (coding or sending failed)" : " (no binary session)"));
  rec.answered = sent;
  rec.messages = messages.size();
  rec.bytes = bytes;
}

// A request that cannot be read gets an RPC error and no answer.
template <class F>
bool Readable(moxmarshal::Responder& r, const char* method, F&& read) {
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    MOX_TRACE("RenderNodeSimulator", 5, "Unreadable " << method << " request: " << e.what());
    r.SendError(-32602, u"unreadable request");
    return false;
  }
}

zeltest::CatalogAsset AssetOf(const zp::RenderableSourceIdentifier& id) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  return sim.catalog.Find(id);
}

CallRecord NewRecord(const char* name, const char* kind, const zeltest::CatalogAsset& asset,
                     const Action& action, const Guid& request,
                     const zp::RenderableSourceIdentifier& source) {
  CallRecord c;
  c.name = name;
  c.kind = kind;
  c.asset = asset.name;
  c.fault = action.fault;
  c.request = request;
  c.source = source;
  return c;
}

CallRecord RecordOf(const char* name, const char* kind,
                    const zp::ZelMediaRenderVideoFrameRequest& r,
                    const zeltest::CatalogAsset& asset, const Action& action) {
  CallRecord c = NewRecord(name, kind, asset, action, r.id, r.source);
  c.frameID = r.frameID;
  c.time = r.time;
  if (!asset.name.empty()) {
    c.frame = asset.FrameAt(r.time);
    if (c.frame >= 0) c.gop = c.frame / asset.gopSize;
  }
  c.quality = r.quality;
  c.priority = r.priority;
  c.context = r.context;
  return c;
}

// The RPC side of a scripted call: an error, or `accept` (the node took it).
// False when no answer follows.
bool ReplyToRender(moxmarshal::Responder& r, size_t call, const Action& action,
                   const std::function<void()>& accept) {
  if (action.fault == "error") {
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      calls[call].reply = "error";
    }
    r.SendError(action.errorCode, u"refused by script");
    return false;
  }
  accept();
  return action.fault != "withhold";
}

void SendReport(moxmarshal::Responder& r, const Guid& request,
                const zp::RenderableSourceIdentifier& source, uint32_t type) {
  r.SendGeneralResult(Value(zp::ToVariant(zeltest::AcceptedReport(request, source, type))));
}

void OnRenderVideo(moxmarshal::Responder& r, const ser::VariantPtr& arg) {
  zp::ZelMediaRenderVideoFrameRequest req;
  if (!Readable(r, "RenderVideo", [&] { req = zeltest::ReadRenderVideoFrameRequest(arg); })) return;
  const Guid client = ClientOf(r);
  const auto asset = AssetOf(req.source);
  const Action action = ActionFor("RenderVideo", asset.name);
  const size_t call = Record(RecordOf("RenderVideo", "frame", req, asset, action));
  if (action.fault.empty() && zeltest::QualityAnswers::Instance().AnswerAlreadyHas(r, req, asset)) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    calls[call].reply = "alreadyhas";
    return;
  }
  if (!ReplyToRender(r, call, action, [&] {
        SendReport(r, req.id, req.source, zp::ZelMediaQualityOfService::kTypeVideo);
      }))
    return;
  answerQueue.Post(
      [client, req, asset, action, call] {
        zeltest::MadePayload made;
        auto messages = zeltest::FrameAnswer(asset, req, action.parts, {action.fault}, &made);
        KeepPayload(call, std::move(made));
        SendAnswer(client, 0, call, messages);
      },
      action.delayMs);
}

void OnRenderVideoEx(moxmarshal::Responder& r, const ser::VariantPtr& arg) {
  zp::ZelMediaRenderVideoFrameRequestEx req;
  if (!Readable(r, "RenderVideoEx", [&] { req = zeltest::ReadRenderVideoFrameRequestEx(arg); }))
    return;
  const Guid client = ClientOf(r);
  const auto asset = AssetOf(req.request.source);
  const Action action = ActionFor("RenderVideoEx", asset.name);
  auto rec = RecordOf("RenderVideoEx", "gop", req.request, asset, action);
  rec.timeEnd = req.timeEnd;
  const size_t call = Record(std::move(rec));
  if (!ReplyToRender(r, call, action, [&] {
        SendReport(r, req.request.id, req.request.source, zp::ZelMediaQualityOfService::kTypeVideo);
      }))
    return;
  answerQueue.Post(
      [client, req, asset, action, call] {
        zeltest::MadePayload made;
        auto messages = zeltest::GOPAnswer(asset, req, {action.fault}, &made);
        KeepPayload(call, std::move(made));
        SendAnswer(client, 0, call, messages);
      },
      action.delayMs);
}

void OnGetGOPIndex(moxmarshal::Responder& r, const ser::VariantPtr& source,
                   const ser::VariantPtr& requestID) {
  zp::RenderableSourceIdentifier id;
  Guid request;
  if (!Readable(r, "GetGOPIndex", [&] {
        zp::FromVariant(*source, id);
        zp::FromVariant(*requestID, request);
      }))
    return;
  const Guid client = ClientOf(r);
  const auto asset = AssetOf(id);
  const Action action = ActionFor("GetGOPIndex", asset.name);
  const size_t call = Record(NewRecord("GetGOPIndex", "gopindex", asset, action, request, id));
  if (!ReplyToRender(r, call, action, [&] { r.SendSimpleOK(); })) return;
  answerQueue.Post(
      [client, id, request, asset, action, call] {
        const zeltest::AnswerFault fault{action.fault};
        auto gops = zeltest::FaultyGOPs(zeltest::AssetGOPs(asset, id), asset, fault);
        SendAnswer(client, 0, call, {zeltest::GOPIndexAnswer(id, request, gops, fault)});
      },
      action.delayMs);
}

void OnPrefetchAudio(moxmarshal::Responder& r, const ser::VariantPtr& arg) {
  zp::ZelMediaPrefetchAudioRequest req;
  if (!Readable(r, "PrefetchAudio", [&] { req = zeltest::ReadPrefetchAudioRequest(arg); })) return;
  const Guid client = ClientOf(r);
  const auto asset = AssetOf(req.source);
  const Action action = ActionFor("PrefetchAudio", asset.name);
  auto rec = NewRecord("PrefetchAudio", "audio", asset, action, req.id, req.source);
  rec.priority = req.priority;
  rec.samplesPerBuffer = req.samplesPerBuffer;
  rec.blocks = req.blockMap;
  const size_t call = Record(std::move(rec));
  if (!ReplyToRender(r, call, action, [&] {
        SendReport(r, req.id, req.source, zp::ZelMediaQualityOfService::kTypeAudio);
      }))
    return;
  answerQueue.Post(
      [client, req, asset, fault = action.fault, call] {
        SendAnswer(client, 1, call, zeltest::AudioAnswers(req, asset, fault));
      },
      action.delayMs);
}

// A hostile node: messages nobody asked for, as fast as the session takes
// them, on the last video session. "frames": single frames with fresh request
// ids and frame hashes; "parts": parts 0, 1, ... of one message declared with
// 10^9 parts; "firsts": part 0 of two-part messages, each for a fresh request
// id. A finite flood ends with a frame under the zero request id, so
// the client can tell when it has read everything. The longest time one send
// waited for room shows whether the client held the node back.
std::atomic<bool> floodStop{false};
std::atomic<int64_t> flooded{0};
std::atomic<int64_t> longestStallMs{0};
std::atomic<int64_t> floodUnwritten{0};
std::vector<std::thread> floods;

std::vector<uint8_t> FloodMessage(const std::string& mode, int64_t i, const Guid& request,
                                  size_t size) {
  zp::ZelMediaVideoBinaryTransferResponseHeader h;
  auto& c = h.mBinaryTransferResponseHeader;
  c.mType = zp::kBinaryTransferSessionType_Video;
  c.payload = static_cast<uint32_t>(size);
  h.mRenderVideoResponseHeader.quality = {4, 32, 8, 6};
  h.mRenderVideoResponseHeader.frames = {{Guid::CreateUnique(), Guid::CreateUnique()}};
  if (mode == "parts") {
    c.id = request;
    c.parts = 1000000000u;
    c.part = static_cast<uint32_t>(i);
  } else if (mode == "frames") {
    c.id = Guid::CreateUnique();
  } else if (mode == "firsts") {
    c.id = Guid::CreateUnique();
    c.parts = 2;
    c.part = 0;
  }  // else the sentinel: the zero id
  return RecordTest::Frame(RecordTest::VideoHeaderText(h), std::vector<uint8_t>(size, uint8_t(i)));
}

void Flood(const std::string& mode, int64_t count, size_t size) {
  moxtransport::SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    session = sim.lastSession[0];
  }
  if (!session) return;
  const Guid request = Guid::CreateUnique();
  // The node keeps little that the socket has not taken, so a client that
  // stops reading stalls it at once.
  constexpr int64_t kMaxUnwritten = 1 << 20;
  auto send = [&](std::vector<uint8_t> m) {
    auto bytes = std::make_shared<moxtransport::ByteVector>(std::move(m));
    const int64_t size = static_cast<int64_t>(bytes->size());
    const auto started = std::chrono::steady_clock::now();
    auto wait = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the client reads slower
      const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
      if (waited > longestStallMs) longestStallMs = waited;
    };
    while (!floodStop && floodUnwritten > kMaxUnwritten) wait();
    while (!floodStop) {
      floodUnwritten += size;
      auto rc = session->SendBytes(
          bytes, [size](moxtransport::TransportError) { floodUnwritten -= size; });
      if (rc == 0) return true;
      floodUnwritten -= size;
      if (rc != moxtransport::kTransportError_SendQueueFull) return false;
      wait();
    }
    return false;
  };
  for (int64_t i = 0; !floodStop && (count == 0 || i < count); ++i) {
    if (!send(FloodMessage(mode, i, request, size))) return;
    flooded++;
  }
  send(FloodMessage("sentinel", 0, request, size));
}

using RequestFn = std::function<void(moxmarshal::Responder&, const ser::VariantPtr&)>;
using RequestFn2 =
    std::function<void(moxmarshal::Responder&, const ser::VariantPtr&, const ser::VariantPtr&)>;

}  // namespace

// A render node is a long-running process with its memory in place: the
// frame-sized blocks a payload frees stay with the allocator for the next one,
// and the heap is in memory before the first request. Otherwise every payload
// pays the kernel for tens of megabytes of fresh pages (a few microseconds for
// each 4 KB on a loaded machine), more than its drawing and coding take. Only
// memory is prepared: nothing is drawn or coded ahead.
void KeepNodeMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  mallopt(M_ARENA_MAX, 1);  // the answer thread's blocks come from the warmed heap
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  constexpr size_t kBlock = 8 << 20, kBlocks = 8;
  void* blocks[kBlocks] = {};
  for (auto& b : blocks)
    if ((b = std::malloc(kBlock))) std::memset(b, 0, kBlock);
  for (auto* b : blocks) std::free(b);
#endif
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sim.uid = Guid(argv[1]);
  uint16_t ports[3] = {0, 0, 0};  // rpc, bts, control: fixed, so a restart takes them again
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--ports") {
      if (std::sscanf(argv[i + 1], "%hu,%hu,%hu", &ports[0], &ports[1], &ports[2]) != 3) return 2;
      continue;
    }
    if (std::string(argv[i]) != "--catalog") return 2;
    try {
      sim.catalog = zeltest::AssetCatalog::FromFile(argv[i + 1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  }
  KeepNodeMemory();
  // A render node starts the hardware encoder ahead; without one, GOPs go to the H.264 engine.
  if (int rc = ZelCodec::StartServiceW(); rc != 0)
    MOX_TRACE("RenderNodeSimulator", 5,
              "StartServiceW failed: 0x" << std::hex << static_cast<uint32_t>(rc));
  answerQueue.Start();
  auto transport = moxtransport::SocketTransport::Create(2);

  auto nodeRegistrar = moxmarshal::MessageRegistrar::Create();
  nodeRegistrar->Register(
      "com.corvane.velmora.ConnectToServer",
      moxmarshal::MakeFunctionRequestHandler(
          std::function<void(moxmarshal::Responder&, const ser::VariantPtr&)>(OnConnectToServer)));
  nodeRegistrar->Register(zp::kZelMediaMarshalRequest_RenderVideo,
                          moxmarshal::MakeFunctionRequestHandler(RequestFn(OnRenderVideo)));
  nodeRegistrar->Register(zp::kZelMediaMarshalRequest_RenderVideoEx,
                          moxmarshal::MakeFunctionRequestHandler(RequestFn(OnRenderVideoEx)));
  nodeRegistrar->Register(zp::kZelMediaMarshalRequest_GetGOPIndex,
                          moxmarshal::MakeFunctionRequestHandler(RequestFn2(OnGetGOPIndex)));
  nodeRegistrar->Register(zp::kZelMediaMarshalRequest_PrefetchAudio,
                          moxmarshal::MakeFunctionRequestHandler(RequestFn(OnPrefetchAudio)));
  sim.rpc = moxmarshal::RPCServer::Create(transport, ports[0], true, nodeRegistrar);
  auto bts = transport->ServerStart(ports[1], true);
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
    ser::AddToObject(o, "flooded", ser::MakeValue(int64_t(flooded.load())));
    ser::AddToObject(o, "longestStallMs", ser::MakeValue(int64_t(longestStallMs.load())));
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
  Control<>(control, "sim.Answers", [](moxmarshal::Responder& r) {
    auto all = ser::MakeArray();
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      for (size_t i = 0; i < calls.size(); ++i) ser::AppendToArray(all, ToVariant(i, calls[i]));
    }
    r.SendGeneralResult(Value(all));
  });
  // The records from sequence number `mark` on: what came since a caller's last look.
  Control<int64_t>(control, "sim.AnswersSince", [](moxmarshal::Responder& r, int64_t mark) {
    auto some = ser::MakeArray();
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      for (size_t i = size_t(std::max<int64_t>(mark, 0)); i < calls.size(); ++i)
        ser::AppendToArray(some, ToVariant(i, calls[i]));
    }
    r.SendGeneralResult(Value(some));
  });
  // The payload of a frame or GOP answer as hex text, while it is among those
  // kept (see kKeptPayloads).
  Control<int64_t>(control, "sim.Payload", [](moxmarshal::Responder& r, int64_t sequence) {
    std::vector<uint8_t> bytes;
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      for (const auto& [call, payload] : keptPayloads)
        if (int64_t(call) == sequence) {
          bytes = payload;
          kept = true;
        }
    }
    if (!kept) {
      r.SendError(-32602, u"no payload kept for that call");
      return;
    }
    r.SendGeneralResult(Value(ser::MakeValue(HexText(bytes))));
  });
  // Answers at once, without the simulator's lock: the round trip alone.
  Control<>(control, "sim.Ping", [](moxmarshal::Responder& r) { r.SendSimpleOK(); });
  // Later frame answers come in this many parts.
  Control<int64_t>(control, "sim.SetVideoParts", [](moxmarshal::Responder& r, int64_t parts) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.videoParts = static_cast<uint32_t>(std::clamp<int64_t>(parts, 1, 64));
    r.SendSimpleOK();
  });
  // Pre-encoded answers for benchmarks: frames repeat with this period (0: off).
  Control<int64_t>(control, "sim.SetPayloadMemo", [](moxmarshal::Responder& r, int64_t period) {
    zeltest::PayloadMemo::Get().SetPeriod(period);
    r.SendSimpleOK();
  });
  // The catalog as JSON text, in place of the one the node started with.
  Control<std::string>(control, "sim.SetCatalog", [](moxmarshal::Responder& r, std::string text) {
    try {
      auto catalog = zeltest::AssetCatalog::FromJSON(text);
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.catalog = std::move(catalog);
    } catch (const std::exception& e) {
      r.SendError(-32602, moxcore::utility::UTF8to16(e.what()));
      return;
    }
    r.SendSimpleOK();
  });
  control->Register("sim.Script",
                    moxmarshal::MakeFunctionRequestHandler(
                        std::function<void(moxmarshal::Responder&, const ser::VariantPtr&)>(
                            [](moxmarshal::Responder& r, const ser::VariantPtr& script) {
                              try {
                                auto s = ReadScript(script);
                                std::lock_guard<std::mutex> lock(sim.mutex);
                                scripts.push_back(std::move(s));
                              } catch (const std::exception& e) {
                                r.SendError(-32602, moxcore::utility::UTF8to16(e.what()));
                                return;
                              }
                              r.SendSimpleOK();
                            })));
  Control<>(control, "sim.ClearScripts", [](moxmarshal::Responder& r) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    scripts.clear();
    r.SendSimpleOK();
  });
  // The random delays and chances of the scripts start again from this seed.
  Control<int64_t>(control, "sim.Seed", [](moxmarshal::Responder& r, int64_t seed) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.rng.seed(static_cast<uint32_t>(seed));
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
  Control<int64_t>(control, "sim.CloseBinary", [](moxmarshal::Responder& r, int64_t type) {
    moxtransport::SessionPtr session;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      session = sim.lastSession[type == 14 ? 1 : 0];
    }
    if (session) session->Close();
    r.SendSimpleOK();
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
  Control<std::string, int64_t, int64_t>(
      control, "sim.Flood",
      [](moxmarshal::Responder& r, std::string mode, int64_t count, int64_t size) {
        size_t bytes = static_cast<size_t>(std::clamp<int64_t>(size, 0, 64 << 20));
        floods.emplace_back([mode, count, bytes] { Flood(mode, count, bytes); });
        r.SendSimpleOK();
      });
  zeltest::QualityAnswers::Instance().Register(
      nodeRegistrar, control, [](const zp::RenderableSourceIdentifier& id) { return AssetOf(id); },
      [] { return sim.rpc->GetClients(); });
  auto controlServer = moxmarshal::RPCServer::Create(transport, ports[2], true, control);
  if (!controlServer) return 1;
  // Frees the ports for a node started in this one's place, which takes over
  // when this one is killed; the sessions open now go on until then.
  std::vector<moxtransport::SessionPtr> pinned;
  Control<>(control, "sim.StopListening", [&](moxmarshal::Responder& r) {
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      for (auto& [client, sessions] : sim.binarySessions)
        for (auto& s : sessions)
          if (auto held = s.lock()) pinned.push_back(held);
    }
    sim.rpc->StopAccepting();
    bts->Stop();
    controlServer->StopAccepting();
    r.SendSimpleOK();
  });

  std::printf("rpc=%u bts=%u control=%u\n", static_cast<unsigned>(sim.rpc->GetPort()),
              static_cast<unsigned>(bts->GetPort()),
              static_cast<unsigned>(controlServer->GetPort()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  controlServer->Stop();
  floodStop = true;
  for (auto& t : floods) t.join();
  answerQueue.Stop();
  sim.rpc->Stop();
  bts.reset();
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.lastSession[0].reset();
    sim.lastSession[1].reset();
    sim.binarySessions.clear();
  }
  transport->Shutdown();
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.withheld.clear();
  }
  return 0;
}
