/*
 * Checks the zelmedia and zelsynthetic URL code both ways: a mount point and path become URL text,
 * and text becomes a mount point and path again. Text is first parsed into a general zelurl::URI
 * and only then into a scheme's own URL, so a bad string may be turned down at either step. One
 * helper works out the path a round trip should give, the other runs the two-step parse, and the
 * tests share no state.
 */
#include <gtest/gtest.h>

#include "zelurl/ZelURL.h"

namespace {

using zelurl::zelmedia::URL;

// Drops empty segments, so "/leading/slash" gives "leading/slash" and "doubled//slash///end/"
// gives "doubled/slash/end".
std::u16string Joined(const std::u16string& path) {
  std::u16string out, seg;
  auto flush = [&] {
    if (!seg.empty()) out += (out.empty() ? u"" : u"/") + seg;
    seg.clear();
  };
  for (char16_t c : path) c == u'/' ? flush() : seg.push_back(c);
  // The last segment has no slash behind it to trigger a flush; after a trailing slash seg is
  // empty and nothing is added.
  flush();
  return out;
}

bool Parse(const std::u16string& text, URL& out) {
  zelurl::URI uri;
  // The result is not looked at, so for text that is no URI the second Create must still refuse
  // whatever uri then holds.
  zelurl::Create(text, uri);
  return zelurl::zelmedia::Create(uri, out);
}

TEST(ZelURL, RoundTripLaw) {
  const std::u16string paths[] = {
      u"ZelMedia File Transfer/G/clip one.mov",
      u"100% done/#1?.mov",
      u"dir\\with\\backslashes/file",
      u"caf\u00e9/\u65e5\u672c/\U0001F600.wav",
      u"/leading/slash",
      u"doubled//slash///end/",
      u"a b/c+d/e=f&g",
  };
  for (const auto& p : paths) {
    URL made;
    ASSERT_TRUE(zelurl::zelmedia::CreateFromMountPointAndPath(u"Media Vol-1", p, made));
    // Through text and back: the law must hold for what a peer sends, too.
    URL parsed;
    ASSERT_TRUE(Parse(made.GetURIString(), parsed)) << std::string(p.begin(), p.end());
    EXPECT_EQ(parsed.GetMountPoint(), u"Media Vol-1");
    // The folder's own trailing slash must not be doubled: "/mnt/vol/" with "a" gives
    // "/mnt/vol/a", and an empty folder gives "/a".
    EXPECT_EQ(zelurl::zelmedia::SubstituteMountPointAndReturnPath(parsed, u"/mnt/vol/"),
              u"/mnt/vol/" + Joined(p));
    EXPECT_EQ(zelurl::zelmedia::SubstituteMountPointAndReturnPath(made, u""), u"/" + Joined(p));
    EXPECT_EQ(parsed.GetURIString(), made.GetURIString());
  }
}

TEST(ZelURL, LabelIsLiteralAndSchemeCaseFree) {
  URL made;
  ASSERT_TRUE(zelurl::zelmedia::CreateFromMountPointAndPath(u"localhost-Render_Box.1", u"a", made));
  EXPECT_EQ(made.GetURIString(), u"zelmedia://localhost-Render_Box.1/a");
  URL parsed;
  ASSERT_TRUE(Parse(u"ZELMEDIA://localhost-Render_Box.1/a", parsed));
  EXPECT_EQ(parsed.GetMountPoint(), u"localhost-Render_Box.1");
  EXPECT_EQ(parsed.GetURIString(), u"zelmedia://localhost-Render_Box.1/a");
}

TEST(ZelURL, MakingRefuses) {
  // Rows with an embedded NUL pass an explicit length, as a bare literal would end at the NUL and
  // lose it.
  struct Row {
    std::u16string label, path;
  } rows[] = {
      {u"", u"a"},
      {u"l", u"a/./b"},
      {u"l", u"../etc/passwd"},
      {u"l", u"a/.."},
      {u"l", std::u16string(u"a\0b", 3)},
      {std::u16string(u"l\0", 2), u"a"},
  };
  for (const auto& r : rows) {
    URL out;
    // Filled with a good URL first, so that a refusal that changed its output would show.
    ASSERT_TRUE(zelurl::zelmedia::CreateFromMountPointAndPath(u"keep", u"x", out));
    EXPECT_FALSE(zelurl::zelmedia::CreateFromMountPointAndPath(r.label, r.path, out));
    EXPECT_EQ(out.GetMountPoint(), u"keep");
  }
}

TEST(ZelURL, ParsingRefuses) {
  // Several rows are bad only once decoded: "a%2F..%2Fb" becomes "a/../b", and %C3%28 is not UTF-8
  // because 0xC3 needs a continuation byte after it.
  const std::u16string rows[] = {
      u"zelmedia://l/a/../b", u"zelmedia://l/%2e%2E/b",
      u"zelmedia://l/.",      u"zelmedia://l/a%2F..%2Fb",
      u"zelmedia://l/a%00b",  u"zelmedia://l/a%zz",
      u"zelmedia://l/a%",     u"zelmedia://l/%C3%28",
      u"zelmedia://l/a?x=1",  u"zelmedia://l/a#frag",
      u"zelmedia://u@l/a",    u"zelmedia://l:80/a",
      u"zelmedia:l/a",        u"zelmedia://l%00/a",
      u"not a url",
  };
  for (const auto& text : rows) {
    URL out;
    EXPECT_FALSE(Parse(text, out)) << std::string(text.begin(), text.end());
  }
  URL empty;
  EXPECT_TRUE(Parse(u"zelmedia:///a", empty));  // an empty label is the caller's to refuse
  EXPECT_TRUE(empty.GetMountPoint().empty());
}

TEST(ZelURL, Synthetic) {
  zelurl::URI uri;
  ASSERT_TRUE(zelurl::Create(u"zelsynthetic://color%20bars", uri));
  EXPECT_TRUE(zelurl::zelsynthetic::IsZelSyntheticURI(uri));
  EXPECT_FALSE(zelurl::zelmedia::IsZelMediaURI(uri));
  zelurl::zelsynthetic::URL s;
  ASSERT_TRUE(zelurl::zelsynthetic::Create(uri, s));
  EXPECT_EQ(s.GetSyntheticImporterID(), u"color bars");
  // The ID must be there and must stand alone, with no path, query or fragment.
  for (const char16_t* bad : {u"zelsynthetic://", u"zelsynthetic://id/path", u"zelsynthetic://id?q",
                              u"zelsynthetic://id#f"}) {
    zelurl::URI u;
    zelurl::Create(bad, u);
    zelurl::zelsynthetic::URL out;
    EXPECT_FALSE(zelurl::zelsynthetic::Create(u, out));
  }
}

}  // namespace
