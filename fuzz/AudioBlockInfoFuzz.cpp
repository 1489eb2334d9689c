// Arbitrary bytes as an audio block: the codec chosen by tag reads its header
// and hands out its raw stream without reading outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ZelCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto codec = ZelCodec::CreateAudioBlockCodec(bytes.data(), static_cast<int>(bytes.size()));
  if (!codec) return 0;
  ZelCodec::AudioBlockInfo info{};
  const Olm::Result r =
      codec->GetBlockInfo(bytes.data(), static_cast<uint32_t>(bytes.size()), &info);
  if (r != Olm::kSuccess && r != Olm::kResultFailure) std::abort();
  uint8_t* raw = bytes.data();
  int32_t rawSize = static_cast<int32_t>(bytes.size());
  if (codec->GetRawStream(&raw, &rawSize) == Olm::kSuccess &&
      (raw < bytes.data() || rawSize < 0 || raw + rawSize > bytes.data() + bytes.size()))
    std::abort();
  return 0;
}
