// GOP payloads through the GOP codec a client decodes with: a valid header for
// a 64 x 64 GOP (its pixel flags and field order from the first input byte),
// the rest of the bytes as the stream, then frames until one fails.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "H264FuzzSupport.h"
#include "codec/ZelCodec.h"
#include "codec/h264/MainConceptH264Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitH264Decoder();
  if (!ready || size == 0 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;

  H264EncoderSettings s;
  s.width = 64;
  s.height = 64;
  s.gopSize = 1 + (flags >> 4);
  s.pixelFlag1 = flags & 1;
  s.pixelFlag2 = (flags >> 1) & 1;
  s.pixelFlag3 = (flags >> 2) & 1;
  s.fieldOrder = (flags >> 3) & 1;
  std::vector<uint8_t> payload(H264Payload::kHeaderSize + size);
  H264Payload::WriteHeader(payload.data(), s);
  const uint32_t size32 = static_cast<uint32_t>(size);
  std::memcpy(payload.data() + 8, &size32, 4);
  if (size) std::memcpy(payload.data() + H264Payload::kHeaderSize, data, size);

  const zeltest::GuardedBytes guarded(payload);
  auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
  if (!codec || guarded.Data() == nullptr) return 0;
  uint32_t w = 0, h = 0, n = 0;
  if (codec->DecompressStart(guarded.Data(), guarded.Size(), &w, &h, &n) != 0) return 0;
  for (uint32_t i = 0; i < n + 2; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    if (codec->DecompressFrame(&frame) != 0) break;
  }
  codec->DecompressFinish();
  return 0;
}
