// Arbitrary bytes as a DCTx stream from a peer: decoded into a picture of the
// header's size with guard bytes around it, whole and in chunks of several
// sizes, and recoded. Nothing may crash or write outside the picture, and a
// stream fed in chunks must be accepted exactly when the whole stream is, with
// the same pixels: a client that decodes frames while they arrive must not
// show what one that waits would refuse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ZelCodec.h"
#include "codec/dct/DCTCodec.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxmediatypes/PixelFormats.h"

namespace {
constexpr uint8_t kGuard = 0x5A;

struct Outcome {
  Olm::Result result = 0;
  std::vector<uint8_t> planes[3];
};

// Decodes as the frame codec drives the engine: a failed segment fails the
// frame, and only a frame that completes is accepted. `chunk` 0 feeds the
// whole stream at once.
Outcome DecodeInto(const std::vector<uint8_t>& bytes, int layout, size_t chunk) {
  int width = bytes[12] | bytes[13] << 8, height = bytes[14] | bytes[15] << 8;
  // Packed 4:2:2 rows hold whole pixel pairs, as the frames do.
  int32_t rowBytes = layout == 0 ? width : (layout == 1 ? 4 * ((width + 1) / 2) : 4 * width);
  int32_t pitches[3] = {rowBytes, (width + 1) / 2, (width + 1) / 2};
  int64_t sizes[3] = {int64_t(pitches[0]) * height, int64_t(pitches[1]) * ((height + 1) / 2),
                      int64_t(pitches[2]) * ((height + 1) / 2)};
  Outcome out;
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  for (int p = 0; p < (layout == 0 ? 3 : 1); ++p) {
    out.planes[p].assign(size_t(sizes[p] + 64), kGuard);
    planes[p] = out.planes[p].data() + 32;
  }
  std::vector<uint8_t> buf = bytes;
  DCTCodec::Codec codec;
  int32_t threads = 1;
  if ((out.result = codec.InitializeDecoder(&threads)) != 0) return out;
  codec.SetDecoderOverlay(3);
  bool partial = chunk != 0;
  size_t have = partial ? std::min(bytes.size(), std::max<size_t>(24, chunk)) : bytes.size();
  Olm::Result r =
      codec.DecodeStart(buf.data(), int32_t(have), layout, planes, pitches, width, height, partial);
  while (Olm::ResultSucceeded(r)) {
    Olm::Result d;
    while ((d = codec.DecodeSegment(0)) == 0) {
    }
    if (d != DCTCodec::kStatusNoSegmentLeft) {
      r = d;
      break;
    }
    if (r == 0 || have == bytes.size()) break;
    have = std::min(bytes.size(), have + chunk);
    r = codec.DecodeUpdateBitstream(int32_t(have), nullptr);
  }
  if (r == 0) codec.SmoothRowBoundaries();
  for (int p = 0; p < 3; ++p) {
    if (out.planes[p].empty()) continue;
    for (int i = 0; i < 32; ++i)
      if (out.planes[p][size_t(i)] != kGuard ||
          out.planes[p][out.planes[p].size() - 1 - size_t(i)] != kGuard)
        std::abort();
  }
  out.result = r;
  return out;
}

void CompareWholeAndChunked(const std::vector<uint8_t>& bytes, int layout, size_t chunk) {
  Outcome whole = DecodeInto(bytes, layout, 0);
  Outcome fed = DecodeInto(bytes, layout, chunk);
  bool wholeOk = whole.result == 0, fedOk = fed.result == 0;
  if (wholeOk != fedOk) {
    std::fprintf(stderr, "whole 0x%08X, in chunks of %zu 0x%08X\n", unsigned(whole.result), chunk,
                 unsigned(fed.result));
    std::abort();
  }
  if (!wholeOk) return;
  for (int p = 0; p < 3; ++p)
    if (whole.planes[p] != fed.planes[p]) {
      std::fprintf(stderr, "plane %d differs in chunks of %zu\n", p, chunk);
      std::abort();
    }
}
}  // namespace

// The same bytes behind a frame header of their size, through the choosing
// factory, as the client decodes every frame it receives: whole, and fed in
// chunks through the partial path, which must end the same way.
namespace {
std::vector<uint8_t> FrameRows(const Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  Jd::FrameMemory m;
  std::vector<uint8_t> rows;
  if (!frame || !Jd::GetFrameMemory(frame.Get(), &m)) return rows;
  const size_t row = size_t(Gx_PixelFormatSize(m.gxCode, m.width, 1));
  for (int32_t y = 0; y < m.height; ++y)
    rows.insert(rows.end(), m.pixels + ptrdiff_t(y) * m.rowBytes,
                m.pixels + ptrdiff_t(y) * m.rowBytes + row);
  return rows;
}

void DecodeAsFrame(const std::vector<uint8_t>& stream, size_t chunk) {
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
  std::vector<uint8_t> fedBuf = buf;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  Olm::Result whole = codec->DecompressVideoFrame(&frame, buf.data(), uint32_t(buf.size()), false);
  ZelCodec::QualityInfo q{};
  codec->GetQualityInfo(buf.data(), uint32_t(buf.size()), &q);
  std::vector<uint8_t> wholeRows = whole == 0 ? FrameRows(frame) : std::vector<uint8_t>();

  const uint32_t payload = uint32_t(stream.size());
  uint32_t have = std::min<uint32_t>(payload, std::max<uint32_t>(24, uint32_t(chunk)));
  Olm::InterfaceRef<Kw::IVideoFrame> fedFrame;
  Olm::Result fed = codec->DecompressVideoFrame(&fedFrame, fedBuf.data(), 96 + have, true);
  if (fed == 0) {
    fed = codec->DecompressVideoFrameUpdate(have);
    while (fed == ZelCodec::kWrapperStatus_FrameIncomplete && have < payload) {
      have = std::min<uint32_t>(payload, have + uint32_t(chunk));
      fed = codec->DecompressVideoFrameUpdate(have);
    }
  }
  if ((whole == 0) != (fed == 0)) {
    std::fprintf(stderr, "frame whole 0x%08X, in chunks of %zu 0x%08X\n", unsigned(whole), chunk,
                 unsigned(fed));
    std::abort();
  }
  if (whole == 0 && FrameRows(fedFrame) != wholeRows) {
    std::fprintf(stderr, "frame pixels differ in chunks of %zu\n", chunk);
    std::abort();
  }
}
}  // namespace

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
  // One byte at a time finds a completion decided one byte too early; the
  // others split segment heads and bodies at varied places.
  const size_t chunks[] = {bytes.size() <= 4096 ? 1u : 61u, size_t((control >> 3) & 15) * 16 + 2,
                           509};
  for (size_t chunk : chunks) CompareWholeAndChunked(bytes, layout, chunk);
  DecodeAsFrame(bytes, chunks[1]);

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
