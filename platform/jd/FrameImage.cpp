// The frame image: a fixed little-endian header followed by the planes,
// tightly packed. Bytes 96 to 99 hold a constant that is no codec tag, so the
// frame-codec factory routes every image to the uncompressed codec.
#include <cstddef>
#include <cstring>

#include "gx/Gx.h"
#include "jd/Jd.h"
#include "jd/VideoFrame.h"
#include "moxcore/trace/Trace.h"

namespace Jd {

using std::ptrdiff_t;

namespace {

// Written at bytes 0 to 3 and compared on reading, before any other header field is used.
constexpr uint8_t kMagic[4] = {'Z', 'F', 'I', 'M'};
constexpr uint8_t kRawMark[4] = {'Z', 'R', 'A', 'W'};
constexpr uint32_t kVersion = 1;
// The last of three plane descriptions ends at 104 + 3 * 12 = 140, so bytes 140 to 159 are spare
// and stay zero. The first plane starts right behind the header, at 160.
constexpr uint32_t kHeaderSize = 160;

struct PlaneDesc {
  uint32_t offset, rowBytes, rows;
};

// Plane layout a format implies; false outside the table or the size limits.
bool ImpliedPlanes(uint32_t code, uint32_t w, uint32_t h, PlaneDesc planes[3], uint32_t* count,
                   uint64_t* total) {
  // Writer and reader both take their layout from here, so a change alters the image format. A
  // planar 5x3 frame rounds its half-size planes up to 3x2: the planes start at 160, 175 and 181,
  // and the total is 187.
  if (code == 0 || w == 0 || h == 0 || w > kMaxFrameDimension || h > kMaxFrameDimension)
    return false;
  uint64_t off = kHeaderSize;
  if (Gx_IsPlanar420(code)) {
    *count = 3;
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    planes[0] = {uint32_t(off), w, h};
    off += uint64_t(w) * h;
    planes[1] = {uint32_t(off), cw, ch};
    off += uint64_t(cw) * ch;
    planes[2] = {uint32_t(off), cw, ch};
    off += uint64_t(cw) * ch;
  } else {
    *count = 1;
    // Held in 64 bits so that row * h below cannot wrap before the final range check.
    uint64_t row = Gx_PixelFormatSize(code, int32_t(w), 1);
    if (row == 0) return false;
    planes[0] = {uint32_t(off), uint32_t(row), h};
    off += row * h;
  }
  *total = off;
  // No offset exceeds the total, so the narrowing casts above lost nothing whenever this returns
  // true.
  return off <= 0xFFFFFFFFu;
}

// Byte-wise shifts keep the stored order independent of the processor and need no alignment:
// 0x01020304 becomes 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before its shift; a plain p[3] of 0x80 or more, shifted by 24, would
  // overflow int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void PutRect(uint8_t* p, const Kw::Rect& r) {
  Put32(p, uint32_t(r.left));
  Put32(p + 4, uint32_t(r.top));
  Put32(p + 8, uint32_t(r.right));
  Put32(p + 12, uint32_t(r.bottom));
}
Kw::Rect GetRect(const uint8_t* p) {
  // Coordinates keep their sign through the unsigned fields: -2 is stored as 0xFFFFFFFE and read
  // back as -2.
  return {int32_t(Get32(p)), int32_t(Get32(p + 4)), int32_t(Get32(p + 8)), int32_t(Get32(p + 12))};
}

// Plane addresses and pitches of a frame in memory.
void FramePlanes(const FrameMemory& m, uint8_t* addr[3], int32_t pitch[3]) {
  // A format that is not planar fills entry 0 only, which matches the plane count of 1 from
  // ImpliedPlanes.
  if (Gx_IsPlanar420(m.gxCode)) {
    Gx_GetPlanarBuffers(m.pixels, m.gxCode, m.width, m.height, addr, pitch);
  } else {
    addr[0] = m.pixels;
    pitch[0] = m.rowBytes;
  }
}

Olm::Result Refuse(const char* why) {
  MOX_TRACE("Jd", 5, "CreateVideoFrameFromMemoryBuffer: " << why);
  return Olm::kResultFailure;
}

}  // namespace

// The size depends on format and dimensions alone, not on the frame's pitch, and is exactly the
// minimum the copy below accepts. On failure *outSize is left as it was.
Olm::Result GetRequiredSharedMemorySizeForVideoFrame(
    const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t* outSize) {
  FrameMemory m;
  if (!outSize || !GetFrameMemory(frame.Get(), &m)) return Olm::kResultFailure;
  PlaneDesc planes[3];
  uint32_t count;
  uint64_t total;
  if (!ImpliedPlanes(m.gxCode, uint32_t(m.width), uint32_t(m.height), planes, &count, &total))
    return Olm::kResultFailure;
  *outSize = uint32_t(total);
  return Olm::kSuccess;
}

// All checks come before the first write, so a refused call leaves the buffer untouched. A larger
// buffer is accepted, and bytes past the total are not written.
Olm::Result CopyVideoFrameIntoSharedMemoryBuffer(const Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                                                 uint8_t* buffer, uint32_t size) {
  FrameMemory m;
  if (!buffer || !GetFrameMemory(frame.Get(), &m)) return Olm::kResultFailure;
  PlaneDesc planes[3];
  uint32_t count;
  uint64_t total;
  if (!ImpliedPlanes(m.gxCode, uint32_t(m.width), uint32_t(m.height), planes, &count, &total) ||
      total > size)
    return Olm::kResultFailure;
  Kw::IVideoFrame* f = frame.Get();
  uint8_t* h = buffer;
  // Clears the gaps and the unused plane descriptions, so a one-plane image carries zeros there
  // instead of old buffer contents.
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, 4);
  Put32(h + 4, kVersion);
  Put32(h + 8, kHeaderSize);
  Put64(h + 16, total);
  Put64(h + 24, f->GetPixelFormat().AsUInt64());
  Put32(h + 32, uint32_t(m.width));
  Put32(h + 36, uint32_t(m.height));
  Put32(h + 40, f->GetFieldType());
  Put32(h + 44, f->GetFrameWord());
  Put32(h + 48, f->GetPixelAspectRatio().GetNumerator());
  Put32(h + 52, f->GetPixelAspectRatio().GetDenominator());
  Put32(h + 56, uint32_t(f->GetOrigin().x));
  Put32(h + 60, uint32_t(f->GetOrigin().y));
  Kw::Rect second;
  f->GetSecondRectangle(&second);
  PutRect(h + 64, second);
  PutRect(h + 80, f->GetThirdRectangle());
  std::memcpy(h + 96, kRawMark, 4);
  Put32(h + 100, count);
  uint8_t* addr[3];
  int32_t pitch[3];
  FramePlanes(m, addr, pitch);
  for (uint32_t i = 0; i < count; ++i) {
    Put32(h + 104 + 12 * i, planes[i].offset);
    Put32(h + 108 + 12 * i, planes[i].rowBytes);
    Put32(h + 112 + 12 * i, planes[i].rows);
    // Row by row, because the frame's pitch may differ from rowBytes; the image holds no padding.
    for (uint32_t y = 0; y < planes[i].rows; ++y)
      std::memcpy(buffer + planes[i].offset + uint64_t(y) * planes[i].rowBytes,
                  addr[i] + ptrdiff_t(y) * pitch[i], planes[i].rowBytes);
  }
  return Olm::kSuccess;
}

// Checks the whole header before creating a frame, and hands the frame over only once it is
// filled, so *out stays empty on every failure.
Olm::Result CreateVideoFrameFromMemoryBuffer(const uint8_t* buffer, uint32_t size,
                                             Olm::InterfaceRef<Kw::IVideoFrame>* out) {
  if (!out) return Olm::kResultFailure;
  *out = {};
  if (!buffer || size < kHeaderSize) return Refuse("buffer shorter than the header");
  const uint8_t* h = buffer;
  if (std::memcmp(h, kMagic, 4) != 0 || Get32(h + 4) != kVersion || Get32(h + 8) != kHeaderSize ||
      std::memcmp(h + 96, kRawMark, 4) != 0)
    return Refuse("wrong magic or version");
  const auto format = moxmediatypes::PixelFormat::FromUInt64(Get64(h + 24));
  const uint32_t code = TnPixelFormatToGxPixelFormat(format);
  if (code == 0) return Refuse("unknown pixel format");
  const uint32_t w = Get32(h + 32), hgt = Get32(h + 36);
  PlaneDesc planes[3];
  uint32_t count;
  uint64_t total;
  // The layout is recomputed from format and size. The stored descriptions are only compared with
  // it, and the copy below uses the recomputed values.
  if (!ImpliedPlanes(code, w, hgt, planes, &count, &total))
    return Refuse("size outside the limits");
  if (Get32(h + 100) != count) return Refuse("plane count disagrees with the format");
  for (uint32_t i = 0; i < count; ++i) {
    if (Get32(h + 104 + 12 * i) != planes[i].offset ||
        Get32(h + 108 + 12 * i) != planes[i].rowBytes || Get32(h + 112 + 12 * i) != planes[i].rows)
      return Refuse("plane description disagrees with the format");
  }
  if (Get64(h + 16) != total) return Refuse("total size disagrees with the planes");
  // The last plane ends at the total, so this check keeps every row read below within the buffer.
  if (total > size) return Refuse("total size above the buffer's size");

  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  Olm::Result r =
      CreateVideoFrame(&frame, format, w, hgt,
                       moxmediatypes::PixelAspectRatio(Get32(h + 48), Get32(h + 52)), false, false);
  // Only negative results stop here; a positive status counts as success.
  if (r < 0) return r;
  FrameMemory m;
  if (!GetFrameMemory(frame.Get(), &m)) return Olm::kResultFailure;
  uint8_t* addr[3];
  int32_t pitch[3];
  // The new frame has its own pitch, so the addresses are asked for again rather than derived from
  // the image.
  FramePlanes(m, addr, pitch);
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t y = 0; y < planes[i].rows; ++y)
      std::memcpy(addr[i] + ptrdiff_t(y) * pitch[i],
                  buffer + planes[i].offset + uint64_t(y) * planes[i].rowBytes, planes[i].rowBytes);
  // Restores the properties that were not passed to CreateVideoFrame; the offsets must match those
  // in CopyVideoFrameIntoSharedMemoryBuffer.
  frame->SetFieldType(Get32(h + 40));
  frame->SetFrameWord(Get32(h + 44));
  frame->SetOrigin({int32_t(Get32(h + 56)), int32_t(Get32(h + 60))});
  frame->SetSecondRectangle(GetRect(h + 64));
  frame->SetThirdRectangle(GetRect(h + 80));
  *out = std::move(frame);
  return Olm::kSuccess;
}

}  // namespace Jd
