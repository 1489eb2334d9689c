// Reassembling a multi-part video message against the floor it cannot beat:
// one memcpy of the same bytes into a fresh vector.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>

#include "BenchPeers.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/ZelCluster.h"
#include "moxcore/debug/DebugDatabase.h"

namespace {

// Both sides get warm heap memory, so page faults of fresh mappings (which
// depend on the allocator's history, not on the code) stay out of the ratio.
const bool kHeapTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Keeps up to 512 MiB of freed memory at the top of the heap instead of giving it back to the
  // system. This runs during static initialisation, ahead of the benchmarks.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return true;
}();

namespace ser = moxcore::serialization;
constexpr size_t kPartBytes = 1 << 20;
constexpr uint32_t kParts = 8;

// Builds the eight messages of one transfer. They share the id and the part count and differ only
// in the part index.
std::vector<moxtransport::ByteVectorPtr> MakeParts(const moxcore::utility::Guid& id) {
  std::vector<moxtransport::ByteVectorPtr> parts;
  std::vector<uint8_t> payload(kPartBytes, 0x5A);
  for (uint32_t i = 0; i < kParts; ++i) {
    ZelMediaProtocol::ZelMediaBinaryTransferResponseHeader h;
    h.id = id;
    h.mType = ZelMediaProtocol::kBinaryTransferSessionType_Video;
    // The size of this part, not of the whole 8 MiB transfer.
    h.payload = kPartBytes;
    h.parts = kParts;
    h.part = i;
    auto o = ser::MakeObject();
    ser::AddToObject(o, "header", ZelMediaProtocol::SerializeBinaryTransferResponseHeader(h));
    // The message joins the header, as JSON text, with the payload bytes. The shared pointer lets
    // the reassembly take the buffer without a copy at the call.
    parts.push_back(
        std::make_shared<std::vector<uint8_t>>(ZelMediaProtocol::MakeBinaryTransferMessage(
            ser::GetJSONUTF8String(*o), payload.data(), payload.size())));
  }
  return parts;
}

ZelMedia::ZelCluster::Ptr& Cluster() {
  // Held through a pointer that is not deleted, so no cluster destructor runs during static
  // destruction at exit.
  static auto* cluster = new ZelMedia::ZelCluster::Ptr([] {
    // Set before Create, so the entry is in place when the cluster is built.
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
    return ZelMedia::ZelCluster::Create({});
  }());
  return *cluster;
}

void BM_Reassemble8x1MiB(benchmark::State& state) {
  auto& cluster = Cluster();
  for (auto _ : state) {
    state.PauseTiming();
    // A new id per iteration keeps the parts apart from those of earlier transfers.
    auto id = moxcore::utility::Guid::CreateUnique();
    auto parts = MakeParts(id);
    std::vector<std::pair<uint64_t, ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader>>
        headers;
    // Headers are parsed while the clock is stopped, so the timed part holds the reassembly calls
    // and not the JSON work. Each header is kept with the offset the reader returned for its
    // message.
    for (auto& p : parts) {
      uint64_t offset = 0;
      ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader h;
      ::ZelCluster::ReadVideoBinaryTransferResponseHeader(p->data(), p->size(), offset, h);
      headers.emplace_back(offset, h);
    }
    state.ResumeTiming();
    // Parts arrive in order, 0 to 7, each with a fresh request id and source reference.
    for (uint32_t i = 0; i < kParts; ++i) {
      moxcore::utility::Guid request;
      Olm::InterfaceRef<ZelMedia::IZelMediaSource> source;
      benchmark::DoNotOptimize(cluster->ReassemblePartialVideoBuffer(
          headers[i].second, headers[i].first, parts[i], request, source));
    }
    benchmark::DoNotOptimize(parts.back()->data());
  }
  // 8 MiB per iteration, the same amount as in the memcpy benchmark, so the two rates compare.
  state.SetBytesProcessed(int64_t(state.iterations()) * kParts * kPartBytes);
}
BENCHMARK(BM_Reassemble8x1MiB)->Unit(benchmark::kMillisecond);

void BM_Memcpy8MiB(benchmark::State& state) {
  std::vector<uint8_t> source(kParts * kPartBytes, 0x5A);
  for (auto _ : state) {
    // The vector is allocated and zero-filled inside the timing, then overwritten by the copy.
    auto out = std::make_shared<std::vector<uint8_t>>(source.size());
    std::memcpy(out->data(), source.data(), source.size());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kParts * kPartBytes);
}
BENCHMARK(BM_Memcpy8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers("BM_Reassemble8x1MiB => BM_Memcpy8MiB");

BENCHMARK_MAIN();
