#pragma once
// The two answers of a source's host interfaces that decide something beyond
// its descriptions: the frame format a caller gets, and the code of its audio
// channel layout.
#include <cstdint>
#include <vector>

#include "Export.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/Result.h"
#include "tn/Tn.h"

namespace ZelMedia {

// a and b equal within a relative tolerance of the larger magnitude.
ZELMEDIA_EXPORT bool NearlyEqualRelative(double a, double b, double tolerance);

// Rounds half away from zero into 32 bits, saturating; NaN gives 0.
ZELMEDIA_EXPORT int32_t RoundToInt32(double v);

// Fits a caller's frame format to the source: its aspect ratio and field type,
// the requested size scaled by the aspect ratios and never above the source's
// (even heights for fields), origin 0, and a pixel format the node offers.
// Aspect ratios with a zero part and a source without area never divide:
// such a ratio counts as the source's (the source's own as square), and an
// empty source keeps the requested size. Always 0.
ZELMEDIA_EXPORT Olm::Result SelectBestFrameFormat(
    Tn::FrameFormat& format, const VideoStreamDescription& source,
    const std::vector<moxmediatypes::PixelFormat>& remotePixelFormats,
    moxmediatypes::PixelFormat defaultPixelFormat);

// -1 none or unknown, 0 mono, 1 stereo, 2 the legacy 5.1 set in any order,
// 3 any 32 channels.
ZELMEDIA_EXPORT int32_t
AudioChannelLayoutCode(const std::vector<moxmediatypes::AudioChannelDescription>& layout);

}  // namespace ZelMedia
