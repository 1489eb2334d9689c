/*
 * Drives FrameReader with hand-built frames and checks the messages that come out, the refusal of
 * lengths above the cap, buffer reuse and memory growth. Bytes go in by two paths: Feed copies
 * from a caller's buffer, while PendingBody offers room that the caller fills and then confirms
 * with CommitBody. Both append finished bodies to the same output vector, and the tests mix the
 * two paths within one message. Bodies follow a seeded pattern, so lost, moved or mixed-up bytes
 * show in a comparison.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <numeric>

#include "moxtransport/FrameReader.h"
#include "peers/support/PeerProcess.h"

namespace moxtransport {
namespace {

// Puts a four-byte length, lowest byte first, ahead of the body. The length does not count the
// header itself: a body of 300 bytes starts with 2C 01 00 00.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(4 + body.size());
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// The step of 13 is odd, so the pattern repeats only every 256 bytes, and a different seed shifts
// every byte.
std::vector<uint8_t> Body(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// The same stream cut into pieces of every listed size gives the same messages.
TEST(FrameReaderTest, ReassemblesMessagesWhateverTheChunking) {
  // The empty bodies are frames of a header alone; they must come out as messages of size zero and
  // not be skipped, both at the start and between larger ones.
  std::vector<std::vector<uint8_t>> bodies = {Body(0, 1),   Body(1, 2), Body(3, 3),
                                              Body(300, 4), Body(0, 5), Body(70000, 6)};
  std::vector<uint8_t> stream;
  for (auto& b : bodies) {
    auto f = Frame(b);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Chunks of 1, 2 and 3 bytes cut through the header itself, and the last size feeds the whole
  // stream in one call, with several messages completed by it.
  for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096), stream.size()}) {
    FrameReader reader(1 << 20);
    std::vector<ByteVectorPtr> out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      size_t n = std::min(chunk, stream.size() - at);
      ASSERT_EQ(reader.Feed(stream.data() + at, n, out), FrameReader::Status::kOk);
    }
    ASSERT_EQ(out.size(), bodies.size()) << "chunk " << chunk;
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(*out[i], bodies[i]) << "chunk " << chunk;
    EXPECT_TRUE(reader.PendingBody().empty());
  }
}

TEST(FrameReaderTest, BodyCanBeFilledInPlace) {
  auto body = Body(50000, 9);
  auto frame = Frame(body);
  FrameReader reader(1 << 20);
  std::vector<ByteVectorPtr> out;
  reader.Feed(frame.data(), 10, out);  // header and six body bytes
  size_t at = 10;
  // The commit that completes the body is what fills the output and ends the loop. The room is
  // asked for anew each time, since it may cover just part of what is missing.
  while (out.empty()) {
    auto pending = reader.PendingBody();
    ASSERT_FALSE(pending.empty());
    // The room must not reach past the end of this message; otherwise the copy below would read
    // beyond the frame.
    ASSERT_LE(pending.size(), frame.size() - at);
    std::copy(frame.begin() + at, frame.begin() + at + pending.size(), pending.begin());
    at += pending.size();
    reader.CommitBody(pending.size(), out);
  }
  EXPECT_EQ(at, frame.size());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], body);
}

// Messages before an over-size length still come out; nothing after it does.
TEST(FrameReaderTest, OversizeLengthFailsAfterEarlierMessages) {
  auto stream = Frame(Body(10, 1));
  auto big = Frame(Body(101, 2));
  stream.insert(stream.end(), big.begin(), big.end());
  auto after = Frame(Body(5, 3));
  stream.insert(stream.end(), after.begin(), after.end());
  FrameReader reader(100);
  std::vector<ByteVectorPtr> out;
  EXPECT_EQ(reader.Feed(stream.data(), stream.size(), out), FrameReader::Status::kOversize);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->size(), 10u);
  // The refused length stays readable after the failure: 101, one above the cap of 100.
  EXPECT_EQ(reader.DeclaredLength(), 101u);
  EXPECT_TRUE(reader.Failed());
  EXPECT_TRUE(reader.PendingBody().empty());
}

// Large bodies reuse buffers only once nobody holds them, at the new size.
TEST(FrameReaderTest, ReusedBodiesAreSizedAndNeverShared) {
  FrameReader reader(8 << 20);
  std::vector<ByteVectorPtr> out;
  auto feed = [&](size_t n, uint8_t seed) {
    auto f = Frame(Body(n, seed));
    reader.Feed(f.data(), f.size(), out);
  };
  feed(300000, 1);
  feed(300000, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].get(), out[1].get());
  EXPECT_EQ(*out[0], Body(300000, 1));
  // Kept as a bare address for comparison only, so it does not hold the buffer and keep it from
  // being reused.
  const ByteVector* second = out[1].get();
  out.pop_back();  // back to the pool
  // Smaller than the 300000 bytes the buffer last held, so a reused buffer that kept its old size
  // would fail the comparison below.
  feed(262144, 3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].get(), second);
  EXPECT_EQ(*out[1], Body(262144, 3));
  EXPECT_EQ(*out[0], Body(300000, 1));
}

TEST(FrameReaderTest, LengthAtTheCapIsAccepted) {
  // Read lowest byte first this is 0x7FFFFFFF, one above the cap of 0x7FFFFFFE. The header alone
  // must bring the refusal, with no body byte sent.
  uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  std::vector<ByteVectorPtr> out;
  FrameReader capped(0x7FFFFFFE);
  EXPECT_EQ(capped.Feed(header, 4, out), FrameReader::Status::kOversize);
  FrameReader exact(4);
  uint8_t four[8] = {4, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(exact.Feed(four, 8, out), FrameReader::Status::kOk);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], (std::vector<uint8_t>{1, 2, 3, 4}));
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// A peer's declared length buys it nothing: the body grows with what arrives,
// to at most about twice that, whether the bytes are fed or read in place,
// and the message still comes out byte for byte.
TEST(FrameReaderTest, MemoryFollowsTheBytesThatArriveNotTheDeclaredLength) {
  constexpr size_t kPage = 4096;
  for (size_t length : {size_t(64) << 20, size_t(1) << 20, size_t(300000)}) {
    SCOPED_TRACE(length);
    const auto frame = Frame(Body(length, 7));
    FrameReader reader(size_t(64) << 20);
    std::vector<ByteVectorPtr> out;
    // Measured once the frame and the reader exist, so their memory does not count as growth.
    const size_t heapBefore = HeapInUse();
    ASSERT_EQ(reader.Feed(frame.data(), 4 + 14, out), FrameReader::Status::kOk);
    EXPECT_LE(reader.PendingBody().size(), 4 * kPage);
    // The sanitizers' allocators keep their own books.
    if (!zeltest::kSanitized) {
      EXPECT_LE(HeapInUse() - heapBefore, 5 * kPage);
    }
    size_t at = 4 + 14, round = 0;
    while (at < frame.size()) {
      size_t grown = HeapInUse() - heapBefore;
      if (!zeltest::kSanitized) {
        // The count of body bytes leaves out the four header bytes. After 65536 body bytes the
        // limit is 2 * 65536 + 5 * 4096 = 151552.
        ASSERT_LE(grown, 2 * (at - 4) + 5 * kPage) << "after " << at;
      }
      if (round++ % 2 == 0) {
        // As the session reads a large body: straight into the room offered.
        auto room = reader.PendingBody();
        ASSERT_FALSE(room.empty());
        size_t n = std::min(room.size(), frame.size() - at);
        std::copy(frame.begin() + at, frame.begin() + at + n, room.begin());
        reader.CommitBody(n, out);
        at += n;
      } else {
        // The counter has already been raised here, so the fed pieces are 65538, 65540 and so on,
        // which keeps them off page boundaries.
        size_t n = std::min<size_t>(65536 + round, frame.size() - at);
        ASSERT_EQ(reader.Feed(frame.data() + at, n, out), FrameReader::Status::kOk);
        at += n;
      }
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->size(), length);
    // Whatever spare room the growth needed must be gone once the message is handed over.
    EXPECT_LE(out[0]->capacity(), length);
    EXPECT_TRUE(std::equal(out[0]->begin(), out[0]->end(), frame.begin() + 4));
    EXPECT_TRUE(reader.PendingBody().empty());
  }
}

}  // namespace
}  // namespace moxtransport
