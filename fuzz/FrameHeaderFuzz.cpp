// The 96-byte compressed-frame header: whatever it reads, writing those
// fields back and reading again gives the same fields.
#include <cstdint>
#include <cstdlib>

#include "codec/CompressedVideoFrameHeader.h"

using ZelCodec::CompressedVideoFrameHeader;

namespace {
bool Same(const CompressedVideoFrameHeader::Rect& a, const CompressedVideoFrameHeader::Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompressedVideoFrameHeader h;
  // The size is clamped, not cast alone, because a cast would wrap: 0x100000005 bytes would be
  // passed as 5. Input the reader refuses ends the run without a failure.
  if (!CompressedVideoFrameHeader::Read(data, uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size),
                                        &h))
    return 0;
  uint8_t out[CompressedVideoFrameHeader::kSize];
  CompressedVideoFrameHeader::Write(out, h.pixelFormat, h.originAndSize, h.fieldType, h.second,
                                    h.third, h.pixelAspectRatio, h.value8, h.value68);
  // Write does not take the frame word, so it is stored separately, before the second read that
  // compares it.
  CompressedVideoFrameHeader::WriteFrameWord(out, h.frameWord);
  CompressedVideoFrameHeader g;
  // Fields that were accepted once must be accepted again after rewriting, so a refusal here is a
  // failure.
  if (!CompressedVideoFrameHeader::Read(out, sizeof out, &g)) std::abort();
  // Fields are compared rather than raw bytes, so input bytes that the reader does not carry into
  // a field cannot cause a mismatch.
  if (!(g.pixelFormat == h.pixelFormat) || !Same(g.originAndSize, h.originAndSize) ||
      g.fieldType != h.fieldType || g.frameWord != h.frameWord || !Same(g.second, h.second) ||
      !Same(g.third, h.third) || !(g.pixelAspectRatio == h.pixelAspectRatio))
    std::abort();
  return 0;
}
