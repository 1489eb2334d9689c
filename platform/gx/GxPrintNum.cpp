#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "gx/Gx.h"

namespace {

// Segment bits: a top, b upper right, c lower right, d bottom, e lower left,
// f upper left, g middle.
enum : uint8_t { A = 1, B = 2, C = 4, D = 8, E = 16, F = 32, G = 64 };
constexpr uint8_t kDigitSegments[10] = {
    A | B | C | D | E | F,      // 0
    B | C,                      // 1
    A | B | G | E | D,          // 2
    A | B | G | C | D,          // 3
    F | G | B | C,              // 4
    A | F | G | C | D,          // 5
    A | F | G | E | D | C,      // 6
    A | B | C,                  // 7
    A | B | C | D | E | F | G,  // 8
    A | B | C | D | F | G,      // 9
};

struct Box {
  int64_t x0, y0, x1, y1;  // half open
};

// Writes white into the stroke pixels of one layout.
class Painter {
 public:
  Painter(void* buffer, int32_t rowStride, uint32_t code, int32_t width, int32_t height)
      : mBase(static_cast<uint8_t*>(buffer)),
        mPitch(rowStride),
        mCode(code),
        mWidth(width),
        mHeight(height) {}

  bool Prepare() {
    if (!mBase || mWidth <= 0 || mHeight <= 0 || !Gx_IsKnownCode(mCode)) return false;
    if (Gx_IsPlanar420(mCode)) {
      uint8_t* planes[3];
      int32_t pitches[3];
      if (Gx_GetPlanarBuffers(mBase, mCode, mWidth, mHeight, planes, pitches) != 0) return false;
      mPitch = pitches[0];
      mKind = Kind::LumaPlane;
    } else if ((mCode & 0x30) == 0x10) {
      mKind = Kind::Pairs;
      // Luma is every other byte, first or second of the pair as the code says.
      mLumaOffset = (mCode & 0x1000) ? 0 : 1;
    } else {
      mKind = Kind::Packed;
    }
    return true;
  }

  void Fill(Box b) {
    b.x0 = std::max<int64_t>(b.x0, 0);
    b.y0 = std::max<int64_t>(b.y0, 0);
    b.x1 = std::min<int64_t>(b.x1, mWidth);
    b.y1 = std::min<int64_t>(b.y1, mHeight);
    for (int64_t y = b.y0; y < b.y1; ++y) {
      uint8_t* row = mBase + ptrdiff_t(y) * mPitch;
      for (int64_t x = b.x0; x < b.x1; ++x) Put(row, x);
    }
  }

 private:
  enum class Kind { Packed, Pairs, LumaPlane };
  static constexpr uint8_t kVideoWhite = 235, kNeutralChroma = 128;

  void Put(uint8_t* row, int64_t x) {
    switch (mKind) {
      case Kind::LumaPlane:
        row[x] = kVideoWhite;
        break;
      case Kind::Pairs:
        row[4 * (x >> 1) + mLumaOffset + 2 * (x & 1)] = kVideoWhite;
        break;
      case Kind::Packed: {
        uint8_t* p = row + 4 * x;
        if (mCode & 1) {  // V, U, Y, A
          p[0] = p[1] = kNeutralChroma;
          p[2] = kVideoWhite;
        } else {
          p[0] = p[1] = p[2] = 255;
        }
        p[3] = 255;
        break;
      }
    }
  }

  uint8_t* mBase;
  int32_t mPitch;
  uint32_t mCode;
  int32_t mWidth, mHeight;
  Kind mKind = Kind::Packed;
  int mLumaOffset = 0;
};

void DrawDigit(Painter& painter, int64_t left, int64_t top, int64_t w, int64_t h, int64_t t,
               uint8_t segments) {
  const int64_t right = left + w, bottom = top + h;
  const int64_t middle = top + (h - t) / 2;  // top row of the middle stroke
  if (segments & A) painter.Fill({left, top, right, top + t});
  if (segments & G) painter.Fill({left, middle, right, middle + t});
  if (segments & D) painter.Fill({left, bottom - t, right, bottom});
  if (segments & F) painter.Fill({left, top, left + t, middle + t});
  if (segments & B) painter.Fill({right - t, top, right, middle + t});
  if (segments & E) painter.Fill({left, middle, left + t, bottom});
  if (segments & C) painter.Fill({right - t, middle, right, bottom});
}

// Pixel coordinates far outside any frame are clamped, so the arithmetic
// after them cannot overflow.
int64_t ToPixels(double fraction, int32_t extent) {
  constexpr double kLimit = double(int64_t(1) << 40);
  double v = std::floor(fraction * double(extent) + 0.5);
  return int64_t(std::clamp(v, -kLimit, kLimit));
}

}  // namespace

int Gx_PrintNum(void* buffer, int32_t rowStride, uint32_t code, int32_t width, int32_t height,
                uint64_t number, double size, Gx_Point position) {
  Painter painter(buffer, rowStride, code, width, height);
  if (!painter.Prepare()) return -1;
  if (!(size > 0) || !std::isfinite(size) || !std::isfinite(position.x) ||
      !std::isfinite(position.y))
    return -1;
  // A digit is twice as high as it is wide, never below what its seven
  // strokes need to stay apart.
  const int64_t h = std::max<int64_t>(5, ToPixels(size, height));
  const int64_t w = std::max<int64_t>(3, h / 2);
  const int64_t t = std::max<int64_t>(1, h / 8);
  const int64_t advance = w + std::max<int64_t>(1, w / 3);
  int64_t left = ToPixels(position.x, width);
  const int64_t top = ToPixels(position.y, height);
  for (char c : std::to_string(number)) {
    if (left >= width) break;
    DrawDigit(painter, left, top, w, h, t, kDigitSegments[c - '0']);
    left += advance;
  }
  return 0;
}
