/*
 * Creates the library's own frames and finds the pixel memory of any frame, its own or the host's.
 * CreateVideoFrame validates the request and looks up the image-library code, then
 * VideoFrame::Create picks the layout and allocates. GetFrameMemory goes the other way: it asks a
 * frame for its interfaces and gathers address, pitch, code and size into one struct for the
 * copying code.
 */
#include "jd/VideoFrame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gx/Gx.h"
#include "jd/Jd.h"

namespace Jd {

VideoFrame* VideoFrame::Create(moxmediatypes::PixelFormat format, uint32_t gxCode, int32_t width,
                               int32_t height, moxmediatypes::PixelAspectRatio par) {
  uint64_t size;
  int32_t rowBytes;
  if (Gx_IsPlanar420(gxCode)) {
    size = Gx_PixelFormatSize(gxCode, width, height);
    // The pitch is the width rounded up to 64, so 1000 gives 1024; the total size comes from the
    // image library, which knows the plane layout.
    rowBytes = (width + 63) & ~63;
  } else {
    // One row is measured and then padded: 100 BGRA pixels take 400 bytes, giving a pitch of 448,
    // and 10 such rows take 4480 bytes.
    uint64_t tight = Gx_PixelFormatSize(gxCode, width, 1);
    rowBytes = int32_t((tight + 63) & ~uint64_t(63));
    size = uint64_t(rowBytes) * uint64_t(height);
  }
  // Without this test a size of 0 would still allocate the 63 spare bytes and yield a frame with
  // no pixels.
  if (size == 0) return nullptr;
  // Frames start zeroed. calloc knows when its memory is fresh from the
  // system and already zero, so a new 1080p frame is not written twice (once
  // zeroed here on one thread, then by the decoder's workers); the pages are
  // touched first by whoever fills them.
  if (size > SIZE_MAX - 63) return nullptr;
  void* allocation = std::calloc(1, size_t(size) + 63);
  if (!allocation) return nullptr;
  // Rounds up to the next multiple of 64, using at most the 63 spare bytes: 0x1010 becomes 0x1040.
  // The unrounded address is kept in mAllocation because free accepts no other.
  auto* mem =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(allocation) + 63) & ~uintptr_t(63));
  auto* f = new (std::nothrow) VideoFrame();
  if (!f) {
    std::free(allocation);
    return nullptr;
  }
  f->mAllocation = allocation;
  f->mRefs.SetObject(static_cast<Kw::IVideoFrame*>(f));
  f->mFormat = format;
  f->mGxCode = gxCode;
  f->mWidth = width;
  f->mHeight = height;
  f->mPAR = par;
  f->mPixels = mem;
  f->mRowBytes = rowBytes;
  f->mSize = size;
  return f;
}

VideoFrame::~VideoFrame() { std::free(mAllocation); }

// Each base has its own address inside the object, so the cast must match the interface asked for,
// and the caller must cast the void pointer back to that same type.
Olm::Result VideoFrame::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  if (!out) return Olm::kResultFailure;
  if (iid == Kw::IVideoFrame::IID() || iid == Olm::OlmUnknown::IID())
    *out = static_cast<Kw::IVideoFrame*>(this);
  else if (iid == Kw::IVideoFramePixels::IID())
    *out = static_cast<Kw::IVideoFramePixels*>(this);
  else if (iid == Kw::IVideoFrameRowBytes::IID())
    *out = static_cast<Kw::IVideoFrameRowBytes*>(this);
  else {
    *out = nullptr;
    return Olm::kResultNoInterface;
  }
  return Olm::kSuccess;
}

Olm::Result VideoFrame::QueryInterface(const Olm::InterfaceID& iid, void** out) {
  Olm::Result r = QueryInterfaceNoAddRef(iid, out);
  if (r == Olm::kSuccess) AddRef();
  return r;
}

Olm::Result CreateVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>* out,
                             moxmediatypes::PixelFormat format, uint32_t width, uint32_t height,
                             moxmediatypes::PixelAspectRatio par, bool, bool) {
  if (!out) return Olm::kResultFailure;
  *out = {};
  uint32_t code = TnPixelFormatToGxPixelFormat(format);
  if (code == 0 || width == 0 || height == 0 || width > kMaxFrameDimension ||
      height > kMaxFrameDimension)
    return Olm::kResultFailure;
  VideoFrame* f = VideoFrame::Create(format, code, int32_t(width), int32_t(height), par);
  if (!f) return Olm::kResultOutOfMemory;
  *out = Olm::InterfaceRef<Kw::IVideoFrame>::Attach(f);
  return Olm::kSuccess;
}

const Olm::InterfaceID& IHostFrameMemory::IID() {
  static const Olm::InterfaceID id("9E2C7A41-5B3D-4F60-8C1E-D47A2B90E615");
  return id;
}

// The interfaces are borrowed without a reference, so the results hold only while the caller keeps
// the frame alive. On failure out is left untouched.
bool GetFrameMemory(Kw::IVideoFrame* frame, FrameMemory* out) {
  if (!frame || !out) return false;
  FrameMemory m;
  void* p = nullptr;
  if (frame->QueryInterfaceNoAddRef(Kw::IVideoFramePixels::IID(), &p) == Olm::kSuccess && p) {
    auto* pixels = static_cast<Kw::IVideoFramePixels*>(p);
    m.pixels = pixels->GetPixels();
    m.rowBytes = pixels->GetRowBytes();
  } else if (frame->QueryInterfaceNoAddRef(IHostFrameMemory::IID(), &p) == Olm::kSuccess && p) {
    auto* host = static_cast<IHostFrameMemory*>(p);
    m.pixels = host->GetHostPixels();
    m.rowBytes = host->GetHostRowBytes();
  } else {
    return false;
  }
  void* rp = nullptr;
  // Runs after either route, so this pitch overrides the one found above.
  if (frame->QueryInterfaceNoAddRef(Kw::IVideoFrameRowBytes::IID(), &rp) == Olm::kSuccess && rp)
    m.rowBytes = static_cast<Kw::IVideoFrameRowBytes*>(rp)->GetRowBytes();
  m.gxCode = TnPixelFormatToGxPixelFormat(frame->GetPixelFormat());
  Kw::Rect b = frame->GetBounds();
  m.width = b.Width();
  m.height = b.Height();
  if (!m.pixels || m.gxCode == 0 || m.width <= 0 || m.height <= 0) return false;
  *out = m;
  return true;
}

}  // namespace Jd
