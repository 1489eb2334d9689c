/*
 * Checks the two JSON path forms: one that holds a locator id, and one that holds a source
 * identifier with its description. Tables of texts go through the support check and the readers,
 * then written paths are read back and compared. The support check is stricter than the reader, so
 * a text can yield a complete record and still not count as a path.
 */
#include <gtest/gtest.h>

#include <string>

#include "mediainfo/ZelMediaPath.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/utility/UTF.h"

using namespace ZelMedia;
using moxcore::utility::ImmutableString;
using ZelMediaProtocol::RenderableSourceIdentifier;

namespace {

std::u16string U(const std::string& utf8) { return moxcore::utility::UTF8to16(utf8); }

// The data member is base64 text: "AQID" reads as the bytes 1, 2, 3 expected in the `located`
// record.
const char* const kLocated = R"({"source":{"locator":"DOC_STATE","data":"AQID"},"desc":"{}"})";

}  // namespace

// Rows with unsupported texts still state the record they read as. A leading blank, an empty desc
// or an ambiguous source keeps its fields, while a member of the wrong kind or bad base64 gives an
// entirely empty record.
TEST(ZelMediaPath, WhichTextsAreDescribedPaths) {
  const DescribedSourceIdentifier located{
      RenderableSourceIdentifier("DOC_STATE", Kw::BinaryData(std::vector<uint8_t>{1, 2, 3})), "{}"};
  const DescribedSourceIdentifier named{RenderableSourceIdentifier("p", "v", "a"), "{}"};
  struct Case {
    const char* what;
    std::string text;
    bool supported;
    DescribedSourceIdentifier record;  // what ReadDescribedSourceIdentifier gives
  } cases[] = {
      {"valid, bare", kLocated, true, located},
      {"valid, wrapped", std::string(R"({"SerializerWrappedObject":)") + kLocated + "}", true,
       located},
      {"asset-name form",
       R"({"source":{"asset":{"production":"p","version":"v","asset":"a"}},)"
       R"("desc":"{}"})",
       true, named},
      {"leading blank", std::string(" ") + kLocated, false, located},
      {"empty object", "{}", false, {}},
      {"empty text", "", false, {}},
      {"both forms",
       R"({"source":{"asset":{"production":"p","asset":"a"},"locator":"L"},"desc":"{}"})",
       false,
       {RenderableSourceIdentifier("p", "", "a", "L", Kw::BinaryData(), 0), "{}"}},
      {"neither form",
       R"({"source":{"streamGroup":2},"desc":"{}"})",
       false,
       {RenderableSourceIdentifier("", "", "", "", Kw::BinaryData(), 2), "{}"}},
      {"empty desc",
       R"({"source":{"locator":"L"},"desc":""})",
       false,
       {RenderableSourceIdentifier("L", Kw::BinaryData()), ""}},
      {"no desc",
       R"({"source":{"locator":"L"}})",
       false,
       {RenderableSourceIdentifier("L", Kw::BinaryData()), ""}},
      {"source of another kind", R"({"source":5,"desc":"{}"})", false, {}},
      {"desc of another kind", R"({"source":{"locator":"L"},"desc":{}})", false, {}},
      {"locator data not base64",
       R"({"source":{"locator":"L","data":"!*!"},"desc":"{}"})",
       false,
       {}},
      {"not JSON", "{source}", false, {}},
      {"locator form", R"({"locatorID":"DOC_STATE"})", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDescribedSourceIdentifierPath(U(c.text)), c.supported) << c.what;
    EXPECT_EQ(ReadDescribedSourceIdentifier(U(c.text)), c.record) << c.what;
  }
}

// Failure has no separate signal: a missing member, a wrong kind or a text that is not JSON reads
// as the empty id.
TEST(ZelMediaPath, LocatorIDReader) {
  struct Case {
    const char* what;
    std::string text;
    const char* id;
  } cases[] = {
      {"bare", R"({"locatorID":"DOC_STATE"})", "DOC_STATE"},
      {"wrapped", R"({"SerializerWrappedObject":{"locatorID":"DOC_STATE"}})", "DOC_STATE"},
      {"other kind", R"({"locatorID":5})", ""},
      {"absent", R"({"source":{"locator":"L"},"desc":"{}"})", ""},
      {"array root", R"(["locatorID"])", ""},
      {"a URL", "zelmedia://studio/a.mov", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadMediaLocatorID(U(c.text)), ImmutableString(c.id)) << c.what;
}

TEST(ZelMediaPath, WrittenPathsReadBack) {
  EXPECT_EQ(WriteMediaLocatorIDPath("DOC_STATE"), u"{\"locatorID\":\"DOC_STATE\"}");
  // The last id mixes a three-byte UTF-8 character with a quote and a backslash, so it needs both
  // the UTF-16 conversion and JSON escaping to survive.
  for (const char* id : {"DOC_STATE", "", "\xE6\x96\x87\"\\"})
    EXPECT_EQ(ReadMediaLocatorID(WriteMediaLocatorIDPath(ImmutableString(id))),
              ImmutableString(id));

  ZelMediaSourceDescription description;
  description.mStreamGroups = {{u"Main", 0, kStreamIndex_None}};
  description.mVideoStreams.resize(1);
  // This description is JSON text itself and is stored as a string inside the path's JSON, so its
  // quotes are escaped once more. The final check of the loop unpacks both layers.
  const ImmutableString desc(ToSerializerWrappedJSON(description));
  // One record per identification form. The locator data holds 0 and 255, so a zero byte must not
  // cut it short.
  for (const DescribedSourceIdentifier& id : {
           DescribedSourceIdentifier{RenderableSourceIdentifier("p", "v", "a", 3), desc},
           DescribedSourceIdentifier{
               RenderableSourceIdentifier("L", Kw::BinaryData(std::vector<uint8_t>{0, 255}), 1),
               desc},
       }) {
    const std::u16string path = WriteDescribedSourceIdentifierPath(id);
    // The brace has to come first, since a leading blank makes a path unsupported.
    EXPECT_EQ(path.front(), u'{');
    EXPECT_EQ(ReadDescribedSourceIdentifier(path), id);
    EXPECT_TRUE(IsDescribedSourceIdentifierPath(path));
    EXPECT_EQ(ReadZelMediaSourceDescriptionJSON(ReadDescribedSourceIdentifier(path).desc.UTF8()),
              description);
  }
}
