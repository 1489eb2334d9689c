#include <gtest/gtest.h>

#include <thread>

#include "transfer/BinaryFileSink.h"
#include "transfer/BinaryFileSource.h"
#include "transfer/BinaryNetworkSink.h"
#include "transfer/BinaryNetworkSource.h"
#include "transfer/support/StreamFixtures.h"

namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::BinaryCopier;
using namespace ZelMedia;
using namespace zeltest;

// One file across one session: the receiving and the sending copier. The
// sender sends sendBytes of the file (all of it when none).
struct Road {
  LoopbackPair pair;
  std::unique_ptr<CopyRunner> receive, send;
  Road(const fs::path& src, const fs::path& target,
       std::optional<uint64_t> sendBytes = std::nullopt) {
    auto id = Listed(src);
    receive =
        std::make_unique<CopyRunner>(BinaryNetworkSource::Create(pair.accepted, id.GetFileSize()),
                                     BinaryFileSink::Create(File(U16(target))));
    send = std::make_unique<CopyRunner>(
        BinaryFileSource::Create(Dir(), id, sendBytes.value_or(id.GetFileSize()), 0),
        BinaryNetworkSink::Create(pair.client));
  }
  void Start() {
    receive->Start();
    send->Start();
  }
};

TEST(StreamsConcurrencyTest, FourRoadsAtOnceEachArriveWhole) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> files;
  std::vector<std::unique_ptr<Road>> roads;
  for (int i = 0; i < 4; ++i) {
    files.push_back(PatternBytes(3000000 + 1000 * i, uint32_t(i + 1)));
    WriteFileBytes(dir.Path() / ("src" + std::to_string(i)), files.back());
  }
  for (int i = 0; i < 4; ++i)
    roads.push_back(std::make_unique<Road>(dir.Path() / ("src" + std::to_string(i)),
                                           dir.Path() / ("dst" + std::to_string(i))));
  for (auto& road : roads) road->Start();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(roads[i]->send->Wait(), BinaryCopier::kState_Finished);
    EXPECT_EQ(roads[i]->receive->Wait(), BinaryCopier::kState_Finished);
    EXPECT_TRUE(ReadFileBytes(dir.Path() / ("dst" + std::to_string(i))) == files[i]);
  }
}

// Control from a thread of its own while the bytes stream on the transport's
// and the executors' threads. Neither copy can end by itself: the receiver
// is sent only half of what it expects, and the sender's peer stops reading.
TEST(StreamsConcurrencyTest, CancelsFromAnotherThreadWhileBytesStream) {
  TempDir dir;
  constexpr uint64_t kSize = uint64_t(64) << 20;
  WriteFileBytes(dir.Path() / "src", PatternBytes(kSize, 5));
  for (bool cancelReceiver : {true, false}) {
    SCOPED_TRACE(cancelReceiver);
    fs::remove(dir.Path() / "dst");
    Road road(dir.Path() / "src", dir.Path() / "dst",
              cancelReceiver ? std::optional<uint64_t>(kSize / 2) : std::nullopt);
    if (!cancelReceiver) road.pair.accepted->SetReadPaused(true);
    road.Start();
    CopyRunner& victim = cancelReceiver ? *road.receive : *road.send;
    std::thread control([&] {
      EXPECT_TRUE(WaitUntil([&] { return victim.Bytes() >= (1u << 20); }, std::chrono::seconds(20)))
          << "no bytes moved";
      victim.Copier().Pause();
      victim.Copier().Resume();
      victim.Copier().Cancel();
    });
    control.join();
    EXPECT_EQ(victim.Wait(), BinaryCopier::kState_FinishedWithCancel);
    if (cancelReceiver) {
      EXPECT_EQ(road.send->Wait(), BinaryCopier::kState_Finished);
    } else {
      // The receiver never gets the rest; closing its session fails it.
      road.pair.accepted->Close();
      EXPECT_EQ(road.receive->Wait(), BinaryCopier::kState_FinishedWithErrorInSource);
    }
  }
}

}  // namespace
