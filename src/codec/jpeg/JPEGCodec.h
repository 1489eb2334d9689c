/*
 * Codec::Encode drives a ByteWriter that starts behind the StreamHeader and fills in the total
 * size at the end. A Codec keeps its tables and coder state between calls and can encode one
 * picture after another, but those members are shared by the whole call, so two encodes must not
 * overlap on one object. The static readers need no object.
 */
#pragma once
// Baseline JFIF encoder of B, G, R, A pictures behind a 16-byte payload header.
#include <cstdint>

#include "Export.h"
#include "olm/Result.h"

// Forward declarations let users of this header do without the IPP headers.
struct IppiEncodeHuffmanState;
struct IppiEncodeHuffmanSpec;

namespace JPEGCodec {

constexpr uint32_t kMarker = 0x4745504Au;  // "JPEG"
constexpr uint32_t kVersion = 0x00010000u;

#pragma pack(push, 1)
// Packed and checked for 16 bytes because the payload layout is fixed; the stored fields are
// little-endian.
struct StreamHeader {
  uint32_t marker;
  uint32_t version;
  uint32_t totalSize;  // 16 + JFIF length; 0 until an encode succeeds
  uint16_t width;
  uint16_t height;
};
#pragma pack(pop)
static_assert(sizeof(StreamHeader) == 16);

struct FrameDescriptor {
  uint32_t colorSpace;      // only 0: B, G, R, A
  uint32_t transferSwitch;  // must be 0
  uint32_t reserved[2];
  uint32_t xDensity;
  uint32_t yDensity;
};

// Drops bytes past its capacity, so a full buffer never overflows.
class ByteWriter {
 public:
  void Reset(uint8_t* buffer, int32_t capacity, int32_t position) {
    mBuffer = buffer;
    mCapacity = capacity;
    mPosition = position;
  }
  bool HasRoom() const { return mPosition < mCapacity; }
  void PutByte(uint8_t b) {
    if (mPosition < mCapacity) mBuffer[mPosition] = b;
    // The position moves on even when the byte was dropped, so the final position exceeds the
    // capacity after an overrun and the caller can detect it.
    ++mPosition;
  }
  // JPEG segments are big-endian, unlike the payload header in front of them.
  void PutU16(uint16_t v) {
    PutByte(uint8_t(v >> 8));
    PutByte(uint8_t(v));
  }
  int32_t Position() const { return mPosition; }
  // Lets the Huffman coder write straight into Buffer() and report back where it stopped.
  void SetPosition(int32_t p) { mPosition = p; }
  uint8_t* Buffer() const { return mBuffer; }
  int32_t Capacity() const { return mCapacity; }

  void WriteSOI();
  void WriteAPP0(uint32_t xDensity, uint32_t yDensity);
  void WriteDQT(const uint8_t luma[64], const uint8_t chroma[64]);
  void WriteSOF0(uint16_t width, uint16_t height);
  void WriteDHT();
  void WriteSOS();
  void WriteEOI();

 private:
  uint8_t* mBuffer = nullptr;
  int32_t mCapacity = 0;
  int32_t mPosition = 0;
};

// The DQT values of a quality (clamped to 1..100), natural order.
ZELMEDIA_EXPORT void MakeQuantTables(int quality, uint8_t luma[64], uint8_t chroma[64]);

class ZELMEDIA_EXPORT Codec {
 public:
  Codec();
  ~Codec();
  // The destructor frees the coder state and tables, so a copy would free them twice.
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  Olm::Result Encode(uint8_t* output, int32_t capacity, const uint8_t* const planes[3],
                     const int32_t pitches[3], int32_t width, int32_t height,
                     const FrameDescriptor& descriptor, int32_t quality);
  static Olm::Result ValidateHeader(const uint8_t* payload, uint32_t size, bool checkTruncation);
  static Olm::Result GetHeaderInfo(uint32_t out[4], const uint8_t* payload, uint32_t size);
  static Olm::Result GetRawStream(uint8_t** ioData, uint32_t* ioSize);
  Olm::Result Decode();
  Olm::Result DecodeMCU();

 private:
  // Entry 0 serves luma, entry 1 both chroma planes. quality records which setting the reciprocals
  // were computed for.
  struct Component {
    int32_t quality = -1;
    int16_t* reciprocals = nullptr;
    IppiEncodeHuffmanSpec* dcTable = nullptr;
    IppiEncodeHuffmanSpec* acTable = nullptr;
  };

  Olm::Result EncodeMCU(int32_t x, int32_t y);
  Olm::Result EncodeFlush();

  StreamHeader* mHeader = nullptr;
  IppiEncodeHuffmanState* mHuffState = nullptr;
  Component mComponents[2];
  FrameDescriptor mDescriptor{};
  const uint8_t* mPlanes[3] = {};
  int32_t mPitches[3] = {};
  int32_t mWidth = 0;
  int32_t mHeight = 0;
  // Last DC value for Y, Cb and Cr, reset at the start of a scan.
  int16_t mPredictors[3] = {};
  ByteWriter mWriter;
};

}  // namespace JPEGCodec
