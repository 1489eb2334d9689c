#pragma once
// The host's choice among the pixel formats a producer offers.
#include <vector>

#include "moxmediatypes/MediaTypes.h"

namespace moxmediatypes {

// Families of formats that convert into each other without loss of kind.
enum class PixelFormatFamily { Planar, Packed, Alpha, Matrix };

// Planar: a 4:2:0 planar code; Alpha: a packed format with an alpha byte;
// Matrix: a packed format in the BT.709 matrix; Packed: any other.
PixelFormatFamily GetPixelFormatFamily(PixelFormat format);

// The preferred format when it is available; else the first available format
// of its family, in a fixed order of preference (formats the order does not
// know come after, in the order given); else the first available. It always
// answers one of the available formats, and the preferred one when none is.
// The candidates, quality and flag do not change the answer.
PixelFormat SelectNearestPixelFormat(const std::vector<PixelFormat>& candidates,
                                     PixelFormat preferred,
                                     const std::vector<PixelFormat>& available,
                                     RenderQuality quality, bool flag);

}  // namespace moxmediatypes
