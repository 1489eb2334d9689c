#pragma once
// The statistics overlay: text drawn into the luma of decoded macroblocks.
#include <cstdint>

#include "Export.h"

namespace DCTCodec {

// The next character of each text line in use; null once its line has ended.
struct TextCursor {
  const char* line[2];
};

// Ink and background as MCU samples (luma 248 and 128 after the store).
constexpr int16_t kGlyphInk = 120;
constexpr int16_t kGlyphBackground = 0;

ZELMEDIA_EXPORT extern const uint8_t kOverlayFont[95][8];

// The glyph of a character; codes outside 32..126 draw as the blank glyph.
ZELMEDIA_EXPORT const uint8_t* Glyph(char c);
// The glyph doubled in both directions over a 16x16 luma plane of an MCU.
ZELMEDIA_EXPORT void DrawGlyphMCU(int16_t* luma, char c);
// The glyph into one 8x8 block.
ZELMEDIA_EXPORT void DrawGlyphBlock(int16_t* block, char c);
// Draws the next characters into the MCU's luma and advances the cursor:
// mode 1 one large glyph from the first line, mode 2 two small glyphs from
// each line. Returns the mode while a line is left, else 0.
ZELMEDIA_EXPORT int DrawOverlayText(const void* codec, int16_t* luma, int mode, TextCursor* cursor);

}  // namespace DCTCodec
