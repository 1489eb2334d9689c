/*
 * Converts binary-transfer headers between structs and variant objects, and builds and reads whole
 * messages. When reading, ReadHeader checks the buffer and the size word, parses the JSON and
 * hands the object to a Deserialize function. Those functions throw on a bad member, and
 * ReadHeader turns that into a report and a false result. Readers leave absent fields alone, so
 * whatever a writer omits must equal what a fresh struct holds.
 */
#include "cluster/BinaryTransferHeaders.h"

#include <exception>
#include <string_view>

#include "moxcore/debug/Assert.h"

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;

namespace {

// Sizes, counts and indexes come from the peer: a value that does not fit
// 32 unsigned bits is refused rather than wrapped into a plausible one.
void GetCheckedU32InObject(ObjectRef o, const std::string& key, uint32_t& out) {
  // An absent member is no error: out keeps what the caller put there, which is the struct's
  // default in the readers below.
  VariantPtr member = ms::GetVariantInObject(o.Get(), key);
  if (!member) return;
  // The pointer form of any_cast matches the stored type exactly and gives null otherwise, so
  // signed and unsigned numbers need a branch each. Without the range checks the casts would turn
  // -5 into 4294967291 and 4294967296 into 0.
  if (const auto* s = boost::any_cast<int64_t>(member.get())) {
    if (*s < 0 || *s > int64_t(UINT32_MAX))
      throw WireFieldError(key, "value " + std::to_string(*s) + " outside 0..4294967295");
    out = static_cast<uint32_t>(*s);
  } else if (const auto* u = boost::any_cast<uint64_t>(member.get())) {
    if (*u > UINT32_MAX)
      throw WireFieldError(key, "value " + std::to_string(*u) + " outside 0..4294967295");
    out = static_cast<uint32_t>(*u);
  } else {
    throw WireFieldError(key, "member of the wrong kind");
  }
}

}  // namespace

bool operator==(const ZelMediaBinaryTransferResponseHeader& a,
                const ZelMediaBinaryTransferResponseHeader& b) {
  return a.id == b.id && a.mType == b.mType && a.qos == b.qos && a.payload == b.payload &&
         a.parts == b.parts && a.part == b.part;
}
bool operator==(const ZelMediaRenderVideoResponseHeader& a,
                const ZelMediaRenderVideoResponseHeader& b) {
  return a.quality == b.quality && a.frames == b.frames && a.mGOPIdentifier == b.mGOPIdentifier;
}
bool operator==(const ZelMediaVideoBinaryTransferResponseHeader& a,
                const ZelMediaVideoBinaryTransferResponseHeader& b) {
  return a.mBinaryTransferResponseHeader == b.mBinaryTransferResponseHeader &&
         a.mRenderVideoResponseHeader == b.mRenderVideoResponseHeader;
}
bool operator==(const ZelMediaAudioBlockInfo& a, const ZelMediaAudioBlockInfo& b) {
  return a.offset == b.offset && a.size == b.size && a.block == b.block && a.id == b.id;
}
bool operator==(const ZelMediaPrefetchAudioResponseHeader& a,
                const ZelMediaPrefetchAudioResponseHeader& b) {
  return a.channels == b.channels && a.size == b.size && a.mAudioBlocks == b.mAudioBlocks;
}
bool operator==(const ZelMediaAudioBinaryTransferResponseHeader& a,
                const ZelMediaAudioBinaryTransferResponseHeader& b) {
  return a.mBinaryTransferResponseHeader == b.mBinaryTransferResponseHeader &&
         a.mPrefetchAudioResponseHeader == b.mPrefetchAudioResponseHeader;
}

VariantPtr SerializeBinaryTransferResponseHeader(const ZelMediaBinaryTransferResponseHeader& h) {
  VariantPtr o = ms::MakeObject();
  if (!h.id.IsNull()) AddToObject(o, "id", h.id);
  AddToObject(o, "type", h.mType);
  AddToObject(o, "qos", h.qos);
  // These omissions mirror the struct's initial values, so the two must change together. A message
  // sent whole with 500 payload bytes gets "payload" but neither "parts" nor "part", and reads
  // back as part 0 of 1.
  if (h.payload != 0) AddToObject(o, "payload", h.payload);
  if (h.parts != 1) AddToObject(o, "parts", h.parts);
  if (h.part != 0) AddToObject(o, "part", h.part);
  return o;
}

VariantPtr SerializeAudioBlockInfo(const ZelMediaAudioBlockInfo& b) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "id", b.id);
  AddToObject(o, "offset", b.offset);
  AddToObject(o, "size", b.size);
  AddToObject(o, "block", b.block);
  return o;
}

VariantPtr SerializePrefetchAudioResponseHeader(const ZelMediaPrefetchAudioResponseHeader& h) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "channels", h.channels);
  AddToObject(o, "size", h.size);
  AddToObject(o, "blocks", h.mAudioBlocks);
  return o;
}

VariantPtr SerializeAudioBinaryTransferResponseHeader(
    const ZelMediaAudioBinaryTransferResponseHeader& h) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "header", h.mBinaryTransferResponseHeader);
  AddToObject(o, "audioHeader", h.mPrefetchAudioResponseHeader);
  return o;
}

ZelMediaBinaryTransferResponseHeader DeserializeBinaryTransferResponseHeader(const Variant& value) {
  ObjectRef o(value);
  ZelMediaBinaryTransferResponseHeader h;
  GetOptionalInObject(o, "id", h.id);
  GetOptionalInObject(o, "type", h.mType);
  GetOptionalInObject(o, "qos", h.qos);
  GetCheckedU32InObject(o, "payload", h.payload);
  GetCheckedU32InObject(o, "parts", h.parts);
  GetCheckedU32InObject(o, "part", h.part);
  return h;
}

ZelMediaRenderVideoResponseHeader DeserializeRenderVideoResponseHeader(const Variant& value) {
  ObjectRef o(value);
  ZelMediaRenderVideoResponseHeader h;
  GetOptionalInObject(o, "quality", h.quality);
  GetOptionalInObject(o, "frames", h.frames);
  // The wire key is shorter than the field's name. When it is absent the identifier stays null,
  // which marks a single-frame payload.
  GetOptionalInObject(o, "gopid", h.mGOPIdentifier);
  return h;
}

ZelMediaVideoBinaryTransferResponseHeader DeserializeVideoBinaryTransferResponseHeader(
    const Variant& value) {
  ObjectRef o(value);
  ZelMediaVideoBinaryTransferResponseHeader h;
  // Neither key is required: an object without "videoHeader" is still read and leaves an empty
  // frame list, so success alone does not prove that the video part was there.
  GetOptionalInObject(o, "header", h.mBinaryTransferResponseHeader);
  GetOptionalInObject(o, "videoHeader", h.mRenderVideoResponseHeader);
  return h;
}

ZelMediaAudioBlockInfo DeserializeAudioBlockInfo(const Variant& value) {
  ObjectRef o(value);
  ZelMediaAudioBlockInfo b;
  GetOptionalInObject(o, "id", b.id);
  GetCheckedU32InObject(o, "offset", b.offset);
  GetCheckedU32InObject(o, "size", b.size);
  GetCheckedU32InObject(o, "block", b.block);
  return b;
}

ZelMediaPrefetchAudioResponseHeader DeserializePrefetchAudioResponseHeader(const Variant& value) {
  ObjectRef o(value);
  ZelMediaPrefetchAudioResponseHeader h;
  GetCheckedU32InObject(o, "channels", h.channels);
  GetCheckedU32InObject(o, "size", h.size);
  GetOptionalInObject(o, "blocks", h.mAudioBlocks);
  return h;
}

ZelMediaAudioBinaryTransferResponseHeader DeserializeAudioBinaryTransferResponseHeader(
    const Variant& value) {
  ObjectRef o(value);
  ZelMediaAudioBinaryTransferResponseHeader h;
  GetOptionalInObject(o, "header", h.mBinaryTransferResponseHeader);
  GetOptionalInObject(o, "audioHeader", h.mPrefetchAudioResponseHeader);
  return h;
}

std::vector<uint8_t> MakeBinaryTransferMessage(const std::string& headerText,
                                               const uint8_t* payload, size_t payloadSize) {
  const uint32_t n = static_cast<uint32_t>(headerText.size());
  std::vector<uint8_t> message;
  message.reserve(kBinaryTransferHeaderSizeBytes + headerText.size() + payloadSize);
  // Lowest byte first, whatever the host's byte order: a header of 300 bytes (0x12C) starts the
  // message with 2C 01 00 00, which ReadHeader puts together again.
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(n >> (8 * i)));
  message.insert(message.end(), headerText.begin(), headerText.end());
  // An empty payload may come with a null pointer, which is then not touched.
  if (payloadSize) message.insert(message.end(), payload, payload + payloadSize);
  return message;
}

}  // namespace ZelMediaProtocol

namespace ZelCluster {

namespace {

// The wording in which the video and audio readers differ, so that one ReadHeader serves both.
// When parsing fails, the report is propertyError, the exception's text, failedFrom and then the
// header text itself.
struct ReaderTexts {
  const char* function;
  const char* nullBuffer;
  const char* wrongSize;
  const char* propertyError;
  const char* failedFrom;
};

// Filled by position: the strings must keep the order of the fields above, as all five have the
// same type and a swap would still compile.
constexpr ReaderTexts kVideoTexts = {
    "ZelCluster::ReadVideoBinaryTransferResponseHeader",
    "ZelCluster::ReadVideoBinaryTransferResponseHeader: Failed to read video binary transfer "
    "response header because the buffer is NULL!",
    "Failed to read video binary transfer response header due to a wrong header size",
    "ZelCluster::ReadVideoBinaryTransferResponseHeader: Property Error: ",
    ". Failed to deserialize video binary transfer response header from string: "};

constexpr ReaderTexts kAudioTexts = {
    "ZelCluster::ReadAudioBinaryTransferResponseHeader",
    "ZelCluster::ReadAudioBinaryTransferResponseHeader: Failed to read audio binary transfer "
    "response header because the buffer is NULL!",
    "Failed to read audio binary transfer response header due to a wrong header size",
    "ZelCluster::ReadAudioBinaryTransferResponseHeader: Property Error: ",
    ". Failed to deserialize audio binary transfer response header from string: "};

// Does the work for all four public readers. outHeader sets the header type and deserialize must
// return that type; why may be null when no reason is wanted. The order of steps matters: the
// pointer is tested before a byte is read, the size before the text is viewed, and the outputs are
// written last.
template <class Header, class Deserialize>
bool ReadHeader(const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
                Header& outHeader, const ReaderTexts& texts, Deserialize deserialize,
                std::string* why) {
  if (!MOX_ASSERT(inBuffer, texts.nullBuffer, texts.function)) {
    if (why) *why = "no buffer";
    return false;
  }
  // N is the peer's: 64-bit arithmetic, so 4 + N cannot wrap past the buffer.
  uint64_t headerSize = 0;
  // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 in a plain int
  // would reach the sign bit. A message under 4 bytes skips this and keeps size 0.
  if (inLength >= ZelMediaProtocol::kBinaryTransferHeaderSizeBytes)
    headerSize = uint64_t(inBuffer[0]) | (uint64_t(inBuffer[1]) << 8) |
                 (uint64_t(inBuffer[2]) << 16) | (uint64_t(inBuffer[3]) << 24);
  // The length test comes first because 3 - 4 in unsigned arithmetic would wrap to a huge number
  // and let any size through. With 10 bytes, a header size of 6 fits and leaves an empty payload,
  // while 7 is refused.
  const bool sizeFits = inLength >= ZelMediaProtocol::kBinaryTransferHeaderSizeBytes &&
                        headerSize <= inLength - ZelMediaProtocol::kBinaryTransferHeaderSizeBytes;
  if (!MOX_ASSERT(sizeFits, texts.wrongSize, texts.function)) {
    if (why)
      *why = "header size " + std::to_string(headerSize) + " does not fit in a message of " +
             std::to_string(inLength) + " bytes";
    return false;
  }

  const std::string_view text(
      reinterpret_cast<const char*>(inBuffer + ZelMediaProtocol::kBinaryTransferHeaderSizeBytes),
      static_cast<size_t>(headerSize));
  // Filled apart from outHeader, so a throw halfway through the members leaves the caller's struct
  // untouched.
  Header header;
  try {
    header = deserialize(*ZelMediaProtocol::ParseSerializerWrappedJSON(text));
  } catch (const std::exception& e) {
    // Not only the parse error: a wrong kind (the cast error) or bad locator
    // data (the contract violation) makes the header just as unreadable.
    MOX_ASSERT(false,
               std::string(texts.propertyError) + e.what() + texts.failedFrom + std::string(text),
               texts.function);
    if (why) *why = e.what();
    return false;
  }
  // Nothing can refuse the message any more, so both outputs are set together. The offset counts
  // from the start of the message: a size word of 120 gives 124, and an audio block with offset 10
  // then begins at byte 134.
  outHeader = std::move(header);
  outPayloadOffset = ZelMediaProtocol::kBinaryTransferHeaderSizeBytes + headerSize;
  return true;
}

}  // namespace

bool ReadVideoBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& outHeader) {
  return ReadHeader(inBuffer, inLength, outPayloadOffset, outHeader, kVideoTexts,
                    &ZelMediaProtocol::DeserializeVideoBinaryTransferResponseHeader, nullptr);
}

bool ReadAudioBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader& outHeader) {
  return ReadHeader(inBuffer, inLength, outPayloadOffset, outHeader, kAudioTexts,
                    &ZelMediaProtocol::DeserializeAudioBinaryTransferResponseHeader, nullptr);
}

// outWhy is written only on failure; after a success it still holds whatever the caller had in it.
bool ReadVideoBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& outHeader, std::string& outWhy) {
  return ReadHeader(inBuffer, inLength, outPayloadOffset, outHeader, kVideoTexts,
                    &ZelMediaProtocol::DeserializeVideoBinaryTransferResponseHeader, &outWhy);
}

bool ReadAudioBinaryTransferResponseHeader(
    const uint8_t* inBuffer, uint64_t inLength, uint64_t& outPayloadOffset,
    ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader& outHeader, std::string& outWhy) {
  // Only the texts could be mixed up unnoticed here: the video deserializer would not compile
  // against this outHeader.
  return ReadHeader(inBuffer, inLength, outPayloadOffset, outHeader, kAudioTexts,
                    &ZelMediaProtocol::DeserializeAudioBinaryTransferResponseHeader, &outWhy);
}

}  // namespace ZelCluster
