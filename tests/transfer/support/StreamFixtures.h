/*
 * Supplies the two ends and the middle of a copy so that stream code can be tested piece by piece.
 * Sessions are either a real loopback connection or a scripted one whose sends, messages and close
 * happen when the test says so. CopyRunner joins a source and a sink, gathers what the copier's
 * callbacks report from other threads and lets the test wait for the end. The reader fake reaches
 * the code under test through a factory, and the byte helpers make repeatable content to compare.
 */
#pragma once
// Loopback session pairs, a scripted session, a fake file reader, a copy
// runner and a collecting sink for the file-transfer stream tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "moxcore/utility/BinaryCopier.h"
#include "moxcore/utility/UTF.h"
#include "moxtransport/Server.h"
#include "moxtransport/Session.h"
#include "moxtransport/SocketTransport.h"
#include "olm/AsyncFileReader.h"
#include "support/TestSupport.h"
#include "transfer/FileTransferIdentifier.h"

namespace zeltest {

// A client session and the server's session of the same connection.
struct LoopbackPair {
  // Declared first, so it is destroyed after the server and the sessions made from it.
  moxtransport::SocketTransport::Ptr transport = moxtransport::SocketTransport::Create(2);
  moxtransport::ServerPtr server;
  moxtransport::SessionPtr client;
  moxtransport::SessionPtr accepted;

  LoopbackPair() {
    server = transport->ServerStart(0, true);
    std::mutex m;
    // Added before the client connects, or the opening could be missed and accepted would stay
    // null.
    server->AddSessionOpenedHandler([&, this](const moxtransport::SessionPtr& s) {
      std::lock_guard<std::mutex> lock(m);
      accepted = s;
      return moxtransport::kTransportError_None;
    });
    client = transport->ClientStart("127.0.0.1", server->GetPort());
    EXPECT_TRUE(client) << "no loopback connection";
    // The server may see the session later than ClientStart returns. A failed expectation is
    // recorded but does not leave the constructor, so a test can still meet a null session.
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return accepted != nullptr;
    })) << "the server never saw the session";
  }
  ~LoopbackPair() { transport->Shutdown(); }
};

// A session whose sends are held for the test to complete, and whose data and
// closed handlers the test calls.
class ScriptedSession : public moxtransport::Session {
 public:
  ScriptedSession() = default;
  // Any value other than kTransportError_None makes SendBuffer return it at once, keeping neither
  // the buffer nor the completion, which is then never called.
  moxtransport::TransportError sendAnswer = moxtransport::kTransportError_None;

  moxcore::utility::Guid AddDataHandler(moxtransport::DataHandler h) override {
    std::lock_guard<std::mutex> lock(mMutex);
    auto id = moxcore::utility::Guid::CreateUnique();
    mData.emplace_back(id, std::move(h));
    return id;
  }
  void RemoveDataHandler(const moxcore::utility::Guid& id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    std::erase_if(mData, [&](auto& p) { return p.first == id; });
  }
  moxcore::utility::Guid AddSessionClosedHandler(moxtransport::SessionClosedHandler h) override {
    std::lock_guard<std::mutex> lock(mMutex);
    auto id = moxcore::utility::Guid::CreateUnique();
    mClosed.emplace_back(id, std::move(h));
    return id;
  }
  void RemoveSessionClosedHandler(const moxcore::utility::Guid& id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    std::erase_if(mClosed, [&](auto& p) { return p.first == id; });
  }
  moxtransport::TransportError SendBuffer(const moxcore::utility::RecycledMemory::Ptr& buffer,
                                          moxtransport::SendCompletion done) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (sendAnswer != moxtransport::kTransportError_None) return sendAnswer;
    // The buffer stays here after its send completes, so a test can still examine it; the
    // completion waits its turn in mPending.
    sent.push_back(buffer);
    mPending.push_back(std::move(done));
    return moxtransport::kTransportError_None;
  }
  // Refuses every call, so code under test gets data through only with SendBuffer.
  moxtransport::TransportError SendBytes(const moxtransport::ByteVectorPtr&,
                                         moxtransport::SendCompletion) override {
    return moxtransport::kTransportError_InvalidArgument;
  }
  void SetReadPaused(bool paused) override {
    std::lock_guard<std::mutex> lock(mMutex);
    readPaused = paused;
  }
  // Runs the closed handlers on the calling thread, once per call, and leaves IsClosed false.
  void Close() override { Deliver(nullptr, true); }
  bool IsClosed() const override { return false; }

  // Completes the oldest send with error.
  void CompleteSend(moxtransport::TransportError error = moxtransport::kTransportError_None) {
    // The completion is taken out first and called without the lock, because it may send the next
    // buffer and SendBuffer needs the same mutex. With no send waiting, the call does nothing.
    moxtransport::SendCompletion done;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mPending.empty()) return;
      done = std::move(mPending.front());
      mPending.erase(mPending.begin());
    }
    if (done) done(error);
  }
  // Hands a message (or, with close, the close) to every handler.
  void Deliver(const moxtransport::ByteVectorPtr& bytes, bool close = false) {
    // Works on copies so that a handler may add or remove handlers without a deadlock; one removed
    // during the round is still called. Handlers get a null session.
    std::vector<moxtransport::DataHandler> data;
    std::vector<moxtransport::SessionClosedHandler> closed;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (auto& p : mData) data.push_back(p.second);
      for (auto& p : mClosed) closed.push_back(p.second);
    }
    moxtransport::SessionPtr none;
    if (close)
      for (auto& h : closed) h(none);
    else
      for (auto& h : data) h(none, bytes);
  }
  size_t DataHandlers() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mData.size();
  }
  size_t Sent() {
    std::lock_guard<std::mutex> lock(mMutex);
    return sent.size();
  }
  bool ReadPaused() {
    std::lock_guard<std::mutex> lock(mMutex);
    return readPaused;
  }

  std::vector<moxcore::utility::RecycledMemory::Ptr> sent;
  bool readPaused = false;

 private:
  std::mutex mMutex;
  std::vector<std::pair<moxcore::utility::Guid, moxtransport::DataHandler>> mData;
  std::vector<std::pair<moxcore::utility::Guid, moxtransport::SessionClosedHandler>> mClosed;
  std::vector<moxtransport::SendCompletion> mPending;
};

// A reader with a chosen alignment; the next failReads reads report an error.
class FakeAsyncFileReader : public Olm::AsyncFileReader {
 public:
  explicit FakeAsyncFileReader(uint32_t alignment) : mAlignment(alignment) {}
  uint32_t GetReadAlignment() const override { return mAlignment; }
  Olm::Result QueueReadRequest(uint64_t offset, uint32_t count, void* destination,
                               Completion completion, std::shared_ptr<void> context) override {
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Failed reads are counted too, so the list shows every size asked for.
      counts.push_back(count);
      if (failReads > 0) {
        --failReads;
        fail = true;
      }
    }
    // The real read still runs and only its outcome is replaced, so the error arrives through the
    // completion and not as the return value. With failReads at 2, the first two reads fail and
    // the third goes through unchanged.
    if (fail)
      return AsyncFileReader::QueueReadRequest(offset, count, destination, &Fail,
                                               std::make_shared<Forward>(completion, context));
    return AsyncFileReader::QueueReadRequest(offset, count, destination, completion,
                                             std::move(context));
  }
  std::vector<uint32_t> Counts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return counts;
  }
  int failReads = 0;

 private:
  // Carries the caller's completion and keeps its context alive until Fail has called it.
  struct Forward {
    Forward(Completion c, std::shared_ptr<void> ctx) : completion(c), context(std::move(ctx)) {}
    Completion completion;
    std::shared_ptr<void> context;
  };
  static void Fail(const std::shared_ptr<void>& ctx, uint32_t, Olm::Result) {
    auto f = std::static_pointer_cast<Forward>(ctx);
    f->completion(f->context, 0, Olm::kResultFailure);
  }
  uint32_t mAlignment;
  std::mutex mMutex;
  std::vector<uint32_t> counts;
};

// Installs a reader factory for the scope of a test.
class ReaderFactoryScope {
 public:
  explicit ReaderFactoryScope(Olm::AsyncFileReader::Factory f) {
    Olm::AsyncFileReader::SetFactoryForTesting(std::move(f));
  }
  // Passes null and not the factory that was set before, so these scopes do not nest: the end of
  // an inner one also removes the outer one's factory.
  ~ReaderFactoryScope() { Olm::AsyncFileReader::SetFactoryForTesting(nullptr); }
};

// Runs one copier to its end.
class CopyRunner {
 public:
  CopyRunner(std::shared_ptr<moxcore::utility::IBinarySource> source,
             std::shared_ptr<moxcore::utility::IBinarySink> sink) {
    mCopier = moxcore::utility::CreateBinaryCopier(
        std::move(source), std::move(sink),
        [this](moxcore::utility::BinaryCopier::State s) {
          std::lock_guard<std::mutex> lock(mMutex);
          // Every end is kept, not just a flag, so that Wait can tell whether the copier reported
          // more than one.
          mEnds.push_back(s);
        },
        [this](uint64_t n, std::optional<uint64_t>) {
          std::lock_guard<std::mutex> lock(mMutex);
          mBytes = n;
        });
  }
  void Start() { mCopier->Start(); }
  // The end state, or -1 when none came within the time-out.
  int Wait(int timeoutMs = 20000) {
    if (!WaitUntil(
            [&] {
              std::lock_guard<std::mutex> lock(mMutex);
              return !mEnds.empty();
            },
            std::chrono::milliseconds(timeoutMs)))
      return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    // A second end is noticed only if it came before this check.
    EXPECT_EQ(mEnds.size(), 1u);
    return mEnds.front();
  }
  // The latest progress value, or 0 before any was reported.
  uint64_t Bytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
  }
  moxcore::utility::BinaryCopier& Copier() { return *mCopier; }

 private:
  std::mutex mMutex;
  std::vector<moxcore::utility::BinaryCopier::State> mEnds;
  uint64_t mBytes = 0;
  // Declared last so that this reference goes first, while the mutex and the results its callbacks
  // write to still exist.
  std::shared_ptr<moxcore::utility::BinaryCopier> mCopier;
};

// The same size and seed give the same bytes on every platform, as the standard fixes this
// generator's output. A shorter result is a prefix of a longer one: 10 bytes equal the first 10 of
// 100 with the same seed.
inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}
inline void WriteFileBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  // Binary mode keeps newline bytes as they are, and trunc removes the rest of a longer earlier
  // file.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& p) {
  // A file that cannot be opened reads as empty.
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline std::u16string U16(const std::filesystem::path& p) {
  return moxcore::utility::UTF8to16(p.string());
}

// The identifier a listing gives the file at p.
inline ZelMedia::FileTransferIdentifier Listed(const std::filesystem::path& p) {
  return ZelMedia::FileTransferIdentifier(
      FileTransferProtocol::ZelFileTransferItem(p.string(), {}, false));
}

// Keeps every buffer it is given; optionally runs a hook on each.
class CollectingSink : public moxcore::utility::IBinarySink {
 public:
  // Gets the number of buffers so far, 1 for the first. It runs before the completion and without
  // the lock, so a hook that blocks holds the copier back and may still read the collected bytes
  // under mMutex.
  std::function<void(size_t)> onPut;
  void PutBufferAsync(const moxcore::utility::RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // A null buffer is neither stored nor passed to the hook, but its completion is still
      // called.
      if (buffer)
        bytes.insert(bytes.end(), buffer->GetData(), buffer->GetData() + buffer->GetSize());
      if (buffer) sizes.push_back(buffer->GetSize());
      n = sizes.size();
    }
    if (buffer && onPut) onPut(n);
    completion(kSinkState_OK);
  }
  void SetSize(uint64_t) override {}
  void Finished(FinishedSinkState) override {}
  std::mutex mMutex;
  std::vector<uint8_t> bytes;
  std::vector<size_t> sizes;
};

}  // namespace zeltest
