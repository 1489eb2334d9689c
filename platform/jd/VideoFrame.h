/*
 * Declares the library's own frame class, which serves the frame, pixel and row-pitch interfaces
 * from one reference-counted object. Create is the way to obtain one and the Release that brings
 * the count to 0 destroys it; the private constructor and destructor enforce this. Size, format
 * and memory are fixed at creation, while the labels, rectangles and words are plain stored values
 * that do not affect the pixels.
 */
#pragma once
#include <cstdint>
#include <string>

#include "kw/VideoFrame.h"

namespace Jd {

// A frame in one 64-byte aligned allocation, top row first, every row padded
// to a multiple of 64 bytes; planar frames use the image library's layout.
class VideoFrame final : public Kw::IVideoFrame,
                         public Kw::IVideoFramePixels,
                         public Kw::IVideoFrameRowBytes {
 public:
  // Null when the memory cannot be had.
  static VideoFrame* Create(moxmediatypes::PixelFormat format, uint32_t gxCode, int32_t width,
                            int32_t height, moxmediatypes::PixelAspectRatio par);

  int32_t AddRef() override { return mRefs.AddRef(); }
  // The count is kept in a local because no member may be touched after the delete.
  int32_t Release() override {
    int32_t n = mRefs.Release();
    if (n == 0) delete this;
    return n;
  }
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override;
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;

  // Starts at 0, 0 whatever SetOrigin stored, so width and height equal the right and bottom
  // edges.
  Kw::Rect GetBounds() const override { return {0, 0, mWidth, mHeight}; }
  moxmediatypes::PixelAspectRatio GetPixelAspectRatio() const override { return mPAR; }
  moxmediatypes::PixelFormat GetPixelFormat() const override { return mFormat; }
  uint32_t GetFieldType() const override { return mFieldType; }
  void SetFieldType(uint32_t f) override { mFieldType = f; }
  uint32_t GetFrameWord() const override { return mFrameWord; }
  void SetFrameWord(uint32_t w) override { mFrameWord = w; }
  Kw::Point GetOrigin() const override { return mOrigin; }
  Kw::Rect GetThirdRectangle() const override { return mThird; }
  void GetSecondRectangle(Kw::Rect* out) const override {
    if (out) *out = mSecond;
  }
  void SetFrameLabel(const std::string& label) override { mLabel = label; }
  std::string GetFrameLabel() const override { return mLabel; }
  void SetOrigin(Kw::Point p) override { mOrigin = p; }
  void SetSecondRectangle(const Kw::Rect& r) override { mSecond = r; }
  void SetThirdRectangle(const Kw::Rect& r) override { mThird = r; }

  uint8_t* GetPixels() override { return mPixels; }
  // This one body answers for both the pixel and the row-pitch interface, so the two cannot
  // disagree.
  int32_t GetRowBytes() const override { return mRowBytes; }

  // Bytes usable from GetPixels on, without the spare bytes allocated for alignment.
  uint64_t GetAllocationSize() const { return mSize; }

 private:
  // Leaves the memory pointers null; Create fills the object before handing it out.
  VideoFrame() = default;
  ~VideoFrame() override;

  Olm::ReferenceCount mRefs;
  moxmediatypes::PixelFormat mFormat;
  uint32_t mGxCode = 0;
  int32_t mWidth = 0, mHeight = 0;
  moxmediatypes::PixelAspectRatio mPAR;
  uint32_t mFieldType = 0, mFrameWord = 0;
  Kw::Point mOrigin;
  Kw::Rect mSecond, mThird;
  std::string mLabel;
  void* mAllocation = nullptr;  // mPixels lies in it, 64-byte aligned
  uint8_t* mPixels = nullptr;
  int32_t mRowBytes = 0;
  uint64_t mSize = 0;
};

}  // namespace Jd
