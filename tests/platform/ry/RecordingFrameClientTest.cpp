#include <gtest/gtest.h>

#include <thread>

#include "moxmediatypes/PixelFormats.h"
#include "ry/StaticImageFactory.h"
#include "support/RecordingFrameClient.h"

namespace {

using zeltest::RecordingFrameClient;
using Kind = RecordingFrameClient::Kind;
using moxmediatypes::TickTime;

// What the sources' tests rely on: every call is recorded with the thread it
// came on, a hook may call the client again from inside a call, and a wait
// returns only once the hooks have returned.
TEST(RecordingFrameClient, RecordsWaitsAndRunsReentrantHooks) {
  auto client = RecordingFrameClient::Create();
  Olm::InterfaceRef<Ry::IRenderFrameClient> asHost =
      Olm::InterfaceRef<Ry::IRenderFrameClient>::QueryFrom(client);
  ASSERT_TRUE(asHost);

  auto frame =
      Ry::StaticImageFactory::LoadImageW(1, 4, 4, Kw::kPixelFormat_BGRA_4444_8u, {1, 1}, 4);
  bool hookSawFrame = false;
  client->SetHook([&](const RecordingFrameClient::Call& c) {
    if (c.kind != Kind::Completed) return;
    hookSawFrame = c.frame.Get() == frame.Get();
    // As a host would: a new request from inside the callback, answered at once.
    client->SetHook({});
    asHost->OnRenderCancelled(c.context, c.hostRequestID + 1, c.time);
  });
  std::thread host(
      [&] { asHost->OnRenderCompleted(7, 41, TickTime::TicksToTime(1000), frame.Get()); });
  ASSERT_TRUE(client->WaitForCalls(2));
  host.join();
  asHost->OnRenderError(8, 43, TickTime::TicksToTime(2000), Olm::kResultFailure);

  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(hookSawFrame);
  EXPECT_EQ(calls[0].kind, Kind::Completed);
  EXPECT_EQ(calls[0].context, 7u);
  EXPECT_EQ(calls[0].hostRequestID, 41u);
  EXPECT_EQ(calls[0].time.GetTicks(), 1000);
  EXPECT_EQ(calls[0].frame.Get(), frame.Get());
  EXPECT_EQ(calls[1].kind, Kind::Cancelled);
  EXPECT_EQ(calls[1].hostRequestID, 42u);
  EXPECT_EQ(calls[1].thread, calls[0].thread);  // from inside the first call
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[2].result, Olm::kResultFailure);
  EXPECT_EQ(client->CountOf(Kind::Error), 1u);
  EXPECT_EQ(client->CallsFor(42).size(), 1u);

  RecordingFrameClient::Call found;
  EXPECT_TRUE(client->WaitForRequest(43, &found));
  EXPECT_EQ(found.context, 8u);
  auto missing = client->WaitForRequest(99, nullptr, std::chrono::milliseconds(10));
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("host request 99"), std::string::npos);
}

}  // namespace
