// A running sender fed arbitrary bytes as the handshake echo, then as
// per-file reports, and as the job answer: it never crashes or throws, and
// calls its finished function at most once.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/transfer/support/FileTransferSenderProbe.h"
#include "moxcore/trace/Trace.h"

namespace {

using ZelMedia::FileTransferSender;
using Probe = ZelMedia::Test::FileTransferSenderProbe;

std::string TestFile() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / "zel-sender-fuzz.bin";
    std::ofstream(p, std::ios::binary) << std::string(4096, 'z');
    return p.string();
  }();
  return path;
}

moxtransport::ByteVectorPtr Bytes(const uint8_t* data, size_t size) {
  return std::make_shared<std::vector<uint8_t>>(data, data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (moxcore::trace::Configure(""), true);
  (void)quiet;
  // Input: echo | report | report ... separated by 0xFF; the last piece is
  // also given as the job answer's "value" text.
  std::vector<std::pair<const uint8_t*, size_t>> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i)
    if (i == size || data[i] == 0xFF) {
      pieces.emplace_back(data + start, i - start);
      start = i + 1;
    }
  int finishedCalls = 0;
  // Port 1 on loopback refuses at once: the sender has no RPC session, so
  // nothing it sends leaves the process.
  auto sender = FileTransferSender::Create(
      moxcore::filesupport::Dir(u"/tmp"),
      {ZelMedia::FileTransferIdentifier(
          FileTransferProtocol::ZelFileTransferItem(TestFile(), {}, false))},
      moxcore::utility::Guid::CreateUnique(), "loc", {}, "p", {}, "127.0.0.1", 1, 1,
      [&](FileTransferSender::State) { ++finishedCalls; }, nullptr);
  Probe::MakeRunning(*sender, false);
  Probe::FeedEcho(*sender, Bytes(pieces[0].first, pieces[0].second));
  if (finishedCalls > 1) std::abort();
  // Running again is a new transfer as far as the finished function goes: a
  // refused echo has already ended the first.
  Probe::MakeRunning(*sender, true);
  finishedCalls = 0;
  for (size_t i = 1; i < pieces.size(); ++i)
    Probe::FeedReport(*sender, Bytes(pieces[i].first, pieces[i].second));
  if (finishedCalls > 1) std::abort();
  auto state = sender->GetState();
  if (state != FileTransferSender::kState_Running &&
      state != FileTransferSender::kState_Completed && state != FileTransferSender::kState_Failed)
    std::abort();

  Probe::MakeRunning(*sender, false);
  finishedCalls = 0;
  try {
    std::string text(reinterpret_cast<const char*>(pieces.back().first), pieces.back().second);
    auto value = moxcore::serialization::JSONParse(text);
    auto result = moxcore::serialization::MakeObject();
    moxcore::serialization::AddToObject(result, "value", value);
    Probe::FeedJobResult(*sender, result);
    Probe::FeedJobResult(*sender, value);
  } catch (const moxcore::serialization::ParseError&) {
  }
  if (finishedCalls > 1) std::abort();
  return 0;
}
