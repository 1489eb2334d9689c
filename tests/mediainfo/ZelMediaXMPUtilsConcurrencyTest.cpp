/*
 * Hashes eight packets from eight threads at once and checks that the outcomes equal those of a
 * single thread afterwards. The threads only read the shared packets, and each appends to its own
 * slot of the results, so the test needs no lock; the slots are compared after all threads are
 * joined.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "mediainfo/ZelMediaXMPUtils.h"
#include "support/XMPFixtures.h"

namespace {

using Hash = std::array<uint32_t, 4>;

struct Outcome {
  Olm::Result result = 0;
  Hash hash{};
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome HashOnce(const Kw::BinaryData& packet) {
  // These start values show in the comparison whether a failed hash wrote to the array.
  uint32_t out[4] = {1, 2, 3, 4};
  Outcome o;
  o.result = ZelMedia::XMPUtils::ComputeXMPHash(packet, "/metadata", out);
  o.hash = {out[0], out[1], out[2], out[3]};
  return o;
}

// The toolkit's first use, its namespace lookups and its parser are shared by
// every thread that hashes.
TEST(ZelMediaXMPUtilsConcurrencyTest, EightThreadsHashAsOneDoes) {
  std::vector<Kw::BinaryData> packets;
  for (const char* f :
       {"saved-metadata.xmp", "bare-rdf.xmp", "saved-content.xmp", "newest-does-not-count.xmp",
        "malformed.xmp", "no-history.xmp", "created-only.xmp", "saved-root.xmp"}) {
    packets.push_back(zeltest::ToBlob(zeltest::ReadXMPFixture(f)));
  }
  std::vector<std::vector<Outcome>> seen(packets.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < packets.size(); ++t) {
    threads.emplace_back([&, t] {
      // Thread 6 hashes packets 6, 7, 0, 1 and so on, so different packets overlap in time.
      for (int i = 0; i < 50; ++i) seen[t].push_back(HashOnce(packets[(t + i) % packets.size()]));
    });
  }
  for (auto& th : threads) th.join();

  for (size_t t = 0; t < packets.size(); ++t) {
    for (size_t i = 0; i < seen[t].size(); ++i) {
      EXPECT_EQ(seen[t][i], HashOnce(packets[(t + i) % packets.size()])) << t << "/" << i;
    }
  }
}

}  // namespace
