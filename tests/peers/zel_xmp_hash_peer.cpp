// Prints the metadata hash of each packet file named (four hex words a line,
// or "none"), then the process's first metadata request id, so tests can
// compare them across processes.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "mediainfo/ZelMediaXMPUtils.h"
#include "ryhub/MetadataRequestID.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t h[4] = {};
    if (ZelMedia::XMPUtils::ComputeXMPHash(Kw::BinaryData(text.data(), text.size()), "", h) == 0) {
      std::printf("%08x %08x %08x %08x\n", h[0], h[1], h[2], h[3]);
    } else {
      std::printf("none\n");
    }
  }
  std::printf("%d\n", Ryhub::GetNextMetadataRequestID());
  return 0;
}
