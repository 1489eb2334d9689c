/*
 * Exercises folder and file handling in a real temporary directory, with std::filesystem and plain
 * streams as the independent witness of what is on disk. The tests build their paths from a
 * TempDir root through U16, since the classes take UTF-16 names. A folder operation that fails
 * comes back from Raised as a value, so a test can check both that it threw and what the exception
 * holds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>

#include "moxcore/filesupport/Dir.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/utility/UTF.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::Dir;
using moxcore::filesupport::DirectoryException;
using moxcore::filesupport::File;
using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;

std::u16string U16(const fs::path& p) { return UTF8to16(p.string()); }

// The exception a call raises, or none.
template <class F>
std::optional<DirectoryException> Raised(F&& f) {
  // Only DirectoryException is turned into a value; an exception of another type escapes and fails
  // the test.
  try {
    f();
  } catch (const DirectoryException& e) {
    return e;
  }
  return std::nullopt;
}

TEST(FileSupportDirTest, CreatesDeletesAndNamesFolders) {
  zeltest::TempDir tmp;
  Dir root(U16(tmp.Path()));
  Dir a(root, u"a");
  Dir ab(a, u"b");
  EXPECT_EQ(UTF16to8(ab.FullPath()), (tmp.Path() / "a" / "b").string());
  EXPECT_EQ(ab.Parent().FullPath(), a.FullPath());
  // A trailing slash adds no level: the parent of ".../a/b/" is still ".../a".
  EXPECT_EQ(Dir(ab.FullPath() + u"/").Parent().FullPath(), a.FullPath());

  // One level at a time: the parent must exist.
  auto e = Raised([&] { ab.Create(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path(), ab.FullPath());
  EXPECT_FALSE(ab.Exists());
  a.Create();
  ab.Create();
  EXPECT_TRUE(ab.Exists());
  EXPECT_FALSE(Raised([&] { ab.Create(); })) << "an existing folder is no failure";

  std::ofstream(tmp.Path() / "a" / "b" / "f") << "x";
  // Delete takes the whole tree: b and the file inside it go with a.
  a.Delete();
  EXPECT_FALSE(a.Exists());
  EXPECT_FALSE(fs::exists(tmp.Path() / "a"));
  EXPECT_FALSE(Raised([&] { a.Delete(); })) << "a missing folder is no failure";

  // A file in the way is not a folder, and the empty path is nothing to make.
  std::ofstream(tmp.Path() / "plain") << "x";
  EXPECT_FALSE(Dir(root, u"plain").Exists());
  EXPECT_TRUE(Raised([&] { Dir(root, u"plain").Create(); }));
  EXPECT_TRUE(Raised([] { Dir().Create(); }));
  EXPECT_EQ(Dir().Parent().FullPath(), u"");
  EXPECT_EQ(Dir(u"/").Parent().FullPath(), u"/");

  Dir named(root, u"caf\u00e9 \u6587");
  named.Create();
  // The name on disk must be UTF-8: U+00E9 becomes C3 A9 and U+6587 becomes E6 96 87.
  EXPECT_TRUE(fs::is_directory(tmp.Path() / "caf\xC3\xA9 \xE6\x96\x87"));
}

TEST(FileSupportDirTest, TheExceptionCarriesItsKeyAndTheFolder) {
  zeltest::TempDir tmp;
  Dir deep(Dir(U16(tmp.Path() / "missing")), u"deeper");
  auto e = Raised([&] { deep.Create(); });
  ASSERT_TRUE(e);
  const std::string path = (tmp.Path() / "missing" / "deeper").string();
  // The localizable message keeps its key and the unfilled @0 placeholder, while what() must show
  // neither and carry the folder's path instead.
  EXPECT_EQ(e->LocalizableMessage().rfind("$$$/", 0), 0u) << e->LocalizableMessage();
  EXPECT_NE(e->LocalizableMessage().find("@0"), std::string::npos);
  const std::string what = e->what();
  EXPECT_EQ(what.find("$$$"), std::string::npos) << what;
  EXPECT_EQ(what.find("@0"), std::string::npos) << what;
  EXPECT_NE(what.find(path), std::string::npos) << what;
  const std::exception& base = *e;
  EXPECT_STREQ(base.what(), what.c_str());
}

TEST(FileSupportFileTest, SizeTimeAndPlace) {
  zeltest::TempDir tmp;
  Dir root(U16(tmp.Path()));
  File f(root, u"sub/five");
  EXPECT_EQ(UTF16to8(f.FullPath()), (tmp.Path() / "sub" / "five").string());
  EXPECT_EQ(f.Parent().FullPath(), Dir(root, u"sub").FullPath());
  EXPECT_FALSE(f.Exists());
  // A missing file gives size 0 and not-a-date-time without throwing, so 0 alone does not tell a
  // missing file from an empty one.
  EXPECT_EQ(f.Size(0), 0u);
  EXPECT_TRUE(f.Modified().is_not_a_date_time());

  fs::create_directories(tmp.Path() / "sub");
  std::ofstream(tmp.Path() / "sub" / "five") << "12345";
  EXPECT_TRUE(f.Exists());
  EXPECT_EQ(f.Size(0), 5u);
  EXPECT_EQ(File(f.FullPath()).Size(), 5u);

  // The time to the microsecond: nanoseconds are cut, not rounded.
  const timespec times[2] = {{1600000000, 0}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.Path() / "sub" / "five").c_str(), times, 0), 0);
  // 123456789 ns is 123456.789 microseconds, so rounding would give 123457 and fail the
  // comparison.
  const boost::posix_time::ptime expected =
      boost::posix_time::from_time_t(1600000000) + boost::posix_time::microseconds(123456);
  EXPECT_EQ(f.Modified(), expected);
  EXPECT_EQ(f.Modified(), File(f.FullPath()).Modified());

  // A folder exists but has no size of its own.
  File folder(root, u"sub");
  EXPECT_TRUE(folder.Exists());
  EXPECT_EQ(folder.Size(), 0u);
  EXPECT_FALSE(File().Exists());
  EXPECT_EQ(File().Size(), 0u);

  std::ofstream(tmp.Path() / "\xC3\xA9t\xC3\xA9.mov") << "abc";
  EXPECT_EQ(File(root, u"\u00e9t\u00e9.mov").Size(), 3u);
}

}  // namespace
