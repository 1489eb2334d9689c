/*
 * Shrinks video frames to a size limit, by box filter where the reduction is exactly 2 or 4 and by
 * the host's copier otherwise. The outer Downscale settles the target size, converts awkward
 * formats to 4:4:4 by calling itself once more, creates the output and then tries the inner
 * Downscale. The inner one checks geometry and layout, finds the planes and lets PlaneDriver walk
 * the rows, once for progressive frames and once per field for interlaced ones. Its failure is an
 * ordinary answer that sends the outer function to CopyFrame.
 */
#include "codec/Downscale.h"

#include <algorithm>

#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxcore/debug/Assert.h"
#include "moxmediatypes/PixelFormats.h"

namespace ZelDownscale {

namespace {

constexpr const char* kFunction = "ZelDownscale::Downscale";
constexpr const char* kFile = "..\\..\\Src\\Downscale";

// Only reports; each caller still returns an error code itself afterwards.
void Assert(const char* condition, const std::string& message) {
  moxcore::debug::ReportAssertion({condition, message, kFile, __LINE__, kFunction});
}

// Passes when bit 0 is set, bits 10 and 11 are both set, and the four bits from 14 up hold 9 to
// 12.
bool IsHostPlanar420(uint32_t props) {
  const uint32_t v = (props >> 14) & 0xF;
  return (props & 1) && v >= 9 && v <= 12 && (props & 0xC00) == 0xC00;
}

// Formats the box filters do not take, or planar targets the chroma planes
// cannot follow, go through an 8-bit 4:4:4 copy first.
bool NeedsConversion(moxmediatypes::PixelFormat f, uint32_t tw, uint32_t th, bool interlaced) {
  const uint32_t props = f.properties;
  if (IsHostPlanar420(props)) {
    // Each field gets half the rows and its chroma half of those, so interlaced heights must
    // divide by 4. A height of 270 works for a progressive frame, but its fields of 135 rows would
    // need 67.5 chroma rows.
    return (tw & 1) || (interlaced ? (th % 4) != 0 : (th & 1));
  }
  return ((props >> 18) & 3) == 1 && ((props >> 14) & 0xF) != 0;
}

// When *ok comes back false the returned layout is a mere placeholder and must not be used.
Layout LayoutOf(uint32_t code, bool* ok) {
  *ok = true;
  if (Gx_IsPlanar420(code)) return Layout::Planar;
  if ((code & 0x30) == 0 && (code & 0xC) != 0) return Layout::Packed4;
  if ((code & 0x30) == 0x10) return (code & 0x1000) ? Layout::LumaFirst422 : Layout::LumaSecond422;
  *ok = false;
  return Layout::Planar;
}

}  // namespace

// Computes, for each output row, which source rows the kernel combines; the kernel itself only
// sees a base address and row offsets. In field modes s is already the stride between two rows of
// the same field.
void PlaneDriver::RunPlane(RowKernel kernel, const uint8_t* src, int32_t s, uint8_t* dst,
                           int32_t dstStride, int32_t width, int32_t rows,
                           int32_t fieldMode) const {
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* out = dst + ptrdiff_t(y) * dstStride;
    if (mRatio == 2) {
      const uint8_t* base = src + ptrdiff_t(2) * y * s;
      // Field2 weights its first row by 3, so the second field swaps the rows to stay in position.
      // In frame rows, output row 0 of the first field mixes rows 0 and 2 as 3:1, centred at 0.5;
      // that of the second mixes rows 3 and 1 as 3:1, centred at 2.5.
      const int32_t off[2] = {fieldMode == 2 ? s : 0, fieldMode == 2 ? 0 : s};
      kernel(base, off, out, width);
    } else {
      const uint8_t* base;
      int32_t off[4] = {0, s, 2 * s, 3 * s};
      // At ratio 4 the field position is corrected by shifting the window of four rows up by one
      // for the first field and down by one for the second.
      if (fieldMode == 1) {
        // The shifted window would start at row -1, so row 0 is used twice: rows 0, 0, 1, 2. Row y
        // = 1 then takes 3, 4, 5, 6.
        if (y == 0) {
          base = src;
          off[0] = 0, off[1] = 0, off[2] = s, off[3] = 2 * s;
        } else {
          base = src + ptrdiff_t(4 * y - 1) * s;
        }
      } else if (fieldMode == 2) {
        base = src + ptrdiff_t(4 * y + 1) * s;
        // The last window would reach one row past the field. With 2 output rows, y = 1 wants rows
        // 5 to 8 of a field that ends at 7, so row 7 is repeated.
        if (y == rows - 1) off[3] = 2 * s;
      } else {
        base = src + ptrdiff_t(4) * y * s;
      }
      kernel(base, off, out, width);
    }
  }
}

void PlaneDriver::Run(uint8_t* const src[3], const int32_t srcStride[3], uint8_t* const dst[3],
                      const int32_t dstStride[3], int32_t outWidth, int32_t outHeight,
                      int32_t fieldMode) const {
  // Ratio 4 needs no separate field filter, because RunPlane shifts the rows instead of weighting
  // them.
  const Filter filter =
      mRatio == 4 ? Filter::Box4 : (fieldMode == 0 ? Filter::Box2 : Filter::Field2);
  // Chosen per call: the cap may change between calls.
  const RowKernel kernel = SelectRowKernel(mLayout, filter);
  RunPlane(kernel, src[0], srcStride[0], dst[0], dstStride[0], outWidth, outHeight, fieldMode);
  // Chroma planes are half size both ways. In a field pass outHeight is already the field's
  // height, so this halves it again.
  if (mLayout == Layout::Planar) {
    for (int c = 1; c <= 2; ++c)
      RunPlane(kernel, src[c], srcStride[c], dst[c], dstStride[c], outWidth / 2, outHeight / 2,
               fieldMode);
  }
}

Olm::Result Downscale(const Olm::InterfaceRef<Kw::IVideoFrame>& source,
                      const Olm::InterfaceRef<Kw::IVideoFrame>& output) {
  if (!source || !output) return Olm::kResultFailure;
  const uint32_t sc = Jd::TnPixelFormatToGxPixelFormat(source->GetPixelFormat());
  const uint32_t oc = Jd::TnPixelFormatToGxPixelFormat(output->GetPixelFormat());
  const Kw::Rect sb = source->GetBounds(), ob = output->GetBounds();
  const int32_t sw = sb.Width(), sh = sb.Height(), ow = ob.Width(), oh = ob.Height();
  const uint32_t field = output->GetFieldType();
  // Also keeps the divisions below away from zero.
  if (sw <= 0 || sh <= 0 || ow <= 0 || oh <= 1) return Olm::kResultFailure;
  // In 64 bits: the 32-bit product of the original wraps above 32767 pixels.
  const int64_t ratio = int64_t(sw) * 65536 / ow;
  // The ratio is 16.16 fixed point and must match in both directions. 1920 to 960 gives exactly
  // 0x20000 (131072), while 1921 to 960 gives 131140 and is refused.
  if (ratio != int64_t(sh) * 65536 / oh || (ratio != 0x20000 && ratio != 0x40000))
    return Olm::kResultFailure;
  // Two different planar codes may meet, since each side's planes are looked up with its own code.
  if (!(sc == oc || (Gx_IsPlanar420(sc) && Gx_IsPlanar420(oc)))) return Olm::kResultFailure;
  if (sc == 0 || (sc & 0x1C0) != 0 || (oc & 0x1C0) != 0) return Olm::kResultFailure;
  bool known;
  const Layout layout = LayoutOf(oc, &known);
  if (!known) return Olm::kResultFailure;
  const bool interlaced = field != 0;
  // A field pass makes output height / 2 rows: an odd interlaced output would
  // keep its last row unwritten, and planar chroma needs whole row pairs.
  if (interlaced && (oh & 1)) return Olm::kResultFailure;
  if (layout == Layout::Planar && ((ow & 1) || (interlaced ? oh % 4 : oh & 1)))
    return Olm::kResultFailure;

  Jd::FrameMemory sm, om;
  void* probe = nullptr;
  // The queried pointer is not used; the query only proves that both frames offer pixel memory
  // before their addresses are fetched.
  if (source->QueryInterfaceNoAddRef(Kw::IVideoFramePixels::IID(), &probe) != Olm::kSuccess ||
      output->QueryInterfaceNoAddRef(Kw::IVideoFramePixels::IID(), &probe) != Olm::kSuccess ||
      !Jd::GetFrameMemory(source.Get(), &sm) || !Jd::GetFrameMemory(output.Get(), &om)) {
    Assert("videoFrame", "Check videoFrame implementation");
    return Olm::kResultFailure;
  }
  uint8_t *src[3] = {sm.pixels, nullptr, nullptr}, *dst[3] = {om.pixels, nullptr, nullptr};
  int32_t ss[3] = {sm.rowBytes, 0, 0}, ds[3] = {om.rowBytes, 0, 0};
  if (layout == Layout::Planar) {
    // Replaces entry 0 as well, so planar frames take all their addresses and strides from this
    // call.
    int r = Gx_GetPlanarBuffers(sm.pixels, sc, sw, sh, src, ss);
    if (r == 0) r = Gx_GetPlanarBuffers(om.pixels, oc, ow, oh, dst, ds);
    if (r != 0) {
      Assert("result == 0",
             "There is currently no known case for this function to fail, result = " +
                 std::to_string(r));
      return Olm::kResultFailure;
    }
  }
  const PlaneDriver driver(layout, ratio == 0x20000 ? 2 : 4);
  if (!interlaced) {
    driver.Run(src, ss, dst, ds, ow, oh, 0);
    return Olm::kSuccess;
  }
  int32_t ss2[3], ds2[3];
  // Doubled strides make each field look like a frame of its own: with a stride of 100 the first
  // field reads at 0, 200, 400 and the second at 100, 300, 500.
  for (int i = 0; i < 3; ++i) ss2[i] = 2 * ss[i], ds2[i] = 2 * ds[i];
  driver.Run(src, ss2, dst, ds2, ow, oh / 2, 1);
  uint8_t *src2[3], *dst2[3];
  for (int i = 0; i < 3; ++i) {
    // Packed layouts leave planes 1 and 2 null, and they must stay null instead of becoming an
    // offset from null.
    src2[i] = src[i] ? src[i] + ss[i] : nullptr;
    dst2[i] = dst[i] ? dst[i] + ds[i] : nullptr;
  }
  driver.Run(src2, ss2, dst2, ds2, ow, oh / 2, 2);
  return Olm::kSuccess;
}

Olm::Result Downscale(const Olm::InterfaceRef<Kw::IVideoFrame>& source,
                      Olm::InterfaceRef<Kw::IVideoFrame>* out, uint32_t width, uint32_t height,
                      moxmediatypes::RenderQuality quality) {
  if (!out) return Olm::kResultFailure;
  *out = {};
  if (!source) return Olm::kResultFailure;
  const Kw::Rect b = source->GetBounds();
  if (b.Width() <= 0 || b.Height() <= 0) return Olm::kResultFailure;
  const uint32_t w = uint32_t(b.Width()), h = uint32_t(b.Height());
  // Each direction is limited separately, so the shape can change: 1920 x 1080 with a limit of 960
  // x 1080 becomes 960 x 1080. The box filter refuses such unequal ratios and the copier takes
  // over.
  const uint32_t tw = std::min(w, width), th = std::min(h, height);
  if (tw == w && th == h) {
    *out = source;
    return Olm::kSuccess;
  }
  if (tw == 0 || th == 0) return Olm::kResultFailure;
  const moxmediatypes::PixelFormat format = source->GetPixelFormat();
  const uint32_t field = source->GetFieldType();
  const moxmediatypes::PixelAspectRatio par = source->GetPixelAspectRatio();
  Olm::Result r;
  if (NeedsConversion(format, tw, th, field == 1 || field == 2)) {
    const auto target = (format.properties & moxmediatypes::kPixelFormatProperty_709)
                            ? moxmediatypes::kPixelFormat_VUYX_4444_8u_709
                            : moxmediatypes::kPixelFormat_VUYX_4444_8u;
    Olm::InterfaceRef<Kw::IVideoFrame> converted;
    r = Jd::CreateVideoFrame(&converted, target, w, h, par, false, false);
    if (r < 0) {
      Assert("result >= 0", "Check paramater validity, result = " + std::to_string(r));
      return r;
    }
    // The nested call reads the field type from this frame, so without this line an interlaced
    // picture would be filtered as progressive.
    converted->SetFieldType(field);
    r = Jd::VideoFrameManipulators::CopyFrame(source, converted, moxmediatypes::kRenderQuality_Max);
    if (r < 0) return r;
    // The copy has the source's size, so the same target comes out. The recursion ends there
    // because NeedsConversion must answer false for the 4:4:4 formats; keep that true when
    // changing either.
    return Downscale(converted, out, width, height, quality);
  }
  Olm::InterfaceRef<Kw::IVideoFrame> output;
  r = Jd::CreateVideoFrame(&output, format, tw, th, par, false, false);
  if (r < 0) {
    Assert("result >= 0", "Check paramater validity, result = " + std::to_string(r));
    return r;
  }
  // Must come before the filter, which decides on field passes by the output's type, not the
  // source's.
  output->SetFieldType(field);
  // Any refusal by the box filter falls back to the copier, which fills the same output. *out is
  // set only after one of them succeeded and stays empty on errors.
  if (Downscale(source, output) < 0) {
    r = Jd::VideoFrameManipulators::CopyFrame(source, output, quality);
    if (r < 0) {
      Assert("result >= 0", "Check error code, result = " + std::to_string(r));
      return r;
    }
  }
  *out = std::move(output);
  return Olm::kSuccess;
}

}  // namespace ZelDownscale
