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
