#pragma once
// The DCTx stream: a 24-byte stream header, then one segment per macroblock
// row in any order, each with its own DC prediction and one Huffman bit
// stream per coding component (0 alpha, 1 luma, 2 chroma). Little-endian.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Export.h"
#include "codec/dct/DCTCodecResults.h"

namespace DCTCodec {

constexpr uint32_t kStreamMarker = 0x78544344u;  // "DCTx"
constexpr uint32_t kStreamVersion = 0x00050001u;
constexpr int kStreamHeaderSize = 24;
constexpr int kSegmentHeaderSize = 8;

enum Format : int { kFormatYUV420 = 0, kFormatYUV422 = 1, kFormatYUV444 = 2, kFormatYUV4420 = 3 };

#pragma pack(push, 1)
struct StreamHeader {
  uint32_t marker;
  uint32_t version;
  uint32_t totalSize;  // 0 while the stream is produced
  uint16_t width;
  uint16_t height;
  uint8_t quality[3];  // components 0, 1, 2, each 1..100
  uint8_t mbaff;
  uint8_t interlaced;  // 0 progressive, 1 or 2 interlaced
  uint8_t format;
  uint8_t reserved[2];
};
struct SegmentHeader {
  uint16_t row;
  uint16_t size[3];  // bytes of each component's bit stream
};
#pragma pack(pop)
static_assert(sizeof(StreamHeader) == 24 && sizeof(SegmentHeader) == 8);

struct HeaderInfo {
  int32_t totalSize, version, quality0, quality1, quality2, format, interlaced;
};

struct PayloadStatistics {
  struct Component {
    int32_t quality, rawSamples, codedBytes;
  } component[3];
};

// One macroblock's block in coding order: block number, coding component, DC predictor.
struct BlockEntry {
  uint8_t block, component, predictor;
};

// Lines of one segment row in the picture (Codec::GetRowRange).
struct RowRange {
  int row;          // the row index inside its field (frame coding: the row itself)
  int firstLine;    // first line of the row, counted in its field
  int endLine;      // one past its last line
  int fieldOffset;  // 1 for a bottom-field row: planes start one line lower
  int pitchFactor;  // 2 in field mode: the pitches double
  int shiftUp;      // lines the 16-line window moves up for a short row (16 - lines)
  int Lines() const { return endLine - firstLine; }
};

// The encoder's stream sink: called with the header and with every stored
// segment, from several workers at once.
class ZELMEDIA_EXPORT t_callback {
 public:
  virtual Olm::Result Deliver(const void* data, int32_t length) = 0;

 protected:
  ~t_callback() = default;
};

// Pixel layouts of the pictures the engine reads and writes.
enum Layout : int { kLayoutPlanar420 = 0, kLayoutPacked422 = 1, kLayoutVUYA = 4 };

class ZELMEDIA_EXPORT Codec {
 public:
  Codec();
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Encoder (DCTCodecEncoder).
  Olm::Result InitializeEncoder(int32_t* threads, t_callback* callback);
  Olm::Result SetEncoderQuality(int32_t q0, int32_t q1, int32_t q2);
  Olm::Result SetEncoderBitstreamLimit(int32_t bytes);
  Olm::Result EncodeStart(int layout, uint8_t* const planes[3], const int32_t pitches[3], int width,
                          int height, uint8_t* output, int32_t capacity, int format, int interlaced,
                          int mbaff);
  Olm::Result EncodeSegment(int thread);
  Olm::Result FinishEncode();

  // Decoder (DCTCodecDecoder). `bits`: 1 text, 2 field-block marking.
  void SetDecoderOverlay(int32_t bits);
  Olm::Result InitializeDecoder(int32_t* threads);
  Olm::Result DecodeStart(const uint8_t* header, int32_t size, int layout, uint8_t* const planes[3],
                          const int32_t pitches[3], int width, int height, bool partial);
  Olm::Result DecodeSegment(int thread);
  Olm::Result DecodeUpdateBitstream(int32_t bytes, int32_t* newSegments);
  Olm::Result SmoothRowBoundaries();

  // Recoder: the source's segments at the encoder's qualities.
  Olm::Result RecodeStart(const uint8_t* source, int32_t size, uint8_t* destination,
                          int32_t capacity);
  Olm::Result RecodeSegment(int thread);

  struct State;

 private:
  std::unique_ptr<State> mState;

 public:
  // Header checks every reader applies first: size >= 24, marker, version.
  static Olm::Result ValidateHeader(const void* header, int size);
  static Olm::Result GetHeaderInfo(HeaderInfo* info, const void* header, int size);

  // Row geometry. False for a row with no lines (not coded).
  static bool GetRowRange(int row, int height, bool fieldMode, RowRange* out);
  // Moves the three plane pointers and pitches to the row's 16-line window:
  // the first plane by first line x pitch, the other two by half that (the
  // 4:2:0 chroma planes of planar sources); with `shiftShortRow`, a short row
  // moves up to end with its last line.
  static void ApplyRowRange(const RowRange& range, bool shiftShortRow, uint8_t* planes[3],
                            int32_t pitches[3]);

  // Field-block maps: 4 flag bytes per macroblock (0x00 or 0xFF) to 4 bits
  // per macroblock, most significant first, in the order TL, BL, TR, BR.
  static void PackFieldMap(const uint8_t* flags, int macroblocks, uint8_t* map);
  static void UnpackFieldMap(const uint8_t* map, int macroblocks, uint8_t* flags);

  // Estimation (DCTCodecStatistic).
  static Olm::Result EstimateQuality(int targetBytes, int width, int height, int format,
                                     int* quality);
  static Olm::Result EstimateQuality(int targetBytes, int width, int height, int format,
                                     const int codedBytes[3], int quality[3]);
  static Olm::Result EstimateResolution(int targetBytes, int* width, int* height, int format,
                                        int quality);
  static Olm::Result GetPayloadStatistics(PayloadStatistics* stats, const void* stream, int size);
};

// A stream is coded by fields when it is interlaced without MBAFF.
inline bool IsFieldMode(int interlaced, int mbaff) { return interlaced != 0 && mbaff == 0; }
inline int MacroblocksPerRow(int width) { return (width + 15) / 16; }
inline int OverhangColumns(int width) { return 16 * MacroblocksPerRow(width) - width; }
inline int FieldMapBytes(int macroblocks) { return (macroblocks * 4 + 7) / 8; }
ZELMEDIA_EXPORT int SegmentRows(int height, bool fieldMode);

// The block table of a format (null for an unknown one) and its length.
ZELMEDIA_EXPORT const BlockEntry* BlockTable(int format, int* count);
// Bit n set: block n of the format's macroblock is field-coded, for the four
// map bits of the macroblock (bit 3 TL, bit 2 BL, bit 1 TR, bit 0 BR, as packed).
ZELMEDIA_EXPORT uint32_t FieldCodedBlocks(int format, unsigned mapBits);

// Quantisation tables (T.81 Table K.1 scaled by quality), natural order.
ZELMEDIA_EXPORT extern const uint16_t kBaseQuantTable[64];
// Q15 reciprocals for the encoder, from a quality clamped to 1..100.
ZELMEDIA_EXPORT void MakeEncoderQuantTable(int quality, uint16_t reciprocals[64]);
// Dequantisation values for the decoder, from the header's quality byte read as signed.
ZELMEDIA_EXPORT void MakeDecoderQuantTable(uint8_t qualityByte, uint16_t quantisers[64]);

// Overlay: 0 none, 1 large glyphs, 2 small glyphs, by the text bit and the width.
ZELMEDIA_EXPORT int OverlayMode(bool textBit, int width);
ZELMEDIA_EXPORT const char* FormatName(int format);
// Line 0 "DCT5.1 <format> Q<quality 1> <total / 1024>Kb", line 1 "<w>x<h><i|p> mbaff <on|off>".
ZELMEDIA_EXPORT void FormatOverlayText(const StreamHeader& header, char lines[2][64]);

}  // namespace DCTCodec
