// Arbitrary bytes as a received frame: the factory picks a codec by tag and
// the codec decompresses. Nothing may crash, hang or read outside the bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/ZelCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 26)) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  auto codec = ZelCodec::CreateVideoFrameCodec(copy.get(), int(size));
  if (!codec) return 0;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  codec->DecompressVideoFrame(&frame, copy.get(), uint32_t(size), false);
  return 0;
}
