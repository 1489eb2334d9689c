// GetFileStateOnReceiver and TransferSingleFile with arbitrary argument
// arrays, through the registrar's dispatch entry, as an RPC client hands them
// over. The first byte picks the message; the rest is the JSON argument array
// (any other JSON value is wrapped in one). Nothing crashes or throws.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/transfer/support/FileTransferReceiverManagerProbe.h"
#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/NetworkUtils.h"

namespace {
namespace ms = moxcore::serialization;
using Probe = ZelMedia::Test::FileTransferReceiverManagerProbe;

const moxcore::utility::Guid kAnswered("1F2E3D4C-5B6A-7988-97A6-B5C4D3E2F100");

std::shared_ptr<Probe::Manager> Manager() {
  static const auto manager = Probe::MakeAnsweredManager("zel-receiver-calls-fuzz", kAnswered);
  if (!manager) std::abort();
  return manager;
}

// A fresh receiver for the answered transfer, replacing the last one.
void OpenReceiver(Probe::Manager& manager, const moxtransport::SessionPtr& session) {
  std::string text = ZelMediaProtocol::WriteSessionHandshakeJSON(
      ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake(
          moxcore::utility::Guid(), kAnswered,
          ZelMediaProtocol::kBinaryTransferSessionType_FileTransfer));
  Probe::FeedFirstMessage(manager, session,
                          std::make_shared<std::vector<uint8_t>>(text.begin(), text.end()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto manager = Manager();
  ms::VariantPtr value;
  try {
    value = ms::JSONParse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const std::exception&) {
    return 0;  // the RPC layer drops a message that is not JSON before any handler
  }
  ms::Array args;
  if (value && ms::IsArray(*value))
    args = ms::AsArray(*value);
  else
    args.push_back(value);
  std::string name;
  auto session = Probe::NewSession();
  if (!session) std::abort();
  if (data[0] & 1) {
    OpenReceiver(*manager, session);
    name = ZelMedia::MakeGuidSpecificName(
        FileTransferProtocol::kZelMediaMarshalRequest_TransferSingleFile, kAnswered);
  } else {
    name = FileTransferProtocol::kZelMediaMarshalRequest_GetFileStateOnReceiver;
  }
  auto handler = moxmarshal::MessageRegistrar::Instance()->Find(name);
  if (!handler) std::abort();  // both names are registered while the manager lives
  moxmarshal::Responder nobody;
  handler->HandleRequest(nobody, {}, args);
  session->Close();
  return 0;
}
