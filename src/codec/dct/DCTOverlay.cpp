#include "codec/dct/DCTOverlay.h"

#include "codec/dct/kernels/MCULayout.h"

namespace DCTCodec {

const uint8_t* Glyph(char c) {
  int code = static_cast<signed char>(c);
  return kOverlayFont[code >= 32 && code <= 126 ? code - 32 : 0];
}

void DrawGlyphMCU(int16_t* luma, char c) {
  const uint8_t* g = Glyph(c);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      bool ink = g[y / 2] & (0x80 >> (x / 2));
      luma[MCULayout::Plane16(x, y)] = ink ? kGlyphInk : kGlyphBackground;
    }
}

void DrawGlyphBlock(int16_t* block, char c) {
  const uint8_t* g = Glyph(c);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      block[8 * y + x] = (g[y] & (0x80 >> x)) ? kGlyphInk : kGlyphBackground;
}

namespace {
// The next character of a line, or 0 (emptying the pointer) at its end.
char Take(const char*& p) {
  if (!p) return 0;
  char c = *p;
  if (c == 0) {
    p = nullptr;
    return 0;
  }
  ++p;
  return c;
}
}  // namespace

int DrawOverlayText(const void*, int16_t* luma, int mode, TextCursor* cursor) {
  if (mode == 1) {
    if (char c = Take(cursor->line[0])) DrawGlyphMCU(luma, c);
  } else if (mode == 2) {
    // Line 0 into the top blocks (0 and 2), line 1 into the bottom ones (1 and 3).
    for (int l = 0; l < 2; ++l) {
      char a = Take(cursor->line[l]);
      char b = a ? Take(cursor->line[l]) : 0;
      if (a) DrawGlyphBlock(luma + 64 * l, a);
      if (b) DrawGlyphBlock(luma + MCULayout::kRightHalf + 64 * l, b);
    }
  }
  return (cursor->line[0] || cursor->line[1]) ? mode : 0;
}

}  // namespace DCTCodec
