/*
 * Checks a JPEG XR container and its codestream headers against the format and size the caller
 * expects. CheckContainer hands the payload to Checker::Run, which locates the directory, lets
 * Entry verify and collect the tags, and compares the results with the expectation. Codestream
 * then reads the bit-packed headers of the main image and, if present, the alpha image. The first
 * mismatch ends the check and leaves its reason in why.
 */
#include "codec/jxr/ContainerCheck.h"

#include <cstring>
#include <sstream>

namespace JXRCodec {

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Bytes per value of each field type; 0 for types the format does not define.
uint32_t TypeSize(uint16_t type) {
  // Indexed by the type number: 3 is a two-byte SHORT, 4 a four-byte LONG, 5 an eight-byte
  // RATIONAL.
  static constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < sizeof kSizes ? kSizes[type] : 0;
}

enum : uint16_t {
  kPixelFormat = 0xBC01,
  kTransformation = 0xBC02,
  kImageType = 0xBC04,
  kWidth = 0xBC80,
  kHeight = 0xBC81,
  kWidthResolution = 0xBC82,
  kHeightResolution = 0xBC83,
  kImageOffset = 0xBCC0,
  kImageBytes = 0xBCC1,
  kAlphaOffset = 0xBCC2,
  kAlphaBytes = 0xBCC3,
  kImageDiscard = 0xBCC4,
  kAlphaDiscard = 0xBCC5,
};

// Reads bit fields from the highest bit of a byte downwards: 0x12 yields 1 and then 2 for two
// four-bit fields.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : mP(p), mN(n) {}
  // On running out of data it answers false and leaves out unwritten, so a caller must not use the
  // value then. count may be at most 32 without losing bits.
  bool Take(uint32_t count, uint32_t* out) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; ++i, ++mAt) {
      if (mAt / 8 >= mN) return false;
      v = v << 1 | ((mP[mAt / 8] >> (7 - mAt % 8)) & 1);
    }
    *out = v;
    return true;
  }
  // Rounds up to a byte boundary: bit 13 becomes 16, while 16 stays.
  void Align() { mAt = (mAt + 7) & ~size_t(7); }

 private:
  const uint8_t* mP;
  size_t mN;
  size_t mAt = 0;
};

// Keeps pointers to the payload and a reference to the expectation, so both have to outlive it.
// mSeen and the collected values are not reset, so one object serves one Run.
class Checker {
 public:
  Checker(const uint8_t* d, size_t n, const ContainerExpectation& e) : mD(d), mN(n), mE(e) {}
  bool Run();
  std::string why;

 private:
  bool Fail(const std::string& s) {
    why = s;
    return false;
  }
  bool Entry(const uint8_t* e);
  bool Codestream(uint64_t offset, uint64_t bytes, uint32_t outputFormat, uint32_t planeFormat);

  const uint8_t* mD;
  size_t mN;
  const ContainerExpectation& mE;
  uint32_t mSeen = 0;  // one bit per known tag
  uint64_t mWidth = 0, mHeight = 0, mImageOffset = 0, mImageBytes = 0;
  uint64_t mAlphaOffset = 0, mAlphaBytes = 0;
  uint8_t mGuid[16] = {};
};

// The place in this list is the tag's bit number in mSeen, which has room for 32 tags.
int KnownIndex(uint16_t tag) {
  static constexpr uint16_t kKnown[] = {
      kPixelFormat,     kTransformation,   kImageType,   kWidth,      kHeight,
      kWidthResolution, kHeightResolution, kImageOffset, kImageBytes, kAlphaOffset,
      kAlphaBytes,      kImageDiscard,     kAlphaDiscard};
  for (int i = 0; i < int(sizeof kKnown / sizeof kKnown[0]); ++i)
    if (kKnown[i] == tag) return i;
  return -1;
}

// Handles one 12-byte directory entry: tag, type, value count, and a four-byte field. An unknown
// tag is accepted, but its type and value range are checked first.
bool Checker::Entry(const uint8_t* e) {
  const uint16_t tag = Get16(e), type = Get16(e + 2);
  const uint32_t count = Get32(e + 4);
  const uint32_t unit = TypeSize(type);
  std::ostringstream name;
  name << "tag 0x" << std::hex << tag << std::dec;
  if (unit == 0) return Fail(name.str() + " has unknown type " + std::to_string(type));
  if (count == 0) return Fail(name.str() + " has no values");
  // Taken in 64 bits, since a size of 8 times a 32-bit count can exceed 32 bits.
  const uint64_t bytes = uint64_t(unit) * count;
  const uint8_t* values = e + 8;
  // Up to four bytes of values sit in the entry itself; more than that and the field is an offset.
  // One LONG is inline, three LONGs take 12 bytes elsewhere.
  if (bytes > 4) {
    const uint32_t at = Get32(e + 8);
    // The offset is tested first so that mN - at cannot wrap.
    if (at > mN || bytes > mN - at) return Fail(name.str() + " values lie outside the payload");
    values = mD + at;
  }
  const int known = KnownIndex(tag);
  if (known < 0) return true;
  // Refusing duplicates keeps a later entry from replacing a value already checked.
  if (mSeen & (1u << known)) return Fail(name.str() + " appears twice");
  mSeen |= 1u << known;

  // Integers the library reads as one SHORT or LONG.
  auto integer = [&](uint64_t* out) {
    if (count != 1 || (type != 3 && type != 4)) return false;
    *out = type == 3 ? Get16(values) : Get32(values);
    return true;
  };
  uint64_t v = 0;
  switch (tag) {
    case kPixelFormat:
      if (type != 1 || count != 16) return Fail(name.str() + " is not 16 bytes");
      std::memcpy(mGuid, values, 16);
      return true;
    case kTransformation:
      if (!integer(&v) || v >= 8) return Fail(name.str() + " is no orientation");
      return true;
    case kImageType:
      if (!integer(&v) || v >= 4) return Fail(name.str() + " is no image type");
      return true;
    case kWidth:
    case kHeight:
      if (!integer(&v) || v == 0) return Fail(name.str() + " is no image size");
      (tag == kWidth ? mWidth : mHeight) = v;
      return true;
    case kWidthResolution:
    case kHeightResolution:
      // FLOAT, DOUBLE or RATIONAL is accepted; the number itself is not examined.
      if (count != 1 || (type != 11 && type != 12 && type != 5))
        return Fail(name.str() + " is no resolution");
      return true;
    case kImageOffset:
    case kImageBytes:
    case kAlphaOffset:
    case kAlphaBytes:
      if (!integer(&v)) return Fail(name.str() + " is no offset or byte count");
      (tag == kImageOffset   ? mImageOffset
       : tag == kImageBytes  ? mImageBytes
       : tag == kAlphaOffset ? mAlphaOffset
                             : mAlphaBytes) = v;
      return true;
    case kImageDiscard:
    case kAlphaDiscard:
      if (count != 1 || (type != 1 && type != 3 && type != 4)) return Fail(name.str() + " bad");
      v = type == 1 ? values[0] : type == 3 ? Get16(values) : Get32(values);
      if (v >= 4) return Fail(name.str() + " discards more than the format has");
      return true;
  }
  return true;
}

// Works from the outside in: file header, directory bounds, entries, required tags, then the image
// data. Later steps read offsets that earlier ones have bounded, so the order matters.
bool Checker::Run() {
  if (mN < 8 || mD[0] != 'I' || mD[1] != 'I' || mD[2] != 0xBC || mD[3] > 1)
    return Fail("no container file header");
  const uint32_t ifd = Get32(mD + 4);
  if (ifd < 8 || ifd > mN || mN - ifd < 2) return Fail("first directory outside the payload");
  const uint32_t entries = Get16(mD + ifd);
  // The division comes first so that the subtraction after it cannot wrap. The four spare bytes
  // hold the next directory's offset: ten entries at offset 8 need 8 + 2 + 120 + 4 = 134 bytes.
  if (entries == 0 || (mN - ifd - 2) / 12 < entries || mN - ifd - 2 - 12 * entries < 4)
    return Fail("directory runs past the payload");
  for (uint32_t i = 0; i < entries; ++i)
    if (!Entry(mD + ifd + 2 + 12 * i)) return false;
  const uint32_t next = Get32(mD + ifd + 2 + 12 * entries);
  if (next != 0) return Fail("more than one image");

  const int need[] = {KnownIndex(kPixelFormat), KnownIndex(kWidth), KnownIndex(kHeight),
                      KnownIndex(kImageOffset), KnownIndex(kImageBytes)};
  for (int k : need)
    if (!(mSeen & (1u << k))) return Fail("a required tag is missing");
  const bool alphaOffset = mSeen & (1u << KnownIndex(kAlphaOffset));
  const bool alphaBytes = mSeen & (1u << KnownIndex(kAlphaBytes));
  // Alpha is optional, but its two tags have to come together.
  if (alphaOffset != alphaBytes) return Fail("alpha offset without byte count");

  uint8_t guid[16];
  static constexpr uint8_t kFamily[15] = {0x24, 0xc3, 0xdd, 0x6f, 0x03, 0x4e, 0xfe, 0x4b,
                                          0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9};
  std::memcpy(guid, kFamily, 15);
  // The expected identifier is fifteen fixed bytes plus a last byte that selects the particular
  // pixel format.
  guid[15] = mE.pixelFormatLastByte;
  if (std::memcmp(guid, mGuid, 16) != 0) return Fail("pixel format differs from the header");
  if (mWidth != mE.width || mHeight != mE.height) return Fail("size differs from the header");
  if (mImageBytes == 0 || mImageOffset > mN || mImageBytes > mN - mImageOffset)
    return Fail("image outside the payload");
  // The library's writer records the alpha image's byte count as if it ran to
  // the end of the file from offset 0, so only its offset is held to the payload.
  if (alphaOffset && (mAlphaOffset > mN || mAlphaBytes > mN))
    return Fail("alpha image outside the payload");
  if (!Codestream(mImageOffset, mImageBytes, mE.outputColourFormat, mE.internalFormat))
    return false;
  // The alpha image is a one-channel codestream of the same size.
  if (alphaOffset && !Codestream(mAlphaOffset, mN - mAlphaOffset, 0, 0))
    return Fail("alpha image: " + why);
  return true;
}

// Reads the codestream's fields strictly in stored order, as each Take starts where the previous
// one ended. bytes bounds the reader, so a truncated header fails in Take.
bool Checker::Codestream(uint64_t offset, uint64_t bytes, uint32_t outputFormat,
                         uint32_t planeFormat) {
  Bits b(mD + offset, size_t(bytes));
  static constexpr char kSignature[8] = {'W', 'M', 'P', 'H', 'O', 'T', 'O', 0};
  if (bytes < 8 || std::memcmp(mD + offset, kSignature, 8) != 0)
    return Fail("codestream signature missing");
  uint32_t skip, version, tiling, overlap, shortHeader, windowing, reserved, alphaPlane, outFormat,
      outDepth;
  // These two cannot fail, because at least eight bytes were required above.
  b.Take(32, &skip), b.Take(32, &skip);  // signature
  if (!b.Take(4, &version) || !b.Take(4, &skip) || !b.Take(1, &tiling) || !b.Take(5, &skip) ||
      !b.Take(2, &overlap) || !b.Take(1, &shortHeader) || !b.Take(1, &skip) ||
      !b.Take(1, &windowing) || !b.Take(1, &skip) || !b.Take(1, &reserved) || !b.Take(2, &skip) ||
      !b.Take(1, &alphaPlane) || !b.Take(4, &outFormat) || !b.Take(4, &outDepth))
    return Fail("codestream header truncated");
  (void)skip;
  if (version != 1) return Fail("codestream version " + std::to_string(version));
  if (overlap == 3 || reserved != 0) return Fail("reserved overlap mode or flag");
  // Alpha travels as the container's alpha image; the reader fails an
  // assertion on a plane it was not told of.
  if (alphaPlane) return Fail("alpha plane inside the codestream");
  if (outFormat != outputFormat || outDepth != 1)
    return Fail("codestream output format differs from the pixel format");
  // The short header form halves the size fields to 16 bits and the tile fields to 8.
  const uint32_t sizeBits = shortHeader ? 16 : 32;
  // Sizes are stored minus one, so 1920 appears as 1919. The addition below is done in 64 bits,
  // where 0xFFFFFFFF does not wrap to 0.
  uint32_t w1, h1;
  if (!b.Take(sizeBits, &w1) || !b.Take(sizeBits, &h1)) return Fail("codestream size truncated");
  // The library fills buffers sized from the container with the codestream's image.
  if (uint64_t(w1) + 1 != mWidth || uint64_t(h1) + 1 != mHeight)
    return Fail("codestream size differs from the container");
  if (tiling) {
    // Rounded up to whole 16-pixel macroblocks: 1920x1080 has 120 columns and 68 rows.
    const uint32_t mbCols = uint32_t((mWidth + 15) / 16), mbRows = uint32_t((mHeight + 15) / 16);
    uint32_t cols1, rows1;
    if (!b.Take(12, &cols1) || !b.Take(12, &rows1)) return Fail("tiling truncated");
    // Tile counts are stored minus one too, so a value equal to the macroblock count already means
    // one tile too many.
    if (cols1 >= mbCols || rows1 >= mbRows) return Fail("more tiles than macroblocks");
    const uint32_t tileBits = shortHeader ? 8 : 16;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < cols1; ++i) {
      uint32_t t;
      if (!b.Take(tileBits, &t)) return Fail("tiling truncated");
      if (t == 0) return Fail("empty tile column");
      sum += t;
    }
    // The last tile's width is not stored but is whatever remains, so the sum has to stay below
    // the total. Of 120 columns, three stored widths of 30 leave 30 for the fourth; a sum of 120
    // would leave none.
    if (cols1 && sum >= mbCols) return Fail("tile columns exceed the image");
    sum = 0;
    for (uint32_t i = 0; i < rows1; ++i) {
      uint32_t t;
      if (!b.Take(tileBits, &t)) return Fail("tiling truncated");
      if (t == 0) return Fail("empty tile row");
      sum += t;
    }
    if (rows1 && sum >= mbRows) return Fail("tile rows exceed the image");
  }
  if (windowing) return Fail("windowed codestream");
  // The plane header starts on a byte boundary.
  b.Align();
  uint32_t format, bands;
  if (!b.Take(3, &format) || !b.Take(1, &skip) || !b.Take(4, &bands))
    return Fail("plane header truncated");
  if (format != planeFormat) return Fail("plane colour format differs from the pixel format");
  if (bands > 3) return Fail("reserved band presence");
  return true;
}

}  // namespace

// why may be null and is written only on failure. A null payload is caught here because Run tests
// the length alone before reading.
bool CheckContainer(const uint8_t* data, size_t size, const ContainerExpectation& expect,
                    std::string* why) {
  if (!data) {
    if (why) *why = "no payload";
    return false;
  }
  Checker c(data, size, expect);
  const bool ok = c.Run();
  if (!ok && why) *why = c.why;
  return ok;
}

}  // namespace JXRCodec
