/*
 * Pins down the hash: its values must stay the same between builds and processes, and must equal
 * XXH3's 128-bit digest of the old hash value followed by the new data. Mix turns one text into
 * printable words for the first two tests, which share a table of expected values. The others call
 * MixInData directly to check lengths and chaining.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "olm/MixHash.h"

namespace {

std::string Mix(const std::string& text) {
  Olm::HashValue h;
  // The length is placed in the state before mixing, so it is part of every expected value.
  h.w[3] = static_cast<uint32_t>(text.size());
  Olm::MixHash::MixInData(h, text.data(), text.size());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x %08x %08x %08x", h.w[0], h.w[1], h.w[2], h.w[3]);
  return buf;
}

// Frozen: disk-cache keys of earlier runs depend on these values.
const std::pair<const char*, const char*> kGolden[] = {
#include "MixHashGolden.inc"
};

}  // namespace

TEST(MixHash, GoldenVectorsAreFrozen) {
  for (auto& [text, expected] : kGolden) EXPECT_EQ(Mix(text), expected) << text;
}

TEST(MixHash, SameValuesInASecondProcess) {
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/peers/zel_mixhash_peer";
  // The texts pass through a shell inside single quotes, so no table entry may contain one.
  for (auto& [text, expected] : kGolden) cmd += std::string(" '") + text + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128];
  for (auto& [text, expected] : kGolden) {
    // The peer must print one line for each text, in the order of its arguments.
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(std::string(line, strcspn(line, "\n")), expected) << text;
  }
  EXPECT_EQ(pclose(p), 0);
}

// Short mixes take a one-call path and long ones stream; both must give what
// the streamed state over the prefix and the bytes gives.
TEST(MixHash, EveryLengthMatchesTheStreamedDigest) {
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  // The lengths lie on both sides of the sizes where XXH3 changes its method, with and without the
  // 16 bytes of prefix: 112 + 16 = 128, for example.
  for (size_t n : {0, 1, 15, 16, 17, 112, 128, 129, 239, 240, 241, 255, 256, 257, 1000}) {
    Olm::HashValue got;
    got.w[0] = 0x01234567u;
    got.w[3] = 0x89ABCDEFu;
    uint8_t prefix[16];
    // Writes each word with its lowest byte first on any machine: 0x01234567 becomes 67 45 23 01.
    for (int i = 0; i < 16; ++i) prefix[i] = static_cast<uint8_t>(got.w[i / 4] >> (8 * (i % 4)));
    Olm::MixHash::MixInData(got, bytes.data(), n);
    XXH3_state_t st;
    XXH3_128bits_reset(&st);
    XXH3_128bits_update(&st, prefix, sizeof prefix);
    XXH3_128bits_update(&st, bytes.data(), n);
    const XXH128_hash_t want = XXH3_128bits_digest(&st);
    // The lower half of the digest lies in words 0 and 1, with word 0 as its low 32 bits.
    EXPECT_EQ(got.w[0] | uint64_t(got.w[1]) << 32, want.low64) << n << " bytes";
    EXPECT_EQ(got.w[2] | uint64_t(got.w[3]) << 32, want.high64) << n << " bytes";
  }
}

TEST(MixHash, IncrementalStateMatters) {
  Olm::HashValue a, b;
  Olm::MixHash::MixInData(a, "ab", 2);
  Olm::MixHash::MixInData(b, "a", 1);
  Olm::MixHash::MixInData(b, "b", 1);
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);  // chaining is not concatenation
}
