/*
 * Encodes pictures into a compressed stream made of a header followed by independently coded rows
 * of macroblocks. The calls run in order: InitializeEncoder, SetEncoderQuality, optionally
 * SetEncoderBitstreamLimit, EncodeStart, EncodeSegment from the worker threads until no segment is
 * left, then FinishEncode. A segment loads each macroblock, transforms and quantizes it, Huffman
 * codes it into per-thread scratch and copies the result into the output. Threads share one State:
 * atomic counters hand out rows and output ranges, while each thread index owns its Huffman
 * states, scratch and flags.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/dct/DCTCodecEngine.h"
#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/MCULayout.h"
#include "ipp/IppDCT248.h"
#include "ipp/IppJpegTables.h"
#include "moxcore/trace/Trace.h"
#include "olm/SystemInfo.h"

namespace DCTCodec {

namespace {
constexpr const char* kTrace = "DCTCodec";

// Holds any nonzero value until IPP is usable; InitializeEncoder accepts only 0. It is
// process-wide, so a success in one Codec serves all later ones.
std::atomic<int> gIppStatus{-2};

// Runs from each Codec constructor and tries again as long as no earlier attempt ended in 0.
void InitializeIpp() {
  if (gIppStatus.load() == 0) return;
  IppCpuType type = ippGetCpuType();
  // The CPU type may name AVX although the system check denies it; dispatching to AVX code would
  // then fault, so the type drops to SSE4.2.
  if (!Olm::SystemInfo::ProcessorSupportsAVX() && (type == ippCpuAVX || type == ippCpuAES))
    type = ippCpuSSE42;
  IppStatus s = type == ippCpuUnknown ? ippStsCpuNotSupportedErr : ippInitCpu(type);
  // An unknown CPU or a failed init falls back to the baseline 64-bit code path. Positive statuses
  // are warnings and do not trigger this second attempt.
  if (s < 0 || type == ippCpuUnknown) s = ippInitCpu(ippCpuEM64T);
  // The warning for a non-Intel CPU counts as success; any other warning stays nonzero and keeps
  // the encoder unavailable.
  gIppStatus.store(s == ippStsNonIntelCpu ? 0 : s);
}

// Writes the low byte first whatever the host's byte order, and needs no alignment: 0x11223344
// becomes 44 33 22 11.
void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

int IppStatusForTests() { return gIppStatus.load(); }

Codec::Codec() : mState(std::make_unique<State>()) { InitializeIpp(); }

Codec::~Codec() {
  State& s = *mState;
  // Encoder and decoder objects are allocated on demand, so a codec that never initialized one
  // side has null pointers here.
  for (auto& w : s.workers)
    for (int c = 0; c < 3; ++c) {
      if (w.enc[c]) ippiEncodeHuffmanStateFree_JPEG_8u(w.enc[c]);
      if (w.dec[c]) ippiDecodeHuffmanStateFree_JPEG_8u(w.dec[c]);
    }
  for (int t = 0; t < 2; ++t) {
    if (s.encDc[t]) ippiEncodeHuffmanSpecFree_JPEG_8u(s.encDc[t]);
    if (s.encAc[t]) ippiEncodeHuffmanSpecFree_JPEG_8u(s.encAc[t]);
    if (s.decDc[t]) ippiDecodeHuffmanSpecFree_JPEG_8u(s.decDc[t]);
    if (s.decAc[t]) ippiDecodeHuffmanSpecFree_JPEG_8u(s.decAc[t]);
  }
}

// May be called again: Huffman states and specs that exist are kept, while the limit and qualities
// are reset. Both setters therefore have to be called after it.
Olm::Result Codec::InitializeEncoder(int32_t* threads, t_callback* callback) {
  State& s = *mState;
  if (gIppStatus.load() != 0) {
    MOX_TRACE(kTrace, 0, "Codec::InitializeEncoder() Ipp not available");
    return kResultIppFailure;
  }
  // The count is passed in and out: zero, negative or too large a value becomes kMaxThreads, and
  // the caller reads back the number that EncodeSegment will accept.
  if (*threads <= 0 || *threads > kMaxThreads) *threads = kMaxThreads;
  s.threads = *threads;
  s.callback = callback;
  s.scratchSize = 0;
  s.limit = 0;
  // States are made for all workers, not just the requested threads, so a later call with a higher
  // count finds them ready.
  for (auto& w : s.workers)
    for (int c = 0; c < 3; ++c)
      if (!w.enc[c]) {
        IppStatus st = ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&w.enc[c]);
        if (st != ippStsNoErr) {
          MOX_TRACE(kTrace, 0,
                    "Codec::InitializeEncoder() ippiEncodeHuffmanStateInitAlloc_JPEG_8u() Failed! "
                        << st);
          return kResultIppFailure;
        }
      }
  if (!s.encDc[0]) {
    if (ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kDcLuminanceBits,
                                               IppJpeg::kDcLuminanceValues, &s.encDc[0]) ||
        ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kAcLuminanceBits,
                                               IppJpeg::kAcLuminanceValues, &s.encAc[0]) ||
        ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kDcChrominanceBits,
                                               IppJpeg::kDcChrominanceValues, &s.encDc[1]) ||
        ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(IppJpeg::kAcChrominanceBits,
                                               IppJpeg::kAcChrominanceValues, &s.encAc[1]))
      return kResultIppFailure;
  }
  // Zero lies outside the valid range 1 to 100, which forces the next SetEncoderQuality to build
  // all three quantization tables.
  for (auto& q : s.encQuality) q = 0;
  s.encoderReady = true;
  return Olm::kSuccess;
}

Olm::Result Codec::SetEncoderQuality(int32_t q0, int32_t q1, int32_t q2) {
  State& s = *mState;
  const int32_t q[3] = {q0, q1, q2};
  for (int c = 0; c < 3; ++c) {
    // Out-of-range requests are clamped rather than refused, so 0 becomes 1 and 150 becomes 100. A
    // table is rebuilt only when its clamped value changes.
    int v = std::clamp(q[c], 1, 100);
    if (v != s.encQuality[c]) {
      MakeEncoderQuantTable(v, s.encTable[c]);
      s.encQuality[c] = v;
    }
  }
  return Olm::kSuccess;
}

// Stays in force for later pictures until changed or until InitializeEncoder clears it. Zero or a
// negative value turns limiting off.
Olm::Result Codec::SetEncoderBitstreamLimit(int32_t bytes) {
  mState->limit = bytes;
  return Olm::kSuccess;
}

// Checks every argument before touching the state, then stores the plane and output pointers
// without copying pixels. Both buffers must stay valid until the last segment is coded.
Olm::Result Codec::EncodeStart(int layout, uint8_t* const planes[3], const int32_t pitches[3],
                               int width, int height, uint8_t* output, int32_t capacity, int format,
                               int interlaced, int mbaff) {
  State& s = *mState;
  if (!s.encoderReady) return kResultIppFailure;
  bool ok = (format == kFormatYUV420 && (layout == 0 || layout == 1 || layout == 4)) ||
            (format == kFormatYUV422 && layout == 1) ||
            ((format == kFormatYUV444 || format == kFormatYUV4420) && layout == 4);
  if (!ok) return kResultUnsupportedFormat;
  if (width < 16 || height < 16) {
    MOX_TRACE(kTrace, 0, "Codec::EncodeStart() Unsupported resolution " << width << " " << height);
    return kResultUnsupportedResolution;
  }
  bool fieldMode = IsFieldMode(interlaced, mbaff);
  // Each field holds half the lines, so 32 are needed to give either field a full 16-line
  // macroblock.
  if (fieldMode && height < 32) {
    MOX_TRACE(kTrace, 0, "Codec::EncodeStart() Unsupported field height " << height);
    return kResultUnsupportedResolution;
  }
  if (capacity < kStreamHeaderSize || !output) {
    MOX_TRACE(kTrace, 0, "Codec::EncodeStart() Invalid destination buffer size " << capacity);
    return kResultInvalidSize;
  }
  s.recoding = false;
  s.layout = layout;
  s.format = format;
  s.width = width;
  s.height = height;
  s.interlaced = interlaced;
  s.mbaff = mbaff ? 1 : 0;
  s.fieldMode = fieldMode;
  for (int p = 0; p < 3; ++p) {
    s.planes[p] = planes[p];
    s.pitches[p] = pitches[p];
  }
  // Bytes that one 16-pixel macroblock spans: one, two or four per pixel in the first plane.
  // Chroma advances 8 only in the planar layout, since packed layouts keep it in the first plane.
  s.advance[0] = layout == 0 ? 16 : (layout == 1 ? 32 : 64);
  s.advance[1] = s.advance[2] = layout == 0 ? 8 : 0;
  s.output = output;
  s.capacity = capacity;
  // Segments start right behind the header, so the offset always counts the header too.
  s.writeOffset.store(kStreamHeaderSize);
  s.segmentCount = SegmentRows(height, fieldMode);
  s.nextSegment.store(0);

  uint8_t* h = output;
  WriteU32(h, kStreamMarker);
  WriteU32(h + 4, kStreamVersion);
  // The total length is not known yet; FinishEncode fills it in.
  WriteU32(h + 8, 0);
  h[12] = uint8_t(width);
  h[13] = uint8_t(width >> 8);
  h[14] = uint8_t(height);
  h[15] = uint8_t(height >> 8);
  for (int c = 0; c < 3; ++c) h[16 + c] = uint8_t(s.encQuality[c]);
  h[19] = uint8_t(s.mbaff);
  h[20] = uint8_t(interlaced);
  h[21] = uint8_t(format);

  s.mbs = MacroblocksPerRow(width);
  s.overhang = OverhangColumns(width);
  // 1024 bytes per macroblock are split 256, 256 and 512 among the components by BeginEncodeRow.
  s.scratchSize = int64_t(s.mbs) * 1024;
  // Has to follow the geometry and header setup, because the trial coding uses the segment count
  // and scratch size and may rewrite the quality bytes. It also has to precede Deliver, so that
  // the callback sees the final qualities.
  if (s.limit > 0) {
    Olm::Result r = LimitQualityToBitstream(s);
    if (Olm::ResultFailed(r)) return r;
  }
  if (s.callback) s.callback->Deliver(output, kStreamHeaderSize);
  return Olm::kSuccess;
}

// ---- Shared encoder steps ----

Olm::Result BeginEncodeRow(Codec::State& s, int thread, HuffmanContext hc[3], uint16_t row) {
  auto& w = s.workers[thread];
  for (int c = 0; c < 3; ++c) {
    IppStatus st = ippiEncodeHuffmanStateInit_JPEG_8u(w.enc[c]);
    if (st != ippStsNoErr) {
      MOX_TRACE(kTrace, 0,
                "Codec::SetupEncode() ippiEncodeHuffmanStateInit_JPEG_8u() Failed! " << st);
      return kResultIppFailure;
    }
  }
  if (!w.scratch.Grow(s.scratchSize)) {
    MOX_TRACE(kTrace, 0, "Codec::GetEncoderLocalStorage() GetEncoderLocalStorage() Failed!");
    return Olm::kResultOutOfMemory;
  }
  if (w.flags.size() < size_t(s.mbs) * 4) w.flags.assign(size_t(s.mbs) * 4, 0);
  for (int c = 0; c < 3; ++c) {
    // With 120 macroblocks the areas start at 0, 30720 and 61440, and the last one is 61440 bytes
    // long, filling the 122880 bytes exactly unless the cap shortens it. The cap matters because
    // StoreSegment keeps each size in 16 bits.
    hc[c].area = w.scratch.data + int64_t(s.mbs) * 256 * c;
    hc[c].capacity =
        int(std::min<int64_t>(int64_t(s.mbs) * (c == 2 ? 512 : 256), kMaxComponentBytes));
    hc[c].written = 0;
  }
  (void)row;
  return Olm::kSuccess;
}

// Codes the blocks in table order, which can differ from their order in memory. The IPP call
// advances the component's write position and updates the DC predictor, so the order must match
// what the decoder expects.
Olm::Result EncodeHuffmanMCU(Codec::State& s, int thread, const int16_t* mcu, HuffmanContext hc[3],
                             int16_t dc[6], const BlockEntry* table, int count) {
  auto& w = s.workers[thread];
  for (int i = 0; i < count; ++i) {
    const BlockEntry& e = table[i];
    int c = e.component;
    IppStatus st = ippiEncodeHuffman8x8_JPEG_16s1u_C1(
        mcu + 64 * e.block, hc[c].area, hc[c].capacity, &hc[c].written, &dc[e.predictor],
        s.encDc[TableOf(c)], s.encAc[TableOf(c)], w.enc[c], 0);
    if (st != ippStsNoErr) {
      MOX_TRACE(kTrace, 0,
                "Codec::EncodeHuffmanMCU() ippiEncodeHuffman8x8_JPEG_16s1u_C1() Failed! " << st);
      // Any coding failure is reported as a size problem, the same result StoreSegment gives when
      // the output is full.
      return kResultInvalidSize;
    }
  }
  return Olm::kSuccess;
}

// Finishes a row and appends it to the output as header, optional field map, then the three
// component streams.
Olm::Result StoreSegment(Codec::State& s, int thread, HuffmanContext hc[3], uint16_t row) {
  auto& w = s.workers[thread];
  SegmentHeader head{row, {0, 0, 0}};
  for (int c = 0; c < 3; ++c) {
    int16_t unusedDc = 0;
    // A null block with the flush flag set writes out the bits still held in the Huffman state.
    // Without it the last codes would be missing and the sizes below too small.
    IppStatus st = ippiEncodeHuffman8x8_JPEG_16s1u_C1(
        nullptr, hc[c].area, hc[c].capacity, &hc[c].written, &unusedDc, s.encDc[TableOf(c)],
        s.encAc[TableOf(c)], w.enc[c], 1);
    if (st != ippStsNoErr) {
      MOX_TRACE(kTrace, 0,
                "Codec::StoreSegment() ippiEncodeHuffman8x8_JPEG_16s1u_C1() Failed! " << st);
      return kResultIppFailure;
    }
    head.size[c] = uint16_t(hc[c].written);
  }
  int64_t map = s.mbaff ? FieldMapBytes(s.mbs) : 0;
  int64_t length = kSegmentHeaderSize + map + head.size[0] + head.size[1] + head.size[2];
  // The atomic add reserves a private range, so threads copy without a lock. Segments land in
  // order of completion, which is why the header carries the row number. Once a reservation
  // overshoots the capacity, all later ones for this picture fail as well.
  int64_t offset = s.writeOffset.fetch_add(length);
  if (offset + length > s.capacity) {
    MOX_TRACE(kTrace, 0, "Codec::StoreSegment() Out of space");
    return kResultInvalidSize;
  }
  uint8_t* out = s.output + offset;
  std::memcpy(out, &head, sizeof head);
  uint8_t* p = out + kSegmentHeaderSize;
  if (map) {
    Codec::PackFieldMap(w.flags.data(), s.mbs, p);
    p += map;
  }
  for (int c = 0; c < 3; ++c) {
    std::memcpy(p, hc[c].area, size_t(hc[c].written));
    p += hc[c].written;
  }
  // Deliver runs on the encoding thread, so with several threads it can be entered concurrently
  // and out of row order.
  return s.callback ? s.callback->Deliver(out, int32_t(length)) : Olm::kSuccess;
}

namespace {

// Blocks 0..count of the MCU by their coding component, frame or field coded.
void ForwardTransform(const Codec::State& s, int16_t* mcu, const BlockEntry* table, int count,
                      uint32_t fieldBlocks) {
  int component[12];
  // The table is in coding order, while the transform walks blocks in memory order, so the
  // components are first re-indexed by block position.
  for (int i = 0; i < count; ++i) component[table[i].block] = table[i].component;
  for (int b = 0; b < count; ++b) {
    const int16_t* q = reinterpret_cast<const int16_t*>(s.encTable[component[b]]);
    int16_t* block = mcu + 64 * b;
    if (fieldBlocks & (1u << b)) {
      ippiDCT248Fwd_8x8_16s_C1I(block);
      // Field-coded blocks need the quantizer that matches the 2-4-8 DCT's coefficient layout.
      QuantizeFieldBlock(block, q);
    } else if (!fieldBlocks) {
      // Runs of blocks of one component take the fused multi-block form.
      int e = b;
      while (e + 1 < count && component[e + 1] == component[b]) ++e;
      ForwardDCTQuantizeBlocks(block, q, e - b + 1);
      b = e;
    } else {
      ForwardDCTQuantize(block, q);
    }
  }
}

void LoadMCU(const Codec::State& s, int16_t* mcu, const uint8_t* const* src, const int32_t* pitch) {
  switch (s.format) {
    case kFormatYUV420:
      if (s.layout == 0)
        LoadMCU420FromPlanar(mcu, mcu, src, pitch, 16);
      else if (s.layout == 1)
        LoadMCU420FromPacked422(mcu, mcu, src, pitch, 16);
      else
        LoadMCU420FromVUYA(mcu, mcu, src, pitch, 16);
      break;
    case kFormatYUV422:
      LoadMCU422FromPacked422(mcu, mcu, src, pitch, 16);
      break;
    case kFormatYUV444:
      LoadMCU444FromVUYA(mcu, nullptr, src, pitch, 16);
      break;
    default:
      LoadMCU4420FromVUYA(mcu, mcu, src, pitch, 16);
      break;
  }
}

int BytesPerPixel(int layout, int plane) {
  if (layout == 0) return 1;
  // Packed layouts return 0 for the other planes, so their offsets vanish.
  return plane ? 0 : (layout == 1 ? 2 : 4);
}

// Planar 4:2:0 by fields at a height of 4k + 2: the bottom field has one
// chroma line fewer than its short last row's window reaches. That window is
// coded from a copy whose missing last line repeats the one above; decoders
// never store that line, so the stream is what a reader of the plane expects.
void KeepChromaWindowInside(const Codec::State& s, const RowRange& range, uint8_t* planes[3],
                            int32_t pitches[3], std::vector<uint8_t>* copy) {
  if (s.layout != 0 || !s.fieldMode) return;
  const int chromaLines = (s.height + 1) / 2;
  // At height 34 there are 17 chroma lines: 9 in the top field and 8 in the bottom. With firstLine
  // 16 and shiftUp 15, start is 8 - 7 = 1, so the top field has 8 lines inside and returns, while
  // the bottom has 7 and its eighth line repeats the seventh.
  const int fieldLines = range.fieldOffset ? chromaLines / 2 : (chromaLines + 1) / 2;
  const int start = range.firstLine / 2 - range.shiftUp / 2;
  const int inside = std::min(8, fieldLines - start);
  if (inside >= 8 || inside < 1) return;
  const int32_t rowBytes = int32_t(MacroblocksPerRow(s.width)) * 8;
  const int32_t width = (s.width + 1) / 2;
  copy->assign(size_t(2) * 8 * size_t(rowBytes), 0);
  for (int p = 1; p < 3; ++p) {
    uint8_t* out = copy->data() + size_t(p - 1) * 8 * size_t(rowBytes);
    for (int y = 0; y < 8; ++y)
      std::memcpy(out + int64_t(y) * rowBytes,
                  planes[p] + int64_t(std::min(y, inside - 1)) * pitches[p], size_t(width));
    planes[p] = out;
    pitches[p] = rowBytes;
  }
}

}  // namespace

// Codes macroblocks [first, first + count * stride) with the given stride; the
// planes point at the row's first line. An overhanging last macroblock is
// moved back to end with the picture's last column.
Olm::Result EncodeMacroblocks(Codec::State& s, int thread, uint8_t* const rowPlanes[3],
                              const int32_t pitches[3], HuffmanContext hc[3], int first, int count,
                              int stride, int* flagBytes) {
  int tableCount = 0;
  const BlockEntry* table = BlockTable(s.format, &tableCount);
  alignas(16) int16_t mcu[768];
  // Predictors restart at zero for each call, so every row can be decoded without the others.
  int16_t dc[6] = {0, 0, 0, 0, 0, 0};
  auto& w = s.workers[thread];
  for (int i = 0; i < count; ++i) {
    int mb = first + i * stride;
    if (mb >= s.mbs) break;
    const uint8_t* src[3];
    for (int p = 0; p < 3; ++p) {
      // Only the last macroblock moves. With two macroblocks and a shift of 8, the second starts
      // at luma column 8 instead of 16 and chroma column 4 instead of 8.
      int shift = mb == s.mbs - 1 ? PackedShift(s.layout, s.overhang) : 0;
      int64_t x = p ? int64_t(mb) * 8 - shift / 2 : int64_t(mb) * 16 - shift;
      src[p] = rowPlanes[p] ? rowPlanes[p] + x * BytesPerPixel(s.layout, p) : nullptr;
    }
    LoadMCU(s, mcu, src, pitches);
    uint32_t fieldBlocks = 0;
    if (s.mbaff) {
      // The decision reads the loaded samples, so it must come before ForwardTransform overwrites
      // them in place. For kFormatYUV4420 it looks from the fifth block on.
      uint32_t mask = FieldBlockMask(mcu + (s.format == kFormatYUV4420 ? 256 : 0));
      uint8_t bytes[4];
      std::memcpy(bytes, &mask, 4);
      std::memcpy(&w.flags[size_t(*flagBytes)], bytes, 4);
      *flagBytes += 4;
      // Byte 0 maps to the highest of four bits: nonzero bytes 0 and 3 give 8 | 1 = 9. The raw
      // bytes stay in flags for StoreSegment to pack.
      unsigned nibble = 0;
      for (int k = 0; k < 4; ++k)
        if (bytes[k]) nibble |= 8u >> k;
      fieldBlocks = FieldCodedBlocks(s.format, nibble);
    }
    ForwardTransform(s, mcu, table, tableCount, fieldBlocks);
    Olm::Result r = EncodeHuffmanMCU(s, thread, mcu, hc, dc, table, tableCount);
    if (r != Olm::kSuccess) return r;
  }
  return Olm::kSuccess;
}

// Claims and codes one row per call; callers repeat until kStatusNoSegmentLeft, which marks the
// end rather than an error. Concurrent calls must use different thread indexes, because the
// worker's buffers have no lock.
Olm::Result Codec::EncodeSegment(int thread) {
  State& s = *mState;
  if (thread < 0 || thread >= s.threads) return kResultIppFailure;
  if (s.recoding) return RecodeSegment(thread);
  int r = s.nextSegment.fetch_add(1);
  if (r >= s.segmentCount) return kStatusNoSegmentLeft;
  RowRange range;
  if (!GetRowRange(r, s.height, s.fieldMode, &range)) return kStatusNoSegmentLeft;
  uint8_t* planes[3] = {s.planes[0], s.planes[1], s.planes[2]};
  int32_t pitches[3] = {s.pitches[0], s.pitches[1], s.pitches[2]};
  ApplyRowRange(range, true, planes, pitches);
  std::vector<uint8_t> chromaCopy;
  KeepChromaWindowInside(s, range, planes, pitches, &chromaCopy);
  HuffmanContext hc[3];
  Olm::Result res = BeginEncodeRow(s, thread, hc, uint16_t(r));
  if (res != Olm::kSuccess) return res;
  int flagBytes = 0;
  res = EncodeMacroblocks(s, thread, planes, pitches, hc, 0, s.mbs, 1, &flagBytes);
  if (res != Olm::kSuccess) return res;
  return StoreSegment(s, thread, hc, uint16_t(r));
}

// Call it after all EncodeSegment calls have returned, or the length misses segments still being
// stored. It patches only the output buffer; the header passed to the callback earlier had zero
// there.
Olm::Result Codec::FinishEncode() {
  State& s = *mState;
  if (s.output) WriteU32(s.output + 8, uint32_t(s.writeOffset.load()));
  return Olm::kSuccess;
}

// Codes a sparse sample of the picture at the current quality, scales the size up and lowers the
// quality if the limit would be exceeded. It borrows worker 0 and discards the coded bytes, so no
// segment may be in progress.
Olm::Result LimitQualityToBitstream(Codec::State& s) {
  // About a quarter of the columns and half of the rows are sampled. For 1920x1080 frame coding,
  // sx is 121 / 4 = 30 and sy is 68 / 2 = 34, giving 1020 macroblocks.
  int sx = std::max(1, (s.width / 16 + 1) / 4);
  int rowsPrime = s.fieldMode ? 2 * (s.height / 2 / 16) : s.height / 16;
  int sy = std::max(1, (rowsPrime + 1) / 2);
  // Centers the sample by skipping half of the uncovered macroblocks: at width 720, sx is 11 and
  // x0 is 47 / 32 = 1.
  int x0 = std::max(0, (s.width - 64 * sx + 31) / 32);
  int y0 = std::max(0, (s.height - 32 * sy + 31) / 32);
  int64_t total = 0, luma = 0, chroma = 0, alpha = 0;
  for (int i = 0; i < sy; ++i) {
    int row = y0 + 2 * i;
    // Stepping by two would keep the same parity throughout; flipping every other row samples both
    // odd and even segments, for instance 0, 3, 4, 7.
    if (s.fieldMode && (i & 1)) row ^= 1;
    RowRange range;
    if (row >= s.segmentCount || !Codec::GetRowRange(row, s.height, s.fieldMode, &range)) continue;
    uint8_t* planes[3] = {s.planes[0], s.planes[1], s.planes[2]};
    int32_t pitches[3] = {s.pitches[0], s.pitches[1], s.pitches[2]};
    // A short row moves up as when it is coded, so that 16 lines stay inside the picture.
    Codec::ApplyRowRange(range, true, planes, pitches);
    std::vector<uint8_t> chromaCopy;
    KeepChromaWindowInside(s, range, planes, pitches, &chromaCopy);
    HuffmanContext hc[3];
    Olm::Result r = BeginEncodeRow(s, 0, hc, uint16_t(row));
    if (r != Olm::kSuccess) return r;
    // Odd sample rows start two macroblocks later, staggering the columns: 0, 4, 8 and then 2, 6,
    // 10.
    int start = x0 + ((i & 1) ? 2 : 0);
    int flagBytes = 0;
    r = EncodeMacroblocks(s, 0, planes, pitches, hc, start, sx, 4, &flagBytes);
    if (r != Olm::kSuccess) return r;
    // The field map takes four bits per macroblock, rounded up to whole bytes.
    if (s.mbaff) total += (4 * sx + 7) / 8;
    for (int c = 1; c < 3; ++c) {
      int16_t unusedDc = 0;
      IppStatus st = ippiEncodeHuffman8x8_JPEG_16s1u_C1(
          nullptr, hc[c].area, hc[c].capacity, &hc[c].written, &unusedDc, s.encDc[TableOf(c)],
          s.encAc[TableOf(c)], s.workers[0].enc[c], 1);
      if (st != ippStsNoErr) {
        MOX_TRACE(kTrace, 0,
                  "Codec::ProfileSegment() ippiEncodeHuffman8x8_JPEG_16s1u_C1() Failed! " << st);
        return kResultIppFailure;
      }
    }
    luma += hc[1].written - sx;
    chroma += hc[2].written - sx / 2;
  }
  total += alpha + luma + chroma;
  // With 68 segments of 120 macroblocks and 1020 samples, the factor is 8160 / 1020 = 8.
  // Multiplying before dividing in 64 bits keeps the precision.
  int64_t n = int64_t(s.segmentCount) * s.mbs, samples = int64_t(sx) * sy;
  if (n * total / samples <= s.limit) return Olm::kSuccess;
  int counts[3] = {int(std::min<int64_t>(INT32_MAX, alpha * n / samples)),
                   int(std::min<int64_t>(INT32_MAX, luma * n / samples)),
                   int(std::min<int64_t>(INT32_MAX, chroma * n / samples))};
  int q[3] = {s.encQuality[0], s.encQuality[1], s.encQuality[2]};
  Olm::Result r = Codec::EstimateQuality(s.limit, s.width, s.height, s.format, counts, q);
  // The estimate is adopted only when it lowers component 1's quality below the header value, so a
  // limit never raises it. If estimation fails, the picture is coded at the requested quality.
  if (Olm::ResultSucceeded(r) && q[1] < s.output[17]) {
    for (int c = 0; c < 3; ++c) {
      int v = std::clamp(q[c], 1, 100);
      if (v != s.encQuality[c]) {
        MakeEncoderQuantTable(v, s.encTable[c]);
        // The lowered value stays for following pictures until SetEncoderQuality sets another.
        // Table, stored quality and header byte must change together, as the decoder relies on the
        // header to choose its tables.
        s.encQuality[c] = v;
      }
      s.output[16 + c] = uint8_t(v);
    }
  }
  return Olm::kSuccess;
}

}  // namespace DCTCodec
