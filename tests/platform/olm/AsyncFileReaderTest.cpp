/*
 * Checks that queued file reads deliver the right bytes, that each accepted request completes once
 * on another thread, and that closing does not disturb a read under way. A ReadRecord is both the
 * destination buffer and the context of a request; Record fills it in when the read completes, and
 * the test waits for its call count to rise. Two gates let a test stop a completion halfway and
 * act while the read is still in flight. ReaderFile supplies a file of known bytes and tells
 * whether the process still has it open.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "moxcore/threads/Gate.h"
#include "moxcore/utility/UTF.h"
#include "olm/AsyncFileReader.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// What one read came back with; also the read's context.
struct ReadRecord {
  // Guards the call count and the results, which Record writes on another thread than the test's.
  std::mutex mutex;
  int calls = 0;
  uint32_t bytes = 0;
  Olm::Result error = 1;
  std::thread::id thread;
  std::vector<uint8_t> buffer;
  moxcore::threads::Gate* hold = nullptr;  // the completion waits on it
  moxcore::threads::Gate entered;

  // The filler makes bytes that a read did not touch recognisable.
  explicit ReadRecord(size_t size) : buffer(size, 0xEE) {}
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool WaitDone() {
    return zeltest::WaitUntil([&] { return Calls() > 0; });
  }
};

// The completion for every request here. The shared pointer it casts keeps the record and its
// buffer alive while it runs.
void Record(const std::shared_ptr<void>& context, uint32_t bytes, Olm::Result error) {
  auto r = std::static_pointer_cast<ReadRecord>(context);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->calls;
    r->bytes = bytes;
    r->error = error;
    r->thread = std::this_thread::get_id();
  }
  // Opened after the lock is released: the test can then call Calls() while this thread waits on
  // the hold gate.
  r->entered.Open();
  if (r->hold) r->hold->Wait(10000);
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The factor is odd, so 256 bytes in a row all differ (1, 14, 27 and so on) before the pattern
  // repeats. A read that is off by a few bytes cannot match.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + 1);
  return v;
}

struct ReaderFile {
  zeltest::TempDir tmp;
  fs::path path = tmp.Path() / "data";
  std::vector<uint8_t> bytes = Pattern(10000);
  ReaderFile() {
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a reader opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::u16string Path16() const { return moxcore::utility::UTF8to16(path.string()); }
  // Whether this process still holds a descriptor on the file.
  bool HeldOpen() const {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor can vanish between the listing and this look. The link then reads as an empty
      // path instead of throwing.
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == path) return true;
    }
    return false;
  }
};

TEST(AsyncFileReaderTest, ReadsAtOffsetsAndPastTheEnd) {
  ReaderFile file;
  auto reader = Olm::AsyncFileReader::Create();
  EXPECT_EQ(reader->GetReadAlignment(), 4096u);
  ASSERT_EQ(reader->Open(file.Path16()), Olm::kSuccess);
  struct Row {
    uint64_t offset;
    uint32_t count;
    uint32_t expected;
  };
  // The file has 10000 bytes: 100 from 9990 gives 10, a read at or beyond the end succeeds with 0,
  // and neither offset nor count has to fit the alignment.
  const Row rows[] = {{0, 4096, 4096}, {5000, 100, 100},  {9990, 100, 10},
                      {10000, 50, 0},  {1u << 30, 50, 0}, {3, 3001, 3001}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    auto record = std::make_shared<ReadRecord>(row.count);
    // Watches the record without owning it, to see when the reader drops its own reference.
    std::weak_ptr<ReadRecord> watched = record;
    ASSERT_EQ(
        reader->QueueReadRequest(row.offset, row.count, record->buffer.data(), &Record, record),
        Olm::kSuccess);
    ASSERT_TRUE(record->WaitDone()) << "the read never completed";
    EXPECT_EQ(record->error, Olm::kSuccess);
    EXPECT_EQ(record->bytes, row.expected);
    EXPECT_NE(record->thread, std::this_thread::get_id());
    for (uint32_t i = 0; i < row.expected; ++i)
      ASSERT_EQ(record->buffer[i], file.bytes[row.offset + i]) << i;
    // Behind the bytes reported, the buffer must still hold its filler.
    for (uint32_t i = row.expected; i < row.count; ++i) ASSERT_EQ(record->buffer[i], 0xEE) << i;
    // The request lets go of its context once the completion has run, and
    // runs it once.
    record.reset();
    EXPECT_TRUE(zeltest::WaitUntil([&] { return watched.expired(); }))
        << "the context outlived its completion";
  }
  reader->Close();
}

TEST(AsyncFileReaderTest, RefusesWhatItCannotServe) {
  ReaderFile file;
  auto reader = Olm::AsyncFileReader::Create();
  auto record = std::make_shared<ReadRecord>(16);
  // Not open yet: refused on the spot, and the completion never runs.
  EXPECT_EQ(reader->QueueReadRequest(0, 16, record->buffer.data(), &Record, record),
            Olm::kResultFailure);
  EXPECT_EQ(reader->Open(moxcore::utility::UTF8to16((file.tmp.Path() / "missing").string())),
            Olm::kResultNotFound);
  EXPECT_EQ(reader->QueueReadRequest(0, 16, record->buffer.data(), &Record, record),
            Olm::kResultFailure);
  // The same reader opens a good file after a failed attempt, so a failure must not spoil it.
  ASSERT_EQ(reader->Open(file.Path16()), Olm::kSuccess);
  EXPECT_EQ(reader->QueueReadRequest(0, 16, record->buffer.data(), nullptr, record),
            Olm::kResultFailure);
  // A folder opens but cannot be read: the completion carries the error.
  ASSERT_EQ(reader->Open(moxcore::utility::UTF8to16(file.tmp.Path().string())), Olm::kSuccess);
  ASSERT_EQ(reader->QueueReadRequest(0, 16, record->buffer.data(), &Record, record), Olm::kSuccess);
  ASSERT_TRUE(record->WaitDone());
  EXPECT_TRUE(Olm::ResultFailed(record->error));
  EXPECT_EQ(record->bytes, 0u);
  reader->Close();
  // The refused requests above used this record too, so a count of 1 also proves that none of them
  // ran the completion.
  EXPECT_EQ(record->Calls(), 1);
}

TEST(AsyncFileReaderTest, CloseWaitsOutTheReadInFlight) {
  ReaderFile file;
  auto reader = Olm::AsyncFileReader::Create();
  ASSERT_EQ(reader->Open(file.Path16()), Olm::kSuccess);
  moxcore::threads::Gate hold;
  auto inFlight = std::make_shared<ReadRecord>(100);
  inFlight->hold = &hold;
  ASSERT_EQ(reader->QueueReadRequest(200, 100, inFlight->buffer.data(), &Record, inFlight),
            Olm::kSuccess);
  // Only now is the read certain to be inside its completion, which stays blocked until the hold
  // gate opens.
  ASSERT_TRUE(inFlight->entered.Wait(10000)) << "the read never reached its completion";

  // Close returns at once; the descriptor stays with the read until it is done.
  reader->Close();
  EXPECT_TRUE(file.HeldOpen());
  // A request made after Close is refused even though the earlier read still has the file open.
  auto late = std::make_shared<ReadRecord>(16);
  EXPECT_EQ(reader->QueueReadRequest(0, 16, late->buffer.data(), &Record, late),
            Olm::kResultFailure);

  hold.Open();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return !file.HeldOpen(); }))
      << "the descriptor outlived the last read";
  EXPECT_EQ(inFlight->Calls(), 1);
  EXPECT_EQ(inFlight->bytes, 100u);
  EXPECT_TRUE(
      std::equal(inFlight->buffer.begin(), inFlight->buffer.end(), file.bytes.begin() + 200));
  EXPECT_EQ(late->Calls(), 0);
}

}  // namespace
