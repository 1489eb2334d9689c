/*
 * Runs eight threads at once against a single media info to check what it promises under
 * contention. One test lets them race for the first source and expects a single registration and a
 * single preflight. The other lets one thread build the sources of a local media while seven keep
 * reading and updating it. In both, a latch lines the threads up so that they really overlap, and
 * the final state is checked only after they have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "cluster/ClusterTestPeers.h"
#include "support/HostFakes.h"

using namespace ZelMedia;
using internal::MediaInfoTestAccess;
using internal::RecordingPreflight;
using moxcore::utility::Guid;

namespace {

using Access = MediaInfoTestAccess;
using InfoRef = Olm::InterfaceRef<ZelMediaInfo>;
// The latch is made with this count, so exactly this many threads must arrive or the waiting ones
// never start. The second test keeps to it with one creating thread and seven others.
constexpr int kThreads = 8;

class MediaInfoConcurrencyTest : public zeltest::NodeClusterTest {};

TEST_F(MediaInfoConcurrencyTest, ConcurrentFirstRequestsConnectOnce) {
  zeltest::SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, sim.Uid()));
  RecordingPreflight preflight;
  InfoRef info;
  ASSERT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(
                zeltest::Described(zeltest::LocatorIdentifier()), info),
            0);
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Without this wait the first thread could finish connecting before the last one is even
      // created, and nothing would race.
      start.arrive_and_wait();
      Olm::InterfaceRef<Kw::ISource> out;
      // Odd threads ask for video and even ones for audio, four of each, so the two kinds of
      // request compete for the same connection.
      const Guid& type = t % 2 ? Kw::kMediaType_Video : Kw::kMediaType_Audio;
      if (info->CreateSource(type, 0, {}, {}, u"", out) != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(info->GetConnectionState(), 3u);
  // Summed over the nodes, so a second registration would show up whether it sits on the same node
  // or on another.
  size_t registrations = 0;
  for (const auto& [uid, state] : cluster->GetNodeStates())
    registrations += std::count(state.itemGuids.begin(), state.itemGuids.end(), info->GetGuid());
  EXPECT_EQ(registrations, 1u);
  // The preflight arrives after the requests have returned, so the test first waits for one and
  // then checks that there is no second.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return preflight.Count() >= 1; }));
  EXPECT_EQ(preflight.Count(), 1u);
}

// A local media makes its sources after it was handed out, while host and
// cluster threads read them.
TEST_F(MediaInfoConcurrencyTest, LocalSourcesAppearWhileOthersReadThem) {
  auto cluster = Start({});
  ZelMediaSourceDescription d = zeltest::TwoGroupDescription();
  // The two groups grow to 96; each of the 94 added ones uses audio stream 1 and no video. That
  // gives 96 audio sources but still one video source, as checked at the end, and makes the
  // creation long enough to be read halfway.
  d.mStreamGroups.resize(96, {u"more", 1, kStreamIndex_None});
  auto fake = zeltest::FakeHostMediaInfo::Create();
  LocalMediaLocatorContext context{"L", Guid::CreateUnique(), Guid::CreateUnique(),
                                   "zelmedia://localhost-x/a.mov"};
  InfoRef info = Access::MakeLocal(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()), context,
                                   ToSerializerWrappedJSON(d), cluster);
  std::latch start(kThreads);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    EXPECT_EQ(info->CreateRemoteSources({}), 0);
    // Set last, so the other threads keep going for as long as the sources are being made.
    done = true;
  });
  for (int t = 1; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      ZelMediaProtocol::ZelMediaQualityOfService report;
      report.onlineStatus = 101;
      // The body comes before the check, so each thread makes its calls at least once even if
      // creation has already ended.
      do {
        // Threads 1 to 7 share the cases: thread 4 takes case 0, and each other case gets two
        // threads. Reads of the source lists thus run beside writes of the connection state and of
        // the quality report.
        switch (t % 4) {
          case 0: {
            Olm::InterfaceRef<Kw::ISource> s;
            info->GetSource(s, Kw::kMediaType_Audio, 3);
            break;
          }
          case 1:
            info->IsOffline();
            info->GetSourceForStreamGroup(50);
            break;
          case 2:
            info->SetConnectionState(1);
            break;
          case 3:
            info->UpdateQualityOfService(report);
            break;
        }
      } while (!done.load());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Access::AudioSources(info).size(), 96u);
  EXPECT_EQ(Access::VideoSources(info).size(), 1u);
  EXPECT_TRUE(info->GetSourceForStreamGroup(50));
}

}  // namespace
