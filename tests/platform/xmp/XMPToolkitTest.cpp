#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/XMPFixtures.h"
#include "xmp/XMPToolkit.h"

namespace {

using zeltest::MakeHistoryPacket;
using zeltest::ReadXMPFixture;

std::string ChangeID(const std::string& packet, const std::vector<std::string>& parts) {
  xmpkit::Packet parsed(packet.data(), packet.size());
  xmpkit::DocumentOperations operations;
  operations.Open(parsed, "");
  return operations.GetPartChangeID(parts);
}

struct ChangeIDRow {
  const char* fixture;
  std::vector<std::string> parts;
  std::string expected;  // empty: no change id
};

// Stored metadata hashes are made from these answers: a row that changes
// here changes hashes the host has already kept.
TEST(XMPToolkitTest, PartChangeIDFollowsTheHistoryRule) {
  const std::vector<ChangeIDRow> rows = {
      {"saved-metadata.xmp", {"/metadata"}, "xmp.iid:0002"},
      // The newest event touched another part: the older created event counts.
      {"saved-content.xmp", {"/metadata"}, "xmp.iid:0001"},
      {"saved-content.xmp", {"/content"}, "xmp.iid:0002"},
      {"saved-root.xmp", {"/metadata"}, "xmp.iid:0003"},
      {"saved-metadata-dc.xmp", {"/metadata"}, "xmp.iid:0004"},
      {"saved-metadata.xmp", {"/"}, "xmp.iid:0002"},
      {"saved-no-changed.xmp", {"/metadata"}, "xmp.iid:0005"},
      {"saved-changed-list.xmp", {"/metadata"}, "xmp.iid:0006"},
      {"saved-content.xmp", {"/other", "/content"}, "xmp.iid:0002"},
      // "/metadatax" is a sibling of "/metadata", not a part of it.
      {"saved-sibling-prefix.xmp", {"/metadata"}, ""},
      {"created-only.xmp", {"/metadata"}, "xmp.iid:0001"},
      {"converted-only.xmp", {"/content"}, "xmp.iid:0008"},
      // Newest first: saved "/content" and "derived" are passed over.
      {"newest-does-not-count.xmp", {"/metadata"}, "xmp.iid:0009"},
      {"no-history.xmp", {"/metadata"}, ""},
      // The first event that counts has an empty id: no answer, no fallback.
      {"empty-instance-id.xmp", {"/metadata"}, ""},
      {"bare-rdf.xmp", {"/metadata"}, "xmp.iid:0013"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fixture + std::string(" ") + row.parts.front());
    EXPECT_EQ(ChangeID(ReadXMPFixture(row.fixture), row.parts), row.expected);
  }
}

TEST(XMPToolkitTest, EventFieldsAreFoundUnderAnyPrefixOfTheirNamespace) {
  EXPECT_EQ(ChangeID(MakeHistoryPacket({{"created", "a"}, {"saved", "b", "/metadata"}}, "ev"),
                     {"/metadata"}),
            "b");
  // An event of another namespace is no history event.
  EXPECT_EQ(ChangeID("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                     "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                     "rdf:about=\"\" xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
                     "xmlns:o=\"urn:other#\"><xmpMM:History><rdf:Seq><rdf:li "
                     "rdf:parseType=\"Resource\"><o:action>created</o:action><o:instanceID>x</"
                     "o:instanceID></rdf:li></rdf:Seq></xmpMM:History></rdf:Description></"
                     "rdf:RDF></x:xmpmeta>",
                     {"/metadata"}),
            "");
}

TEST(XMPToolkitTest, BadPacketsRaiseTheToolkitError) {
  for (const char* fixture : {"malformed.xmp", "doctype.xmp"}) {
    SCOPED_TRACE(fixture);
    const std::string packet = ReadXMPFixture(fixture);
    ASSERT_FALSE(packet.empty());
    EXPECT_THROW(xmpkit::Packet(packet.data(), packet.size()), xmpkit::ToolkitError);
  }
  xmpkit::DocumentOperations notOpen;
  EXPECT_THROW(notOpen.GetPartChangeID({"/metadata"}), xmpkit::ToolkitError);
}

TEST(XMPToolkitTest, NamespacesComeFromTheToolkit) {
  EXPECT_EQ(xmpkit::MediaManagementNamespaceURI(), "http://ns.adobe.com/xap/1.0/mm/");
  EXPECT_EQ(xmpkit::ResourceEventNamespaceURI(),
            "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#");
}

}  // namespace
