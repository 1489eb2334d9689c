/*
 * Computes a list of named hashes in this process and again in a separate peer program, and
 * compares both, order included, with the name and hash pairs read from a golden file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "peers/support/SourceHashVectors.h"
#include "support/TestSupport.h"

namespace {

zelpeer::HashLines ReadGolden() {
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/tests/source/golden/source_hashes.txt");
  zelpeer::HashLines lines;
  std::string name, hash;
  while (in >> name >> hash) lines.emplace_back(name, hash);
  return lines;
}

TEST(FrameIdentityGolden, ThisProcessAndASecondOneGiveTheFrozenValues) {
  const zelpeer::HashLines golden = ReadGolden();
  // A golden file that cannot be opened reads as an empty list, so this stops before empty lists
  // could pass as equal.
  ASSERT_FALSE(golden.empty());
  zeltest::TempDir dir;
  EXPECT_EQ(zelpeer::ComputeSourceHashVectors(dir.Path()), golden);

  const std::string cmd =
      std::string(ZEL_BINARY_DIR) + "/peers/zel_source_hash_peer '" + dir.Path().string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  zelpeer::HashLines fromPeer;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream s(line);
    std::string name, hash;
    s >> name >> hash;
    fromPeer.emplace_back(name, hash);
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(fromPeer, golden);
}

}  // namespace
