// A peer's messages for one file: sizes, the announced count and where the
// session closes all come from the input. What reaches the sink is never more
// than announced, and the copy always ends, well or with a source error.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "moxcore/utility/BinaryCopier.h"
#include "moxtransport/Session.h"
#include "transfer/BinaryNetworkSource.h"

namespace {

using moxcore::utility::RecycledMemory;

// Hands messages and the close to the handlers the source installs.
class PeerSession : public moxtransport::Session {
 public:
  moxcore::utility::Guid AddDataHandler(moxtransport::DataHandler h) override {
    mData = std::move(h);
    return moxcore::utility::Guid::CreateUnique();
  }
  void RemoveDataHandler(const moxcore::utility::Guid&) override {}
  moxcore::utility::Guid AddSessionClosedHandler(moxtransport::SessionClosedHandler h) override {
    mClosed = std::move(h);
    return moxcore::utility::Guid::CreateUnique();
  }
  void RemoveSessionClosedHandler(const moxcore::utility::Guid&) override {}
  void SetReadPaused(bool) override {}
  void Deliver(size_t n) { mData(nullptr, std::make_shared<std::vector<uint8_t>>(n, 0x5A)); }
  void CloseNow() { mClosed(nullptr); }

 private:
  moxtransport::DataHandler mData;
  moxtransport::SessionClosedHandler mClosed;
};

class CountingSink : public moxcore::utility::IBinarySink {
 public:
  void PutBufferAsync(const RecycledMemory::Ptr& b, const PutBufferCompletion& done) override {
    if (b) bytes += b->GetSize();
    done(kSinkState_OK);
  }
  void SetSize(uint64_t) override {}
  void Finished(FinishedSinkState) override {}
  uint64_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t expected = uint64_t(data[0]) | uint64_t(data[1]) << 8;
  const size_t closeAfter = data[2];
  auto session = std::make_shared<PeerSession>();
  auto source = ZelMedia::BinaryNetworkSource::Create(session, expected);
  auto sink = std::make_shared<CountingSink>();
  std::mutex m;
  std::condition_variable cv;
  int end = -1;
  auto copier = moxcore::utility::CreateBinaryCopier(
      source, sink,
      [&](moxcore::utility::BinaryCopier::State s) {
        std::lock_guard<std::mutex> lock(m);
        end = s;
        cv.notify_all();
      },
      nullptr);
  copier->Start();
  uint64_t received = 0;
  for (size_t i = 3; i < size && i - 3 < closeAfter; ++i) {
    size_t n = size_t(data[i]) * 4;
    session->Deliver(n);
    received += n;
  }
  session->CloseNow();
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return end >= 0; })) std::abort();
  if (end != moxcore::utility::BinaryCopier::kState_Finished &&
      end != moxcore::utility::BinaryCopier::kState_FinishedWithErrorInSource)
    std::abort();
  if (sink->bytes != std::min(received, expected)) std::abort();
  // Bytes past the count may come after the file was already complete (the
  // copy can then end well before they arrive); a short file never ends well.
  if (end == moxcore::utility::BinaryCopier::kState_Finished && received < expected) std::abort();
  return 0;
}
