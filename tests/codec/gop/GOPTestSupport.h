#pragma once
#include <cstdint>
#include <vector>

#include "codec/ZelCodec.h"
#include "kw/VideoFrame.h"

namespace goptest {

// A frame of moving content in a host format (planar 4:2:0 or packed).
Olm::InterfaceRef<Kw::IVideoFrame> MakeFrame(moxmediatypes::PixelFormat format, int32_t width,
                                             int32_t height, int index);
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

// Decodes every frame of a payload with a new mcH264 codec.
std::vector<Olm::InterfaceRef<Kw::IVideoFrame>> DecodeGOP(const std::vector<uint8_t>& payload,
                                                          Olm::Result* failure = nullptr);

}  // namespace goptest
