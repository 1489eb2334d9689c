/*
 * Puts the encoder service under several threads at once on the fake driver: simultaneous starts,
 * a fifth encoder competing for four sessions, a restart under a running GOP, and six workers on
 * two devices. The workers are std::async tasks that hand their results back through futures, and
 * the assertions stay on the test's own thread. Where timing matters a small gate lines the
 * threads up. The outcome is then read from the service's free counts and the fake driver's
 * counters.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "codec/nvenc/NVidiaH264Encoder.h"
#include "codec/nvenc/NVidiaH264Results.h"
#include "codec/nvenc/NVidiaH264Service.h"

using namespace fakedriver;
using NVidiaH264Codec::Encoder;
using NVidiaH264Codec::Service;

namespace {

// Releases every waiting thread at once.
class StartLine {
 public:
  // The predicate covers spurious wakeups and also lets a thread that arrives after Open() pass
  // without sleeping.
  void Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [this] { return mOpen; });
  }
  // Returns false when the bound runs out with the gate still closed, so the caller can fail with
  // a message instead of hanging.
  bool WaitFor(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCondition.wait_for(lock, bound, [this] { return mOpen; });
  }
  // The flag changes under the mutex, so a waiter between testing it and falling asleep cannot
  // miss the notification. The gate never closes again, which makes a second Open() harmless.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mOpen = true;
    }
    mCondition.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCondition;
  bool mOpen = false;
};

class NVidiaH264ServiceConcurrencyTest : public FakeDriverCase {};

TEST_F(NVidiaH264ServiceConcurrencyTest, ThreadsStartingAtOnceRunOneStart) {
  for (int threads : {2, 5}) {
    SCOPED_TRACE(threads);
    ResetDriver();
    // Declared before the futures: a future from std::async joins its thread when destroyed, and
    // that thread still uses the gate by reference.
    StartLine line;
    std::vector<std::future<Olm::Result>> results;
    for (int i = 0; i < threads; ++i)
      results.push_back(std::async(std::launch::async, [&line] {
        line.Wait();
        return S().Start();
      }));
    line.Open();
    for (auto& r : results) {
      ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "a thread's Start() to return";
      EXPECT_EQ(r.get(), Olm::kSuccess);
    }
    EXPECT_EQ(S().GetState(), Service::kStarted);
    // One cuInit call shows that a single start did the work, however many threads asked; the one
    // device then has 4 sessions, not 4 per thread.
    EXPECT_EQ(Fake().Calls("cuInit"), 1);
    EXPECT_EQ(Counters().sessionsOpen, 4);
    EXPECT_EQ(Counters().initializeCalls, 4);
    S().Shutdown();
  }
}

// Keeps every session of the single default device borrowed. Destroying one of the encoders gives
// its session back.
struct Holders {
  std::vector<std::unique_ptr<Encoder>> encoders;
  void BorrowAll() {
    for (int i = 0; i < Service::kSessionsPerDevice; ++i) {
      encoders.push_back(std::make_unique<Encoder>());
      uint32_t device = 0;
      // A fatal assertion only leaves this helper, so callers wrap the call in
      // ASSERT_NO_FATAL_FAILURE to stop the test as well. The service needs no explicit Start():
      // Initialize() brings it up.
      ASSERT_EQ(encoders.back()->Initialize(&device, false), Olm::kSuccess);
    }
  }
};

TEST_F(NVidiaH264ServiceConcurrencyTest, AFifthEncoderWaitsAndProceedsWhenASessionComesBack) {
  Holders held;
  ASSERT_NO_FATAL_FAILURE(held.BorrowAll());
  Encoder quick;
  uint32_t device = 0;
  EXPECT_EQ(quick.Initialize(&device, true), NVidiaH264Codec::kResultNoSession)
      << "without waiting the answer comes at once";

  TraceCapture trace;
  auto fifth = std::async(std::launch::async, [] {
    // The encoder travels back with the result because its destruction would return the session,
    // and the GOP below is encoded on it.
    auto e = std::make_unique<Encoder>();
    uint32_t d = 0;
    Olm::Result r = e->Initialize(&d, false);
    return std::make_pair(r, std::move(e));
  });
  // Every session is held: the fifth cannot be done yet.
  EXPECT_EQ(fifth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Destroying this encoder frees the one session that the waiting thread can pick up.
  held.encoders.pop_back();
  ASSERT_EQ(fifth.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the fifth encoder to take the session given back";
  auto [result, encoder] = fifth.get();
  EXPECT_EQ(result, Olm::kSuccess);
  const std::string waited = "Encoder::Initialize() Waited for an available Session ";
  long retries = 0;
  // The number after the fixed text is the retry count: a line ending in "Session 7" gives 7. With
  // no such line retries stays 0 and the lower bound fails.
  for (const std::string& line : trace.Lines())
    if (size_t at = line.find(waited); at != std::string::npos)
      retries = std::strtol(line.c_str() + at + waited.size(), nullptr, 10);
  EXPECT_GE(retries, 1) << "the failed retries are counted";
  EXPECT_LE(retries, 500);
  GOP g = EncodeGOP(*encoder, MakeSettings(320, 240, 3), 3);
  EXPECT_EQ(g.finish, Olm::kSuccess);
}

TEST_F(NVidiaH264ServiceConcurrencyTest, AFifthEncoderGivesUpAfterHalfASecond) {
  Holders held;
  ASSERT_NO_FATAL_FAILURE(held.BorrowAll());
  TraceCapture trace;
  // Taken before the thread is launched, so thread start-up can only lengthen the measured time
  // and the lower bound of 500 ms holds on a slow machine.
  const auto begin = std::chrono::steady_clock::now();
  auto fifth = std::async(std::launch::async, [] {
    Encoder e;
    uint32_t d = 0;
    return e.Initialize(&d, false);
  });
  ASSERT_EQ(fifth.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the fifth encoder to give up waiting for a session";
  EXPECT_EQ(fifth.get(), NVidiaH264Codec::kResultNoSession);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
  EXPECT_TRUE(trace.Has("Encoder::Initialize() service.AcquireSession() No session Available"));
}

// The service goes down and up again while another thread is in the middle of
// a GOP on a borrowed session; that GOP still completes on the old service.
TEST_F(NVidiaH264ServiceConcurrencyTest, ShutdownAndRestartWhileAnotherThreadEncodes) {
  // With a kernel file each started device also loads a module, so the module count at the end can
  // show whether the old one went.
  WriteKernelFile(4000);
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  StartLine midGOP;
  auto worker = std::async(std::launch::async, [&midGOP] {
    GOP g;
    Encoder e;
    uint32_t device = 0;
    g.start = e.Initialize(&device, false);
    if (g.start != Olm::kSuccess) {
      // The gate opens on failure too; otherwise the main thread would sit out its full 60
      // seconds.
      midGOP.Open();
      return g;
    }
    const H264EncoderSettings s = MakeSettings(320, 240, 8);
    g.payload.resize(1 << 20);
    g.start = e.EncodeStart(g.payload.data(), uint32_t(g.payload.size()), &s);
    for (int i = 0; i < 8 && g.start == Olm::kSuccess && g.frames == Olm::kSuccess; ++i) {
      // Two frames are in and the third is about to be encoded, so the shutdown falls inside the
      // GOP.
      if (i == 2) midGOP.Open();
      g.sources.push_back(MakePlanarFrame(320, 240, i));
      g.frames = e.EncodeFrame(g.sources.back().planes, g.sources.back().strides, 0);
    }
    // Covers a loop that ended before its third frame; after a normal run this is a repeated
    // Open().
    midGOP.Open();
    uint32_t total = 0;
    g.finish = e.EncodeFinish(&total);
    g.payload.resize(g.finish == Olm::kSuccess ? total : 0);
    return g;
  });
  ASSERT_TRUE(midGOP.WaitFor(std::chrono::seconds(60))) << "the worker to reach its third frame";
  EXPECT_EQ(S().Shutdown(), Olm::kSuccess);
  EXPECT_EQ(S().Start(), Olm::kSuccess);
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the worker to finish its GOP";
  GOP g = worker.get();
  ASSERT_EQ(g.start, Olm::kSuccess);
  ASSERT_EQ(g.frames, Olm::kSuccess);
  ASSERT_EQ(g.finish, Olm::kSuccess);
  // The worker's encoder is destroyed before its future becomes ready, so these four are the new
  // pool alone: the old session did not join it as a fifth.
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
  EXPECT_EQ(Counters().sessionsOpen, 4) << "the old session went with its release";
  EXPECT_EQ(Counters().contextsAlive, 1);
  EXPECT_EQ(Counters().modulesAlive, 1);
  DecodeOnCallerThread();
  ExpectDecodesTo(g.payload, g.sources);
}

TEST_F(NVidiaH264ServiceConcurrencyTest, EncodersOnDifferentSessionsRunAtTheSameTime) {
  // Two devices give 8 sessions for 6 workers, so no worker has to wait for one.
  SetDevices(2);
  ASSERT_EQ(S().Start(), Olm::kSuccess);
  StartLine line;
  std::vector<std::future<std::vector<GOP>>> workers;
  for (int t = 0; t < 6; ++t)
    workers.push_back(std::async(std::launch::async, [&line, t] {
      line.Wait();
      std::vector<GOP> gops;
      for (int round = 0; round < 2; ++round) {
        Encoder e;
        uint32_t device = 0;
        if (e.Initialize(&device, false) != Olm::kSuccess) break;
        // Each GOP starts at its own picture index, for instance 31 for worker 3 in round 1, so a
        // payload mixed up with another worker's would be compared with different pictures.
        gops.push_back(EncodeGOP(e, MakeSettings(320, 240, 4), 4, 1 << 20, t * 10 + round));
      }
      return gops;
    }));
  line.Open();
  DecodeOnCallerThread();
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "a worker to finish its two GOPs";
    std::vector<GOP> gops = w.get();
    ASSERT_EQ(gops.size(), 2u);
    for (const GOP& g : gops) {
      ASSERT_EQ(g.finish, Olm::kSuccess);
      ExpectDecodesTo(g.payload, g.sources);
    }
  }
  EXPECT_EQ(S().FreeSessionCount(0), 4u);
  EXPECT_EQ(S().FreeSessionCount(1), 4u);
  // 6 workers with 2 GOPs each make 12, one end-of-stream picture per GOP.
  EXPECT_EQ(Counters().endOfStreamPictures, 12);
}

}  // namespace
