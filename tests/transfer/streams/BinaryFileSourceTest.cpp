/*
 * Reads real files from a temporary folder through a file source and checks the end state, the
 * chunk sizes and the bytes that come out. Most tests let a CopyRunner move the data into a
 * collecting sink. Where reads must be counted or made to fail, a ReaderFactoryScope set up before
 * the source is created supplies a fake reader. The read error test works without a copier,
 * because it has to ask the source again after a failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "transfer/BinaryFileSource.h"
#include "transfer/support/StreamFixtures.h"

namespace {

using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::BinaryCopier;
using moxcore::utility::IBinarySource;
using moxcore::utility::RecycledMemory;
using namespace ZelMedia;
using namespace zeltest;

TEST(BinaryFileSourceTest, ChunksFollowTheReadersAlignment) {
  TempDir dir;
  // Two full chunks and a short rest of 777 bytes, 1044777 in all.
  auto bytes = PatternBytes(522000 * 2 + 777, 3);
  WriteFileBytes(dir.Path() / "src", bytes);
  std::shared_ptr<FakeAsyncFileReader> reader;
  // The factory also stores the reader in the test's variable, so that its requests can be looked
  // at after the copy.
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
  // A chunk is the largest multiple of the alignment that fits into 524288 bytes. 4096 fits
  // exactly 128 times; 3000 fits 174 times, which gives 522000.
  EXPECT_EQ(GetNBytesToRead(4096), 524288u);
  EXPECT_EQ(GetNBytesToRead(3000), 522000u);
}

TEST(BinaryFileSourceTest, NothingLeftAnswersTheEndWithoutAReader) {
  TempDir dir;
  TraceCapture traces("BinaryFileSource=6");
  WriteFileBytes(dir.Path() / "src", PatternBytes(1000));
  int made = 0;
  ReaderFactoryScope scope([&] {
    ++made;
    return std::make_shared<FakeAsyncFileReader>(4096);
  });
  auto sink = std::make_shared<CollectingSink>();
  // Zero bytes from offset 1000, the very end of the file: the state of a transfer that was
  // already complete.
  CopyRunner run(BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 0, 1000), sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_Finished);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(traces.Count("GetBufferAsync: File read completed for ", "BinaryFileSource", 6), 1u);
}

TEST(BinaryFileSourceTest, AFileChangedSinceItWasListedIsNotSent) {
  TempDir dir;
  AssertionCapture asserts;
  auto src = dir.Path() / "src";
  WriteFileBytes(src, PatternBytes(5000));
  // Taken before the file is written again, so id describes the old file with its 5000 bytes.
  auto id = Listed(src);
  WriteFileBytes(src, PatternBytes(5001));  // touched: other size and time
  auto sink = std::make_shared<CollectingSink>();
  CopyRunner run(BinaryFileSource::Create(Dir(), id, 5000, 0), sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_FinishedWithErrorInSource);
  // The mismatch has to be noticed before the first chunk is handed over; a failure halfway would
  // leave sizes filled.
  EXPECT_TRUE(sink->sizes.empty());
  EXPECT_EQ(asserts.CountMessage("Failed to process GetBufferAsync!"), 1u);
}

TEST(BinaryFileSourceTest, AFileThatGrowsWhileItIsReadSendsExactlyItsRange) {
  TempDir dir;
  auto src = dir.Path() / "src";
  auto bytes = PatternBytes(1200000);
  WriteFileBytes(src, bytes);
  auto sink = std::make_shared<CollectingSink>();
  sink->onPut = [&](size_t n) {
    if (n != 1) return;
    // The stream closes when the hook returns, so by then the added bytes are in the file and not
    // in a buffer.
    std::ofstream f(src, std::ios::binary | std::ios::app);
    std::vector<char> more(800000, 'x');
    f.write(more.data(), std::streamsize(more.size()));
  };
  // The range is fixed here at 1200000 bytes. The file has 2000000 once the hook has run, and the
  // copy must still stop at its range.
  CopyRunner run(BinaryFileSource::Create(Dir(), Listed(src), bytes.size(), 0), sink);
  run.Start();
  EXPECT_EQ(run.Wait(), BinaryCopier::kState_Finished);
  EXPECT_TRUE(sink->bytes == bytes);
}

TEST(BinaryFileSourceTest, AReadErrorFailsOnceAndTheSameOffsetIsReadAgain) {
  TempDir dir;
  AssertionCapture asserts;
  auto bytes = PatternBytes(3000);
  WriteFileBytes(dir.Path() / "src", bytes);
  ReaderFactoryScope scope([&] {
    auto r = std::make_shared<FakeAsyncFileReader>(4096);
    // Each reader from this factory begins with one failing read, so the second request can
    // succeed only on the reader that has already failed once.
    r->failReads = 1;
    return r;
  });
  auto source = BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), bytes.size(), 0);
  // The answers may come on another thread, hence the lock around the list.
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
  // Takes the lock itself, so it must not be called while got.m is held; the final lock below
  // comes after the last call.
  auto count = [&] {
    std::lock_guard<std::mutex> lock(got.m);
    return got.answers.size();
  };
  ask();
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  // Asked only after the first answer is in, so there is one request open at a time.
  ask();
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }));
  std::lock_guard<std::mutex> lock(got.m);
  EXPECT_EQ(got.answers[0].first, IBinarySource::kSourceState_Failed);
  EXPECT_EQ(got.answers[1].first, IBinarySource::kSourceState_OK);
  ASSERT_TRUE(got.answers[1].second);
  // Compares from the file's first byte: the failed read must not have moved the offset.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.answers[1].second->GetData()));
  // No copier is there to end the source, so the test does it.
  source->Finished(IBinarySource::kFinishedSourceState_Completed);
}

}  // namespace
