#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Export.h"
#include "olm/Result.h"

namespace JXRCodec {

// What a frame's pixel values are; fields in the order the header carries
// them unpacked (the packed word orders them differently).
struct FormatDescriptor {
  uint32_t colourModel = 0;  // 0 RGB; 1, 2 luma and chroma (two host variants)
  uint32_t layout = 0;       // 0 packed 4:4:4, 1 packed 4:2:2, 2 to 5 planar 4:2:0
  uint32_t alpha = 0;        // 0 none; 1, 2 the fourth value is alpha (layout 0 only)
  uint32_t reserved3 = 0;
  uint32_t fieldMode = 0;  // 0 progressive; 1, 2 coded as two fields
  uint32_t bitDepth = 0;   // 0 8-bit; 1 10-bit, 2 16-bit, 4 float
  uint32_t noFlag800 = 0;
  friend bool operator==(const FormatDescriptor&, const FormatDescriptor&) = default;
};

ZELMEDIA_EXPORT uint32_t PackFormat(const FormatDescriptor& d);
ZELMEDIA_EXPORT FormatDescriptor UnpackFormat(uint32_t word);

// The 20-byte little-endian payload header.
struct StreamHeader {
  static constexpr uint32_t kSize = 20;
  static constexpr uint32_t kTag = 0x7852584A;  // "JXRx"
  static constexpr uint32_t kVersion = 0x00020000;
  uint32_t tag = kTag;
  uint32_t version = kVersion;
  uint32_t totalSize = 0;
  uint16_t width = 0, height = 0;
  uint32_t format = 0;
  void Write(uint8_t* out) const;
  static StreamHeader Read(const uint8_t* in);  // at least kSize bytes
};

// What GetHeaderInfo reports: the total size, then the descriptor.
struct HeaderInfo {
  uint32_t totalSize = 0;
  FormatDescriptor descriptor;
};

// Lines of the coded image: the frame's, or both fields' macroblock rows.
ZELMEDIA_EXPORT uint32_t CodedHeight(uint32_t height, uint32_t fieldMode);

// The coding settings of a descriptor.
struct CodingSettings {
  uint32_t internalFormat = 0, channels = 0;
  uint32_t outputColourFormat = 0;  // 1 YUV420, 2 YUV422, 3 YUV444, 7 RGB
  uint32_t alphaPlane = 0;
  uint32_t formatIndex = 0;
  uint8_t guidLastByte = 0;  // of 6FDDC324-4E03-4BFE-B185-3D77768DC9xx
};
// False for planar 4:2:0 with alpha and for bit depths outside the table.
ZELMEDIA_EXPORT bool SettingsFor(const FormatDescriptor& d, CodingSettings* out);
// The GUID's last byte of a format index; 0 for indexes outside the table.
ZELMEDIA_EXPORT uint8_t GuidByteOfFormatIndex(uint32_t index);

// Where Decode runs the coding library: in a helper process (every caller of
// the library), or in this process (tests that compare the two).
enum class DecodeRoad { Helper, InProcess };

class ZELMEDIA_EXPORT Codec {
 public:
  Codec() = default;
  void SetDecodeRoad(DecodeRoad road) { mRoad = road; }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  Olm::Result Encode(uint8_t* output, int32_t capacity, uint8_t* const planes[3],
                     const int32_t strides[3], uint32_t width, uint32_t height,
                     const FormatDescriptor& descriptor, uint32_t quality);
  Olm::Result GetHeaderInfo(HeaderInfo* out, const uint8_t* payload, int32_t size);
  Olm::Result ValidateHeader(const uint8_t* payload, int32_t size);
  // width and height are not used: the header's are.
  Olm::Result Decode(const uint8_t* payload, int32_t size, uint8_t* const planes[3],
                     const int32_t strides[3], uint32_t width, uint32_t height,
                     const FormatDescriptor& descriptor);

 private:
  // Move one macroblock between the planes and the staging image that the
  // library codes whole.
  void ReadBlock(uint32_t mx, uint32_t my);
  void WriteBlock(uint32_t mx, uint32_t my);
  bool PrepareGeometry(uint32_t width, uint32_t height, bool allocateStaging);
  Olm::Result DecodeImage(const uint8_t* container, size_t size, const CodingSettings& settings);
  template <class Fn>
  void ForEachBlock(Fn fn);

  FormatDescriptor mDescriptor;
  uint8_t* mPlanes[3] = {nullptr, nullptr, nullptr};
  int32_t mStrides[3] = {0, 0, 0};
  uint32_t mWidth = 0, mHeight = 0, mCodedHeight = 0;
  // Size of the image handed to the library: subsampled layouts are coded at
  // even sizes, the extra column or line being 0.
  uint32_t mImageWidth = 0, mImageHeight = 0;
  // Staging image in the library's sample order, and the frame line (or -1)
  // of each of its luma and chroma lines.
  std::vector<uint8_t> mStaging;
  uint8_t* mStagingData = nullptr;  // mStaging's, or a helper's shared memory
  uint32_t mStagingStride = 0, mStagingRows = 0;
  std::vector<int32_t> mLumaLine, mChromaLine;
  // Encoding.
  uint8_t* mOutput = nullptr;
  int32_t mCapacity = 0;
  uint32_t mUsed = 0;
  // Decoding.
  const uint8_t* mInput = nullptr;
  int32_t mInputSize = 0;
  uint32_t mHeaderSize = 0;
  DecodeRoad mRoad = DecodeRoad::Helper;
};

}  // namespace JXRCodec
