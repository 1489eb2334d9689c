// Reading the header of a typical video message (about 400 bytes of JSON with
// eight frame pairs, a quality and a report on an asset-name source) against
// a bare parse of the same text by Boost.JSON and by RapidJSON. The reader
// also checks the frame, builds the model's tree and fills the record.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <boost/json.hpp>

#include "../tests/cluster/records/BinaryMessageBuilder.h"
#include "BenchPeers.h"
#include "cluster/BinaryTransferHeaders.h"

namespace {

const std::vector<uint8_t>& Message() {
  static const std::vector<uint8_t> m =
      RecordTest::Frame(RecordTest::VideoHeaderText(RecordTest::TypicalVideoHeader()),
                        std::vector<uint8_t>(4096, 0x5A));
  return m;
}
std::string_view HeaderText() {
  const auto& m = Message();
  return std::string_view(reinterpret_cast<const char*>(m.data()) + 4,
                          m[0] | (m[1] << 8) | (m[2] << 16) | (size_t(m[3]) << 24));
}

void BM_ReadVideoHeader(benchmark::State& state) {
  const auto& m = Message();
  for (auto _ : state) {
    uint64_t offset = 0;
    ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader h;
    bool ok = ZelCluster::ReadVideoBinaryTransferResponseHeader(m.data(), m.size(), offset, h);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(h);
  }
  state.SetLabel(std::to_string(HeaderText().size()) + " header bytes");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(HeaderText().size()));
}
BENCHMARK(BM_ReadVideoHeader);

void BM_BoostJsonParse(benchmark::State& state) {
  const auto text = HeaderText();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BoostJsonParse);

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string text(HeaderText());
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RapidJsonParse);

void BM_ModelParseOnly(benchmark::State& state) {
  const auto text = HeaderText();
  for (auto _ : state) benchmark::DoNotOptimize(moxcore::serialization::JSONParse(text));
}
BENCHMARK(BM_ModelParseOnly);
}  // namespace
// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_(ReadVideoHeader|ModelParseOnly) => BM_RapidJsonParse | BM_BoostJsonParse");

BENCHMARK_MAIN();
