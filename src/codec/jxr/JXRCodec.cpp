/*
 * Converts frames between host pixel planes and a 20-byte header followed by a JPEG XR container.
 * Both directions pass through a staging image in the library's sample order. Encode writes the
 * header, sets up the geometry, copies every macroblock into staging, codes it behind the header,
 * then rewrites the header with the final size. Decode validates the header, checks the container,
 * sets up the same geometry and has the library fill a staging image, here or in a helper process,
 * which is then copied out to the planes. The block copies depend on mDescriptor, the planes and
 * PrepareGeometry's line tables, so these must be set first.
 */
#include "codec/jxr/JXRCodec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/ZelCodecResults.h"
#include "codec/jxr/ContainerCheck.h"
#include "codec/jxr/JXRDecodeHelper.h"
#include "codec/jxr/JXRDecodeStage.h"
#include "codec/jxr/MEMIO.h"
#include "jxr/JxrLib.h"
#include "moxcore/trace/Trace.h"

#define JXR_TRACE(expr) MOX_TRACE("JXRCodec", 0, expr)

namespace JXRCodec {

namespace {

// Values are stored byte by byte, low byte first, so the layout depends neither on the machine's
// byte order nor on the alignment of p.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// How the staging image orders a pixel's values for the pixel format.
enum class Staging { RGB3, BGRA4, YCC3, YCC422, YCC420 };

// The layout is tested first, so colourModel and alpha matter only for packed 4:4:4. For example,
// layout 0, colourModel 0 and alpha 1 give BGRA4, while layout 3 gives YCC420 whatever the other
// fields hold.
Staging StagingOf(const FormatDescriptor& d) {
  if (d.layout == 1) return Staging::YCC422;
  if (d.layout >= 2) return Staging::YCC420;
  if (d.colourModel == 0) return d.alpha ? Staging::BGRA4 : Staging::RGB3;
  return Staging::YCC3;
}

// The staging byte of each host value. The host's RGB pixels hold B G R (A);
// the container names the staging order (24bppRGB: R G B, 32bppBGRA: B G R A),
// so that any decoder shows the frame's own colours. Luma and chroma stay Y U V.
struct PackedMap {
  // bytes is the staging size of one pixel, values the number of host values moved. The host side
  // of these layouts takes 4 bytes a pixel in either case.
  int bytes, values;
  // at[k] is the staging offset of host value k; -1 fills slots that the loop over values does not
  // reach. With RGB3, host bytes 10 20 30 (B G R) become 30 20 10 in staging.
  int at[4];
};
PackedMap MapOf(Staging s) {
  switch (s) {
    case Staging::BGRA4:
      return {4, 4, {0, 1, 2, 3}};
    case Staging::RGB3:
      return {3, 3, {2, 1, 0, -1}};
    default:
      return {3, 3, {0, 1, 2, -1}};
  }
}

}  // namespace

// Seven fields of 3 bits each fill bits 0 to 20. Values above 7 lose their high bits. For example,
// colourModel 1, layout 2 and fieldMode 1 give 1 + 16 + 64 = 0x51. UnpackFormat must use the same
// shifts, and changing them changes the format word stored in payloads.
uint32_t PackFormat(const FormatDescriptor& d) {
  return (d.colourModel & 7) | (d.layout & 7) << 3 | (d.fieldMode & 7) << 6 | (d.alpha & 7) << 9 |
         (d.reserved3 & 7) << 12 | (d.noFlag800 & 7) << 15 | (d.bitDepth & 7) << 18;
}

// Bits 21 and up are ignored, so words that differ only there unpack to equal descriptors.
FormatDescriptor UnpackFormat(uint32_t w) {
  FormatDescriptor d;
  d.colourModel = w & 7;
  d.layout = (w >> 3) & 7;
  d.fieldMode = (w >> 6) & 7;
  d.alpha = (w >> 9) & 7;
  d.reserved3 = (w >> 12) & 7;
  d.noFlag800 = (w >> 15) & 7;
  d.bitDepth = (w >> 18) & 7;
  return d;
}

// out must have room for kSize bytes. The offsets are the stored layout and must match those in
// Read.
void StreamHeader::Write(uint8_t* out) const {
  Put32(out, tag);
  Put32(out + 4, version);
  Put32(out + 8, totalSize);
  Put16(out + 12, width);
  Put16(out + 14, height);
  Put32(out + 16, format);
}

// Neither the length nor the contents are checked here; ValidateHeader checks the length before it
// calls this.
StreamHeader StreamHeader::Read(const uint8_t* in) {
  StreamHeader h;
  h.tag = Get32(in);
  h.version = Get32(in + 4);
  h.totalSize = Get32(in + 8);
  h.width = Get16(in + 12);
  h.height = Get16(in + 14);
  h.format = Get32(in + 16);
  return h;
}

// With fields, each field is padded to whole macroblock rows of 16 lines and both get the same
// number of rows, hence the factor 32. For example, 1080 lines make fields of 540, which need 34
// rows each, so the result is 32 * 34 = 1088. An odd height is rounded up for the larger field.
uint32_t CodedHeight(uint32_t height, uint32_t fieldMode) {
  if (fieldMode == 0) return height;
  return 32 * ((((height + 1) / 2) + 15) / 16);
}

bool SettingsFor(const FormatDescriptor& d, CodingSettings* out) {
  // depth is a column of the index tables below. Bit depth 4 moves to column 3, and 3 is refused
  // along with everything above 4. On refusal *out is left as it was.
  int depth;
  switch (d.bitDepth) {
    case 0:
      depth = 0;
      break;
    case 1:
      depth = 1;
      break;
    case 2:
      depth = 2;
      break;
    case 4:
      depth = 3;
      break;
    default:
      return false;
  }
  // One row per layout family; index holds the format index for each of the four depths. 10-bit
  // and 16-bit share an index in the four 4:4:4 rows.
  struct Row {
    uint32_t internal, channels, output, alphaPlane, index[4];
  };
  static constexpr Row kRGB = {3, 3, 7, 0, {0, 3, 3, 84}};
  static constexpr Row kYCC = {3, 3, 3, 0, {67, 69, 69, 85}};
  static constexpr Row kRGBA = {3, 4, 7, 1, {11, 12, 12, 16}};
  static constexpr Row kYCCA = {3, 4, 3, 1, {75, 77, 77, 83}};
  static constexpr Row k422 = {2, 3, 2, 0, {64, 65, 66, 82}};
  static constexpr Row k420 = {1, 3, 1, 0, {63, 79, 80, 81}};
  const Row* row;
  // alpha chooses a row only for layout 0 and is ignored for layout 1. Planar 4:2:0 is accepted
  // only without alpha, and layouts 6 and 7, which fit in the packed word, are refused.
  if (d.layout == 0)
    row = d.alpha ? (d.colourModel ? &kYCCA : &kRGBA) : (d.colourModel ? &kYCC : &kRGB);
  else if (d.layout == 1)
    row = &k422;
  else if (d.layout <= 5 && d.alpha == 0)
    row = &k420;
  else
    return false;
  out->internalFormat = row->internal;
  out->channels = row->channels;
  out->outputColourFormat = row->output;
  out->alphaPlane = row->alphaPlane;
  // For example, 8-bit RGB without alpha takes index 0 and byte 0x0D, and 8-bit planar 4:2:0 takes
  // index 63 and byte 0x44.
  out->formatIndex = row->index[depth];
  out->guidLastByte = GuidByteOfFormatIndex(out->formatIndex);
  return true;
}

uint8_t GuidByteOfFormatIndex(uint32_t index) {
  static constexpr struct {
    uint32_t index;
    uint8_t last;
  } kTable[] = {{0, 0x0D},  {3, 0x15},  {11, 0x0F}, {12, 0x16}, {16, 0x19}, {63, 0x44}, {64, 0x45},
                {65, 0x46}, {66, 0x47}, {67, 0x48}, {69, 0x4A}, {75, 0x50}, {77, 0x52}, {79, 0x54},
                {80, 0x55}, {81, 0x56}, {82, 0x57}, {83, 0x58}, {84, 0x59}, {85, 0x5A}};
  // Every index in the rows of SettingsFor has an entry here; a new index there needs one too, or
  // its byte becomes 0.
  for (const auto& e : kTable)
    if (e.index == index) return e.last;
  return 0;
}

Olm::Result Codec::ValidateHeader(const uint8_t* payload, int32_t size) {
  // kSize is unsigned, so the cast keeps the comparison signed; without it a negative size would
  // turn into a huge one and pass. This test has to come before Read, which touches all 20 bytes.
  if (!payload || size < int32_t(StreamHeader::kSize)) {
    JXR_TRACE("Codec::ValidateHeader() "
              << "Invalid bit stream size " << size);
    return ZelCodec::kJXRResult_InvalidSize;
  }
  const StreamHeader h = StreamHeader::Read(payload);
  if (h.tag != StreamHeader::kTag) {
    JXR_TRACE("Codec::ValidateHeader() "
              << "Invalid Marker " << h.tag);
    return ZelCodec::kJXRResult_InvalidTag;
  }
  if (h.version != StreamHeader::kVersion) {
    JXR_TRACE("Codec::ValidateHeader() "
              << "Unsupported version " << h.version);
    return ZelCodec::kJXRResult_UnsupportedVersion;
  }
  return Olm::kSuccess;
}

Olm::Result Codec::GetHeaderInfo(HeaderInfo* out, const uint8_t* payload, int32_t size) {
  // The payload is judged before out, so a bad payload reports its own error even when out is
  // null. out is written only on success.
  Olm::Result r = ValidateHeader(payload, size);
  if (r != Olm::kSuccess) return r;
  if (!out) return Olm::kResultFailure;
  const StreamHeader h = StreamHeader::Read(payload);
  out->totalSize = h.totalSize;
  out->descriptor = UnpackFormat(h.format);
  return Olm::kSuccess;
}

// Derives all sizes and line tables from the frame size and mDescriptor, which the caller must
// have set already. A zero dimension or a failed allocation returns false. Without allocateStaging
// only the sizes and tables are made, since the helper brings its own staging memory.
bool Codec::PrepareGeometry(uint32_t width, uint32_t height, bool allocateStaging) {
  if (width == 0 || height == 0) return false;
  mWidth = width;
  mHeight = height;
  mCodedHeight = CodedHeight(height, mDescriptor.fieldMode);
  const Staging kind = StagingOf(mDescriptor);
  // The library codes a last odd column (and, for 4:2:0, line) of subsampled
  // images wrongly, so these images are one sample larger.
  mImageWidth = kind == Staging::YCC420 || kind == Staging::YCC422 ? (width + 1) & ~1u : width;
  // A 101-pixel-wide 4:2:0 frame thus becomes 102 wide. Field-coded heights are multiples of 32
  // already, so only a progressive height can gain a line here.
  mImageHeight = kind == Staging::YCC420 ? (mCodedHeight + 1) & ~1u : mCodedHeight;
  // Whole macroblocks: the library's reader writes the last one out in full
  // when the width is no multiple of 16.
  const uint32_t paddedWidth = (width + 15) / 16 * 16;
  const uint32_t paddedRows = (mCodedHeight + 15) / 16 * 16;
  uint32_t rows = paddedRows;
  // A 4:2:0 staging row covers two lines and holds 6 bytes per 2x2 group; 4:2:2 holds 4 bytes per
  // pair. For example, a progressive 100x50 frame pads to 112x64: 4:2:0 needs 32 rows of 336
  // bytes, 4:2:2 needs 64 rows of 224, and RGB3 needs 64 rows of 336.
  switch (kind) {
    case Staging::YCC420:
      mStagingStride = (paddedWidth / 2) * 6;
      rows = paddedRows / 2;
      break;
    case Staging::YCC422:
      mStagingStride = (paddedWidth / 2) * 4;
      break;
    default:
      mStagingStride = paddedWidth * uint32_t(MapOf(kind).bytes);
  }
  mStagingRows = rows;
  const bool fields = mDescriptor.fieldMode != 0;
  try {
    // Samples outside the frame stay 0.
    if (allocateStaging) {
      mStaging.assign(size_t(mStagingStride) * rows, 0);
      mStagingData = mStaging.data();
    }
    mLumaLine.assign(mCodedHeight, -1);
    // Left empty for the other layouts, which makes the chroma loop below do nothing for them.
    mChromaLine.assign(kind == Staging::YCC420 ? (mCodedHeight + 1) / 2 : 0, -1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t s = 0; s < mCodedHeight; ++s) {
    if (!fields) {
      mLumaLine[s] = s < height ? int32_t(s) : -1;
      continue;
    }
    const uint32_t my = s / 16, field = my & 1, row = my / 2;
    const uint32_t line = 16 * row + s % 16;
    // The first field takes the extra line of an odd height.
    const uint32_t fieldHeight = field ? height / 2 : (height + 1) / 2;
    mLumaLine[s] = line < fieldHeight ? int32_t(2 * line + field) : -1;
  }
  const uint32_t chromaHeight = (height + 1) / 2;
  for (uint32_t c = 0; c < mChromaLine.size(); ++c) {
    if (!fields) {
      mChromaLine[c] = c < chromaHeight ? int32_t(c) : -1;
      continue;
    }
    const uint32_t my = c / 8, field = my & 1, row = my / 2;
    const uint32_t line = 8 * row + c % 8;
    const uint32_t fieldHeight = field ? height / 2 : (height + 1) / 2;
    const uint32_t lumaEnd = std::min(16 * row + 16, fieldHeight);
    const uint32_t frameLine = 2 * line + field;
    mChromaLine[c] = line < (lumaEnd + 1) / 2 && frameLine < chromaHeight ? int32_t(frameLine) : -1;
  }
  return true;
}

template <class Fn>
void Codec::ForEachBlock(Fn fn) {
  // Counts are rounded up, so partial blocks at the right and bottom are visited; MoveBlock clips
  // them. The true width is used rather than mImageWidth, since the added column has no host
  // samples.
  const uint32_t cols = (mWidth + 15) / 16, rows = (mCodedHeight + 15) / 16;
  for (uint32_t my = 0; my < rows; ++my)
    for (uint32_t mx = 0; mx < cols; ++mx) fn(mx, my);
}

// The macroblock's samples between the planes and the staging image; both
// directions share the walk, the flag picks the direction.
namespace {
template <bool kToStaging>
inline void Move(uint8_t* staging, uint8_t* plane) {
  if (kToStaging)
    *staging = *plane;
  else
    *plane = *staging;
}

// Samples with no host counterpart are skipped in both directions: when encoding, staging keeps
// its 0 there, and when decoding, the library's value is dropped.
template <bool kToStaging>
void MoveBlock(uint32_t mx, uint32_t my, const FormatDescriptor& d, uint8_t* const planes[3],
               const int32_t strides[3], uint32_t width, uint32_t codedHeight, uint8_t* staging,
               uint32_t stagingStride, const std::vector<int32_t>& lumaLine,
               const std::vector<int32_t>& chromaLine) {
  const Staging kind = StagingOf(d);
  const uint32_t x0 = 16 * mx, x1 = std::min(x0 + 16, width);
  const uint32_t s0 = 16 * my, s1 = std::min(s0 + 16, codedHeight);
  // The offset is computed as ptrdiff_t, so a negative stride walks upwards from the plane
  // pointer.
  auto row = [&](int plane, int32_t line) {
    return planes[plane] + ptrdiff_t(line) * strides[plane];
  };
  if (kind == Staging::YCC420) {
    // Rounding up keeps the chroma sample of a last odd column. At width 101 the last block covers
    // x 96 to 100 and i runs from 48 to 50; for i = 50 the second luma sample, x = 101, is left
    // out but U and V still move.
    const uint32_t i0 = x0 / 2, i1 = (x1 + 1) / 2;
    const uint32_t j0 = s0 / 2, j1 = std::min<uint32_t>((s1 + 1) / 2, uint32_t(chromaLine.size()));
    for (uint32_t j = j0; j < j1; ++j) {
      uint8_t* dst = staging + size_t(j) * stagingStride;
      // An odd coded height leaves the last row without a second luma line, so the tables are
      // indexed only after a bounds test.
      const int32_t la = 2 * j < codedHeight ? lumaLine[2 * j] : -1;
      const int32_t lb = 2 * j + 1 < codedHeight ? lumaLine[2 * j + 1] : -1;
      const int32_t c = chromaLine[j];
      for (uint32_t i = i0; i < i1; ++i) {
        // Each 6-byte group holds the two upper luma samples, the two lower ones, then U and V.
        uint8_t* mp = dst + size_t(i) * 6;
        const uint32_t xa = 2 * i, xb = 2 * i + 1;
        if (la >= 0) {
          Move<kToStaging>(mp + 0, row(0, la) + xa);
          if (xb < width) Move<kToStaging>(mp + 1, row(0, la) + xb);
        }
        if (lb >= 0) {
          Move<kToStaging>(mp + 2, row(0, lb) + xa);
          if (xb < width) Move<kToStaging>(mp + 3, row(0, lb) + xb);
        }
        if (c >= 0) {
          Move<kToStaging>(mp + 4, row(1, c) + i);
          Move<kToStaging>(mp + 5, row(2, c) + i);
        }
      }
    }
    return;
  }
  for (uint32_t s = s0; s < s1; ++s) {
    const int32_t line = lumaLine[s];
    if (line < 0) continue;
    uint8_t* dst = staging + size_t(s) * stagingStride;
    uint8_t* src = row(0, line);
    if (kind == Staging::YCC422) {
      // Pairs are U Y0 V Y1 on both sides; a last odd pixel has no Y1.
      for (uint32_t x = x0; x < x1; x += 2) {
        uint8_t* a = dst + size_t(x / 2) * 4;
        uint8_t* b = src + size_t(x / 2) * 4;
        Move<kToStaging>(a + 0, b + 0);
        Move<kToStaging>(a + 1, b + 1);
        Move<kToStaging>(a + 2, b + 2);
        if (x + 1 < width) Move<kToStaging>(a + 3, b + 3);
      }
      continue;
    }
    const PackedMap m = MapOf(kind);
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* a = dst + size_t(x) * m.bytes;
      uint8_t* b = src + size_t(x) * 4;
      for (int k = 0; k < m.values; ++k) Move<kToStaging>(a + m.at[k], b + k);
      // Three-value formats have nothing in staging for the host's fourth byte, so decoding sets
      // it to 0.
      if (!kToStaging && m.values == 3) b[3] = 0;
    }
  }
}
}  // namespace

void Codec::ReadBlock(uint32_t mx, uint32_t my) {
  MoveBlock<true>(mx, my, mDescriptor, mPlanes, mStrides, mWidth, mCodedHeight, mStagingData,
                  mStagingStride, mLumaLine, mChromaLine);
}

// Also runs on a helper's read-only staging, so this direction must not write to mStagingData.
void Codec::WriteBlock(uint32_t mx, uint32_t my) {
  MoveBlock<false>(mx, my, mDescriptor, mPlanes, mStrides, mWidth, mCodedHeight, mStagingData,
                   mStagingStride, mLumaLine, mChromaLine);
}

Olm::Result Codec::Encode(uint8_t* output, int32_t capacity, uint8_t* const planes[3],
                          const int32_t strides[3], uint32_t width, uint32_t height,
                          const FormatDescriptor& descriptor, uint32_t quality) {
  if (!output || capacity < int32_t(StreamHeader::kSize)) {
    JXR_TRACE("Codec::Encode() "
              << "Invalid buffer size " << capacity);
    return ZelCodec::kJXRResult_InvalidSize;
  }
  // The header holds 16-bit sizes; a larger frame would be described as another.
  if (width > 0xFFFF || height > 0xFFFF) {
    JXR_TRACE("Codec::Codec::Encode() "
              << "Unsupported resolution " << width << "x" << height);
    return ZelCodec::kJXRResult_PlanarWithAlpha;
  }
  // Must be set before PrepareGeometry, which picks the staging layout and field mode from it.
  mDescriptor = descriptor;
  for (int i = 0; i < 3; ++i) {
    mPlanes[i] = planes[i];
    mStrides[i] = strides[i];
  }
  mOutput = output;
  mCapacity = capacity;
  StreamHeader header;
  header.width = uint16_t(width);
  header.height = uint16_t(height);
  header.format = PackFormat(descriptor);
  // A provisional header with totalSize 0. It stays in the output if a later step fails; the real
  // size is written only on success.
  header.Write(output);
  mUsed = StreamHeader::kSize;

  CodingSettings settings;
  // Only 8-bit values are staged; the library lacks the rest of the family.
  if (!SettingsFor(descriptor, &settings) || descriptor.bitDepth != 0 ||
      !jxr::KnowsPixelFormat(settings.guidLastByte)) {
    JXR_TRACE("Codec::Codec::Encode() "
              << "Unsupported format");
    return ZelCodec::kJXRResult_PlanarWithAlpha;
  }
  // Only 4:2:0 uses planes 1 and 2; the other layouts keep everything in plane 0. A zero width or
  // height is refused here by PrepareGeometry.
  if (!planes[0] || (StagingOf(descriptor) == Staging::YCC420 && (!planes[1] || !planes[2])) ||
      !PrepareGeometry(width, height, true)) {
    JXR_TRACE("Codec::Codec::Encode() "
              << "jxr_create_image() Failed! " << 0);
    return ZelCodec::kJXRResult_CodecCall;
  }
  ForEachBlock([this](uint32_t mx, uint32_t my) { ReadBlock(mx, my); });

  quality = std::clamp<uint32_t>(quality, 1, 100);
  jxr::EncodeSettings es;
  es.pixelFormatLastByte = settings.guidLastByte;
  es.width = mImageWidth;
  es.height = mImageHeight;
  es.alpha = settings.alphaPlane != 0;
  // Lower quality gives a larger quantizer: 1 gives 99, 75 gives 25. Both 99 and 100 give 1 and
  // differ only in trimFlexbits. The clamp above keeps the result within 1 to 99.
  es.quantizer = quality == 100 ? 1 : uint8_t(100 - quality);
  es.trimFlexbits = quality != 100;

  MEMIO io;
  // The stream begins after the header, so its positions count from the container's start and the
  // header's bytes are outside its range.
  io.Init(output + StreamHeader::kSize, capacity - int32_t(StreamHeader::kSize));
  MEMIOStream stream(&io);
  const jxr::Result r = jxr::Encode(stream, es, mStaging.data(), mStagingStride);
  // Released before the results are examined, so failures drop the frame-sized buffer too.
  // mStagingData pointed into it and is cleared with it.
  mStaging.clear();
  mStaging.shrink_to_fit();
  mStagingData = nullptr;
  // Tested before r, so a stream that did not fit is reported as such whatever the coder returned.
  if (io.cut) {
    JXR_TRACE("Codec::Codec::Encode() "
              << "MEMIO::fwrite() Failed! " << capacity);
    return ZelCodec::kJXRResult_CodecCall;
  }
  if (!r.ok()) {
    const char* what = "jxr_write_image_bitstream() Failed! ";
    switch (r.failed) {
      case jxr::Step::CreateCodec:
        what = "jxr_create_image() Failed! ";
        break;
      case jxr::Step::Configure:
        what = "jxrc_begin_ifd_entry() Failed! ";
        break;
      case jxr::Step::PixelFormat:
        what = "jxr_test_PROFILE_IDC() Failed! ";
        break;
      default:
        break;
    }
    JXR_TRACE("Codec::Codec::Encode() " << what << r.code);
    return ZelCodec::kJXRResult_CodecCall;
  }
  // The total includes the header: a highWater of 1000 gives 1020. The header is then written
  // again over the provisional one.
  mUsed += uint32_t(io.highWater);
  header.totalSize = mUsed;
  header.Write(output);
  return Olm::kSuccess;
}

Olm::Result Codec::Decode(const uint8_t* payload, int32_t size, uint8_t* const planes[3],
                          const int32_t strides[3], uint32_t, uint32_t,
                          const FormatDescriptor& descriptor) {
  Olm::Result v = ValidateHeader(payload, size);
  if (v != Olm::kSuccess) return v;
  // The frame size is taken from this header but the pixel format from the caller's descriptor, so
  // the caller must pass the one that belongs to the payload.
  const StreamHeader header = StreamHeader::Read(payload);
  mDescriptor = descriptor;
  for (int i = 0; i < 3; ++i) {
    mPlanes[i] = planes[i];
    mStrides[i] = strides[i];
  }
  mInput = payload;
  mInputSize = size;
  mHeaderSize = StreamHeader::kSize;

  CodingSettings settings;
  if (!SettingsFor(descriptor, &settings) || descriptor.bitDepth != 0) {
    JXR_TRACE("Codec::Decode() "
              << "Unsupported format");
    return ZelCodec::kJXRResult_PlanarWithAlpha;
  }
  // These sizes repeat the rounding in PrepareGeometry because the container is checked before any
  // geometry exists. The two must stay in step, or the size checked here would differ from the one
  // requested of the library.
  const uint32_t codedHeight = CodedHeight(header.height, descriptor.fieldMode);
  const bool subsampled = descriptor.layout >= 1;
  const uint32_t imageWidth = subsampled ? (header.width + 1u) & ~1u : header.width;
  const uint32_t imageHeight = descriptor.layout >= 2 ? (codedHeight + 1) & ~1u : codedHeight;
  // The library asserts on, or reads past, containers it does not expect;
  // refusing them here spares a helper process.
  ContainerExpectation expect;
  expect.pixelFormatLastByte = settings.guidLastByte;
  expect.width = imageWidth;
  expect.height = imageHeight;
  expect.outputColourFormat = settings.outputColourFormat;
  expect.internalFormat = settings.internalFormat;
  std::string why;
  // The subtraction cannot wrap, because ValidateHeader has ensured that size is at least the
  // header's 20 bytes.
  if (!CheckContainer(payload + mHeaderSize, size_t(size) - mHeaderSize, expect, &why)) {
    JXR_TRACE("Codec::Decode() "
              << "Container refused: " << why);
    return ZelCodec::kJXRResult_CodecCall;
  }
  // Staging is allocated only when the library runs in this process.
  if (!planes[0] || (StagingOf(descriptor) == Staging::YCC420 && (!planes[1] || !planes[2])) ||
      !PrepareGeometry(header.width, header.height, mRoad == DecodeRoad::InProcess)) {
    JXR_TRACE("Codec::Decode() "
              << "jxr_create_input() Failed! ");
    return ZelCodec::kJXRResult_CodecCall;
  }
  const Olm::Result r = DecodeImage(payload + mHeaderSize, size_t(size) - mHeaderSize, settings);
  mStaging.clear();
  mStaging.shrink_to_fit();
  mStagingData = nullptr;
  return r;
}

// Returns success only when the library reports Done; on that outcome the planes have been filled
// by either road.
Olm::Result Codec::DecodeImage(const uint8_t* container, size_t size,
                               const CodingSettings& settings) {
  LibraryDecodeRequest request;
  request.pixelFormatLastByte = settings.guidLastByte;
  request.imageWidth = mImageWidth;
  request.imageHeight = mImageHeight;
  request.alphaPlane = settings.alphaPlane;
  request.stagingStride = mStagingStride;
  request.stagingRows = mStagingRows;
  LibraryDecodeOutcome outcome;
  if (mRoad == DecodeRoad::InProcess) {
    outcome = RunLibraryDecode(container, size, request, mStagingData);
  } else {
    const HelperAnswer answer =
        DecodeHelperPool::Instance().Decode(container, size, request, [this](const uint8_t* s) {
          // Only read: the planes are written from it, the staging is not.
          mStagingData = const_cast<uint8_t*>(s);
          // The planes are filled inside the callback, while s is at hand; the pointer is then
          // cleared so that nothing keeps it after the callback returns.
          ForEachBlock([this](uint32_t mx, uint32_t my) { WriteBlock(mx, my); });
          mStagingData = nullptr;
        });
    // status tells whether the exchange with the helper worked, outcome whether the library did.
    // The outcome is used only after Done, and both kinds of failure give the caller the same
    // result code.
    if (answer.status != HelperStatus::Done) {
      const char* what = answer.status == HelperStatus::Died       ? "died during the decode: "
                         : answer.status == HelperStatus::TimedOut ? "timed out: "
                         : answer.status == HelperStatus::BadReply ? "answered wrongly: "
                                                                   : "unavailable: ";
      MOX_TRACE("JXRCodec", 5,
                "Codec::Decode() "
                    << "decoding helper " << what << answer.detail);
      return ZelCodec::kJXRResult_CodecCall;
    }
    outcome = answer.outcome;
  }
  switch (outcome.step) {
    case LibraryStep::Done:
      break;
    case LibraryStep::ReadContainer:
      JXR_TRACE("Codec::Decode() "
                << "jxr_read_image_container() Failed! " << outcome.code);
      return ZelCodec::kJXRResult_CodecCall;
    case LibraryStep::Seek:
      JXR_TRACE("Codec::Decode() "
                << "MEMIO::fseek() Failed! " << outcome.code);
      return ZelCodec::kJXRResult_CodecCall;
    case LibraryStep::Mismatch:
      JXR_TRACE("Codec::Decode() "
                << "Container does not match the header " << outcome.width << "x" << outcome.height
                << " format " << outcome.pixelFormatLastByte << " alpha " << outcome.alpha
                << " inside " << outcome.inside << " " << outcome.imageOffset << "+"
                << outcome.imageBytes << " " << outcome.alphaOffset << "+" << outcome.alphaBytes
                << " of " << outcome.containerBytes);
      return ZelCodec::kJXRResult_CodecCall;
    // A step not named above counts as a failed image read, so it cannot pass for success.
    case LibraryStep::ReadImage:
    default:
      JXR_TRACE("Codec::Decode() "
                << "jxr_read_image_bitstream() Failed! " << outcome.code);
      return ZelCodec::kJXRResult_CodecCall;
  }
  // The helper road has already written the planes in its callback and mStagingData is null again
  // by now, so only the in-process road copies here.
  if (mRoad == DecodeRoad::InProcess)
    ForEachBlock([this](uint32_t mx, uint32_t my) { WriteBlock(mx, my); });
  return Olm::kSuccess;
}

}  // namespace JXRCodec
