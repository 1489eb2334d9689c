/*
 * Feeds framed messages to the video and audio binary-transfer header readers and checks both what
 * they accept and how they refuse. A message is a size word N of four bytes, N bytes of JSON
 * header text, then the payload. ReadVideo and ReadAudio preload the outputs with marker values,
 * and ExpectRejections runs tables of bad messages through them to show that a refusal leaves
 * those markers alone. Reports installs itself as the assertion handler, so it has to exist before
 * the reader runs wherever reports are counted. The later tests cover defaults, round trips, split
 * messages and the key paths given in error texts.
 */
#include <gtest/gtest.h>

#include <optional>

#include "BinaryMessageBuilder.h"
#include "RecordTestSupport.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/ZelClusterConnectToServer.h"
#include "moxcore/debug/Assert.h"

using namespace ZelMediaProtocol;
using moxcore::utility::Guid;
using RecordTest::Frame;
using RecordTest::kGuidA;
using RecordTest::kGuidB;

namespace {

// Captures the assertion reports of one test.
class Reports {
 public:
  // The handler captures this, so the object must stay at one address while it is installed. Each
  // report overwrites the last one and raises the count, so a test can tell one report from
  // several.
  Reports() {
    moxcore::debug::SetAssertionHandler(
        [this](const moxcore::debug::AssertionReport& r) { mLast = r, ++mCount; });
  }
  // Removes the handler before the captured pointer dangles. It installs nullptr and does not
  // bring back an earlier handler, so two Reports objects must not overlap in lifetime.
  ~Reports() { moxcore::debug::SetAssertionHandler(nullptr); }
  int Count() const { return mCount; }
  // Dereferences an empty optional when no report has arrived since construction or Reset, so
  // callers must assert on Count() first.
  const moxcore::debug::AssertionReport& Last() const { return *mLast; }
  void Reset() { mCount = 0, mLast.reset(); }

 private:
  int mCount = 0;
  std::optional<moxcore::debug::AssertionReport> mLast;
};

// What a reader gives for one message.
template <class Header>
struct Outcome {
  bool ok;
  // After a successful read this is the index of the first payload byte, 4 + N. After a refusal it
  // still holds kUntouchedOffset.
  uint64_t offset;
  Header header;
};

// Far larger than the length of any message built in this file, so it cannot be confused with an
// offset the reader computed.
const uint64_t kUntouchedOffset = 0xDEADBEEF;

// Takes a raw pointer and size so that a null buffer, and a zero length with a non-null pointer,
// can both be passed. The vector overload below cannot express these reliably.
Outcome<ZelMediaVideoBinaryTransferResponseHeader> ReadVideo(const uint8_t* data, size_t size) {
  ZelMediaVideoBinaryTransferResponseHeader h;
  h.mBinaryTransferResponseHeader.part = 77;  // a sentinel the reader must not touch on failure
  uint64_t offset = kUntouchedOffset;
  bool ok = ZelCluster::ReadVideoBinaryTransferResponseHeader(data, size, offset, h);
  return {ok, offset, h};
}
Outcome<ZelMediaAudioBinaryTransferResponseHeader> ReadAudio(const uint8_t* data, size_t size) {
  ZelMediaAudioBinaryTransferResponseHeader h;
  // A default header has part 0, so 77 shows whether the reader wrote to the header at all.
  h.mBinaryTransferResponseHeader.part = 77;
  uint64_t offset = kUntouchedOffset;
  bool ok = ZelCluster::ReadAudioBinaryTransferResponseHeader(data, size, offset, h);
  return {ok, offset, h};
}
Outcome<ZelMediaVideoBinaryTransferResponseHeader> ReadVideo(const std::vector<uint8_t>& m) {
  return ReadVideo(m.data(), m.size());
}
Outcome<ZelMediaAudioBinaryTransferResponseHeader> ReadAudio(const std::vector<uint8_t>& m) {
  return ReadAudio(m.data(), m.size());
}

// Messages every reader must reject, with the kind of rejection.
enum class Reject { kSize, kProperty };
// The reason selects which report ExpectRejections looks for: kSize when the size word does not
// fit the message, kProperty when the header text fits but cannot be parsed or converted.
struct BadCase {
  const char* what;
  std::vector<uint8_t> message;
  Reject reject;
};

// The member argument is the key of the reader's own part, "videoHeader" or "audioHeader". The
// remaining cases concern framing and the common "header" object, so one table serves both
// readers.
std::vector<BadCase> BadMessages(const char* member) {
  const std::string m = member;
  auto text = [](const std::string& t) { return Frame(t); };
  // Frame("{}") is 4 + 2 = 6 bytes long, so a size word of 3 asks for 7 bytes, one more than there
  // are. The truncated case keeps a size word of 13 but has just 6 header bytes left after the cut
  // to 10.
  return {
      {"empty", {}, Reject::kSize},
      {"1 byte", {0}, Reject::kSize},
      {"3 bytes", {0, 0, 0}, Reject::kSize},
      {"N = length - 3", RecordTest::WithSizeWord(Frame("{}"), 3), Reject::kSize},
      {"N far past the end", RecordTest::WithSizeWord(Frame("{}"), 0xFFFFFFFFu), Reject::kSize},
      // 4 + N wraps to 1 in 32-bit arithmetic.
      {"N that wraps", RecordTest::WithSizeWord(Frame("{}"), 0xFFFFFFFDu), Reject::kSize},
      {"truncated", RecordTest::Truncated(Frame(R"({"header":{}})"), 10), Reject::kSize},
      {"not JSON", text("header"), Reject::kProperty},
      {"empty text", text(""), Reject::kProperty},
      {"cut JSON", text(R"({"header":{)"), Reject::kProperty},
      {"invalid UTF-8", text("{\"header\":{\"id\":\"\xff\xfe\"}}"), Reject::kProperty},
      {"root is an array", text("[]"), Reject::kProperty},
      {"header not an object", text(R"({"header":5})"), Reject::kProperty},
      {"part not an object", text(R"({")" + m + R"(":"x"})"), Reject::kProperty},
      {"type as text", text(R"({"header":{"type":"12"}})"), Reject::kProperty},
      {"type as double", text(R"({"header":{"type":12.0}})"), Reject::kProperty},
      {"qos not an object", text(R"({"header":{"qos":[]}})"), Reject::kProperty},
      {"qos source data not base64", text(R"({"header":{"qos":{"source":{"data":"@"}}}})"),
       Reject::kProperty},
      {"id as number", text(R"({"header":{"id":1}})"), Reject::kProperty},
      {"wrapped value not an object", text(R"({"SerializerWrappedObject":3})"), Reject::kProperty},
  };
}

std::vector<BadCase> BadVideoMessages() {
  auto cases = BadMessages("videoHeader");
  auto text = [](const std::string& t) { return Frame(t); };
  // A frame is an array of exactly two GUID texts. These cases break the count with none, one and
  // three elements, and the kind with two numbers.
  cases.push_back({"frames []", text(R"({"videoHeader":{"frames":[[]]}})"), Reject::kProperty});
  cases.push_back({"frames [a]", text(R"({"videoHeader":{"frames":[["a"]]}})"), Reject::kProperty});
  cases.push_back(
      {"frames [1,2]", text(R"({"videoHeader":{"frames":[[1,2]]}})"), Reject::kProperty});
  cases.push_back({"frames of three", text(R"({"videoHeader":{"frames":[["a","b","c"]]}})"),
                   Reject::kProperty});
  cases.push_back(
      {"quality as text", text(R"({"videoHeader":{"quality":"4"}})"), Reject::kProperty});
  return cases;
}

std::vector<BadCase> BadAudioMessages() {
  auto cases = BadMessages("audioHeader");
  auto text = [](const std::string& t) { return Frame(t); };
  cases.push_back(
      {"blocks not an array", text(R"({"audioHeader":{"blocks":{}}})"), Reject::kProperty});
  cases.push_back(
      {"block not an object", text(R"({"audioHeader":{"blocks":[7]}})"), Reject::kProperty});
  // The array and the block are well formed here, so the reader has to descend to a single field
  // of one block to find the fault.
  cases.push_back({"block offset as text", text(R"({"audioHeader":{"blocks":[{"offset":"0"}]}})"),
                   Reject::kProperty});
  return cases;
}

// Read is any callable taking a pointer and a size and returning an Outcome. The kind must be
// "Video" or "Audio", because the expected function name and message texts are put together from
// it.
template <class Read>
void ExpectRejections(const std::vector<BadCase>& cases, Read read, const std::string& kind) {
  Reports reports;
  const std::string fn = "ZelCluster::Read" + kind + "BinaryTransferResponseHeader";
  const std::string lower = kind == "Video" ? "video" : "audio";
  for (const auto& c : cases) {
    // Clears the previous case's report, so a count of 1 below belongs to this message alone.
    reports.Reset();
    static const uint8_t kNothing = 0;  // a zero-length message that is not a null buffer
    // An empty vector may return null from data(), which would run into the null-buffer check and
    // its different message instead of the size check.
    auto out = read(c.message.empty() ? &kNothing : c.message.data(), c.message.size());
    EXPECT_FALSE(out.ok) << c.what;
    EXPECT_EQ(out.offset, kUntouchedOffset) << c.what;
    EXPECT_EQ(out.header.mBinaryTransferResponseHeader.part, 77u) << c.what;
    // An assertion and not an expectation, because Last() needs a stored report. A failure leaves
    // the function and skips the remaining cases.
    ASSERT_EQ(reports.Count(), 1) << c.what;
    EXPECT_EQ(reports.Last().function, fn);
    if (c.reject == Reject::kSize) {
      EXPECT_EQ(reports.Last().message, "Failed to read " + lower +
                                            " binary transfer response header due to a wrong "
                                            "header size")
          << c.what;
    } else {
      // Skipping the four bytes of the size word gives back the header text. This relies on the
      // kProperty cases carrying no payload, otherwise the payload would end up in the expected
      // message.
      const std::string text(c.message.begin() + 4, c.message.end());
      const std::string& msg = reports.Last().message;
      EXPECT_EQ(reports.Last().condition, "false") << c.what;
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(msg.rfind(fn + ": Property Error: ", 0), 0u) << msg;
      const std::string tail = ". Failed to deserialize " + lower +
                               " binary transfer response header from string: " + text;
      // The head and the tail of the message are fixed, while the parser's own detail between them
      // is left open. The size comparison comes first because the unsigned subtraction would wrap
      // for a message shorter than the tail.
      EXPECT_TRUE(msg.size() >= tail.size() &&
                  msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
          << c.what << ": " << msg;
    }
  }
  // A null buffer.
  reports.Reset();
  // The size of 100 would pass for a plausible message, so the refusal has to come from the
  // pointer itself, before the size word is read.
  auto out = read(nullptr, 100);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.offset, kUntouchedOffset);
  ASSERT_EQ(reports.Count(), 1);
  EXPECT_EQ(reports.Last().condition, "inBuffer");
  EXPECT_EQ(reports.Last().message,
            fn + ": Failed to read " + lower +
                " binary transfer response header because the buffer is NULL!");
}

}  // namespace

TEST(BinaryTransferHeaders, VideoReaderRejectsWithoutTouchingItsOutputs) {
  // ReadVideo is overloaded, so its bare name cannot be deduced as a template argument; the lambda
  // picks the pointer and size form.
  ExpectRejections(
      BadVideoMessages(), [](const uint8_t* d, size_t n) { return ReadVideo(d, n); }, "Video");
}

TEST(BinaryTransferHeaders, AudioReaderRejectsWithoutTouchingItsOutputs) {
  ExpectRejections(
      BadAudioMessages(), [](const uint8_t* d, size_t n) { return ReadAudio(d, n); }, "Audio");
}

TEST(BinaryTransferHeaders, AcceptedMessagesAndTheirDefaults) {
  // Lives through the whole test, so the zero count at the end covers each accepted message.
  Reports reports;
  // N = length - 4: accepted, empty payload, offset at the end.
  auto m = Frame("{}");
  auto v = ReadVideo(m);
  ASSERT_TRUE(v.ok);
  // The message is 6 bytes long and N is 2, so the offset is 6, one past the last byte.
  EXPECT_EQ(v.offset, m.size());
  const auto& c = v.header.mBinaryTransferResponseHeader;
  EXPECT_TRUE(c.id.IsNull());
  EXPECT_EQ(c.mType, 0);
  EXPECT_EQ(c.parts, 1u);
  // ReadVideo had set this to 77, so a zero shows that a successful read replaces the header and
  // does not merge into the old one.
  EXPECT_EQ(c.part, 0u);
  EXPECT_EQ(c.payload, 0u);
  EXPECT_EQ(c.qos, ZelMediaQualityOfService());
  // With no quality object at all the defaults 4 and 32 stay. A quality object that is present but
  // lacks these keys gives 0 and 0, as the first case of the table below expects.
  EXPECT_EQ(v.header.mRenderVideoResponseHeader.quality, RenderVideoQuality(4, 32, 0, 0));
  EXPECT_TRUE(v.header.mRenderVideoResponseHeader.frames.empty());

  // The size word is little-endian: 10 00 00 00 announces 16 header bytes.
  std::vector<uint8_t> sixteen = {0x10, 0, 0, 0};
  // The JSON has 13 characters and the three trailing spaces bring it to 16, so whitespace after
  // the root object must be accepted as part of the header.
  for (char ch : std::string(R"({"header":{}}   )")) sixteen.push_back(static_cast<uint8_t>(ch));
  // One payload byte at index 20, directly behind the 4 + 16 bytes of size word and header.
  sixteen.push_back(0xAB);
  auto s = ReadAudio(sixteen);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.offset, 20u);

  struct Case {
    const char* what;
    std::string text;
    ZelMediaVideoBinaryTransferResponseHeader expected;
  };
  ZelMediaVideoBinaryTransferResponseHeader wh;
  wh.mRenderVideoResponseHeader.quality = RenderVideoQuality(0, 0, 1280, 720);
  ZelMediaVideoBinaryTransferResponseHeader typed;
  typed.mBinaryTransferResponseHeader.mType = 10;
  typed.mBinaryTransferResponseHeader.id = kGuidA;
  typed.mBinaryTransferResponseHeader.qos.onlineStatus = 100;  // a present {} reads online
  typed.mRenderVideoResponseHeader.frames = {{kGuidA, kGuidB}};
  typed.mRenderVideoResponseHeader.mGOPIdentifier = kGuidB;
  const std::string typedText = R"({"header":{"id":")" + kGuidA.AsUTF8String() +
                                R"(","type":10,"qos":{}},"videoHeader":{"frames":[[")" +
                                kGuidA.AsUTF8String() + R"(",")" + kGuidB.AsUTF8String() +
                                R"("]],"gopid":")" + kGuidB.AsUTF8String() + R"("}})";
  // In the wrapper case the outer header says type 12 while the expected header has 10, so any
  // mixing of the two levels would show.
  Case cases[] = {
      {"quality with only w and h", R"({"videoHeader":{"quality":{"w":1280,"h":720}}})", wh},
      {"bare", typedText, typed},
      {"wrapped", R"({"SerializerWrappedObject":)" + typedText + "}", typed},
      {"wrapper wins over other members",
       R"({"header":{"type":12},"SerializerWrappedObject":)" + typedText + "}", typed},
      {"extra members ignored",
       R"({"extra":[1,{"x":null}],"header":{"more":"yes","id":")" + kGuidA.AsUTF8String() +
           R"(","type":10,"qos":{}},"videoHeader":{"frames":[[")" + kGuidA.AsUTF8String() +
           R"(",")" + kGuidB.AsUTF8String() + R"("]],"gopid":")" + kGuidB.AsUTF8String() +
           R"(","w":1}})",
       typed},
  };
  for (const auto& k : cases) {
    // Three payload bytes keep the end of the header apart from the end of the message, so an
    // offset taken from the message length would fail.
    auto out = ReadVideo(Frame(k.text, {1, 2, 3}));
    ASSERT_TRUE(out.ok) << k.what;
    EXPECT_EQ(out.offset, 4 + k.text.size()) << k.what;
    EXPECT_TRUE(out.header == k.expected) << k.what;
  }
  EXPECT_EQ(reports.Count(), 0);
}

TEST(BinaryTransferHeaders, AudioHeaderWrittenByTheLibraryReadsBack) {
  ZelMediaAudioBinaryTransferResponseHeader h;
  h.mBinaryTransferResponseHeader.mType = kBinaryTransferSessionType_Audio;
  // Both status arguments are 100, yet the text below holds just requestStatus. An online status
  // of 100 can be left out because a qos object without it reads back as 100.
  h.mBinaryTransferResponseHeader.qos = ZelMediaQualityOfService(kGuidA, 100, 100, 2);
  h.mPrefetchAudioResponseHeader.channels = 2;
  h.mPrefetchAudioResponseHeader.size = 1024;
  // Each block gives offset, size, block number and id. The second starts at 3 because the first
  // covers bytes 0 to 2, and together they span the five payload bytes.
  h.mPrefetchAudioResponseHeader.mAudioBlocks = {{0, 3, 7, kGuidA}, {3, 2, 8, kGuidB}};
  const std::string text = ToSerializerWrappedJSON(h);
  // A zero id and the single-part defaults are left out; nothing is wrapped.
  EXPECT_EQ(text,
            R"({"audioHeader":{"blocks":[{"block":7,"id":")" + kGuidA.AsUTF8String() +
                R"(","offset":0,"size":3},{"block":8,"id":")" + kGuidB.AsUTF8String() +
                R"(","offset":3,"size":2}],"channels":2,"size":1024},"header":{"qos":{"id":")" +
                kGuidA.AsUTF8String() + R"(","requestStatus":100,"type":2},"type":14}})");

  const std::vector<uint8_t> payload = {10, 11, 12, 20, 21};
  auto message = Frame(text, payload);
  auto out = ReadAudio(message);
  ASSERT_TRUE(out.ok);
  EXPECT_TRUE(out.header == h);
  // A block's offset counts from the first payload byte, at 4 + N.
  EXPECT_EQ(out.offset, 4 + text.size());
  const auto& b = out.header.mPrefetchAudioResponseHeader.mAudioBlocks[1];
  // The second block has offset 3, so this reads the fourth payload byte, which is 20.
  EXPECT_EQ(message[out.offset + b.offset], 20);

  // Set values of the common part are written and read back.
  h.mBinaryTransferResponseHeader.id = kGuidB;
  h.mBinaryTransferResponseHeader.payload = 5;
  // Zero differs from the default of 1, so it has to be written. A writer that left out zeros
  // would make this read back as 1.
  h.mBinaryTransferResponseHeader.parts = 0;
  h.mBinaryTransferResponseHeader.part = 2;
  auto again = ReadAudio(Frame(ToSerializerWrappedJSON(h), payload));
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.header == h);
}

TEST(BinaryTransferHeaders, EachPartOfASplitVideoMessageReadsItsOwnPart) {
  auto header = RecordTest::TypicalVideoHeader();
  std::vector<uint8_t> payload(1000);
  // The values repeat after 256 bytes, which does not divide the chunk length of 334, so swapped
  // or shifted parts would change the joined result.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  // The chunk is (1000 + 2) / 3 = 334 bytes, which gives parts of 334, 334 and 332 bytes.
  auto parts = RecordTest::SplitVideoMessage(header, payload, 3);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<uint8_t> joined;
  for (uint32_t p = 0; p < 3; ++p) {
    auto out = ReadVideo(parts[p]);
    ASSERT_TRUE(out.ok);
    const auto& c = out.header.mBinaryTransferResponseHeader;
    EXPECT_EQ(c.id, header.mBinaryTransferResponseHeader.id);
    EXPECT_EQ(c.mType, 12);
    EXPECT_EQ(c.qos, header.mBinaryTransferResponseHeader.qos);
    EXPECT_TRUE(out.header.mRenderVideoResponseHeader == header.mRenderVideoResponseHeader);
    EXPECT_EQ(c.parts, 3u);
    EXPECT_EQ(c.part, p);
    // The payload count describes this part and not the whole: 332 for the last one. The 262144 of
    // the typical header must have been replaced.
    EXPECT_EQ(c.payload, parts[p].size() - out.offset);
    joined.insert(joined.end(), parts[p].begin() + out.offset, parts[p].end());
  }
  EXPECT_EQ(joined, payload);
}

namespace {

// A peer's mistake is reported by the key path of the member at fault.
TEST(BinaryTransferHeaders, UnreadableMembersAreNamedByTheirPath) {
  Reports reports;
  // Paths join keys with dots and give array positions from zero. In the third row the error names
  // the second block's offset, so the odd id text in the first block does not stop the read.
  // 4294967296 is one more than a 32-bit unsigned value can hold.
  const struct {
    const char* header;
    const char* why;
  } rows[] = {
      {R"({"header": {"qos": {"type": "video"}}})", "header.qos.type: member of the wrong kind"},
      {R"({"header": {"part": -1}})", "header.part: value -1 outside 0..4294967295"},
      {R"({"audioHeader": {"blocks": [{"id": "x"}, {"offset": 4294967296}]}})",
       "audioHeader.blocks[1].offset: value 4294967296 outside 0..4294967295"},
      {R"({"audioHeader": {"blocks": [{}, 3]}})",
       "audioHeader.blocks[1]: member of the wrong kind"},
  };
  for (const auto& r : rows) {
    auto message = Frame(r.header);
    uint64_t offset = 0;
    ZelMediaAudioBinaryTransferResponseHeader header;
    std::string why;
    // This overload also hands the reason back as text, without the reader's name or the header
    // text around it.
    EXPECT_FALSE(ZelCluster::ReadAudioBinaryTransferResponseHeader(message.data(), message.size(),
                                                                   offset, header, why));
    EXPECT_EQ(why, r.why) << r.header;
  }
  // One report for each of the four rows: asking for the reason does not silence the assertion.
  EXPECT_EQ(reports.Count(), 4);
  // Caught by hand because the text of the error is checked as well as its type. ADD_FAILURE
  // covers the case where nothing is thrown.
  try {
    ReadConnectToServerReply(*moxcore::serialization::JSONParse(R"({"value": {"clientID": 5}})"));
    ADD_FAILURE() << "no error";
  } catch (const WireFieldError& e) {
    EXPECT_STREQ(e.what(), "value.clientID: member of the wrong kind");
  }
}

}  // namespace
