#pragma once
#include <cstdint>
#include <string>

#include "moxmediatypes/MediaTypes.h"
#include "moxmediatypes/PixelFormats.h"
#include "olm/OlmUnknown.h"

namespace Kw {

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  friend bool operator==(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  }
};

struct Point {
  int32_t x = 0, y = 0;
  friend bool operator==(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
};

// The frame operations codecs use, declared in the host's slot order (the
// five base slots come first; the slots in between are the host's and carry
// nothing here).
class IVideoFrame : public Olm::OlmUnknown {
 public:
  virtual Rect GetBounds() const = 0;                                       // 5
  virtual moxmediatypes::PixelAspectRatio GetPixelAspectRatio() const = 0;  // 7
  virtual moxmediatypes::PixelFormat GetPixelFormat() const = 0;            // 9
  virtual uint32_t GetFieldType() const = 0;                                // 12
  virtual void SetFieldType(uint32_t fieldType) = 0;                        // 13
  virtual uint32_t GetFrameWord() const = 0;                                // 14
  virtual void SetFrameWord(uint32_t word) = 0;                             // 15
  virtual Point GetOrigin() const = 0;                                      // 17
  virtual Rect GetThirdRectangle() const = 0;                               // 19
  virtual void GetSecondRectangle(Rect* out) const = 0;                     // 26

  // Ours: what the media source and the frame image carry besides the above.
  virtual void SetFrameLabel(const std::string& label) = 0;
  virtual std::string GetFrameLabel() const = 0;
  virtual void SetOrigin(Point origin) = 0;
  virtual void SetSecondRectangle(const Rect& r) = 0;
  virtual void SetThirdRectangle(const Rect& r) = 0;

  static const Olm::InterfaceID& IID();
};

// Pixel memory of a frame: slot 5 the first pixel byte, slot 6 the row pitch.
class IVideoFramePixels : public Olm::OlmUnknown {
 public:
  virtual uint8_t* GetPixels() = 0;
  virtual int32_t GetRowBytes() const = 0;
  static const Olm::InterfaceID& IID();
};

// Row pitch of a frame whose rows are padded (slot 6).
class IVideoFrameRowBytes : public Olm::OlmUnknown {
 public:
  virtual int32_t GetRowBytes() const = 0;
  static const Olm::InterfaceID& IID();
};

// Packed B, G, R, A.
inline constexpr moxmediatypes::PixelFormat kPixelFormat_BGRA_4444_8u{
    moxmediatypes::MakeFourCC('B', 'G', 'R', 'A'), moxmediatypes::kPixelFormatDefaultProperties};

}  // namespace Kw
