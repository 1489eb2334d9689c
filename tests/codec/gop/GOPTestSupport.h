#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/ZelCodec.h"
#include "kw/VideoFrame.h"

namespace goptest {

// A frame of moving content in a host format (planar 4:2:0 or packed).
Olm::InterfaceRef<Kw::IVideoFrame> MakeFrame(moxmediatypes::PixelFormat format, int32_t width,
                                             int32_t height, int index);
// The same content in a frame double over plain memory: packed rows padded
// by extraPitch bytes, a memory interface left out on request.
struct DoubleOptions {
  int32_t extraPitch = 0;
  bool pixelInterface = true;
  bool rowBytesInterface = true;
};
Olm::InterfaceRef<Kw::IVideoFrame> MakeDoubleFrame(moxmediatypes::PixelFormat format, int32_t width,
                                                   int32_t height, int index,
                                                   DoubleOptions options = {});
// Mean PSNR of the luma of two frames of the same size, in any formats.
double LumaPSNR(Kw::IVideoFrame* a, Kw::IVideoFrame* b);

ZelCodec::GOPSettings MakeSettings(int32_t width, int32_t height, uint32_t mode = 0,
                                   int32_t bitRate = 4000000);

struct Encoded {
  Olm::Result start = 0, finish = 0;
  std::vector<uint8_t> payload;
  std::vector<Olm::InterfaceRef<Kw::IVideoFrame>> sources;
};
// Encodes count frames of that format and size through codec.
Encoded EncodeGOP(ZelCodec::IZelVideoGOPCodec* codec, const ZelCodec::GOPSettings& s,
                  moxmediatypes::PixelFormat format, int32_t frameWidth, int32_t frameHeight,
                  int count, uint32_t capacity = 4u << 20);
// The same with the frames of source(index).
Encoded EncodeGOP(ZelCodec::IZelVideoGOPCodec* codec, const ZelCodec::GOPSettings& s,
                  const std::function<Olm::InterfaceRef<Kw::IVideoFrame>(int)>& source, int count,
                  uint32_t capacity = 4u << 20);

// Decodes every frame of a payload with a new mcH264 codec.
std::vector<Olm::InterfaceRef<Kw::IVideoFrame>> DecodeGOP(const std::vector<uint8_t>& payload,
                                                          Olm::Result* failure = nullptr);

}  // namespace goptest
