#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec/h264/H264StreamHeader.h"

namespace h264test {

// Collects the trace lines of one category while alive.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& spec = "MainConceptH264Codec=5,NVidiaH264Codec=5");
  ~TraceCapture();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& text) const;
  void Clear();

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mLines;
};

// A header followed by payloadSize bytes of filler, or fewer when truncated.
std::vector<uint8_t> MakePayload(uint32_t payloadSize, uint32_t bytesAfterHeader);

H264EncoderSettings MakeSettings(int32_t width, int32_t height, int32_t frameRate, int32_t gopSize,
                                 int32_t bitRate, int32_t quality, uint32_t mode = 0);

}  // namespace h264test

namespace h264test {

// A planar 4:2:0 frame with its own strides (padding bytes hold 0xEE).
struct Frame420 {
  uint32_t width = 0, height = 0;
  uint32_t strides[3] = {};
  std::vector<uint8_t> planes[3];
  Frame420() = default;
  Frame420(uint32_t w, uint32_t h, uint32_t padding = 0);
  uint8_t* const* Pointers();
  uint8_t At(int plane, uint32_t x, uint32_t y) const {
    return planes[plane][y * strides[plane] + x];
  }

 private:
  uint8_t* mPointers[3] = {};
};

// Smooth moving content that codes well and shows any plane or stride mix-up.
Frame420 MakeTestFrame(uint32_t w, uint32_t h, int index, uint32_t padding = 0);
// The same picture packed as UYVY.
std::vector<uint8_t> ToUYVY(const Frame420& f, uint32_t stride);

double PSNR(const Frame420& a, const Frame420& b, int plane);
bool SamePixels(const Frame420& a, const Frame420& b);

struct EncodeResult {
  Olm::Result start = 0;
  uint32_t size = 0;
  std::vector<uint8_t> payload;
};
// Encodes frames (planar, or packed when uyvy) into a payload buffer of the given capacity.
EncodeResult Encode(const H264EncoderSettings& s, const std::vector<Frame420>& frames, bool uyvy,
                    uint32_t capacity = 0);
// Decodes every frame of a payload; stops at the first failure (its code in *failure).
std::vector<Frame420> Decode(const std::vector<uint8_t>& payload, uint32_t count,
                             Olm::Result* failure = nullptr, uint32_t padding = 0);

// The binary's folder holds the codec libraries.
std::string ExecutableFolder();

}  // namespace h264test

namespace h264test {

// What plain libavcodec makes of a raw H.264 stream.
struct RawDecode {
  int pictures = 0;
  int interlaced = 0;
  int topFieldFirst = 0;
  int width = 0, height = 0;
};
RawDecode DecodeRawWithLibavcodec(const uint8_t* data, size_t size);

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace h264test

namespace h264test {
// Decoding threads of decoders opened from now on (the loaded decoder library's knob).
void SetDecoderThreads(int threads);
}  // namespace h264test
