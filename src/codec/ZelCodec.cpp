/*
 * Creates codec objects and holds the small helpers the codec classes share. The choosing
 * factories inspect a payload tag or GOP settings and then call the factory of one class.
 * Unrecognised video frames fall back to the uncompressed codec, and GOP requests the hardware
 * path cannot serve fall back to mcH264, while unrecognised audio yields an empty reference. The
 * only state kept here is a process-wide count of destroyed codecs.
 */
#include "codec/ZelCodec.h"

#include <atomic>
#include <cstring>
#include <new>

#include "codec/ZelAudioBlockCodec_MP3.h"
#include "codec/ZelAudioBlockCodec_PCM.h"
#include "codec/ZelVideoFrameCodec_DCT.h"
#include "codec/ZelVideoFrameCodec_JPEG.h"
#include "codec/ZelVideoFrameCodec_JXR.h"
#include "codec/ZelVideoFrameCodec_Uncompressed.h"
#include "codec/ZelVideoGOPCodec_mcH264.h"
#include "codec/ZelVideoGOPCodec_nvH264.h"
#include "codec/nvenc/NVidiaH264Service.h"

namespace ZelCodec {

const Olm::InterfaceID& IZelVideoFrameCodec::IID() {
  static const Olm::InterfaceID id("B86DEDD6-1D85-4F1C-AE3F-3B6EA891CBAE");
  return id;
}
const Olm::InterfaceID& IZelVideoGOPCodec::IID() {
  static const Olm::InterfaceID id("4273E8F6-7AFB-46D2-A645-8762D8CE1099");
  return id;
}
const Olm::InterfaceID& IZelAudioBlockCodec::IID() {
  static const Olm::InterfaceID id("FF28F905-F5DD-42FC-B9CB-A2E9724AA4B6");
  return id;
}

namespace {
// Atomic because codec objects may be released on different threads.
std::atomic<uint64_t> gDestroyed{0};

// Cuts text that does not fit and always terminates it: with cap 64, at most 63 characters are
// copied. cap must be at least 1, since cap - 1 would wrap around at 0.
void CopyText(char* dst, size_t cap, const char* src) {
  size_t n = std::strlen(src);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Compares four bytes without the terminator, so p must have four readable bytes. The array type
// makes a tag of any other length a compile error.
bool TagIs(const void* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }
}  // namespace

namespace detail {
void NoteCodecDestroyed() { gDestroyed.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

uint64_t GetDestroyedCodecCount() { return gDestroyed.load(); }

// Lower quality gives a higher level, in two sloping ranges. Quality 97 gives 32 + (-17 * 16 / 18)
// = 32 - 15 = 17, quality 80 gives 32, 79 gives 48 - 15 = 33, and 40 gives 48. Anything below 40
// jumps to 64. The quotient is negative, so the arithmetic must stay signed until the final cast.
uint32_t DCTLumaQualityToLevel(int32_t q) {
  if (q >= 98) return 16;
  if (q >= 80) return uint32_t(32 + (80 - q) * 16 / 18);
  if (q >= 40) return uint32_t(48 + (40 - q) * 16 / 40);
  return 64;
}

// The same scheme with other break points: 79 gives 32 + (-14 * 16 / 15) = 32 - 14 = 18, 65 gives
// 32, 64 gives 48 - 15 = 33, and values below 40 give 64.
uint32_t H264QualityToLevel(int32_t v) {
  if (v >= 80) return 16;
  if (v >= 65) return uint32_t(32 + (65 - v) * 16 / 15);
  if (v >= 40) return uint32_t(48 + (40 - v) * 16 / 25);
  return 64;
}

bool FillCodecInfo(CodecInfo* out, const moxcore::utility::Guid& id, const char* name,
                   const char* description) {
  if (!out) return false;
  out->codecId = id;
  CopyText(out->name, sizeof out->name, name);
  CopyText(out->description, sizeof out->description, description);
  CopyText(out->buildDate, sizeof out->buildDate, kCodecBuildDate);
  return true;
}

Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_Uncompressed() {
  // The nothrow form turns a failed allocation into a null pointer for MakeCodecObject instead of
  // an exception. The other factories do the same.
  return MakeCodecObject<IZelVideoFrameCodec>(new (std::nothrow) ZelVideoFrameCodec_Uncompressed);
}
Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_DCT() {
  return MakeCodecObject<IZelVideoFrameCodec>(new (std::nothrow) ZelVideoFrameCodec_DCT);
}
Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_JXR() {
  return MakeCodecObject<IZelVideoFrameCodec>(new (std::nothrow) ZelVideoFrameCodec_JXR);
}
Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_JPEG() {
  return MakeCodecObject<IZelVideoFrameCodec>(new (std::nothrow) ZelVideoFrameCodec_JPEG);
}
Olm::InterfaceRef<IZelAudioBlockCodec> CreateAudioBlockCodec_MP3() {
  return MakeCodecObject<IZelAudioBlockCodec>(new (std::nothrow) ZelAudioBlockCodec_MP3);
}
Olm::InterfaceRef<IZelAudioBlockCodec> CreateAudioBlockCodec_PCM() {
  return MakeCodecObject<IZelAudioBlockCodec>(new (std::nothrow) ZelAudioBlockCodec_PCM);
}
Olm::InterfaceRef<IZelVideoGOPCodec> CreateVideoGOPCodec_mcH264() {
  return MakeCodecObject<IZelVideoGOPCodec>(new (std::nothrow) ZelVideoGOPCodec_mcH264);
}
Olm::InterfaceRef<IZelVideoGOPCodec> CreateVideoGOPCodec_nvH264() {
  // Only a failed service is refused here; any other state still gets an object. The empty
  // reference is what makes CreateVideoGOPCodec fall back.
  if (NVidiaH264Codec::Service::Instance().GetState() == NVidiaH264Codec::Service::kFailed)
    return {};
  return MakeCodecObject<IZelVideoGOPCodec>(new (std::nothrow) ZelVideoGOPCodec_nvH264);
}

// A null buffer, a size of 100 or less and an unknown tag all end in the uncompressed codec, so a
// caller cannot tell from the result that a tag was not recognised.
Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec(void* buffer, int size) {
  // 101 bytes: the 96-byte header, the tag and at least one payload byte.
  if (size > 100 && buffer) {
    const uint8_t* tag = static_cast<const uint8_t*>(buffer) + 96;
    if (TagIs(tag, "DCTx")) return CreateVideoFrameCodec_DCT();
    if (TagIs(tag, "JXRx")) return CreateVideoFrameCodec_JXR();
    if (TagIs(tag, "JPEG")) return CreateVideoFrameCodec_JPEG();
  }
  return CreateVideoFrameCodec_Uncompressed();
}

Olm::InterfaceRef<IZelAudioBlockCodec> CreateAudioBlockCodec(void* buffer, int size) {
  // Audio tags sit at the very start, so five bytes cover the tag and one byte of payload.
  if (size <= 4 || !buffer) return {};
  if (TagIs(buffer, "MP3x")) return CreateAudioBlockCodec_MP3();
  if (TagIs(buffer, "PCMx")) return CreateAudioBlockCodec_PCM();
  return {};
}

Olm::InterfaceRef<IZelVideoGOPCodec> CreateVideoGOPCodec(const GOPSettings* s) {
  // Hardware is tried only for mode 0 with even sizes from 32x32 to 1920x1080. A 1280x720 request
  // qualifies, while 1280x721 (odd height), any other mode and null settings go to mcH264.
  if (s && s->mode == 0 && s->width >= 32 && s->width <= 1920 && s->height >= 32 &&
      s->height <= 1080 && s->width % 2 == 0 && s->height % 2 == 0) {
    auto hw = CreateVideoGOPCodec_nvH264();
    if (hw) return hw;
  }
  return CreateVideoGOPCodec_mcH264();
}

int StartServiceW() { return NVidiaH264Codec::Service::Instance().Start(); }
int ShutdownService() { return NVidiaH264Codec::Service::Instance().Shutdown(); }

}  // namespace ZelCodec
