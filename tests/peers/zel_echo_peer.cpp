// Test peer: echoes every message of every session on its echo port back to
// the sender, and serves RPC on its rpc port: "zeltest.Echo" answers with its
// first argument, "zeltest.Hang" never answers. Prints
// "echoPort=N rpcPort=M" and runs until its standard input closes.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"

int main() {
  namespace ser = moxcore::serialization;
  auto transport = moxtransport::SocketTransport::Create(2);
  auto server = transport->ServerStart(0, true);
  if (!server) return 1;
  server->AddSessionOpenedHandler([](const moxtransport::SessionPtr& session) {
    session->AddDataHandler(
        [](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& bytes) {
          if (s->SendBytes(bytes) != moxtransport::kTransportError_None)
            std::fprintf(stderr, "echo peer: send refused\n");
          return moxtransport::kTransportError_None;
        });
    return moxtransport::kTransportError_None;
  });

  auto registrar = moxmarshal::MessageRegistrar::Instance();
  registrar->Register("zeltest.Echo",
                      moxmarshal::MakeFunctionRequestHandler(
                          std::function<void(moxmarshal::Responder&, const ser::VariantPtr&)>(
                              [](moxmarshal::Responder& r, const ser::VariantPtr& v) {
                                auto result = ser::MakeObject();
                                ser::AddToObject(result, "value", v);
                                r.SendGeneralResult(result);
                              })));
  std::mutex held;
  std::vector<moxmarshal::Responder> hanging;
  registrar->Register(
      "zeltest.Hang",
      moxmarshal::MakeFunctionRequestHandler(
          std::function<void(moxmarshal::Responder&)>([&](moxmarshal::Responder& r) {
            std::lock_guard<std::mutex> lock(held);
            hanging.push_back(r);
          })));
  auto rpc = moxmarshal::RPCServer::Create(transport, 0, true);
  if (!rpc) return 1;

  std::printf("echoPort=%u rpcPort=%u\n", static_cast<unsigned>(server->GetPort()),
              static_cast<unsigned>(rpc->GetPort()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rpc->Stop();
  server.reset();
  transport->Shutdown();
  std::lock_guard<std::mutex> lock(held);
  for (auto& r : hanging) r = moxmarshal::Responder();  // the sessions are gone; nothing to answer
  return 0;
}
