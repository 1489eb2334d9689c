#pragma once
// The engine's private state, shared by its encoder, decoder and recoder units.
#include <atomic>
#include <cstdint>
#include <vector>

#include "codec/dct/DCTCodec.h"
#include "codec/dct/DCTOverlay.h"
#include "ipp/IppCore.h"
#include "ipp/IppHuffman.h"

namespace DCTCodec {

constexpr int kMaxThreads = 16;
// A component's coded bytes of one segment travel in a 16-bit size.
constexpr int64_t kMaxComponentBytes = 65535;

struct AlignedBytes {
  Ipp8u* data = nullptr;
  int64_t size = 0;
  ~AlignedBytes() { ippsFree(data); }
  bool Grow(int64_t bytes) {
    if (bytes <= size) return true;
    if (bytes > INT32_MAX) return false;
    Ipp8u* p = ippsMalloc_8u(int(bytes));
    if (!p) return false;
    ippsFree(data);
    data = p;
    size = bytes;
    return true;
  }
};

struct HuffmanContext {
  Ipp8u* area = nullptr;
  int capacity = 0;
  int written = 0;
};

struct Codec::State {
  // Encoder.
  t_callback* callback = nullptr;
  int32_t threads = 1;
  int64_t scratchSize = 0;
  struct Worker {
    IppiEncodeHuffmanState* enc[3] = {};
    IppiDecodeHuffmanState* dec[3] = {};
    AlignedBytes scratch;
    std::vector<uint8_t> flags;
  } workers[kMaxThreads];
  int32_t encQuality[3] = {0, 0, 0};
  uint16_t encTable[3][64] = {};
  IppiEncodeHuffmanSpec* encDc[2] = {};
  IppiEncodeHuffmanSpec* encAc[2] = {};
  bool encoderReady = false;

  uint8_t* output = nullptr;
  int32_t capacity = 0;
  std::atomic<int64_t> writeOffset{0};
  int32_t limit = 0;

  int layout = 0, format = 0, width = 0, height = 0, interlaced = 0, mbaff = 0;
  bool fieldMode = false;
  int mbs = 0, overhang = 0;
  uint8_t* planes[3] = {};
  int32_t pitches[3] = {};
  int advance[3] = {};
  int segmentCount = 0;
  std::atomic<int> nextSegment{0};

  // Decoder.
  int32_t decQuality[3] = {-1000, -1000, -1000};
  uint16_t decTable[3][64] = {};
  IppiDecodeHuffmanSpec* decDc[2] = {};
  IppiDecodeHuffmanSpec* decAc[2] = {};
  bool decoderReady = false;
  int32_t overlayBits = 0;
  int overlayMode = 0;
  char overlayText[2][64] = {};

  int dLayout = 0, dFormat = 0, dWidth = 0, dHeight = 0, dMbaff = 0;
  bool dFieldMode = false, smooth = false, partial = false, decodeToPixels = false;
  int dMbs = 0, dOverhang = 0;
  uint8_t* dPlanes[3] = {};
  int32_t dPitches[3] = {};
  const uint8_t* base = nullptr;
  int64_t available = 0, parseOffset = 0;
  int segmentRows = 0;
  std::atomic<int> decodeCursor{0};
  int indexedCount = 0;
  std::vector<int64_t> index;
  std::vector<uint8_t> rowSeen;

  bool recoding = false;
};

// Steps shared by the encoder and the recoder (DCTCodecEncoder).
Olm::Result BeginEncodeRow(Codec::State& s, int thread, HuffmanContext hc[3], uint16_t row);
Olm::Result EncodeHuffmanMCU(Codec::State& s, int thread, const int16_t* mcu, HuffmanContext hc[3],
                             int16_t dc[6], const BlockEntry* table, int count);
Olm::Result StoreSegment(Codec::State& s, int thread, HuffmanContext hc[3], uint16_t row);
Olm::Result LimitQualityToBitstream(Codec::State& s);
// The process-wide IPP status the constructor leaves.
int IppStatusForTests();

// Columns the last macroblock moves back. Packed 4:2:2 keeps whole pixel
// pairs: an odd shift would swap the chroma of the pair and leave the last
// pair's second chroma byte unwritten; the frame's row holds that pair whole.
inline int PackedShift(int layout, int overhang) { return layout == 1 ? overhang & ~1 : overhang; }

// The Huffman tables of coding component c (0 and 1 share the luminance tables).
inline int TableOf(int component) { return component == 2 ? 1 : 0; }

}  // namespace DCTCodec
