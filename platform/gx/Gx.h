#pragma once
#include <cstdint>

// The image library: 32-bit pixel codes, planar layouts and conversion.
//
// Code bits: 0 luma-and-chroma; 2-3 alpha kind (4, 8) or 12 packed without
// alpha; 4-5 0x00 packed 4:4:4, 0x10 packed 4:2:2, 0x30 planar 4:2:0; 6-8
// depth (0 = 8-bit); 9-10 0x200 the BT.709 variant; 11 a pass-through flag;
// 12 luma first in 4:2:2; 24-31 the planar variant (9 to 12).

inline constexpr uint32_t kGx_VUYA = 0x805, kGx_VUYA_709 = 0xA05;
inline constexpr uint32_t kGx_VUYX = 0x80D, kGx_VUYX_709 = 0xA0D;
inline constexpr uint32_t kGx_UYVY = 0x811, kGx_UYVY_709 = 0xA11;
inline constexpr uint32_t kGx_YUYV = 0x1811, kGx_YUYV_709 = 0x1A11;
inline constexpr uint32_t kGx_BGRA = 0x8;
inline constexpr uint32_t kGx_BGRX = 12;
constexpr uint32_t Gx_PlanarCode(uint32_t variant, uint32_t low) { return (variant << 24) | low; }

inline bool Gx_IsPlanar420(uint32_t code) {
  uint32_t v = code >> 24;
  return (code & 1) && v >= 9 && v <= 12 && (code & 0x30) == 0x30;
}
inline bool Gx_HasAlpha(uint32_t code) { return (code & 0xC) == 4 || (code & 0xC) == 8; }
inline bool Gx_IsVariant(uint32_t code) { return (code & 0x600) == 0x200; }

// True for the codes this library knows.
bool Gx_IsKnownCode(uint32_t code);

// Planes of a planar frame at address: Y, then Cb, then Cr, chroma
// ceil(w/2) x ceil(h/2), every pitch rounded up to 64 bytes. 0 on success.
int Gx_GetPlanarBuffers(void* address, uint32_t code, int32_t width, int32_t height,
                        uint8_t* planes[3], int32_t pitches[3]);

// Bytes of a frame: the whole layout for planar codes, rows x the tight pitch
// for packed ones; 0 for unknown codes or sizes.
uint64_t Gx_PixelFormatSize(uint32_t code, int32_t width, int32_t height);

bool Gx_IsOriginBottomLeft(uint32_t code);

// Converts width x height pixels; a planar side takes its planes from
// Gx_GetPlanarBuffers of its address and ignores its pitch. 0 on success.
int Gx_Convert(const void* src, int32_t srcPitch, uint32_t srcCode, void* dst, int32_t dstPitch,
               uint32_t dstCode, int32_t width, int32_t height, int32_t quality);

// A point in fractions of a frame's width and height, (0, 0) the top left.
struct Gx_Point {
  double x = 0, y = 0;
};

// Draws number in decimal as seven-segment digits in white (full scale, or
// video-range luma with neutral chroma), digits size high as a fraction of
// the height, the first one's top left at position. Strokes are clipped to
// the buffer. Subsampled chroma is left as it was, so only stroke pixels
// change. 0 on success, -1 for an unknown code, a size not above 0, a
// position that is not a number, or no buffer.
int Gx_PrintNum(void* buffer, int32_t rowStride, uint32_t code, int32_t width, int32_t height,
                uint64_t number, double size, Gx_Point position);
