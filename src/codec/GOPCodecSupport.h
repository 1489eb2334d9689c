#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/CodecAssert.h"
#include "codec/ZelCodec.h"
#include "codec/h264/H264StreamHeader.h"
#include "kw/VideoFrame.h"

namespace Wm {
// The GPU frame formats the hardware GOP codec recognises.
inline constexpr moxmediatypes::PixelFormat kPixelFormat_GPU_BGRA_4444_16f{
    moxmediatypes::MakeFourCC('G', 'B', 'A', 'h'), moxmediatypes::kPixelFormatDefaultProperties};
inline constexpr moxmediatypes::PixelFormat kPixelFormat_GPU_BGRX_4444_16f{
    moxmediatypes::MakeFourCC('G', 'B', 'X', 'h'), moxmediatypes::kPixelFormatDefaultProperties};
inline constexpr moxmediatypes::PixelFormat kPixelFormat_GPU_BGRA_4444_32f{
    moxmediatypes::MakeFourCC('G', 'B', 'A', 'f'), moxmediatypes::kPixelFormatDefaultProperties};
inline constexpr moxmediatypes::PixelFormat kPixelFormat_GPU_BGRX_4444_32f{
    moxmediatypes::MakeFourCC('G', 'B', 'X', 'f'), moxmediatypes::kPixelFormatDefaultProperties};
}  // namespace Wm

namespace ZelCodec {

// The engines' record from the caller's settings, and back after validation.
ZELMEDIA_EXPORT H264EncoderSettings ToEncoderSettings(const GOPSettings& settings);
ZELMEDIA_EXPORT void FromEncoderSettings(const H264EncoderSettings& record, GOPSettings* settings);
// The planar 4:2:0 image-library code the flags and field order describe.
ZELMEDIA_EXPORT uint32_t Planar420Code(bool pixelFlag1, bool pixelFlag2, bool pixelFlag3,
                                       uint32_t fieldOrder);

// Both classes validate the same way.
Olm::Result ValidateGOPSettings(GOPSettings* settings, bool adjust);

// Pixel memory of a frame brought to one image-library code: the frame's own
// when it is already there, else a converted copy the object owns.
struct PreparedFrame {
  uint32_t code = 0;
  int32_t width = 0, height = 0;
  uint8_t* memory = nullptr;
  int32_t pitch = 0;
  std::unique_ptr<uint8_t[]> buffer;
};

// Bounds, code, memory and pitch of a frame; 0xA00F0001 without pixel memory.
Olm::Result ReadFrameMemory(Kw::IVideoFrame* frame, PreparedFrame* out);

// The frame reduced to the settings' size and its pixel memory; working keeps
// the reduced frame alive while out points into it.
Olm::Result PrepareWorkingFrame(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, int32_t width,
                                int32_t height, Olm::InterfaceRef<Kw::IVideoFrame>* working,
                                PreparedFrame* out);

// The raw stream behind a GOP payload, located in place (both classes share the payload form).
Olm::Result RawH264StreamInPlace(uint8_t** ioBuffer, uint32_t* ioSize);

// Converts out's memory to target (no-op when it is there already).
// assertFlags: [0] planar-buffer failure, [1] conversion failure.
Olm::Result ConvertFrameTo(PreparedFrame* frame, uint32_t target, std::atomic<bool>* assertFlags,
                           const char* function);

// Rows in top-first order for codes whose origin is the bottom-left corner:
// the first plane starts at its last row with a negated pitch.
void FlipBottomLeft(uint32_t code, int32_t height, uint8_t* planes[3], int32_t strides[3]);

}  // namespace ZelCodec
