/*
 * Checks how a list of VideoGOPInfo entries turns into bytes and back, how entries are ordered for
 * searching, and what JSON text a list gives. The helpers state entries as plain tick numbers,
 * capture a list's bytes, and turn a thrown length_error into text that can be compared. The byte
 * tests compare against fixed layouts as well as reading back, because a writer and a reader that
 * share one mistake would still agree. The search test then uses the order as an index lookup, and
 * the text test hands its output to a Python parser.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "RecordTestSupport.h"
#include "cluster/VideoGOPInfo.h"

using namespace ZelMediaProtocol;
using moxcore::utility::Guid;
using moxmediatypes::TickTime;

namespace {

VideoGOPInfo Gop(int64_t start, int64_t end, const Guid& id = Guid()) {
  return VideoGOPInfo(TickTime::TicksToTime(start), TickTime::TicksToTime(end), id);
}

std::vector<uint8_t> Binary(const VideoGOPInfoList& list) {
  // ToBinary appends to a shared vector, so a new empty one yields the list's bytes and nothing
  // before them.
  auto out = std::make_shared<std::vector<uint8_t>>();
  ToBinary(list, out);
  return *out;
}

// Runs f and returns the length_error's text, or "" when nothing was thrown.
template <class F>
std::string LengthError(F&& f) {
  // Only length_error is turned into text; an exception of another type passes through to the
  // calling test.
  try {
    f();
  } catch (const std::length_error& e) {
    return e.what();
  }
  return "";
}

// The sixteen bytes of this Guid are all different, so a swapped or reversed component shows up in
// a byte comparison.
const uint8_t kD4[8] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
const Guid kDistinct(0x01020304u, 0x0506, 0x0708, kD4);

}  // namespace

TEST(VideoGOPInfo, BinaryFormLayout) {
  // An empty list is just its 64-bit count, eight zero bytes.
  EXPECT_EQ(Binary({}), std::vector<uint8_t>(8, 0));
  VideoGOPInfoList empty;
  const std::vector<uint8_t> zeros(8, 0);
  FromBinary(zeros.data(), zeros.size(), empty);
  EXPECT_TRUE(empty.empty());

  // One entry whose Guid components all differ: Data1 to Data3 least
  // significant byte first, then Data4 in order.
  const std::vector<uint8_t> golden = {
      1,    0,    0,    0,    0,    0,    0,    0,     // count
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // start -1
      0xE8, 0x03, 0,    0,    0,    0,    0,    0,     // end 1000
      0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,  // Data1, Data2, Data3
      0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,  // Data4
  };
  EXPECT_EQ(Binary({Gop(-1, 1000, kDistinct)}), golden);
  // The size is 8 for the count, 8 for the start, 8 for the end and 16 for the Guid, which makes
  // 40.
  EXPECT_EQ(Binary({Gop(0, 1000)}).size(), 40u);
  VideoGOPInfoList back;
  FromBinary(golden.data(), golden.size(), back);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], Gop(-1, 1000, kDistinct));

  // Appends on both sides; bytes after the last entry are ignored.
  auto out = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0xAA});
  // The byte already present stays in front: 1 + 40 = 41.
  ToBinary({Gop(0, 99)}, out);
  EXPECT_EQ(out->size(), 41u);
  EXPECT_EQ((*out)[0], 0xAA);
  auto withTail = golden;
  withTail.push_back(0x55);
  VideoGOPInfoList two = {Gop(5, 6)};
  FromBinary(withTail.data(), withTail.size(), two);
  EXPECT_EQ(two, (VideoGOPInfoList{Gop(5, 6), Gop(-1, 1000, kDistinct)}));
}

TEST(VideoGOPInfo, ShortInputFailsAtTheFirstMissingByte) {
  const VideoGOPInfoList three = {Gop(0, 99, kDistinct), Gop(100, 199, Guid::CreateUnique()),
                                  Gop(200, 299, Guid::CreateUnique())};
  const auto bytes = Binary(three);
  ASSERT_EQ(bytes.size(), 8u + 3 * 32);
  // Tries each proper prefix of the bytes, so a cut falls inside the count, inside every field and
  // exactly between entries.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    VideoGOPInfoList list = {Gop(-5, -4)};
    EXPECT_EQ(LengthError([&] { FromBinary(bytes.data(), cut, list); }), "buffer too short") << cut;
    // Entries read before the failure stay in the list. With cut = 75, (75 - 8) / 32 gives 2
    // complete entries, and the one present beforehand makes 3. Cuts below 8 are handled apart
    // because the unsigned subtraction would wrap.
    const size_t complete = cut < 8 ? 0 : (cut - 8) / 32;
    ASSERT_EQ(list.size(), 1 + complete) << cut;
    for (size_t i = 0; i < complete; ++i) EXPECT_EQ(list[1 + i], three[i]);
  }
  // A count of 2^40 over no entries: no allocation for the promised entries.
  std::vector<uint8_t> huge(8, 0);
  // The count is stored least significant byte first, so a 1 in byte 5 has the weight 2^(5 * 8).
  huge[5] = 1;
  VideoGOPInfoList list;
  EXPECT_EQ(LengthError([&] { FromBinary(huge.data(), huge.size(), list); }), "buffer too short");
  EXPECT_TRUE(list.empty());
  EXPECT_LT(list.capacity(), 16u);
  // A null pointer is reported as a short buffer even when the stated size is not zero.
  EXPECT_EQ(LengthError([&] { FromBinary(nullptr, 100, list); }), "buffer too short");
}

TEST(VideoGOPInfo, PrimitiveReadersAndWriters) {
  std::vector<uint8_t> out;
  BinaryForm::WriteUInt8(out, 0xAB);
  BinaryForm::WriteUInt16(out, 0xBEEF);
  BinaryForm::WriteUInt32(out, 0xDEADBEEF);
  BinaryForm::WriteUInt64(out, 0x0102030405060708ull);
  BinaryForm::WriteInt64(out, -2);
  BinaryForm::WriteUTF16String(out, u"G\u00fc\U0001F600");
  BinaryForm::WriteGuid(out, kDistinct);
  // The string takes an 8-byte count of UTF-16 units and then 4 units of 2 bytes: one for G, one
  // for the u-umlaut and a surrogate pair for the emoji. The total is 55.
  EXPECT_EQ(out.size(), 1u + 2 + 4 + 8 + 8 + (8 + 4 * 2) + 16);
  EXPECT_EQ(out[1], 0xEF);
  EXPECT_EQ(out[2], 0xBE);

  // The readers move c forward and lower r by the same amount, so the reads must follow the order
  // of the writes. ReadTickTime consumes the eight bytes that WriteInt64 produced.
  const uint8_t* c = out.data();
  size_t r = out.size();
  EXPECT_EQ(BinaryForm::ReadUInt8(c, r), 0xAB);
  EXPECT_EQ(BinaryForm::ReadUInt16(c, r), 0xBEEF);
  EXPECT_EQ(BinaryForm::ReadUInt32(c, r), 0xDEADBEEFu);
  EXPECT_EQ(BinaryForm::ReadUInt64(c, r), 0x0102030405060708ull);
  EXPECT_EQ(BinaryForm::ReadTickTime(c, r).GetTicks(), -2);
  EXPECT_EQ(BinaryForm::ReadUTF16String(c, r), u"G\u00fc\U0001F600");
  EXPECT_EQ(BinaryForm::ReadGuid(c, r), kDistinct);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(c, out.data() + out.size());
  // A failed read moves nothing.
  EXPECT_EQ(LengthError([&] { BinaryForm::ReadUInt8(c, r); }), "buffer too short");
  EXPECT_EQ(r, 0u);

  // Counts whose byte size would wrap, or just exceed what is left.
  for (uint64_t count : {uint64_t(1) << 63, ~uint64_t(0), uint64_t(3)}) {
    // 2^63 units of two bytes come to 0 in 64-bit arithmetic, which would seem to fit. Three units
    // need 6 bytes while only 5 follow the count.
    std::vector<uint8_t> text;
    BinaryForm::WriteUInt64(text, count);
    text.insert(text.end(), {'a', 0, 'b', 0, 'c'});
    const uint8_t* tc = text.data();
    size_t tr = text.size();
    EXPECT_EQ(LengthError([&] { BinaryForm::ReadUTF16String(tc, tr); }), "buffer too short")
        << count;
  }
}

TEST(VideoGOPInfo, OrderFindsTheGopThatHoldsATime) {
  // One GOP is less than another only when it ends before the other starts. Both ends are
  // inclusive, so GOPs that share tick 100 are unordered, as is a single time inside a GOP.
  EXPECT_TRUE(Gop(0, 99) < Gop(100, 199));
  EXPECT_FALSE(Gop(100, 199) < Gop(0, 99));
  EXPECT_FALSE(Gop(0, 100) < Gop(100, 199));
  EXPECT_FALSE(Gop(100, 199) < Gop(0, 100));
  EXPECT_FALSE(Gop(150, 150) < Gop(100, 199));
  EXPECT_FALSE(Gop(100, 199) < Gop(150, 150));
  EXPECT_TRUE(Gop(0, 99) < Gop(150, 150));
  EXPECT_TRUE(Gop(150, 150) < Gop(200, 299));

  // Equality also compares the identifier, so the same range under another Guid is a different
  // entry.
  EXPECT_NE(Gop(0, 99, kDistinct), Gop(0, 99, Guid::CreateUnique()));
  EXPECT_EQ(Gop(0, 99, kDistinct), Gop(0, 99, kDistinct));
  EXPECT_NE(Gop(0, 99), Gop(0, 98));
  VideoGOPInfo d;
  EXPECT_EQ(d.start, TickTime());
  EXPECT_TRUE(d.mIdentifier.IsNull());

  // A real index: 15-frame GOPs at 30 fps in ticks, searched as a source does.
  const int64_t frame = TickTime::kTicksPerSecond / 30;
  VideoGOPInfoList index;
  // GOP g runs from frame g * 15 to the start of frame g * 15 + 14; g = 2 covers frames 30 to 44.
  // The entries are appended in ascending order without overlap, which the binary search depends
  // on.
  for (int g = 0; g < 40; ++g)
    index.push_back(Gop(g * 15 * frame, (g * 15 + 14) * frame, Guid::CreateUnique()));
  for (int f = 0; f < 600; f += 7) {
    const VideoGOPInfo t = Gop(f * frame, f * frame);
    // A zero-length range serves as the key: lower_bound skips the GOPs that end before it. Frame
    // 49 skips GOPs 0 to 2 and lands on GOP 3, frames 45 to 59, and 49 / 15 is 3.
    auto it = std::lower_bound(index.begin(), index.end(), t);
    ASSERT_NE(it, index.end());
    EXPECT_LE(it->start, t.start);
    EXPECT_EQ(it - index.begin(), f / 15) << f;
  }
  // A time past the last GOP finds none.
  EXPECT_EQ(std::lower_bound(index.begin(), index.end(), Gop(600 * frame, 600 * frame)),
            index.end());
}

TEST(VideoGOPInfo, ListTextFormIsAWrappedArray) {
  const VideoGOPInfoList list = {Gop(0, 99, kDistinct), Gop(100, 199)};
  const std::string text = ToSerializerWrappedJSON(list);
  EXPECT_EQ(
      text,
      R"({"SerializerWrappedObject":[{"end":{"ticks":99},"id":")" + kDistinct.AsUTF8String() +
          R"(","start":{"ticks":0}},{"end":{"ticks":199},"id":"00000000-0000-0000-0000-000000000000","start":{"ticks":100}}]})");
  // An independent parser reads the same shape.
  const std::string path =
      testing::TempDir() + "/gop-index-" + std::to_string(::getpid()) + ".json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it. The process id in the name keeps test processes running at the
  // same time apart.
  std::ofstream(path) << text;
  const std::string cmd =
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1]))['SerializerWrappedObject']; "
      "print(len(d), sorted(d[0]), d[1]['start']['ticks'], d[0]['id'])\" " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  // pclose waits for the command and returns its exit status, so a Python error fails here even if
  // a line was printed.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(line), "2 ['end', 'id', 'start'] 100 " + kDistinct.AsUTF8String() + "\n");
  std::remove(path.c_str());
}
