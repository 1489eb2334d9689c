/*
 * Holds the parts of the DCT codec that need no codec state: header checks, row geometry, field
 * maps, block and quantiser tables, and the overlay text. Encoding and decoding must agree on
 * these rules, so a change here alters how existing streams are read. Row geometry comes in two
 * steps: GetRowRange finds a row's lines, then ApplyRowRange moves the plane pointers to them.
 */
#include "codec/dct/DCTCodec.h"

#include <cstdio>
#include <cstring>

#include "moxcore/trace/Trace.h"

namespace DCTCodec {

namespace {
constexpr const char* kTraceCategory = "DCTCodec";

// Assembling from bytes works at any address alignment and gives little-endian values on every
// host.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Luma blocks are numbered down the columns (0 and 1 left, 2 and 3 right) but coded across, so the
// order is 0, 2, 1, 3. The upper pair shares predictor 0 and the lower pair predictor 1.
constexpr BlockEntry kTable420[] = {{0, 1, 0}, {2, 1, 0}, {1, 1, 1},
                                    {3, 1, 1}, {4, 2, 2}, {5, 2, 3}};
constexpr BlockEntry kTable422[] = {{0, 1, 0}, {2, 1, 0}, {1, 1, 1}, {3, 1, 1},
                                    {4, 2, 2}, {5, 2, 3}, {6, 2, 4}, {7, 2, 5}};
constexpr BlockEntry kTable444[] = {{0, 1, 0}, {2, 1, 0},  {1, 1, 1}, {3, 1, 1},
                                    {4, 2, 2}, {6, 2, 2},  {5, 2, 3}, {7, 2, 3},
                                    {8, 2, 4}, {10, 2, 4}, {9, 2, 5}, {11, 2, 5}};
// Blocks 0 to 3 are alpha, 4 to 7 luma and 8 to 9 chroma; this is the one format that uses
// component 0.
constexpr BlockEntry kTable4420[] = {{0, 0, 0}, {2, 0, 0}, {1, 0, 1}, {3, 0, 1}, {4, 1, 2},
                                     {6, 1, 2}, {5, 1, 3}, {7, 1, 3}, {8, 2, 4}, {9, 2, 5}};
}  // namespace

// Both table makers scale this single table, so components differ only through their quality.
const uint16_t kBaseQuantTable[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                      58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                      22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                      77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                      103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};

Olm::Result Codec::ValidateHeader(const void* header, int size) {
  // The size test must come first, because the marker and version reads below touch the first
  // eight bytes.
  if (size < kStreamHeaderSize || !header) {
    MOX_TRACE(kTraceCategory, 0, "Codec::ValidateHeader() Bit stream size is invalid " << size);
    return kResultInvalidSize;
  }
  const uint8_t* p = static_cast<const uint8_t*>(header);
  uint32_t marker = ReadU32(p);
  if (marker != kStreamMarker) {
    MOX_TRACE(kTraceCategory, 0, "Codec::ValidateHeader() Marker is invalid " << marker);
    return kResultInvalidMarker;
  }
  uint32_t version = ReadU32(p + 4);
  if (version != kStreamVersion) {
    MOX_TRACE(kTraceCategory, 0, "Codec::ValidateHeader() version is unsupported " << version);
    return kResultUnsupportedVersion;
  }
  return Olm::kSuccess;
}

Olm::Result Codec::GetHeaderInfo(HeaderInfo* info, const void* header, int size) {
  // On failure info is left untouched. The format is copied without a range check, so callers have
  // to test it themselves.
  Olm::Result r = ValidateHeader(header, size);
  if (Olm::ResultFailed(r)) return r;
  StreamHeader h;
  std::memcpy(&h, header, sizeof h);
  info->totalSize = int32_t(h.totalSize);
  info->version = int32_t(h.version);
  info->quality0 = h.quality[0];
  info->quality1 = h.quality[1];
  info->quality2 = h.quality[2];
  info->format = h.format;
  info->interlaced = h.interlaced;
  return Olm::kSuccess;
}

int SegmentRows(int height, bool fieldMode) {
  if (height <= 0) return 0;
  // Field mode counts the rows of one field and doubles them: height 1080 gives 540 lines, 34 rows
  // per field and 68 in all.
  return fieldMode ? 2 * ((height / 2 + 15) / 16) : (height + 15) / 16;
}

bool Codec::GetRowRange(int row, int height, bool fieldMode, RowRange* out) {
  RowRange r{};
  int lines = height;
  r.row = row;
  r.pitchFactor = 1;
  if (fieldMode) {
    r.fieldOffset = row & 1;
    lines = (row & 1) ? height / 2 : (height + 1) / 2;
    r.row = row / 2;
    r.pitchFactor = 2;
  }
  r.firstLine = 16 * r.row;
  r.endLine = r.firstLine + 16 < lines ? r.firstLine + 16 : lines;
  // An empty or negative row still fills the output, with zero lines and no shift.
  if (r.endLine <= r.firstLine || row < 0) {
    r.endLine = r.firstLine;
    *out = r;
    return false;
  }
  r.shiftUp = 16 - r.Lines();
  *out = r;
  return true;
}

void Codec::ApplyRowRange(const RowRange& r, bool shiftShortRow, uint8_t* planes[3],
                          int32_t pitches[3]) {
  for (int p = 0; p < 3; ++p) {
    if (!planes[p]) continue;
    int64_t pitch = pitches[p];
    int64_t line = p == 0 ? r.firstLine : r.firstLine / 2;
    int64_t up = shiftShortRow ? (p == 0 ? r.shiftUp : r.shiftUp / 2) : 0;
    planes[p] += r.fieldOffset * pitch + (line - up) * pitch * r.pitchFactor;
    pitches[p] = int32_t(pitch * r.pitchFactor);
  }
}

void Codec::PackFieldMap(const uint8_t* flags, int macroblocks, uint8_t* map) {
  int bytes = FieldMapBytes(macroblocks);
  // Bits are only ORed in below, so the map has to start at zero; with an odd macroblock count the
  // last four bits stay zero.
  std::memset(map, 0, size_t(bytes));
  for (int i = 0; i < 4 * macroblocks; ++i)
    if (flags[i]) map[i / 8] |= uint8_t(0x80 >> (i % 8));
}

void Codec::UnpackFieldMap(const uint8_t* map, int macroblocks, uint8_t* flags) {
  for (int i = 0; i < 4 * macroblocks; ++i)
    flags[i] = (map[i / 8] & (0x80 >> (i % 8))) ? 0xFF : 0x00;
}

const BlockEntry* BlockTable(int format, int* count) {
  switch (format) {
    case kFormatYUV420:
      *count = 6;
      return kTable420;
    case kFormatYUV422:
      *count = 8;
      return kTable422;
    case kFormatYUV444:
      *count = 12;
      return kTable444;
    case kFormatYUV4420:
      *count = 10;
      return kTable4420;
    default:
      *count = 0;
      return nullptr;
  }
}

uint32_t FieldCodedBlocks(int format, unsigned mapBits) {
  // Position k (0 TL, 1 BL, 2 TR, 3 BR) is bit 3 - k of the nibble.
  uint32_t pos = 0;
  // Reverses the bit order: a nibble of 1010 (TL and TR) becomes pos 0101, whose bits match the
  // block numbers.
  for (int k = 0; k < 4; ++k)
    if (mapBits & (8u >> k)) pos |= 1u << k;
  bool top = pos & 0b0101, bottom = pos & 0b1010;
  switch (format) {
    case kFormatYUV420:
      // Each chroma block spans the whole macroblock, so one field-coded luma block makes both
      // chroma blocks field-coded.
      return pos | (pos ? 0b110000u : 0u);
    case kFormatYUV422:
      // Blocks 4 and 6 are the upper chroma halves, 5 and 7 the lower ones; each half follows the
      // luma blocks beside it.
      return pos | (top ? (1u << 4 | 1u << 6) : 0u) | (bottom ? (1u << 5 | 1u << 7) : 0u);
    case kFormatYUV444:
      return pos | pos << 4 | pos << 8;
    case kFormatYUV4420: {
      // Chroma is field-coded only when the upper pair, the lower pair or all four are set; a
      // single block or a diagonal leaves it frame-coded.
      bool chroma = pos == 0b0101 || pos == 0b1010 || pos == 0b1111;
      return pos | pos << 4 | (chroma ? 0b11u << 8 : 0u);
    }
    default:
      return 0;
  }
}

namespace {
// Quality must be at least 1, or the division fails; both callers see to that. Quality 25 gives
// 200 percent, 50 gives 100 and 100 gives 0.
int Scale(int q) { return q < 50 ? 5000 / q : 200 - 2 * q; }
uint16_t Scaled(int base, int scale) {
  int v = (base * scale + 50) / 100;
  // The floor of 1 matters at quality 100, where the scale is 0 and every entry would be 0, which
  // MakeEncoderQuantTable then divides by.
  return uint16_t(v < 1 ? 1 : (v > 32767 ? 32767 : v));
}
}  // namespace

void MakeEncoderQuantTable(int quality, uint16_t reciprocals[64]) {
  int q = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
  int s = Scale(q);
  // Base 16 at quality 75 scales to 8, and its reciprocal is 32767 / 8 = 4095.
  for (int i = 0; i < 64; ++i) reciprocals[i] = uint16_t(32767 / Scaled(kBaseQuantTable[i], s));
}

void MakeDecoderQuantTable(uint8_t qualityByte, uint16_t quantisers[64]) {
  int q = int8_t(qualityByte);
  // Out-of-range bytes act like the nearest valid quality: 200 reads as -56 and gets the scale of
  // quality 1, while 120 gets that of 100.
  int s = q < 1 ? 5000 : (q > 100 ? 0 : Scale(q));
  for (int i = 0; i < 64; ++i) quantisers[i] = Scaled(kBaseQuantTable[i], s);
}

int OverlayMode(bool textBit, int width) {
  if (!textBit || width < 160) return 0;
  return width <= 720 ? 2 : 1;
}

const char* FormatName(int format) {
  switch (format) {
    case kFormatYUV420:
      return "YUV420";
    case kFormatYUV422:
      return "YUV422";
    case kFormatYUV444:
      return "YUV444";
    case kFormatYUV4420:
      return "YUV4420";
    default:
      return "";
  }
}

void FormatOverlayText(const StreamHeader& h, char lines[2][64]) {
  // Each line is cut to 63 characters and a terminator. The size rounds down, so a header whose
  // total is still 0 shows 0Kb.
  std::snprintf(lines[0], 64, "DCT%d.%d %s Q%d %dKb", 5, 1, FormatName(h.format), int(h.quality[1]),
                int(h.totalSize / 1024));
  std::snprintf(lines[1], 64, "%dx%d%s mbaff %s", int(h.width), int(h.height),
                h.interlaced ? "i" : "p", h.mbaff ? "on" : "off");
}

}  // namespace DCTCodec
