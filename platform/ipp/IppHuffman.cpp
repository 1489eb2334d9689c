#include "ipp/IppHuffman.h"

#include <cstring>
#include <new>

#include "ipp/IppJpegTables.h"

struct IppiEncodeHuffmanSpec {
  // Code in the low bits and its length, per symbol; length 0: no code.
  uint16_t code[256];
  uint8_t length[256];
};

struct IppiDecodeHuffmanSpec {
  static constexpr int kLookBits = 9;
  // (length << 8) | symbol for every 9-bit prefix of a code of up to 9 bits; 0: longer.
  uint16_t look[1 << kLookBits];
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

class BitReader {
 public:
  BitReader(IppiDecodeHuffmanState* s, const Ipp8u* src, int size, int pos)
      : mAcc(s->acc), mBits(s->bits), mReal(s->realBits), mSrc(src), mSize(size), mPos(pos) {}

  // Keeps at least 57 bits buffered; false on a marker.
  inline bool Fill() {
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
    if (spec->length[vals[i]]) continue;
    spec->code[vals[i]] = codes[i];
    spec->length[vals[i]] = sizes[i];
  }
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
  int16_t zz[64];
  uint64_t nonzero = 0;
  int maxAc = 0;
  for (int k = 1; k < 64; ++k) {
    int16_t v = pSrc[IppJpeg::kZigZagToNatural[k]];
    zz[k] = v;
    int a = v < 0 ? -int(v) : v;
    maxAc = a > maxAc ? a : maxAc;
    nonzero |= uint64_t(v != 0) << k;
  }
  int diff = int(pSrc[0]) - int(*pLastDC);
  int dcSize = Category(diff);
  if (dcSize > 11 || maxAc > 1023) return ippStsJPEGDCTRangeErr;

  BitWriter w(state, pDst, dstLenBytes, *pDstCurrPos);
  bool ok = true;
  if (!dc->length[dcSize]) return ippStsJPEGNoCodeErr;
  {
    uint32_t extra = uint32_t(diff < 0 ? diff - 1 : diff) & ((1u << dcSize) - 1);
    ok = w.Put((uint32_t(dc->code[dcSize]) << dcSize) | extra, dc->length[dcSize] + dcSize);
  }
  int last = 0;
  while (ok && nonzero) {
    int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    while (run > 15 && ok) {
      if (!ac->length[0xF0]) return ippStsJPEGNoCodeErr;
      ok = w.Put(ac->code[0xF0], ac->length[0xF0]);
      run -= 16;
    }
    int v = zz[k];
    int s = Category(v);
    int sym = (run << 4) | s;
    if (!ac->length[sym]) return ippStsJPEGNoCodeErr;
    uint32_t extra = uint32_t(v < 0 ? v - 1 : v) & ((1u << s) - 1);
    if (ok) ok = w.Put((uint32_t(ac->code[sym]) << s) | extra, ac->length[sym] + s);
    last = k;
  }
  if (ok && last != 63) {
    if (!ac->length[0]) return ippStsJPEGNoCodeErr;
    ok = w.Put(ac->code[0], ac->length[0]);
  }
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
  std::memset(pDst, 0, 64 * sizeof(Ipp16s));
  BitReader r(state, pSrc, srcLenBytes, *pSrcCurrPos);
  IppStatus st = ippStsNoErr;
  do {
    if (!r.Fill()) {
      st = ippStsJPEGMarkerErr;
      break;
    }
    int s = r.Decode(dc);
    if (s < 0 || s > 15) {
      st = ippStsJPEGBadCodeErr;
      break;
    }
    int16_t diff = Extend(r.Get(s), s);
    int16_t dcValue = int16_t(static_cast<uint16_t>(uint16_t(*pLastDC) + uint16_t(diff)));
    pDst[0] = dcValue;
    for (int k = 1; k < 64;) {
      if (!r.Fill()) {
        st = ippStsJPEGMarkerErr;
        break;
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
