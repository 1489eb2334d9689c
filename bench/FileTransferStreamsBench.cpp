// The file-transfer streams beside plain loops moving the same bytes in the
// same run: the read side against a read() loop, and the whole road (file,
// session, loopback, session, file, fdatasync) against a raw Boost.Asio copy.
// Run with --benchmark_enable_random_interleaving=true on a shared machine so
// that load drift falls on both sides alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "moxcore/utility/BinaryCopier.h"
#include "moxcore/utility/UTF.h"
#include "moxtransport/Server.h"
#include "moxtransport/SocketTransport.h"
#include "transfer/BinaryFileSink.h"
#include "transfer/BinaryFileSource.h"
#include "transfer/BinaryNetworkSink.h"
#include "transfer/BinaryNetworkSource.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using moxcore::utility::BinaryCopier;
using moxcore::utility::IBinarySink;
using moxcore::utility::RecycledMemory;

// Has to stay a multiple of kChunk, as the source is written in whole chunks: 2^30 / 2^19 = 2048
// of them.
constexpr uint64_t kFileBytes = uint64_t(1) << 30;
constexpr size_t kChunk = 512 * 1024;

// One 1 GiB file for every benchmark, written once and read once so that it
// sits in the page cache; removed with the folder at exit.
class BenchFiles {
 public:
  // The first call writes the file, so the benchmarks call this before their timed loops.
  static BenchFiles& Get() {
    static BenchFiles files;
    return files;
  }
  const fs::path& Source() const { return mSource; }
  // A path only; the receiving side of a benchmark creates the file.
  fs::path Target() const { return mDir / "target"; }
  ~BenchFiles() {
    // With an error code, remove_all reports a failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

 private:
  BenchFiles() {
    std::random_device rd;
    // The random number keeps two runs on one machine out of each other's folder.
    mDir = fs::temp_directory_path() / ("zel-transfer-bench-" + std::to_string(rd()));
    fs::create_directories(mDir);
    mSource = mDir / "source";
    int fd = ::open(mSource.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<uint8_t> chunk(kChunk);
    std::mt19937 rng(1);
    for (auto& b : chunk) b = uint8_t(rng());
    for (uint64_t done = 0; done < kFileBytes; done += kChunk) {
      chunk[0] = uint8_t(done >> 19);  // no two chunks alike
      if (::write(fd, chunk.data(), kChunk) != ssize_t(kChunk)) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    fd = ::open(mSource.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, chunk.data(), kChunk) > 0) {
    }
    ::close(fd);
  }
  fs::path mDir;
  fs::path mSource;
};

std::u16string U16(const fs::path& p) { return moxcore::utility::UTF8to16(p.string()); }

ZelMedia::FileTransferIdentifier Listed(const fs::path& p) {
  return ZelMedia::FileTransferIdentifier(
      FileTransferProtocol::ZelFileTransferItem(p.string(), {}, false));
}

// Waits for a copier's end and keeps its state.
class EndWaiter {
 public:
  // The callback holds this, so the waiter has to outlive it; the benchmarks declare it before the
  // copier.
  BinaryCopier::FinishedFunction Function() {
    return [this](BinaryCopier::State s) {
      std::lock_guard<std::mutex> lock(mMutex);
      mState = s;
      mEnded = true;
      mCondition.notify_all();
    };
  }
  // mEnded stays set, so an end reported before the call returns at once, and one waiter serves
  // one copy.
  BinaryCopier::State Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [&] { return mEnded; });
    return mState;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCondition;
  bool mEnded = false;
  BinaryCopier::State mState = BinaryCopier::kState_NotStarted;
};

class NullSink : public IBinarySink {
 public:
  // Completes within the call and keeps nothing, so the row measures the source and the copier. A
  // null buffer adds no bytes but is still answered.
  void PutBufferAsync(const RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override {
    if (buffer) bytes += buffer->GetSize();
    completion(kSinkState_OK);
  }
  void SetSize(uint64_t) override {}
  void Finished(FinishedSinkState) override {}
  // Not atomic: the benchmark reads it after EndWaiter::Wait has returned.
  uint64_t bytes = 0;
};

void BM_FileSourceToNullSink(benchmark::State& state) {
  auto& files = BenchFiles::Get();
  for (auto _ : state) {
    auto sink = std::make_shared<NullSink>();
    EndWaiter end;
    auto copier = moxcore::utility::CreateBinaryCopier(
        ZelMedia::BinaryFileSource::Create({}, Listed(files.Source()), std::nullopt, 0), sink,
        end.Function(), nullptr);
    copier->Start();
    // Checks the count as well, so a copy that reports success after fewer bytes still fails.
    // SkipWithError does not leave a range-for loop by itself, hence the return.
    if (end.Wait() != BinaryCopier::kState_Finished || sink->bytes != kFileBytes) {
      state.SkipWithError("the copy did not end whole");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FileSourceToNullSink)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

void BM_ReadLoop512KiB(benchmark::State& state) {
  auto& files = BenchFiles::Get();
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    int fd = ::open(files.Source().c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), kChunk)) > 0;) total += uint64_t(n);
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
    if (total != kFileBytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ReadLoop512KiB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

void BM_StreamsRoad(benchmark::State& state) {
  auto& files = BenchFiles::Get();
  auto transport = moxtransport::SocketTransport::Create(2);
  // No fixed port is asked for; the client gets the actual one from GetPort.
  auto server = transport->ServerStart(0, true);
  std::mutex m;
  std::condition_variable cv;
  moxtransport::SessionPtr accepted;
  // Keeps the server's end of the connection for the receiving copiers. The lock pairs with the
  // wait below, as the handler may run on another thread.
  server->AddSessionOpenedHandler([&](const moxtransport::SessionPtr& s) {
    std::lock_guard<std::mutex> lock(m);
    accepted = s;
    cv.notify_all();
    return moxtransport::kTransportError_None;
  });
  auto client = transport->ClientStart("127.0.0.1", server->GetPort());
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return accepted != nullptr; });
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(files.Target());
    state.ResumeTiming();
    EndWaiter sent, received;
    // The session stays open between rounds, so its closing cannot mark the end of the file; the
    // source is told the length instead.
    auto receive = moxcore::utility::CreateBinaryCopier(
        ZelMedia::BinaryNetworkSource::Create(accepted, kFileBytes),
        ZelMedia::BinaryFileSink::Create(moxcore::filesupport::File(U16(files.Target()))),
        received.Function(), nullptr);
    auto send = moxcore::utility::CreateBinaryCopier(
        ZelMedia::BinaryFileSource::Create({}, Listed(files.Source()), std::nullopt, 0),
        ZelMedia::BinaryNetworkSink::Create(client), sent.Function(), nullptr);
    // The receiver starts first, so it is in place when the sender's bytes arrive.
    receive->Start();
    send->Start();
    // The file sink syncs the target before it answers the end.
    if (sent.Wait() != BinaryCopier::kState_Finished ||
        received.Wait() != BinaryCopier::kState_Finished ||
        fs::file_size(files.Target()) != kFileBytes) {
      state.SkipWithError("the copy did not end whole");
      // Leaves by break, not return, so that Shutdown still runs.
      break;
    }
  }
  transport->Shutdown();
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
// One iteration a repetition: each repetition calls the function anew, with its own server and
// sessions.
BENCHMARK(BM_StreamsRoad)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// The same road by hand: read() into 512 KiB chunks, written to a socket; a
// reader thread reads the same chunks from the socket and write()s them; one
// fdatasync at the end.
void BM_RawAsioRoad(benchmark::State& state) {
  auto& files = BenchFiles::Get();
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket writer(io), reader(io);
  // The listening socket's backlog completes the connection, so connect returns before this same
  // thread calls accept.
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(files.Target());
    state.ResumeTiming();
    // Shared without a lock: the receiving thread alone writes it, and this thread reads it after
    // the join.
    uint64_t written = 0;
    std::thread receiveThread([&] {
      // O_EXCL makes the open fail if the target still exists, so it depends on the removal above.
      int out = ::open(files.Target().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      std::vector<uint8_t> chunk(kChunk);
      // Counts bytes instead of waiting for the connection to close, because the sockets outlast
      // an iteration. At 512 KiB a time, 1 GiB takes 2048 rounds.
      while (written < kFileBytes) {
        size_t n = size_t(std::min<uint64_t>(kChunk, kFileBytes - written));
        // Returns once the whole chunk is filled, so each write() moves 512 KiB however the socket
        // split the stream.
        asio::read(reader, asio::buffer(chunk.data(), n));
        if (::write(out, chunk.data(), n) != ssize_t(n)) break;
        written += n;
      }
      ::fdatasync(out);
      ::close(out);
    });
    int in = ::open(files.Source().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> chunk(kChunk);
    for (ssize_t n; (n = ::read(in, chunk.data(), kChunk)) > 0;)
      asio::write(writer, asio::buffer(chunk.data(), size_t(n)));
    ::close(in);
    // Joined before the iteration ends, so the fdatasync is timed.
    receiveThread.join();
    if (written != kFileBytes) {
      state.SkipWithError("short copy");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RawAsioRoad)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

// The stock main is enough here, as the static BenchFiles removes its folder in its destructor.
BENCHMARK_MAIN();
