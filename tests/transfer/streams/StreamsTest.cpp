#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "moxcore/debug/DebugDatabase.h"
#include "transfer/BinaryFileSink.h"
#include "transfer/BinaryFileSource.h"
#include "transfer/BinaryNetworkSink.h"
#include "transfer/BinaryNetworkSource.h"
#include "transfer/support/StreamFixtures.h"

namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::BinaryCopier;
using moxcore::utility::IBinarySink;
using moxcore::utility::IBinarySource;
using moxcore::utility::RecycledMemory;
using namespace ZelMedia;
using namespace zeltest;

FileTransferIdentifier Listed(const fs::path& p) {
  return FileTransferIdentifier(FileTransferProtocol::ZelFileTransferItem(p.string(), {}, false));
}

struct Ends {
  int send = -1;
  int receive = -1;
};

// The file's bytes from offset on, across the pair into target. startOffset:
// the receiver resumes there (BinaryFileSink::Create(File, offset)); none: it
// appends.
Ends CopyAcross(LoopbackPair& pair, const fs::path& src, const fs::path& target, uint64_t offset,
                std::optional<uint64_t> startOffset = std::nullopt) {
  auto id = Listed(src);
  const uint64_t bytes = id.GetFileSize() - offset;
  auto receiveSink = startOffset ? BinaryFileSink::Create(File(U16(target)), *startOffset)
                                 : BinaryFileSink::Create(File(U16(target)));
  CopyRunner receive(BinaryNetworkSource::Create(pair.accepted, bytes), receiveSink);
  CopyRunner send(BinaryFileSource::Create(Dir(), id, bytes, offset),
                  BinaryNetworkSink::Create(pair.client));
  receive.Start();
  send.Start();
  Ends e;
  e.send = send.Wait();
  e.receive = receive.Wait();
  return e;
}

TEST(StreamsTest, FilesOfEverySizeArriveByteForByte) {
  TempDir dir;
  LoopbackPair pair;
  for (size_t size :
       {size_t(0), size_t(1), size_t(524287), size_t(524288), size_t(524289), size_t(20) << 20}) {
    SCOPED_TRACE(size);
    auto bytes = PatternBytes(size, uint32_t(size));
    WriteFileBytes(dir.Path() / "src", bytes);
    fs::remove(dir.Path() / "dst");
    Ends e = CopyAcross(pair, dir.Path() / "src", dir.Path() / "dst", 0);
    EXPECT_EQ(e.send, BinaryCopier::kState_Finished);
    EXPECT_EQ(e.receive, BinaryCopier::kState_Finished);
    EXPECT_TRUE(ReadFileBytes(dir.Path() / "dst") == bytes);
  }
}

TEST(StreamsTest, ACopyResumesAtAnOffset) {
  TempDir dir;
  LoopbackPair pair;
  auto bytes = PatternBytes(9000000, 7);
  WriteFileBytes(dir.Path() / "src", bytes);
  constexpr size_t kHave = 7000001;
  WriteFileBytes(dir.Path() / "dst", std::vector<uint8_t>(bytes.begin(), bytes.begin() + kHave));
  Ends e = CopyAcross(pair, dir.Path() / "src", dir.Path() / "dst", kHave);
  EXPECT_EQ(e.receive, BinaryCopier::kState_Finished);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "dst") == bytes);

  // A target longer than the resume offset is cut back to it first.
  auto longer = std::vector<uint8_t>(bytes.begin(), bytes.begin() + kHave);
  longer.resize(kHave + 5000, 0xEE);
  WriteFileBytes(dir.Path() / "dst", longer);
  e = CopyAcross(pair, dir.Path() / "src", dir.Path() / "dst", kHave, kHave);
  EXPECT_EQ(e.receive, BinaryCopier::kState_Finished);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "dst") == bytes);

  // Resuming a missing or shorter file is refused, not padded.
  fs::remove(dir.Path() / "missing");
  auto sink = BinaryFileSink::Create(File(U16(dir.Path() / "missing")), 10);
  EXPECT_EQ(sink->GetResult(), Olm::kResultFailure);
  EXPECT_FALSE(fs::exists(dir.Path() / "missing"));
}

TEST(StreamsTest, FilesInARowAndSessionsSideBySide) {
  TempDir dir;
  LoopbackPair pair;
  for (int i = 0; i < 3; ++i) {
    auto bytes = PatternBytes(700000 + 3 * i, uint32_t(100 + i));
    auto src = dir.Path() / ("src" + std::to_string(i));
    auto dst = dir.Path() / ("dst" + std::to_string(i));
    WriteFileBytes(src, bytes);
    Ends e = CopyAcross(pair, src, dst, 0);
    EXPECT_EQ(e.receive, BinaryCopier::kState_Finished);
    EXPECT_TRUE(ReadFileBytes(dst) == bytes) << i;
  }
  LoopbackPair other;
  auto a = PatternBytes(3000000, 1), b = PatternBytes(2500000, 2);
  WriteFileBytes(dir.Path() / "a", a);
  WriteFileBytes(dir.Path() / "b", b);
  Ends ea, eb;
  std::thread t([&] { eb = CopyAcross(other, dir.Path() / "b", dir.Path() / "b.out", 0); });
  ea = CopyAcross(pair, dir.Path() / "a", dir.Path() / "a.out", 0);
  t.join();
  EXPECT_EQ(ea.receive, BinaryCopier::kState_Finished);
  EXPECT_EQ(eb.receive, BinaryCopier::kState_Finished);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "a.out") == a);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "b.out") == b);
}

// Keeps every buffer it is given; optionally runs a hook on each.
class CollectingSink : public IBinarySink {
 public:
  std::function<void(size_t)> onPut;
  void PutBufferAsync(const RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mMutex);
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

TEST(StreamsFileSourceTest, ChunksFollowTheReadersAlignment) {
  TempDir dir;
  auto bytes = PatternBytes(522000 * 2 + 777, 3);
  WriteFileBytes(dir.Path() / "src", bytes);
  std::shared_ptr<FakeAsyncFileReader> reader;
  ReaderFactoryScope scope([&] { return reader = std::make_shared<FakeAsyncFileReader>(3000); });
  auto sink = std::make_shared<CollectingSink>();
  CopyRunner run(BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), bytes.size(), 0),
                 sink);
  run.Start();
  ASSERT_EQ(run.Wait(), BinaryCopier::kState_Finished);
  EXPECT_EQ(sink->sizes, (std::vector<size_t>{522000, 522000, 777}));
  // The last read asks only for what is left of the range.
  EXPECT_EQ(reader->Counts(), (std::vector<uint32_t>{522000, 522000, 777}));
  EXPECT_TRUE(sink->bytes == bytes);
  EXPECT_EQ(GetNBytesToRead(4096), 524288u);
  EXPECT_EQ(GetNBytesToRead(3000), 522000u);
}

TEST(StreamsFileSourceTest, NothingLeftAnswersTheEndWithoutAReader) {
  TempDir dir;
  TraceCapture traces("BinaryFileSource=6");
  WriteFileBytes(dir.Path() / "src", PatternBytes(1000));
  int made = 0;
  ReaderFactoryScope scope([&] {
    ++made;
    return std::make_shared<FakeAsyncFileReader>(4096);
  });
  auto sink = std::make_shared<CollectingSink>();
  CopyRunner run(BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 0, 1000), sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_Finished);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(traces.Count("GetBufferAsync: File read completed for ", "BinaryFileSource", 6), 1u);
}

TEST(StreamsFileSourceTest, AFileChangedSinceItWasListedIsNotSent) {
  TempDir dir;
  AssertionCapture asserts;
  auto src = dir.Path() / "src";
  WriteFileBytes(src, PatternBytes(5000));
  auto id = Listed(src);
  WriteFileBytes(src, PatternBytes(5001));  // touched: other size and time
  auto sink = std::make_shared<CollectingSink>();
  CopyRunner run(BinaryFileSource::Create(Dir(), id, 5000, 0), sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_FinishedWithErrorInSource);
  EXPECT_TRUE(sink->sizes.empty());
  EXPECT_EQ(asserts.CountMessage("Failed to process GetBufferAsync!"), 1u);
}

TEST(StreamsFileSourceTest, AFileThatGrowsWhileItIsReadSendsExactlyItsRange) {
  TempDir dir;
  auto src = dir.Path() / "src";
  auto bytes = PatternBytes(1200000);
  WriteFileBytes(src, bytes);
  auto sink = std::make_shared<CollectingSink>();
  sink->onPut = [&](size_t n) {
    if (n != 1) return;
    std::ofstream f(src, std::ios::binary | std::ios::app);
    std::vector<char> more(800000, 'x');
    f.write(more.data(), std::streamsize(more.size()));
  };
  CopyRunner run(BinaryFileSource::Create(Dir(), Listed(src), bytes.size(), 0), sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_Finished);
  EXPECT_TRUE(sink->bytes == bytes);
}

TEST(StreamsFileSourceTest, AReadErrorFailsOnceAndTheSameOffsetIsReadAgain) {
  TempDir dir;
  AssertionCapture asserts;
  auto bytes = PatternBytes(3000);
  WriteFileBytes(dir.Path() / "src", bytes);
  ReaderFactoryScope scope([&] {
    auto r = std::make_shared<FakeAsyncFileReader>(4096);
    r->failReads = 1;
    return r;
  });
  auto source = BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), bytes.size(), 0);
  struct Got {
    std::mutex m;
    std::vector<std::pair<int, RecycledMemory::Ptr>> answers;
  } got;
  auto ask = [&] {
    source->GetBufferAsync([&](IBinarySource::SourceState s, const RecycledMemory::Ptr& b) {
      std::lock_guard<std::mutex> lock(got.m);
      got.answers.emplace_back(s, b);
    });
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(got.m);
    return got.answers.size();
  };
  ask();
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  ask();
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }));
  std::lock_guard<std::mutex> lock(got.m);
  EXPECT_EQ(got.answers[0].first, IBinarySource::kSourceState_Failed);
  EXPECT_EQ(got.answers[1].first, IBinarySource::kSourceState_OK);
  ASSERT_TRUE(got.answers[1].second);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.answers[1].second->GetData()));
  source->Finished(IBinarySource::kFinishedSourceState_Completed);
}

// Puts one buffer through a file sink and gives the answer.
int PutOne(const std::shared_ptr<BinaryFileSink>& sink, const RecycledMemory::Ptr& b) {
  int state = -1;
  sink->PutBufferAsync(b, [&](IBinarySink::SinkState s) { state = s; });
  return state;
}

TEST(StreamsFileSinkTest, FailuresAreKeptWithTheirResults) {
  TempDir dir;
  TraceCapture traces("BinaryFileSink=5");
  auto data = RecycledMemory::CreateCopy("hello", 5);
  {
    SCOPED_TRACE("a full disk");
    // The device is the machine's: another run of this suite may hold its
    // exclusive lock for a moment, so "File in use" is tried again.
    auto sink = BinaryFileSink::Create(File(u"/dev/full"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (PutOne(sink, data) == IBinarySink::kSinkState_Failed &&
           sink->GetResult() == Olm::kResultFileInUse &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink = BinaryFileSink::Create(File(u"/dev/full"));
    }
    EXPECT_EQ(sink->GetResult(), Olm::kResultDiskFull);
    EXPECT_EQ(IOResultText(sink->GetResult()).UTF8(), "Disk Full");
    EXPECT_EQ(PutOne(sink, nullptr), IBinarySink::kSinkState_Failed);
    EXPECT_GE(traces.Count("Failed to put buffer to file /dev/full"), 1u);
  }
  {
    SCOPED_TRACE("three missing folders");
    auto target = dir.Path() / "a" / "b" / "c" / "f";
    auto sink = BinaryFileSink::Create(File(U16(target)));
    EXPECT_EQ(PutOne(sink, data), IBinarySink::kSinkState_OK);
    EXPECT_EQ(PutOne(sink, nullptr), IBinarySink::kSinkState_OK);
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  }
  {
    SCOPED_TRACE("no path at all");
    auto sink = BinaryFileSink::Create(File());
    EXPECT_TRUE(Olm::ResultFailed(sink->GetResult()));
    EXPECT_EQ(PutOne(sink, data), IBinarySink::kSinkState_Failed);
  }
  {
    SCOPED_TRACE("a file another sink holds");
    auto target = dir.Path() / "held";
    auto first = BinaryFileSink::Create(File(U16(target)));
    auto second = BinaryFileSink::Create(File(U16(target)));
    EXPECT_EQ(IOResultText(second->GetResult()).UTF8(), "File in use");
    EXPECT_EQ(PutOne(second, data), IBinarySink::kSinkState_Failed);
  }
  {
    SCOPED_TRACE("a symbolic link as the last component");
    auto real = dir.Path() / "real";
    WriteFileBytes(real, {1, 2, 3});
    fs::create_symlink(real, dir.Path() / "link");
    auto sink = BinaryFileSink::Create(File(U16(dir.Path() / "link")));
    EXPECT_EQ(sink->GetResult(), Olm::kResultAccessDenied);
    EXPECT_EQ(PutOne(sink, data), IBinarySink::kSinkState_Failed);
    EXPECT_EQ(ReadFileBytes(real), (std::vector<uint8_t>{1, 2, 3}));
  }
  {
    SCOPED_TRACE("an existing file is appended to");
    auto target = dir.Path() / "existing";
    WriteFileBytes(target, std::vector<uint8_t>(1000, 7));
    auto sink = BinaryFileSink::Create(File(U16(target)));
    EXPECT_EQ(PutOne(sink, data), IBinarySink::kSinkState_OK);
    EXPECT_EQ(PutOne(sink, RecycledMemory::Create(0)), IBinarySink::kSinkState_OK);
    EXPECT_EQ(PutOne(sink, nullptr), IBinarySink::kSinkState_OK);
    auto got = ReadFileBytes(target);
    ASSERT_EQ(got.size(), 1005u);
    EXPECT_EQ(got[1000], 'h');
  }
}

TEST(StreamsFileSinkTest, AFileSizeLimitShowsAsAFailedWrite) {
  TempDir dir;
  // The sink runs in a child so that the limit binds nobody else.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto sink = BinaryFileSink::Create(File(U16(dir.Path() / "limited")));
    int first = PutOne(sink, RecycledMemory::Create(4096));
    int second = PutOne(sink, RecycledMemory::Create(10));
    int third = PutOne(sink, RecycledMemory::Create(10));
    _exit(first == 0 && second == 1 && third == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StreamsFileSinkTest, IOResultTexts) {
  const std::pair<uint32_t, const char*> rows[] = {
      {0xA00F0002, "Disk Full"},        {0xA00F0003, "File not found"},
      {0xA00F0004, "Path not found"},   {0xA00F0005, "Access Denied"},
      {0xA00F0009, "File in use"},      {0xA00F000A, "File already exists"},
      {0xA00F0006, "Unknown IO error"}, {0xA00F0007, "Unknown IO error"},
      {0xA00F0008, "Unknown IO error"}, {0xA00F0001, "Unknown IO error"},
  };
  for (auto [code, text] : rows) EXPECT_EQ(IOResultText(Olm::MakeResult(code)).UTF8(), text);
}

// Sends raw messages from the client side and copies what arrives into target.
int ReceiveInto(LoopbackPair& pair, const fs::path& target, uint64_t expected,
                const std::vector<size_t>& messages, bool close, int timeoutMs = 20000) {
  CopyRunner receive(BinaryNetworkSource::Create(pair.accepted, expected),
                     BinaryFileSink::Create(File(U16(target))));
  receive.Start();
  uint8_t fill = 0;
  for (size_t n : messages)
    pair.client->SendBytes(std::make_shared<std::vector<uint8_t>>(n, fill++));
  if (close) pair.client->Close();
  return receive.Wait(timeoutMs);
}

TEST(StreamsNetworkSourceTest, APeerThatSendsMoreThanAnnouncedFailsTheCopy) {
  TempDir dir;
  LoopbackPair pair;
  EXPECT_EQ(ReceiveInto(pair, dir.Path() / "t", 100, {60, 50}, false),
            BinaryCopier::kState_FinishedWithErrorInSource);
  EXPECT_EQ(fs::file_size(dir.Path() / "t"), 100u);
}

TEST(StreamsNetworkSourceTest, APeerThatClosesEarlyFailsTheCopy) {
  TempDir dir;
  LoopbackPair pair;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveInto(pair, dir.Path() / "t", 1000, {400}, true, 1000),
            BinaryCopier::kState_FinishedWithErrorInSource);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Every byte there before the close: the copy ends well.
  LoopbackPair other;
  EXPECT_EQ(ReceiveInto(other, dir.Path() / "u", 1000, {400, 600}, true),
            BinaryCopier::kState_Finished);
}

TEST(StreamsNetworkSourceTest, MessagesAreChunksInOrderAndEmptyOnesCarryNoData) {
  TraceCapture traces("OnDataReceivedOnSafeThread=5");
  auto session = std::make_shared<ScriptedSession>();
  auto source = BinaryNetworkSource::Create(session, 10);
  auto sink = std::make_shared<CollectingSink>();
  session->Deliver(std::make_shared<std::vector<uint8_t>>(4, 1));
  session->Deliver(std::make_shared<std::vector<uint8_t>>());
  session->Deliver(std::make_shared<std::vector<uint8_t>>(6, 2));
  CopyRunner run(source, sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_Finished);
  EXPECT_EQ(sink->sizes, (std::vector<size_t>{4, 0, 6}));
  EXPECT_EQ(traces.Count(" no data", "OnDataReceivedOnSafeThread", 5), 1u);
  EXPECT_EQ(session->DataHandlers(), 0u);
}

// Takes each buffer slowly and notes the largest queue the source held.
class SlowSink : public IBinarySink {
 public:
  std::shared_ptr<BinaryNetworkSource> source;
  std::atomic<uint64_t> maxQueued{0}, received{0};
  void PutBufferAsync(const RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override {
    if (buffer) {
      received += buffer->GetSize();
      maxQueued = std::max<uint64_t>(maxQueued, source->GetQueuedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the slow disk itself
    }
    completion(kSinkState_OK);
  }
  void SetSize(uint64_t) override {}
  void Finished(FinishedSinkState) override {}
};

TEST(StreamsNetworkSourceTest, ASlowDiskHoldsThePeerBackInsteadOfQueueing) {
  LoopbackPair pair;
  constexpr uint64_t kTotal = uint64_t(200) << 20;
  constexpr size_t kMessage = 512 * 1024;
  auto source = BinaryNetworkSource::Create(pair.accepted, kTotal);
  auto sink = std::make_shared<SlowSink>();
  sink->source = source;
  CopyRunner run(source, sink);
  run.Start();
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

TEST(StreamsNetworkSinkTest, AtMostTwoWritesInTheSessionsHands) {
  auto session = std::make_shared<ScriptedSession>();
  auto sink = BinaryNetworkSink::Create(session);
  std::vector<int> answers;
  auto put = [&](RecycledMemory::Ptr b) {
    sink->PutBufferAsync(b, [&](IBinarySink::SinkState s) { answers.push_back(s); });
  };
  put(RecycledMemory::Create(1));
  put(RecycledMemory::Create(1));
  put(RecycledMemory::Create(1));
  EXPECT_EQ(answers, (std::vector<int>{0, 0}));
  EXPECT_EQ(session->Sent(), 2u);
  session->CompleteSend();
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0}));
  // The end waits behind two unfinished writes and is never sent.
  put(nullptr);
  EXPECT_EQ(answers.size(), 3u);
  session->CompleteSend();
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(session->Sent(), 3u);

  // After an error the buffers still go out, but every answer is a failure.
  session->CompleteSend(moxtransport::kTransportError_WriteFailed);
  put(RecycledMemory::Create(1));
  EXPECT_EQ(answers.back(), 1);
  EXPECT_EQ(session->Sent(), 4u);

  // Finished drops what waits.
  auto other = BinaryNetworkSink::Create(session);
  std::vector<int> later;
  for (int i = 0; i < 4; ++i)
    other->PutBufferAsync(RecycledMemory::Create(1),
                          [&](IBinarySink::SinkState s) { later.push_back(s); });
  EXPECT_EQ(later.size(), 2u);
  other->Finished(IBinarySink::kFinishedSinkState_Cancelled);
  session->CompleteSend();
  session->CompleteSend();
  session->CompleteSend();
  EXPECT_EQ(later.size(), 2u);
  EXPECT_EQ(session->Sent(), 6u);
}

class StreamsHooksTest : public ::testing::Test {
 protected:
  void SetSwitch(bool on) {
    moxcore::debug::DebugDatabase::Instance()->SetEntry(kFileTransferTestHooksSwitch,
                                                        on ? "true" : "false");
  }
  void TearDown() override {
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry(kFileTransferTestHooksSwitch);
  }
  // Forces an error on each stream and copies one small file; returns the end
  // states (file source, network sink, network source, file sink) and the time.
  std::vector<int> ForceAll(std::chrono::milliseconds& took, bool delay) {
    TempDir dir;
    auto bytes = PatternBytes(1000);
    WriteFileBytes(dir.Path() / "src", bytes);
    std::vector<int> ends;
    auto t0 = std::chrono::steady_clock::now();
    {
      auto source = BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 1000, 0);
      if (delay)
        source->SetDelay(boost::posix_time::seconds(1));
      else
        source->ForceError();
      CopyRunner run(source, std::make_shared<CollectingSink>());
      run.Start();
      ends.push_back(run.Wait());
    }
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
    if (delay) return ends;
    {
      LoopbackPair pair;
      auto sink = BinaryNetworkSink::Create(pair.client);
      sink->ForceError();
      CopyRunner run(BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 1000, 0), sink);
      run.Start();
      ends.push_back(run.Wait());
    }
    {
      auto session = std::make_shared<ScriptedSession>();
      auto source = BinaryNetworkSource::Create(session, 1000);
      source->ForceError();
      CopyRunner run(source, std::make_shared<CollectingSink>());
      run.Start();
      session->Deliver(std::make_shared<std::vector<uint8_t>>(1000, 1));
      ends.push_back(run.Wait());
    }
    {
      auto sink = BinaryFileSink::Create(File(U16(dir.Path() / "dst")));
      sink->ForceError();
      CopyRunner run(BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 1000, 0), sink);
      run.Start();
      ends.push_back(run.Wait());
      EXPECT_EQ(fs::file_size(dir.Path() / "dst"), AreFileTransferTestHooksEnabled() ? 0u : 1000u);
    }
    return ends;
  }
};

TEST_F(StreamsHooksTest, InertUnlessTheSwitchIsOn) {
  std::chrono::milliseconds took;
  SetSwitch(false);
  EXPECT_EQ(ForceAll(took, false), (std::vector<int>{3, 3, 3, 3}));
  ForceAll(took, true);
  EXPECT_LT(took, std::chrono::milliseconds(1000));

  SetSwitch(true);
  EXPECT_EQ(ForceAll(took, false), (std::vector<int>{4, 5, 4, 5}));
  EXPECT_EQ(ForceAll(took, true), (std::vector<int>{3}));
  EXPECT_GE(took, std::chrono::milliseconds(1000));
}

}  // namespace
