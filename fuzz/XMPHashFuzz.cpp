// A packet from the central server and a part path from the host: the first
// byte gives the part path's length, that many bytes follow, the rest is the
// packet. The hash answers 0 or -1, never raises, and leaves its out hash
// alone on -1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kw/BinaryData.h"
#include "mediainfo/ZelMediaXMPUtils.h"
#include "moxcore/trace/Trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pathSize = std::min<size_t>(data[0], size - 1);
  const std::string part(reinterpret_cast<const char*>(data + 1), pathSize);
  const Kw::BinaryData packet(data + 1 + pathSize, size - 1 - pathSize);

  static const uint32_t kSentinel[4] = {0x5A5A5A5A, 0xA5A5A5A5, 0x01234567, 0x89ABCDEF};
  uint32_t out[4];
  std::memcpy(out, kSentinel, sizeof(out));
  Olm::Result r;
  try {
    r = ZelMedia::XMPUtils::ComputeXMPHash(packet, part, out);
  } catch (...) {
    std::abort();
  }
  if (r == Olm::MakeResult(0xFFFFFFFFu)) {
    if (std::memcmp(out, kSentinel, sizeof(out)) != 0) std::abort();
  } else if (r != Olm::kSuccess) {
    std::abort();
  }
  return 0;
}
