/*
 * Checks that two file transfer identifiers are equal only when path, size and modified time
 * agree, whether those are given directly or read from disk.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/TestSupport.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/FileTransferProtocol.h"

namespace {

namespace fs = std::filesystem;
using moxcore::utility::Guid;
using namespace FileTransferProtocol;

TEST(FileTransferIdentifierTest, EqualityAndWhatTheFileSays) {
  using boost::posix_time::ptime;
  ptime t(boost::gregorian::date(2020, 1, 2));
  ZelMedia::FileTransferIdentifier a("/p", 10, t), b("/p", 10, t);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.GetFileTransferItem().transfer);
  EXPECT_FALSE(a.GetFileTransferItem().baseFile);
  EXPECT_NE(a, ZelMedia::FileTransferIdentifier("/p", 11, t));
  EXPECT_NE(a, ZelMedia::FileTransferIdentifier("/p", 10, t + boost::posix_time::microseconds(1)));
  EXPECT_NE(a, ZelMedia::FileTransferIdentifier("/q", 10, t));
  // The item carries a destination and has transfer switched off, yet c equals an identifier built
  // from path, size and time alone, so neither takes part in equality.
  ZelFileTransferItem other("/p", ImmutableString("zelmedia://elsewhere"), true);
  other.transfer = false;
  ZelMedia::FileTransferIdentifier c(other);  // no such file: size 0, no time
  EXPECT_EQ(c.GetFileSize(), 0u);
  EXPECT_TRUE(c.GetFileModifiedTime().is_not_a_date_time());
  EXPECT_EQ(c, ZelMedia::FileTransferIdentifier("/p", 0, ptime()));

  zeltest::TempDir dir;
  auto p = dir.Path() / "f";
  std::ofstream(p) << "12345";
  ZelFileTransferItem item(p.string(), {}, false);
  ZelMedia::FileTransferIdentifier x(item), y(item);
  EXPECT_EQ(x.GetFileSize(), 5u);
  EXPECT_FALSE(x.GetFileModifiedTime().is_not_a_date_time());
  EXPECT_EQ(x, y);
  // The size stays 5, so only the time differs. x keeps the time read at its construction, which
  // is why a new identifier is needed to see the change.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(2));
  EXPECT_NE(x, ZelMedia::FileTransferIdentifier(item));
}

}  // namespace
