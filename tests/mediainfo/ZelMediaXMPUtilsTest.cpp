/*
 * Checks hashing, reading and writing of XMP packets against fakes for the host and the
 * production. Hash tests run packets through TryHash or HashOf and compare the four words with
 * frozen values or with each other. The write table creates a production, queries its writer,
 * writes, and then looks at the result and id, the messages decoded by PostedMetadataMessages, and
 * what the production holds. Request ids come from one counter for the whole process, so the table
 * measures them relative to a reading of it; only the test that starts a second process can expect
 * a fixed first id.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "MediaInfoTestSupport.h"
#include "mediainfo/ZelMediaXMPUtils.h"
#include "olm/Station.h"
#include "ryhub/MetadataRequestID.h"
#include "support/HostFakes.h"
#include "support/TestSupport.h"
#include "support/XMPFixtures.h"
#include "tn/MediaMetaDataWriteCompleteMessage.h"

namespace {

using moxcore::utility::ImmutableString;
using zeltest::MakeHistoryPacket;
using zeltest::ReadXMPFixture;
using zeltest::ToBlob;
using Hash = std::array<uint32_t, 4>;
namespace XMP = ZelMedia::XMPUtils;

// Expected whenever no hash comes out, both for packets without one and for a source whose read
// fails.
constexpr Olm::Result kHashFailed = Olm::MakeResult(0xFFFFFFFFu);

// The host's media info as a metadata companion, answering reads with a
// fixed packet and result.
Olm::InterfaceRef<Tn::IMediaMetaData> FakeMetaData(Kw::BinaryData packet = {},
                                                   Olm::Result read = 0) {
  zeltest::FakeHostAnswers answers = zeltest::FakeAnswering(zeltest::kFakeMetaData);
  answers.metaDataPacket = std::move(packet);
  answers.metaDataRead = read;
  return Olm::InterfaceRef<Tn::IMediaMetaData>(
      zeltest::FakeHostMediaInfo::Create(std::move(answers)).Get());
}

// The downcast holds only for references made by FakeMetaData, whose object is a
// FakeHostMediaInfo.
zeltest::FakeHostMediaInfo* AsFake(const Olm::InterfaceRef<Tn::IMediaMetaData>& ref) {
  return static_cast<zeltest::FakeHostMediaInfo*>(ref.Get());
}

// Copies out into the raw array and back again whatever the result, so a call that writes nothing
// leaves out as it was, and a stray write on failure becomes visible to the caller.
Olm::Result TryHash(const std::string& packet, Hash& out, const std::string& part = "/metadata") {
  uint32_t raw[4] = {out[0], out[1], out[2], out[3]};
  Olm::Result r = XMP::ComputeXMPHash(ToBlob(packet), part, raw);
  out = {raw[0], raw[1], raw[2], raw[3]};
  return r;
}

// For packets that must hash. A failure is recorded without ending the test, and the zeros set
// here are returned if nothing was written.
Hash HashOf(const std::string& packet, const std::string& part = "/metadata") {
  Hash h{};
  EXPECT_EQ(TryHash(packet, h, part), Olm::kSuccess);
  return h;
}

// Frozen: the host stores these hashes with its projects.
const Hash kSavedMetadataHash = {0xff7e8b96u, 0x65c91d1bu, 0x21839bb8u, 0xc8c56500u};
const Hash kBareRDFHash = {0x8b27fe1du, 0x6a199d5au, 0xae8353c4u, 0x26b1578cu};

TEST(ZelMediaXMPUtilsTest, MetadataHashesAreFrozen) {
  EXPECT_EQ(HashOf(ReadXMPFixture("saved-metadata.xmp")), kSavedMetadataHash);
  EXPECT_EQ(HashOf(ReadXMPFixture("bare-rdf.xmp")), kBareRDFHash);
  // The hash is of the change id alone, not of the packet's bytes.
  EXPECT_EQ(HashOf(MakeHistoryPacket({{"saved", "xmp.iid:0002", "/metadata"}})),
            kSavedMetadataHash);
  // An empty part path is "/metadata".
  EXPECT_EQ(HashOf(ReadXMPFixture("saved-metadata.xmp"), ""), kSavedMetadataHash);
}

std::string HexWords(const Hash& h) {
  // Four words of eight hex digits, three spaces and the terminator take 36 bytes, so the text is
  // not cut.
  char line[40];
  std::snprintf(line, sizeof line, "%08x %08x %08x %08x", h[0], h[1], h[2], h[3]);
  return line;
}

// A process that has hashed nothing before gives the same hashes, and its
// first metadata request id is 1.
TEST(ZelMediaXMPUtilsTest, SecondProcessGivesTheSameHashes) {
  const std::string data = std::string(ZEL_SOURCE_DIR) + "/tests/data/xmp/";
  const std::string cmd = std::string(ZEL_BINARY_DIR) + "/peers/zel_xmp_hash_peer '" + data +
                          "saved-metadata.xmp' '" + data + "bare-rdf.xmp' '" + data +
                          "no-history.xmp' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  // A hash line is 35 characters and a newline, so one fgets call takes it whole; strcspn then
  // finds the length without the newline.
  char line[128];
  while (fgets(line, sizeof line, p)) lines.emplace_back(line, strcspn(line, "\n"));
  // The output is read to its end before closing, so the child is not cut off while writing.
  // pclose gives the wait status, which is 0 only after a normal exit with code 0.
  EXPECT_EQ(pclose(p), 0);
  // The lines follow the order of the arguments: two hashes, "none" for the packet without a
  // history, and last the request id.
  EXPECT_EQ(lines, (std::vector<std::string>{HexWords(kSavedMetadataHash), HexWords(kBareRDFHash),
                                             "none", "1"}));
}

TEST(ZelMediaXMPUtilsTest, HashFollowsSavesOfTheMetadataPartOnly) {
  std::vector<zeltest::HistoryEvent> history = {{"created", "i1"}, {"saved", "i2", "/metadata"}};
  const Hash before = HashOf(MakeHistoryPacket(history));
  // A save of another part adds a newer event, yet i2 stays the last change of "/metadata", so its
  // hash must not move. The save i4 below does change that part and must give a new hash.
  history.push_back({"saved", "i3", "/content"});
  EXPECT_EQ(HashOf(MakeHistoryPacket(history)), before);
  history.push_back({"saved", "i4", "/metadata"});
  const Hash after = HashOf(MakeHistoryPacket(history));
  EXPECT_NE(after, before);
  // The hash is the change id's: "/content" last changed with i3.
  EXPECT_EQ(HashOf(MakeHistoryPacket(history), "/content"),
            HashOf(MakeHistoryPacket({{"saved", "i3", "/content"}}), "/content"));
}

TEST(ZelMediaXMPUtilsTest, NoHashLeavesTheOutHashUntouched) {
  // Four different words, so that a write to just one of them, or a swap, would show.
  const Hash sentinel = {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu, 0xDDDDDDDDu};
  // The rows cover text that cannot be parsed as well as well-formed packets in which no event
  // gives an id. The last row passes its length because the packet begins with a zero byte, which
  // would end a plain C string at once.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"malformed", ReadXMPFixture("malformed.xmp")},
      {"DOCTYPE", ReadXMPFixture("doctype.xmp")},
      {"no history", ReadXMPFixture("no-history.xmp")},
      {"empty instance id", ReadXMPFixture("empty-instance-id.xmp")},
      {"no event counts", ReadXMPFixture("saved-sibling-prefix.xmp")},
      {"empty packet", ""},
      {"not XML", std::string("\x00\xff<x", 4)},
  };
  for (const auto& [name, packet] : rows) {
    SCOPED_TRACE(name);
    Hash h = sentinel;
    EXPECT_EQ(TryHash(packet, h), kHashFailed);
    EXPECT_EQ(h, sentinel);
  }
}

TEST(ZelMediaXMPUtilsTest, GetMetaDataHashReadsThroughTheSource) {
  auto source = FakeMetaData(ToBlob(ReadXMPFixture("saved-metadata.xmp")));
  uint32_t out[4] = {};
  // The empty part path stands for "/metadata" here too, hence the same frozen hash.
  EXPECT_EQ(XMP::GetMetaDataHash(source, out, ""), Olm::kSuccess);
  EXPECT_EQ((Hash{out[0], out[1], out[2], out[3]}), kSavedMetadataHash);
  EXPECT_EQ(AsFake(source)->LastCall(), "ReadMetaDatum(0,0,0,0)");

  // A failed read is not looked at: the empty packet has no hash.
  auto failing = FakeMetaData(ToBlob(ReadXMPFixture("saved-metadata.xmp")), Olm::kResultFailure);
  uint32_t untouched[4] = {7, 7, 7, 7};
  EXPECT_EQ(XMP::GetMetaDataHash(failing, untouched, "/metadata"), kHashFailed);
  EXPECT_EQ(untouched[0], 7u);

  // An empty source raises an exception instead of returning a result, so a caller that checks
  // only the result must make sure it has a source.
  EXPECT_THROW(XMP::GetMetaDataHash({}, out, ""), Olm::NullInterfaceException);
}

TEST(ZelMediaXMPUtilsTest, ReadingFromTheProduction) {
  const ImmutableString production("PROD-READ"), asset("LOC-READ");
  Kw::BinaryData packet = ToBlob("caller's");
  EXPECT_EQ(XMP::GetXMPFromProduction(asset, nullptr, packet), Olm::kResultFailure);
  EXPECT_EQ(packet, ToBlob("caller's"));

  // The second argument decides whether the production offers a metadata writer; reading works
  // without one.
  auto p = ZelCL::Testing::CreateProduction(production, false);
  // Success with nothing stored leaves the caller's packet as it was. The result alone therefore
  // does not tell whether a packet was read; a caller has to start with an empty one to find out.
  EXPECT_EQ(XMP::GetXMPFromProduction(asset, p, packet), Olm::kSuccess);
  EXPECT_EQ(packet, ToBlob("caller's"));

  ZelCL::Testing::SetAssetXMP(production, asset, "<packet/>");
  EXPECT_EQ(XMP::GetXMPFromProduction(asset, p, packet), Olm::kSuccess);
  EXPECT_EQ(packet, ToBlob("<packet/>"));
}

// One flat record for both message types, so that tests can compare them alike. A changed message
// leaves leading at -1, and target is kept only to compare addresses, not to be used after the
// message is gone.
struct Posted {
  std::string typeName;
  int32_t leading = -1;  // write-complete only
  std::set<int32_t> ids;
  Tn::IMediaMetaData* target = nullptr;
  bool flag = false;
  std::string from;
};

// The metadata messages the UI thread delivered, decoded.
class PostedMetadataMessages {
 public:
  std::vector<Posted> Take() {
    std::vector<Posted> out;
    for (const auto& m : mPosted.Take()) {
      Posted p;
      p.typeName = m.message.typeName;
      p.flag = m.flag;
      p.from = m.from.UTF8();
      // The message id is what tells the payload's type, so it is checked before each cast. A
      // message of another type is still returned, with its name but no ids, and so counts in the
      // size checks.
      if (m.message.id == Tn::MediaMetaDataWriteCompleteMessage::MessageID()) {
        auto* w = static_cast<Tn::MediaMetaDataWriteCompleteMessage*>(m.message.payload.get());
        p.leading = w->leading;
        p.ids = w->requestIDs;
        p.target = w->target.Get();
      } else if (m.message.id == Tn::MediaMetaDataChangedMessage::MessageID()) {
        auto* c = static_cast<Tn::MediaMetaDataChangedMessage*>(m.message.payload.get());
        p.ids = c->requestIDs;
        p.target = c->target.Get();
      }
      out.push_back(p);
    }
    return out;
  }

 private:
  zeltest::PostedMessages mPosted;
};

// kAbsent creates the production without a writer, while kRefusing creates it with one and makes
// its writes fail through the injected failures.
enum class Writer { kPresent, kAbsent, kRefusing };

// The fields up to packet are the input, the rest what must be seen afterwards. Storing and
// messages are separate columns because a write with an empty target stores the packet but posts
// nothing.
struct WriteRow {
  const char* name;
  bool withTarget;
  Writer writer;
  int32_t datumType;
  std::string packet;
  Olm::Result result;
  bool messages;  // write-complete then changed
  bool outIDWritten;
  bool stored;  // the production holds the packet afterwards
  bool unsupportedAssert;
};

TEST(ZelMediaXMPUtilsTest, WriteMetaDatumTable) {
  const std::string packet = ReadXMPFixture("saved-metadata.xmp");
  const Olm::Result kFail = Olm::kResultFailure;
  // Each later row changes one input of the first, so a failing row points to its cause.
  const std::vector<WriteRow> rows = {
      {"packet and target", true, Writer::kPresent, 0, packet, 0, true, true, true, false},
      {"empty target", false, Writer::kPresent, 0, packet, 0, false, false, true, false},
      {"empty packet", true, Writer::kPresent, 0, "", kFail, false, false, false, false},
      {"datum type 1", true, Writer::kPresent, 1, packet, kFail, false, false, false, true},
      {"no writer", true, Writer::kAbsent, 0, packet, kFail, false, false, false, false},
      {"refused write", true, Writer::kRefusing, 0, packet, kFail, false, false, false, false},
  };
  const ImmutableString station("xmp-test-station");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both names carry the row's number, which goes up only after the second use. With names of
    // its own, a row that must store nothing cannot find the packet of an earlier row.
    const ImmutableString production("PROD-W" + std::to_string(n));
    const ImmutableString asset("LOC-W" + std::to_string(n++));
    auto p = ZelCL::Testing::CreateProduction(production, row.writer != Writer::kAbsent);
    auto writer = ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(p);
    ZelCL::Testing::Failures failures;
    failures.metadataWriteFails = row.writer == Writer::kRefusing;
    ZelCL::Testing::SetFailures(failures);
    auto target = row.withTarget ? FakeMetaData() : Olm::InterfaceRef<Tn::IMediaMetaData>();

    // Both recorders are set up before the write, so that they see what it causes.
    zeltest::AssertionCapture assertions;
    PostedMetadataMessages posted;
    // Reading the counter takes an id itself. If this gives 10, the write takes 11 and the reading
    // after it gives 12, which is why the difference is 2 and the write's own id is before + 1.
    const int32_t before = Ryhub::GetNextMetadataRequestID();
    uint32_t outID = 0xFEEDu;
    Olm::Result r = XMP::WriteMetaDatum(station, target, writer, asset, row.datumType,
                                        ToBlob(row.packet), true, &outID);
    const int32_t after = Ryhub::GetNextMetadataRequestID();
    // The failures were set for the library as a whole, not for this production. They are cleared
    // before the checks because a failed ASSERT leaves the test at once and would otherwise leave
    // them on for later tests.
    ZelCL::Testing::SetFailures({});

    EXPECT_EQ(r, row.result);
    // Every call takes one id, also one that fails.
    ASSERT_EQ(after, before + 2);
    const int32_t id = before + 1;
    // With an empty target the write succeeds and still outID keeps its start value, so success is
    // no proof that an id was handed out.
    EXPECT_EQ(outID, row.outIDWritten ? static_cast<uint32_t>(id) : 0xFEEDu);

    auto messages = posted.Take();
    // The order counts: write-complete comes before changed, and both carry the same single id,
    // target, flag and sender.
    if (row.messages) {
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0].typeName, "Tn::MediaMetaDataWriteCompleteMessage");
      EXPECT_EQ(messages[0].leading, 0);
      EXPECT_EQ(messages[1].typeName, "Tn::MediaMetaDataChangedMessage");
      for (const auto& m : messages) {
        EXPECT_EQ(m.ids, std::set<int32_t>{id});
        EXPECT_EQ(m.target, target.Get());
        EXPECT_TRUE(m.flag);
        EXPECT_EQ(m.from, "xmp-test-station");
      }
    } else {
      EXPECT_TRUE(messages.empty());
    }

    // Read back from the production itself, not through the utilities under test. The text starts
    // empty, which is also what a row without a stored packet expects.
    std::string held;
    p->GetAssetXMP(held, asset);
    EXPECT_EQ(held, row.stored ? row.packet : std::string());

    // Only the unsupported datum type raises an assertion; the other failing rows report through
    // their result alone.
    EXPECT_EQ(assertions.CountMessage("WriteMetaDatum called with unsupported meta data type!"),
              row.unsupportedAssert ? 1u : 0u);
    if (row.unsupportedAssert) {
      EXPECT_EQ(assertions.Last().condition, "false");
      EXPECT_EQ(assertions.Last().function, "ZelMedia::XMPUtils::WriteMetaDatum");
    }
  }

  // A caller that wants no id passes none.
  auto p = ZelCL::Testing::CreateProduction(ImmutableString("PROD-WN"), true);
  PostedMetadataMessages posted;
  EXPECT_EQ(XMP::WriteMetaDatum(station, FakeMetaData(),
                                ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(p),
                                ImmutableString("LOC-WN"), 0, ToBlob(packet), false, nullptr),
            Olm::kSuccess);
  // Both messages are still sent: the null pointer only means that the caller does not learn the
  // id.
  EXPECT_EQ(posted.Take().size(), 2u);
}

TEST(ZelMediaXMPUtilsTest, WriteToProductionNeedsPacketLocatorAndWriter) {
  auto p = ZelCL::Testing::CreateProduction(ImmutableString("PROD-WX"), true);
  auto writer = ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(p);
  const auto packet = ToBlob("<x/>");
  const ImmutableString station("s"), asset("LOC-WX");
  PostedMetadataMessages posted;
  // Takes away one need at a time: the locator, the packet, then the writer. Each call is refused
  // with false, not with an exception.
  EXPECT_FALSE(XMP::WriteXMPToProduction(station, {}, writer, ImmutableString(), packet, 5, false));
  EXPECT_FALSE(XMP::WriteXMPToProduction(station, {}, writer, asset, {}, 5, false));
  EXPECT_FALSE(XMP::WriteXMPToProduction(station, {}, nullptr, asset, packet, 5, false));
  EXPECT_TRUE(posted.Take().empty());

  // The flag reaches the host as given, and the id is the caller's.
  auto target = FakeMetaData();
  EXPECT_TRUE(XMP::WriteXMPToProduction(station, target, writer, asset, packet, 5, false));
  auto messages = posted.Take();
  // Called directly, this function sends only write-complete. The changed message that follows in
  // the table comes with WriteMetaDatum.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].typeName, "Tn::MediaMetaDataWriteCompleteMessage");
  EXPECT_EQ(messages[0].ids, std::set<int32_t>{5});
  EXPECT_FALSE(messages[0].flag);
}

TEST(ZelMediaXMPUtilsTest, MessageIDsComeFromTheFixedTypeNames) {
  // The id is a hash of the full type name, namespace included, so changing that text changes the
  // id by which messages are recognised.
  EXPECT_EQ(Tn::MediaMetaDataWriteCompleteMessage::MessageID(),
            Olm::HashMessageTypeNameToMessageID("Tn::MediaMetaDataWriteCompleteMessage"));
  EXPECT_NE(Tn::MediaMetaDataWriteCompleteMessage::MessageID(),
            Tn::MediaMetaDataChangedMessage::MessageID());
}

}  // namespace
