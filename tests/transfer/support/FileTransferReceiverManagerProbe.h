#pragma once
// Reaches the receiver manager's session handlers, so the fuzz targets can
// hand it a session's first message directly, and answers a transfer the way
// a sender's GetFileStateOnReceiver would.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"
#include "moxtransport/SocketTransport.h"
#include "transfer/FileTransferProtocol.h"
#include "transfer/FileTransferReceiverManager.h"

namespace ZelMedia::Test {

class FileTransferReceiverManagerProbe {
 public:
  using Manager = FileTransferReceiverManager;

  // A real loopback session (the manager keys sessions by their id); what is
  // sent on it goes to a server that reads nothing back.
  static moxtransport::SessionPtr NewSession() {
    static const auto transport = moxtransport::SocketTransport::Create(1);
    static const auto server = transport->ServerStart(0, true);
    return server ? transport->ClientStart("127.0.0.1", server->GetPort()) : nullptr;
  }

  // A manager logged in to the in-process central server, over one mount.
  static std::shared_ptr<Manager> MakeManager(const std::filesystem::path& mount) {
    ZelCL::Initialize();
    ZelCL::Testing::LogIn();
    ZelCluster::ZelRenderNodeConfiguration::Data data;
    data.mountPoints[u"store"] = moxcore::utility::UTF8to16(mount.string());
    return Manager::Create(nullptr, ZelCluster::ZelRenderNodeConfiguration::CreateInstance(data),
                           nullptr, 0, 0, nullptr);
  }

  // A manager over a fresh mount in the temporary folder, with transfer
  // answered for two files; empty when the answer never came.
  static std::shared_ptr<Manager> MakeAnsweredManager(const std::string& folder,
                                                      const moxcore::utility::Guid& transfer) {
    auto mount = std::filesystem::temp_directory_path() / folder;
    std::filesystem::remove_all(mount);
    auto m = MakeManager(mount);
    return Answer(*m, transfer, {"/media/a.bin", "/media/b.bin"}) ? m : nullptr;
  }

  // A session's first message, as the transport hands it over.
  static void FeedFirstMessage(Manager& m, const moxtransport::SessionPtr& session,
                               const moxtransport::ByteVectorPtr& bytes) {
    m.OnSessionOpened(session);
    m.OnSessionHandshakeReceivedOnSafeThread(session, bytes);
  }

  // Asks where srcs go for transfer; true once the answer is stored.
  static bool Answer(Manager& m, const moxcore::utility::Guid& transfer,
                     const std::vector<std::string>& srcs) {
    namespace ms = moxcore::serialization;
    FileTransferProtocol::ZelFileTransferJobRequest request;
    request.productionID = moxcore::utility::ImmutableString("production-1");
    for (size_t i = 0; i < srcs.size(); ++i)
      request.files.push_back(FileTransferProtocol::ZelFileTransferItem(srcs[i], {}, i == 0));
    ms::Array args = {ms::MakeValue(transfer.AsUTF8String()),
                      FileTransferProtocol::ToVariant(request)};
    auto handler = moxmarshal::MessageRegistrar::Instance()->Find(
        FileTransferProtocol::kZelMediaMarshalRequest_GetFileStateOnReceiver);
    if (!handler) return false;
    moxmarshal::Responder nobody;
    handler->HandleRequest(nobody, {}, args);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        Manager::Lock lock(m.mMutex, "FileTransferReceiverManagerProbe::Answer");
        if (m.FindAnswer(transfer, lock)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

}  // namespace ZelMedia::Test
