// Arbitrary bytes as a DCT frame (a frame header of the stream's own size in
// front) recompressed by the frame codec, at a given quality or (flag bit 2)
// to a target size from the stream's own statistics. Nothing may crash or
// write outside the destination, and a recompressed frame must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ZelCodec.h"
#include "moxmediatypes/PixelFormats.h"

namespace {
constexpr uint8_t kGuard = 0x5A;
constexpr size_t kGuardBytes = 64;
}  // namespace

// First byte: bit 0 recompresses to a target size, bits 1..7 the quality or
// the target as a fraction of the source; then the DCTx stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25 || size > (1 << 20)) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> frame(96 + size - 1, 0);
  std::memcpy(frame.data() + 96, data + 1, size - 1);
  const uint8_t* stream = frame.data() + 96;
  const int width = stream[12] | stream[13] << 8, height = stream[14] | stream[15] << 8;
  if (width > 4096 || height > 4096) return 0;
  const moxmediatypes::PixelFormat uyvy = moxmediatypes::kPixelFormat_UYVY_422_8u;
  std::memcpy(&frame[12], &uyvy.fourcc, 4);
  std::memcpy(&frame[16], &uyvy.properties, 4);
  std::memcpy(&frame[28], &stream[12], 2);
  std::memcpy(&frame[32], &stream[14], 2);

  const uint8_t flags = (control & 1) ? 4 : 0;
  const uint32_t part = control >> 1;
  const uint32_t payload = uint32_t(frame.size() - 96);
  const uint32_t target = uint32_t(uint64_t(payload) * (part + 1) / 128);
  const uint32_t quality = part % 101;

  auto codec = ZelCodec::CreateVideoFrameCodec_DCT();
  if (!codec) return 0;
  std::vector<uint8_t> out(frame.size() + 2 * kGuardBytes, kGuard);
  uint32_t outSize = uint32_t(frame.size());
  const Olm::Result r =
      codec->RecompressVideoFrame(frame.data(), uint32_t(frame.size()), out.data() + kGuardBytes,
                                  &outSize, target, quality, flags);
  for (size_t i = 0; i < kGuardBytes; ++i)
    if (out[i] != kGuard || out[out.size() - 1 - i] != kGuard) std::abort();
  if (r != 0) return 0;
  if (outSize < 96 + 24 || outSize > frame.size()) std::abort();

  // What the recoder wrote is a stream the client must be able to show.
  std::vector<uint8_t> recompressed(out.begin() + long(kGuardBytes),
                                    out.begin() + long(kGuardBytes + outSize));
  auto decoder = ZelCodec::CreateVideoFrameCodec(recompressed.data(), int(recompressed.size()));
  if (!decoder) std::abort();
  Olm::InterfaceRef<Kw::IVideoFrame> decoded;
  if (decoder->DecompressVideoFrame(&decoded, recompressed.data(), uint32_t(recompressed.size()),
                                    false) != 0)
    std::abort();
  return 0;
}
