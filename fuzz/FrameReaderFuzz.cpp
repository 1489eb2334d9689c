// Arbitrary bytes from a peer through the message framer, cut into pieces whose
// sizes the first byte picks; the framer must neither fail nor hold more than
// its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "moxtransport/FrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = (data[0] % 7) + 1;
  constexpr size_t kCap = 1 << 16;
  moxtransport::FrameReader reader(kCap);
  std::vector<moxtransport::ByteVectorPtr> out;
  size_t total = 0;
  for (size_t at = 1; at < size;) {
    size_t n = chunk;
    if (n > size - at) n = size - at;
    auto pending = reader.PendingBody();
    if (!pending.empty() && (data[at] & 1)) {
      if (n > pending.size()) n = pending.size();
      for (size_t i = 0; i < n; ++i) pending[i] = data[at + i];
      reader.CommitBody(n, out);
    } else if (reader.Feed(data + at, n, out) != moxtransport::FrameReader::Status::kOk) {
      break;
    }
    at += n;
  }
  for (auto& m : out) {
    if (m->size() > kCap) std::abort();
    total += m->size();
  }
  if (total > size) std::abort();
  return 0;
}
