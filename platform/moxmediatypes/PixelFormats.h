#pragma once
#include <cstdint>

#include "moxmediatypes/MediaTypes.h"

namespace moxmediatypes {

// Properties word of a packed 8-bit format.
inline constexpr uint32_t kPixelFormatDefaultProperties = 0x3C000;

// Bits of the properties word that the downscaler's conversion rule reads.
inline constexpr uint32_t kPixelFormatProperty_709 = 1u << 5;
inline constexpr uint32_t kPixelFormatProperty_LumaChroma = 1u << 0;
inline constexpr uint32_t kPixelFormatProperty_Subsampled = (1u << 10) | (1u << 11);
// Our own: the planar code carries the image library's pass-through flag.
inline constexpr uint32_t kPixelFormatProperty_Flagged = 1u << 1;

constexpr uint32_t PlanarProperties(uint32_t variant, bool flagged, bool is709) {
  return (variant << 14) | kPixelFormatProperty_Subsampled | kPixelFormatProperty_LumaChroma |
         (flagged ? kPixelFormatProperty_Flagged : 0) | (is709 ? kPixelFormatProperty_709 : 0);
}
constexpr PixelFormat PackedFormat(char a, char b, char c, char d, bool is709) {
  return PixelFormat(MakeFourCC(a, b, c, d),
                     kPixelFormatDefaultProperties | (is709 ? kPixelFormatProperty_709 : 0));
}

// Packed 4:4:4, bytes V, U, Y, A (or X).
inline constexpr PixelFormat kPixelFormat_VUYA_4444_8u = PackedFormat('V', 'U', 'Y', 'A', false);
inline constexpr PixelFormat kPixelFormat_VUYA_4444_8u_709 = PackedFormat('V', 'U', 'Y', 'A', true);
inline constexpr PixelFormat kPixelFormat_VUYX_4444_8u = PackedFormat('V', 'U', 'Y', 'X', false);
inline constexpr PixelFormat kPixelFormat_VUYX_4444_8u_709 = PackedFormat('V', 'U', 'Y', 'X', true);
// Packed 4:2:2, luma second: U, Y0, V, Y1.
inline constexpr PixelFormat kPixelFormat_UYVY_422_8u = PackedFormat('U', 'Y', 'V', 'Y', false);
inline constexpr PixelFormat kPixelFormat_UYVY_422_8u_709 = PackedFormat('U', 'Y', 'V', 'Y', true);
// Packed 4:2:2, luma first: Y0, U, Y1, V.
inline constexpr PixelFormat kPixelFormat_YUYV_422_8u = PackedFormat('Y', 'U', 'Y', '2', false);
inline constexpr PixelFormat kPixelFormat_YUYV_422_8u_709 = PackedFormat('Y', 'U', 'Y', '2', true);
// Packed B, G, R, X (the JPEG encoder's input).
inline constexpr PixelFormat kPixelFormat_BGRX_4444_8u = PackedFormat('B', 'G', 'R', 'X', false);

// Planar 4:2:0 (planes Y, Cb, Cr), four variants, each plain, flagged, and
// flagged BT.709.
constexpr PixelFormat PlanarFormat(uint32_t variant, bool flagged, bool is709) {
  return PixelFormat(MakeFourCC('P', '4', '2', char('0' + variant - 9)),
                     PlanarProperties(variant, flagged, is709));
}
inline constexpr PixelFormat kPixelFormat_YUV420P_V9_8u = PlanarFormat(9, false, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V9_8u_F = PlanarFormat(9, true, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V9_8u_F709 = PlanarFormat(9, true, true);
inline constexpr PixelFormat kPixelFormat_YUV420P_V10_8u = PlanarFormat(10, false, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V10_8u_F = PlanarFormat(10, true, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V10_8u_F709 = PlanarFormat(10, true, true);
inline constexpr PixelFormat kPixelFormat_YUV420P_V11_8u = PlanarFormat(11, false, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V11_8u_F = PlanarFormat(11, true, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V11_8u_F709 = PlanarFormat(11, true, true);
inline constexpr PixelFormat kPixelFormat_YUV420P_V12_8u = PlanarFormat(12, false, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V12_8u_F = PlanarFormat(12, true, false);
inline constexpr PixelFormat kPixelFormat_YUV420P_V12_8u_F709 = PlanarFormat(12, true, true);

}  // namespace moxmediatypes
