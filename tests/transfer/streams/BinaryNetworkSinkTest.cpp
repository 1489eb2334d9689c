/*
 * Drives a network sink over a scripted session in which a write stays unfinished until the test
 * calls CompleteSend. That lets the test pin each answer to an exact step, with the answers
 * gathered in the order they came. Both sinks share the one session, so its count of sent messages
 * runs on from the first to the second.
 */
#include <gtest/gtest.h>

#include "transfer/BinaryNetworkSink.h"
#include "transfer/support/StreamFixtures.h"

namespace {

using moxcore::utility::IBinarySink;
using moxcore::utility::RecycledMemory;
using namespace ZelMedia;
using namespace zeltest;

TEST(BinaryNetworkSinkTest, AtMostTwoWritesInTheSessionsHands) {
  auto session = std::make_shared<ScriptedSession>();
  auto sink = BinaryNetworkSink::Create(session);
  std::vector<int> answers;
  auto put = [&](RecycledMemory::Ptr b) {
    sink->PutBufferAsync(b, [&](IBinarySink::SinkState s) { answers.push_back(s); });
  };
  put(RecycledMemory::Create(1));
  put(RecycledMemory::Create(1));
  put(RecycledMemory::Create(1));
  // Two writes are out, so the third buffer is neither sent nor answered until one of them
  // completes.
  EXPECT_EQ(answers, (std::vector<int>{0, 0}));
  EXPECT_EQ(session->Sent(), 2u);
  session->CompleteSend();
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0}));
  // The end waits behind two unfinished writes and is never sent.
  put(nullptr);
  EXPECT_EQ(answers.size(), 3u);
  session->CompleteSend();
  // One write is still open here: the end needs a free place, not an empty session.
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(session->Sent(), 3u);

  // After an error the buffers still go out, but every answer is a failure.
  session->CompleteSend(moxtransport::kTransportError_WriteFailed);
  put(RecycledMemory::Create(1));
  EXPECT_EQ(answers.back(), 1);
  EXPECT_EQ(session->Sent(), 4u);

  // Finished drops what waits.
  auto other = BinaryNetworkSink::Create(session);
  std::vector<int> later;
  for (int i = 0; i < 4; ++i)
    other->PutBufferAsync(RecycledMemory::Create(1),
                          [&](IBinarySink::SinkState s) { later.push_back(s); });
  EXPECT_EQ(later.size(), 2u);
  other->Finished(IBinarySink::kFinishedSinkState_Cancelled);
  // Three completions: one for the first sink's last write and one for each of the two writes of
  // the second.
  session->CompleteSend();
  session->CompleteSend();
  session->CompleteSend();
  EXPECT_EQ(later.size(), 2u);
  // Four from the first sink and two from the second; the two dropped buffers never went out.
  EXPECT_EQ(session->Sent(), 6u);
}

}  // namespace
