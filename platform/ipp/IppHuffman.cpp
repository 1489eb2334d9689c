#include "ipp/IppHuffman.h"

#include <emmintrin.h>

#include <cstring>
#include <new>

#include "ipp/IppHuffmanPrepare.h"
#include "ipp/IppJpegTables.h"

struct IppiEncodeHuffmanSpec {
  // Per symbol: the code in the low 16 bits and its length above; 0: no code.
  uint32_t entry[256];
  // Every symbol a baseline block can need has a code: DC sizes 0..11, or
  // AC run/size 0..15/1..10 with end of block and ZRL; the coder then skips
  // its per-symbol checks.
  bool completeDc, completeAc;
};

struct IppiDecodeHuffmanSpec {
  static constexpr int kLookBits = 10;
  // (length << 8) | symbol for every 10-bit prefix of a code of up to 10 bits; 0: longer.
  uint16_t look[1 << kLookBits];
  // For AC symbols whose code and extra bits fit the lookahead together:
  // value << 16 | run << 8 | bits used; 0 otherwise.
  int32_t fast[1 << kLookBits];
  int32_t maxCode[18];  // largest code of each length, -1 when none; [17] sentinel
  int32_t valOffset[17];
  uint8_t values[256];
};

struct IppiEncodeHuffmanState {
  uint64_t acc;  // pending bits, right-aligned
  int bits;
};

struct IppiDecodeHuffmanState {
  uint64_t acc;  // buffered bits, left-aligned
  int bits;
  int realBits;  // of the buffered bits, how many came from the data; negative: overrun
};

namespace {

const IppHuffmanKernels::PrepareFn gPrepare = IppHuffmanKernels::Prepare();

// Annex C: code lengths and codes from BITS and HUFFVAL.
IppStatus GenerateCodes(const Ipp8u* bits, const Ipp8u* vals, uint8_t* sizes, uint16_t* codes,
                        int* count) {
  if (!bits || !vals) return ippStsNullPtrErr;
  int n = 0;
  for (int l = 0; l < 16; ++l) n += bits[l];
  if (n > 256) return ippStsJPEGHuffTableErr;
  int k = 0;
  uint32_t code = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < bits[l - 1]; ++i) {
      if (code >= (1u << l)) return ippStsJPEGHuffTableErr;
      sizes[k] = uint8_t(l);
      codes[k] = uint16_t(code);
      ++k;
      ++code;
    }
    if (code > (1u << l)) return ippStsJPEGHuffTableErr;
    code <<= 1;
  }
  *count = n;
  return ippStsNoErr;
}

inline int Category(int v) {
  unsigned a = unsigned(v < 0 ? -v : v);
  return a ? 32 - __builtin_clz(a) : 0;
}

class BitWriter {
 public:
  BitWriter(IppiEncodeHuffmanState* s, Ipp8u* dst, int cap, int pos)
      : mAcc(s->acc), mBits(s->bits), mDst(dst), mCap(cap), mPos(pos) {}

  // Up to 32 bits at once; the buffer never holds more than 63.
  inline bool Put(uint32_t value, int len) {
    mAcc = (mAcc << len) | value;
    mBits += len;
    if (mBits >= 32) return Emit32();
    return true;
  }

  bool Flush() {
    // Pad with 1-bits to a byte boundary, then write the whole bytes.
    int pad = (8 - (mBits & 7)) & 7;
    mAcc = (mAcc << pad) | ((1u << pad) - 1);
    mBits += pad;
    while (mBits >= 8) {
      mBits -= 8;
      if (!PutByte(uint8_t(mAcc >> mBits))) return false;
    }
    mAcc = 0;
    return true;
  }

  void Save(IppiEncodeHuffmanState* s, int* pos) const {
    s->acc = mBits ? (mAcc & ((uint64_t(1) << mBits) - 1)) : 0;
    s->bits = mBits;
    *pos = mPos;
  }

 private:
  inline bool PutByte(uint8_t b) {
    if (mPos >= mCap) return false;
    mDst[mPos++] = b;
    if (b == 0xFF) {
      if (mPos >= mCap) return false;
      mDst[mPos++] = 0;
    }
    return true;
  }

  inline bool Emit32() {
    mBits -= 32;
    uint32_t w = uint32_t(mAcc >> mBits);
    // Any 0xFF byte in the word needs stuffing: take the slow path.
    uint32_t inv = ~w;
    bool hasFF = ((inv - 0x01010101u) & ~inv & 0x80808080u) != 0;
    if (!hasFF && mCap - mPos >= 4) {
      uint32_t be = __builtin_bswap32(w);
      std::memcpy(mDst + mPos, &be, 4);
      mPos += 4;
      return true;
    }
    for (int s = 24; s >= 0; s -= 8)
      if (!PutByte(uint8_t(w >> s))) return false;
    return true;
  }

  uint64_t mAcc;
  int mBits;
  Ipp8u* mDst;
  int mCap;
  int mPos;
};

// The writer of a block that has room for its worst case: a 64-bit buffer
// emptied eight bytes at a time, and no bounds checks. 31 pending bits and a
// block of 27 + 63 * 26 + 3 * 16 + 16 bits make 220 bytes, twice that when
// every byte is stuffed.
class FastBitWriter {
 public:
  static constexpr int kRoom = 2 * 220 + 8;

  FastBitWriter(IppiEncodeHuffmanState* s, Ipp8u* dst, int pos)
      : mAcc(s->acc), mBits(s->bits), mOut(dst + pos), mDst(dst) {}

  // Up to 32 bits; bits above the pending ones may hold leftovers.
  inline bool Put(uint32_t value, int len) {
    if (mBits + len < 64) {
      mAcc = (mAcc << len) | value;
      mBits += len;
      return true;
    }
    int fit = 64 - mBits;
    int rest = len - fit;
    Emit64((mAcc << fit) | (uint64_t(value) >> rest));
    mAcc = value;
    mBits = rest;
    return true;
  }

  // Leaves fewer than 32 bits pending, as the bounded writer expects.
  void Save(IppiEncodeHuffmanState* s, int* pos) {
    if (mBits >= 32) {
      mBits -= 32;
      uint32_t w = uint32_t(mAcc >> mBits);
      for (int sh = 24; sh >= 0; sh -= 8) PutByte(uint8_t(w >> sh));
    }
    s->acc = mBits ? (mAcc & ((uint64_t(1) << mBits) - 1)) : 0;
    s->bits = mBits;
    *pos = int(mOut - mDst);
  }

 private:
  inline void PutByte(uint8_t b) {
    *mOut++ = b;
    if (b == 0xFF) *mOut++ = 0;
  }

  inline void Emit64(uint64_t w) {
    uint64_t inv = ~w;
    if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
      uint64_t be = __builtin_bswap64(w);
      std::memcpy(mOut, &be, 8);
      mOut += 8;
      return;
    }
    for (int sh = 56; sh >= 0; sh -= 8) PutByte(uint8_t(w >> sh));
  }

  uint64_t mAcc;
  int mBits;
  Ipp8u* mOut;
  Ipp8u* mDst;
};

class BitReader {
 public:
  BitReader(IppiDecodeHuffmanState* s, const Ipp8u* src, int size, int pos)
      : mAcc(s->acc), mBits(s->bits), mReal(s->realBits), mSrc(src), mSize(size), mPos(pos) {}

  // Keeps at least 57 bits buffered; false on a marker.
  inline bool Fill() {
    if (mBits <= 56 && mSize - mPos >= 8) {
      // Whole bytes at once while no 0xFF needs unstuffing.
      uint64_t w;
      std::memcpy(&w, mSrc + mPos, 8);
      uint64_t inv = ~w;
      if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
        w = __builtin_bswap64(w);
        int n = (64 - mBits) >> 3;
        mAcc |= (w >> (64 - 8 * n)) << (64 - mBits - 8 * n);
        mBits += 8 * n;
        mReal += 8 * n;
        mPos += n;
        return true;
      }
    }
    while (mBits <= 56) {
      uint64_t b;
      if (mPos < mSize) {
        b = mSrc[mPos];
        if (b == 0xFF) {
          if (mPos + 1 < mSize) {
            if (mSrc[mPos + 1] != 0) return false;
            mPos += 2;
          } else {
            mPos += 1;  // a final 0xFF without its 0x00
          }
        } else {
          mPos += 1;
        }
        mReal += 8;
      } else {
        b = 0xFF;  // virtual 1-bits past the end
      }
      mAcc |= b << (56 - mBits);
      mBits += 8;
    }
    return true;
  }

  // A symbol with its extra bits needs at most 31 bits.
  inline bool Refill() { return mBits >= 32 || Fill(); }

  inline uint32_t Peek(int n) const { return uint32_t(mAcc >> (64 - n)); }
  inline void Skip(int n) {
    mAcc <<= n;
    mBits -= n;
    mReal -= n;
  }
  inline uint32_t Get(int n) {
    if (n == 0) return 0;
    uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  bool Overrun() const { return mReal < 0; }

  // Returns the symbol, or -1 for a code that does not exist.
  inline int Decode(const IppiDecodeHuffmanSpec* t) {
    uint16_t e = t->look[Peek(IppiDecodeHuffmanSpec::kLookBits)];
    if (e) {
      Skip(e >> 8);
      return e & 0xFF;
    }
    int l = IppiDecodeHuffmanSpec::kLookBits + 1;
    int32_t code = int32_t(Peek(l));
    while (l <= 16 && code > t->maxCode[l]) {
      ++l;
      code = int32_t(Peek(l));
    }
    if (l > 16) return -1;
    Skip(l);
    return t->values[(t->valOffset[l] + code) & 0xFF];
  }

  void Save(IppiDecodeHuffmanState* s, int* pos) const {
    s->acc = mAcc;
    s->bits = mBits;
    s->realBits = mReal;
    *pos = mPos;
  }

 private:
  uint64_t mAcc;
  int mBits;
  int mReal;
  const Ipp8u* mSrc;
  int mSize;
  int mPos;
};

// Size category and extra bits of every AC value the range check lets
// through: extra << 4 | size, so one load replaces the magnitude and bit
// count that otherwise sit on each symbol's critical path.
struct AcBits {
  uint32_t v[2047];
};
constexpr AcBits MakeAcBits() {
  AcBits t{};
  for (int x = -1023; x <= 1023; ++x) {
    int a = x < 0 ? -x : x, s = 0;
    while (a >> s) ++s;
    uint32_t extra = uint32_t(x < 0 ? x - 1 : x) & ((1u << s) - 1);
    t.v[x + 1023] = extra << 4 | uint32_t(s);
  }
  return t;
}
constexpr AcBits kAcBits = MakeAcBits();

// Codes one prepared block: DC category and bits, then AC run/size symbols.
template <bool kChecked, typename Writer>
inline IppStatus CodeBlock(Writer& w, const int16_t* natural, uint64_t nonzero, int diff,
                           int dcSize, const IppiEncodeHuffmanSpec* dc,
                           const IppiEncodeHuffmanSpec* ac) {
  bool ok = true;
  uint32_t e = dc->entry[dcSize];
  if (kChecked && !e) return ippStsJPEGNoCodeErr;
  {
    uint32_t extra = uint32_t(diff < 0 ? diff - 1 : diff) & ((1u << dcSize) - 1);
    ok = w.Put(((e & 0xFFFF) << dcSize) | extra, int(e >> 16) + dcSize);
  }
  const uint32_t zrl = ac->entry[0xF0];
  int last = 0;
  while (nonzero) {
    int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    last = k;
    while (run > 15) {
      if (kChecked && !zrl) return ippStsJPEGNoCodeErr;
      ok &= w.Put(zrl & 0xFFFF, int(zrl >> 16));
      run -= 16;
    }
    uint32_t t = kAcBits.v[natural[IppJpeg::kZigZagToNatural[k]] + 1023];
    int s = int(t & 15);
    uint32_t a = ac->entry[(run << 4) | s];
    if (kChecked && !a) return ippStsJPEGNoCodeErr;
    ok &= w.Put(((a & 0xFFFF) << s) | (t >> 4), int(a >> 16) + s);
  }
  if (last != 63) {
    uint32_t eob = ac->entry[0];
    if (kChecked && !eob) return ippStsJPEGNoCodeErr;
    ok &= w.Put(eob & 0xFFFF, int(eob >> 16));
  }
  return ok ? ippStsNoErr : ippStsJPEGOutOfBufErr;
}

inline int16_t Extend(uint32_t v, int s) {
  int32_t x = int32_t(v);
  if (s && x < (1 << (s - 1))) x -= (1 << s) - 1;
  return int16_t(static_cast<uint16_t>(x));
}

}  // namespace

IppStatus ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(const Ipp8u* bits, const Ipp8u* vals,
                                                 IppiEncodeHuffmanSpec** ppSpec) {
  if (!ppSpec) return ippStsNullPtrErr;
  *ppSpec = nullptr;
  uint8_t sizes[256];
  uint16_t codes[256];
  int n = 0;
  IppStatus st = GenerateCodes(bits, vals, sizes, codes, &n);
  if (st != ippStsNoErr) return st;
  auto* spec = new (std::nothrow) IppiEncodeHuffmanSpec{};
  if (!spec) return ippStsMemAllocErr;
  for (int i = 0; i < n; ++i) {
    // A symbol listed twice keeps its first code.
    if (spec->entry[vals[i]]) continue;
    spec->entry[vals[i]] = uint32_t(codes[i]) | uint32_t(sizes[i]) << 16;
  }
  spec->completeDc = true;
  for (int sz = 0; sz <= 11; ++sz) spec->completeDc &= spec->entry[sz] != 0;
  spec->completeAc = spec->entry[0x00] && spec->entry[0xF0];
  for (int r = 0; r < 16; ++r)
    for (int sz = 1; sz <= 10; ++sz) spec->completeAc &= spec->entry[r << 4 | sz] != 0;
  *ppSpec = spec;
  return ippStsNoErr;
}

IppStatus ippiEncodeHuffmanSpecFree_JPEG_8u(IppiEncodeHuffmanSpec* spec) {
  delete spec;
  return ippStsNoErr;
}

IppStatus ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(const Ipp8u* bits, const Ipp8u* vals,
                                                 IppiDecodeHuffmanSpec** ppSpec) {
  if (!ppSpec) return ippStsNullPtrErr;
  *ppSpec = nullptr;
  uint8_t sizes[256];
  uint16_t codes[256];
  int n = 0;
  IppStatus st = GenerateCodes(bits, vals, sizes, codes, &n);
  if (st != ippStsNoErr) return st;
  auto* spec = new (std::nothrow) IppiDecodeHuffmanSpec{};
  if (!spec) return ippStsMemAllocErr;
  std::memcpy(spec->values, vals, size_t(n));
  int k = 0;
  for (int l = 1; l <= 16; ++l) {
    if (bits[l - 1]) {
      spec->valOffset[l] = k - codes[k];
      k += bits[l - 1];
      spec->maxCode[l] = codes[k - 1];
    } else {
      spec->maxCode[l] = -1;
    }
  }
  spec->maxCode[17] = 0x7FFFFFFF;
  constexpr int kLook = IppiDecodeHuffmanSpec::kLookBits;
  for (int i = 0; i < n; ++i) {
    int l = sizes[i];
    if (l > kLook) break;
    int first = codes[i] << (kLook - l);
    for (int j = 0; j < (1 << (kLook - l)); ++j)
      spec->look[first + j] = uint16_t((l << 8) | vals[i]);
  }
  for (int p = 0; p < (1 << kLook); ++p) {
    uint16_t e = spec->look[p];
    int len = e >> 8, rs = e & 0xFF, size = rs & 15;
    if (!e || size == 0 || len + size > kLook) continue;
    uint32_t bits = (uint32_t(p) >> (kLook - len - size)) & ((1u << size) - 1);
    int v = int(bits);
    if (v < (1 << (size - 1))) v -= (1 << size) - 1;
    spec->fast[p] = int32_t(uint32_t(uint16_t(int16_t(v))) << 16 | uint32_t(rs >> 4) << 8 |
                            uint32_t(len + size));
  }
  *ppSpec = spec;
  return ippStsNoErr;
}

IppStatus ippiDecodeHuffmanSpecFree_JPEG_8u(IppiDecodeHuffmanSpec* spec) {
  delete spec;
  return ippStsNoErr;
}

IppStatus ippiEncodeHuffmanStateInitAlloc_JPEG_8u(IppiEncodeHuffmanState** pp) {
  if (!pp) return ippStsNullPtrErr;
  *pp = new (std::nothrow) IppiEncodeHuffmanState{};
  return *pp ? ippStsNoErr : ippStsMemAllocErr;
}
IppStatus ippiEncodeHuffmanStateInit_JPEG_8u(IppiEncodeHuffmanState* s) {
  if (!s) return ippStsNullPtrErr;
  *s = IppiEncodeHuffmanState{};
  return ippStsNoErr;
}
IppStatus ippiEncodeHuffmanStateFree_JPEG_8u(IppiEncodeHuffmanState* s) {
  delete s;
  return ippStsNoErr;
}
IppStatus ippiDecodeHuffmanStateInitAlloc_JPEG_8u(IppiDecodeHuffmanState** pp) {
  if (!pp) return ippStsNullPtrErr;
  *pp = new (std::nothrow) IppiDecodeHuffmanState{};
  return *pp ? ippStsNoErr : ippStsMemAllocErr;
}
IppStatus ippiDecodeHuffmanStateInit_JPEG_8u(IppiDecodeHuffmanState* s) {
  if (!s) return ippStsNullPtrErr;
  *s = IppiDecodeHuffmanState{};
  return ippStsNoErr;
}
IppStatus ippiDecodeHuffmanStateFree_JPEG_8u(IppiDecodeHuffmanState* s) {
  delete s;
  return ippStsNoErr;
}

IppStatus ippiEncodeHuffman8x8_JPEG_16s1u_C1(const Ipp16s* pSrc, Ipp8u* pDst, int dstLenBytes,
                                             int* pDstCurrPos, Ipp16s* pLastDC,
                                             const IppiEncodeHuffmanSpec* dc,
                                             const IppiEncodeHuffmanSpec* ac,
                                             IppiEncodeHuffmanState* state, int bFlushState) {
  if (!pDst || !pDstCurrPos || !state) return ippStsNullPtrErr;
  if (dstLenBytes < 0 || *pDstCurrPos < 0 || *pDstCurrPos > dstLenBytes) return ippStsSizeErr;
  if (bFlushState) {
    BitWriter w(state, pDst, dstLenBytes, *pDstCurrPos);
    bool ok = w.Flush();
    w.Save(state, pDstCurrPos);
    state->acc = 0;
    state->bits = 0;
    return ok ? ippStsNoErr : ippStsJPEGOutOfBufErr;
  }
  if (!pSrc || !pLastDC || !dc || !ac) return ippStsNullPtrErr;

  // Zig-zag, non-zero bitmap and range check before anything is written.
  uint64_t nonzero = 0;
  int maxAc = gPrepare(pSrc, &nonzero);
  int diff = int(pSrc[0]) - int(*pLastDC);
  int dcSize = Category(diff);
  if (dcSize > 11 || maxAc > 1023) return ippStsJPEGDCTRangeErr;

  if (dc->completeDc && ac->completeAc && dstLenBytes - *pDstCurrPos >= FastBitWriter::kRoom) {
    FastBitWriter w(state, pDst, *pDstCurrPos);
    CodeBlock<false>(w, pSrc, nonzero, diff, dcSize, dc, ac);
    w.Save(state, pDstCurrPos);
    *pLastDC = pSrc[0];
    return ippStsNoErr;
  }
  BitWriter w(state, pDst, dstLenBytes, *pDstCurrPos);
  IppStatus st = (dc->completeDc && ac->completeAc)
                     ? CodeBlock<false>(w, pSrc, nonzero, diff, dcSize, dc, ac)
                     : CodeBlock<true>(w, pSrc, nonzero, diff, dcSize, dc, ac);
  if (st == ippStsJPEGNoCodeErr) return st;
  bool ok = st == ippStsNoErr;
  w.Save(state, pDstCurrPos);
  if (!ok) return ippStsJPEGOutOfBufErr;
  *pLastDC = pSrc[0];
  return ippStsNoErr;
}

IppStatus ippiDecodeHuffman8x8_JPEG_1u16s_C1(const Ipp8u* pSrc, int srcLenBytes, int* pSrcCurrPos,
                                             Ipp16s* pDst, Ipp16s* pLastDC,
                                             const IppiDecodeHuffmanSpec* dc,
                                             const IppiDecodeHuffmanSpec* ac,
                                             IppiDecodeHuffmanState* state) {
  if (!pSrcCurrPos || !pDst || !pLastDC || !dc || !ac || !state) return ippStsNullPtrErr;
  if (srcLenBytes < 0 || *pSrcCurrPos < 0 || *pSrcCurrPos > srcLenBytes) return ippStsSizeErr;
  if (!pSrc && srcLenBytes > 0) return ippStsNullPtrErr;
  {
    // Spelled out: as a loop the compiler makes it a string store, slow to start.
    const __m128i z = _mm_setzero_si128();
    __m128i* d = reinterpret_cast<__m128i*>(pDst);
    _mm_storeu_si128(d + 0, z);
    _mm_storeu_si128(d + 1, z);
    _mm_storeu_si128(d + 2, z);
    _mm_storeu_si128(d + 3, z);
    _mm_storeu_si128(d + 4, z);
    _mm_storeu_si128(d + 5, z);
    _mm_storeu_si128(d + 6, z);
    _mm_storeu_si128(d + 7, z);
  }
  BitReader r(state, pSrc, srcLenBytes, *pSrcCurrPos);
  IppStatus st = ippStsNoErr;
  do {
    if (!r.Refill()) {
      st = ippStsJPEGMarkerErr;
      break;
    }
    int16_t diff;
    // A DC symbol s is run 0 / size s, so the same combined lookahead serves.
    if (int32_t f = dc->fast[r.Peek(IppiDecodeHuffmanSpec::kLookBits)]; f && !(f & 0xFF00)) {
      r.Skip(f & 0xFF);
      diff = int16_t(f >> 16);
    } else {
      int s = r.Decode(dc);
      if (s < 0 || s > 15) {
        st = ippStsJPEGBadCodeErr;
        break;
      }
      diff = Extend(r.Get(s), s);
    }
    int16_t dcValue = int16_t(static_cast<uint16_t>(uint16_t(*pLastDC) + uint16_t(diff)));
    pDst[0] = dcValue;
    for (int k = 1; k < 64;) {
      if (!r.Refill()) {
        st = ippStsJPEGMarkerErr;
        break;
      }
      if (int32_t f = ac->fast[r.Peek(IppiDecodeHuffmanSpec::kLookBits)]) {
        r.Skip(f & 0xFF);
        k += (f >> 8) & 0xFF;
        if (k > 63) {
          st = ippStsJPEGBadCodeErr;
          break;
        }
        pDst[IppJpeg::kZigZagToNatural[k]] = int16_t(f >> 16);
        ++k;
        continue;
      }
      int rs = r.Decode(ac);
      if (rs < 0) {
        st = ippStsJPEGBadCodeErr;
        break;
      }
      int run = rs >> 4, size = rs & 15;
      if (size) {
        k += run;
        if (k > 63) {
          st = ippStsJPEGBadCodeErr;
          break;
        }
        pDst[IppJpeg::kZigZagToNatural[k]] = Extend(r.Get(size), size);
        ++k;
      } else if (run == 15) {
        k += 16;
        if (k > 64) {
          st = ippStsJPEGBadCodeErr;
          break;
        }
      } else {
        break;  // end of block
      }
    }
    if (st == ippStsNoErr && r.Overrun()) st = ippStsJPEGTruncatedErr;
    if (st == ippStsNoErr) *pLastDC = dcValue;
  } while (false);
  r.Save(state, pSrcCurrPos);
  return st;
}
