// Arbitrary bytes as a DCTx stream from a peer: decoded into a picture of the
// header's size with guard bytes around it, whole and in chunks, and recoded.
// Nothing may crash or write outside the picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ZelCodec.h"
#include "codec/dct/DCTCodec.h"
#include "moxmediatypes/PixelFormats.h"

namespace {
constexpr uint8_t kGuard = 0x5A;

void DecodeInto(const std::vector<uint8_t>& bytes, int layout, bool partial, size_t chunk) {
  int width = bytes[12] | bytes[13] << 8, height = bytes[14] | bytes[15] << 8;
  // Packed 4:2:2 rows hold whole pixel pairs, as the frames do.
  int32_t rowBytes = layout == 0 ? width : (layout == 1 ? 4 * ((width + 1) / 2) : 4 * width);
  int32_t pitches[3] = {rowBytes, (width + 1) / 2, (width + 1) / 2};
  int64_t sizes[3] = {int64_t(pitches[0]) * height, int64_t(pitches[1]) * ((height + 1) / 2),
                      int64_t(pitches[2]) * ((height + 1) / 2)};
  std::vector<uint8_t> planesMem[3];
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  for (int p = 0; p < (layout == 0 ? 3 : 1); ++p) {
    planesMem[p].assign(size_t(sizes[p] + 64), kGuard);
    planes[p] = planesMem[p].data() + 32;
  }
  std::vector<uint8_t> buf = bytes;
  DCTCodec::Codec codec;
  int32_t threads = 1;
  if (codec.InitializeDecoder(&threads) != 0) return;
  codec.SetDecoderOverlay(3);
  size_t have = partial ? std::min(bytes.size(), std::max<size_t>(24, chunk)) : bytes.size();
  Olm::Result r =
      codec.DecodeStart(buf.data(), int32_t(have), layout, planes, pitches, width, height, partial);
  while (Olm::ResultSucceeded(r)) {
    while (codec.DecodeSegment(0) == 0) {
    }
    if (r == 0 || have == bytes.size()) break;
    have = std::min(bytes.size(), have + chunk);
    r = codec.DecodeUpdateBitstream(int32_t(have), nullptr);
  }
  if (r == 0) codec.SmoothRowBoundaries();
  for (int p = 0; p < 3; ++p) {
    if (planesMem[p].empty()) continue;
    for (int i = 0; i < 32; ++i)
      if (planesMem[p][size_t(i)] != kGuard ||
          planesMem[p][planesMem[p].size() - 1 - size_t(i)] != kGuard)
        std::abort();
  }
}
}  // namespace

// The same bytes behind a frame header of their size, through the choosing
// factory, as the client decodes every frame it receives.
void DecodeAsFrame(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> buf(96, 0);
  buf.insert(buf.end(), stream.begin(), stream.end());
  // UYVY host format, and the stream's own size as the frame's.
  const moxmediatypes::PixelFormat uyvy = moxmediatypes::kPixelFormat_UYVY_422_8u;
  std::memcpy(&buf[12], &uyvy.fourcc, 4);
  std::memcpy(&buf[16], &uyvy.properties, 4);
  std::memcpy(&buf[28], &stream[12], 2);
  std::memcpy(&buf[32], &stream[14], 2);
  auto codec = ZelCodec::CreateVideoFrameCodec_DCT();
  if (!codec) return;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  codec->DecompressVideoFrame(&frame, buf.data(), uint32_t(buf.size()), false);
  ZelCodec::QualityInfo q{};
  codec->GetQualityInfo(buf.data(), uint32_t(buf.size()), &q);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25 || size > (1 << 20)) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  uint8_t control = data[0];
  // A valid marker and version, so that the segment walk is reached.
  const uint8_t head[8] = {'D', 'C', 'T', 'x', 1, 0, 5, 0};
  if (control & 0x80) std::memcpy(bytes.data(), head, 8);
  int width = bytes[12] | bytes[13] << 8, height = bytes[14] | bytes[15] << 8;
  if (int64_t(width) * height > 1024 * 1024) return 0;
  int layout = (control & 3) == 3 ? 4 : (control & 3);
  DecodeAsFrame(bytes);
  DecodeInto(bytes, layout, (control & 4) != 0, size_t(((control >> 3) & 15) * 16 + 1));

  DCTCodec::Codec codec;
  int32_t threads = 1;
  if (codec.InitializeEncoder(&threads, nullptr) == 0 && codec.InitializeDecoder(&threads) == 0) {
    codec.SetEncoderQuality(40, 40, 40);
    std::vector<uint8_t> out(bytes.size());
    if (codec.RecodeStart(bytes.data(), int32_t(bytes.size()), out.data(), int32_t(out.size())) ==
        0) {
      while (codec.RecodeSegment(0) == 0) {
      }
      codec.FinishEncode();
    }
  }
  return 0;
}
