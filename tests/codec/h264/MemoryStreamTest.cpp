/*
 * Exercises the memory-backed McStream through the function pointers the stream carries, over
 * buffers the tests own. A writer takes bytes through request and confirm or through copyBytes,
 * and both advance one shared position. auxInfo answers queries and also accepts patches and
 * relocations, whose effect is read from the buffer once the stream is destroyed. Each buffer has
 * to outlive its stream, which works directly in that memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "codec/h264/MemoryStream.h"

using namespace MainConceptH264Codec;

namespace {

// Release goes through the stream's own destroy pointer. unique_ptr skips the deleter for null, so
// a failed open needs no check here.
struct StreamDeleter {
  void operator()(McStream* s) const { s->destroy(s); }
};
using StreamPtr = std::unique_ptr<McStream, StreamDeleter>;

TEST(MemoryStream, RequestConfirmCopyAndFreeSpace) {
  std::vector<uint8_t> buf(16, 0);
  StreamPtr s(open_mem_buf_write(buf.data(), 16));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->freeSpace(s.get()), 16u);
  // request only lends the address and confirm advances: 4 confirmed plus 2 copied leave 10 of 16,
  // where counting the request as well would leave 6.
  uint8_t* p = s->request(s.get(), 4);
  ASSERT_EQ(p, buf.data());
  std::memcpy(p, "abcd", 4);
  EXPECT_EQ(s->confirm(s.get(), 4), 4u);
  const uint8_t more[] = {'e', 'f'};
  EXPECT_EQ(s->copyBytes(s.get(), more, 2), 2u);
  EXPECT_EQ(s->freeSpace2(s.get()), 10u);
  // A refused request is not an overflow: 11 fails with 10 left, yet 10 is still granted and the
  // flag stays clear.
  EXPECT_EQ(s->request(s.get(), 11), nullptr);
  EXPECT_NE(s->request(s.get(), 10), nullptr);
  EXPECT_EQ(s->unused, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 6), "abcdef");
  EXPECT_FALSE(MemoryStreamOverflowed(s.get()));
}

TEST(MemoryStream, OverflowIsSticky) {
  std::vector<uint8_t> buf(8, 0);
  StreamPtr s(open_mem_buf_write(buf.data(), 8));
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(s->copyBytes(s.get(), bytes, 6), 6u);
  // 6 + 3 exceeds 8, so nothing is copied, not even the 2 bytes that would fit; the written count
  // below stays 6.
  EXPECT_EQ(s->copyBytes(s.get(), bytes, 3), 0u);
  EXPECT_TRUE(MemoryStreamOverflowed(s.get()));
  // Later writes that would fit are refused too: the content already lost a piece.
  EXPECT_EQ(s->copyBytes(s.get(), bytes, 1), 0u);
  EXPECT_EQ(s->request(s.get(), 1), nullptr);
  EXPECT_EQ(MemoryStreamWritten(s.get()), 6u);
}

TEST(MemoryStream, PositionAndWrittenQueries) {
  std::vector<uint8_t> buf(32, 0);
  StreamPtr s(open_mem_buf_write(buf.data(), 32));
  const uint8_t bytes[10] = {};
  s->copyBytes(s.get(), bytes, 10);
  uint32_t pos32 = 0;
  uint64_t pos64 = 0, written64 = 0;
  uint32_t written32 = 0;
  EXPECT_EQ(s->auxInfo(s.get(), 0, kMcAuxPosition, &pos32, 4), 0u);
  EXPECT_EQ(s->auxInfo(s.get(), 0, kMcAuxPosition, &pos64, 8), 0u);
  EXPECT_EQ(s->auxInfo(s.get(), 0, kMcAuxWritten, &written32, 4), 0u);
  EXPECT_EQ(s->auxInfo(s.get(), 0, kMcAuxWritten, &written64, 8), 0u);
  EXPECT_EQ(pos32, 10u);
  EXPECT_EQ(pos64, 10u);
  EXPECT_EQ(written32, 10u);
  EXPECT_EQ(written64, 10u);
  // The return value is 0 for answered, null-target and unknown queries alike, so a caller has to
  // look at the output variable instead.
  EXPECT_EQ(s->auxInfo(s.get(), 0, kMcAuxWritten, nullptr, 8), 0u);
  EXPECT_EQ(s->auxInfo(s.get(), 0, 0x12345, &pos32, 4), 0u);

  std::vector<uint8_t> in(20, 7);
  StreamPtr r(open_mem_buf_read(in.data(), 20));
  EXPECT_EQ(r->auxInfo(r.get(), 0, kMcAuxWritten, &written64, 8), 0u);
  EXPECT_EQ(written64, 20u);
  EXPECT_EQ(r->request(r.get(), 20), in.data());
  EXPECT_EQ(r->copyBytes(r.get(), bytes, 1), 0u);  // a reader never writes its source
  EXPECT_EQ(in, std::vector<uint8_t>(20, 7));
}

void AddPatch(McStream* s, uint64_t offset, const char* text) {
  // The descriptor dies when this function returns, so its address is useless to the stream later;
  // the text is a literal and lasts.
  McPatch p{offset, reinterpret_cast<const uint8_t*>(text),
            static_cast<uint32_t>(std::strlen(text))};
  s->auxInfo(s, 0, kMcAuxPatch, &p, sizeof p);
}

TEST(MemoryStream, PatchesAppliedInOrderUntilOneIsOutside) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, const char*>> patches;
    const char* expected;
  };
  // Patches are bounded by the capacity of 8, not by the written count, which is 0 here. Offset 9
  // ends the list, so C is lost; ABC at 6 leaves AB and ends it too.
  const Case cases[] = {
      {"in order", {{0, "AB"}, {1, "xy"}, {6, "Z"}}, "Axy...Z."},
      {"beyond capacity stops", {{0, "A"}, {9, "B"}, {2, "C"}}, "A......."},
      {"0xFFFFFFFF stops", {{1, "A"}, {0xFFFFFFFF, "B"}, {3, "C"}}, ".A......"},
      {"short copy stops", {{6, "ABC"}, {0, "D"}}, "......AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(8, '.');
    McStream* s = open_mem_buf_write(buf.data(), 8);
    for (const auto& [offset, text] : c.patches) AddPatch(s, offset, text);
    s->done(s, 0);
    s->destroy(s);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), c.expected);
  }
  // An aborted stream drops its patches.
  std::vector<uint8_t> buf(8, '.');
  McStream* s = open_mem_buf_write(buf.data(), 8);
  AddPatch(s, 0, "X");
  s->done(s, 1);
  s->destroy(s);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "........");
}

// Leading, middle and trailing blocks laid out one after the other; after the
// move the trailing block sits between the other two.
void CheckRelocation(uint64_t lead, uint64_t middle, uint64_t trail) {
  const uint64_t total = lead + middle + trail;
  std::vector<uint8_t> buf(total + 16);
  // Without the i / 251 term the pattern would repeat every 256 bytes and hide a shift by that
  // distance.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> expected = buf;
  std::copy(buf.begin() + lead + middle, buf.begin() + total, expected.begin() + lead);
  std::copy(buf.begin() + lead, buf.begin() + lead + middle, expected.begin() + lead + trail);

  McStream* s = open_mem_buf_write(buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_EQ(s->request(s, static_cast<uint32_t>(total)), buf.data());
  s->confirm(s, static_cast<uint32_t>(total));
  McRelocation rel{};
  // Blocks are listed in their new order with their old offsets: for 100, 3000, 500 that is 0,
  // 3100, 100, and the middle block ends up at 600.
  rel.blocks[0] = {0, lead, 0};
  rel.blocks[1] = {lead + middle, trail, 0};
  rel.blocks[2] = {lead, middle, 0};
  s->auxInfo(s, 0, kMcAuxRelocate, &rel, sizeof rel);
  s->done(s, 0);
  s->destroy(s);
  ASSERT_TRUE(buf == expected);
}

TEST(MemoryStream, RelocationMovesTrailingBlockForward) {
  CheckRelocation(100, 3000, 500);                // small
  CheckRelocation(40, 3 * 1048576 + 12345, 777);  // several pieces
  CheckRelocation(8, 1048576, 1048576 + 3);       // one piece, trailing block larger
  CheckRelocation(0, 0, 64);
}

TEST(MemoryStream, RelocationOutsideTheBufferLeavesIt) {
  std::vector<uint8_t> buf(64, 1);
  McStream* s = open_mem_buf_write(buf.data(), 64);
  McRelocation rel{};
  rel.blocks[0] = {0, 8, 0};
  // Bytes 60 to 160 run past the 64-byte buffer, while the other two blocks fit.
  rel.blocks[1] = {60, 100, 0};
  rel.blocks[2] = {8, 52, 0};
  s->auxInfo(s, 0, kMcAuxRelocate, &rel, sizeof rel);
  s->destroy(s);
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 1));
}

}  // namespace
