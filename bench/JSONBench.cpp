// Parse and write of a typical binary-transfer message header through our JSON
// model, raw Boost.JSON and nlohmann-json, all on the same text.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "BenchPeers.h"
#include "moxcore/serialization/Serialization.h"

namespace ms = moxcore::serialization;

namespace {

// Times reading and writing one JSON text through three libraries. HeaderText assembles the text
// without whitespace and Text keeps it, so all six benchmarks share the same bytes. The write
// benchmarks parse it once before their loop and then serialise that one value again and again.
// Throughput is counted in bytes of this text throughout.
std::string HeaderText() {
  const char* guids[] = {
      "6F9619FF-8B86-D011-B42D-00C04FC964FF",
      "3E2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8",
      "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9",
      "F0E1D2C3-B4A5-4697-8879-6A5B4C3D2E1F",
  };
  std::string frames;
  // Pairs neighbouring ids: entry 3 holds ids 3 and 0, and entries 4 to 7 repeat entries 0 to 3.
  for (int i = 0; i < 8; ++i) {
    if (i) frames += ",";
    frames += std::string("[\"") + guids[i % 4] + "\",\"" + guids[(i + 1) % 4] + "\"]";
  }
  return std::string("{\"header\":{\"id\":\"") + guids[0] +
         "\",\"type\":12,\"payload\":1048576,\"qos\":{\"id\":\"" + guids[0] +
         "\",\"onlineStatus\":101,\"status\":100,\"type\":1,\"frames\":[]}},"
         "\"videoHeader\":{\"quality\":{\"r\":4,\"c\":32,\"w\":1920,\"h\":1080},\"frames\":[" +
         frames + "],\"gopid\":\"" + guids[2] + "\"}}";
}

const std::string& Text() {
  static const std::string text = HeaderText();
  return text;
}

void BM_Parse_Model(benchmark::State& state) {
  // The parsed value is dropped at the end of the statement, so the time includes releasing it.
  for (auto _ : state) benchmark::DoNotOptimize(ms::JSONParse(Text()));
  state.SetBytesProcessed(state.iterations() * Text().size());
  state.SetLabel(std::to_string(Text().size()) + " bytes");
}
BENCHMARK(BM_Parse_Model);

void BM_Parse_BoostJSON(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(Text()));
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_Parse_BoostJSON);

void BM_Parse_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(Text()));
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_Parse_Nlohmann);

void BM_Write_Model(benchmark::State& state) {
  ms::VariantPtr v = ms::JSONParse(Text());
  for (auto _ : state) benchmark::DoNotOptimize(ms::GetJSONUTF8String(*v));
  // Uses the length of the source text, not of the string produced, so the three rates stay
  // comparable even if a writer's output differs in length.
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_Write_Model);

void BM_Write_BoostJSON(benchmark::State& state) {
  boost::json::value v = boost::json::parse(Text());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_Write_BoostJSON);

void BM_Write_Nlohmann(benchmark::State& state) {
  nlohmann::json v = nlohmann::json::parse(Text());
  // Without arguments dump writes compact text. The library's default object sorts its keys, so
  // their order differs from the source text.
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_Write_Nlohmann);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers =
    zelbench::DeclarePeers("BM_(Parse|Write)_Model => BM_\\1_BoostJSON | BM_\\1_Nlohmann");

BENCHMARK_MAIN();
