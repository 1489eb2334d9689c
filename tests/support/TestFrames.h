/*
 * Makes repeatable test pictures, writes them into video frames of a given pixel format and reads
 * the samples back for comparison. A pattern starts as RGB planes with alpha, is brought to the
 * colour space of the frame's code and is then encoded into the frame's memory. Reading back drops
 * the row padding, so that the PSNR and the hash depend on picture samples alone. The helpers
 * reach pixels through Jd::GetFrameMemory and not through the frame double, so they take other
 * frames too.
 */
#pragma once
// Frame patterns, a frame double over caller memory, and PSNR, for the codec
// and frame-layer tests.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gx/Gx.h"
#include "gx/GxPlanes.h"
#include "jd/Jd.h"
#include "kw/VideoFrame.h"
#include "moxmediatypes/PixelFormats.h"

namespace zeltest {

namespace mt = moxmediatypes;

// Every host format of the table.
inline std::vector<mt::PixelFormat> AllFormats() {
  // The list is kept by hand: a test that loops over it meets a new format only once it is added
  // here.
  return {mt::kPixelFormat_VUYA_4444_8u,        mt::kPixelFormat_VUYA_4444_8u_709,
          mt::kPixelFormat_VUYX_4444_8u,        mt::kPixelFormat_VUYX_4444_8u_709,
          mt::kPixelFormat_UYVY_422_8u,         mt::kPixelFormat_UYVY_422_8u_709,
          mt::kPixelFormat_YUYV_422_8u,         mt::kPixelFormat_YUYV_422_8u_709,
          mt::kPixelFormat_YUV420P_V9_8u,       mt::kPixelFormat_YUV420P_V9_8u_F,
          mt::kPixelFormat_YUV420P_V9_8u_F709,  mt::kPixelFormat_YUV420P_V10_8u,
          mt::kPixelFormat_YUV420P_V10_8u_F,    mt::kPixelFormat_YUV420P_V10_8u_F709,
          mt::kPixelFormat_YUV420P_V11_8u,      mt::kPixelFormat_YUV420P_V11_8u_F,
          mt::kPixelFormat_YUV420P_V11_8u_F709, mt::kPixelFormat_YUV420P_V12_8u,
          mt::kPixelFormat_YUV420P_V12_8u_F,    mt::kPixelFormat_YUV420P_V12_8u_F709,
          Kw::kPixelFormat_BGRA_4444_8u,        mt::kPixelFormat_BGRX_4444_8u};
}

inline std::string FormatName(mt::PixelFormat f) {
  std::string s(4, ' ');
  std::memcpy(s.data(), &f.fourcc, 4);
  char buf[16];
  // The properties follow as at least five hex digits, padded with zeros: 0x1A gives "/0001A".
  std::snprintf(buf, sizeof buf, "/%05X", f.properties);
  return s + buf;
}

// Only Noise depends on the seed. Gradient and Noise vary alpha as well; the others are opaque.
enum class Pattern { Flat, Gradient, Noise, ZonePlate, Comb, Bars };

// 75 % bars, white to blue, then black.
inline const uint8_t (&BarColours())[8][3] {
  // Static, so the reference handed out stays valid after the call. 191 is 75 % of 255, rounded
  // down.
  static const uint8_t k[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                  {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  return k;
}

// The pattern as RGB planes with alpha.
inline Gx::Planes444 PatternPlanes(Pattern p, int32_t w, int32_t h, uint32_t seed = 1) {
  Gx::Planes444 planes;
  planes.Allocate(w, h);
  planes.space = Gx::Space::RGB;
  // Seeded afresh on each call, and the standard fixes this generator's output, so a seed and a
  // size give the same noise on every platform.
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // Rows lie w apart without padding; widening y first keeps the product from overflowing 32
      // bits.
      size_t i = size_t(y) * w + x;
      uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (p) {
        case Pattern::Flat:
          r = 90, g = 140, b = 60;
          break;
        case Pattern::Gradient:
          // Red climbs from 40 to 200 across the row while blue falls from 200 to 100: with w = 5,
          // x = 2 gives 120 and 150. The max keeps a picture one pixel wide or high from dividing
          // by zero.
          r = uint8_t(40 + 160 * x / std::max(1, w - 1));
          g = uint8_t(60 + 120 * y / std::max(1, h - 1));
          b = uint8_t(200 - 100 * x / std::max(1, w - 1));
          a = uint8_t(255 * (x + y) / std::max(1, w + h - 2));
          break;
        case Pattern::Noise:
          r = uint8_t(rng()), g = uint8_t(rng()), b = uint8_t(rng()), a = uint8_t(rng());
          break;
        case Pattern::ZonePlate: {
          double cx = x - w / 2.0, cy = y - h / 2.0;
          // Rings around the centre that get finer outwards. The phase grows with the squared
          // distance, so on the middle row the step per pixel is cx * pi / w: at the left and
          // right edges, where cx is w / 2, one period spans about 4 pixels. The value stays
          // within 0 to 255, so the cast below cannot overflow.
          double v = 127.5 + 127.5 * std::cos((cx * cx + cy * cy) * 3.14159 / (2.0 * w));
          r = g = b = uint8_t(v);
          break;
        }
        case Pattern::Comb:
          // Even rows are dark and odd rows bright, so the two fields of the picture differ
          // everywhere.
          r = g = b = (y & 1) ? 220 : 30;
          break;
        case Pattern::Bars: {
          // At w = 1920 a bar is 240 pixels wide: x = 239 gives bar 0, x = 240 bar 1. Below 8
          // pixels some bars drop out: w = 4 shows bars 0, 2, 4 and 6.
          const auto& c = BarColours()[std::min(7, x * 8 / w)];
          r = c[0], g = c[1], b = c[2];
          break;
        }
      }
      planes.plane[0][i] = r;
      planes.plane[1][i] = g;
      planes.plane[2][i] = b;
      planes.plane[3][i] = a;
    }
  return planes;
}

// A frame double over caller memory: any pitch for packed codes, the image
// library's layout for planar ones; either memory interface can be left out.
class TestFrame final : public Kw::IVideoFrame,
                        public Kw::IVideoFramePixels,
                        public Kw::IVideoFrameRowBytes,
                        public Jd::IHostFrameMemory {
 public:
  struct Options {
    int32_t extraPitch = 0;  // bytes beyond the tight row, packed codes only
    // When false, a query for that interface fails as if the frame did not implement it;
    // Jd::IHostFrameMemory is answered either way.
    bool pixelInterface = true;
    bool rowBytesInterface = true;
  };
  static Olm::InterfaceRef<Kw::IVideoFrame> Make(mt::PixelFormat f, int32_t w, int32_t h,
                                                 Options o) {
    return Olm::InterfaceRef<Kw::IVideoFrame>::Attach(new TestFrame(f, w, h, o));
  }
  static Olm::InterfaceRef<Kw::IVideoFrame> Make(mt::PixelFormat f, int32_t w, int32_t h) {
    return Make(f, w, h, Options());
  }

  int32_t AddRef() override { return ++mRefs; }
  int32_t Release() override {
    // Copied first, because mRefs is gone once the object is deleted.
    int32_t n = --mRefs;
    if (n == 0) delete this;
    return n;
  }
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override {
    Olm::Result r = QueryInterfaceNoAddRef(iid, out);
    if (r == Olm::kSuccess) AddRef();
    return r;
  }
  // The bases lie at different addresses, so each answer is cast to the interface asked for before
  // it turns into a void pointer. OlmUnknown is always answered through IVideoFrame, which gives
  // the object one identity to compare.
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    *out = nullptr;
    if (iid == Kw::IVideoFrame::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<Kw::IVideoFrame*>(this);
    else if (iid == Kw::IVideoFramePixels::IID() && mOptions.pixelInterface)
      *out = static_cast<Kw::IVideoFramePixels*>(this);
    else if (iid == Kw::IVideoFrameRowBytes::IID() && mOptions.rowBytesInterface)
      *out = static_cast<Kw::IVideoFrameRowBytes*>(this);
    else if (iid == Jd::IHostFrameMemory::IID())
      *out = static_cast<Jd::IHostFrameMemory*>(this);
    // Reached with null for an unknown interface and for one switched off in the options.
    return *out ? Olm::kSuccess : Olm::kResultNoInterface;
  }

  Kw::Rect GetBounds() const override { return {0, 0, mWidth, mHeight}; }
  mt::PixelAspectRatio GetPixelAspectRatio() const override { return mPAR; }
  mt::PixelFormat GetPixelFormat() const override { return mFormat; }
  uint32_t GetFieldType() const override { return mField; }
  void SetFieldType(uint32_t f) override { mField = f; }
  uint32_t GetFrameWord() const override { return mWord; }
  void SetFrameWord(uint32_t w) override { mWord = w; }
  Kw::Point GetOrigin() const override { return mOrigin; }
  Kw::Rect GetThirdRectangle() const override { return mThird; }
  void GetSecondRectangle(Kw::Rect* out) const override { *out = mSecond; }
  void SetFrameLabel(const std::string& l) override { mLabel = l; }
  std::string GetFrameLabel() const override { return mLabel; }
  void SetOrigin(Kw::Point p) override { mOrigin = p; }
  void SetSecondRectangle(const Kw::Rect& r) override { mSecond = r; }
  void SetThirdRectangle(const Kw::Rect& r) override { mThird = r; }
  void SetPixelAspectRatio(mt::PixelAspectRatio par) { mPAR = par; }
  // Both memory interfaces give the same buffer and pitch, so a caller sees one picture whichever
  // it asks for.
  uint8_t* GetPixels() override { return mMemory.data(); }
  int32_t GetRowBytes() const override { return mPitch; }
  uint8_t* GetHostPixels() override { return mMemory.data(); }
  int32_t GetHostRowBytes() const override { return mPitch; }

 private:
  TestFrame(mt::PixelFormat f, int32_t w, int32_t h, Options o)
      : mFormat(f), mWidth(w), mHeight(h), mOptions(o) {
    const uint32_t code = Jd::TnPixelFormatToGxPixelFormat(f);
    if (Gx_IsPlanar420(code)) {
      // Rounded up to a multiple of 64: a width of 100 gives 128. The extra pitch of the options
      // is not used here.
      mPitch = (w + 63) & ~63;
      mMemory.assign(size_t(Gx_PixelFormatSize(code, w, h)), 0);
    } else {
      // A tight row of 400 bytes with 16 extra gives a pitch of 416. The 0xEE fill covers the
      // padding too, so a test can tell bytes that were never written.
      mPitch = int32_t(Gx_PixelFormatSize(code, w, 1)) + o.extraPitch;
      mMemory.assign(size_t(mPitch) * h, 0xEE);
    }
  }
  // Starts at one for the reference that Make passes to Attach.
  int32_t mRefs = 1;
  mt::PixelFormat mFormat;
  int32_t mWidth, mHeight, mPitch = 0;
  Options mOptions;
  mt::PixelAspectRatio mPAR;
  uint32_t mField = 0, mWord = 0;
  Kw::Point mOrigin;
  Kw::Rect mSecond, mThird;
  std::string mLabel;
  std::vector<uint8_t> mMemory;
};

// Frame memory of any frame with the pixel-memory interface.
inline Jd::FrameMemory Memory(const Olm::InterfaceRef<Kw::IVideoFrame>& f) {
  Jd::FrameMemory m;
  Jd::GetFrameMemory(f.Get(), &m);
  return m;
}

// Writes a pattern into a frame of any format.
inline void FillPattern(const Olm::InterfaceRef<Kw::IVideoFrame>& f, Pattern p, uint32_t seed = 1) {
  Jd::FrameMemory m = Memory(f);
  Gx::Planes444 planes = PatternPlanes(p, m.width, m.height, seed);
  // Must come before Encode: the pattern is RGB, while the frame's code may call for another
  // space.
  Gx::ToSpace(planes, Gx::SpaceOf(m.gxCode));
  Gx::Encode(planes, m.pixels, m.rowBytes, m.gxCode);
}

// Random bytes over every sample of a frame (padding left alone).
inline void FillNoiseBytes(const Olm::InterfaceRef<Kw::IVideoFrame>& f, uint32_t seed) {
  Jd::FrameMemory m = Memory(f);
  std::mt19937 rng(seed);
  // Set up as a packed frame: all of it is plane 0, and the other two have no rows, so their null
  // pointers are never used.
  uint8_t* planes[3] = {m.pixels, nullptr, nullptr};
  int32_t pitch[3] = {m.rowBytes, 0, 0};
  int32_t rowBytes[3] = {int32_t(Gx_PixelFormatSize(m.gxCode, m.width, 1)), 0, 0};
  int32_t rows[3] = {m.height, 0, 0};
  if (Gx_IsPlanar420(m.gxCode)) {
    Gx_GetPlanarBuffers(m.pixels, m.gxCode, m.width, m.height, planes, pitch);
    rowBytes[0] = m.width;
    // Chroma sizes round up, so an odd edge keeps its samples: a width of 5 gives 3.
    rowBytes[1] = rowBytes[2] = (m.width + 1) / 2;
    rows[1] = rows[2] = (m.height + 1) / 2;
  }
  // One draw per sample and none for padding, so frames of equal code and size get the same
  // samples from a seed whatever their pitch.
  for (int c = 0; c < 3; ++c)
    for (int32_t y = 0; y < rows[c]; ++y)
      for (int32_t x = 0; x < rowBytes[c]; ++x)
        planes[c][ptrdiff_t(y) * pitch[c] + x] = uint8_t(rng());
}

// The samples of a frame, tightly packed, plane after plane.
inline std::vector<uint8_t> Samples(const Olm::InterfaceRef<Kw::IVideoFrame>& f) {
  Jd::FrameMemory m = Memory(f);
  std::vector<uint8_t> out;
  if (Gx_IsPlanar420(m.gxCode)) {
    uint8_t* planes[3];
    int32_t pitch[3];
    Gx_GetPlanarBuffers(m.pixels, m.gxCode, m.width, m.height, planes, pitch);
    for (int c = 0; c < 3; ++c) {
      // A 5 x 3 frame gives 15 luma samples and two planes of 3 x 2, 27 bytes in all.
      int32_t w = c ? (m.width + 1) / 2 : m.width, h = c ? (m.height + 1) / 2 : m.height;
      for (int32_t y = 0; y < h; ++y)
        out.insert(out.end(), planes[c] + ptrdiff_t(y) * pitch[c],
                   planes[c] + ptrdiff_t(y) * pitch[c] + w);
    }
  } else {
    size_t row = size_t(Gx_PixelFormatSize(m.gxCode, m.width, 1));
    for (int32_t y = 0; y < m.height; ++y)
      out.insert(out.end(), m.pixels + ptrdiff_t(y) * m.rowBytes,
                 m.pixels + ptrdiff_t(y) * m.rowBytes + row);
  }
  return out;
}

// PSNR in dB between two sample sets of equal size; 99 when identical.
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // 0 dB is the lowest score there is, so a check for a minimum PSNR fails on mismatched or
  // missing samples.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i)
    se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  // Identical samples would divide by zero below.
  if (se == 0) return 99;
  // If every sample is off by 1, se equals the sample count and the result is about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// FNV-1a over the samples.
inline uint64_t PixelHash(const std::vector<uint8_t>& s) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : s) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace zeltest
