/*
 * Checks that a file's content hash depends on its bytes alone, whether they are read from a file,
 * fed in random chunks, continued from a saved aligned state, or hashed by a separate process.
 * Both tests walk the same golden table of lengths and Guid texts and rebuild each input with
 * Pattern, so a change to Pattern invalidates the table. In the first test the hash of the whole
 * file is checked against the table and then serves as the reference for the chunked and resumed
 * runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "moxcore/filesupport/File.h"
#include "moxcore/utility/UTF.h"
#include "support/TestSupport.h"
#include "transfer/FileContentHasher.h"
#include "transfer/FileTransferIdentifier.h"

namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::File;
using moxcore::utility::Guid;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Wraps modulo 256: index 36 gives 255 and index 37 gives 6.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  return v;
}

// Frozen: a receiver and a sender of another build must agree on them.
const std::pair<size_t, const char*> kContentHashGolden[] = {
#include "FileContentHashGolden.inc"
};

fs::path WritePatternFile(const fs::path& dir, size_t n) {
  auto p = dir / ("f" + std::to_string(n));
  auto bytes = Pattern(n);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), n);
  return p;
}

TEST(FileContentHasherTest, GoldenVectorsAndChunking) {
  zeltest::TempDir dir;
  for (auto [n, text] : kContentHashGolden) {
    auto p = WritePatternFile(dir.Path(), n);
    auto bytes = Pattern(n);
    Guid h = ZelMedia::ComputeFileContentHash(File(moxcore::utility::UTF8to16(p.string())));
    EXPECT_EQ(h.AsUTF8String(), text) << n;
    // The same bytes elsewhere give the same hash.
    auto q = dir.Path() / "sub";
    fs::create_directories(q);
    fs::copy_file(p, q / "copy", fs::copy_options::overwrite_existing);
    EXPECT_EQ(
        ZelMedia::ComputeFileContentHash(File(moxcore::utility::UTF8to16((q / "copy").string()))),
        h);

    std::mt19937 rng{uint32_t(n)};
    for (int round = 0; round < 5; ++round) {
      ZelMedia::FileContentHasher hasher;
      Olm::HashValue aligned;
      uint64_t alignedBytes = 0;
      for (size_t at = 0; at < n;) {
        // A chunk may be 0 to 2999 bytes long, so empty updates can occur too. The generator is
        // seeded with n, which makes a failing sequence repeatable.
        size_t take = std::min<size_t>(n - at, rng() % 3000);
        hasher.Update(bytes.data() + at, take);
        at += take;
        // Saves the state once, past the midpoint; while no aligned bytes are counted yet, a later
        // chunk tries again.
        if (round == 4 && at > n / 2 && alignedBytes == 0) {
          aligned = hasher.GetAlignedState();
          alignedBytes = hasher.GetAlignedByteCount();
        }
      }
      EXPECT_EQ(hasher.GetHash(), h);
      if (round == 4 && alignedBytes) {
        ZelMedia::FileContentHasher resumed;
        ASSERT_TRUE(resumed.Restore(aligned, alignedBytes));
        // The saved state covers only the aligned bytes, so feeding restarts at that count and not
        // where the last chunk ended.
        resumed.Update(bytes.data() + alignedBytes, n - alignedBytes);
        EXPECT_EQ(resumed.GetHash(), h);
      }
    }
  }
  Guid zero = ZelMedia::ComputeFileContentHash(File(u"/no/such/file"));
  EXPECT_EQ(zero, Olm::HashValueToGuid(Olm::HashValue{}));
  EXPECT_TRUE(zero.IsNull());
  // A zero-length file and a missing one share the null Guid, so this hash cannot tell them apart.
  EXPECT_EQ(ZelMedia::ComputeFileContentHash(
                File(moxcore::utility::UTF8to16((dir.Path() / "f0").string()))),
            zero);
}

TEST(FileContentHasherTest, SecondProcessComputesTheSameHashes) {
  zeltest::TempDir dir;
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/peers/zel_content_hash_peer";
  for (auto [n, text] : kContentHashGolden)
    cmd += " '" + WritePatternFile(dir.Path(), n).string() + "'";
  // The peer must print one line per argument in order; the missing file goes last to match the
  // final read below.
  cmd += " '" + (dir.Path() / "missing").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128];
  for (auto [n, text] : kContentHashGolden) {
    ASSERT_NE(fgets(line, sizeof line, p), nullptr) << n;
    EXPECT_EQ(std::string(line, strcspn(line, "\n")), text) << n;
  }
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(std::string(line, strcspn(line, "\n")), Guid().AsUTF8String()) << "a missing file";
  EXPECT_EQ(pclose(p), 0);
}

}  // namespace
