/*
 * Checks how debug database text becomes codec settings, how those settings fix the worker count
 * of a newly built codec, and how RunEnginePieces spreads work over workers. Settings travel in
 * one direction: an entry is set, a DCT or PCM constructor refreshes the shared values, and the
 * new object keeps the count it was given. The CPU pool is set to eight threads before it starts,
 * because the expected worker limits depend on that size.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "codec/CodecSettings.h"
#include "codec/ZelAudioBlockCodec_PCM.h"
#include "codec/ZelCodec.h"
#include "codec/ZelVideoFrameCodec_DCT.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Executor.h"

using namespace ZelCodec;

namespace {

// The pool reads its size when it starts, which is after this runs.
const bool kPoolOfEight = (setenv("ZELMEDIA_CPU_THREADS", "8", 1), true);

struct Workers {
  int32_t count;
  bool executor;
};

Workers DCTWorkers() {
  auto codec = CreateVideoFrameCodec_DCT();
  void* p = nullptr;
  codec->QueryInterfaceNoAddRef(ZelVideoFrameCodec_DCT::ClassID(), &p);
  // The void pointer is cast to the interface first and then to the class, since a void pointer
  // must go back to the type it was made from. The pointer is not released here, so codec has to
  // stay alive while c is used.
  auto* c = static_cast<ZelVideoFrameCodec_DCT*>(static_cast<IZelVideoFrameCodec*>(p));
  return {c->GetWorkerCount(), c->HasExecutor()};
}
Workers PCMWorkers() {
  auto codec = CreateAudioBlockCodec_PCM();
  void* p = nullptr;
  codec->QueryInterfaceNoAddRef(ZelAudioBlockCodec_PCM::ClassID(), &p);
  auto* c = static_cast<ZelAudioBlockCodec_PCM*>(static_cast<IZelAudioBlockCodec*>(p));
  return {c->GetWorkerCount(), c->HasExecutor()};
}

class CodecSettingsTest : public ::testing::Test {
 protected:
  // The database is one shared instance, so entries left by another test would change the worker
  // counts seen here.
  void SetUp() override { moxcore::debug::DebugDatabase::Instance()->Clear(); }
  void TearDown() override { moxcore::debug::DebugDatabase::Instance()->Clear(); }
};

}  // namespace

TEST_F(CodecSettingsTest, PoolHasEightThreads) {
  ASSERT_TRUE(kPoolOfEight);
  EXPECT_EQ(moxcore::threads::CreateCPUBoundExecutor()->GetThreadCount(), 8);
}

TEST_F(CodecSettingsTest, MaxThreadTextGivesWorkerCount) {
  struct Case {
    const char* text;
    int32_t workers;
    bool executor;
  };
  // Text without a leading number, zero and negative numbers give one worker. 32 is limited to the
  // eight pool threads. An executor is held only when there is more than one worker.
  const Case cases[] = {{"1", 1, false},  {"0", 1, false},  {"abc", 1, false}, {" 6", 6, true},
                        {"-3", 1, false}, {"+4x", 4, true}, {"32", 8, true},   {"6", 6, true}};
  auto* db = moxcore::debug::DebugDatabase::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    db->SetEntry("ZelCodec.DCTCodec.MaxThread", c.text);
    db->SetEntry("ZelCodec.PCMCodec.MaxThread", c.text);
    for (Workers w : {DCTWorkers(), PCMWorkers()}) {
      EXPECT_EQ(w.count, c.workers);
      EXPECT_EQ(w.executor, c.executor);
    }
  }
}

TEST_F(CodecSettingsTest, DefaultsAndTheOtherSwitches) {
  // The database was just cleared, so this loads the defaults and drops values that an earlier
  // test had refreshed.
  CodecSettings::Refresh();
  EXPECT_EQ(CodecSettings::DCTMaxThread(), 4);
  EXPECT_EQ(CodecSettings::DCTEncoderMBAFF(), 1);
  EXPECT_EQ(CodecSettings::DCTDecoderOverlay(), 0);
  EXPECT_EQ(CodecSettings::PCMMaxThread(), 4);
  EXPECT_FALSE(CodecSettings::H264CudaEnabled());
  auto* db = moxcore::debug::DebugDatabase::Instance();
  db->SetEntry("ZelCodec.DCTCodec.Encoder.MBAFF", "0");
  db->SetEntry("ZelCodec.DCTCodec.Decoder.Overlay", "3");
  db->SetEntry("ZelCodec.H264Codec.CudaEnabled", "true");
  // Only a DCT or PCM constructor refreshes.
  EXPECT_EQ(CodecSettings::DCTEncoderMBAFF(), 1);
  // A PCM constructor refreshes the whole set, so the DCT and H264 switches change as well.
  CreateAudioBlockCodec_PCM();
  EXPECT_EQ(CodecSettings::DCTEncoderMBAFF(), 0);
  EXPECT_EQ(CodecSettings::DCTDecoderOverlay(), 3);
  EXPECT_TRUE(CodecSettings::H264CudaEnabled());
}

TEST(CodecSettingsParse, IntegerReaderReadsLikeAStream) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Leading white space and a sign are accepted and reading stops at the first character that is
  // no digit. No digits give 0, and numbers out of range stop at the nearest 32-bit limit.
  for (Case c : {Case{"12", 12},
                 {"  \t7", 7},
                 {"-3", -3},
                 {"+4x", 4},
                 {"x4", 0},
                 {"", 0},
                 {"-", 0},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN},
                 {"2147483647", INT32_MAX},
                 {"-2147483648", INT32_MIN}})
    EXPECT_EQ(CodecSettings::ParseInteger(c.text), c.value) << c.text;
  // Only the exact lower-case word counts as true; a 1 does not.
  EXPECT_TRUE(CodecSettings::ParseBoolean("true"));
  EXPECT_FALSE(CodecSettings::ParseBoolean("TRUE"));
  EXPECT_FALSE(CodecSettings::ParseBoolean("1"));
}

TEST_F(CodecSettingsTest, AKeyChangedLaterReachesOnlyLaterObjects) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  db->SetEntry("ZelCodec.PCMCodec.MaxThread", "6");
  auto first = CreateAudioBlockCodec_PCM();
  db->SetEntry("ZelCodec.PCMCodec.MaxThread", "2");
  auto second = CreateAudioBlockCodec_PCM();
  auto count = [](const Olm::InterfaceRef<IZelAudioBlockCodec>& c) {
    void* p = nullptr;
    c->QueryInterfaceNoAddRef(ZelAudioBlockCodec_PCM::ClassID(), &p);
    return static_cast<ZelAudioBlockCodec_PCM*>(static_cast<IZelAudioBlockCodec*>(p))
        ->GetWorkerCount();
  };
  // The second construction refreshed the setting to 2, but the first object keeps the 6 it was
  // built with.
  EXPECT_EQ(count(first), 6);
  EXPECT_EQ(count(second), 2);
}

namespace {
constexpr Olm::Result kNoMore = kPCMStatus_NoMoreBlocks;

// A work source shared by the workers: each call claims the next index and records it in done, so
// a test can tell whether a piece was skipped or ran twice.
struct Pieces {
  explicit Pieces(int n, int failAt = -1) : done(n), failAt(failAt) {}
  std::atomic<int> next{0};
  std::vector<std::atomic<int>> done;
  int failAt;
  std::atomic<int> maxWorker{0};
  Olm::Result operator()(int32_t worker) {
    // Raises the maximum without a lock. A failed exchange loads the current value into w, and the
    // loop ends once the stored maximum is at least this worker's number.
    int w = maxWorker.load();
    while (worker > w && !maxWorker.compare_exchange_weak(w, worker)) {
    }
    // The atomic increment gives no two calls the same index. It keeps counting past the end, so
    // later calls also report that nothing is left.
    int i = next.fetch_add(1);
    if (i >= int(done.size())) return kNoMore;
    // The failing piece returns before it is counted, which is why the totals below are one short.
    if (i == failAt) return kPCMResult_InvalidSize;
    done[i].fetch_add(1);
    return Olm::kSuccess;
  }
  int Total() const {
    int t = 0;
    for (auto& d : done) t += d.load();
    return t;
  }
};
}  // namespace

TEST(CodecSettingsEnginePieces, EveryPieceRunsOnceSeriallyAndInParallel) {
  for (int workers : {1, 2, 8}) {
    Pieces p(200);
    // Pieces holds atomics and cannot be copied; the reference wrapper also keeps the counts in p,
    // where the checks read them.
    EXPECT_EQ(RunEnginePieces(workers, std::ref(p), kNoMore), Olm::kSuccess);
    for (auto& d : p.done) ASSERT_EQ(d.load(), 1) << workers;
    // Worker numbers start at 0, so the highest must stay below the worker count.
    EXPECT_LT(p.maxWorker.load(), workers);
  }
}

TEST(CodecSettingsEnginePieces, OneFailureFailsTheCallAfterEveryTaskReturned) {
  for (int workers : {1, 8}) {
    Pieces p(300, 17);
    // The caller gets the general failure code, not the one the piece returned.
    EXPECT_EQ(RunEnginePieces(workers, std::ref(p), kNoMore), Olm::kResultFailure);
    if (workers > 1) {
      EXPECT_EQ(p.Total(), 299);  // the other tasks went on
    } else {
      // A serial run stops at the failure, so only pieces 0 to 16 are done, which is 17.
      EXPECT_EQ(p.Total(), 17);
    }
  }
}

TEST(CodecSettingsEnginePieces, RunsFromInsideACPUPoolTask) {
  auto done = std::make_shared<std::promise<Olm::Result>>();
  auto future = done->get_future();
  auto pool = moxcore::threads::GetCPUBoundExecutor();
  // Occupy every pool thread with a runner so none is free to help.
  std::vector<std::future<Olm::Result>> all;
  for (int i = 0; i < 8; ++i) {
    auto pr = std::make_shared<std::promise<Olm::Result>>();
    all.push_back(pr->get_future());
    pool->Post([pr] {
      auto p = std::make_shared<Pieces>(64);
      // With the pool threads busy in this same call, the calling thread must be able to work
      // through the pieces itself. Waiting for a queued helper to start would block all eight for
      // good.
      pr->set_value(RunEnginePieces(8, std::ref(*p), kNoMore));
    });
  }
  for (auto& f : all) {
    // The time limit turns such a deadlock into a failed test instead of a run that never ends.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), Olm::kSuccess);
  }
}
