// JPEG XR frames as they arrive from a render node or the disk cache: any
// payload behind a well-formed frame header must decode or be refused, never
// read or write outside its buffers. The decode takes the road every caller
// takes, through the helper process, so a payload that crashes the coding
// library ends a helper and is refused here.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelVideoFrameCodec_JXR.h"
#include "codec/jxr/JXRDecodeHelper.h"
#include "kw/VideoFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  // A payload that makes the library loop is given up on well before the
  // fuzzer's own time-out of an input, so it counts as refused, not as a hang.
  static const bool configured = [] {
    JXRCodec::HelperSettings s;
    s.timeout = std::chrono::milliseconds(5000);
    JXRCodec::DecodeHelperPool::Instance().Configure(s);
    return true;
  }();
  (void)configured;
  using H = ZelCodec::CompressedVideoFrameHeader;
  // The frame header takes the payload's own size and field setting when they
  // are sane, so that the input reaches the container reader.
  int32_t width = 16, height = 16;
  uint32_t field = 0;
  if (size >= 20) {
    const int32_t w = data[12] | data[13] << 8, h = data[14] | data[15] << 8;
    const uint32_t mode = (data[16] >> 6 | data[17] << 2) & 7;
    if (w >= 16 && w <= 1024 && h >= 32 && h <= 1024) {
      width = w;
      height = h;
      field = mode == 1 || mode == 2 ? mode : 0;
    }
  }
  std::vector<uint8_t> buffer(H::kSize + size);
  H::Write(buffer.data(), Kw::kPixelFormat_BGRA_4444_8u, {0, 0, width, height}, field, {}, {},
           moxmediatypes::PixelAspectRatio(1, 1), 0, 0);
  if (size) std::memcpy(buffer.data() + H::kSize, data, size);
  auto codec = ZelCodec::CreateVideoFrameCodec_JXR();
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  codec->DecompressVideoFrame(&frame, buffer.data(), uint32_t(buffer.size()), false);
  return 0;
}
