// Test peer: echoes every message of every session on its echo port back to
// the sender. Prints "echoPort=N" and runs until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "moxtransport/SocketTransport.h"

int main() {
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
  std::printf("echoPort=%u\n", static_cast<unsigned>(server->GetPort()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.reset();
  transport->Shutdown();
  return 0;
}
