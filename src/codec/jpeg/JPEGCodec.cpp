/*
 * Encodes a BGRA picture as a baseline 4:2:0 JFIF stream behind a 16-byte little-endian payload
 * header. Encode writes that header with size 0, prepares the Huffman and quantizer tables, emits
 * the JPEG segments, then runs EncodeMCU over the picture and EncodeFlush at the end; the real
 * size is filled in last. These steps share the writer's position, the DC predictors and the
 * Huffman bit state, so their order is fixed. The static readers work on a finished payload and
 * touch no encoder state.
 */
#include "codec/jpeg/JPEGCodec.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ZelResults.h"
#include "codec/ZelCodecResults.h"
#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/MCULayout.h"
#include "ipp/IppCore.h"
#include "ipp/IppHuffman.h"
#include "ipp/IppJpegTables.h"
#include "moxcore/trace/Trace.h"
#include "olm/SystemInfo.h"

namespace JPEGCodec {
namespace {

constexpr const char* kTrace = "JPEGCodec";

// T.81 Table K.1 and K.2, natural order.
constexpr uint8_t kLumaBase[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                   58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                   22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                   77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                   103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr uint8_t kChromaBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Starts at -2 and is retried by every construction until the selection succeeds.
std::atomic<int> gIppStatus{-2};

// Storing byte by byte makes the payload independent of host byte order and alignment: kMarker
// 0x4745504A comes out as 4A 50 45 47.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Picks the instruction set for IPP. The AVX and AES types fall back to SSE4.2 when
// ProcessorSupportsAVX says no, and an unknown type or a failed init falls back to EM64T. The
// non-Intel status is a warning, so it is turned into 0, the value the constructor takes as done.
int SelectCpu() {
  int type = ippGetCpuType();
  if ((type == ippCpuAVX || type == ippCpuAES) && !Olm::SystemInfo::ProcessorSupportsAVX())
    type = ippCpuSSE42;
  if (type == ippCpuUnknown) type = ippCpuEM64T;
  int st = ippInitCpu(IppCpuType(type));
  if (st < 0) st = ippInitCpu(ippCpuEM64T);
  return st == ippStsNonIntelCpu ? 0 : st;
}

// bits[i] is the number of codes of length i + 1, so the sum of the sixteen counts is also the
// number of symbol values that follow. The high half of classId is 0 for DC and 1 for AC, the low
// half is the table number.
void WriteTable(ByteWriter& w, uint8_t classId, const uint8_t* bits, const uint8_t* values) {
  w.PutByte(classId);
  int n = 0;
  for (int i = 0; i < 16; ++i) {
    w.PutByte(bits[i]);
    n += bits[i];
  }
  for (int i = 0; i < n; ++i) w.PutByte(values[i]);
}

}  // namespace

void MakeQuantTables(int quality, uint8_t luma[64], uint8_t chroma[64]) {
  int q = std::clamp(quality, 1, 100);
  // Quality 50 gives scale 100 and leaves the base tables unchanged; 75 gives 50, turning 16 into
  // (16 * 50 + 50) / 100 = 8.
  int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  for (int i = 0; i < 64; ++i) {
    // At quality 100 the scale is 0 and the entries would become 0, which Encode later divides by,
    // so 1 is the floor. The ceiling of 255 keeps an entry in the single byte WriteDQT gives it.
    luma[i] = uint8_t(std::clamp((kLumaBase[i] * scale + 50) / 100, 1, 255));
    chroma[i] = uint8_t(std::clamp((kChromaBase[i] * scale + 50) / 100, 1, 255));
  }
}

void ByteWriter::WriteSOI() { PutU16(0xFFD8); }

void ByteWriter::WriteAPP0(uint32_t xDensity, uint32_t yDensity) {
  // The length field, 16, covers the nine bytes from itself through the version plus the seven
  // written below: unit, two densities and an empty thumbnail size.
  static constexpr uint8_t kHead[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01};
  for (uint8_t b : kHead) PutByte(b);
  if (xDensity >= 2 && yDensity >= 2) {
    // Both scaled by one factor so that a 16-bit field keeps the aspect ratio.
    uint32_t top = std::max(xDensity, yDensity);
    if (top > 65535) {
      // The product needs 64 bits. Densities 131070 and 65535 become 65535 and 32767; the floor of
      // 1 keeps a very small density from vanishing.
      xDensity = std::max<uint32_t>(1, uint32_t(uint64_t(xDensity) * 65535 / top));
      yDensity = std::max<uint32_t>(1, uint32_t(uint64_t(yDensity) * 65535 / top));
    }
    PutByte(1);
    PutU16(uint16_t(xDensity));
    PutU16(uint16_t(yDensity));
  } else {
    // Unit 0 with 1:1 states a square pixel aspect and no physical density.
    PutByte(0);
    PutU16(1);
    PutU16(1);
  }
  PutU16(0);
}

void ByteWriter::WriteDQT(const uint8_t luma[64], const uint8_t chroma[64]) {
  PutU16(0xFFDB);
  // 0x84 is 132: two length bytes and two tables of 65 bytes, an id and 64 values.
  PutU16(0x84);
  PutByte(0);
  // The tables are held in natural order while the segment wants zigzag order, hence the lookup
  // for the k-th value.
  for (int k = 0; k < 64; ++k) PutByte(luma[IppJpeg::kZigZagToNatural[k]]);
  PutByte(1);
  for (int k = 0; k < 64; ++k) PutByte(chroma[IppJpeg::kZigZagToNatural[k]]);
}

void ByteWriter::WriteSOF0(uint16_t width, uint16_t height) {
  PutU16(0xFFC0);
  // 0x11 is 17: eight fixed bytes and three for each of the three components.
  PutU16(0x11);
  PutByte(8);
  PutU16(height);
  PutU16(width);
  PutByte(3);
  // Id, sampling factors and quantizer table per component. Luma is sampled 2x2 against 1x1 for
  // chroma, which makes an MCU 16x16 pixels and six blocks, the layout EncodeMCU produces.
  static constexpr uint8_t kComponents[] = {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  for (uint8_t b : kComponents) PutByte(b);
}

void ByteWriter::WriteDHT() {
  PutU16(0xFFC4);
  // 0x1A2 is 418: two length bytes, two DC tables of 1 + 16 + 12 bytes and two AC tables of 1 + 16
  // + 162.
  PutU16(0x1A2);
  WriteTable(*this, 0x00, IppJpeg::kDcLuminanceBits, IppJpeg::kDcLuminanceValues);
  WriteTable(*this, 0x10, IppJpeg::kAcLuminanceBits, IppJpeg::kAcLuminanceValues);
  WriteTable(*this, 0x01, IppJpeg::kDcChrominanceBits, IppJpeg::kDcChrominanceValues);
  WriteTable(*this, 0x11, IppJpeg::kAcChrominanceBits, IppJpeg::kAcChrominanceValues);
}

void ByteWriter::WriteSOS() {
  // Component 1 uses Huffman tables 0, components 2 and 3 use tables 1, matching the ids in
  // WriteDHT. The last three bytes select coefficients 0 to 63 in a single pass, as baseline
  // requires.
  static constexpr uint8_t kSOS[] = {0xFF, 0xDA, 0x00, 0x0C, 3,    1,    0x00,
                                     2,    0x11, 3,    0x11, 0x00, 0x3F, 0x00};
  for (uint8_t b : kSOS) PutByte(b);
}

void ByteWriter::WriteEOI() { PutU16(0xFFD9); }

Codec::Codec() {
  if (gIppStatus.load() != 0) gIppStatus.store(SelectCpu());
}

Codec::~Codec() {
  // Encode can stop part way through its allocations, so a pointer may still be null here.
  if (mHuffState) ippiEncodeHuffmanStateFree_JPEG_8u(mHuffState);
  for (Component& c : mComponents) {
    if (c.dcTable) ippiEncodeHuffmanSpecFree_JPEG_8u(c.dcTable);
    if (c.acTable) ippiEncodeHuffmanSpecFree_JPEG_8u(c.acTable);
    ippsFree(c.reciprocals);
  }
}

// Produces one complete payload per call. Tables and coder state from an earlier call are reused.
// On failure the output may hold a partial stream, but once the header has been written its size
// field stays 0, which ValidateHeader rejects when asked to check truncation.
Olm::Result Codec::Encode(uint8_t* output, int32_t capacity, const uint8_t* const planes[3],
                          const int32_t pitches[3], int32_t width, int32_t height,
                          const FrameDescriptor& descriptor, int32_t quality) {
  // EncodeMCU shifts its 16x16 window back inside the picture at the edges, which needs at least
  // 16 pixels each way.
  if (width < 16 || height < 16) {
    MOX_TRACE(kTrace, 0, "Codec::Encode() Resolution below 16x16");
    return ZelCodec::kJPEGResult_UnsupportedResolution;
  }
  // The payload header and SOF0 both store the dimensions in 16 bits.
  if (width > 65535 || height > 65535) {
    MOX_TRACE(kTrace, 0, "Codec::Encode() Resolution above 65kx65k");
    return ZelCodec::kJPEGResult_UnsupportedResolution;
  }
  if (descriptor.colorSpace != 0) {
    MOX_TRACE(kTrace, 0, "Codec::Encode() Unsupported color space " << descriptor.colorSpace);
    return Olm::kResultUnsupported;
  }
  // The block buffer would be coded without a load: stale memory in the output.
  if (descriptor.transferSwitch != 0) {
    MOX_TRACE(kTrace, 0, "Codec::Encode() Unsupported transfer " << descriptor.transferSwitch);
    return Olm::kResultUnsupported;
  }
  if (!output || capacity < 16) return ZelCodec::kJPEGResult_InvalidSize;

  PutLE32(output, kMarker);
  PutLE32(output + 4, kVersion);
  PutLE32(output + 8, 0);
  PutLE16(output + 12, uint16_t(width));
  PutLE16(output + 14, uint16_t(height));
  mHeader = reinterpret_cast<StreamHeader*>(output);

  for (int i = 0; i < 3; ++i) {
    mPlanes[i] = planes[i];
    mPitches[i] = pitches[i];
  }
  mDescriptor = descriptor;
  mWidth = width;
  mHeight = height;
  // The writer starts behind the payload header, so its position counts those 16 bytes and can be
  // compared with capacity directly.
  mWriter.Reset(output, capacity, 16);

  if (!mHuffState) {
    IppStatus st = ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&mHuffState);
    if (st != ippStsNoErr) {
      MOX_TRACE(kTrace, 0,
                "Codec::Encode() ippiEncodeHuffmanStateInitAlloc_JPEG_8u() Failed! " << int(st));
      mHuffState = nullptr;
      return ZelCodec::kJPEGResult_IppAllocation;
    }
  }
  if (!mComponents[0].dcTable || !mComponents[0].acTable || !mComponents[1].dcTable ||
      !mComponents[1].acTable) {
    const Ipp8u* bits[4] = {IppJpeg::kDcLuminanceBits, IppJpeg::kAcLuminanceBits,
                            IppJpeg::kDcChrominanceBits, IppJpeg::kAcChrominanceBits};
    const Ipp8u* vals[4] = {IppJpeg::kDcLuminanceValues, IppJpeg::kAcLuminanceValues,
                            IppJpeg::kDcChrominanceValues, IppJpeg::kAcChrominanceValues};
    IppiEncodeHuffmanSpec** slots[4] = {&mComponents[0].dcTable, &mComponents[0].acTable,
                                        &mComponents[1].dcTable, &mComponents[1].acTable};
    for (int i = 0; i < 4; ++i) {
      // Slots filled by an earlier call that failed half way are kept, and the missing ones are
      // tried again.
      if (*slots[i]) continue;
      if (ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(bits[i], vals[i], slots[i]) != ippStsNoErr) {
        *slots[i] = nullptr;
        return ZelCodec::kJPEGResult_IppAllocation;
      }
    }
  }
  for (Component& c : mComponents) {
    if (c.reciprocals) continue;
    c.reciprocals = reinterpret_cast<int16_t*>(ippsMalloc_16u(64));
    if (!c.reciprocals) {
      MOX_TRACE(kTrace, 0, "Codec::Encode() ippsMalloc_16u() Failed!");
      return Olm::kResultOutOfMemory;
    }
    c.quality = -1;
  }

  uint8_t luma[64], chroma[64];
  // The tables are computed on every call because WriteDQT needs them even when the reciprocals
  // are reused.
  MakeQuantTables(quality, luma, chroma);
  for (int i = 0; i < 2; ++i) {
    Component& c = mComponents[i];
    if (c.quality == quality) continue;
    const uint8_t* values = i == 0 ? luma : chroma;
    // Division is replaced by a multiplier scaled by 32767: a step of 16 gives 2047. A step of 1
    // gives 32767, the largest value int16_t holds.
    for (int k = 0; k < 64; ++k) c.reciprocals[k] = int16_t(32767 / values[k]);
    c.quality = quality;
  }

  // The tables and the frame header have to precede SOS, since the bytes after it are
  // entropy-coded data.
  mWriter.WriteSOI();
  mWriter.WriteAPP0(mDescriptor.xDensity, mDescriptor.yDensity);
  mWriter.WriteDQT(luma, chroma);
  mWriter.WriteSOF0(uint16_t(width), uint16_t(height));
  mWriter.WriteDHT();
  mWriter.WriteSOS();

  // A stream that got no room for its headers still leaves a clean coder state.
  ippiEncodeHuffmanStateInit_JPEG_8u(mHuffState);
  // DC values are coded as differences from the previous block of the same component, and a scan
  // starts from 0.
  mPredictors[0] = mPredictors[1] = mPredictors[2] = 0;
  // MCUs go left to right, top to bottom, partial ones included: 1920x1080 takes 120 columns and
  // 68 rows, the last row starting at y = 1072 with 8 picture lines.
  for (int32_t y = 0; y < height; y += 16)
    for (int32_t x = 0; x < width; x += 16) {
      Olm::Result r = EncodeMCU(x, y);
      if (r != Olm::kSuccess) {
        MOX_TRACE(kTrace, 0, "Codec::Encode() EncodeMCU() Failed! " << ZelMedia::ResultName(r));
        return r;
      }
    }
  // The coder may still hold bits of an unfinished byte; they have to be out before EOI.
  if (Olm::Result r = EncodeFlush(); r != Olm::kSuccess) return r;
  mWriter.WriteEOI();

  // The writer counts bytes it had to drop, so an overrun of the EOI marker shows up here. A
  // stream that fills the buffer exactly is refused too.
  if (mWriter.Position() < capacity) {
    PutLE32(output + 8, uint32_t(mWriter.Position()));
    return Olm::kSuccess;
  }
  MOX_TRACE(kTrace, 0, "Codec::Encode() Insufficient memory " << mWriter.Position());
  return ZelCodec::kJPEGResult_InvalidSize;
}

Olm::Result Codec::EncodeMCU(int32_t x, int32_t y) {
  using namespace DCTCodec::MCULayout;
  int rx = mWidth - x < 16 ? 16 - (mWidth - x) : 0;
  int ry = mHeight - y < 16 ? 16 - (mHeight - y) : 0;
  alignas(16) int16_t mcu[k420Values];
  // The row offset is widened to 64 bits because line times pitch can exceed 32 bits in a large
  // picture.
  const uint8_t* window = mPlanes[0] + int64_t(y - ry) * mPitches[0] + int64_t(x - rx) * 4;
  DCTCodec::LoadMCU420FromBGRA(mcu, mcu, &window, &mPitches[0], 16);
  // After the shift the wanted samples begin rx columns and ry rows into the window, which is why
  // the rotation takes those two counts.
  if (rx || ry) DCTCodec::RotateMCU(mcu, rx, ry);
  DCTCodec::ForwardDCTQuantizeBlocks(mcu, mComponents[0].reciprocals, 4);
  DCTCodec::ForwardDCTQuantizeBlocks(mcu + k420Chroma0, mComponents[1].reciprocals, 2);

  // Y top-left, top-right, bottom-left, bottom-right, then Cb and Cr.
  static constexpr int kOffsets[6] = {0, kRightHalf, 64, kRightHalf + 64, k420Chroma0, k420Chroma1};
  // The four luma blocks share one predictor. Cb and Cr have one each, although they share their
  // tables.
  static constexpr int kPredictor[6] = {0, 0, 0, 0, 1, 2};
  int32_t pos = mWriter.Position();
  // Headers that overran the capacity leave nothing the coder may write to.
  if (pos >= mWriter.Capacity()) return ZelCodec::kJPEGResult_InvalidSize;
  for (int b = 0; b < 6; ++b) {
    const Component& c = mComponents[b < 4 ? 0 : 1];
    IppStatus st = ippiEncodeHuffman8x8_JPEG_16s1u_C1(
        mcu + kOffsets[b], mWriter.Buffer(), mWriter.Capacity(), &pos, &mPredictors[kPredictor[b]],
        c.dcTable, c.acTable, mHuffState, 0);
    if (st != ippStsNoErr) {
      // The position is handed back on failure too, so the writer agrees with what the coder
      // reported.
      mWriter.SetPosition(pos);
      return ZelCodec::kJPEGResult_InvalidSize;
    }
  }
  mWriter.SetPosition(pos);
  return Olm::kSuccess;
}

// Passes a null block with the flush flag set, which makes the coder write out its remaining bits.
// It belongs after the last MCU and before EOI.
Olm::Result Codec::EncodeFlush() {
  int32_t pos = mWriter.Position();
  IppStatus st = ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, mWriter.Buffer(), mWriter.Capacity(),
                                                    &pos, nullptr, mComponents[0].dcTable,
                                                    mComponents[0].acTable, mHuffState, 1);
  if (st != ippStsNoErr) {
    MOX_TRACE(kTrace, 0,
              "Codec::EncodeFlush() ippiEncodeHuffman8x8_JPEG_16s1u_C1() Failed! " << int(st));
    return ZelCodec::kJPEGResult_InvalidSize;
  }
  mWriter.SetPosition(pos);
  return Olm::kSuccess;
}

// Tests length, marker and version in that order, so the later reads stay inside the 16 bytes.
// With checkTruncation false the header alone is enough, and the recorded total size is not looked
// at.
Olm::Result Codec::ValidateHeader(const uint8_t* payload, uint32_t size, bool checkTruncation) {
  if (!payload || size < 16) {
    MOX_TRACE(kTrace, 0, "Codec::ValidateHeader() Invalid bit stream size " << size);
    return ZelCodec::kJPEGResult_InvalidSize;
  }
  uint32_t marker = GetLE32(payload);
  if (marker != kMarker) {
    MOX_TRACE(kTrace, 0, "Codec::ValidateHeader() Invalid Marker " << marker);
    return ZelCodec::kJPEGResult_InvalidMarker;
  }
  uint32_t version = GetLE32(payload + 4);
  if (version != kVersion) {
    MOX_TRACE(kTrace, 0, "Codec::ValidateHeader() Unsupported version " << version);
    return ZelCodec::kJPEGResult_UnsupportedVersion;
  }
  if (checkTruncation) {
    uint32_t total = GetLE32(payload + 8);
    // A failed encode leaves 0, which would wrap the stream length.
    if (total < 16) {
      MOX_TRACE(kTrace, 0, "Codec::ValidateHeader() Invalid bit stream size " << total);
      return ZelCodec::kJPEGResult_InvalidSize;
    }
    if (total > size) {
      MOX_TRACE(kTrace, 0, "Codec::ValidateHeader() Truncated bit stream size " << size);
      return ZelCodec::kJPEGResult_InvalidSize;
    }
  }
  return Olm::kSuccess;
}

Olm::Result Codec::GetHeaderInfo(uint32_t out[4], const uint8_t* payload, uint32_t size) {
  Olm::Result r = ValidateHeader(payload, size, false);
  if (r != Olm::kSuccess) return r;
  // A bad header is reported ahead of a null out.
  if (!out) return Olm::kResultFailure;
  // The size can be 0 here, because truncation was not checked. The other three values are
  // constants, not read from the payload.
  out[0] = GetLE32(payload + 8);
  out[1] = 1;
  out[2] = 2;
  out[3] = 1;
  return Olm::kSuccess;
}

// Narrows the caller's pointer and size to the JFIF stream in place, without a copy; both stay
// untouched on failure.
Olm::Result Codec::GetRawStream(uint8_t** ioData, uint32_t* ioSize) {
  if (!ioData || !ioSize) return Olm::kResultFailure;
  Olm::Result r = ValidateHeader(*ioData, *ioSize, true);
  if (r != Olm::kSuccess) return r;
  // The length comes from the header, not from ioSize, so bytes after the payload are left out: a
  // total of 5016 gives 5000.
  uint32_t total = GetLE32(*ioData + 8);
  *ioData += 16;
  *ioSize = total - 16;
  return Olm::kSuccess;
}

Olm::Result Codec::Decode() {
  MOX_TRACE(kTrace, 0, "Codec::Decode() Unimplemented");
  return Olm::kResultUnsupported;
}

Olm::Result Codec::DecodeMCU() {
  MOX_TRACE(kTrace, 0, "Codec::DecodeMCU() Unimplemented");
  return Olm::kResultUnsupported;
}

}  // namespace JPEGCodec
