// Render-node simulator as a process of its own. Optional argument: a script
// file (JSON, see support/RenderNodeSimulator.h). Prints
// "rpcPort=N binaryTransferPort=M" and runs until its standard input closes.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "codec/ZelCodec.h"
#include "moxcore/trace/Trace.h"
#include "support/RenderNodeSimulator.h"

int main(int argc, char** argv) {
  zeltest::RenderNodeScript script;
  if (argc > 1) {
    try {
      script = zeltest::RenderNodeScript::FromFile(argv[1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zel_render_node: cannot read the script %s: %s\n", argv[1], e.what());
      return 2;
    }
  }
  // A render node starts the hardware encoder ahead; without one, GOPs go to the H.264 engine.
  if (int rc = ZelCodec::StartServiceW(); rc != 0)
    MOX_TRACE("RenderNodeSimulator", 5,
              "StartServiceW failed: 0x" << std::hex << static_cast<uint32_t>(rc));
  auto node = zeltest::RenderNodeSimulator::Start(script);
  if (!node) return 1;
  std::printf("rpcPort=%u binaryTransferPort=%u\n", static_cast<unsigned>(node->RPCPort()),
              static_cast<unsigned>(node->BinaryTransferPort()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  node->Stop();
  return 0;
}
