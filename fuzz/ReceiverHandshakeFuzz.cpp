// A binary-transfer session's first message, arbitrary, handed to the
// receiver manager: it never crashes or throws, whatever the text holds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/transfer/support/FileTransferReceiverManagerProbe.h"

namespace {
using Probe = ZelMedia::Test::FileTransferReceiverManagerProbe;

// Handshakes naming this Guid reach a receiver; the seeds use it.
const moxcore::utility::Guid kAnswered("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

std::shared_ptr<Probe::Manager> Manager() {
  static const auto manager = Probe::MakeAnsweredManager("zel-receiver-handshake-fuzz", kAnswered);
  if (!manager) std::abort();
  return manager;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manager = Manager();
  auto session = Probe::NewSession();
  if (!session) std::abort();
  Probe::FeedFirstMessage(*manager, session,
                          std::make_shared<std::vector<uint8_t>>(data, data + size));
  session->Close();
  return 0;
}
