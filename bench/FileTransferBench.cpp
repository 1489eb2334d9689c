// Uploads with the real sender to the media-server host on loopback, each
// beside the plain copy that gives the same durability in the same run: one
// 1 GiB file against a Boost.Asio file-socket-file copy with one fdatasync;
// 1000 files of 64 KiB against a copy with one fdatasync per file (and cp -r
// with sync); and the resume verification of a 1 GiB partial file against a
// read() loop over its bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/peers/support/MediaServerHost.h"
#include "BenchPeers.h"
#include "moxmarshal/RPCClient.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/FileTransferSender.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ms = moxcore::serialization;
using asio::ip::tcp;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using ZelMedia::FileTransferSender;

constexpr uint64_t kGiB = 1ull << 30;
constexpr size_t kChunk = 1 << 20;

fs::path WorkFolder() {
  static const fs::path folder = [] {
    // mkdtemp writes the final name over the X's in place, hence the mutable string. The static
    // runs it once, so each caller gets the same folder.
    std::string tmpl = (fs::temp_directory_path() / "zel-transfer-bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return folder;
}

// Fills the file from a xorshift generator, so one seed and size give the same bytes in every run.
// A state of zero would stay zero, so a new seed must not make the start value zero.
void WritePattern(const fs::path& p, uint64_t size, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<uint32_t> block(kChunk / 4);
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t done = 0; done < size;) {
    // x runs on from block to block, so the 1 MiB blocks of a large file differ.
    for (auto& w : block) x ^= x << 13, x ^= x >> 17, x ^= x << 5, w = x;
    // Cuts the last write to what is left: a 64 KiB file takes the first 65536 bytes of its single
    // block.
    size_t n = size_t(std::min<uint64_t>(kChunk, size - done));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
}

// The media server in this process, over one mount, from the first use on.
zeltest::MediaServerHost& Host() {
  // Building the options calls WorkFolder(), so that static is complete before this one and
  // outlives it at exit.
  static std::unique_ptr<zeltest::MediaServerHost> host = [] {
    zeltest::MediaServerOptions o;
    o.mounts = {{"bench", (WorkFolder() / "mount").string()}};
    std::string error;
    auto h = zeltest::MediaServerHost::Start(o, nullptr, error);
    if (!h) std::abort();
    return h;
  }();
  return *host;
}

// UploadRun deletes this folder and CutOffUpload watches a file in it, so the path has to match
// where the receiver writes.
fs::path TransferFolder(const Guid& g) {
  return WorkFolder() / "mount" / "ZelMedia File Transfer" / g.AsUTF8String();
}

// Uploads files below root; gives the sender's last state.
struct Upload {
  std::shared_ptr<FileTransferSender> sender;
  std::mutex m;
  std::condition_variable cv;
  // Starts at -1 so that Wait cannot take it for an end. Values from 3 up count as ended; the
  // caller compares with kState_Completed to tell success.
  int state = -1;

  // Starts the transfer at once. The state callback holds this, so the object must stay in place
  // and outlive the last callback.
  Upload(const fs::path& root, const std::vector<fs::path>& files, const Guid& g,
         const std::string& job = "") {
    std::vector<ZelMedia::FileTransferIdentifier> ids;
    for (size_t i = 0; i < files.size(); ++i)
      ids.emplace_back(FileTransferProtocol::ZelFileTransferItem(files[i].string(), {}, i == 0));
    sender = FileTransferSender::Create(
        moxcore::filesupport::Dir(moxcore::utility::UTF8to16(root.string())), ids, g,
        ImmutableString("bench-locator"),
        ZelCL::AssetName{ImmutableString("p"), ImmutableString("1"), ImmutableString("a")},
        ImmutableString("production-1"), ImmutableString(job), "127.0.0.1", Host().BTSPort(),
        Host().RPCPort(),
        [this](FileTransferSender::State s) {
          std::lock_guard<std::mutex> lock(m);
          state = int(s);
          cv.notify_all();
        },
        [](const std::string&, uint64_t, uint64_t, uint64_t, uint64_t) {});
    sender->Start();
  }
  // Blocks with no time limit. The predicate is checked under the lock first, so an end reported
  // before the call is not missed.
  int Wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return state >= 3; });
    return state;
  }
};

void UploadRun(benchmark::State& state, const fs::path& root, const std::vector<fs::path>& files,
               uint64_t bytes) {
  for (auto _ : state) {
    // A new Guid gives each upload a folder of its own, so it does not resume the one before.
    Guid g = Guid::CreateUnique();
    Upload up(root, files, g);
    if (up.Wait() != FileTransferSender::kState_Completed) state.SkipWithError("upload failed");
    state.PauseTiming();
    // Drops the sender while the mutex and condition variable its callback uses still exist. Left
    // to the destructor it would go last, being the first member declared.
    up.sender.reset();
    fs::remove_all(TransferFolder(g));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

const fs::path& BigFile() {
  static const fs::path p = [] {
    auto f = WorkFolder() / "big" / "media" / "one.bin";
    WritePattern(f, kGiB, 1);
    return f;
  }();
  return p;
}

void BM_Upload1GiB(benchmark::State& state) {
  // BigFile() is evaluated before UploadRun enters its loop, so writing the 1 GiB source is not
  // timed.
  UploadRun(state, WorkFolder() / "big", {BigFile()}, kGiB);
}
// Wall-clock time, because the benchmark thread mostly waits and its own CPU time would miss the
// work. The fixed count becomes part of the row's name, which (.*) in the peers list carries over,
// so a row and its peer need the same settings.
BENCHMARK(BM_Upload1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// file -> socket -> file, one fdatasync at the end.
void BM_RawAsioCopy1GiB(benchmark::State& state) {
  const fs::path out = WorkFolder() / "raw-copy.bin";
  for (auto _ : state) {
    // New sockets each round: the reader knows the end of the file by the connection closing, so a
    // connection serves one copy.
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket writer(io), reader(io);
    // connect can come before accept on one thread, since the listening socket's backlog completes
    // the connection.
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    std::thread readThread([&] {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::vector<char> buf(kChunk);
      boost::system::error_code ec;
      for (;;) {
        size_t n = reader.read_some(asio::buffer(buf), ec);
        // Writes before looking at ec, so bytes already read are kept. read_some reports the
        // closed connection as an error, which ends the loop.
        if (n > 0 && ::write(fd, buf.data(), n) != ssize_t(n)) std::abort();
        if (ec) break;
      }
      ::fdatasync(fd);
      ::close(fd);
    });
    int in = ::open(BigFile().c_str(), O_RDONLY);
    std::vector<char> buf(kChunk);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
      asio::write(writer, asio::buffer(buf.data(), size_t(n)));
    ::close(in);
    // Closing gives the reader its end of stream; without it the join would wait for ever. Joining
    // here keeps the receiver's fdatasync in the timed part.
    writer.close();
    readThread.join();
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kGiB));
}
BENCHMARK(BM_RawAsioCopy1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One hundred files to a folder: number 257 is d2/f257.bin with seed 259. Seeds start at 2 because
// the big file uses 1.
const std::vector<fs::path>& SmallFiles() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> v;
    for (int i = 0; i < 1000; ++i) {
      auto f = WorkFolder() / "small" / "tree" / ("d" + std::to_string(i / 100)) /
               ("f" + std::to_string(i) + ".bin");
      WritePattern(f, 64 << 10, uint32_t(i + 2));
      v.push_back(f);
    }
    return v;
  }();
  return files;
}

void BM_Upload1000x64KiB(benchmark::State& state) {
  UploadRun(state, WorkFolder() / "small", SmallFiles(), 1000ull << 16);
}
BENCHMARK(BM_Upload1000x64KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The durability the receiver gives: each file synced once it is whole.
void BM_CopyEachWithFdatasync1000x64KiB(benchmark::State& state) {
  const fs::path root = WorkFolder() / "small" / "tree";
  const fs::path dest = WorkFolder() / "small-copy";
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    for (const auto& f : SmallFiles()) {
      // Keeps the tree's shape: small/tree/d2/f257.bin goes to small-copy/d2/f257.bin. Making the
      // folders counts as part of the copy.
      fs::path to = dest / fs::relative(f, root);
      fs::create_directories(to.parent_path());
      int in = ::open(f.c_str(), O_RDONLY);
      int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
        if (::write(out, buf.data(), size_t(n)) != n) std::abort();
      ::fdatasync(out);
      ::close(out);
      ::close(in);
    }
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (1000ull << 16)));
}
BENCHMARK(BM_CopyEachWithFdatasync1000x64KiB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_CpRAndSync1000x64KiB(benchmark::State& state) {
  // sync flushes the whole system, not just this tree, so other writers' load shows in this row.
  // It has no entry in the peers list.
  const std::string cmd = "cp -r '" + (WorkFolder() / "small" / "tree").string() + "' '" +
                          (WorkFolder() / "small-cp").string() + "' && sync";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp -r failed");
    state.PauseTiming();
    // With the target still there, cp -r would copy into small-cp/tree instead, so it has to go
    // before the next round.
    fs::remove_all(WorkFolder() / "small-cp");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (1000ull << 16)));
}
BENCHMARK(BM_CpRAndSync1000x64KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A transfer cut off past 1 GiB: its partial file and resume record, and the
// request that asks where it resumes.
struct Partial {
  Guid transfer = Guid::CreateUnique();
  std::string job;
  fs::path landed;
  FileTransferProtocol::ZelFileTransferJobRequest request;
};

// What the resume was answered: the verified prefix the read loop reads too.
uint64_t gVerified = 0;

// Uploads 1.5 GiB and drops the sender once at least 1 GiB has landed, which leaves up to 512 MiB
// for the cut to fall in. Runs once; both resume rows share the result.
const Partial& CutOffUpload() {
  static const Partial partial = [] {
    Partial p;
    auto src = WorkFolder() / "partial" / "media" / "long.bin";
    WritePattern(src, kGiB + (kGiB >> 1), 3);
    // One file lands straight in the transfer's folder.
    p.landed = TransferFolder(p.transfer) / "long.bin";
    {
      Upload up(WorkFolder() / "partial", {src}, p.transfer);
      // file_size throws for a missing file, so exists comes first.
      while (!fs::exists(p.landed) || fs::file_size(p.landed) < kGiB) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(up.m);
        if (up.state >= 3) break;  // done before the cut: answered whole, skipped below
      }
      p.job = up.sender->GetJobURL().UTF8();
      // Released mid-file: the session closes and the receiver records what it holds.
      up.sender.reset();
    }
    p.request.jobURL = ImmutableString(p.job);
    p.request.productionID = ImmutableString("production-1");
    // The same path and flag that Upload gave its first file, so the request describes the item
    // that was sent.
    p.request.files.push_back(FileTransferProtocol::ZelFileTransferItem(src.string(), {}, true));
    return p;
  }();
  return partial;
}

void BM_ResumeVerification1GiB(benchmark::State& state) {
  const Partial& p = CutOffUpload();
  auto transport = moxtransport::SocketTransport::Create(1);
  auto client =
      std::make_shared<moxmarshal::RPCClient>(transport->ClientStart("127.0.0.1", Host().RPCPort()),
                                              u"bench", moxmarshal::MessageRegistrar::Create());
  uint64_t verified = 0;
  for (auto _ : state) {
    // The handlers capture these locals by reference, so a round may not end before one of them
    // has run. They notify under the lock, which keeps the waiter from destroying the condition
    // variable during the call.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint64_t offset = 0;
    ms::VariantPtr args = ms::MakeArray();
    ms::AppendToArray(args, ms::MakeValue(p.transfer.AsUTF8String()));
    ms::AppendToArray(args, FileTransferProtocol::ToVariant(p.request));
    client->SendRequest(
        ms::BuildCall(FileTransferProtocol::kZelMediaMarshalRequest_GetFileStateOnReceiver, args),
        [&](const ms::VariantPtr& result, int64_t) {
          FileTransferProtocol::ZelFileTransferJobResponse r;
          FileTransferProtocol::FromVariant(*ms::GetVariantInObject(*result, "value"), r);
          std::lock_guard<std::mutex> lock(m);
          offset = r.files.empty() ? 0 : r.files[0].offset;
          done = true;
          cv.notify_all();
        },
        [&](int32_t, const std::u16string&, int64_t) {
          // A failed request still ends the wait. It leaves offset at 0, which the check after the
          // loop turns into an error if this was the last round.
          std::lock_guard<std::mutex> lock(m);
          done = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    verified = offset;
  }
  // Hands the length to BM_ReadLoop1GiBPartial, registered after this one, so both rows cover the
  // same bytes. The last round's offset stands for all rounds.
  gVerified = verified;
  if (verified < kGiB) state.SkipWithError("the resume was not answered past 1 GiB");
  state.counters["offset_MiB"] = double(verified) / double(1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations() * verified));
  client.reset();
  transport->Shutdown();
}
BENCHMARK(BM_ResumeVerification1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLoop1GiBPartial(benchmark::State& state) {
  const Partial& p = CutOffUpload();
  // With no answer from the resume row, as when a filter leaves it out, the length of the landed
  // file is used.
  const uint64_t bytes = gVerified ? gVerified : fs::file_size(p.landed);
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    int fd = ::open(p.landed.c_str(), O_RDONLY);
    uint64_t left = bytes;
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), size_t(std::min<uint64_t>(left, buf.size())));
      if (n <= 0) break;
      left -= uint64_t(n);
    }
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_ReadLoop1GiBPartial)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_Upload1GiB/(.*) => BM_RawAsioCopy1GiB/\\1;"
    "BM_Upload1000x64KiB/(.*) => BM_CopyEachWithFdatasync1000x64KiB/\\1;"
    "BM_ResumeVerification1GiB/(.*) => BM_ReadLoop1GiBPartial/\\1");

// Written out in place of BENCHMARK_MAIN because the server and the work folder need an ordered
// end after the last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the server before the statics it uses go, then drops the work folder.
  Host().Stop();
  fs::remove_all(WorkFolder());
  return 0;
}
