/*
 * Answers preflight and cancel calls from the node's registrar, with the replies steered by
 * control calls and all state kept in one process-wide object. Register must come first, as it
 * supplies the asset lookup and the client list that later calls use. Control calls add rules or
 * read back what was recorded. A node call is recorded and matched under the mutex, and any answer
 * to it goes out after the lock is released. AnswerAlreadyHas and IsCancelled let a render consult
 * the same rules and cancels before it makes a frame.
 */
#pragma once
// The render-node simulator's side of quality of service: preflight answers
// from the catalog, "already has" replies that name frames instead of sending
// them, cancels that are honoured and recorded, and quality-of-service
// notifications sent on a control call.
//
// Control calls:
//   sim.SetPreflight({"asset": name ("" any), "mediaOnlineStatus": n,
//                     "mode": "ok" | "error" | "unreadable" | "withhold", "errorCode": n})
//   sim.Preflights() -> [{"source", "request"}]
//   sim.AlreadyHas({"asset": name ("" any), "frame": n (-1 any), "status": n, "count": n})
//   sim.SetCancelReply("ok" | "error")
//   sim.Cancels() -> [request id text]
//   sim.NotifyQualityOfService(report): the report as a notification on every client session
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AssetCatalog.h"
#include "RenderAnswers.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/RenderRequests.h"
#include "cluster/ZelMediaMetaData.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCServer.h"

namespace zeltest {

// The metadata as the node writes it: every member the reader knows.
inline moxcore::serialization::VariantPtr MetaDataVariant(
    const ZelMediaProtocol::ZelMediaMetaData& m) {
  namespace ser = moxcore::serialization;
  namespace zp = ZelMediaProtocol;
  // Texts are written as UTF-8 and the online status as an unsigned 64-bit number. The
  // "unreadable" mode of OnPreflight departs from this shape by writing that status as a string.
  auto o = ser::MakeObject();
  ser::AddToObject(o, "origTime", zp::ToVariant(m.origTime));
  ser::AddToObject(o, "altTime", zp::ToVariant(m.altTime));
  ser::AddToObject(o, "logComment", ser::MakeValue(moxcore::utility::UTF16to8(m.logComment)));
  ser::AddToObject(o, "origReel", ser::MakeValue(moxcore::utility::UTF16to8(m.origReel)));
  ser::AddToObject(o, "altReel", ser::MakeValue(moxcore::utility::UTF16to8(m.altReel)));
  ser::AddToObject(o, "useAlternateStart", ser::MakeValue(m.useAlternateStart));
  ser::AddToObject(o, "isDropFrame", ser::MakeValue(m.isDropFrame));
  ser::AddToObject(o, "mediaOnlineStatus", ser::MakeValue(uint64_t(m.mediaOnlineStatus)));
  // The array is added even when there are no lines, so the member is present but empty rather
  // than missing.
  auto analysis = ser::MakeArray();
  for (const auto& line : m.analysis)
    ser::AppendToArray(analysis, ser::MakeValue(moxcore::utility::UTF16to8(line)));
  ser::AddToObject(o, "analysis", analysis);
  auto formats = ser::MakeArray();
  for (const auto& f : m.pixelFormats) ser::AppendToArray(formats, zp::ToVariant(f));
  ser::AddToObject(o, "pixelFormats", formats);
  return o;
}

// Nothing here clears rules or records, and Register replaces only the lookup and the client
// getter, so rules added earlier in the same process still apply. The two rule lists are searched
// differently: the last matching preflight rule wins, but the first usable already-has rule does.
class QualityAnswers {
 public:
  using Guid = moxcore::utility::Guid;
  using AssetLookup =
      std::function<CatalogAsset(const ZelMediaProtocol::RenderableSourceIdentifier&)>;
  using ClientsGetter = std::function<std::vector<moxmarshal::RPCClientPtr>()>;

  // The object is built on first use and lives until the process ends, which is why the handlers
  // made in Register can capture a bare this.
  static QualityAnswers& Instance() {
    static QualityAnswers answers;
    return answers;
  }

  void Register(const std::shared_ptr<moxmarshal::MessageRegistrar>& node,
                const std::shared_ptr<moxmarshal::MessageRegistrar>& control, AssetLookup lookup,
                ClientsGetter clients) {
    namespace ser = moxcore::serialization;
    namespace zp = ZelMediaProtocol;
    using Responder = moxmarshal::Responder;
    // Both are set before any handler is registered, because OnPreflight and Notify call them
    // without taking mMutex.
    mLookup = std::move(lookup);
    mClients = std::move(clients);
    using Fn1 = std::function<void(Responder&, const ser::VariantPtr&)>;
    using Fn2 = std::function<void(Responder&, const ser::VariantPtr&, const ser::VariantPtr&)>;
    // A preflight carries two parameters, the source and the request id, and so needs Fn2. A
    // cancel carries the id alone.
    node->Register(zp::kZelMediaMarshalRequest_PreflightSource,
                   moxmarshal::MakeFunctionRequestHandler(
                       Fn2([this](Responder& r, const ser::VariantPtr& s,
                                  const ser::VariantPtr& id) { OnPreflight(r, s, id); })));
    node->Register(zp::kZelMediaMarshalRequest_CancelRenderVideo,
                   moxmarshal::MakeFunctionRequestHandler(
                       Fn1([this](Responder& r, const ser::VariantPtr& id) { OnCancel(r, id); })));
    control->Register("sim.SetPreflight",
                      moxmarshal::MakeFunctionRequestHandler(Fn1(
                          [this](Responder& r, const ser::VariantPtr& v) { SetPreflight(r, v); })));
    control->Register(
        "sim.AlreadyHas",
        moxmarshal::MakeFunctionRequestHandler(
            Fn1([this](Responder& r, const ser::VariantPtr& v) { AddAlreadyHas(r, v); })));
    control->Register("sim.SetCancelReply", moxmarshal::MakeFunctionRequestHandler(
                                                Fn1([this](Responder& r, const ser::VariantPtr& v) {
                                                  std::lock_guard<std::mutex> lock(mMutex);
                                                  // Any text other than "error", or a value that is
                                                  // not a string, brings back the normal reply.
                                                  mCancelReplyError = Text(v) == "error";
                                                  r.SendSimpleOK();
                                                })));
    control->Register("sim.Cancels", moxmarshal::MakeFunctionRequestHandler(
                                         std::function<void(Responder&)>([this](Responder& r) {
                                           auto all = ser::MakeArray();
                                           std::lock_guard<std::mutex> lock(mMutex);
                                           // Ids are listed in order of arrival, and an id
                                           // cancelled twice appears twice.
                                           for (const Guid& id : mCancels)
                                             ser::AppendToArray(all,
                                                                ser::MakeValue(id.AsUTF8String()));
                                           r.SendGeneralResult(Value(all));
                                         })));
    control->Register("sim.Preflights", moxmarshal::MakeFunctionRequestHandler(
                                            std::function<void(Responder&)>([this](Responder& r) {
                                              // The lock is held through the send, so OnPreflight
                                              // cannot append to the array while the reply is
                                              // being put together.
                                              std::lock_guard<std::mutex> lock(mMutex);
                                              r.SendGeneralResult(Value(mPreflights));
                                            })));
    control->Register("sim.NotifyQualityOfService",
                      moxmarshal::MakeFunctionRequestHandler(
                          Fn1([this](Responder& r, const ser::VariantPtr& v) { Notify(r, v); })));
  }

  // A cancelled request gets no answer, however late its turn comes.
  bool IsCancelled(const Guid& request) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled.count(request) != 0;
  }

  // Replies to a render of a frame the script says the node has: the frame is
  // named in the report and no binary answer follows. False to render as usual.
  bool AnswerAlreadyHas(moxmarshal::Responder& r,
                        const ZelMediaProtocol::ZelMediaRenderVideoFrameRequest& req,
                        const CatalogAsset& asset) {
    namespace zp = ZelMediaProtocol;
    // Rules speak of frame numbers while a request carries a time, so the time is converted before
    // any rule is compared.
    const int64_t frame = asset.FrameAt(req.time);
    uint32_t status = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The first rule that matches and is not used up decides. With {"frame": 12, "count": 1}
      // followed by {"frame": -1, "status": 300}, the first request for frame 12 gets 200, and the
      // second skips the spent rule and gets 300.
      for (auto& rule : mAlreadyHas) {
        if (rule.remaining == 0 || (!rule.asset.empty() && rule.asset != asset.name) ||
            (rule.frame >= 0 && rule.frame != frame))
          continue;
        // A negative count is left alone and so never runs out; a positive one counts down to 0,
        // where the test above skips the rule.
        if (rule.remaining > 0) rule.remaining--;
        status = rule.status;
        break;
      }
    }
    // Zero means that no rule matched, or that the matching rule has status 0. Such a rule still
    // uses up its count and hides later rules, so it can let chosen frames render as usual ahead
    // of a rule that covers all frames.
    if (status == 0) return false;
    zp::ZelMediaQualityOfService q(req.id, status, zp::kMediaOnlineStatus_Online,
                                   zp::ZelMediaQualityOfService::kTypeVideo);
    q.source = req.source;
    // The hash is built from the same source, frame and quality as in FrameAnswer, so the named
    // frame has the identity that a real render of it would have.
    q.frames = {{req.frameID, RemoteHash(req.source, frame, req.quality)}};
    r.SendGeneralResult(Value(zp::ToVariant(q)));
    return true;
  }

 private:
  struct AlreadyHasRule {
    std::string asset;
    // Negative matches any frame; 0 is a real frame number.
    int64_t frame = -1;
    uint32_t status = 200;
    // Answers left: negative for no limit, 0 for used up.
    int64_t remaining = -1;
  };
  struct PreflightRule {
    std::string asset, mode = "ok";
    int64_t onlineStatus = -1;  // the catalog's when negative
    int32_t errorCode = -32000;
  };

  // Wraps a result as {"value": v}, the same envelope that RenderNodeSimulator puts around its
  // ConnectToServer reply.
  static moxcore::serialization::VariantPtr Value(const moxcore::serialization::VariantPtr& v) {
    auto result = moxcore::serialization::MakeObject();
    moxcore::serialization::AddToObject(result, "value", v);
    return result;
  }
  // Null and non-string values both give an empty string, so callers treat a missing text and an
  // empty one alike, as "any asset" or "keep the default".
  static std::string Text(const moxcore::serialization::VariantPtr& v) {
    return v && v->type() == typeid(std::string) ? boost::any_cast<std::string>(*v) : std::string();
  }
  // Returns d when o is null or not an object, or when the key is absent.
  static int64_t Number(const moxcore::serialization::VariantPtr& o, const char* key, int64_t d) {
    namespace ser = moxcore::serialization;
    auto m = o && ser::IsObject(*o) ? ser::GetVariantInObject(o, key) : ser::VariantPtr();
    if (!m) return d;
    // A double is cut toward zero, so 2.9 gives 2; other types are left to GetInt64.
    return m->type() == typeid(double) ? int64_t(boost::any_cast<double>(*m)) : ser::GetInt64(*m);
  }
  static std::string TextIn(const moxcore::serialization::VariantPtr& o, const char* key) {
    namespace ser = moxcore::serialization;
    return Text(o && ser::IsObject(*o) ? ser::GetVariantInObject(o, key) : ser::VariantPtr());
  }

  void OnPreflight(moxmarshal::Responder& r, const moxcore::serialization::VariantPtr& s,
                   const moxcore::serialization::VariantPtr& id) {
    namespace ser = moxcore::serialization;
    namespace zp = ZelMediaProtocol;
    zp::RenderableSourceIdentifier source;
    Guid request;
    // Both parameters are read before anything is recorded, so an unreadable request leaves no
    // entry for sim.Preflights.
    try {
      zp::FromVariant(*s, source);
      zp::FromVariant(*id, request);
    } catch (const std::exception& e) {
      MOX_TRACE("RenderNodeSimulator", 5, "Unreadable PreflightSource request: " << e.what());
      r.SendError(-32602, u"unreadable request");
      return;
    }
    const CatalogAsset asset = mLookup(source);
    PreflightRule rule;
    {
      // Recording and choosing the rule share one lock. The rule is copied out, so the reply can
      // be sent unlocked while a control call adds more rules.
      std::lock_guard<std::mutex> lock(mMutex);
      auto rec = ser::MakeObject();
      ser::AddToObject(rec, "source", ser::MakeValue(source.AsUTF8String()));
      ser::AddToObject(rec, "request", ser::MakeValue(request.AsUTF8String()));
      ser::AppendToArray(mPreflights, rec);
      // There is no break, so the latest matching rule wins and a test can override an earlier one
      // by adding another. With no match the default rule stays, which answers "ok" with the
      // catalog's status.
      for (const auto& p : mPreflightRules)
        if (p.asset.empty() || p.asset == asset.name) rule = p;
      if (rule.mode == "withhold") {
        // The request is already recorded by now, so a test can see that it arrived although no
        // answer goes out.
        mWithheld.push_back(r);
        return;
      }
    }
    if (rule.mode == "error") {
      r.SendError(rule.errorCode, u"preflight refused by script");
      return;
    }
    if (rule.mode == "unreadable") {
      // The reply is a success in form, but the status is a string where MetaDataVariant writes a
      // number, so the fault lies in the value and not in the call.
      auto bad = ser::MakeObject();
      ser::AddToObject(bad, "mediaOnlineStatus", ser::MakeValue(std::string("online")));
      r.SendGeneralResult(Value(bad));
      return;
    }
    zp::ZelMediaMetaData m = asset.Preflight();
    // Zero is a status a script can set; only a negative value keeps the catalog's.
    if (rule.onlineStatus >= 0) m.mediaOnlineStatus = static_cast<uint32_t>(rule.onlineStatus);
    // Replaces whatever analysis lines the catalog gave. An asset of 250 frames with a gopSize of
    // 25 yields "frames: 250" and "gopSize: 25".
    m.analysis = {moxcore::utility::UTF8to16("frames: " + std::to_string(asset.FrameCount())),
                  moxcore::utility::UTF8to16("gopSize: " + std::to_string(asset.gopSize))};
    r.SendGeneralResult(Value(MetaDataVariant(m)));
  }

  void OnCancel(moxmarshal::Responder& r, const moxcore::serialization::VariantPtr& id) {
    namespace zp = ZelMediaProtocol;
    Guid request;
    try {
      zp::FromVariant(*id, request);
    } catch (const std::exception& e) {
      r.SendError(-32602, u"unreadable request");
      return;
    }
    bool error;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The cancel is recorded before the reply is chosen, so IsCancelled is true for this id even
      // when the script has the cancel answered with an error.
      mCancels.push_back(request);
      mCancelled.insert(request);
      error = mCancelReplyError;
    }
    if (error) {
      r.SendError(-32001, u"cancel refused by script");
      return;
    }
    // A report that changes nothing: no status of interest, no online status.
    r.SendGeneralResult(Value(zp::ToVariant(zp::ZelMediaQualityOfService(request, 0, 0, 0))));
  }

  void SetPreflight(moxmarshal::Responder& r, const moxcore::serialization::VariantPtr& v) {
    PreflightRule p;
    p.asset = TextIn(v, "asset");
    // A missing or empty mode leaves "ok". A mode that OnPreflight does not know is kept, but is
    // answered like "ok".
    if (auto mode = TextIn(v, "mode"); !mode.empty()) p.mode = mode;
    p.onlineStatus = Number(v, "mediaOnlineStatus", -1);
    p.errorCode = static_cast<int32_t>(Number(v, "errorCode", -32000));
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mPreflightRules.push_back(p);
    }
    r.SendSimpleOK();
  }

  void AddAlreadyHas(moxmarshal::Responder& r, const moxcore::serialization::VariantPtr& v) {
    AlreadyHasRule rule;
    rule.asset = TextIn(v, "asset");
    rule.frame = Number(v, "frame", -1);
    rule.status = static_cast<uint32_t>(Number(v, "status", 200));
    rule.remaining = Number(v, "count", -1);
    // The new rule goes to the end of the list, so it takes effect only where no earlier usable
    // rule matches.
    std::lock_guard<std::mutex> lock(mMutex);
    mAlreadyHas.push_back(rule);
    r.SendSimpleOK();
  }

  void Notify(moxmarshal::Responder& r, const moxcore::serialization::VariantPtr& v) {
    namespace zp = ZelMediaProtocol;
    zp::ZelMediaQualityOfService report;
    try {
      // The report is parsed into a record and the call is built from that record, so clients
      // receive the library's own writing of it rather than the script's JSON. A report that
      // cannot be read is refused before any client is notified.
      report = zp::DeserializeZelMediaQualityOfService(*v);
    } catch (const std::exception& e) {
      r.SendError(-32602, moxcore::utility::UTF8to16(e.what()));
      return;
    }
    const auto call = zp::BuildCall<zp::ZelMediaQualityOfService>(
        zp::kZelMediaMarshalRequest_QualityOfService, &zp::QualityOfService, report);
    int64_t sent = 0;
    // Null clients are skipped and only sends that return true are counted. With three clients,
    // one of them null, and both sends succeeding, the reply is 2.
    for (const auto& client : mClients())
      if (client && client->SendNotification(call)) ++sent;
    r.SendGeneralResult(Value(moxcore::serialization::MakeValue(sent)));
  }

  // Guards the rules, the records and the cancel reply. The two callbacks above the rules are
  // outside it.
  std::mutex mMutex;
  AssetLookup mLookup;
  ClientsGetter mClients;
  std::vector<PreflightRule> mPreflightRules;
  std::vector<AlreadyHasRule> mAlreadyHas;
  // Keeps order and repeats for sim.Cancels, while the set below serves the lookup in IsCancelled;
  // OnCancel fills both under one lock.
  std::vector<Guid> mCancels;
  std::set<Guid> mCancelled;
  bool mCancelReplyError = false;
  moxcore::serialization::VariantPtr mPreflights = moxcore::serialization::MakeArray();
  // Withheld preflights are never answered; they are held until the node ends.
  std::vector<moxmarshal::Responder> mWithheld;
};

}  // namespace zeltest
