/*
 * Plays the receiving end of a transfer over two real loopback servers. A job request records the
 * transfer guid, registers the per-file handlers under names made from it and, by default, is
 * answered with a destination and an offset for each file. An accepted file request joins a queue,
 * and bytes from the binary session go to the file at its front until its count is full, when a
 * report goes back on that session. Transport and RPC threads share the records under one mutex,
 * which is released before replies go out, while a separate gate keeps late callbacks away from a
 * destroyed double.
 */
#pragma once
// A scripted receiver for the sender's tests: an RPC server over a private
// registrar and a binary-transfer server on ephemeral loopback ports, built
// from the file-transfer records and the transport. It answers as its script
// says, keeps the bytes it receives per destination, and records every
// message and session.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/NetworkUtils.h"
#include "moxcore/serialization/Serialization.h"
#include "moxmarshal/MessageRegistrar.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"
#include "support/TestSupport.h"
#include "transfer/FileContentHasher.h"
#include "transfer/FileTransferProtocol.h"
#include "zelcl/ZelCL.h"

namespace zeltest {

namespace ser = moxcore::serialization;
namespace ftp = FileTransferProtocol;

// The fields are read when a message is handled, not at construction, so a test sets one before
// the message it should affect. The defaults describe a receiver that accepts the job, echoes the
// handshake, takes every file and reports it.
struct ReceiverScript {
  // GetFileStateOnReceiver.
  enum class JobAnswer { kResponse, kNoValue, kRawValue, kError, kWithhold };
  // kNoValue answers with an empty object, kRawValue sends rawValue untouched, kError sends
  // errorCode with errorText, and kWithhold keeps the responder until ReleaseJobAnswer.
  JobAnswer jobAnswer = JobAnswer::kResponse;
  moxcore::utility::ImmutableString jobState = ZelCL::kJobState_Running;
  // Entries answered before and after the request's own ones.
  std::vector<ftp::FileAndOffset> foreignEntries;
  // Such an answer assigns no destination either, so Held stays empty for a src that was not
  // answered before.
  bool omitOwnEntries = false;
  // Offsets by src; the bytes already held for a destination when absent.
  std::map<std::string, uint64_t> offsets;
  // Entries whose src is listed here are answered without transfer.
  std::vector<std::string> noTransfer;
  ser::VariantPtr rawValue;  // with kRawValue: the whole result object
  int32_t errorCode = -10000;
  std::u16string errorText = u"No volume";
  // The wait happens inside the request handler, with the gate's shared lock held, so destroying
  // the double waits for it to pass.
  int jobDelayMs = 0;

  // The handshake echo.
  enum class Echo { kEcho, kOtherType, kNotJSON, kWrongKinds, kTwice, kWithhold };
  // Apart from kWithhold, each choice sends something back: the same bytes once or twice, a valid
  // handshake with another type, text that does not parse, or JSON whose values have the wrong
  // kinds.
  Echo echo = Echo::kEcho;

  // TransferSingleFile.
  enum class FileAnswer { kOK, kError, kNoAnswer };
  // Only kOK queues the file, so after the other two answers no report follows for it.
  FileAnswer fileAnswer = FileAnswer::kOK;
  // A finished file leaves the queue under every choice; kNone merely says nothing about it.
  enum class Report { kReport, kNone, kNotJSON, kWrapped };
  Report report = Report::kReport;
  int32_t reportState = 3;

  // Close a session once this many raw bytes have arrived in total.
  std::optional<uint64_t> closeBinaryAfterBytes;
  bool closeRPCOnJobRequest = false;
};

// The time is taken before the handler acts on the message, so a scripted delay or reply does not
// shift it.
struct RecordedMessage {
  std::string name;
  ser::Array params;
  bool isRequest = false;
  std::chrono::steady_clock::time_point time;
};

class ReceiverDouble {
 public:
  ReceiverScript script;

  // The two fixed message names are registered before the RPC server starts, so that the first
  // call to arrive already finds its handler.
  ReceiverDouble() : mRegistrar(moxmarshal::MessageRegistrar::Create()) {
    mTransport = moxtransport::SocketTransport::Create(2);
    Register(ftp::kZelMediaMarshalRequest_GetFileStateOnReceiver,
             [this](moxmarshal::Responder& r, const ser::Array& p) { OnJobRequest(r, p); });
    // With a null function the handler records the call and does nothing more.
    Register(ftp::kZelMediaMarshalRequest_TransferCancelled, nullptr);
    mRPCServer = moxmarshal::RPCServer::Create(mTransport, 0, true, mRegistrar);
    mBinaryServer = mTransport->ServerStart(0, true);
    // The gate is captured by value because this callback can outlive the double; the double
    // itself is touched only inside Run.
    mBinaryServer->AddSessionOpenedHandler(
        [this, entry = mEntry](const moxtransport::SessionPtr& s) {
          entry->Run([&] { OnBinarySessionOpened(s); });
          return moxtransport::kTransportError_None;
        });
  }
  // Closing the gate waits for callbacks under way, so the double must not be destroyed from
  // inside one of them: that thread would wait for its own shared lock.
  ~ReceiverDouble() {
    Shutdown();
    mEntry->Close();
  }

  // The destructor calls this again even when a test already has, so both steps must bear
  // repetition.
  void Shutdown() {
    if (mRPCServer) mRPCServer->Stop();
    if (mTransport) mTransport->Shutdown();
  }

  uint16_t RPCPort() const { return mRPCServer->GetPort(); }
  uint16_t BinaryPort() const { return mBinaryServer->GetPort(); }

  // Answers a withheld job request now, as the script then says.
  void ReleaseJobAnswer() {
    std::optional<std::pair<moxmarshal::Responder, ser::Array>> held;
    {
      // Taking the job and changing the script under one lock means a request is either found here
      // or, if it comes later, answered directly. The change to kResponse is needed because
      // AnswerJob reads the script again and would send nothing for kWithhold. A second call finds
      // nothing held.
      std::lock_guard<std::mutex> lock(mMutex);
      held.swap(mHeldJob);
      script.jobAnswer = ReceiverScript::JobAnswer::kResponse;
    }
    if (held) AnswerJob(held->first, held->second);
  }
  // Sends a per-file report of its own on the binary session.
  void SendReport(int32_t state, int32_t finished, int32_t total) {
    // The report carries the guid of the latest job request, and the three numbers go out as
    // given, even an impossible 5 of 3.
    ftp::ZelMediaTransferSingleFileFinished r;
    r.transferGuid = mTransferGuid;
    r.state = state;
    r.filesFinished = finished;
    r.totalFiles = total;
    SendOnBinary(ZelMediaProtocol::ToSerializerWrappedJSON(r));
  }
  void SendOnBinary(const std::string& text) {
    // BinarySession takes mMutex, so callers must have released it. Before any binary session has
    // opened, the text is dropped.
    moxtransport::SessionPtr s = BinarySession();
    if (s) s->SendBytes(ZelMedia::ToUint8VectorPtr(text));
  }
  void CloseBinary() {
    if (auto s = BinarySession()) s->Close();
  }
  void CloseRPC() {
    for (auto& c : mRPCServer->GetClients())
      if (auto s = c->GetSession()) s->Close();
  }

  // Returns a copy, so a test can look through it while more messages arrive.
  std::vector<RecordedMessage> Messages() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "Transfer" counts both "TransferA" and "TransferB", and an empty prefix counts
    // everything.
    for (auto& m : mMessages) n += m.name.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<ftp::ZelMediaTransferSingleFile> FileRequests() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileRequests;
  }
  std::vector<ftp::ZelFileTransferJobRequest> JobRequests() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mJobRequests;
  }
  // The bytes held for the file of src (through its destination).
  std::vector<uint8_t> Held(const std::string& src) {
    // Bytes are stored under the uri of the file request, so they are found here only when the
    // sender used the destination it was answered. An unknown src and a file without bytes both
    // give an empty result.
    std::lock_guard<std::mutex> lock(mMutex);
    auto d = mDests.find(src);
    if (d == mDests.end()) return {};
    return mHeld[d->second];
  }
  uint64_t TotalBytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTotalBytes;
  }
  int BinaryOpened() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBinaryOpened;
  }
  int BinaryClosed() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBinaryClosed;
  }
  // Empty until a first byte has come, so a file with nothing to transfer never gets a time.
  std::optional<std::chrono::steady_clock::time_point> FirstByteTimeOf(const std::string& src) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto d = mDests.find(src);
    if (d == mDests.end()) return std::nullopt;
    auto t = mFirstByte.find(d->second);
    if (t == mFirstByte.end()) return std::nullopt;
    return t->second;
  }

 private:
  using RequestFn = std::function<void(moxmarshal::Responder&, const ser::Array&)>;

  // Calls still come from the RPC dispatcher's threads after the sessions
  // closed; the double's end waits for those under way and turns later ones
  // away, so that none reaches a double that is gone.
  class Entry {
   public:
    // The shared lock lets several callbacks run at once and is held until f returns, which is
    // what Close waits for.
    template <class F>
    void Run(F&& f) {
      std::shared_lock<std::shared_mutex> lock(mMutex);
      if (mOpen) f();
    }
    void Close() {
      std::unique_lock<std::shared_mutex> lock(mMutex);
      mOpen = false;
    }

   private:
    std::shared_mutex mMutex;
    bool mOpen = true;
  };

  // The registrar may keep a handler longer than the double lives. The owner is therefore a plain
  // pointer used only inside Run, while the gate is shared and stays valid.
  class Handler : public moxmarshal::MessageHandler {
   public:
    Handler(ReceiverDouble* owner, RequestFn fn)
        : mOwner(owner), mEntry(owner->mEntry), mFn(std::move(fn)) {}
    void HandleRequest(moxmarshal::Responder& responder, const moxmarshal::CallContext& context,
                       const ser::Array& params) override {
      mEntry->Run([&] {
        mOwner->Record(context.method, params, true);
        if (mFn) mFn(responder, params);
      });
    }
    void HandleNotification(const moxmarshal::CallContext& context,
                            const ser::Array& params) override {
      mEntry->Run([&] { mOwner->Record(context.method, params, false); });
    }

   private:
    ReceiverDouble* mOwner;
    std::shared_ptr<Entry> mEntry;
    RequestFn mFn;
  };

  void Register(const std::string& name, RequestFn fn) {
    mRegistrar->Register(name, std::make_shared<Handler>(this, std::move(fn)));
  }

  void Record(const std::string& name, const ser::Array& params, bool isRequest) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.push_back({name, params, isRequest, std::chrono::steady_clock::now()});
  }

  void OnJobRequest(moxmarshal::Responder& responder, const ser::Array& params) {
    // Copied because a withheld job must keep its responder and parameters after this call has
    // returned.
    moxmarshal::Responder r = responder;
    ser::Array p = params;
    bool withhold = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // With another number of parameters the guid and the job list keep their earlier values, and
      // the request is still answered from those.
      if (p.size() == 2) {
        ZelMediaProtocol::FromVariant(*p[0], mTransferGuid);
        ftp::ZelFileTransferJobRequest job;
        ftp::FromVariant(*p[1], job);
        mJobRequests.push_back(job);
      }
      withhold = script.jobAnswer == ReceiverScript::JobAnswer::kWithhold;
      if (withhold) mHeldJob.emplace(r, p);
    }
    // The name contains the guid, so it cannot be registered before the job request. It comes
    // ahead of the AnswerJob call below because the sender may ask for its first file as soon as
    // it has the answer.
    Register(ZelMedia::MakeGuidSpecificName(ftp::kZelMediaMarshalRequest_TransferSingleFile,
                                            mTransferGuid),
             [this](moxmarshal::Responder& fr, const ser::Array& fp) { OnFileRequest(fr, fp); });
    for (const char* n : {ftp::kZelMediaMarshalRequest_ForceErrorInReceiverNetworkSource,
                          ftp::kZelMediaMarshalRequest_ForceErrorInReceiverFileSink})
      Register(ZelMedia::MakeGuidSpecificName(n, mTransferGuid), nullptr);
    // This wins over the scripted answer: the request has been recorded, but the sender sees its
    // session close instead of a reply.
    if (script.closeRPCOnJobRequest) {
      CloseRPC();
      return;
    }
    if (withhold) return;
    if (script.jobDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(script.jobDelayMs));
    AnswerJob(r, p);
  }

  // Collects the whole answer under the lock and sends it after release, so a sender that reacts
  // at once is not held up by this thread.
  void AnswerJob(moxmarshal::Responder& r, const ser::Array&) {
    ReceiverScript::JobAnswer kind;
    ftp::ZelFileTransferJobResponse response;
    ser::VariantPtr raw;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      kind = script.jobAnswer;
      raw = script.rawValue;
      response.jobURL =
          moxcore::utility::ImmutableString("zels://jobs/" + mTransferGuid.AsUTF8String());
      response.jobState = script.jobState;
      response.files = script.foreignEntries;
      if (!script.omitOwnEntries && !mJobRequests.empty()) {
        for (const auto& item : mJobRequests.back().files) {
          // The lookup inserts the src before the size is read, so the first file gets a
          // destination ending in 1 and the second one ending in 2. A src seen before keeps its
          // destination, which lets a later job find the bytes already held.
          auto& dest = mDests[item.src];
          if (dest.empty()) dest = "zelmedia://node-/uploads/" + std::to_string(mDests.size());
          ftp::FileAndOffset e;
          e.file = item;
          e.file.dest = moxcore::utility::ImmutableString(dest);
          for (auto& s : script.noTransfer)
            if (s == item.src) {
              e.file.transfer = false;
              e.file.baseFile = true;
            }
          auto o = script.offsets.find(item.src);
          // A scripted offset wins over the real count. Otherwise 4096 bytes held from an
          // interrupted transfer give offset 4096, and a new destination gives 0.
          e.offset = o != script.offsets.end() ? o->second : mHeld[dest].size();
          response.files.push_back(e);
        }
      }
    }
    switch (kind) {
      case ReceiverScript::JobAnswer::kResponse:
        r.SendGeneralResult(ZelMediaProtocol::MakeRPCResult(ftp::ToVariant(response)));
        break;
      case ReceiverScript::JobAnswer::kNoValue:
        r.SendGeneralResult(ser::MakeObject());
        break;
      case ReceiverScript::JobAnswer::kRawValue:
        r.SendGeneralResult(raw);
        break;
      case ReceiverScript::JobAnswer::kError:
        r.SendError(script.errorCode, script.errorText);
        break;
      case ReceiverScript::JobAnswer::kWithhold:
        break;
    }
  }

  void OnFileRequest(moxmarshal::Responder& responder, const ser::Array& params) {
    ftp::ZelMediaTransferSingleFile request;
    if (!params.empty()) ftp::FromVariant(*params[0], request);
    ReceiverScript::FileAnswer answer;
    {
      // The file is queued before the OK goes out, so bytes sent in response to that OK find it
      // waiting.
      std::lock_guard<std::mutex> lock(mMutex);
      mFileRequests.push_back(request);
      answer = script.fileAnswer;
      if (answer == ReceiverScript::FileAnswer::kOK) mPending.push_back({request, 0});
    }
    if (answer == ReceiverScript::FileAnswer::kError) {
      responder.SendError(-10000, u"Refused");
      return;
    }
    if (answer == ReceiverScript::FileAnswer::kNoAnswer) {
      // A dropped responder answers by itself; holding it keeps the request open.
      std::lock_guard<std::mutex> lock(mMutex);
      mUnanswered.push_back(responder);
      return;
    }
    responder.SendSimpleOK();
    // A request for zero bytes is complete at once, and no binary message would come to trigger
    // its report. Calling this after the OK keeps the answer ahead of the report.
    FinishReadyFiles();
  }

  void OnBinarySessionOpened(const moxtransport::SessionPtr& s) {
    {
      // A new session replaces the earlier one and must start with its own handshake. This is set
      // before the data handler is added, so the first message is judged by the new state.
      std::lock_guard<std::mutex> lock(mMutex);
      ++mBinaryOpened;
      mBinary = s;
      mHandshakeSeen = false;
    }
    s->AddSessionClosedHandler([this, entry = mEntry](const moxtransport::SessionPtr&) {
      entry->Run([&] {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mBinaryClosed;
      });
      return moxtransport::kTransportError_None;
    });
    s->AddDataHandler([this, entry = mEntry](const moxtransport::SessionPtr& session,
                                             const moxtransport::ByteVectorPtr& bytes) {
      entry->Run([&] { OnBinaryData(session, bytes); });
      return moxtransport::kTransportError_None;
    });
  }

  void OnBinaryData(const moxtransport::SessionPtr& session,
                    const moxtransport::ByteVectorPtr& bytes) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The first message of a session counts as the handshake whatever it contains, and its bytes
      // are left out of mTotalBytes.
      first = !mHandshakeSeen;
      mHandshakeSeen = true;
    }
    if (first) {
      Echo(session, bytes);
      return;
    }
    bool close = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      size_t at = 0;
      while (at < bytes->size()) {
        if (mPending.empty()) {  // bytes nobody asked for
          mUnexpectedBytes += bytes->size() - at;
          break;
        }
        auto& p = mPending.front();
        auto& held = mHeld[std::string(p.request.zelmediauri.UTF8())];
        // Takes no more than the message still holds and the file still lacks: with 500 bytes left
        // here and 800 lacking, n is 500.
        size_t n = std::min<uint64_t>(bytes->size() - at, p.request.bytesToTransfer - p.received);
        // The time is set once per destination, so a resumed file keeps the time of its very first
        // byte.
        if (n > 0 && !mFirstByte.count(std::string(p.request.zelmediauri.UTF8())))
          mFirstByte[std::string(p.request.zelmediauri.UTF8())] = std::chrono::steady_clock::now();
        // Bytes are appended whatever offset was answered, so a scripted offset with nothing held
        // leaves only the tail of the file here.
        held.insert(held.end(), bytes->begin() + at, bytes->begin() + at + n);
        p.received += n;
        at += n;
        if (p.received == p.request.bytesToTransfer) break;
      }
      mTotalBytes += bytes->size();
      // The total runs across sessions and is never reset: with a limit of 1000 and messages of
      // 600 bytes, the second brings 1200 and closes the session, and so does every later one.
      close = script.closeBinaryAfterBytes && mTotalBytes >= *script.closeBinaryAfterBytes;
    }
    // Runs after the lock is released, since it takes the same mutex, and before the close, so
    // that a file completed by this message can still be reported.
    FinishReadyFiles();
    if (close) session->Close();
  }

  void Echo(const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes) {
    using E = ReceiverScript::Echo;
    std::string text(bytes->begin(), bytes->end());
    switch (script.echo) {
      case E::kEcho:
        session->SendBytes(bytes);
        break;
      case E::kTwice:
        session->SendBytes(bytes);
        session->SendBytes(bytes);
        break;
      case E::kOtherType: {
        // Only the type is changed; the other fields come from the sender's own handshake, so a
        // rejection can be put down to the type.
        auto h = ZelMediaProtocol::ReadSessionHandshakeJSON(std::string_view(text));
        h.binaryTransferSessionType = 12;
        session->SendBytes(
            ZelMedia::ToUint8VectorPtr(ZelMediaProtocol::WriteSessionHandshakeJSON(h)));
        break;
      }
      case E::kNotJSON:
        session->SendBytes(ZelMedia::ToUint8VectorPtr(std::string("{not json")));
        break;
      case E::kWrongKinds:
        session->SendBytes(ZelMedia::ToUint8VectorPtr(
            std::string(R"({"binaryTransferSessionType":"six","clientID":7})")));
        break;
      case E::kWithhold:
        break;
    }
  }

  // Reports every accepted file whose bytes are all in, in request order.
  void FinishReadyFiles() {
    std::vector<std::string> reports;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Stops at the first incomplete file, so a finished one behind it waits and reports never
      // overtake each other.
      while (!mPending.empty() &&
             mPending.front().received == mPending.front().request.bytesToTransfer) {
        auto p = mPending.front();
        mPending.pop_front();
        ftp::ZelMediaTransferSingleFileFinished r;
        r.transferGuid = mTransferGuid;
        // The index counts from 0, so finishing index 2 of 5 files reports 3 of 5.
        r.filesFinished = int32_t(p.request.fileIndex + 1);
        r.totalFiles = int32_t(p.request.nTotalFiles);
        r.state = script.reportState;
        switch (script.report) {
          case ReceiverScript::Report::kReport:
            reports.push_back(ZelMediaProtocol::ToSerializerWrappedJSON(r));
            break;
          case ReceiverScript::Report::kWrapped: {
            auto wrapped = ser::MakeObject();
            ser::AddToObject(wrapped, "SerializerWrappedObject", ftp::ToVariant(r));
            reports.push_back(ser::GetJSONUTF8String(*wrapped));
            break;
          }
          case ReceiverScript::Report::kNotJSON:
            reports.push_back("report?");
            break;
          case ReceiverScript::Report::kNone:
            break;
        }
      }
    }
    // Sent outside the lock because SendOnBinary takes mMutex, which is not recursive.
    for (auto& t : reports) SendOnBinary(t);
  }

  moxtransport::SessionPtr BinarySession() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBinary;
  }

  // The count starts at 0 for each request, so bytes held from an earlier transfer are not part of
  // it.
  struct PendingFile {
    ftp::ZelMediaTransferSingleFile request;
    uint64_t received = 0;
  };

  std::shared_ptr<Entry> mEntry = std::make_shared<Entry>();
  std::shared_ptr<moxmarshal::MessageRegistrar> mRegistrar;
  moxtransport::SocketTransport::Ptr mTransport;
  moxmarshal::RPCServer::Ptr mRPCServer;
  moxtransport::ServerPtr mBinaryServer;
  std::mutex mMutex;
  moxcore::utility::Guid mTransferGuid;
  std::vector<RecordedMessage> mMessages;
  std::vector<ftp::ZelFileTransferJobRequest> mJobRequests;
  std::vector<ftp::ZelMediaTransferSingleFile> mFileRequests;
  // There is one slot, so a second withheld job replaces the first.
  std::optional<std::pair<moxmarshal::Responder, ser::Array>> mHeldJob;
  std::map<std::string, std::string> mDests;                                // src -> dest
  std::map<std::string, std::vector<uint8_t>> mHeld;                        // dest -> bytes
  std::map<std::string, std::chrono::steady_clock::time_point> mFirstByte;  // dest ->
  std::deque<PendingFile> mPending;
  std::vector<moxmarshal::Responder> mUnanswered;
  moxtransport::SessionPtr mBinary;
  bool mHandshakeSeen = false;
  int mBinaryOpened = 0;
  int mBinaryClosed = 0;
  uint64_t mTotalBytes = 0;
  uint64_t mUnexpectedBytes = 0;
};

}  // namespace zeltest
