/*
 * Checks how messages from a session turn into buffers for a copier. A loopback pair serves where
 * a real transport matters: too many bytes, an early close and a slow reader. A scripted session
 * serves where the borders between messages must be exact. ReceiveInto writes what arrives to a
 * file, while SlowSink looks back into the source's queue at each put.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transfer/BinaryFileSink.h"
#include "transfer/BinaryNetworkSource.h"
#include "transfer/support/StreamFixtures.h"

namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::File;
using moxcore::utility::BinaryCopier;
using moxcore::utility::IBinarySink;
using moxcore::utility::RecycledMemory;
using namespace ZelMedia;
using namespace zeltest;

// Sends raw messages from the client side and copies what arrives into target.
int ReceiveInto(LoopbackPair& pair, const fs::path& target, uint64_t expected,
                const std::vector<size_t>& messages, bool close, int timeoutMs = 20000) {
  CopyRunner receive(BinaryNetworkSource::Create(pair.accepted, expected),
                     BinaryFileSink::Create(File(U16(target))));
  // The receiving copy runs before the first message is sent, so the bytes meet a working reader.
  receive.Start();
  uint8_t fill = 0;
  for (size_t n : messages)
    pair.client->SendBytes(std::make_shared<std::vector<uint8_t>>(n, fill++));
  if (close) pair.client->Close();
  return receive.Wait(timeoutMs);
}

TEST(BinaryNetworkSourceTest, APeerThatSendsMoreThanAnnouncedFailsTheCopy) {
  TempDir dir;
  LoopbackPair pair;
  // 60 + 50 makes 110 bytes where 100 were announced.
  EXPECT_EQ(ReceiveInto(pair, dir.Path() / "t", 100, {60, 50}, false),
            BinaryCopier::kState_FinishedWithErrorInSource);
  // The 60 bytes and the first 40 of the next message are written. The other 10 never reach the
  // file, though the copy fails.
  EXPECT_EQ(fs::file_size(dir.Path() / "t"), 100u);
}

TEST(BinaryNetworkSourceTest, APeerThatClosesEarlyFailsTheCopy) {
  TempDir dir;
  LoopbackPair pair;
  auto t0 = std::chrono::steady_clock::now();
  // 600 bytes are missing when the session closes. The failure has to come from the close itself,
  // well inside the second allowed here.
  EXPECT_EQ(ReceiveInto(pair, dir.Path() / "t", 1000, {400}, true, 1000),
            BinaryCopier::kState_FinishedWithErrorInSource);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Every byte there before the close: the copy ends well.
  LoopbackPair other;
  // 400 + 600 reaches the announced 1000, so the close that follows is no error.
  EXPECT_EQ(ReceiveInto(other, dir.Path() / "u", 1000, {400, 600}, true),
            BinaryCopier::kState_Finished);
}

TEST(BinaryNetworkSourceTest, MessagesAreChunksInOrderAndEmptyOnesCarryNoData) {
  TraceCapture traces("OnDataReceivedOnSafeThread=5");
  auto session = std::make_shared<ScriptedSession>();
  auto source = BinaryNetworkSource::Create(session, 10);
  auto sink = std::make_shared<CollectingSink>();
  // Delivered before any copier runs: the source has to listen from its creation and keep the
  // messages until it is asked for them. 4 + 0 + 6 gives the announced 10.
  session->Deliver(std::make_shared<std::vector<uint8_t>>(4, 1));
  session->Deliver(std::make_shared<std::vector<uint8_t>>());
  session->Deliver(std::make_shared<std::vector<uint8_t>>(6, 2));
  CopyRunner run(source, sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_Finished);
  // The empty message arrives as a buffer of size 0. Passed on as null it would read as the end,
  // and the last 6 bytes would be lost.
  EXPECT_EQ(sink->sizes, (std::vector<size_t>{4, 0, 6}));
  EXPECT_EQ(traces.Count(" no data", "OnDataReceivedOnSafeThread", 5), 1u);
  // The finished source must leave no handler behind on the session.
  EXPECT_EQ(session->DataHandlers(), 0u);
}

// Takes each buffer slowly and notes the largest queue the source held.
class SlowSink : public IBinarySink {
 public:
  // Set by the test before the copy starts, since the first put already uses it.
  std::shared_ptr<BinaryNetworkSource> source;
  // Atomic because the puts may run on another thread than the one that checks the values.
  std::atomic<uint64_t> maxQueued{0}, received{0};
  void PutBufferAsync(const RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override {
    if (buffer) {
      received += buffer->GetSize();
      // A read followed by a store, which is enough as long as puts come one after another.
      maxQueued = std::max<uint64_t>(maxQueued, source->GetQueuedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the slow disk itself
    }
    // Answered only after the sleep, which is what makes the copier, and through it the source,
    // wait.
    completion(kSinkState_OK);
  }
  void SetSize(uint64_t) override {}
  void Finished(FinishedSinkState) override {}
};

TEST(BinaryNetworkSourceTest, ASlowDiskHoldsThePeerBackInsteadOfQueueing) {
  LoopbackPair pair;
  // 200 MiB in messages of 512 KiB is 400 messages. At 10 ms for each put the sink needs at least
  // 4 seconds, far longer than handing over the messages would take without back-pressure.
  constexpr uint64_t kTotal = uint64_t(200) << 20;
  constexpr size_t kMessage = 512 * 1024;
  auto source = BinaryNetworkSource::Create(pair.accepted, kTotal);
  auto sink = std::make_shared<SlowSink>();
  sink->source = source;
  CopyRunner run(source, sink);
  run.Start();
  // One block of memory is sent again and again; the test counts bytes and does not compare them.
  auto message = std::make_shared<std::vector<uint8_t>>(kMessage, 9);
  for (uint64_t sent = 0; sent < kTotal; sent += kMessage) {
    // As fast as the transport takes them.
    while (pair.client->SendBytes(message) == moxtransport::kTransportError_SendQueueFull)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(run.Wait(120000), BinaryCopier::kState_Finished);
  EXPECT_EQ(sink->received, kTotal);
  // The message that crosses the mark, and the one whose read had started.
  EXPECT_LE(sink->maxQueued, BinaryNetworkSource::kPauseReadingBytes + 2 * kMessage);
}

}  // namespace
