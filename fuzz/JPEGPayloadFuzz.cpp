// Arbitrary bytes as a JPEG payload (engine) and as a whole compressed frame
// (wrapper): header checks, header information and the raw stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/ZelCodec.h"
#include "codec/jpeg/JPEGCodec.h"

namespace {

void Engine(uint8_t* data, uint32_t size) {
  JPEGCodec::Codec::ValidateHeader(data, size, true);
  JPEGCodec::Codec::ValidateHeader(data, size, false);
  uint32_t info[4];
  JPEGCodec::Codec::GetHeaderInfo(info, data, size);
  uint8_t* p = data;
  uint32_t s = size;
  if (JPEGCodec::Codec::GetRawStream(&p, &s) == Olm::kSuccess) {
    // The stream handed out must lie inside the buffer.
    if (p < data || p + s > data + size) __builtin_trap();
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < s; ++i) sink = sink ^ p[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const uint32_t n = uint32_t(size);
  Engine(copy.get(), n);
  // The same bytes behind a valid marker and version reach the size checks.
  if (size >= 8) {
    const uint32_t marker = JPEGCodec::kMarker, version = JPEGCodec::kVersion;
    std::memcpy(copy.get(), &marker, 4);
    std::memcpy(copy.get() + 4, &version, 4);
    Engine(copy.get(), n);
    std::memcpy(copy.get(), data, 8);
  }

  // As a whole frame: the wrapper's raw stream and its decompression.
  auto codec = ZelCodec::CreateVideoFrameCodec_JPEG();
  uint8_t* p = copy.get();
  uint32_t s = n;
  if (codec->GetRawStream(&p, &s) == Olm::kSuccess) {
    if (p < copy.get() || p + s > copy.get() + size) __builtin_trap();
  }
  if (size >= 96 + 8) {
    const uint32_t marker = JPEGCodec::kMarker, version = JPEGCodec::kVersion;
    std::memcpy(copy.get() + 96, &marker, 4);
    std::memcpy(copy.get() + 100, &version, 4);
  }
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  codec->DecompressVideoFrame(&frame, copy.get(), n, false);
  return 0;
}
