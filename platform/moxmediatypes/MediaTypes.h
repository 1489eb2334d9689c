#pragma once
#include <cstdint>
#include <limits>

namespace moxmediatypes {

// Media time as a tick count. The default-constructed time is invalid, which is
// distinguishable from kTime_Zero.
class TickTime {
 public:
  // Divisible by every common frame rate (including the 1001 ones) and audio
  // sample rate up to 192 kHz, so frame and sample durations are whole ticks.
  static constexpr int64_t kTicksPerSecond = 141120000;
  static constexpr int64_t kInvalidTicks = std::numeric_limits<int64_t>::min();

  constexpr TickTime() = default;
  static constexpr TickTime TicksToTime(int64_t ticks) {
    TickTime t;
    t.mTicks = ticks;
    return t;
  }
  constexpr int64_t GetTicks() const { return mTicks; }
  constexpr bool IsValid() const { return mTicks != kInvalidTicks; }
  // Frame index of this time at the given frame duration (ticks per frame), rounded down.
  int64_t ToFrame64(int64_t ticksPerFrame) const {
    if (ticksPerFrame <= 0 || !IsValid()) return 0;
    int64_t q = mTicks / ticksPerFrame;
    if (mTicks % ticksPerFrame != 0 && mTicks < 0) --q;
    return q;
  }

  friend constexpr bool operator==(TickTime a, TickTime b) { return a.mTicks == b.mTicks; }
  friend constexpr bool operator!=(TickTime a, TickTime b) { return a.mTicks != b.mTicks; }
  friend constexpr bool operator<(TickTime a, TickTime b) { return a.mTicks < b.mTicks; }
  friend constexpr bool operator<=(TickTime a, TickTime b) { return a.mTicks <= b.mTicks; }
  friend constexpr bool operator>(TickTime a, TickTime b) { return a.mTicks > b.mTicks; }
  friend constexpr bool operator>=(TickTime a, TickTime b) { return a.mTicks >= b.mTicks; }

 private:
  int64_t mTicks = kInvalidTicks;
};

inline constexpr TickTime kTime_Zero = TickTime::TicksToTime(0);
inline constexpr TickTime kTime_Invalid = TickTime();

// A frame rate, held as the frame duration in ticks.
class FrameRate {
 public:
  constexpr FrameRate() = default;
  static constexpr FrameRate Create(int64_t ticksPerFrame) {
    FrameRate r;
    r.mTicksPerFrame = ticksPerFrame;
    return r;
  }
  constexpr int64_t GetTicksPerFrame() const { return mTicksPerFrame; }
  friend constexpr bool operator==(FrameRate a, FrameRate b) {
    return a.mTicksPerFrame == b.mTicksPerFrame;
  }

 private:
  int64_t mTicksPerFrame = 0;
};

class PixelAspectRatio {
 public:
  constexpr PixelAspectRatio() = default;
  constexpr PixelAspectRatio(uint32_t num, uint32_t den) : mNum(num), mDen(den) {}
  constexpr uint32_t GetNumerator() const { return mNum; }
  constexpr uint32_t GetDenominator() const { return mDen; }
  friend constexpr bool operator==(PixelAspectRatio a, PixelAspectRatio b) {
    return a.mNum == b.mNum && a.mDen == b.mDen;
  }

 private:
  uint32_t mNum = 1, mDen = 1;
};

inline constexpr PixelAspectRatio kPixelAspectRatio_Square{1, 1};
inline constexpr PixelAspectRatio kPixelAspectRatio_Any{0, 0};
inline constexpr PixelAspectRatio kPixelAspectRatio_DVNTSC{10, 11};

// The host's pixel-format code: a fourcc and a properties word.
struct PixelFormat {
  uint32_t fourcc = 0;
  uint32_t properties = 0;
  constexpr PixelFormat() = default;
  constexpr PixelFormat(uint32_t f, uint32_t p) : fourcc(f), properties(p) {}
  constexpr uint64_t AsUInt64() const { return (uint64_t(properties) << 32) | fourcc; }
  static constexpr PixelFormat FromUInt64(uint64_t v) {
    return PixelFormat(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
  }
  friend constexpr bool operator==(PixelFormat a, PixelFormat b) {
    return a.fourcc == b.fourcc && a.properties == b.properties;
  }
  friend constexpr bool operator!=(PixelFormat a, PixelFormat b) { return !(a == b); }
  friend constexpr bool operator<(PixelFormat a, PixelFormat b) {
    return a.AsUInt64() < b.AsUInt64();
  }
};

constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
         (uint32_t(uint8_t(d)) << 24);
}

inline constexpr uint32_t kPixelFormatFourCC_Any = 0;
inline constexpr PixelFormat kPixelFormat_Any{0, 0};

// The host's render-quality setting of a request.
enum RenderQuality : int32_t {
  kRenderQuality_Invalid = 0,
  kRenderQuality_Low = 1,
  kRenderQuality_Medium = 2,
  kRenderQuality_High = 3,
  kRenderQuality_Max = 4,
};

// One channel of an audio layout.
struct AudioChannelDescription {
  int32_t channelLabel = 0;
  friend constexpr bool operator==(AudioChannelDescription a, AudioChannelDescription b) {
    return a.channelLabel == b.channelLabel;
  }
};

}  // namespace moxmediatypes
