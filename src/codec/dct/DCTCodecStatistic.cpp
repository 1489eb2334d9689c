// The size model of the DCT codec: coded bytes per quality from measured
// ratio tables, for choosing a quality or a resolution for a byte budget.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/dct/DCTCodec.h"
#include "codec/dct/DCTRatioTables.h"
#include "moxcore/debug/Assert.h"

namespace DCTCodec {
namespace {
using namespace RatioTables;

const uint16_t* Row(int component, int row) {
  switch (component) {
    case 0:
      return kAlpha[row];
    case 1:
      return kLuma[row];
    default:
      return kChroma[row];
  }
}

bool BitsPerPixel(int format, int bpp[3]) {
  static const int kBpp[4][3] = {{0, 8, 4}, {0, 8, 8}, {0, 8, 16}, {8, 8, 4}};
  if (format < 0 || format > 3) return false;
  std::memcpy(bpp, kBpp[format], sizeof kBpp[format]);
  return true;
}

// Raw bits in 64 bits: a 32-bit product overflows for large 16-bit pictures.
int64_t RawBits(int bpp, int width, int height) { return int64_t(bpp) * width * height; }

int64_t EstimateOne(uint16_t entry, int64_t rawBits) {
  return (int64_t(entry) + 1) * rawBits / 65536;
}

// Table-only estimate in bytes at index i, from the middle class of each table.
int64_t TableEstimateBytes(const int bpp[3], int width, int height, int i) {
  const int rows[3] = {0, 3, 3};
  int64_t bits = 0;
  for (int c = 0; c < 3; ++c)
    if (bpp[c]) bits += EstimateOne(Row(c, rows[c])[i], RawBits(bpp[c], width, height));
  return bits / 8;
}

bool ZeroSize(int target, int width, int height, const char* method) {
  return !MOX_ASSERT(target != 0 && width != 0 && height != 0, "API usage error: zero size",
                     method);
}
}  // namespace

Olm::Result Codec::EstimateQuality(int target, int width, int height, int format, int* quality) {
  if (ZeroSize(target, width, height, "DCTCodec::Codec::EstimateQuality"))
    return Olm::kResultFailure;
  int bpp[3];
  if (!BitsPerPixel(format, bpp)) return Olm::kResultFailure;
  int s = *quality - 1;
  s = s < 0 ? 0 : (s > 99 ? 99 : s);
  if (s <= 1) {
    *quality = s + 1;
    return Olm::kSuccess;
  }
  int i = s;
  for (; i >= 2; --i)
    if (TableEstimateBytes(bpp, width, height, i) < target) break;
  *quality = i >= 2 ? i + 1 : 2;
  return Olm::kSuccess;
}

Olm::Result Codec::EstimateQuality(int target, int width, int height, int format,
                                   const int coded[3], int quality[3]) {
  if (ZeroSize(target, width, height, "DCTCodec::Codec::EstimateQuality"))
    return Olm::kResultFailure;
  int bpp[3];
  if (!BitsPerPixel(format, bpp)) return Olm::kResultFailure;
  int above[3] = {}, below[3] = {};
  float wAbove[3] = {}, wBelow[3] = {};
  for (int c = 0; c < 3; ++c) {
    quality[c] = quality[c] < 1 ? 1 : (quality[c] > 100 ? 100 : quality[c]);
    if (!bpp[c]) continue;
    int i = quality[c] - 1;
    int64_t raw = RawBits(bpp[c], width, height);
    int64_t m = raw > 0 ? int64_t(coded[c] < 0 ? 0 : coded[c]) * (int64_t(1) << 19) / raw : 0;
    int a = -1, b = -1;
    int64_t bestA = 0, bestB = 0;
    for (int row = 0; row < kRowCount[c]; ++row) {
      int64_t d = int64_t(Row(c, row)[i]) - m;
      if (d >= 0 && d <= 65535 && (a < 0 || d < bestA)) a = row, bestA = d;
      if (d <= 0 && d >= -65535 && (b < 0 || d > bestB)) b = row, bestB = d;
    }
    if (a < 0 && b < 0) return Olm::kResultFailure;
    if (a < 0) a = b;
    if (b < 0) b = a;
    above[c] = a;
    below[c] = b;
    int64_t ea = Row(c, a)[i], eb = Row(c, b)[i];
    if (ea > m && m > eb) {
      wBelow[c] = float(ea - m) / float(ea - eb);
      wAbove[c] = 1.0f - wBelow[c];
    } else {
      wAbove[c] = ea ? float(m) / float(ea) : 0.0f;
      wBelow[c] = 0.0f;
    }
  }
  // Each pass lowers every component that can still go down and estimates
  // with the entry of the quality it leaves (index q - 1), so the answer lands
  // one step below the highest quality that fits: the safe side of a budget.
  for (;;) {
    bool lowered = false;
    int64_t bits = 0;
    for (int c = 0; c < 3; ++c) {
      if (!bpp[c] || quality[c] <= 1) continue;
      int j = quality[c] - 1;
      quality[c] -= 1;
      lowered = true;
      float ratio = float(Row(c, below[c])[j]) * wBelow[c] + float(Row(c, above[c])[j]) * wAbove[c];
      float est = (ratio + 1.0f) * (1.0f / 65536.0f) * float(RawBits(bpp[c], width, height));
      bits += int64_t(est);
    }
    if (!lowered || bits / 8 <= target) break;
  }
  return Olm::kSuccess;
}

Olm::Result Codec::EstimateResolution(int target, int* width, int* height, int format,
                                      int quality) {
  if (ZeroSize(target, *width, *height, "DCTCodec::Codec::EstimateResolution"))
    return Olm::kResultFailure;
  int bpp[3];
  if (!BitsPerPixel(format, bpp)) return Olm::kResultFailure;
  int i = quality - 1;
  i = i < 0 ? 0 : (i > 99 ? 99 : i);
  const int rows[3] = {0, 3, 3};
  int64_t bits = 0;
  for (int c = 0; c < 3; ++c)
    if (bpp[c]) bits += EstimateOne(Row(c, rows[c])[i], RawBits(bpp[c], *width, *height));
  if (bits <= 0) return Olm::kSuccess;
  // The estimate grows with the area, so each side scales by the square root.
  double factor = std::sqrt(double(target) * 8.0 / double(bits));
  *width = int(*width * factor);
  *height = int(*height * factor);
  return Olm::kSuccess;
}

Olm::Result Codec::GetPayloadStatistics(PayloadStatistics* stats, const void* stream, int size) {
  Olm::Result r = ValidateHeader(stream, size);
  if (Olm::ResultFailed(r)) return r;
  StreamHeader h;
  std::memcpy(&h, stream, sizeof h);
  *stats = PayloadStatistics{};
  int64_t w = h.width, hh = h.height;
  // 64-bit products, held at the 32-bit maximum: 2 x 65535 x 65535 does not fit.
  auto samples = [](int64_t v) { return int32_t(v > INT32_MAX ? INT32_MAX : v); };
  for (int c = 0; c < 3; ++c) stats->component[c].quality = h.quality[c];
  stats->component[0].rawSamples = h.format == kFormatYUV4420 ? samples(w * hh) : 0;
  stats->component[1].rawSamples = samples(w * hh);
  switch (h.format) {
    case kFormatYUV420:
    case kFormatYUV4420:
      stats->component[2].rawSamples = samples(2 * (w / 2) * (hh / 2));
      break;
    case kFormatYUV422:
      stats->component[2].rawSamples = samples(2 * (w / 2) * hh);
      break;
    case kFormatYUV444:
      stats->component[2].rawSamples = samples(2 * w * hh);
      break;
    default:
      break;
  }
  const uint8_t* p = static_cast<const uint8_t*>(stream);
  int rows = SegmentRows(int(hh), IsFieldMode(h.interlaced, h.mbaff));
  int64_t map = h.mbaff ? FieldMapBytes(MacroblocksPerRow(int(w))) : 0;
  int64_t offset = kStreamHeaderSize;
  for (int s = 0; s < rows; ++s) {
    // A truncated or lying stream is refused instead of read past its end.
    if (offset + kSegmentHeaderSize > size) return kResultInvalidSize;
    SegmentHeader seg;
    std::memcpy(&seg, p + offset, sizeof seg);
    int64_t length = kSegmentHeaderSize + map + seg.size[0] + seg.size[1] + seg.size[2];
    if (offset + length > size) return kResultInvalidSize;
    for (int c = 0; c < 3; ++c) stats->component[c].codedBytes += seg.size[c];
    offset += length;
  }
  return Olm::kSuccess;
}

}  // namespace DCTCodec
