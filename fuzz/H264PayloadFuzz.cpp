// GOP payloads from render nodes and the disk cache: the header readers of
// both families on the raw bytes, then the bytes as the H.264 stream of a
// 64 x 64 GOP through the decoder until it fails.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "H264FuzzSupport.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "codec/h264/NVidiaH264Codec.h"

using MainConceptH264Codec::Codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitH264Decoder();
  const uint32_t size32 = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);

  H264HeaderInfo info;
  Codec::ValidateHeader(data, static_cast<int32_t>(size32), true);
  Codec::GetHeaderInfo(&info, data, size32);
  NVidiaH264Codec::Codec::GetHeaderInfo(&info, data, size32);
  const void* raw = data;
  uint32_t rawSize = size32;
  if (MainConceptH264Codec::GetRawH264Stream(&raw, &rawSize) == 0) {
    // The stream lies within what was given.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < rawSize; i += 4096) sink = sink ^ static_cast<const uint8_t*>(raw)[i];
  }
  if (!ready || size > (1u << 20)) return 0;

  H264EncoderSettings s;
  s.width = 64;
  s.height = 64;
  s.gopSize = 15;
  std::vector<uint8_t> payload(H264Payload::kHeaderSize + size);
  H264Payload::WriteHeader(payload.data(), s);
  std::memcpy(payload.data() + 8, &size32, 4);
  if (size) std::memcpy(payload.data() + H264Payload::kHeaderSize, data, size);

  const zeltest::GuardedBytes guarded(payload);
  if (guarded.Data() == nullptr) return 0;
  Codec codec;
  if (codec.DecodeStart(guarded.Data(), guarded.Size()) != 0) return 0;
  std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(64 * 64), std::vector<uint8_t>(32 * 32),
                                    std::vector<uint8_t>(32 * 32)};
  uint8_t* const pointers[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  const uint32_t strides[3] = {64, 32, 32};
  for (int i = 0; i < 64; ++i)
    if (codec.DecodeFrame420(pointers, strides, 64, 64) != 0) break;
  codec.DecodeFinish();
  return 0;
}
