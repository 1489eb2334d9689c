/*
 * Checks how a render node's configuration is read from JSON and used: addresses, ports, mount
 * points, the node's identity and the mapping of media URLs to local paths. The fixture writes
 * each text to a new file and passes its path to CreateRenderNodeConfiguration, so parsing is
 * exercised through real file reading. Failures come in three forms: a missing or empty file gives
 * null, malformed content throws, and a URL that cannot be mapped returns false. Captures opened
 * at the start of a test count the traces and assertions raised on the way.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <fstream>

#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"
#include "support/TestSupport.h"
#include "zelurl/ZelURL.h"

namespace {
// Expected identity for the text named fixed in the identity test. It is a literal because a value
// computed by the tested code would follow any change in that code.
const char* const kGoldenIdentity = "60EF5AF2-BBF9-0E65-2456-FFDDFD262040";

using ZelCluster::IZelRenderNodeConfiguration;
using Config = Olm::InterfaceRef<IZelRenderNodeConfiguration>;

std::u16string U16(const std::string& s) { return moxcore::utility::UTF8to16(s); }
std::u16string U16(const std::filesystem::path& p) { return U16(p.string()); }

class ZelRenderNodeConfigurationTest : public ::testing::Test {
 protected:
  Config FromFile(const std::string& content) {
    auto path = mDir.Path() / ("config" + std::to_string(mCount++) + ".json");
    // The unnamed stream closes at the end of this statement, so the content is on file before the
    // configuration reads it. The counter gives each text its own file within a test.
    std::ofstream(path, std::ios::binary) << content;
    return ZelCluster::CreateRenderNodeConfiguration(U16(path));
  }
  zeltest::TempDir mDir;
  int mCount = 0;
};

TEST_F(ZelRenderNodeConfigurationTest, MissingOrEmptyFileGivesNull) {
  zeltest::TraceCapture traces;
  EXPECT_FALSE(ZelCluster::CreateRenderNodeConfiguration(U16(mDir.Path() / "absent.json")));
  EXPECT_FALSE(FromFile(""));
  // One trace for each of the two calls: an empty file is reported with the same words as an
  // absent one.
  EXPECT_EQ(traces.Count("does not exist.", "ZelRenderNodeConfiguration", 5), 2u);
}

TEST_F(ZelRenderNodeConfigurationTest, ReadsEveryKey) {
  const std::string body = R"({
    "com.corvane.zel.zels.address": "central.example",
    "com.corvane.zel.zelr.address": "node.example",
    "com.corvane.zel.ports": {"rpc": 4464, "bts": 65535},
    "com.corvane.zel.mountpoints": {"Media": {"localPath": "/srv/media"}, "Bare": {}}
  })";
  // The bare object and the same object inside SerializerWrappedObject must read alike.
  for (const std::string& text : {body, R"({"SerializerWrappedObject": )" + body + "}"}) {
    Config c = FromFile(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetZelSAddress(), u"central.example");
    EXPECT_EQ(c->GetZelRAddress(), u"node.example");
    ZelCluster::RenderNodePorts p;
    c->GetPorts(p);
    EXPECT_EQ(p.rpc, 4464);
    EXPECT_EQ(p.bts, 65535);
    // The rpc port fills the low 16 bits and bts the high ones: 4464 is 0x1170 and 65535 is
    // 0xFFFF, giving 0xFFFF1170. 65535 is also the largest port accepted.
    EXPECT_EQ(p.AsWord(), 0xFFFF1170u);
    ZelCluster::MountPointMap m;
    c->GetMountPoints(m);
    // A mount point without localPath stays in the map with an empty path.
    EXPECT_EQ(m, (ZelCluster::MountPointMap{{u"Bare", u""}, {u"Media", u"/srv/media"}}));
  }
}

TEST_F(ZelRenderNodeConfigurationTest, EmptyObjectAndNodeID) {
  Config empty = FromFile("{}");
  ASSERT_TRUE(empty);
  ZelCluster::MountPointMap m;
  empty->GetMountPoints(m);
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(empty->GetZelSAddress().empty());
  // Without a node id in the file the identifier is a generated guid, and even an empty object
  // must not yield the null one.
  EXPECT_EQ(moxcore::utility::Guid(empty->RenderNodeIdentifier()).IsNull(), false);

  // A node id from the file is used as it stands and need not be a guid.
  for (const char* text : {R"({"com.corvane.zel.node.id": "node-7"})",
                           R"({"SerializerWrappedObject": {"com.corvane.zel.node.id": "node-7"}})"})
    EXPECT_EQ(FromFile(text)->RenderNodeIdentifier(), u"node-7");
}

TEST_F(ZelRenderNodeConfigurationTest, MountPointsAsObjectOrArray) {
  Config asObject = FromFile(R"({"com.corvane.zel.mountpoints": {"A": {"localPath": "/a"}}})");
  // Only the array form can name a mount point twice. The first entry wins, so A keeps "/a" and
  // "/b" is dropped.
  Config asArray = FromFile(
      R"({"com.corvane.zel.mountpoints": [["A", {"localPath": "/a"}], ["A", {"localPath": "/b"}]]})");
  ZelCluster::MountPointMap a, b;
  asObject->GetMountPoints(a);
  asArray->GetMountPoints(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.at(u"A"), u"/a");
}

TEST_F(ZelRenderNodeConfigurationTest, MalformedContentRaises) {
  zeltest::TraceCapture traces;
  struct Row {
    const char* text;
    // Valid JSON of the wrong shape is kind 1; array entries must be pairs, so one or three
    // elements are refused. Port numbers outside 0 to 65535 are kind 2, including
    // 18446744073709551615, which is too large even for a signed 64-bit integer.
    int kind;  // 0 parse error, 1 bad_any_cast, 2 out_of_range
  } rows[] = {
      {"{not json", 0},
      {"[]", 1},
      {R"({"com.corvane.zel.zels.address": 5})", 1},
      {R"({"com.corvane.zel.mountpoints": [["A"]]})", 1},
      {R"({"com.corvane.zel.mountpoints": [["A", {}, 3]]})", 1},
      {R"({"com.corvane.zel.mountpoints": "A"})", 1},
      {R"({"com.corvane.zel.ports": {"rpc": 70000}})", 2},
      {R"({"com.corvane.zel.ports": {"bts": -1}})", 2},
      {R"({"com.corvane.zel.ports": {"rpc": 18446744073709551615}})", 2},
  };
  for (const auto& r : rows) {
    // -1 stands for nothing thrown and matches no row, so a text that is accepted fails the test.
    int kind = -1;
    try {
      FromFile(r.text);
    } catch (const moxcore::serialization::ParseError&) {
      kind = 0;
    } catch (const boost::bad_any_cast&) {
      kind = 1;
    } catch (const std::out_of_range&) {
      kind = 2;
    }
    EXPECT_EQ(kind, r.kind) << r.text;
  }
  // Each of the three port rows leaves one trace besides its exception.
  EXPECT_EQ(traces.Count("out of range", "ZelRenderNodeConfiguration", 5), 3u);
}

TEST_F(ZelRenderNodeConfigurationTest, IdentityIsFrozenAndFollowsContent) {
  const char* fixed =
      R"({"com.corvane.zel.zels.address": "zels", "com.corvane.zel.zelr.address": "zelr",
    "com.corvane.zel.ports": {"rpc": 1, "bts": 2},
    "com.corvane.zel.mountpoints": {"B": {"localPath": "/b"}, "A": {"localPath": "/a"}}})";
  // Same values as above with the keys in another order, which must not change the identity. The
  // third text differs only in the path of B, which must.
  const char* reordered =
      R"({"com.corvane.zel.mountpoints": {"A": {"localPath": "/a"}, "B": {"localPath": "/b"}},
    "com.corvane.zel.ports": {"bts": 2, "rpc": 1},
    "com.corvane.zel.zelr.address": "zelr", "com.corvane.zel.zels.address": "zels"})";
  const char* otherPath =
      R"({"com.corvane.zel.zels.address": "zels", "com.corvane.zel.zelr.address": "zelr",
    "com.corvane.zel.ports": {"rpc": 1, "bts": 2},
    "com.corvane.zel.mountpoints": {"B": {"localPath": "/c"}, "A": {"localPath": "/a"}}})";
  std::u16string id = FromFile(fixed)->RenderNodeIdentifier();
  // Frozen: nodes are known by this text across runs.
  EXPECT_EQ(moxcore::utility::UTF16to8(id), kGoldenIdentity);
  EXPECT_EQ(FromFile(reordered)->RenderNodeIdentifier(), id);
  EXPECT_NE(FromFile(otherPath)->RenderNodeIdentifier(), id);
}

TEST_F(ZelRenderNodeConfigurationTest, ComponentModel) {
  Config c = FromFile("{}");
  // A non-null start value makes it visible that the failed query itself writes null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(c->QueryInterfaceNoAddRef(
                moxcore::utility::Guid("00000000-0000-0000-0000-000000000001"), &out),
            Olm::kResultNoInterface);
  EXPECT_EQ(out, nullptr);
  // This query adds no reference, so nothing has to be released and c stays the owner whose Reset
  // below ends the object.
  EXPECT_EQ(c->QueryInterfaceNoAddRef(Olm::OlmUnknown::IID(), &out), Olm::kSuccess);
  EXPECT_EQ(out, static_cast<Olm::OlmUnknown*>(c.Get()));
  auto* concrete = static_cast<ZelCluster::ZelRenderNodeConfiguration*>(c.Get());
  Olm::WeakReference weak = concrete->GetWeakReference();
  EXPECT_TRUE(weak.Resolve());
  c.Reset();
  EXPECT_FALSE(weak.Resolve());
}

TEST_F(ZelRenderNodeConfigurationTest, LocalHost) {
  std::u16string label = ZelCluster::GetLocalHostMountPointLabel().ToString();
  EXPECT_EQ(label, u"localhost-" + ZelCluster::GetLocalHostName());
  EXPECT_FALSE(ZelCluster::GetLocalHostName().empty());
  ZelCluster::MountPointMap m;
  ZelCluster::CreateLocalHostRenderNodeConfiguration()->GetMountPoints(m);
  // The local host configuration has one mount point, its label, with an empty path.
  EXPECT_EQ(m, (ZelCluster::MountPointMap{{label, u""}}));
}

TEST_F(ZelRenderNodeConfigurationTest, MapsURLsInsideTheMountPoint) {
  zeltest::TraceCapture traces;
  zeltest::AssertionCapture asserts;
  auto mount = mDir.Path() / "mount";
  // The folders are made beforehand because opening a file for writing does not create them. The
  // space in the names shows that the path comes back decoded: the file has to appear under its
  // plain name.
  std::filesystem::create_directories(mount / "ZelMedia File Transfer" / "G");
  Config c = FromFile(R"({"com.corvane.zel.mountpoints": {"Vol": {"localPath": ")" +
                      mount.string() + R"("}}})");
  zelurl::zelmedia::URL url;
  ASSERT_TRUE(zelurl::zelmedia::CreateFromMountPointAndPath(
      u"Vol", u"ZelMedia File Transfer/G/clip one.mov", url));
  std::u16string path;
  ASSERT_TRUE(c->GetMediaFilePathFromURL(url.GetURIString(), path));
  std::ofstream(moxcore::utility::UTF16to8(path)) << "x";
  EXPECT_TRUE(std::filesystem::exists(mount / "ZelMedia File Transfer" / "G" / "clip one.mov"));

  // Mount point names are case-sensitive: Vol is configured, so vol finds no mapping.
  path = u"unchanged";
  EXPECT_FALSE(c->GetMediaFilePathFromURL(u"zelmedia://vol/a", path));
  EXPECT_EQ(
      traces.Count("No mapping found for given mount point: vol", "ZelRenderNodeConfiguration", 6),
      1u);
  EXPECT_FALSE(c->GetMediaFilePathFromURL(u"just text", path));
  EXPECT_FALSE(c->GetMediaFilePathFromURL(u"file:///etc/passwd", path));
  // Up to here refusals are quiet or only traced; this is checked before the URLs below, which do
  // raise assertions.
  EXPECT_EQ(asserts.Count(), 0u);

  // A synthetic URL needs no mount point and gives its name as the path.
  EXPECT_TRUE(c->GetMediaFilePathFromURL(u"zelsynthetic://bars", path));
  EXPECT_EQ(path, u"bars");

  // Steps to a parent folder are refused whether plain, percent-encoded or hidden behind encoded
  // slashes, and so are an encoded null character, a query and a fragment. The output must keep
  // its old value each time.
  for (const char16_t* bad :
       {u"zelmedia://Vol/../x", u"zelmedia://Vol/%2e%2E/x", u"zelmedia://Vol/a%2F..%2F..%2Fb",
        u"zelmedia://Vol/a%00", u"zelmedia://Vol/a?x", u"zelmedia://Vol/a#x"}) {
    path = u"unchanged";
    EXPECT_FALSE(c->GetMediaFilePathFromURL(bad, path));
    EXPECT_EQ(path, u"unchanged");
  }
  // One assertion for each of the six URLs above. An empty mount point name, as in the next call,
  // fails a condition of its own.
  EXPECT_EQ(asserts.CountCondition("created"), 6u);
  EXPECT_FALSE(c->GetMediaFilePathFromURL(u"zelmedia:///a", path));
  EXPECT_EQ(asserts.CountCondition("!mountPoint.empty()"), 1u);
  EXPECT_EQ(asserts.Last().function,
            "ZelCluster::ZelRenderNodeConfiguration::GetMediaFilePathFromURL");
}

}  // namespace
