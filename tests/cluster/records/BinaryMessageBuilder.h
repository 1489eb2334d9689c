#pragma once
// Builds the messages a render node sends on its binary-transfer sessions,
// well-formed or faulty: the reader tests, the fuzz seeds and the node's side
// of the tests use it. It writes the video part, which the library never does.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/BinaryTransferHeaders.h"

namespace RecordTest {

namespace zp = ZelMediaProtocol;

// The node's writer of the video part.
inline zp::VariantPtr SerializeRenderVideoResponseHeader(
    const zp::ZelMediaRenderVideoResponseHeader& v) {
  zp::VariantPtr o = moxcore::serialization::MakeObject();
  zp::AddToObject(o, "quality", v.quality);
  zp::AddToObject(o, "frames", v.frames);
  zp::AddToObject(o, "gopid", v.mGOPIdentifier);
  return o;
}

inline std::string VideoHeaderText(const zp::ZelMediaVideoBinaryTransferResponseHeader& h) {
  zp::VariantPtr o = moxcore::serialization::MakeObject();
  zp::AddToObject(o, "header", h.mBinaryTransferResponseHeader);
  moxcore::serialization::AddToObject(
      o, "videoHeader", SerializeRenderVideoResponseHeader(h.mRenderVideoResponseHeader));
  return zp::ToSerializerWrappedJSON(o);
}

inline std::string AudioHeaderText(const zp::ZelMediaAudioBinaryTransferResponseHeader& h) {
  return zp::ToSerializerWrappedJSON(h);
}

inline std::vector<uint8_t> Frame(const std::string& headerText,
                                  const std::vector<uint8_t>& payload = {}) {
  return zp::MakeBinaryTransferMessage(headerText, payload.data(), payload.size());
}

// Faults.
inline std::vector<uint8_t> WithSizeWord(std::vector<uint8_t> message, uint32_t n) {
  for (int i = 0; i < 4 && i < static_cast<int>(message.size()); ++i)
    message[i] = static_cast<uint8_t>(n >> (8 * i));
  return message;
}
inline std::vector<uint8_t> Truncated(std::vector<uint8_t> message, size_t size) {
  message.resize(std::min(size, message.size()));
  return message;
}

// A video message split as a node splits it: the same header in every part,
// with its own part number and payload count.
inline std::vector<std::vector<uint8_t>> SplitVideoMessage(
    zp::ZelMediaVideoBinaryTransferResponseHeader header, const std::vector<uint8_t>& payload,
    uint32_t parts) {
  std::vector<std::vector<uint8_t>> messages;
  const size_t chunk = parts ? (payload.size() + parts - 1) / parts : 0;
  for (uint32_t p = 0; p < parts; ++p) {
    const size_t begin = std::min(payload.size(), p * chunk);
    const size_t end = std::min(payload.size(), begin + chunk);
    auto& common = header.mBinaryTransferResponseHeader;
    common.parts = parts;
    common.part = p;
    common.payload = static_cast<uint32_t>(end - begin);
    messages.push_back(Frame(VideoHeaderText(header),
                             std::vector<uint8_t>(payload.begin() + begin, payload.begin() + end)));
  }
  return messages;
}

// A typical single-frame video header: eight frame pairs, a quality and a
// report on an asset-name source.
inline zp::ZelMediaVideoBinaryTransferResponseHeader TypicalVideoHeader() {
  zp::ZelMediaVideoBinaryTransferResponseHeader h;
  auto& c = h.mBinaryTransferResponseHeader;
  c.id = moxcore::utility::Guid("6B29FC40-CA47-1067-B31D-00DD010662DA");
  c.mType = zp::kBinaryTransferSessionType_Video;
  c.qos = zp::ZelMediaQualityOfService(
      zp::RenderableSourceIdentifier("Evening News", "3", "Interview A-Cam 014"), 100, 100, 1);
  c.qos.requestID = c.id;
  c.payload = 262144;
  auto& v = h.mRenderVideoResponseHeader;
  v.quality = zp::RenderVideoQuality(4, 32, 1920, 1080);
  for (uint8_t i = 0; i < 8; ++i) {
    const uint8_t d4[8] = {i, 1, 2, 3, 4, 5, 6, 7};
    v.frames.emplace_back(moxcore::utility::Guid(0x10000000u + i, 0x1111, 0x2222, d4),
                          moxcore::utility::Guid(0x20000000u + i, 0x3333, 0x4444, d4));
  }
  v.mGOPIdentifier = moxcore::utility::Guid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  return h;
}

}  // namespace RecordTest
