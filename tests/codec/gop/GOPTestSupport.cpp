/*
 * Makes synthetic video frames, runs them through a GOP codec into a byte payload, decodes that
 * payload again and measures how close the luma came back. Both frame makers draw with the same
 * Fill, whose picture depends on the index, so a decoded frame can be compared with its source by
 * position. Failures come back as empty references, result codes or a PSNR of 0 instead of test
 * assertions, so callers have to check them.
 */
#include "GOPTestSupport.h"

#include <cmath>

#include "gx/Gx.h"
#include "gx/GxPlanes.h"
#include "jd/Jd.h"
#include "support/TestFrames.h"

namespace goptest {

namespace {
// Answers false, with the outputs untouched, when the frame offers no pixel interface. The
// reference p ends on return, so the caller keeps f alive while it uses *px.
bool Memory(Kw::IVideoFrame* f, uint8_t** px, int32_t* pitch, uint32_t* code) {
  auto p = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(f);
  if (!p) return false;
  *px = p->GetPixels();
  *pitch = p->GetRowBytes();
  *code = Jd::TnPixelFormatToGxPixelFormat(f->GetPixelFormat());
  return true;
}
}  // namespace

namespace {
// Moving content: luma ramps shifted per frame, chroma bands.
bool Fill(Kw::IVideoFrame* f, int32_t w, int32_t h, int index) {
  Gx::Planes444 planes;
  planes.Allocate(w, h);
  planes.space = Gx::Space::YCC601;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      size_t i = size_t(y) * w + x;
      // The modulo keeps luma within 64 to 191 however large the index: x = 10, y = 5, index = 2
      // gives 64 + 31 = 95. Each index step moves the ramp on by 3, so neighbouring frames differ.
      planes.plane[0][i] = uint8_t(64 + ((x * 2 + y + index * 3) % 128));
      planes.plane[1][i] = uint8_t(128 + ((x / 8 + index) % 32) - 16);
      planes.plane[2][i] = uint8_t(128 + ((y / 8) % 32) - 16);
      planes.plane[3][i] = 255;
    }
  uint8_t* px;
  int32_t pitch;
  uint32_t code;
  if (!Memory(f, &px, &pitch, &code)) return false;
  // The planes were filled as YCC601 and have to be in the space of the frame's own code before
  // they are written out.
  Gx::ToSpace(planes, Gx::SpaceOf(code));
  return Gx::Encode(planes, px, pitch, code);
}
}  // namespace

Olm::InterfaceRef<Kw::IVideoFrame> MakeFrame(moxmediatypes::PixelFormat format, int32_t w,
                                             int32_t h, int index) {
  Olm::InterfaceRef<Kw::IVideoFrame> f;
  if (Jd::CreateVideoFrame(&f, format, uint32_t(w), uint32_t(h),
                           moxmediatypes::kPixelAspectRatio_Square, false, false) < 0)
    return {};
  if (!Fill(f.Get(), w, h, index)) return {};
  return f;
}

Olm::InterfaceRef<Kw::IVideoFrame> MakeDoubleFrame(moxmediatypes::PixelFormat format, int32_t w,
                                                   int32_t h, int index, DoubleOptions o) {
  zeltest::TestFrame::Options to;
  to.extraPitch = o.extraPitch;
  to.pixelInterface = o.pixelInterface;
  to.rowBytesInterface = o.rowBytesInterface;
  auto f = zeltest::TestFrame::Make(format, w, h, to);
  // Content only where the image library can write it (GPU formats stay raw).
  if (o.pixelInterface && Gx_IsKnownCode(Jd::TnPixelFormatToGxPixelFormat(format)) &&
      !Fill(f.Get(), w, h, index))
    return {};
  return f;
}

double LumaPSNR(Kw::IVideoFrame* a, Kw::IVideoFrame* b) {
  Gx::Planes444 pa, pb;
  uint8_t* px;
  int32_t pitch;
  uint32_t code;
  // Both frames are decoded with the bounds of a, so b must be at least as large.
  Kw::Rect r = a->GetBounds();
  if (!Memory(a, &px, &pitch, &code) || !Gx::Decode(px, pitch, code, r.Width(), r.Height(), pa))
    return 0;
  if (!Memory(b, &px, &pitch, &code) || !Gx::Decode(px, pitch, code, r.Width(), r.Height(), pb))
    return 0;
  // Luma is only comparable in one space: a 709 or RGB source yields other numbers for the same
  // picture.
  Gx::ToSpace(pa, Gx::Space::YCC601);
  Gx::ToSpace(pb, Gx::Space::YCC601);
  double se = 0;
  for (size_t i = 0; i < pa.plane[0].size(); ++i) {
    double d = double(pa.plane[0][i]) - pb.plane[0][i];
    se += d * d;
  }
  double mse = se / double(pa.plane[0].size());
  // Identical luma would divide by zero, so it counts as 99. A mean squared error of 1 gives about
  // 48 dB, one of 65 about 30 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

ZelCodec::GOPSettings MakeSettings(int32_t w, int32_t h, uint32_t mode, int32_t bitRate) {
  ZelCodec::GOPSettings s{};
  s.mode = mode;
  s.frameRate = 30;
  s.gopSize = 15;
  s.bitRate = bitRate;
  s.quality = 80;
  s.width = w;
  s.height = h;
  s.fieldOrder = 0;
  s.pixelFormat = moxmediatypes::kPixelFormat_YUV420P_V12_8u;
  s.pixelAspectRatio = moxmediatypes::kPixelAspectRatio_Square;
  return s;
}

Encoded EncodeGOP(ZelCodec::IZelVideoGOPCodec* codec, const ZelCodec::GOPSettings& s,
                  moxmediatypes::PixelFormat format, int32_t fw, int32_t fh, int count,
                  uint32_t capacity) {
  return EncodeGOP(
      codec, s, [&](int i) { return MakeFrame(format, fw, fh, i); }, count, capacity);
}

Encoded EncodeGOP(ZelCodec::IZelVideoGOPCodec* codec, const ZelCodec::GOPSettings& s,
                  const std::function<Olm::InterfaceRef<Kw::IVideoFrame>(int)>& source, int count,
                  uint32_t capacity) {
  Encoded e;
  // The codec is handed a raw pointer into payload, so the vector gets its full size here and is
  // not resized until CompressFinish has answered.
  e.payload.resize(capacity);
  uint32_t device = 0;
  e.start = codec->CompressStart(e.payload.data(), capacity, &s, &device);
  // A failed start leaves finish at its initial 0, so start has to be checked first. Here and
  // after a refused frame the payload keeps its full capacity.
  if (e.start != Olm::kSuccess) return e;
  for (int i = 0; i < count; ++i) {
    auto f = source(i);
    e.sources.push_back(f);
    Olm::Result r = codec->CompressFrame(f);
    if (r != Olm::kSuccess) {
      e.finish = r;
      return e;
    }
  }
  uint32_t size = 0;
  e.finish = codec->CompressFinish(&size);
  e.payload.resize(e.finish == Olm::kSuccess ? size : 0);
  return e;
}

std::vector<Olm::InterfaceRef<Kw::IVideoFrame>> DecodeGOP(const std::vector<uint8_t>& payload,
                                                          Olm::Result* failure) {
  std::vector<Olm::InterfaceRef<Kw::IVideoFrame>> out;
  auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
  uint32_t w = 0, h = 0, n = 0;
  Olm::Result r = codec->DecompressStart(payload.data(), uint32_t(payload.size()), &w, &h, &n);
  for (uint32_t i = 0; r == Olm::kSuccess && i < n; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    r = codec->DecompressFrame(&f);
    if (r == Olm::kSuccess) out.push_back(f);
  }
  // A failed start skips the loop altogether; a failure in mid-payload still returns the frames
  // decoded before it.
  if (failure) *failure = r;
  codec->DecompressFinish();
  return out;
}

}  // namespace goptest
