#pragma once
// Messages on a render node's binary-transfer sessions: a little-endian u32
// header size N, N bytes of UTF-8 JSON header, then the payload up to the end
// of the message. The header names the request answered, the kind of message,
// the node's report and how the payload is split.
#include <cstdint>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/RenderRequests.h"
#include "cluster/WireEncoding.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "moxcore/utility/Guid.h"

namespace ZelMediaProtocol {

// Size of the header-size word in front of every message.
inline constexpr uint64_t kBinaryTransferHeaderSizeBytes = 4;

// The part common to video and audio messages.
struct ZELMEDIA_EXPORT ZelMediaBinaryTransferResponseHeader {
  moxcore::utility::Guid id;  // the request answered; null for none
  int32_t mType = kBinaryTransferSessionType_Unknown;
  ZelMediaQualityOfService qos;
  uint32_t payload = 0;  // payload bytes this part carries
  uint32_t parts = 1;
  uint32_t part = 0;  // counted from 0
};

struct ZELMEDIA_EXPORT ZelMediaRenderVideoResponseHeader {
  RenderVideoQuality quality;
  FrameHashPairList frames;  // one (client, remote) frame hash per frame, in payload order
  moxcore::utility::Guid mGOPIdentifier;  // null when the payload is a single frame
};

struct ZELMEDIA_EXPORT ZelMediaVideoBinaryTransferResponseHeader {
  ZelMediaBinaryTransferResponseHeader mBinaryTransferResponseHeader;
  ZelMediaRenderVideoResponseHeader mRenderVideoResponseHeader;
};

struct ZELMEDIA_EXPORT ZelMediaAudioBlockInfo {
  uint32_t offset = 0;  // from the first payload byte, not from the start of the message
  uint32_t size = 0;
  uint32_t block = 0;         // index of the block in the asset's audio
  moxcore::utility::Guid id;  // the block's key in the audio caches
};

struct ZELMEDIA_EXPORT ZelMediaPrefetchAudioResponseHeader {
  uint32_t channels = 0;
  uint32_t size = 0;  // sample frames per block
  std::vector<ZelMediaAudioBlockInfo> mAudioBlocks;
};

struct ZELMEDIA_EXPORT ZelMediaAudioBinaryTransferResponseHeader {
  ZelMediaBinaryTransferResponseHeader mBinaryTransferResponseHeader;
  ZelMediaPrefetchAudioResponseHeader mPrefetchAudioResponseHeader;
};

ZELMEDIA_EXPORT bool operator==(const ZelMediaBinaryTransferResponseHeader& a,
                                const ZelMediaBinaryTransferResponseHeader& b);
ZELMEDIA_EXPORT bool operator==(const ZelMediaRenderVideoResponseHeader& a,
                                const ZelMediaRenderVideoResponseHeader& b);
ZELMEDIA_EXPORT bool operator==(const ZelMediaVideoBinaryTransferResponseHeader& a,
                                const ZelMediaVideoBinaryTransferResponseHeader& b);
ZELMEDIA_EXPORT bool operator==(const ZelMediaAudioBlockInfo& a, const ZelMediaAudioBlockInfo& b);
ZELMEDIA_EXPORT bool operator==(const ZelMediaPrefetchAudioResponseHeader& a,
                                const ZelMediaPrefetchAudioResponseHeader& b);
ZELMEDIA_EXPORT bool operator==(const ZelMediaAudioBinaryTransferResponseHeader& a,
                                const ZelMediaAudioBinaryTransferResponseHeader& b);

// Writers. The common part writes "id" only when set and "payload", "parts"
// and "part" only when they differ from 0, 1 and 0. The library writes the
// audio header (to store single blocks); the video part is the node's to write.
VariantPtr SerializeBinaryTransferResponseHeader(const ZelMediaBinaryTransferResponseHeader& h);
VariantPtr SerializeAudioBlockInfo(const ZelMediaAudioBlockInfo& b);
VariantPtr SerializePrefetchAudioResponseHeader(const ZelMediaPrefetchAudioResponseHeader& h);
// {"header", "audioHeader"}
VariantPtr SerializeAudioBinaryTransferResponseHeader(
    const ZelMediaAudioBinaryTransferResponseHeader& h);

// Readers: each starts from the record's defaults and overwrites a field only
// where the object holds its key. A member of the wrong kind raises
// boost::bad_any_cast; only the message readers below catch it.
ZelMediaBinaryTransferResponseHeader DeserializeBinaryTransferResponseHeader(const Variant& o);
ZelMediaRenderVideoResponseHeader DeserializeRenderVideoResponseHeader(const Variant& o);
ZelMediaVideoBinaryTransferResponseHeader DeserializeVideoBinaryTransferResponseHeader(
    const Variant& o);
ZelMediaAudioBlockInfo DeserializeAudioBlockInfo(const Variant& o);
ZelMediaPrefetchAudioResponseHeader DeserializePrefetchAudioResponseHeader(const Variant& o);
ZelMediaAudioBinaryTransferResponseHeader DeserializeAudioBinaryTransferResponseHeader(
    const Variant& o);

// A whole message: the size word, the header text, the payload bytes.
ZELMEDIA_EXPORT std::vector<uint8_t> MakeBinaryTransferMessage(const std::string& headerText,
                                                               const uint8_t* payload,
                                                               size_t payloadSize);

template <>
struct VariantTraits<ZelMediaBinaryTransferResponseHeader> {
  static VariantPtr ToVariant(const ZelMediaBinaryTransferResponseHeader& v) {
    return SerializeBinaryTransferResponseHeader(v);
  }
  static void FromVariant(const Variant& v, ZelMediaBinaryTransferResponseHeader& out) {
    out = DeserializeBinaryTransferResponseHeader(v);
  }
};
template <>
struct VariantTraits<ZelMediaRenderVideoResponseHeader> {
  static void FromVariant(const Variant& v, ZelMediaRenderVideoResponseHeader& out) {
    out = DeserializeRenderVideoResponseHeader(v);
  }
};
template <>
struct VariantTraits<ZelMediaVideoBinaryTransferResponseHeader> {
  static void FromVariant(const Variant& v, ZelMediaVideoBinaryTransferResponseHeader& out) {
    out = DeserializeVideoBinaryTransferResponseHeader(v);
  }
};
template <>
struct VariantTraits<ZelMediaAudioBlockInfo> {
  static VariantPtr ToVariant(const ZelMediaAudioBlockInfo& v) {
    return SerializeAudioBlockInfo(v);
  }
  static void FromVariant(const Variant& v, ZelMediaAudioBlockInfo& out) {
    out = DeserializeAudioBlockInfo(v);
  }
};
template <>
struct VariantTraits<ZelMediaPrefetchAudioResponseHeader> {
  static VariantPtr ToVariant(const ZelMediaPrefetchAudioResponseHeader& v) {
    return SerializePrefetchAudioResponseHeader(v);
  }
  static void FromVariant(const Variant& v, ZelMediaPrefetchAudioResponseHeader& out) {
    out = DeserializePrefetchAudioResponseHeader(v);
  }
};
template <>
struct VariantTraits<ZelMediaAudioBinaryTransferResponseHeader> {
  static VariantPtr ToVariant(const ZelMediaAudioBinaryTransferResponseHeader& v) {
    return SerializeAudioBinaryTransferResponseHeader(v);
  }
  static void FromVariant(const Variant& v, ZelMediaAudioBinaryTransferResponseHeader& out) {
    out = DeserializeAudioBinaryTransferResponseHeader(v);
  }
};

}  // namespace ZelMediaProtocol

namespace ZelCluster {

// Read the header of a message as the transport delivered it (or as a cache
// gave it back). On success the payload offset is 4 + N. A null buffer, a
// header size that does not fit, text that is not JSON or a member of the
// wrong kind report an assertion and return false, leaving both outputs as
// they were; nothing is thrown.
ZELMEDIA_EXPORT bool ReadVideoBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& outHeader);
ZELMEDIA_EXPORT bool ReadAudioBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader& outHeader);
// The same, saying in outWhy what made the header unreadable (for the member
// at fault, its key path: "header.parts: value -5 outside 0..4294967295").
ZELMEDIA_EXPORT bool ReadVideoBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& outHeader, std::string& outWhy);
ZELMEDIA_EXPORT bool ReadAudioBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader& outHeader, std::string& outWhy);

}  // namespace ZelCluster
