/*
 * Checks that the error and delay hooks of the four streams do nothing until a switch in the debug
 * database is on. ForceAll sets the hook on one stream at a time, runs a small copy through it and
 * collects the end states. The test calls it with the switch off and then on, and compares states
 * and times. The database is reached through a shared instance, so the entry is removed after the
 * test.
 */
#include <gtest/gtest.h>

#include "moxcore/debug/DebugDatabase.h"
#include "transfer/BinaryFileSink.h"
#include "transfer/BinaryFileSource.h"
#include "transfer/BinaryNetworkSink.h"
#include "transfer/BinaryNetworkSource.h"
#include "transfer/support/StreamFixtures.h"

namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using namespace ZelMedia;
using namespace zeltest;

class TransferTestHooksTest : public ::testing::Test {
 protected:
  void SetSwitch(bool on) {
    moxcore::debug::DebugDatabase::Instance()->SetEntry(kFileTransferTestHooksSwitch,
                                                        on ? "true" : "false");
  }
  void TearDown() override {
    // Left in place, the entry would still be there for tests that run later in the same process.
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry(kFileTransferTestHooksSwitch);
  }
  // Forces an error on each stream and copies one small file; returns the end
  // states (file source, network sink, network source, file sink) and the time.
  std::vector<int> ForceAll(std::chrono::milliseconds& took, bool delay) {
    TempDir dir;
    auto bytes = PatternBytes(1000);
    WriteFileBytes(dir.Path() / "src", bytes);
    std::vector<int> ends;
    auto t0 = std::chrono::steady_clock::now();
    {
      // The hook is set before the copy starts, so it covers the very first request.
      auto source = BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 1000, 0);
      if (delay)
        source->SetDelay(boost::posix_time::seconds(1));
      else
        source->ForceError();
      CopyRunner run(source, std::make_shared<CollectingSink>());
      run.Start();
      ends.push_back(run.Wait());
    }
    // Only the first copy is timed, since the delay is set on the file source alone.
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
    // A delay run ends here, with one state in the list.
    if (delay) return ends;
    {
      LoopbackPair pair;
      auto sink = BinaryNetworkSink::Create(pair.client);
      sink->ForceError();
      CopyRunner run(BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 1000, 0), sink);
      run.Start();
      ends.push_back(run.Wait());
    }
    {
      auto session = std::make_shared<ScriptedSession>();
      auto source = BinaryNetworkSource::Create(session, 1000);
      source->ForceError();
      CopyRunner run(source, std::make_shared<CollectingSink>());
      run.Start();
      // Exactly the 1000 bytes the source expects, so with the hook inert this copy ends well.
      session->Deliver(std::make_shared<std::vector<uint8_t>>(1000, 1));
      ends.push_back(run.Wait());
    }
    {
      auto sink = BinaryFileSink::Create(File(U16(dir.Path() / "dst")));
      sink->ForceError();
      CopyRunner run(BinaryFileSource::Create(Dir(), Listed(dir.Path() / "src"), 1000, 0), sink);
      run.Start();
      ends.push_back(run.Wait());
      // A forced error has to strike before anything is written: the file exists but is empty.
      // With the switch off all 1000 bytes arrive.
      EXPECT_EQ(fs::file_size(dir.Path() / "dst"), AreFileTransferTestHooksEnabled() ? 0u : 1000u);
    }
    return ends;
  }
};

TEST_F(TransferTestHooksTest, InertUnlessTheSwitchIsOn) {
  std::chrono::milliseconds took;
  SetSwitch(false);
  // 3 is a normal end for each of the four copies.
  EXPECT_EQ(ForceAll(took, false), (std::vector<int>{3, 3, 3, 3}));
  // Only the time counts here; a delay that took effect would cost a full second.
  ForceAll(took, true);
  EXPECT_LT(took, std::chrono::milliseconds(1000));

  SetSwitch(true);
  // In the order of the copies: 4 where the hook sits on a source, 5 where it sits on a sink.
  EXPECT_EQ(ForceAll(took, false), (std::vector<int>{4, 5, 4, 5}));
  // A delayed copy still ends normally, only later.
  EXPECT_EQ(ForceAll(took, true), (std::vector<int>{3}));
  EXPECT_GE(took, std::chrono::milliseconds(1000));
}

}  // namespace
