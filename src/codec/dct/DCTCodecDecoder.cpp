/*
 * Decodes DCTx streams to pixels, or recodes them at other qualities without leaving the
 * coefficient domain. After InitializeDecoder, a start call checks the header, resets the shared
 * state and indexes the segments; a partial decode goes on indexing through DecodeUpdateBitstream.
 * Workers then call DecodeSegment or RecodeSegment, each with its own thread number, and take
 * segments through an atomic cursor until none is left. SmoothRowBoundaries belongs after the last
 * decoded row, since it works across neighbouring rows.
 */
#include <algorithm>
#include <cstring>

#include "codec/dct/DCTCodecEngine.h"
#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/MCULayout.h"
#include "ipp/IppDCT248.h"
#include "ipp/IppJpegTables.h"
#include "moxcore/trace/Trace.h"

namespace DCTCodec {

namespace {
constexpr const char* kTrace = "DCTCodec";

uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool LayoutAccepted(int format, int layout) {
  switch (format) {
    case kFormatYUV420:
      return layout == 0 || layout == 4;
    case kFormatYUV422:
      return layout == 1;
    default:
      // Formats above 3 would also land here, so DecodeStart rejects them before asking.
      return layout == 4;
  }
}

// One worker's reading position in one segment. The six DC predictors cover the highest predictor
// number in the block tables, 5.
struct DecodeContext {
  const uint8_t* data[3];
  int size[3];
  int consumed[3];
  int16_t dc[6];
};

// Header dimensions every reader refuses as the encoder does.
Olm::Result CheckGeometry(const char* method, int width, int height, bool fieldMode) {
  if (width < 16 || height < 16) {
    MOX_TRACE(kTrace, 0, method << " Unsupported resolution " << width << " " << height);
    return kResultUnsupportedResolution;
  }
  // Below 32 lines a field would have fewer than 16, which is less than one macroblock row.
  if (fieldMode && height < 32) {
    MOX_TRACE(kTrace, 0, method << " Unsupported field height " << height);
    return kResultUnsupportedResolution;
  }
  return Olm::kSuccess;
}

void SetDecoderQuality(Codec::State& s, const uint8_t* q) {
  for (int c = 0; c < 3; ++c) {
    int v = int8_t(q[c]);
    // The table is rebuilt only when the quality differs from the last stream's. The value is
    // compared as signed, just as MakeDecoderQuantTable reads it.
    if (v != s.decQuality[c]) {
      MakeDecoderQuantTable(q[c], s.decTable[c]);
      s.decQuality[c] = v;
    }
  }
}

// The stream side of a decode or a recode, from a validated header.
void SetUpStream(Codec::State& s, const uint8_t* header, int64_t size) {
  // The offsets follow StreamHeader: width at 12, height at 14, qualities from 16, then MBAFF at
  // 19, interlaced at 20 and format at 21.
  s.dWidth = ReadU16(header + 12);
  s.dHeight = ReadU16(header + 14);
  s.dMbaff = header[19] ? 1 : 0;
  s.dFormat = header[21];
  s.dFieldMode = IsFieldMode(header[20], header[19]);
  s.dMbs = MacroblocksPerRow(s.dWidth);
  s.dOverhang = OverhangColumns(s.dWidth);
  s.base = header;
  s.available = size;
  s.parseOffset = kStreamHeaderSize;
  // Workers share this cursor and the index below, so none may still be decoding the previous
  // stream when they are reset.
  s.decodeCursor.store(0);
  s.indexedCount = 0;
  s.segmentRows = SegmentRows(s.dHeight, s.dFieldMode);
  s.index.assign(size_t(s.segmentRows), 0);
  // Marks the rows already indexed, which is how a repeated row number is caught.
  s.rowSeen.assign(size_t(s.segmentRows), 0);
}

Olm::Result DecodeHuffmanMCU(Codec::State& s, int thread, DecodeContext& d, int16_t* mcu,
                             const BlockEntry* table, int count) {
  auto& w = s.workers[thread];
  for (int i = 0; i < count; ++i) {
    const BlockEntry& e = table[i];
    int c = e.component;
    // Blocks arrive in coding order but are stored by block number: in 4:2:0 the second one read
    // is block 2, at mcu + 128. Every component has its own data, position and Huffman state, so
    // the three bit streams advance independently.
    IppStatus st = ippiDecodeHuffman8x8_JPEG_1u16s_C1(
        d.data[c], d.size[c], &d.consumed[c], mcu + 64 * e.block, &d.dc[e.predictor],
        s.decDc[TableOf(c)], s.decAc[TableOf(c)], w.dec[c]);
    if (st != ippStsNoErr) {
      MOX_TRACE(kTrace, 0,
                "Codec::DecodeHuffmanMCU() ippiDecodeHuffman8x8_JPEG_1u16s_C1() Failed! " << st);
      return kResultInvalidSize;
    }
  }
  return Olm::kSuccess;
}

// Takes the next indexed segment: its row and its component data.
Olm::Result SetupDecode(Codec::State& s, int thread, DecodeContext& d, int* row) {
  // The cursor never passes the indexed count, so that a worker finding no
  // segment does not skip the next one a partial update indexes.
  int k = s.decodeCursor.load();
  do {
    // A failed exchange loads the cursor's current value into k, so this bound is tested again
    // before each retry.
    if (k >= s.indexedCount) return kStatusNoSegmentLeft;
  } while (!s.decodeCursor.compare_exchange_weak(k, k + 1));
  // Only segments lying wholly inside the available bytes are indexed, so the header, map and
  // sizes can be read here without another length check.
  const uint8_t* seg = s.base + s.index[size_t(k)];
  *row = ReadU16(seg);
  const uint8_t* p = seg + kSegmentHeaderSize;
  auto& w = s.workers[thread];
  // The buffer only grows; a narrower stream reuses it and overwrites the part it needs.
  if (w.flags.size() < size_t(s.dMbs) * 4) w.flags.assign(size_t(s.dMbs) * 4, 0);
  if (s.dMbaff) {
    // The map sits between the segment header and the component data, and is present only in MBAFF
    // streams.
    Codec::UnpackFieldMap(p, s.dMbs, w.flags.data());
    p += FieldMapBytes(s.dMbs);
  }
  for (int c = 0; c < 3; ++c) {
    d.data[c] = p;
    // The component streams follow each other without gaps, so each size also locates the next
    // one.
    d.size[c] = ReadU16(seg + 2 + 2 * c);
    d.consumed[c] = 0;
    p += d.size[c];
    // The state still holds what the worker's last segment left in it, and has to be reset for
    // each new bit stream.
    IppStatus st = ippiDecodeHuffmanStateInit_JPEG_8u(w.dec[c]);
    if (st != ippStsNoErr) {
      MOX_TRACE(kTrace, 0,
                "Codec::SetupDecode() ippiDecodeHuffmanStateInit_JPEG_8u() Failed! " << st);
      return kResultIppFailure;
    }
  }
  // DC prediction starts afresh in every segment, which is what lets rows be stored and decoded in
  // any order.
  std::fill(d.dc, d.dc + 6, int16_t(0));
  return Olm::kSuccess;
}

uint32_t FieldBlocksOf(const Codec::State& s, int thread, int mb) {
  // Returning 0 outside MBAFF lets InverseTransform take its batched path for every macroblock.
  if (!s.dMbaff) return 0;
  const uint8_t* f = &s.workers[thread].flags[size_t(mb) * 4];
  unsigned nibble = 0;
  for (int k = 0; k < 4; ++k)
    if (f[k]) nibble |= 8u >> k;
  // Bit 3 of the nibble stands for flag 0, the order FieldCodedBlocks expects.
  return FieldCodedBlocks(s.dFormat, nibble);
}

void InverseTransform(const Codec::State& s, int16_t* mcu, const BlockEntry* table, int count,
                      uint32_t fieldBlocks) {
  int component[12];
  // The table is in coding order, but the loop below goes by block number, so the components are
  // reordered first.
  for (int i = 0; i < count; ++i) component[table[i].block] = table[i].component;
  for (int b = 0; b < count; ++b) {
    // Scaled caps the quantisers at 32767, so reading them as signed keeps their values.
    const int16_t* q = reinterpret_cast<const int16_t*>(s.decTable[component[b]]);
    int16_t* block = mcu + 64 * b;
    // A field block takes its own inverse transform, so it is dequantised separately and left out
    // of the combined calls below.
    if (fieldBlocks & (1u << b)) {
      DequantizeFieldBlock(block, q);
      ippiDCT248Inv_8x8_16s_C1I(block);
    } else if (!fieldBlocks) {
      // With no field block in the macroblock, neighbouring blocks of one component go through a
      // single call. In 4:2:0 that is blocks 0 to 3, then 4 and 5; setting b to e skips the ones
      // already done.
      int e = b;
      while (e + 1 < count && component[e + 1] == component[b]) ++e;
      DequantizeInverseDCTBlocks(block, q, e - b + 1);
      b = e;
    } else {
      // In a mixed macroblock the frame blocks go one at a time, since a run could take in a field
      // block.
      DequantizeInverseDCT(block, q);
    }
  }
}

void MarkFieldBlocks(const Codec::State& s, int16_t* mcu, uint32_t fieldBlocks) {
  // In 4:4:2:0 the first four blocks are alpha, so the luma marks start at block 4.
  int lumaFirst = s.dFormat == kFormatYUV4420 ? 4 : 0;
  for (int b = 0; b < 4; ++b)
    if (fieldBlocks & (1u << (b + lumaFirst)))
      std::fill(mcu + 64 * (b + lumaFirst), mcu + 64 * (b + lumaFirst + 1), int16_t(0));
  // No test per block is needed: in 4:2:0 any field-coded luma block makes both chroma blocks
  // field-coded, and the caller comes here only when some bit is set.
  if (s.dFormat == kFormatYUV420) {
    std::fill(mcu + 256, mcu + 320, int16_t(60));
    std::fill(mcu + 320, mcu + 384, int16_t(-60));
  } else if (s.dFormat == kFormatYUV422) {
    for (int b = 4; b < 8; ++b)
      if (fieldBlocks & (1u << b))
        std::fill(mcu + 64 * b, mcu + 64 * (b + 1), int16_t(b < 6 ? 60 : -60));
  }
}

int BytesPerPixel(int layout, int plane) {
  if (layout == 0) return 1;
  // Packed layouts keep everything in plane 0; the 0 for the other planes means no horizontal
  // offset.
  return plane ? 0 : (layout == 1 ? 2 : 4);
}

void StoreMCU(const Codec::State& s, const int16_t* mcu, uint8_t* const dst[3],
              const int32_t pitches[3], int lines, bool lastChroma, bool alignedFull) {
  // A short row is coded as a full 16-line window that ends on its last line, so its real lines
  // are the lower ones and the upper ones are skipped.
  int skip = 16 - lines;
  // Blocks 0 and 1 form a continuous column 8 samples wide and 16 lines high, so eight samples per
  // skipped line reach the right place. With 8 lines this is mcu + 64, the start of block 1.
  const int16_t* luma = mcu + 8 * skip;
  switch (s.dFormat) {
    case kFormatYUV420:
      if (s.dLayout == 0) {
        if (alignedFull)
          StoreMCU420ToPlanar(mcu, dst, pitches);
        else
          StoreMCU420ToPlanarRows(lines, luma, mcu + 256 + 8 * (skip / 2), dst, pitches,
                                  lastChroma);
      } else {
        StoreMCU420ToVUYASmooth(lines, nullptr, luma, mcu + 256 + 8 * (skip / 2), dst, pitches);
      }
      break;
    case kFormatYUV422:
      StoreMCU422ToPacked422(lines, luma, mcu + 8 * skip, dst[0], pitches[0]);
      break;
    case kFormatYUV444:
      StoreMCU444ToVUYA(lines, mcu + 8 * skip, dst[0], pitches[0]);
      break;
    default:
      // Alpha, luma and chroma start at blocks 0, 4 and 8, which is samples 0, 256 and 512.
      StoreMCU4420ToVUYASmooth(lines, mcu + 8 * skip, mcu + 256 + 8 * skip,
                               mcu + 512 + 8 * (skip / 2), dst, pitches);
      break;
  }
}

}  // namespace

// The text bit takes effect at the next DecodeStart, while the marking bit is read for each
// macroblock and so acts on segments decoded from now on.
void Codec::SetDecoderOverlay(int32_t bits) { mState->overlayBits = bits; }

Olm::Result Codec::InitializeDecoder(int32_t* threads) {
  State& s = *mState;
  if (IppStatusForTests() != 0) {
    MOX_TRACE(kTrace, 0, "Codec::InitializeDecoder() Ipp not available");
    return kResultIppFailure;
  }
  // A count that is zero, negative or too large becomes kMaxThreads; the caller has to read back
  // the number in use.
  if (*threads <= 0 || *threads > kMaxThreads) *threads = kMaxThreads;
  s.threads = *threads;
  // Every worker slot gets its states, not just the first s.threads, and those that exist are
  // kept, so a later call may raise the thread count.
  for (auto& w : s.workers)
    for (int c = 0; c < 3; ++c)
      if (!w.dec[c]) {
        IppStatus st = ippiDecodeHuffmanStateInitAlloc_JPEG_8u(&w.dec[c]);
        if (st != ippStsNoErr) {
          MOX_TRACE(kTrace, 0,
                    "Codec::InitializeDecoder() ippiDecodeHuffmanStateInitAlloc_JPEG_8u() Failed! "
                        << st);
          return kResultIppFailure;
        }
      }
  if (!s.decDc[0]) {
    if (ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kDcLuminanceBits,
                                               IppJpeg::kDcLuminanceValues, &s.decDc[0]) ||
        ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kAcLuminanceBits,
                                               IppJpeg::kAcLuminanceValues, &s.decAc[0]) ||
        ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kDcChrominanceBits,
                                               IppJpeg::kDcChrominanceValues, &s.decDc[1]) ||
        ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kAcChrominanceBits,
                                               IppJpeg::kAcChrominanceValues, &s.decAc[1]))
      return kResultIppFailure;
  }
  // No signed byte can equal -1000, so the first stream after this builds all three quantiser
  // tables.
  for (auto& q : s.decQuality) q = -1000;
  s.decoderReady = true;
  return Olm::kSuccess;
}

Olm::Result Codec::DecodeStart(const uint8_t* header, int32_t size, int layout,
                               uint8_t* const planes[3], const int32_t pitches[3], int width,
                               int height, bool partial) {
  State& s = *mState;
  if (!s.decoderReady) return kResultIppFailure;
  // This also guarantees 24 readable bytes, which the direct header reads below depend on.
  Olm::Result r = ValidateHeader(header, size);
  if (Olm::ResultFailed(r)) return r;
  int format = header[21];
  if (format > 3) {
    MOX_TRACE(kTrace, 0, "Codec::DecodeStart() Undefined format " << format);
    return kResultInvalidMarker;
  }
  if (!LayoutAccepted(format, layout)) {
    MOX_TRACE(kTrace, 0, "Codec::DecodeStart() Unsupported format " << format);
    return kResultUnsupportedFormat;
  }
  // Rows and maps come from the stream's header: a picture of another size would overflow.
  if (ReadU16(header + 12) != width || ReadU16(header + 14) != height) {
    MOX_TRACE(kTrace, 0, "Codec::DecodeStart() Bit stream size differs from the picture");
    return kResultInvalidSize;
  }
  r = CheckGeometry("Codec::DecodeStart()", width, height, IsFieldMode(header[20], header[19]));
  if (r != Olm::kSuccess) return r;
  SetDecoderQuality(s, header + 16);
  s.recoding = false;
  s.decodeToPixels = true;
  s.dLayout = layout;
  // Smoothing applies where chroma with half the lines is expanded into packed pixels that carry
  // chroma of their own; planar output keeps the chroma as coded.
  s.smooth = layout == 4 && (format == kFormatYUV420 || format == kFormatYUV4420);
  for (int p = 0; p < 3; ++p) {
    s.dPlanes[p] = planes[p];
    s.dPitches[p] = pitches[p];
  }
  s.partial = partial;
  SetUpStream(s, header, size);
  // An unfinished stream states a total of 0 and passes; the index then decides whether every row
  // is there. The 64-bit comparison keeps large stated sizes from turning negative.
  if (!partial && int64_t(size) < int64_t(ReadU32(header + 8))) {
    MOX_TRACE(kTrace, 0, "Codec::DecodeStart() Unexpected Bit stream size " << size);
    return kResultInvalidSize;
  }
  s.overlayMode = 0;
  if (s.overlayBits & 1) {
    StreamHeader h;
    std::memcpy(&h, header, sizeof h);
    s.overlayMode = OverlayMode(true, width);
    FormatOverlayText(h, s.overlayText);
  }
  // A complete stream must have every row indexed here or the start fails; a partial one may
  // return a waiting status and be continued later.
  return DecodeUpdateBitstream(size, nullptr);
}

// Indexes the segments that have become complete. The byte count is the total available from the
// start of the stream, not the number added since the last call.
Olm::Result Codec::DecodeUpdateBitstream(int32_t bytes, int32_t* newSegments) {
  State& s = *mState;
  if (!s.base) return kResultInvalidSize;
  int64_t n = bytes;
  s.available = n;
  int64_t map = s.dMbaff ? FieldMapBytes(s.dMbs) : 0;
  while (s.indexedCount < s.segmentRows) {
    // Parsing resumes after the last complete segment, so earlier ones are not walked again.
    int64_t at = s.parseOffset;
    if (at + kSegmentHeaderSize > n) break;
    const uint8_t* seg = s.base + at;
    // For an MBAFF row 1920 wide, 120 macroblocks need 60 map bytes; with component sizes 0, 900
    // and 300 the segment takes 8 + 60 + 1200 = 1268 bytes.
    int64_t length =
        kSegmentHeaderSize + map + ReadU16(seg + 2) + ReadU16(seg + 4) + ReadU16(seg + 6);
    // A segment that is cut off stays unindexed, and parseOffset stays at its start for the next
    // call.
    if (at + length > n) break;
    int row = ReadU16(seg);
    // Refusing unknown and repeated rows means that once the count reaches segmentRows, each row
    // is present exactly once.
    if (row >= s.segmentRows || s.rowSeen[size_t(row)]) {
      MOX_TRACE(kTrace, 0, "Codec::DecodeUpdateBitstream() Corrupt segment row " << row);
      return kResultInvalidSize;
    }
    s.rowSeen[size_t(row)] = 1;
    s.index[size_t(s.indexedCount++)] = at;
    s.parseOffset = at + length;
  }
  // Counts all indexed segments that no worker has taken yet, including those found by earlier
  // calls.
  if (newSegments) *newSegments = s.indexedCount - s.decodeCursor.load();
  bool complete = s.indexedCount == s.segmentRows;
  // A stream that states its total size is not complete before that many
  // bytes are there, so that a frame fed in pieces ends as the whole buffer
  // would: refused when the buffer stays short of its stated size.
  if (s.partial && complete && n < int64_t(ReadU32(s.base + 8))) complete = false;
  if (!s.partial) {
    if (!complete) {
      MOX_TRACE(kTrace, 0, "Codec::DecodeUpdateBitstream() Missing segment");
      return kResultMissingSegment;
    }
    return Olm::kSuccess;
  }
  if (complete) {
    uint32_t total = uint32_t(s.parseOffset);
    // Writes the measured length into the caller's header, replacing any stated total, so the
    // buffer of a partial decode must be writable.
    std::memcpy(const_cast<uint8_t*>(s.base) + 8, &total, 4);
    return Olm::kSuccess;
  }
  return s.indexedCount > s.decodeCursor.load() ? kStatusIncompleteReady : kStatusIncompleteWaiting;
}

Olm::Result Codec::DecodeSegment(int thread) {
  State& s = *mState;
  // The Huffman states and flags belong to the thread number, so two callers must not use the same
  // one at once.
  if (thread < 0 || thread >= s.threads || !s.decodeToPixels) return kResultIppFailure;
  DecodeContext d;
  int row = 0;
  Olm::Result r = SetupDecode(s, thread, d, &row);
  if (r != Olm::kSuccess) return r;
  RowRange range;
  if (!GetRowRange(row, s.dHeight, s.dFieldMode, &range)) return kStatusNoSegmentLeft;
  uint8_t* planes[3] = {s.dPlanes[0], s.dPlanes[1], s.dPlanes[2]};
  int32_t pitches[3] = {s.dPitches[0], s.dPitches[1], s.dPitches[2]};
  // No upward shift here: the pointers stay on the row's first line, and StoreMCU skips the
  // window's extra lines on the source side.
  ApplyRowRange(range, false, planes, pitches);
  int lines = range.Lines();
  bool aligned = (reinterpret_cast<uintptr_t>(planes[0]) % 16 == 0) && pitches[0] % 16 == 0;
  // An odd row's extra chroma line is stored wherever the plane (or its field)
  // has that line; an even row index alone would leave it unwritten.
  int chromaLines = (s.dHeight + 1) / 2;
  if (s.dFieldMode) chromaLines = range.fieldOffset ? chromaLines / 2 : (chromaLines + 1) / 2;
  bool lastChroma = range.firstLine / 2 + (lines + 1) / 2 <= chromaLines;

  TextCursor cursor{{nullptr, nullptr}};
  int mode = s.overlayMode;
  // Small glyphs fit both text lines into the first row, while large ones take one line in each of
  // the first two rows. Field-coded pictures get no text.
  if (mode == 2 && range.row == 0 && !s.dFieldMode) {
    cursor.line[0] = s.overlayText[0];
    cursor.line[1] = s.overlayText[1];
  } else if (mode == 1 && !s.dFieldMode && range.row <= 1) {
    cursor.line[0] = s.overlayText[range.row];
  } else {
    mode = 0;
  }

  int count = 0;
  const BlockEntry* table = BlockTable(s.dFormat, &count);
  // Room for 12 blocks of 64 coefficients, the 4:4:4 case, which is the largest.
  alignas(16) int16_t mcu[768];
  for (int mb = 0; mb < s.dMbs; ++mb) {
    r = DecodeHuffmanMCU(s, thread, d, mcu, table, count);
    // The cursor has already moved on, so a failed row is not retried and its remaining
    // macroblocks stay unwritten.
    if (r != Olm::kSuccess) return r;
    uint32_t fieldBlocks = FieldBlocksOf(s, thread, mb);
    InverseTransform(s, mcu, table, count, fieldBlocks);
    // Marking replaces finished samples, so it comes after the inverse transform, and before the
    // text so that the text is drawn on top.
    if ((s.overlayBits & 2) && fieldBlocks) MarkFieldBlocks(s, mcu, fieldBlocks);
    if (mode) {
      if (s.dFormat == kFormatYUV4420) {
        // Alpha and luma must show the same characters, so the alpha pass works on a copy and only
        // the luma pass moves the real cursor.
        TextCursor copy = cursor;
        DrawOverlayText(this, mcu, mode, &copy);
        mode = DrawOverlayText(this, mcu + 256, mode, &cursor);
      } else {
        mode = DrawOverlayText(this, mcu, mode, &cursor);
      }
    }
    // The last macroblock can reach past the right edge and is then moved left. At width 1000 the
    // 63rd one would start at 992; a shift of 8 puts it at 984, ending at column 1000.
    int shift = (mb == s.dMbs - 1) ? PackedShift(s.dLayout, s.dOverhang) : 0;
    uint8_t* dst[3];
    for (int p = 0; p < 3; ++p) {
      int64_t x = p ? int64_t(mb) * 8 - shift / 2 : int64_t(mb) * 16 - shift;
      dst[p] = planes[p] ? planes[p] + x * BytesPerPixel(s.dLayout, p) : nullptr;
    }
    // The whole-macroblock store is chosen only for 16 lines, an aligned start and no shift, as a
    // shift could break the alignment.
    StoreMCU(s, mcu, dst, pitches, lines, lastChroma, aligned && lines == 16 && shift == 0);
    // Works on the seam with the macroblock to the left, so it starts at the second one and needs
    // both to be stored already.
    if (s.smooth && mb > 0) SmoothChromaSeamColumns(lines, dst[0], pitches[0]);
  }
  return Olm::kSuccess;
}

Olm::Result Codec::SmoothRowBoundaries() {
  State& s = *mState;
  if (!s.smooth || s.dLayout != 4 || !s.dPlanes[0]) return Olm::kSuccess;
  // Rows 0 and 1 are the first rows of the two fields in field mode and have no row of their own
  // field above them, so smoothing starts at 2.
  for (int r = s.dFieldMode ? 2 : 1; r < s.segmentRows; ++r) {
    RowRange range;
    if (!GetRowRange(r, s.dHeight, s.dFieldMode, &range)) break;
    int64_t pitch = s.dPitches[0];
    uint8_t* below = s.dPlanes[0] + range.fieldOffset * pitch +
                     int64_t(range.firstLine) * pitch * range.pitchFactor;
    SmoothChromaSeamRows(s.dWidth, below, int32_t(pitch * range.pitchFactor));
  }
  return Olm::kSuccess;
}

Olm::Result Codec::RecodeStart(const uint8_t* source, int32_t size, uint8_t* destination,
                               int32_t capacity) {
  State& s = *mState;
  // Recoding reads with the decoder's tables and writes with the encoder's, so both must have been
  // initialized.
  if (!s.decoderReady || !s.encoderReady) return kResultIppFailure;
  Olm::Result r = ValidateHeader(source, size);
  if (Olm::ResultFailed(r)) return r;
  int format = source[21];
  if (format > 3) {
    MOX_TRACE(kTrace, 0, "Codec::RecodeStart() Unsupported destination format " << format);
    return kResultInvalidMarker;
  }
  r = CheckGeometry("Codec::RecodeStart()", ReadU16(source + 12), ReadU16(source + 14),
                    IsFieldMode(source[20], source[19]));
  if (r != Olm::kSuccess) return r;
  SetDecoderQuality(s, source + 16);
  // Makes DecodeSegment refuse to run, as a recode has no picture to write to.
  s.decodeToPixels = false;
  s.partial = false;
  for (auto& p : s.dPlanes) p = nullptr;
  SetUpStream(s, source, size);
  if (int64_t(size) < int64_t(ReadU32(source + 8))) {
    MOX_TRACE(kTrace, 0, "Codec::RecodeStart() Out of space");
    return kResultInvalidSize;
  }
  // With partial off, this succeeds only if every row was found, so a damaged source is refused
  // before the destination is touched.
  r = DecodeUpdateBitstream(size, nullptr);
  if (Olm::ResultFailed(r)) return r;
  if (capacity < kStreamHeaderSize || !destination) {
    MOX_TRACE(kTrace, 0, "Codec::RecodeStart() Out of space");
    return kResultInvalidSize;
  }
  s.output = destination;
  s.capacity = capacity;
  // Segments are appended after the header, whose space is reserved here.
  s.writeOffset.store(kStreamHeaderSize);
  s.segmentCount = s.segmentRows;
  s.nextSegment.store(0);
  // The two headers may overlap. The source's qualities were already turned into tables above, so
  // replacing them in the copy loses nothing.
  std::memmove(destination, source, kStreamHeaderSize);
  for (int c = 0; c < 3; ++c) destination[16 + c] = uint8_t(s.encQuality[c]);
  // The encoder half of the state takes over the source's geometry, since rows are written back
  // with the same format and size.
  s.format = format;
  s.width = s.dWidth;
  s.height = s.dHeight;
  s.mbaff = s.dMbaff;
  s.fieldMode = s.dFieldMode;
  s.mbs = s.dMbs;
  s.overhang = s.dOverhang;
  s.scratchSize = int64_t(s.mbs) * 1024;
  // RecodeSegment refuses to run until this is set, so it comes after the output state is filled
  // in.
  s.recoding = true;
  if (s.callback) s.callback->Deliver(destination, kStreamHeaderSize);
  return Olm::kSuccess;
}

Olm::Result Codec::RecodeSegment(int thread) {
  State& s = *mState;
  if (thread < 0 || thread >= s.threads || !s.recoding) return kResultIppFailure;
  DecodeContext d;
  int row = 0;
  Olm::Result r = SetupDecode(s, thread, d, &row);
  if (r != Olm::kSuccess) return r;
  HuffmanContext hc[3];
  // The segment keeps its source row number, so the order in which workers finish does not matter.
  r = BeginEncodeRow(s, thread, hc, uint16_t(row));
  if (r != Olm::kSuccess) return r;
  int count = 0;
  const BlockEntry* table = BlockTable(s.dFormat, &count);
  int component[12];
  for (int i = 0; i < count; ++i) component[table[i].block] = table[i].component;
  alignas(16) int16_t mcu[768];
  // Separate from the predictors in d: requantising changes the DC values, so the written stream
  // needs its own prediction, also starting at zero.
  int16_t dc[6] = {0, 0, 0, 0, 0, 0};
  for (int mb = 0; mb < s.dMbs; ++mb) {
    r = DecodeHuffmanMCU(s, thread, d, mcu, table, count);
    if (r != Olm::kSuccess) return r;
    // Blocks go from the source's quantisers straight to the encoder's, with no inverse transform,
    // so field and frame blocks are treated alike.
    for (int b = 0; b < count; ++b)
      Requantize(mcu + 64 * b, reinterpret_cast<const int16_t*>(s.decTable[component[b]]),
                 reinterpret_cast<const int16_t*>(s.encTable[component[b]]));
    // Values a corrupt source requantises out of the baseline ranges are
    // refused by the coder with nothing written.
    r = EncodeHuffmanMCU(s, thread, mcu, hc, dc, table, count);
    if (r != Olm::kSuccess) return r;
  }
  // Reached only when the whole row has been recoded, so a row that fails midway is not stored.
  return StoreSegment(s, thread, hc, uint16_t(row));
}

}  // namespace DCTCodec
