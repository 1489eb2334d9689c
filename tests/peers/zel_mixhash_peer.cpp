// Prints the mix of each argument (seeded with its length in w3), one line of
// four hex words per argument, so tests can compare hashes across processes.
#include <cstdio>
#include <cstring>

#include "olm/MixHash.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    Olm::HashValue h;
    h.w[3] = static_cast<uint32_t>(std::strlen(argv[i]));
    Olm::MixHash::MixInData(h, argv[i], std::strlen(argv[i]));
    std::printf("%08x %08x %08x %08x\n", h.w[0], h.w[1], h.w[2], h.w[3]);
  }
  return 0;
}
