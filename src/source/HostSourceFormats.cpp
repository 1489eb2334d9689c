/*
 * Settles the frame format a source answers with and maps its audio channels to a small code.
 * SelectBestFrameFormat changes the caller's format in place, step by step: field type first, then
 * the requested size converted into source pixels, then one scale for both sides, then the pixel
 * format. RoundToInt32 brings the sizes back to 32 bits, and NearlyEqualRelative keeps rounding
 * noise from resizing a frame.
 */
#include "source/HostSourceFormats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "moxmediatypes/ChannelLayouts.h"
#include "moxmediatypes/PixelFormatSelection.h"

namespace ZelMedia {

namespace mt = moxmediatypes;

bool NearlyEqualRelative(double a, double b, double tolerance) {
  if (a == b) return true;
  double lo = std::min(a, b), hi = std::max(a, b);
  // With two negatives the signs are flipped and the values swapped, so hi is the larger
  // magnitude: -100 and -99 become lo 99 and hi 100. A tolerance of 0.02 then compares 2 with 1
  // and accepts.
  if (hi < 0) {
    lo = -lo;
    hi = -hi;
    std::swap(lo, hi);
  }
  if (tolerance == 0) return hi - lo == 0;
  return hi * tolerance > hi - lo;
}

int32_t RoundToInt32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast, because casting a double outside the 32-bit range is
  // undefined.
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

namespace {

constexpr uint32_t kFieldType_Unknown = 4;

bool HasZeroPart(mt::PixelAspectRatio par) {
  return par.GetNumerator() == 0 || par.GetDenominator() == 0;
}
double Ratio(mt::PixelAspectRatio par) {
  return static_cast<double>(par.GetNumerator()) / par.GetDenominator();
}

}  // namespace

Olm::Result SelectBestFrameFormat(Tn::FrameFormat& f, const VideoStreamDescription& source,
                                  const std::vector<mt::PixelFormat>& remotePixelFormats,
                                  mt::PixelFormat defaultPixelFormat) {
  const mt::PixelAspectRatio srcPAR = source.mPixelAspectRatio;
  if (f.pixelAspectRatio == mt::kPixelAspectRatio_Any) f.pixelAspectRatio = srcPAR;

  uint32_t requestedFieldType = f.fieldType;
  const uint32_t srcFieldType = static_cast<uint32_t>(source.mFieldType);
  // A field type known to the source overrides the caller's. If both are unknown, 0 is used.
  if (srcFieldType != kFieldType_Unknown) f.fieldType = srcFieldType;
  if (f.fieldType == kFieldType_Unknown) f.fieldType = 0;
  // A caller who left the field type open takes the settled one, so the mismatch test further down
  // does not fire.
  if (requestedFieldType == kFieldType_Unknown) requestedFieldType = f.fieldType;

  // 64 bits: a description's corners may be anything.
  const int64_t srcW = int64_t(source.mVideoFrameRect.mRight) - source.mVideoFrameRect.mLeft;
  const int64_t srcH = int64_t(source.mVideoFrameRect.mBottom) - source.mVideoFrameRect.mTop;
  int64_t reqW = f.frameRect.Width(), reqH = f.frameRect.Height();
  if (reqW == 0 || reqH == 0) {
    f.pixelAspectRatio = srcPAR;
    reqW = srcW;
    reqH = srcH;
  }

  if (!(f.pixelAspectRatio == srcPAR)) {
    const double srcRatio = HasZeroPart(srcPAR) ? 1.0 : Ratio(srcPAR);
    const double reqRatio = HasZeroPart(f.pixelAspectRatio) ? srcRatio : Ratio(f.pixelAspectRatio);
    // One side grows and the other stays: a 1440x1080 request at 4:3 on a square-pixel source
    // gives r = 1.333 and becomes 1920x1080. With r below 1 the height grows instead.
    const double r = reqRatio / srcRatio;
    if (r >= 1.0)
      reqW = RoundToInt32(double(reqW) * r);
    else
      reqH = RoundToInt32(double(reqH) / r);
  }

  if (requestedFieldType != f.fieldType && f.fieldType != 0 &&
      f.renderQuality >= mt::kRenderQuality_High) {
    f.pixelAspectRatio = srcPAR;
    reqW = srcW;
    reqH = srcH;
  }

  int64_t outW = srcW, outH = srcH;
  if (srcW == 0 || srcH == 0) {
    outW = reqW;
    outH = reqH;
  } else if (reqW != srcW || reqH != srcH) {
    // The smaller ratio scales both sides, which keeps the picture's shape: 960x1080 asked of
    // 1920x1080 gives s = 0.5 and 960x540.
    const double s = std::min({double(reqW) / double(srcW), double(reqH) / double(srcH), 1.0});
    if (!NearlyEqualRelative(s, 1.0, 1e-12)) {
      outW = RoundToInt32(double(srcW) * s);
      outH = RoundToInt32(double(srcH) * s);
    }
  }
  if ((f.fieldType == 1 || f.fieldType == 2) && (outH & 1) &&
      outH < std::numeric_limits<int32_t>::max())
    outH += 1;

  f.frameRect = Kw::Rect{0, 0, RoundToInt32(double(outW)), RoundToInt32(double(outH))};
  // The size is now counted in source pixels, so the source's ratio goes with it whatever the
  // caller asked for.
  f.pixelAspectRatio = srcPAR;

  f.pixelFormat =
      remotePixelFormats.empty()
          ? defaultPixelFormat
          : mt::SelectNearestPixelFormat({f.pixelFormat}, f.pixelFormat, remotePixelFormats,
                                         static_cast<mt::RenderQuality>(f.renderQuality), false);
  return Olm::kSuccess;
}

int32_t AudioChannelLayoutCode(const std::vector<mt::AudioChannelDescription>& layout) {
  switch (layout.size()) {
    case 1:
      return layout[0].channelLabel == mt::kChannelLabel_Mono ? 0 : -1;
    case 2:
      return layout[0].channelLabel == mt::kChannelLabel_Left &&
                     layout[1].channelLabel == mt::kChannelLabel_Right
                 ? 1
                 : -1;
    case 6: {
      for (const auto& want : mt::CreateLegacy51ChannelLayout())
        if (std::find(layout.begin(), layout.end(), want) == layout.end()) return -1;
      return 2;
    }
    case 32:
      // The labels are not looked at here; the count alone decides.
      return 3;
    default:
      return -1;
  }
}

}  // namespace ZelMedia
