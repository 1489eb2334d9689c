// Plain references of the macroblock transfer, resampling and edge kernels.
#include <cstring>

#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/KernelMath.h"
#include "codec/dct/kernels/MCULayout.h"

namespace DCTCodec {
namespace {
using namespace KernelMath;
using namespace MCULayout;

// Loaders turn rows of packed or planar 8-bit pixels into 16-bit samples centred on zero in the
// MCU layout, and the stores clamp such samples and add 128 back. The 4:2:0 loaders fill one
// chroma row per complete pair of lines; the 4:2:0 stores to V-U-Y-A bring chroma back to full
// size by repetition or by a 3:1 filter. Other kernels blend chroma bytes across a seam between
// pixels, or rotate MCU columns. No state is shared: pointers, strides and a row count come in as
// arguments, and the install function at the end puts the kernels in a KernelSet.
inline int Avg(int p, int q) { return (p + q + 1) >> 1; }

// 2x2 chroma of byte `c` of 4-byte pixels: vertical averages first.
inline int Chroma2x2(const uint8_t* top, const uint8_t* bottom, int c) {
  // Both averaging steps round up, so their order affects the result. With top samples 0, 1 and
  // bottom samples 0, 3 the columns give 0 and 2, then 1; averaging the rows first would give 1
  // and 2, then 2.
  int a = Avg(top[c], bottom[c]);
  int b = Avg(top[4 + c], bottom[4 + c]);
  return Avg(a, b) - 128;
}

void LoadVUYAChroma420(int16_t* first, int16_t* second, const uint8_t* f, int32_t stride,
                       int rows) {
  // An unpaired last line adds no chroma: with 15 rows, chroma rows 0 to 6 are written and row 7
  // keeps its old contents.
  for (int j = 0; j < rows / 2; ++j) {
    // The offset is widened to 64 bits before multiplying, and a negative stride simply walks
    // towards lower addresses.
    const uint8_t* top = f + int64_t(2 * j) * stride;
    const uint8_t* bottom = top + stride;
    for (int i = 0; i < 8; ++i) {
      first[8 * j + i] = int16_t(Chroma2x2(top + 8 * i, bottom + 8 * i, 0));
      second[8 * j + i] = int16_t(Chroma2x2(top + 8 * i, bottom + 8 * i, 1));
    }
  }
}

// Picks one channel by its byte position within the pixel. Plane rows from `rows` onwards are not
// touched.
void LoadPlane16FromVUYA(int16_t* plane, const uint8_t* f, int32_t stride, int rows, int byte) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = f + int64_t(y) * stride;
    for (int x = 0; x < 16; ++x) plane[Plane16(x, y)] = int16_t(p[4 * x + byte] - 128);
  }
}

// Luma has its own pointer, while chroma is placed at fixed offsets from `base`, so the two may
// lie in different buffers.
void Load420FromVUYA(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                     const int32_t* stride, int rows) {
  LoadPlane16FromVUYA(luma, *frame, *stride, rows, 2);
  LoadVUYAChroma420(base + k420Chroma0, base + k420Chroma1, *frame, *stride, rows);
}

// Alpha takes the first plane and luma the second, both addressed from `mcu`; just the chroma goes
// through `base`.
void Load4420FromVUYA(int16_t* mcu, int16_t* base, const uint8_t* const* frame,
                      const int32_t* stride, int rows) {
  LoadPlane16FromVUYA(mcu, *frame, *stride, rows, 3);
  LoadPlane16FromVUYA(mcu + k4420Luma, *frame, *stride, rows, 2);
  LoadVUYAChroma420(base + k4420Chroma0, base + k4420Chroma1, *frame, *stride, rows);
}

// Chroma is copied at full resolution, so an uneven row count needs no special case. The unnamed
// parameter keeps the signature of the other V-U-Y-A loaders.
void Load444FromVUYA(int16_t* mcu, int16_t*, const uint8_t* const* frame, const int32_t* stride,
                     int rows) {
  LoadPlane16FromVUYA(mcu, *frame, *stride, rows, 2);
  LoadPlane16FromVUYA(mcu + k444Chroma0, *frame, *stride, rows, 0);
  LoadPlane16FromVUYA(mcu + k444Chroma1, *frame, *stride, rows, 1);
}

void Load422FromPacked(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                       const int32_t* stride, int rows) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = *frame + int64_t(y) * *stride;
    // A 4-byte group covers two pixels: luma in bytes 1 and 3, their shared chroma in bytes 0 and
    // 2.
    for (int g = 0; g < 8; ++g) {
      luma[Plane16(2 * g, y)] = int16_t(p[4 * g + 1] - 128);
      luma[Plane16(2 * g + 1, y)] = int16_t(p[4 * g + 3] - 128);
      base[k422Chroma0 + 8 * y + g] = int16_t(p[4 * g] - 128);
      base[k422Chroma1 + 8 * y + g] = int16_t(p[4 * g + 2] - 128);
    }
  }
}

void Load420FromPacked(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                       const int32_t* stride, int rows) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = *frame + int64_t(y) * *stride;
    for (int g = 0; g < 8; ++g) {
      luma[Plane16(2 * g, y)] = int16_t(p[4 * g + 1] - 128);
      luma[Plane16(2 * g + 1, y)] = int16_t(p[4 * g + 3] - 128);
    }
  }
  // The source is already halved horizontally, so one vertical average per sample is enough.
  for (int j = 0; j < rows / 2; ++j) {
    const uint8_t* top = *frame + int64_t(2 * j) * *stride;
    const uint8_t* bottom = top + *stride;
    for (int g = 0; g < 8; ++g) {
      // Byte 2 feeds the first chroma plane and byte 0 the second, the reverse of
      // Load422FromPacked. The SSSE3 variant must keep the same crossing.
      base[k420Chroma0 + 8 * j + g] = int16_t(Avg(top[4 * g + 2], bottom[4 * g + 2]) - 128);
      base[k420Chroma1 + 8 * j + g] = int16_t(Avg(top[4 * g], bottom[4 * g]) - 128);
    }
  }
}

void Load420FromBGRA(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                     const int32_t* stride, int rows) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = *frame + int64_t(y) * *stride;
    for (int x = 0; x < 16; ++x) {
      int32_t B = p[4 * x], G = p[4 * x + 1], R = p[4 * x + 2];
      // The weights are in 1/32768 units and 16384 rounds to nearest. They add up to 32769, yet
      // white still gives 255 before the offset and hence 127, while black gives -128.
      luma[Plane16(x, y)] = Sat16(((3736 * B + 19235 * G + 9798 * R + 16384) >> 15) - 128);
    }
  }
  for (int j = 0; j < rows / 2; ++j) {
    for (int i = 0; i < 8; ++i) {
      int32_t cb = 0, cr = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = *frame + int64_t(2 * j + dy) * *stride + 4 * (2 * i + dx);
          int32_t B = p[0], G = p[1], R = p[2];
          // Both weight sets, one for the left and one for the right column, sum to zero, so a
          // grey pixel adds exactly nothing. The same holds for the `cr` weights.
          cb += dx == 0 ? 16384 * B - 10856 * G - 5528 * R : 16384 * B - 10855 * G - 5529 * R;
          cr += -2664 * B - 13720 * G + 16384 * R;
        }
      // The shift removes 15 fraction bits plus 2 for the sum over four pixels, and rounds down.
      // Four pure blue pixels sum to 16711680, which is 127.5 after scaling and is stored as 127.
      base[k420Chroma0 + 8 * j + i] = Sat16(cb >> 17);
      base[k420Chroma1 + 8 * j + i] = Sat16(cr >> 17);
    }
  }
}

void Load420FromPlanar(int16_t* luma, int16_t* base, const uint8_t* const* planes,
                       const int32_t* strides, int rows) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = planes[0] + int64_t(y) * strides[0];
    for (int x = 0; x < 16; ++x) luma[Plane16(x, y)] = int16_t(p[x] - 128);
  }
  // The chroma planes are already subsampled, so row j is copied directly, using the plane's own
  // stride.
  for (int j = 0; j < rows / 2; ++j) {
    const uint8_t* u = planes[1] + int64_t(j) * strides[1];
    const uint8_t* v = planes[2] + int64_t(j) * strides[2];
    for (int i = 0; i < 8; ++i) {
      base[k420Chroma0 + 8 * j + i] = int16_t(u[i] - 128);
      base[k420Chroma1 + 8 * j + i] = int16_t(v[i] - 128);
    }
  }
}

// `chroma` points at the first chroma plane itself, not at the start of the MCU; the second plane
// follows 64 values later.
void Store420ToPlanarRows(int rows, const int16_t* luma, const int16_t* chroma,
                          uint8_t* const* planes, const int32_t* strides, bool lastChroma) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* p = planes[0] + int64_t(y) * strides[0];
    for (int x = 0; x < 16; ++x) p[x] = ClampToByte(luma[Plane16(x, y)]);
  }
  // With 5 rows this yields 3 chroma rows when `lastChroma` is set and 2 otherwise, so the caller
  // decides whether the half-covered chroma row is written.
  int chromaRows = rows / 2 + ((rows & 1) && lastChroma ? 1 : 0);
  for (int j = 0; j < chromaRows; ++j) {
    uint8_t* u = planes[1] + int64_t(j) * strides[1];
    uint8_t* v = planes[2] + int64_t(j) * strides[2];
    for (int i = 0; i < 8; ++i) {
      u[i] = ClampToByte(chroma[8 * j + i]);
      v[i] = ClampToByte(chroma[64 + 8 * j + i]);
    }
  }
}

// Unlike the 4:2:0 stores, this one takes `base` as the origin for the 4:2:2 chroma offsets.
void Store422ToPacked(int rows, const int16_t* luma, const int16_t* base, uint8_t* frame,
                      int32_t stride) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* p = frame + int64_t(y) * stride;
    for (int g = 0; g < 8; ++g) {
      p[4 * g] = ClampToByte(base[k422Chroma0 + 8 * y + g]);
      p[4 * g + 1] = ClampToByte(luma[Plane16(2 * g, y)]);
      p[4 * g + 2] = ClampToByte(base[k422Chroma1 + 8 * y + g]);
      p[4 * g + 3] = ClampToByte(luma[Plane16(2 * g + 1, y)]);
    }
  }
}

void Store444ToVUYA(int rows, const int16_t* mcu, uint8_t* frame, int32_t stride) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* p = frame + int64_t(y) * stride;
    for (int x = 0; x < 16; ++x) {
      int k = Plane16(x, y);
      p[4 * x] = ClampToByte(mcu[k444Chroma0 + k]);
      p[4 * x + 1] = ClampToByte(mcu[k444Chroma1 + k]);
      p[4 * x + 2] = ClampToByte(mcu[k]);
      // The fourth byte is zero here, whereas the 4:2:0 stores write 255 when there is no alpha
      // plane.
      p[4 * x + 3] = 0;
    }
  }
}

void StoreVUYARepeat(int rows, const int16_t* alpha, const int16_t* luma, const int16_t* chroma,
                     uint8_t* frame, int32_t stride) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* p = frame + int64_t(y) * stride;
    for (int x = 0; x < 16; ++x) {
      // A chroma sample covers a 2x2 block: pixel (5, 3) reads index 8 * 1 + 2 = 10. An unpaired
      // last line still reads chroma row `rows / 2`.
      int c = 8 * (y / 2) + x / 2;
      p[4 * x] = ClampToByte(chroma[c]);
      p[4 * x + 1] = ClampToByte(chroma[64 + c]);
      p[4 * x + 2] = ClampToByte(luma[Plane16(x, y)]);
      p[4 * x + 3] = alpha ? ClampToByte(alpha[Plane16(x, y)]) : 255;
    }
  }
}

// Passes null for alpha whatever the caller supplies, which makes the fourth byte 255.
void Store420ToVUYA(int rows, const int16_t*, const int16_t* luma, const int16_t* chroma,
                    uint8_t* const* frame, const int32_t* stride) {
  StoreVUYARepeat(rows, nullptr, luma, chroma, *frame, *stride);
}
void Store4420ToVUYA(int rows, const int16_t* alpha, const int16_t* luma, const int16_t* chroma,
                     uint8_t* const* frame, const int32_t* stride) {
  StoreVUYARepeat(rows, alpha, luma, chroma, *frame, *stride);
}

// Both rows are read before anything is written, so `out` may overlay them.
void InterpolateRowsPlain(const int16_t* a, const int16_t* b, int16_t* out) {
  int16_t in[2][8];
  std::memcpy(in[0], a, sizeof in[0]);
  std::memcpy(in[1], b, sizeof in[1]);
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 8; ++i) {
      const int16_t* c = in[r];
      // Edge columns use themselves as the missing neighbour, so a flat row stays flat at four
      // times its value.
      int prev = i == 0 ? 0 : i - 1, next = i == 7 ? 7 : i + 1;
      // The first 16 outputs are the even columns of both rows, the next 16 the odd ones. For a
      // row starting 10, 20, columns 0, 1 and 2 become 40, 50 and 70.
      out[8 * r + i] = Wrap16(3 * c[i] + c[prev]);
      out[16 + 8 * r + i] = Wrap16(3 * c[i] + c[next]);
    }
}

// The smooth 3:1 upsampling of one 8x8 chroma plane into `rows` rows of 16.
void SmoothUpsample(const int16_t* c, int rows, int16_t out[16][16]) {
  // Holds the horizontal stage, still scaled by 4. All eight chroma rows are read here, even when
  // `rows` is small.
  int16_t H[8][16];
  for (int j = 0; j < 8; j += 2) {
    int16_t q[32];
    InterpolateRowsPlain(c + 8 * j, c + 8 * (j + 1), q);
    for (int i = 0; i < 8; ++i) {
      H[j][2 * i] = q[i];
      H[j + 1][2 * i] = q[8 + i];
      H[j][2 * i + 1] = q[16 + i];
      H[j + 1][2 * i + 1] = q[24 + i];
    }
  }
  for (int j = 0; j < rows / 2; ++j) {
    int prev = j == 0 ? 0 : j - 1;
    // The last chroma row repeats itself only if the row count is even. With 15 rows, j = 6 still
    // blends towards row 7, which the unpaired last line uses.
    int next = 2 * j < rows - 2 ? j + 1 : j;
    for (int x = 0; x < 16; ++x) {
      // Two stages of weight 4 make a factor of 16, removed by a shift that rounds down. The sum
      // wraps to 16 bits first, as 16-bit vector lanes do.
      out[2 * j][x] = int16_t(Wrap16(3 * H[j][x] + H[prev][x]) >> 4);
      out[2 * j + 1][x] = int16_t(Wrap16(3 * H[j][x] + H[next][x]) >> 4);
    }
  }
  // The unpaired line has had the horizontal stage only, so its scale is 4 and the shift is 2.
  if (rows & 1)
    for (int x = 0; x < 16; ++x) out[rows - 1][x] = int16_t(H[(rows - 1) / 2][x] >> 2);
}

void StoreVUYASmooth(int rows, const int16_t* alpha, const int16_t* luma, const int16_t* chroma,
                     uint8_t* frame, int32_t stride) {
  // The scratch arrays hold 16 lines, which is the upper limit for `rows`.
  int16_t v[16][16], u[16][16];
  SmoothUpsample(chroma, rows, v);
  SmoothUpsample(chroma + 64, rows, u);
  for (int y = 0; y < rows; ++y) {
    uint8_t* p = frame + int64_t(y) * stride;
    for (int x = 0; x < 16; ++x) {
      p[4 * x] = ClampToByte(v[y][x]);
      p[4 * x + 1] = ClampToByte(u[y][x]);
      p[4 * x + 2] = ClampToByte(luma[Plane16(x, y)]);
      p[4 * x + 3] = alpha ? ClampToByte(alpha[Plane16(x, y)]) : 255;
    }
  }
}

void Store420ToVUYASmooth(int rows, const int16_t*, const int16_t* luma, const int16_t* chroma,
                          uint8_t* const* frame, const int32_t* stride) {
  StoreVUYASmooth(rows, nullptr, luma, chroma, *frame, *stride);
}
void Store4420ToVUYASmooth(int rows, const int16_t* alpha, const int16_t* luma,
                           const int16_t* chroma, uint8_t* const* frame, const int32_t* stride) {
  StoreVUYASmooth(rows, alpha, luma, chroma, *frame, *stride);
}

inline void SmoothPair(uint8_t* a, uint8_t* b) {
  for (int c = 0; c < 2; ++c) {
    // Both values are read before either is written, because each result needs the other's
    // original. 100 and 60 become 90 and 70.
    int x = a[c], y = b[c];
    a[c] = uint8_t((3 * x + y) >> 2);
    b[c] = uint8_t((x + 3 * y) >> 2);
  }
}

// `below` is the first line under the seam; the line above it is changed as well. `count` is in
// pixels.
void SeamRows(int count, uint8_t* below, int32_t stride) {
  uint8_t* above = below - stride;
  for (int i = 0; i < count; ++i) SmoothPair(above + 4 * i, below + 4 * i);
}

// `right` is the first pixel to the right of the seam, so the 4 bytes before it on each line must
// be writable too.
void SeamColumns(int lines, uint8_t* right, int32_t stride) {
  for (int l = 0; l < lines; ++l) {
    uint8_t* p = right + int64_t(l) * stride;
    SmoothPair(p - 4, p);
  }
}

void RotateColumns(int16_t* dst, const int16_t* src, int s) {
  // Working from a copy lets `dst` and `src` be the same MCU.
  int16_t tmp[k420Values];
  std::memcpy(tmp, src, sizeof tmp);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) dst[Plane16(x, y)] = tmp[Plane16((x + s) & 15, y)];
  // Chroma moves half as far as luma: s = 4 brings luma column 4 and chroma column 2 to column 0.
  // For an odd s the half is rounded down.
  int h = s / 2;
  for (int p = 0; p < 2; ++p)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        dst[k420Chroma0 + 64 * p + 8 * y + x] = tmp[k420Chroma0 + 64 * p + 8 * y + ((x + h) & 7)];
}
}  // namespace

// Overwrites the entries it lists, so it has to run before the SSE2 and SSSE3 installers or it
// would undo their choices. It does not set `fieldBlockMask`.
void InstallPlainTransferKernels(KernelSet& s) {
  s.loadMCU420FromVUYA = Load420FromVUYA;
  s.loadMCU4420FromVUYA = Load4420FromVUYA;
  s.loadMCU444FromVUYA = Load444FromVUYA;
  s.loadMCU422FromPacked422 = Load422FromPacked;
  s.loadMCU420FromPacked422 = Load420FromPacked;
  s.loadMCU420FromBGRA = Load420FromBGRA;
  s.loadMCU420FromPlanar = Load420FromPlanar;
  s.storeMCU420ToPlanarRows = Store420ToPlanarRows;
  s.storeMCU422ToPacked422 = Store422ToPacked;
  s.storeMCU444ToVUYA = Store444ToVUYA;
  s.storeMCU420ToVUYA = Store420ToVUYA;
  s.storeMCU4420ToVUYA = Store4420ToVUYA;
  s.storeMCU420ToVUYASmooth = Store420ToVUYASmooth;
  s.storeMCU4420ToVUYASmooth = Store4420ToVUYASmooth;
  s.interpolateChromaRows = InterpolateRowsPlain;
  s.smoothChromaSeamRows = SeamRows;
  s.smoothChromaSeamColumns = SeamColumns;
  s.rotateMCUColumns = RotateColumns;
}

}  // namespace DCTCodec
