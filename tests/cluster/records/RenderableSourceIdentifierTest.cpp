/*
 * Checks an identifier that names a media source either by asset name (production, version, asset)
 * or by locator with optional data and a stream group. The tests cover validity, JSON and text
 * forms, hashes and ordering. Hashes are checked three ways: against a recomputation from their
 * pieces, against a frozen table, and against the output of a separate process given the same
 * inputs. Hash, order and equality do not look at the same fields, so a change to one has to be
 * weighed against the others.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "RecordTestSupport.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "moxcore/debug/Assert.h"
#include "olm/MixHash.h"

using namespace ZelMediaProtocol;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using RecordTest::Json;
using RecordTest::Parse;

namespace {

RenderableSourceIdentifier Named(const char* p, const char* v, const char* a, uint32_t sg = 0) {
  return RenderableSourceIdentifier(p, v, a, sg);
}
RenderableSourceIdentifier Located(const char* l, std::vector<uint8_t> data = {}, uint32_t sg = 0) {
  return RenderableSourceIdentifier(l, Kw::BinaryData(std::move(data)), sg);
}
RenderableSourceIdentifier Read(const std::string& text) {
  return DeserializeRenderableSourceIdentifier(*Parse(text));
}

}  // namespace

TEST(RenderableSourceIdentifier, FormsAndValidity) {
  // An identifier is valid when exactly one form is set, and the version plays no part in that.
  // The version counts as valid when exactly one of version and locator is set: "p", "v", "a"
  // passes, and adding the locator "L" makes it fail. An asset name needs both production and
  // asset.
  struct Case {
    const char* what;
    RenderableSourceIdentifier id;
    bool hasAssetName, hasLocator, validVersion, valid;
  } cases[] = {
      {"default", {}, false, false, false, false},
      {"asset name with version", Named("p", "v", "a"), true, false, true, true},
      {"asset name without version", Named("p", "", "a"), true, false, false, true},
      {"production only", Named("p", "v", ""), false, false, true, false},
      {"locator", Located("L"), false, true, true, true},
      {"both forms, no version", {"p", "", "a", "L", {}, 0}, true, true, true, false},
      {"both forms with version", {"p", "v", "a", "L", {}, 0}, true, true, false, false},
      {"version only", Named("", "v", ""), false, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.HasAssetName(), c.hasAssetName) << c.what;
    EXPECT_EQ(c.id.HasMediaLocatorID(), c.hasLocator) << c.what;
    EXPECT_EQ(c.id.HasValidVersion(), c.validVersion) << c.what;
    EXPECT_EQ(c.id.IsValid(), c.valid) << c.what;
  }
}

TEST(RenderableSourceIdentifier, JsonFormWritesOnlyWhatIsSetAndReadsBack) {
  // A stream group of 0, empty data and an empty locator are left out, but an asset object carries
  // all three of its keys, even an empty version. Each text is also read back, so what is left out
  // must equal the default.
  struct Case {
    RenderableSourceIdentifier id;
    std::string json;
  } cases[] = {
      {{}, "{}"},
      {Named("p", "v", "a"), R"({"asset":{"asset":"a","production":"p","version":"v"}})"},
      {Named("p", "", "a", 3),
       R"({"asset":{"asset":"a","production":"p","version":""},"streamGroup":3})"},
      {Located("L"), R"({"locator":"L"})"},
      {Located("L", {1, 2, 3}, 4294967295u),
       R"({"data":"AQID","locator":"L","streamGroup":4294967295})"},
      {{"p", "v", "a", "L", Kw::BinaryData(std::vector<uint8_t>{0xFF}), 1},
       R"({"asset":{"asset":"a","production":"p","version":"v"},"data":"/w==","locator":"L","streamGroup":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(ToVariant(c.id)), c.json);
    EXPECT_EQ(Read(c.json), c.id) << c.json;
  }
  const ZelCL::AssetName name{"p", "v", "a"};
  EXPECT_EQ(RenderableSourceIdentifier(name, 2), Named("p", "v", "a", 2));
  EXPECT_EQ(Named("p", "v", "a").GetAssetName(), name);
  EXPECT_EQ(Json(SerializeAssetName(name)), R"({"asset":"a","production":"p","version":"v"})");
  // Inside the asset object each key is plain: what is absent reads empty.
  EXPECT_EQ(Read(R"({"asset":{"production":"p"}})"), Named("p", "", ""));
  // The -1 is reduced to 32 bits and becomes 4294967295.
  EXPECT_EQ(Read(R"({"asset":{}, "streamGroup":-1})"), Named("", "", "", 0xFFFFFFFFu));
}

TEST(RenderableSourceIdentifier, KeyedReadersAndWrongKinds) {
  auto o = Parse(R"({"source":{"locator":"L"},"other":1})");
  EXPECT_EQ(GetRenderableSourceIdentifierInObject(o, "source"), Located("L"));
  EXPECT_EQ(GetRenderableSourceIdentifierInObject(o, "missing"), RenderableSourceIdentifier());
  RenderableSourceIdentifier kept = Named("p", "v", "a");
  // With a target passed in, a missing key leaves the target as it was; the two-argument form
  // above returns a default identifier instead.
  GetRenderableSourceIdentifierInObject(o, "missing", kept);
  EXPECT_EQ(kept, Named("p", "v", "a"));
  EXPECT_THROW(GetRenderableSourceIdentifierInObject(o, "other"), boost::bad_any_cast);

  for (const char* text :
       {R"({"asset":5})", R"({"asset":null})", R"({"asset":{"asset":1}})", R"({"locator":3})",
        R"({"streamGroup":"1"})", R"({"streamGroup":1.5})", "[]"})
    EXPECT_THROW(Read(text), boost::bad_any_cast) << text;
  // The value is a string, so its kind is right and only its content is wrong. That raises a
  // contract violation and not bad_any_cast, and a caller that handles one will not see the other.
  EXPECT_THROW(Read(R"({"data":"not base64!"})"), moxcore::debug::ContractViolation);
}

TEST(RenderableSourceIdentifier, TextForms) {
  EXPECT_EQ(RenderableSourceIdentifier().AsString(), u"");
  EXPECT_EQ(Located("loc-1", {9}, 2).AsString(), u"loc-1");
  // The quote inside the production name shows that the text form is escaped as JSON and not just
  // joined together.
  const auto named = Named("p\"", "v", "a");
  EXPECT_EQ(named.AsUTF8String(), R"({"asset":"a","production":"p\"","version":"v"})");
  EXPECT_EQ(moxcore::utility::UTF16to8(named.AsString()), named.AsUTF8String());

  std::ostringstream os;
  os << named << "|" << Located("L");
  EXPECT_EQ(os.str(), named.AsUTF8String() + "|L");
  moxcore::oUTF8StringStream u8;
  u8 << "x:" << named;
  EXPECT_EQ(u8.str(), "x:" + named.AsUTF8String());
}

namespace {

std::string Hex(const Guid& g) { return g.AsUTF8String(); }

// Recomputes a hash by the documented algorithm, from the mixed pieces.
Guid Reference(const char* seed, const std::vector<std::string>& pieces) {
  Olm::HashValue h;
  // The last word counts the bytes mixed so far. It starts at the seed's length and grows by each
  // piece's length before that piece is mixed, so the order of these two steps affects the result.
  h.w[3] = static_cast<uint32_t>(std::strlen(seed));
  Olm::MixHash::MixInData(h, seed, std::strlen(seed));
  for (const auto& p : pieces) {
    h.w[3] += static_cast<uint32_t>(p.size());
    Olm::MixHash::MixInData(h, p.data(), p.size());
  }
  uint8_t d4[8];
  // The last two words are laid out with the high byte first: 0x01020304 gives 1, 2, 3, 4. This
  // does not depend on the machine's byte order.
  for (int i = 0; i < 4; ++i) d4[i] = uint8_t(h.w[2] >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) d4[4 + i] = uint8_t(h.w[3] >> (24 - 8 * i));
  return Guid(h.w[0], uint16_t(h.w[1] >> 16), uint16_t(h.w[1]), d4);
}

const char kSeed[] = "ZelMediaProtocol::RenderableSourceIdentifier::GetHash";
// A seed of its own keeps this hash apart from GetHash even for a locator, where both mix the same
// fields.
const char kUnversionedSeed[] = "ZelMediaProtocol::RenderableSourceIdentifier::GetUnversionedHash";

}  // namespace

TEST(RenderableSourceIdentifier, HashesMixTheDocumentedFieldsInOrder) {
  // The length is given explicitly because the zero bytes would end a plain C string early. The
  // stream group is mixed as four bytes, low byte first.
  const std::string sg0("\0\0\0\0", 4), sg2("\x02\0\0\0", 4);
  EXPECT_EQ(Named("p", "v", "a").GetHash(), Reference(kSeed, {"p", "a", "v"}));
  EXPECT_EQ(Named("p", "v", "a").GetUnversionedHash(), Reference(kUnversionedSeed, {"p", "a"}));
  // An empty version is mixed as zero bytes, which still counts as a step.
  EXPECT_EQ(Named("p", "", "a").GetHash(), Reference(kSeed, {"p", "a", ""}));
  EXPECT_EQ(Located("L").GetHash(), Reference(kSeed, {"L", sg0}));
  EXPECT_EQ(Located("L", {}, 2).GetUnversionedHash(), Reference(kUnversionedSeed, {"L", sg2}));
  // The data comes between locator and stream group. Empty data adds no step, as the two lines
  // above show, unlike an empty version.
  EXPECT_EQ(Located("L", {7}, 2).GetHash(), Reference(kSeed, {"L", "\x07", sg2}));
  // Both forms set: the asset name wins.
  EXPECT_EQ(RenderableSourceIdentifier("p", "v", "a", "L", {}, 5).GetHash(),
            Reference(kSeed, {"p", "a", "v"}));
}

TEST(RenderableSourceIdentifier, HashRelations) {
  // The stream group takes no part in the hash of an asset name, although equality compares it.
  // Equal hashes therefore do not imply equal identifiers.
  EXPECT_EQ(Named("p", "v", "a", 0).GetHash(), Named("p", "v", "a", 7).GetHash());
  EXPECT_NE(Named("p", "v", "a", 0), Named("p", "v", "a", 7));
  EXPECT_NE(Named("p", "v1", "a").GetHash(), Named("p", "v2", "a").GetHash());
  EXPECT_EQ(Named("p", "v1", "a").GetUnversionedHash(), Named("p", "v2", "a").GetUnversionedHash());
  EXPECT_NE(Located("L").GetHash(), Located("L").GetUnversionedHash());
  EXPECT_NE(Located("L", {}, 0).GetHash(), Located("L", {}, 1).GetHash());
  EXPECT_NE(Located("L", {}, 0).GetUnversionedHash(), Located("L", {}, 1).GetUnversionedHash());
  // Empty data and a single zero byte must differ: the second adds a piece and raises the byte
  // count by one.
  EXPECT_NE(Located("L", {}).GetHash(), Located("L", {0}).GetHash());
  // "pa" + "" and "p" + "a" mix different pieces.
  EXPECT_NE(Named("pa", "v", "x").GetHash(), Named("p", "v", "ax").GetHash());
}

// Frozen: these keys name rendered media in disk caches of earlier runs.
namespace {
struct Golden {
  const char* json;
  const char* hash;
  const char* unversioned;
};
// Each row holds an identifier as JSON and its two expected hashes. The table serves the check in
// this process and the one in the peer process.
const Golden kGolden[] = {
#include "IdentifierHashGolden.inc"
};
}  // namespace

TEST(RenderableSourceIdentifier, GoldenHashesAreFrozen) {
  for (const auto& g : kGolden) {
    auto id = Read(g.json);
    EXPECT_EQ(Hex(id.GetHash()), g.hash) << g.json;
    EXPECT_EQ(Hex(id.GetUnversionedHash()), g.unversioned) << g.json;
  }
}

TEST(RenderableSourceIdentifier, SecondProcessComputesTheSameHashes) {
  // Each identifier travels as one shell argument in single quotes, which protects the double
  // quotes of the JSON. A table row must therefore not contain a single quote itself.
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/peers/zel_identifier_hash_peer";
  for (const auto& g : kGolden) cmd += std::string(" '") + g.json + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  for (const auto& g : kGolden) {
    // The peer has to answer with one line per argument in the same order, the hash and the
    // unversioned hash with a space between them.
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(std::string(line, strcspn(line, "\n")), std::string(g.hash) + " " + g.unversioned);
  }
  // Closing also waits for the peer; a zero result means it exited normally with status 0.
  EXPECT_EQ(pclose(p), 0);
}

TEST(RenderableSourceIdentifier, OrderIsStrictWeakOverEveryShape) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937 rng(12345);
  // Few texts, with the empty one among them, make ties and half-filled identifiers common. Those
  // are the shapes in which a comparison is most likely to contradict itself.
  const char* texts[] = {"", "a", "b", "ab"};
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto random = [&]() {
    std::vector<uint8_t> data;
    for (int i = pick(3); i > 0; --i) data.push_back(static_cast<uint8_t>(pick(2)));
    return RenderableSourceIdentifier(texts[pick(4)], texts[pick(4)], texts[pick(4)],
                                      texts[pick(4)], Kw::BinaryData(std::move(data)),
                                      static_cast<uint32_t>(pick(2)));
  };
  std::vector<RenderableSourceIdentifier> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(random());
  // Equivalence comes from the order alone and not from operator==. Asset names that differ just
  // in stream group are equivalent here yet unequal.
  auto equiv = [](const auto& x, const auto& y) { return !(x < y) && !(y < x); };
  for (const auto& a : ids) ASSERT_FALSE(a < a);
  // Samples random triples, since trying each combination of 300 identifiers would take 27 million
  // steps.
  for (int i = 0; i < 20000; ++i) {
    const auto& a = ids[pick(300)];
    const auto& b = ids[pick(300)];
    const auto& c = ids[pick(300)];
    if (a < b && b < c) {
      ASSERT_TRUE(a < c);
    }
    // An order can be transitive and still fail here: a strict weak order needs equivalence to be
    // transitive as well, and std::set relies on it.
    if (equiv(a, b) && equiv(b, c)) {
      ASSERT_TRUE(equiv(a, c));
    }
    if (a < b) {
      ASSERT_FALSE(b < a);
    }
  }
  // A set keyed by them finds every member and agrees with a linear search.
  std::set<RenderableSourceIdentifier> set(ids.begin(), ids.end());
  for (const auto& a : ids) ASSERT_NE(set.find(a), set.end());
  for (auto it = set.begin(); it != set.end(); ++it)
    if (std::next(it) != set.end()) {
      ASSERT_TRUE(*it < *std::next(it));
    }
  // Valid identifiers of the asset form order before those of the locator form.
  EXPECT_TRUE(Named("z", "v", "z") < Located("a"));
  EXPECT_FALSE(Located("a") < Named("z", "v", "z"));
  // Asset names compare only the name.
  EXPECT_FALSE(Named("p", "v", "a", 1) < Named("p", "v", "a", 2));
  EXPECT_TRUE(Located("L", {}, 1) < Located("L", {}, 2));
  // The data decides before the stream group does: 1 is less than 2 although 9 is greater than 0.
  EXPECT_TRUE(Located("L", {1}, 9) < Located("L", {2}, 0));
}
