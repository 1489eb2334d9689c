/*
 * Puts a sender into a chosen mid-transfer state and then calls its handlers straight from the
 * test. MakeRunning goes first when a running sender is needed: it writes the state fields under
 * the sender's mutex and installs a session that accepts sends and drops them. The Feed methods
 * then pass in a job result, a handshake echo or a per-file report as if it had just arrived, and
 * EntryCount shows how many entries the sender holds afterwards. The trampoline check needs no
 * sender at all.
 */
#pragma once
// Reaches the sender's private handlers, hooks and trampolines, so tests and
// the fuzz target can hand it peer bytes directly.
#include <memory>
#include <vector>

#include "moxtransport/Session.h"
#include "transfer/FileTransferSender.h"

namespace ZelMedia::Test {

class FileTransferSenderProbe {
 public:
  using Sender = FileTransferSender;
  using Lock = moxcore::threads::RecursiveMutexLock;

  // A session that takes every message and answers nothing.
  class QuietSession : public moxtransport::Session {
   public:
    // The handler is dropped, so nothing can ever arrive through this session; the fresh id only
    // gives the caller something to remove later.
    moxcore::utility::Guid AddDataHandler(moxtransport::DataHandler) override {
      return moxcore::utility::Guid::CreateUnique();
    }
    void RemoveDataHandler(const moxcore::utility::Guid&) override {}
    moxcore::utility::Guid AddSessionClosedHandler(moxtransport::SessionClosedHandler) override {
      return moxcore::utility::Guid::CreateUnique();
    }
    void RemoveSessionClosedHandler(const moxcore::utility::Guid&) override {}
    // Returns success at once but never calls the completion, so a sender that waits for a send to
    // complete makes no progress on this session.
    moxtransport::TransportError SendBytes(const moxtransport::ByteVectorPtr&,
                                           moxtransport::SendCompletion) override {
      return moxtransport::kTransportError_None;
    }
    moxtransport::TransportError SendBuffer(const moxcore::utility::RecycledMemory::Ptr&,
                                            moxtransport::SendCompletion) override {
      return moxtransport::kTransportError_None;
    }
    void SetReadPaused(bool) override {}
    // Closing calls no handler and changes no state, so IsClosed stays false afterwards.
    void Close() override {}
    bool IsClosed() const override { return false; }
  };

  // Running, with every listed file as an entry from offset 0, a quiet
  // binary session, and the handshake done or not.
  static void MakeRunning(Sender& s, bool handshakeDone) {
    Lock lock(s.mMutex);
    s.mState = Sender::kState_Running;
    s.mFinishedCalled = false;
    s.mEverythingSent = false;
    s.mReceiverReportedAll = false;
    s.mHandshakeDone = handshakeDone;
    // The two lists must stay in step: position i holds the entry for file i and the identifier i,
    // so three files give the identifiers 0, 1 and 2. Clearing both first lets a test call this
    // again on the same sender.
    s.mFilesAndOffsets.clear();
    s.mEntryIdentifiers.clear();
    for (size_t i = 0; i < s.mFilesToTransfer.size(); ++i) {
      FileTransferProtocol::FileAndOffset e;
      e.file = s.mFilesToTransfer[i].GetFileTransferItem();
      s.mFilesAndOffsets.push_back(e);
      s.mEntryIdentifiers.push_back(i);
    }
    s.mCurrentFileIndex = 0;
    s.mFileTransferSessionPtr = std::make_shared<QuietSession>();
  }
  static void FeedJobResult(Sender& s, const moxcore::serialization::VariantPtr& result) {
    s.OnGetFileStateOnReceiverOK(result);
  }
  static void FeedEcho(Sender& s, const moxtransport::ByteVectorPtr& bytes) {
    s.OnTransferFilesHandshakeReceivedOnSafeThread(nullptr, bytes);
  }
  static void FeedReport(Sender& s, const moxtransport::ByteVectorPtr& bytes) {
    s.OnTransferSingleFileFinishedReceiverOnSafeThread(nullptr, bytes);
  }
  static size_t EntryCount(Sender& s) {
    Lock lock(s.mMutex);
    return s.mFilesAndOffsets.size();
  }

  // Every trampoline once, with a sender that is gone.
  static void CallTrampolinesAfterRelease() {
    // Never assigned, so locking it gives null and the calls below have no sender to reach.
    std::weak_ptr<Sender> gone;
    Sender::WeakRefToStrongRefCall_OnGetFileStateOnReceiverOK(gone, nullptr);
    Sender::WeakRefToStrongRefCall_OnGetFileStateOnReceiverFailed(gone, -1, u"late");
    Sender::WeakRefToStrongRefCall_OnTransferSingleFileOK(gone);
    Sender::WeakRefToStrongRefCall_OnTransferSingleFileFailed(gone, -1, u"late");
    Sender::WeakRefToStrongRefCall_OnTransferFilesHandshakeReceived(gone, nullptr, nullptr);
    Sender::WeakRefToStrongRefCall_OnTransferSingleFileFinishedReceiver(gone, nullptr, nullptr);
    Sender::WeakRefToStrongRefCall_OnFinishedSingleFile(
        gone, moxcore::utility::BinaryCopier::kState_Finished);
    Sender::WeakRefToStrongRefCall_OnProgressSingleFile(gone, 1, 2);
  }

  static void ForceErrorInReceiverNetworkSource(Sender& s) {
    s.ForceErrorInReceiverNetworkSource();
  }
  static void ForceErrorInNetworkSink(Sender& s) { s.ForceErrorInNetworkSink(); }
  static void SetSourceDelay(Sender& s, const boost::posix_time::time_duration& d) {
    s.SetSourceDelay(d);
  }
};

}  // namespace ZelMedia::Test
