#pragma once
#include <cstdint>
#include <memory>

#include "codec/ZelCodec.h"
#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"

namespace ZelCodec {

// The 96-byte little-endian header in front of every compressed frame.
struct CompressedVideoFrameHeader {
  static constexpr uint32_t kSize = 96;

  struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    static Rect FromFrameRect(const Kw::Rect& r) {
      return {r.left, r.top, r.right - r.left, r.bottom - r.top};
    }
  };

  moxmediatypes::PixelFormat pixelFormat;
  Rect originAndSize;  // the origin point and the bounds' width and height
  uint32_t fieldType = 0;
  uint32_t frameWord = 0;
  Rect second;
  moxmediatypes::PixelAspectRatio pixelAspectRatio;
  Rect third;
  uint32_t value8 = 0, value68 = 0;

  // Zeroes the 96 bytes, writes the fields and 1 as the frame word.
  static void Write(uint8_t* out, moxmediatypes::PixelFormat format, const Rect& originAndSize,
                    uint32_t fieldType, const Rect& second, const Rect& third,
                    moxmediatypes::PixelAspectRatio par, uint32_t value8, uint32_t value68);
  static void WriteFrameWord(uint8_t* out, uint32_t word);
  // False when fewer than 96 bytes are given.
  static bool Read(const uint8_t* in, uint32_t size, CompressedVideoFrameHeader* out);
  // Rewrites the pixel format in place (decoders record what they created).
  static void WritePixelFormat(uint8_t* out, moxmediatypes::PixelFormat format);
};

// Pixel memory of a frame for a wrapper: the row-pitch interface's pitch when
// the frame has it, else (when allowed) the pixel-memory interface's.
bool GetFramePixels(Kw::IVideoFrame* frame, bool pitchFromPixelInterface, uint8_t** pixels,
                    int32_t* pitch);

// Three plane addresses and signed pitches; packed frames use the first.
// Bottom-left frames are flipped so engines see the top row first.
struct PlaneSet {
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int32_t pitch[3] = {0, 0, 0};
};
Olm::Result MakePlaneSet(uint8_t* pixels, int32_t pitch, uint32_t gxCode, int32_t width,
                         int32_t height, PlaneSet* out);

// A buffer a wrapper converts pixels into; it lives until the call returns.
class ConversionBuffer {
 public:
  // Gx_PixelFormatSize(target, width, height) bytes, the target pitch that of one row.
  Olm::Result Convert(const void* src, int32_t srcPitch, uint32_t srcCode, uint32_t targetCode,
                      int32_t width, int32_t height);
  uint8_t* Data() const { return mData.get(); }
  int32_t Pitch() const { return mPitch; }

 private:
  std::unique_ptr<uint8_t[]> mData;
  int32_t mPitch = 0;
};

// What the compression prologue hands to an engine.
struct CompressionPrologue {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;  // the working frame, after downscaling
  int32_t width = 0, height = 0;
  uint8_t* payload = nullptr;
  uint32_t payloadCapacity = 0;
  CompressedVideoFrameHeader header;
};

// The shared start of the DCT, JPEG XR and JPEG compressions: downscale, header
// and frame word, size rule. A capacity below 96 is refused before anything is
// written; a frame below 16 x 16 (16 x 32 with fields) gives 0xA03E0001 with the
// header already in the output.
Olm::Result RunCompressionPrologue(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint8_t* output,
                                   uint32_t capacity, const VideoFrameCompressionSettings* settings,
                                   CompressionPrologue* out);

}  // namespace ZelCodec
