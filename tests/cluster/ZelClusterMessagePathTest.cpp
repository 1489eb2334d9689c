/*
 * Feeds hand-built video and audio messages straight into a cluster that has no nodes, then checks
 * what reaches a recording source, what lands in the caches and what stays in the request table.
 * The usual path is to register a source under a request id, build the message bytes, pass them to
 * the cluster's receive call, then inspect the source's lists and the cluster's counters. Messages
 * in several parts add a middle stage, where parts are held until the set is whole, broken, over a
 * limit or too old. One last test sends its bytes from a simulator process instead, so delivery
 * has to be waited for there.
 */
#include <gtest/gtest.h>

#include "ClusterTestMessages.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "olm/DirectoryRegistry.h"
#include "zelcl/ZelCL.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;
using ZelMedia::ZelCluster;
namespace P = ZelMediaProtocol;

// Gives each test its own cluster and temporary documents folder. The folder override comes before
// the cluster is initialised, so that anything it places under that directory name goes to the
// temporary folder and tests don't see one another's cached frames.
class ZelClusterMessagePath : public ::testing::Test {
 protected:
  void SetUp() override {
    Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", mDocs.Path());
    ZelMedia::InitializeZelCluster({});
    mCluster = ZelCluster::GetInstance();
  }
  void TearDown() override {
    // The fixture's own reference goes first, so that it does not keep the instance alive across
    // termination.
    mCluster.reset();
    ZelMedia::TerminateZelCluster();
    // Limits are set through the class, not on one cluster, so they would outlast this one. Going
    // back to the defaults keeps the tiny limits of one test out of the next.
    ZelCluster::SetPartialLimitsForTesting({});
    Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
  }
  // The cluster gets a weak reference, so the caller must hold on to the returned source for as
  // long as the request should find it. The new request id comes back through the second argument.
  Olm::InterfaceRef<RecordingSource> Register(const P::RenderableSourceIdentifier& id,
                                              Guid& request) {
    auto s = RecordingSource::Create(id);
    request = Guid::CreateUnique();
    mCluster->AddRequest(s->GetWeakReference(), request);
    return s;
  }
  std::string Stored(const std::shared_ptr<Kw::DataCache>& cache, const Guid& key,
                     const char* sub = "8x6-4-32") {
    RecycledMemory::Ptr out;
    if (!cache || cache->Read(ImmutableString(key.AsUTF8String()), ImmutableString(sub), out) !=
                      Kw::kDataCacheReadCompleted)
      return "<none>";
    return std::string(out->GetData(), out->GetData() + out->GetSize());
  }
  TempDir mDocs;
  ZelCluster::Ptr mCluster;
};

TEST_F(ZelClusterMessagePath, SingleFramesAreStoredThenDeliveredAsViews) {
  Guid client = Guid::CreateUnique(), remote = Guid::CreateUnique();
  // The kind of source decides the cache key: a frame for an asset source is looked up under the
  // client id, one for a locator source under the remote id.
  for (bool byAsset : {true, false}) {
    Guid request;
    auto source = Register(byAsset ? AssetId() : LocatorId(), request);
    VideoMessage m;
    m.id = request;
    m.frames = {{client, remote}};
    m.payload = Payload(100, byAsset ? 1 : 2);
    auto bytes = m.Bytes();
    mCluster->OnProcessReceivedVideoMessage(nullptr, bytes);
    ASSERT_EQ(source->video.size(), 1u);
    EXPECT_EQ(source->video[0].bytes->GetData(), bytes->data());  // no copy
    // The entry is the entire message, header included, not just the 100 payload bytes.
    EXPECT_EQ(Stored(mCluster->GetVideoFrameCache(), byAsset ? client : remote),
              std::string(bytes->begin(), bytes->end()));
    // Delivery also takes the request out of the table.
    EXPECT_EQ(mCluster->GetRequestCount(), 0u);
  }
}

TEST_F(ZelClusterMessagePath, CancelledFramesAreStoredNotDelivered) {
  TraceCapture traces("ZelCluster=6");
  Guid client = Guid::CreateUnique(), gop = Guid::CreateUnique();
  VideoMessage m;
  // This id was never registered, which is how a request cancelled on the client looks when its
  // answer arrives. The frame is still worth caching.
  m.id = Guid::CreateUnique();
  m.frames = {{client, Guid::CreateUnique()}};
  m.payload = Payload(10, 3);
  mCluster->OnProcessReceivedVideoMessage(nullptr, m.Bytes());
  EXPECT_NE(Stored(mCluster->GetVideoFrameCache(), client), "<none>");
  EXPECT_EQ(traces.Count("Pending Request already canceled on client.", "ZelCluster", 6), 1u);

  // The second half has a live request and a GOP of eight frames. It is stored once, in the GOP
  // cache under the GOP's id, and is delivered as well.
  Guid request;
  auto source = Register(AssetId(), request);
  VideoMessage g;
  g.id = request;
  for (int i = 0; i < 8; ++i) g.frames.push_back({Guid::CreateUnique(), Guid::CreateUnique()});
  g.gop = gop;
  g.payload = Payload(64, 4);
  mCluster->OnProcessReceivedVideoMessage(nullptr, g.Bytes());
  EXPECT_NE(Stored(mCluster->GetVideoGOPCache(), gop), "<none>");
  EXPECT_EQ(source->video.size(), 1u);
}

TEST_F(ZelClusterMessagePath, PartsAssembleOnceInPartOrder) {
  TraceCapture traces("ZelCluster=6");
  Guid request, client = Guid::CreateUnique();
  auto source = Register(AssetId(), request);
  // Three parts are sent in the order 2, 0, 0, 1, so neither arrival order nor a simple count of
  // messages can give the right result.
  std::vector<VideoMessage> parts(3);
  std::vector<uint8_t> expectedPayload;
  for (uint32_t i = 0; i < 3; ++i) {
    parts[i].id = request;
    parts[i].parts = 3;
    parts[i].part = i;
    parts[i].frames = {{client, Guid::CreateUnique()}};
    // Payloads of 50, 51 and 52 bytes with different seeds make a swapped or repeated part show up
    // in the comparison below.
    parts[i].payload = Payload(50 + i, static_cast<uint8_t>(10 * i));
    expectedPayload.insert(expectedPayload.end(), parts[i].payload.begin(), parts[i].payload.end());
  }
  auto first = parts[0].Bytes();
  mCluster->OnProcessReceivedVideoMessage(nullptr, parts[2].Bytes());
  mCluster->OnProcessReceivedVideoMessage(nullptr, first);
  mCluster->OnProcessReceivedVideoMessage(nullptr, first);  // a duplicate is refused
  EXPECT_TRUE(source->video.empty());
  // Three messages have come in by now but just two different parts, so the set is incomplete and
  // the request must still be waiting.
  EXPECT_EQ(mCluster->GetRequestCount(), 1u);
  mCluster->OnProcessReceivedVideoMessage(nullptr, parts[1].Bytes());
  ASSERT_EQ(source->video.size(), 1u);
  auto whole = source->video[0].bytes;
  uint32_t n;
  // A message begins with four bytes holding the header length n. The assembled message is
  // expected to be the first 4 + n bytes of part 0 followed by the three payloads, 153 bytes
  // together; the headers of parts 1 and 2 do not appear in it.
  std::memcpy(&n, first->data(), 4);
  std::vector<uint8_t> expected(first->begin(), first->begin() + 4 + n);
  expected.insert(expected.end(), expectedPayload.begin(), expectedPayload.end());
  EXPECT_EQ(std::vector<uint8_t>(whole->GetData(), whole->GetData() + whole->GetSize()), expected);
  EXPECT_EQ(traces.Count("Assembled 3 buffers for request:"), 1u);
  EXPECT_NE(Stored(mCluster->GetVideoFrameCache(), client), "<none>");
  EXPECT_EQ(mCluster->GetPartialMessageCount(), 0u);
  // The duplicate arriving after completion starts no second delivery.
  mCluster->OnProcessReceivedVideoMessage(nullptr, first);
  EXPECT_EQ(source->video.size(), 1u);
}

TEST_F(ZelClusterMessagePath, BrokenPartSetsFailWithoutDelivery) {
  // Each row breaks a set differently. "gap" delivers three messages for a count of three, but
  // number 5 lies outside 0..2. "disagreeing counts" changes the total from 3 to 2 midway. The
  // last row fails on part 0 alone, as it declares 1 << 30 bytes more than it carries, without
  // waiting for part 1.
  struct Row {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> parts;  // (part, parts)
    int64_t extra;  // payload declared beyond what part 0 carries
  } rows[] = {
      {"gap", {{0, 3}, {1, 3}, {5, 3}}, 0},
      {"disagreeing counts", {{0, 3}, {1, 2}}, 0},
      {"declares more than it carries", {{0, 2}}, 1 << 30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TraceCapture traces("ZelCluster=5");
    Guid request;
    auto source = Register(AssetId(), request);
    for (auto [part, count] : r.parts) {
      VideoMessage m;
      m.id = request;
      m.part = part;
      m.parts = count;
      m.frames = {{Guid::CreateUnique(), Guid::CreateUnique()}};
      m.payload = Payload(20, 1);
      if (part == 0) m.declaredExtra = r.extra;
      mCluster->OnProcessReceivedVideoMessage(nullptr, m.Bytes());
    }
    EXPECT_TRUE(source->video.empty());
    // Both counters must return to zero, so a failed set gives back the bytes it was charged for
    // as well as its place in the count.
    EXPECT_EQ(mCluster->GetPartialMessageCount(), 0u);
    EXPECT_EQ(mCluster->GetPartialBytesHeld(), 0u);
    EXPECT_EQ(traces.Count("Failed to reassemble video buffer! Result:a0ea000a"), 1u);
    EXPECT_EQ(mCluster->GetRequestCount(), 1u);  // still registered
    // The failure leaves the request registered, and the next row expects a count of exactly one.
    mCluster->RemoveRequest(request);
  }
  // This part leaves its id unset and is not held. Parts with a unique id are held even when no
  // request is registered for them, as the next test relies on.
  VideoMessage orphan;
  orphan.parts = 2;
  orphan.payload = Payload(5, 1);
  mCluster->OnProcessReceivedVideoMessage(nullptr, orphan.Bytes());
  EXPECT_EQ(mCluster->GetPartialMessageCount(), 0u);
}

TEST_F(ZelClusterMessagePath, PartialMessagesStayWithinTheLimits) {
  TraceCapture traces("ZelCluster=5");
  ZelCluster::PartialLimits limits;
  // Five sets of one 900-byte part each go in. Three payloads make 2700 bytes and a fourth set
  // breaks the cap of three, so older sets have to go. The age of 100 seconds keeps expiry out of
  // this half.
  limits.maxMessages = 3;
  limits.maxBytesTotal = 4000;
  limits.maxBytesPerMessage = 2500;
  limits.maxAge = std::chrono::milliseconds(100000);
  ZelCluster::SetPartialLimitsForTesting(limits);
  std::vector<Guid> ids;
  for (int i = 0; i < 5; ++i) {
    VideoMessage m;
    m.id = Guid::CreateUnique();
    ids.push_back(m.id);
    m.parts = 2;
    m.payload = Payload(900, 1);
    mCluster->OnProcessReceivedVideoMessage(nullptr, m.Bytes());
    // Checked after each message, because the limits must hold at any moment and not just once the
    // burst is over.
    EXPECT_LE(mCluster->GetPartialBytesHeld(), limits.maxBytesTotal);
    EXPECT_LE(mCluster->GetPartialMessageCount(), limits.maxMessages);
  }
  // The first id came in earliest, so it is the one whose removal must be traced.
  EXPECT_GE(traces.Count("Dropping partial video message for request:" + ids[0].AsUTF8String()),
            1u);
  // Age: a set past its age goes when the next part arrives.
  limits.maxAge = std::chrono::milliseconds(0);
  // New limits take effect on the running cluster; it is not created again.
  ZelCluster::SetPartialLimitsForTesting(limits);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the clock move past the age
  VideoMessage next;
  next.id = Guid::CreateUnique();
  next.parts = 2;
  next.payload = Payload(10, 1);
  mCluster->OnProcessReceivedVideoMessage(nullptr, next.Bytes());
  // The older sets are swept when this part arrives, yet the set it starts survives that sweep
  // although its own allowed age is zero as well.
  EXPECT_EQ(mCluster->GetPartialMessageCount(), 1u);
  EXPECT_GE(traces.Count("(expired)"), 1u);
  // ... and on the cluster's timer when no part comes.
  EXPECT_TRUE(WaitUntil([&] { return mCluster->GetPartialMessageCount() == 0; }));
  EXPECT_EQ(mCluster->GetPartialBytesHeld(), 0u);
}

TEST_F(ZelClusterMessagePath, GOPIndexAndQualityOfServiceMessages) {
  Guid request;
  auto source = RecordingSource::Create(LocatorId());
  // The cluster fills in the request id here, unlike AddRequest, where the caller chooses it.
  // Whether an index is outstanding is asked by source identifier, not by that id.
  mCluster->AddOutstandingGOPIndexRequest(request, LocatorId(), source->GetWeakReference());
  EXPECT_TRUE(mCluster->HasOutstandingGOPIndexRequest(LocatorId()));
  VideoMessage m;
  m.id = request;
  m.type = P::kBinaryTransferSessionType_GOPIndex;
  m.qos.source = LocatorId();
  m.payload = Payload(40, 9);
  mCluster->OnProcessReceivedVideoMessage(nullptr, m.Bytes());
  ASSERT_EQ(source->gopIndex.size(), 1u);
  // An index reaches the source as its bare 40-byte payload. Frames and audio arrive as the whole
  // message with the header in front.
  EXPECT_EQ(std::vector<uint8_t>(source->gopIndex[0].bytes->GetData(),
                                 source->gopIndex[0].bytes->GetData() + 40),
            m.payload);
  EXPECT_FALSE(mCluster->HasOutstandingGOPIndexRequest(LocatorId()));
  EXPECT_EQ(mCluster->GetRequestCount(), 0u);

  Guid live;
  auto other = Register(AssetId(), live);
  VideoMessage q;
  q.type = P::kBinaryTransferSessionType_QualityOfService;
  // A report names its request inside the quality-of-service block. It is passed to that request's
  // source, but it is no answer, so the request stays registered.
  q.qos.requestID = live;
  q.qos.type = 1;
  mCluster->OnProcessReceivedVideoMessage(nullptr, q.Bytes());
  ASSERT_EQ(other->reports.size(), 1u);
  EXPECT_TRUE(other->reports[0].second);
  EXPECT_EQ(mCluster->GetRequestCount(), 1u);
}

TEST_F(ZelClusterMessagePath, DamagedSingleMessagesAreRefusedAndTheRequestWaits) {
  // Makes an edit that overwrites one header member just before the message is built. The key is
  // captured as a pointer, so it has to be a string literal or something that lives as long.
  auto set = [](const char* key, ser::VariantPtr value) {
    return [key, value](const ser::VariantPtr& h) { ser::AddToObject(h, key, value); };
  };
  // The payload is 100 bytes, and a declared size must match exactly: 60 is refused like
  // 1000000000. The value 4294967298 is 2^32 + 2, which would pass as a plausible 2 parts if it
  // were cut to 32 bits before the range check.
  struct Row {
    const char* name;
    std::function<void(const ser::VariantPtr&)> edit;
    const char* why;
  } rows[] = {
      {"payload beyond the bytes", set("payload", ser::MakeValue(uint64_t(1000000000))),
       "header.payload declares 1000000000 bytes, the message holds 100"},
      {"payload short of the bytes", set("payload", ser::MakeValue(uint64_t(60))),
       "header.payload declares 60 bytes, the message holds 100"},
      {"negative payload", set("payload", ser::MakeValue(int64_t(-5))),
       "header.payload: value -5 outside 0..4294967295"},
      {"no parts", set("parts", ser::MakeValue(uint64_t(0))), "header.parts is 0"},
      {"parts past 32 bits", set("parts", ser::MakeValue(uint64_t(4294967298ull))),
       "header.parts: value 4294967298 outside 0..4294967295"},
      {"part of a single message", set("part", ser::MakeValue(uint64_t(3))),
       "header.part 3 of a message in one part"},
      {"id of the wrong kind", set("id", ser::MakeValue(int64_t(7))),
       "header.id: member of the wrong kind"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Guid client = Guid::CreateUnique();
    TraceCapture traces("ZelCluster=5");
    AssertionCapture asserts;
    Guid request;
    auto source = Register(AssetId(), request);
    VideoMessage bad;
    bad.id = request;
    bad.frames = {{client, Guid::CreateUnique()}};
    bad.payload = Payload(100, 3);
    bad.editHeader = r.edit;
    mCluster->OnProcessReceivedVideoMessage(nullptr, bad.Bytes());
    EXPECT_EQ(traces.Count(r.why, "ZelCluster", 5), 1u);
    EXPECT_TRUE(source->video.empty());
    EXPECT_EQ(Stored(mCluster->GetVideoFrameCache(), client), "<none>");
    EXPECT_EQ(mCluster->GetPartialMessageCount(), 0u);
    ASSERT_EQ(mCluster->GetRequestCount(), 1u);
    // The node's good answer still completes the request.
    VideoMessage good = bad;
    // The copy brought the damaging edit along; without clearing it the second message would be
    // refused too.
    good.editHeader = nullptr;
    auto bytes = good.Bytes();
    mCluster->OnProcessReceivedVideoMessage(nullptr, bytes);
    ASSERT_EQ(source->video.size(), 1u);
    EXPECT_EQ(Stored(mCluster->GetVideoFrameCache(), client),
              std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(mCluster->GetRequestCount(), 0u);
  }
}

TEST_F(ZelClusterMessagePath, BadMessagesChangeNothing) {
  AssertionCapture asserts;
  mCluster->OnProcessReceivedVideoMessage(nullptr, std::make_shared<std::vector<uint8_t>>());
  EXPECT_EQ(asserts.Count(), 0u);
  // The length prefix claims 200 header bytes and two follow. The next one has a correct length of
  // 2, but its text is not JSON. With the audio call that makes three failures, while the empty
  // message above is dropped without an assertion.
  std::vector<uint8_t> overrun = {200, 0, 0, 0, '{', '}'};
  mCluster->OnProcessReceivedVideoMessage(nullptr, std::make_shared<std::vector<uint8_t>>(overrun));
  std::vector<uint8_t> garbage = {2, 0, 0, 0, '{', 'x'};
  mCluster->OnProcessReceivedVideoMessage(nullptr, std::make_shared<std::vector<uint8_t>>(garbage));
  mCluster->OnProcessReceivedAudioMessage(nullptr, std::make_shared<std::vector<uint8_t>>(garbage));
  EXPECT_EQ(asserts.CountCondition("result"), 3u);
}

// Builds an audio answer. A block is given as offset, size, block number and id, with the offset
// counted from the start of the payload; the last argument is the payload's length in bytes.
moxtransport::ByteVectorPtr AudioMessage(const Guid& id, int32_t type,
                                         std::vector<P::ZelMediaAudioBlockInfo> blocks,
                                         size_t payload) {
  P::ZelMediaAudioBinaryTransferResponseHeader h;
  h.mBinaryTransferResponseHeader.id = id;
  h.mBinaryTransferResponseHeader.mType = type;
  h.mPrefetchAudioResponseHeader.mAudioBlocks = std::move(blocks);
  auto text = ser::GetJSONUTF8String(*P::SerializeAudioBinaryTransferResponseHeader(h));
  auto p = Payload(payload, 5);
  return std::make_shared<std::vector<uint8_t>>(
      P::MakeBinaryTransferMessage(text, p.data(), p.size()));
}

TEST_F(ZelClusterMessagePath, AudioMessages) {
  TraceCapture traces("*=6");
  AssertionCapture asserts;
  Guid b0 = Guid::CreateUnique(), b1 = Guid::CreateUnique();
  auto audio = mCluster->GetAudioBufferCache();
  auto stored = [&](const Guid& g) { return Stored(audio, g, "0"); };
  {
    Guid request;
    auto source = Register(AssetId(), request);
    auto bytes = AudioMessage(request, 14, {{0, 10, 0, b0}, {10, 10, 1, b1}}, 20);
    mCluster->OnProcessReceivedAudioMessage(nullptr, bytes);
    ASSERT_EQ(source->audio.size(), 1u);
    EXPECT_EQ(source->audio[0].bytes->GetData(), bytes->data());
    // The whole message is filed under the first block's id, even though it carries two blocks.
    EXPECT_EQ(stored(b0), std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(mCluster->GetRequestCount(), 0u);
  }
  // The blocks' ids are placeholders, replaced in the loop. In the last row 0xFFFFFFF0 + 0x20
  // wraps to 16 in 32 bits, which is below 20 and would look valid, so the check has to add in a
  // wider type. In the row before it, 15 + 10 = 25 is plainly past 20.
  struct Row {
    const char* name;
    int32_t type;
    bool live;
    Olm::Result sourceResult;
    std::vector<P::ZelMediaAudioBlockInfo> blocks;
    size_t deliveries;
    const char* trace;
    const char* assertion;
  } rows[] = {
      {"cancelled",
       14,
       false,
       0,
       {{0, 10, 0, Guid()}},
       0,
       "Pending Request already canceled on client.",
       nullptr},
      {"type 12",
       12,
       true,
       0,
       {{0, 10, 0, Guid()}},
       0,
       "Transfer Session Type does not match.",
       nullptr},
      {"source fails",
       14,
       true,
       Olm::kResultFailure,
       {{0, 10, 0, Guid()}},
       1,
       nullptr,
       "Olm::ResultSucceeded(decoded)"},
      {"no blocks", 14, true, 0, {}, 1, nullptr, "blocks.size() > 0"},
      // Refused before the source sees them; the request waits for a good answer.
      {"past the payload",
       14,
       true,
       0,
       {{15, 10, 0, Guid()}},
       0,
       "audioHeader.blocks[0] (offset 15, size 10) lies outside the payload of 20 bytes",
       nullptr},
      {"wraps in 32 bits",
       14,
       true,
       0,
       {{0xFFFFFFF0u, 0x20, 0, Guid()}},
       0,
       "lies outside the payload",
       nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    traces.Clear();
    Guid block = Guid::CreateUnique();
    for (auto& b : r.blocks) b.id = block;
    Guid request;
    auto source = Register(AssetId(), request);
    source->result = r.sourceResult;
    if (!r.live) mCluster->RemoveRequest(request);
    // The assertion capture is shared by the rows, so rows that expect none compare with the count
    // taken here. Each expected condition text belongs to a single row, which is why counting one
    // below works.
    size_t before = asserts.Count();
    mCluster->OnProcessReceivedAudioMessage(nullptr, AudioMessage(request, r.type, r.blocks, 20));
    EXPECT_EQ(source->audio.size(), r.deliveries);
    // Nothing is cached in these rows, not even when the source was given the message and reported
    // failure.
    EXPECT_EQ(stored(block), "<none>");
    if (r.trace) {
      EXPECT_EQ(traces.Count(r.trace), 1u);
    }
    if (r.assertion) {
      EXPECT_EQ(asserts.CountCondition(r.assertion), 1u);
    } else {
      EXPECT_EQ(asserts.Count(), before);
    }
    EXPECT_EQ(traces.Count("Audio Binary Transfer: ", "Zel.QualityOfService.Audio", 6), 1u);
    // Picks the rows refused for a bad block range. Their request must still be there for a good
    // answer; the cancelled row has none, and the type 12 row is left unchecked.
    if (r.live && r.deliveries == 0 && r.type == 14) {
      EXPECT_EQ(mCluster->GetRequestCount(), 1u);
    }
    mCluster->RemoveRequest(request);
  }
}

TEST_F(ZelClusterMessagePath, RequestTableAndCancelAll) {
  auto a = RecordingSource::Create(AssetId());
  auto b = RecordingSource::Create(LocatorId());
  Guid id1 = Guid::CreateUnique(), id2 = Guid::CreateUnique(), id3 = Guid::CreateUnique();
  mCluster->AddRequest(b->GetWeakReference(), id1);
  // Adding an id again swaps its source, so all three entries now point to the first source. That
  // gives it three cancels below and the other none.
  mCluster->AddRequest(a->GetWeakReference(), id1);  // replaces
  mCluster->AddRequest(a->GetWeakReference(), id2);
  mCluster->AddRequest(a->GetWeakReference(), id3);
  EXPECT_EQ(mCluster->FindSource(id1).Get(), static_cast<ZelMedia::IZelMediaSource*>(a.Get()));
  mCluster->RemoveRequest(Guid::CreateUnique());
  ZelMedia::CancelAllRequests();
  EXPECT_EQ(a->cancels, 3);
  EXPECT_EQ(b->cancels, 0);
  EXPECT_EQ(mCluster->GetRequestCount(), 3u);  // sources remove their own
  // The table's weak references do not keep the source alive, so lookup finds nothing although the
  // entries remain.
  a.Reset();
  EXPECT_FALSE(mCluster->FindSource(id2));
  Guid g1, g2;
  mCluster->AddOutstandingGOPIndexRequest(g1, LocatorId(), b->GetWeakReference());
  mCluster->AddOutstandingGOPIndexRequest(g2, LocatorId(), b->GetWeakReference());
  EXPECT_NE(g1, g2);
  // Runs with three entries whose source is gone, and must leave the outstanding index request in
  // place.
  ZelMedia::CancelAllRequests();
  EXPECT_TRUE(mCluster->HasOutstandingGOPIndexRequest(LocatorId()));
}

TEST_F(ZelClusterMessagePath, QualityOfServiceRouting) {
  TraceCapture traces("*=6");
  auto info = RecordingMediaInfo::Create(mCluster, AssetId());
  Guid request;
  auto source = Register(AssetId(), request);
  P::ZelMediaQualityOfService toRequest;
  toRequest.requestID = request;
  toRequest.source = AssetId();
  toRequest.type = 3;
  mCluster->OnQualityOfService(toRequest);
  ASSERT_EQ(source->reports.size(), 1u);
  EXPECT_TRUE(source->reports[0].second);
  EXPECT_EQ(traces.Count("Quality of Service status:", "Zel.QualityOfService.Video", 6), 1u);
  EXPECT_EQ(traces.Count("Quality of Service status:", "Zel.QualityOfService.Audio", 6), 1u);
  P::ZelMediaQualityOfService unknown;
  unknown.requestID = Guid::CreateUnique();
  // A report for an id nobody registered must not reach the source that is listening for another
  // one.
  mCluster->OnQualityOfService(unknown);
  EXPECT_EQ(source->reports.size(), 1u);
}

TEST(ZelClusterMessagePathEndToEnd, FramesAndAudioArriveOverTheNodesSessions) {
  TempDir docs;
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", docs.Path());
  // Started before the simulator and shut down after the inner scope closes, so node, cluster and
  // sessions are gone by then.
  ZelCL::Initialize();
  {
    SimNode sim;
    ASSERT_TRUE(sim.Ok());
    ZelMedia::InitializeZelCluster({sim.Node()});
    auto cluster = ZelCluster::GetInstance();
    ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
    auto source = RecordingSource::Create(AssetId());
    Guid frameRequest = Guid::CreateUnique(), audioRequest = Guid::CreateUnique();
    cluster->AddRequest(source->GetWeakReference(), frameRequest);
    cluster->AddRequest(source->GetWeakReference(), audioRequest);
    Guid client = Guid::CreateUnique();
    VideoMessage m;
    m.id = frameRequest;
    m.frames = {{client, Guid::CreateUnique()}};
    m.payload = Payload(300 * 1024, 7);
    auto video = m.Bytes();
    ASSERT_TRUE(sim.SendRaw(12, *video));
    Guid block = Guid::CreateUnique();
    auto audio = AudioMessage(audioRequest, 14, {{0, 8, 0, block}}, 8);
    ASSERT_TRUE(sim.SendRaw(14, *audio));
    // Deliveries come in while the test waits, so the lists are read under the source's mutex.
    auto count = [&](auto& list) {
      std::lock_guard<std::mutex> lock(source->mMutex);
      return list.size();
    };
    ASSERT_TRUE(WaitUntil([&] { return count(source->video) == 1 && count(source->audio) == 1; }));
    EXPECT_EQ(source->video[0].bytes->GetSize(), video->size());
    EXPECT_TRUE(std::equal(video->begin(), video->end(), source->video[0].bytes->GetData()));
    // Waited for rather than checked once, because the source can see its data a moment before the
    // request leaves the table.
    EXPECT_TRUE(WaitUntil([&] { return cluster->GetRequestCount() == 0; }));
    RecycledMemory::Ptr out;
    EXPECT_EQ(cluster->GetVideoFrameCache()->Read(ImmutableString(client.AsUTF8String()),
                                                  ImmutableString("8x6-4-32"), out),
              Kw::kDataCacheReadCompleted);
    EXPECT_EQ(cluster->GetAudioBufferCache()->Read(ImmutableString(block.AsUTF8String()),
                                                   ImmutableString("0"), out),
              Kw::kDataCacheReadCompleted);
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  ZelCL::Shutdown();
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
}

}  // namespace
