/*
 * Collects trace lines through a sink to check which calls the configured categories and levels
 * let through.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "moxcore/trace/Trace.h"

TEST(Trace, LineFormatAndEnablement) {
  std::mutex m;
  std::vector<std::string> lines;
  moxcore::trace::SetSink([&](const std::string&, int, const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(line);
  });
  moxcore::trace::Configure("ZelCluster=5");
  MOX_TRACE("ZelCluster", 5, "connected " << 3);
  MOX_TRACE("ZelCluster", 6, "too detailed");
  MOX_TRACE("Other", 0, "other category off");
  moxcore::trace::Configure("*=6");
  MOX_TRACE("Other", 6, "now on");
  moxcore::trace::Configure("");
  MOX_TRACE("ZelCluster", 0, "all off");
  // The sink refers to local variables, so it must be removed before they go.
  moxcore::trace::SetSink(nullptr);

  // Only level 5 under "ZelCluster=5" and level 6 under "*=6" pass.
  ASSERT_EQ(lines.size(), 2u);
  // "<thread id> <category> <level> text"
  EXPECT_EQ(lines[0].substr(lines[0].find("> <") + 2), "<ZelCluster> <5> connected 3");
  EXPECT_EQ(lines[0].front(), '<');
  EXPECT_NE(lines[1].find("<Other> <6> now on"), std::string::npos);
}
