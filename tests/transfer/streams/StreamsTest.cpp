/*
 * Copies files all the way: file source to network sink on one end of a loopback session, network
 * source to file sink on the other, then compares the two files. CopyAcross builds both copiers,
 * runs them at the same time and hands back how each ended. Calls on one pair have to follow each
 * other, while copies that overlap need a pair each. The tests vary the file size, the offset to
 * resume from and the number of copies on a session.
 */
#include <gtest/gtest.h>

#include <thread>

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
using namespace ZelMedia;
using namespace zeltest;

// The end states of the two copiers; -1 stands until a copier has been waited for.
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
  // offset must not lie beyond the end of the file, or this unsigned difference wraps round to a
  // huge count.
  const uint64_t bytes = id.GetFileSize() - offset;
  auto receiveSink = startOffset ? BinaryFileSink::Create(File(U16(target)), *startOffset)
                                 : BinaryFileSink::Create(File(U16(target)));
  // The receiver expects only what is left, not the whole file. With 9000000 bytes and offset
  // 7000001 that is 1999999.
  CopyRunner receive(BinaryNetworkSource::Create(pair.accepted, bytes), receiveSink);
  CopyRunner send(BinaryFileSource::Create(Dir(), id, bytes, offset),
                  BinaryNetworkSink::Create(pair.client));
  receive.Start();
  send.Start();
  Ends e;
  // Both are waited for before the return: the runners are locals, and the next call may use the
  // same pair.
  e.send = send.Wait();
  e.receive = receive.Wait();
  return e;
}

TEST(StreamsTest, FilesOfEverySizeArriveByteForByte) {
  TempDir dir;
  LoopbackPair pair;
  // Sizes around the border of 524288 bytes, where a file stops fitting into one full chunk, plus
  // the empty file and one of many chunks.
  for (size_t size :
       {size_t(0), size_t(1), size_t(524287), size_t(524288), size_t(524289), size_t(20) << 20}) {
    SCOPED_TRACE(size);
    auto bytes = PatternBytes(size, uint32_t(size));
    WriteFileBytes(dir.Path() / "src", bytes);
    // The sink appends to a file that exists, so the last round's bytes would stay in front of the
    // new ones. Removing a file that is not there is no error.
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
  // An odd number, so the copy starts at no convenient block border in the source or the target.
  constexpr size_t kHave = 7000001;
  WriteFileBytes(dir.Path() / "dst", std::vector<uint8_t>(bytes.begin(), bytes.begin() + kHave));
  // No start offset is given. Appending is right here because dst holds exactly the first kHave
  // bytes.
  Ends e = CopyAcross(pair, dir.Path() / "src", dir.Path() / "dst", kHave);
  EXPECT_EQ(e.receive, BinaryCopier::kState_Finished);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "dst") == bytes);

  // A target longer than the resume offset is cut back to it first.
  auto longer = std::vector<uint8_t>(bytes.begin(), bytes.begin() + kHave);
  // 5000 foreign bytes behind the good part. Appending after them would leave them in the middle
  // of the result and fail the comparison.
  longer.resize(kHave + 5000, 0xEE);
  WriteFileBytes(dir.Path() / "dst", longer);
  e = CopyAcross(pair, dir.Path() / "src", dir.Path() / "dst", kHave, kHave);
  EXPECT_EQ(e.receive, BinaryCopier::kState_Finished);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "dst") == bytes);

  // Resuming a missing or shorter file is refused, not padded.
  fs::remove(dir.Path() / "missing");
  // Offset 10 in a file that does not exist: the refusal shows in the result at once, and the file
  // must not be created on the way.
  auto sink = BinaryFileSink::Create(File(U16(dir.Path() / "missing")), 10);
  EXPECT_EQ(sink->GetResult(), Olm::kResultFailure);
  EXPECT_FALSE(fs::exists(dir.Path() / "missing"));
}

TEST(StreamsTest, FilesInARowAndSessionsSideBySide) {
  TempDir dir;
  LoopbackPair pair;
  for (int i = 0; i < 3; ++i) {
    // Each file has its own length and seed, so bytes left over from the file before would show in
    // the comparison.
    auto bytes = PatternBytes(700000 + 3 * i, uint32_t(100 + i));
    auto src = dir.Path() / ("src" + std::to_string(i));
    auto dst = dir.Path() / ("dst" + std::to_string(i));
    WriteFileBytes(src, bytes);
    Ends e = CopyAcross(pair, src, dst, 0);
    EXPECT_EQ(e.receive, BinaryCopier::kState_Finished);
    EXPECT_TRUE(ReadFileBytes(dst) == bytes) << i;
  }
  // The second copy needs a session of its own, as both run at once.
  LoopbackPair other;
  auto a = PatternBytes(3000000, 1), b = PatternBytes(2500000, 2);
  WriteFileBytes(dir.Path() / "a", a);
  WriteFileBytes(dir.Path() / "b", b);
  Ends ea, eb;
  std::thread t([&] { eb = CopyAcross(other, dir.Path() / "b", dir.Path() / "b.out", 0); });
  ea = CopyAcross(pair, dir.Path() / "a", dir.Path() / "a.out", 0);
  // eb is written by the other thread and may be read only after this join.
  t.join();
  EXPECT_EQ(ea.receive, BinaryCopier::kState_Finished);
  EXPECT_EQ(eb.receive, BinaryCopier::kState_Finished);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "a.out") == a);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "b.out") == b);
}

}  // namespace
