/*
 * Picks a substitute when a wanted pixel format is not on offer. Each format is sorted into a
 * family by its fourcc and its 709 bit, and the search then goes from the exact format to the
 * preference table, to the rest of the family, and last to whatever comes first.
 */
#include "moxmediatypes/PixelFormatSelection.h"

#include <algorithm>

#include "moxmediatypes/PixelFormats.h"

namespace moxmediatypes {

namespace {

// Within a family the first of these that is available wins: alpha and 8-bit
// packed before subsampled, the plain planar variants before the flagged ones.
constexpr PixelFormat kPreference[] = {
    PackedFormat('B', 'G', 'R', 'A', false),
    kPixelFormat_VUYA_4444_8u,
    kPixelFormat_VUYA_4444_8u_709,
    kPixelFormat_BGRX_4444_8u,
    kPixelFormat_VUYX_4444_8u,
    kPixelFormat_UYVY_422_8u,
    kPixelFormat_YUYV_422_8u,
    kPixelFormat_VUYX_4444_8u_709,
    kPixelFormat_UYVY_422_8u_709,
    kPixelFormat_YUYV_422_8u_709,
    kPixelFormat_YUV420P_V9_8u,
    kPixelFormat_YUV420P_V10_8u,
    kPixelFormat_YUV420P_V11_8u,
    kPixelFormat_YUV420P_V12_8u,
    kPixelFormat_YUV420P_V9_8u_F,
    kPixelFormat_YUV420P_V10_8u_F,
    kPixelFormat_YUV420P_V11_8u_F,
    kPixelFormat_YUV420P_V12_8u_F,
    kPixelFormat_YUV420P_V9_8u_F709,
    kPixelFormat_YUV420P_V10_8u_F709,
    kPixelFormat_YUV420P_V11_8u_F709,
    kPixelFormat_YUV420P_V12_8u_F709,
};

// Byte 0 is the lowest, matching the order in which MakeFourCC packs the characters.
char FourCCChar(PixelFormat f, int i) { return static_cast<char>((f.fourcc >> (8 * i)) & 0xFF); }

bool Has(const std::vector<PixelFormat>& v, PixelFormat f) {
  return std::find(v.begin(), v.end(), f) != v.end();
}

}  // namespace

// The order of the tests matters: a planar code may also carry the 709 bit, and VUYA with that bit
// counts as Alpha, not Matrix.
PixelFormatFamily GetPixelFormatFamily(PixelFormat f) {
  if (FourCCChar(f, 0) == 'P' && FourCCChar(f, 1) == '4' && FourCCChar(f, 2) == '2')
    return PixelFormatFamily::Planar;
  if (FourCCChar(f, 3) == 'A') return PixelFormatFamily::Alpha;
  if (f.properties & kPixelFormatProperty_709) return PixelFormatFamily::Matrix;
  return PixelFormatFamily::Packed;
}

PixelFormat SelectNearestPixelFormat(const std::vector<PixelFormat>&, PixelFormat preferred,
                                     const std::vector<PixelFormat>& available, RenderQuality,
                                     bool) {
  if (available.empty() || Has(available, preferred)) return preferred;
  const PixelFormatFamily family = GetPixelFormatFamily(preferred);
  // With YUYV 709 wanted and UYVY 709 and VUYX 709 available, VUYX 709 wins because it stands
  // earlier in the table.
  for (PixelFormat f : kPreference)
    if (GetPixelFormatFamily(f) == family && Has(available, f)) return f;
  for (PixelFormat f : available)
    if (GetPixelFormatFamily(f) == family) return f;
  return available.front();
}

}  // namespace moxmediatypes
