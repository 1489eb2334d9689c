// The work bound pauses a session's reads at half the bound and resumes them
// at a quarter, whether the work runs or is dropped unrun.
#include <gtest/gtest.h>

#include <vector>

#include "cluster/ReceivedWorkBound.h"

namespace {

using ZelMedia::ReceivedWorkBound;

class RecordingSession : public moxtransport::Session {
 public:
  void SetReadPaused(bool paused) override { calls.push_back(paused); }
  bool IsClosed() const override { return false; }
  std::vector<bool> calls;
};

TEST(ReceivedWorkBoundTest, ReadsPauseAtHalfTheBoundAndResumeAtAQuarter) {
  auto session = std::make_shared<RecordingSession>();
  moxtransport::ByteVector message(1000);
  const uint64_t cost = ReceivedWorkBound::Cost(message);
  ASSERT_GE(cost, message.capacity());
  auto bound = std::make_shared<ReceivedWorkBound>(8 * cost);
  std::vector<std::shared_ptr<ReceivedWorkBound::Charge>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(ReceivedWorkBound::Take(bound, session, message));
  EXPECT_TRUE(session->calls.empty());
  queued.push_back(ReceivedWorkBound::Take(bound, session, message));
  queued.push_back(ReceivedWorkBound::Take(bound, session, message));
  EXPECT_EQ(session->calls, std::vector<bool>{true});  // once, however far past
  EXPECT_EQ(bound->GetQueuedBytes(), 5 * cost);
  queued[0]->Release();
  queued[0]->Release();  // a second release gives nothing back
  queued.erase(queued.begin());
  queued.pop_back();  // a task dropped unrun gives its share back too
  EXPECT_EQ(bound->GetQueuedBytes(), 3 * cost);
  EXPECT_TRUE(bound->IsPaused());
  queued.pop_back();
  EXPECT_EQ(session->calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(bound->IsPaused());
  queued.clear();
  EXPECT_EQ(bound->GetQueuedBytes(), 0u);
  EXPECT_EQ(session->calls.size(), 2u);
}

}  // namespace
