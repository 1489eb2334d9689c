/*
 * Puts buffers straight into a file sink and compares three things: the answer to each put, the
 * result the sink keeps, and the bytes on disk. The first test gives every kind of target a block
 * and a sink of its own, so one failure cannot colour the next case. The second needs a
 * process-wide limit and therefore works in a forked child that reports through its exit code. The
 * last one checks a table of result codes against their texts.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "transfer/BinaryFileSink.h"
#include "transfer/support/StreamFixtures.h"

namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::File;
using moxcore::utility::IBinarySink;
using moxcore::utility::RecycledMemory;
using namespace ZelMedia;
using namespace zeltest;

// Puts one buffer through a file sink and gives the answer.
int PutOne(const std::shared_ptr<BinaryFileSink>& sink, const RecycledMemory::Ptr& b) {
  // OK is 0 and failed is 1, so -1 means that no answer had come when the put returned. The
  // function works with a sink that answers before it returns: the completion refers to this
  // local.
  int state = -1;
  sink->PutBufferAsync(b, [&](IBinarySink::SinkState s) { state = s; });
  return state;
}

TEST(BinaryFileSinkTest, FailuresAreKeptWithTheirResults) {
  TempDir dir;
  TraceCapture traces("BinaryFileSink=5");
  auto data = RecycledMemory::CreateCopy("hello", 5);
  {
    SCOPED_TRACE("a full disk");
    // The device is the machine's: another run of this suite may hold its
    // exclusive lock for a moment, so "File in use" is tried again.
    auto sink = BinaryFileSink::Create(File(u"/dev/full"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only "File in use" is worth another try. Any other result leaves the loop at once, and the
    // deadline ends it when the lock stays taken.
    while (PutOne(sink, data) == IBinarySink::kSinkState_Failed &&
           sink->GetResult() == Olm::kResultFileInUse &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink = BinaryFileSink::Create(File(u"/dev/full"));
    }
    // Linux answers each write to /dev/full with "no space left", so no real disk has to be
    // filled.
    EXPECT_EQ(sink->GetResult(), Olm::kResultDiskFull);
    EXPECT_EQ(IOResultText(sink->GetResult()).UTF8(), "Disk Full");
    // A null buffer marks the end of the data. After a failed write even the end is answered with
    // a failure, so the copy cannot finish as if all were written.
    EXPECT_EQ(PutOne(sink, nullptr), IBinarySink::kSinkState_Failed);
    // At least one, not exactly one: each retry above may leave a trace of its own.
    EXPECT_GE(traces.Count("Failed to put buffer to file /dev/full"), 1u);
  }
  {
    SCOPED_TRACE("three missing folders");
    // None of a, b and c exists yet, so the sink has to make them before it can open f.
    auto target = dir.Path() / "a" / "b" / "c" / "f";
    auto sink = BinaryFileSink::Create(File(U16(target)));
    EXPECT_EQ(PutOne(sink, data), IBinarySink::kSinkState_OK);
    EXPECT_EQ(PutOne(sink, nullptr), IBinarySink::kSinkState_OK);
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  }
  {
    SCOPED_TRACE("no path at all");
    auto sink = BinaryFileSink::Create(File());
    // The result is there right after Create, before any put.
    EXPECT_TRUE(Olm::ResultFailed(sink->GetResult()));
    EXPECT_EQ(PutOne(sink, data), IBinarySink::kSinkState_Failed);
  }
  {
    SCOPED_TRACE("a file another sink holds");
    auto target = dir.Path() / "held";
    auto first = BinaryFileSink::Create(File(U16(target)));
    // first stays alive to the end of the block and keeps its hold. Both sinks are in one process,
    // so the hold has to work between two opens of the same process too.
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
    // The link is refused and not followed: the file behind it keeps its three bytes.
    EXPECT_EQ(ReadFileBytes(real), (std::vector<uint8_t>{1, 2, 3}));
  }
  {
    SCOPED_TRACE("an existing file is appended to");
    auto target = dir.Path() / "existing";
    WriteFileBytes(target, std::vector<uint8_t>(1000, 7));
    auto sink = BinaryFileSink::Create(File(U16(target)));
    EXPECT_EQ(PutOne(sink, data), IBinarySink::kSinkState_OK);
    // A buffer of size 0 is an ordinary put that adds nothing; only a null one is the end. The
    // size below is thus 1000 + 5 + 0 = 1005.
    EXPECT_EQ(PutOne(sink, RecycledMemory::Create(0)), IBinarySink::kSinkState_OK);
    EXPECT_EQ(PutOne(sink, nullptr), IBinarySink::kSinkState_OK);
    auto got = ReadFileBytes(target);
    // Has to stop the test on a mismatch, as the next line reads index 1000, the first byte after
    // the old content.
    ASSERT_EQ(got.size(), 1005u);
    EXPECT_EQ(got[1000], 'h');
  }
}

TEST(BinaryFileSinkTest, AFileSizeLimitShowsAsAFailedWrite) {
  TempDir dir;
  // The sink runs in a child so that the limit binds nobody else.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills the process that writes past the limit. Ignored, it lets the
    // write return an error that the sink can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto sink = BinaryFileSink::Create(File(U16(dir.Path() / "limited")));
    // The first 4096 bytes fill the limit exactly and pass. The next put begins at the limit and
    // cannot write a byte, and the third fails as well.
    int first = PutOne(sink, RecycledMemory::Create(4096));
    int second = PutOne(sink, RecycledMemory::Create(10));
    int third = PutOne(sink, RecycledMemory::Create(10));
    // _exit skips destructors and exit handlers, so the child does not clean up dir or the test
    // runner's state, which belong to the parent.
    _exit(first == 0 && second == 1 && third == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code means something only for a child that exited by itself, so that is asked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BinaryFileSinkTest, IOResultTexts) {
  // The last four codes have no text of their own and share the fallback.
  const std::pair<uint32_t, const char*> rows[] = {
      {0xA00F0002, "Disk Full"},        {0xA00F0003, "File not found"},
      {0xA00F0004, "Path not found"},   {0xA00F0005, "Access Denied"},
      {0xA00F0009, "File in use"},      {0xA00F000A, "File already exists"},
      {0xA00F0006, "Unknown IO error"}, {0xA00F0007, "Unknown IO error"},
      {0xA00F0008, "Unknown IO error"}, {0xA00F0001, "Unknown IO error"},
  };
  for (auto [code, text] : rows) EXPECT_EQ(IOResultText(Olm::MakeResult(code)).UTF8(), text);
}

}  // namespace
