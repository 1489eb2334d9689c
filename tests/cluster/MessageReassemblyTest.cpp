/*
 * Feeds the numbered parts of split messages to the reassembly and checks when it stores, joins,
 * refuses or evicts them. Part builds a message, and Read encodes it and parses its header back,
 * so the code under test gets a header, a payload offset and a buffer taken from real message
 * bytes. The fixture's Add and Cost both take that path, which lets the tests state limits and
 * held bytes in the reassembly's own units. The copier that joins parts is also driven directly,
 * without a reassembly around it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "cluster/ClusterTestMessages.h"
#include "cluster/MessageReassembly.h"

namespace {

using namespace zeltest;
using ZelMedia::MessageReassembly;

struct ReadPart {
  P::ZelMediaVideoBinaryTransferResponseHeader header;
  uint64_t payloadOffset = 0;
  moxtransport::ByteVectorPtr bytes;
};

ReadPart Read(const VideoMessage& m) {
  ReadPart p;
  p.bytes = m.Bytes();
  // The check is non-fatal: when parsing fails the test is marked failed, but the partly filled
  // result is still returned.
  EXPECT_TRUE(::ZelCluster::ReadVideoBinaryTransferResponseHeader(p.bytes->data(), p.bytes->size(),
                                                                  p.payloadOffset, p.header));
  return p;
}

// Part numbers count from zero, so a message of three parts uses 0, 1 and 2.
VideoMessage Part(const Guid& id, uint32_t part, uint32_t parts, size_t payload, uint8_t seed = 1) {
  VideoMessage m;
  m.id = id;
  m.part = part;
  m.parts = parts;
  m.payload = Payload(payload, seed);
  return m;
}

class MessageReassemblyTest : public ::testing::Test {
 protected:
  // Limits are set through a static call and outlast the fixture's mReassembly, so without this
  // the small limits of one test would carry over into the next.
  void TearDown() override { MessageReassembly::SetLimitsForTesting({}); }

  // Adds the message; `out` receives the byte vector as the reassembly left it.
  Olm::Result Add(const VideoMessage& m, moxtransport::ByteVectorPtr* out = nullptr) {
    ReadPart p = Read(m);
    // The reassembly may change the pointer it is given: for the part that completes a set, this
    // local ends up holding the whole joined message.
    moxtransport::ByteVectorPtr bytes = p.bytes;
    Olm::Result r = mReassembly.Add(p.header, p.payloadOffset, bytes, m.id);
    if (out) *out = bytes;
    return r;
  }

  // What holding the part costs, as the limits count it.
  uint64_t Cost(const VideoMessage& m) {
    ReadPart p = Read(m);
    return MessageReassembly::PartCost(p.header, p.payloadOffset, *p.bytes);
  }

  MessageReassembly mReassembly;
};

TEST_F(MessageReassemblyTest, PartsInAnyOrderJoinOnceIntoTheFirstPartsHeaderAndAllPayloads) {
  TraceCapture traces("ZelCluster=6");
  const Guid id = Guid::CreateUnique();
  std::vector<VideoMessage> parts;
  // Length and seed differ for each part, so payloads joined in arrival order (2, 0, 1) would not
  // match the expected bytes.
  for (uint32_t i = 0; i < 3; ++i) parts.push_back(Part(id, i, 3, 40 + i, uint8_t(10 * i)));

  moxtransport::ByteVectorPtr bytes;
  EXPECT_EQ(Add(parts[2]), MessageReassembly::kPartStored);
  EXPECT_EQ(Add(parts[0]), MessageReassembly::kPartStored);
  const uint64_t held = mReassembly.GetBytesHeld();
  EXPECT_EQ(held, Cost(parts[2]) + Cost(parts[0]));
  // A repeat is refused and leaves what is held alone.
  EXPECT_EQ(Add(parts[0]), MessageReassembly::kPartRepeated);
  EXPECT_EQ(mReassembly.GetBytesHeld(), held);
  EXPECT_EQ(Add(parts[1], &bytes), 0);

  auto first = parts[0].Bytes();
  // A message starts with a 4-byte header length, so the first 4 + headerSize bytes of part 0 are
  // everything before its payload. The joined message has that prefix once, followed by the three
  // payloads in part order.
  uint32_t headerSize;
  std::memcpy(&headerSize, first->data(), 4);
  std::vector<uint8_t> expected(first->begin(), first->begin() + 4 + headerSize);
  for (const auto& p : parts) expected.insert(expected.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(bytes->capacity(), expected.size());  // one allocation of the exact total
  EXPECT_EQ(traces.Count("Assembled 3 buffers for request:" + id.AsUTF8String(), "ZelCluster", 6),
            1u);
  EXPECT_EQ(mReassembly.GetMessageCount(), 0u);
  EXPECT_EQ(mReassembly.GetBytesHeld(), 0u);
  // Once joined, the same request starts afresh rather than completing twice.
  EXPECT_EQ(Add(parts[1]), MessageReassembly::kPartStored);
}

TEST_F(MessageReassemblyTest, PartsThatCanNeverMakeAMessageAreRefusedAndTheirSetGoes) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> parts;  // (part, parts), all but the last stored
    int64_t declaredExtra;                             // on the last part
    Olm::Result last;
  } rows[] = {
      {"part number past the count", {{0, 3}, {1, 3}, {5, 3}}, 0, MessageReassembly::kPartsBroken},
      {"count disagrees with the set", {{0, 3}, {1, 2}}, 0, MessageReassembly::kPartsBroken},
      {"declares more than it carries", {{1, 2}, {0, 2}}, 1 << 30, MessageReassembly::kPartsBroken},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Guid id = Guid::CreateUnique();
    // Each row ends with the part that breaks its set, so the zero counts after this loop show
    // that the parts stored earlier went with it. In the first row parts 0 and 1 are held, and
    // part 5 of 3 discards both.
    for (size_t i = 0; i < r.parts.size(); ++i) {
      VideoMessage m = Part(id, r.parts[i].first, r.parts[i].second, 20);
      const bool last = i + 1 == r.parts.size();
      // The last row's final part would otherwise complete its set, so the extra 1 << 30 declared
      // bytes are what gets it refused.
      if (last) m.declaredExtra = r.declaredExtra;
      EXPECT_EQ(Add(m), last ? r.last : MessageReassembly::kPartStored);
    }
    EXPECT_EQ(mReassembly.GetMessageCount(), 0u);
    EXPECT_EQ(mReassembly.GetBytesHeld(), 0u);
  }

  // Parts without a request id are never kept.
  EXPECT_EQ(Add(Part(Guid(), 0, 2, 10)), MessageReassembly::kOrphanDropped);
  EXPECT_EQ(mReassembly.GetMessageCount(), 0u);
}

TEST_F(MessageReassemblyTest, LimitsDropTheOldestSetsAndNeverTheArrivingOneForAnother) {
  TraceCapture traces("ZelCluster=5");
  // Part 0 and the later parts differ in header length.
  const size_t first = Cost(Part(Guid::CreateUnique(), 0, 3, 900));
  const size_t later = Cost(Part(Guid::CreateUnique(), 1, 3, 900));
  MessageReassembly::Limits limits;
  limits.maxMessages = 2;
  limits.maxBytesTotal = 3 * later;
  // One byte less than part 0 and a later part cost together, so a set can hold its first part but
  // never a second one.
  limits.maxBytesPerMessage = first + later - 1;
  MessageReassembly::SetLimitsForTesting(limits);

  std::vector<Guid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(Guid::CreateUnique());
    EXPECT_EQ(Add(Part(ids.back(), 0, 3, 900)), MessageReassembly::kPartStored);
  }
  // The third set pushed out ids[0], the oldest, which leaves ids[1] and ids[2].
  EXPECT_EQ(mReassembly.GetMessageCount(), 2u);
  EXPECT_EQ(traces.Count(ids[0].AsUTF8String() + " (too many partial messages)"), 1u);

  // A second part would make one message larger than allowed: that set goes.
  EXPECT_EQ(Add(Part(ids[1], 1, 3, 900)), MessageReassembly::kPartsBroken);
  EXPECT_EQ(traces.Count(ids[1].AsUTF8String() + " (message too large)"), 1u);
  EXPECT_EQ(mReassembly.GetMessageCount(), 1u);

  // Over the total, the older set makes room for the newer one.
  limits.maxBytesPerMessage = 10 * later;
  // Filling the total exactly is allowed: newer may hold first + later bytes, but only once ids[2]
  // is gone. The limit for one message is raised above so that the total is what decides here.
  limits.maxBytesTotal = first + later;
  MessageReassembly::SetLimitsForTesting(limits);
  const Guid newer = Guid::CreateUnique();
  EXPECT_EQ(Add(Part(newer, 0, 3, 900)), MessageReassembly::kPartStored);
  EXPECT_EQ(Add(Part(newer, 1, 3, 900)), MessageReassembly::kPartStored);
  EXPECT_EQ(traces.Count(ids[2].AsUTF8String() + " (partial messages hold too much)"), 1u);
  EXPECT_EQ(mReassembly.GetBytesHeld(), first + later);
  // With nothing older left, the set that would pass the total goes itself.
  EXPECT_EQ(Add(Part(newer, 2, 3, 900)), MessageReassembly::kPartsBroken);
  // Part 2 was the one that would have completed newer, so a completing part gets no exemption
  // from the total.
  EXPECT_EQ(mReassembly.GetMessageCount(), 0u);
  EXPECT_EQ(mReassembly.GetBytesHeld(), 0u);
}

TEST_F(MessageReassemblyTest, EachInstanceHoldsOnlyItsOwnSets) {
  MessageReassembly other;
  const Guid id = Guid::CreateUnique();
  EXPECT_EQ(Add(Part(id, 0, 2, 10)), MessageReassembly::kPartStored);
  // This is the other half of the same message: if the two instances shared their sets, it would
  // complete the message and not be reported as stored.
  ReadPart p = Read(Part(id, 1, 2, 10));
  EXPECT_EQ(other.Add(p.header, p.payloadOffset, p.bytes, id), MessageReassembly::kPartStored);
  EXPECT_EQ(mReassembly.GetMessageCount(), 1u);
  EXPECT_EQ(other.GetMessageCount(), 1u);
}

TEST(MessageReassemblyPartialVideoBufferCopier, StopsAtAGapOrAPartShorterThanItDeclares) {
  const Guid id = Guid::CreateUnique();
  auto part = [&](uint32_t n, int64_t extra) {
    VideoMessage m = Part(id, n, 3, 16);
    m.declaredExtra = extra;
    ReadPart r = Read(m);
    return MessageReassembly::PartialVideoBuffer{r.header, r.bytes, r.payloadOffset};
  };
  MessageReassembly::PartialVideoBufferCopier gap;
  gap(part(0, 0));
  // Part 1 is never given, so this call arrives where part 1 is due.
  gap(part(2, 0));
  EXPECT_TRUE(gap.mError);

  MessageReassembly::PartialVideoBufferCopier shortPart;
  // The header declares 17 payload bytes where only 16 follow, so the first part is already enough
  // to set the error.
  shortPart(part(0, 1));
  EXPECT_TRUE(shortPart.mError);

  // A copier whose output was reserved too small copies nothing past it.
  MessageReassembly::PartialVideoBufferCopier copier;
  copier.whole = std::make_shared<std::vector<uint8_t>>();
  // The length field, the header and 16 payload bytes cannot fit in 8. The size check below is an
  // upper bound, so it does not matter whether some bytes were copied before the error.
  copier.whole->reserve(8);
  copier(part(0, 0));
  EXPECT_TRUE(copier.mError);
  EXPECT_LE(copier.whole->size(), 8u);
}

}  // namespace
