#include "H264TestSupport.h"

#include <cstring>

#include "moxcore/trace/Trace.h"

namespace h264test {

TraceCapture::TraceCapture(const std::string& spec) {
  moxcore::trace::Configure(spec);
  moxcore::trace::SetSink([this](const std::string&, int, const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
  });
}

TraceCapture::~TraceCapture() {
  moxcore::trace::SetSink({});
  moxcore::trace::Configure("");
}

std::vector<std::string> TraceCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLines;
}

bool TraceCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const auto& l : mLines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLines.clear();
}

std::vector<uint8_t> MakePayload(uint32_t payloadSize, uint32_t bytesAfterHeader) {
  std::vector<uint8_t> p(H264Payload::kHeaderSize + bytesAfterHeader, 0xAB);
  H264EncoderSettings s;
  s.width = 64;
  s.height = 48;
  s.gopSize = 15;
  s.parNumerator = 10;
  s.parDenominator = 11;
  s.fieldOrder = 2;
  s.pixelFlag1 = 1;
  s.pixelFlag3 = 1;
  H264Payload::WriteHeader(p.data(), s);
  std::memcpy(p.data() + 8, &payloadSize, 4);
  return p;
}

H264EncoderSettings MakeSettings(int32_t width, int32_t height, int32_t frameRate, int32_t gopSize,
                                 int32_t bitRate, int32_t quality, uint32_t mode) {
  H264EncoderSettings s;
  s.width = width;
  s.height = height;
  s.frameRate = frameRate;
  s.gopSize = gopSize;
  s.bitRate = bitRate;
  s.quality = quality;
  s.mode = mode;
  s.containerFlag = mode == 1 ? 1 : 0;
  return s;
}

}  // namespace h264test
