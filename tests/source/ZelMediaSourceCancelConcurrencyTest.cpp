// Cancels racing the frames they cancel: every waiter hears exactly once,
// whichever comes first, and no render is left.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "VideoMessageTestSupport.h"
#include "source/ZelMediaSource.h"

namespace zeltest {
namespace {

using ZelMedia::PendingRenderPtr;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;

// Four threads race over one list of renders: two deliver frames, one for the even indices and one
// for the odd, while two others cancel the same renders. Each render therefore has exactly one
// frame and one cancel competing for its single client call.
TEST(ZelMediaSourceCancelConcurrency, AThousandRendersCancelledWhileTheirFramesArrive) {
  constexpr int kRenders = 1000;
  constexpr int32_t kW = 16, kH = 16;
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(kW, kH, 25), Seconds(100));
  ASSERT_TRUE(source);
  source->SetMediaOnlineStatus(100, false);

  // Even renders wait under a host id (cancelled with CancelOne), odd ones
  // under 0 as the asynchronous interface's callers do (cancelled by request id).
  std::vector<ClientRef> clients;
  std::vector<PendingRenderPtr> renders;
  std::vector<RecycledMemory::Ptr> messages;
  const auto payload = DCTPayload(FlatFrame(kW, kH, 60));
  for (int i = 0; i < kRenders; ++i) {
    clients.push_back(RecordingFrameClient::Create());
    // The + 1 keeps render 0 from getting host id 0, which marks the odd renders here. Even
    // indices thus get the ids 1, 3, 5 up to 999.
    const uint32_t hostID = i % 2 == 0 ? uint32_t(i + 1) : 0;
    auto render = MakeRender(ZelMedia::Asynchronous, Guid::CreateUnique(), FrameTime(i, 25),
                             Format(kW, kH), clients.back(), uint64_t(i), hostID);
    source->InsertPendingRenderForTesting(render);
    renders.push_back(render);
    // Messages are built before any thread starts, so the threads only read these vectors and
    // spend their time on the calls that race.
    messages.push_back(Message(
        VideoHeader(render->mRequestID, {{render->mClientFrameHash, Guid::CreateUnique()}}, kW, kH),
        payload));
  }

  std::vector<std::thread> threads;
  for (int half = 0; half < 2; ++half)
    threads.emplace_back([&, half] {
      for (int i = half; i < kRenders; i += 2)
        source->OnReceiveVideoMessageBuffer(messages[i], renders[i]->mRequestID);
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kRenders; i += 2) {
      const uint32_t hostID = uint32_t(i + 1);
      source->CancelOne(&hostID);
    }
  });
  threads.emplace_back([&] {
    // Runs from 999 down to 1 while the odd frames arrive from 1 upwards, so the two threads cross
    // somewhere in the middle and both outcomes get a chance.
    for (int i = kRenders - 1; i > 0; i -= 2)
      source->CancelOnePendingRenderRequestByRequestID(renders[i]->mRequestID, false);
  });
  for (auto& t : threads) t.join();

  size_t completed = 0, cancelled = 0;
  for (int i = 0; i < kRenders; ++i) {
    ASSERT_TRUE(clients[i]->WaitForCalls(1)) << "render " << i;
    const auto calls = clients[i]->Calls();
    ASSERT_EQ(calls.size(), 1u) << "render " << i;
    // Each comparison adds 0 or 1. How the renders split depends on timing, so only the sum is
    // checked; a call of another kind, such as an error, would leave it below 1000.
    completed += calls[0].kind == Kind::Completed;
    cancelled += calls[0].kind == Kind::Cancelled;
  }
  EXPECT_EQ(completed + cancelled, size_t(kRenders));
  EXPECT_EQ(source->GetPendingRenderCount(), 0u);
  EXPECT_TRUE(fixture.Balance().Balanced());
}

}  // namespace
}  // namespace zeltest
