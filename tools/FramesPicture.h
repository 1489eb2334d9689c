#pragma once
// One PNG picture of decoded frames: a grid of thumbnails, each with its frame
// number printed in the strip below it, so a person sees at a glance which
// frames arrived and a test can read the picture back cell by cell.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gx/Gx.h"
#include "jd/Jd.h"
#include "kw/VideoFrame.h"
#include "olm/OlmUnknown.h"

namespace zeltools {

// 8-bit RGB pixels, rows top first, no padding.
struct RGBImage {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int32_t x, int32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// Where each cell lies; the writer and every reader share it.
struct FramesPictureLayout {
  static constexpr int32_t kGap = 8, kLabelHeight = 24;
  int32_t columns = 6, thumbWidth = 240, thumbHeight = 135;

  int32_t CellWidth() const { return thumbWidth + kGap; }
  int32_t CellHeight() const { return thumbHeight + kLabelHeight + kGap; }
  int32_t Rows(size_t cells) const { return int32_t((cells + columns - 1) / columns); }
  int32_t Width() const { return kGap + columns * CellWidth(); }
  int32_t Height(size_t cells) const { return kGap + Rows(cells) * CellHeight(); }
  // Top left of the thumbnail of cell i.
  int32_t ThumbX(size_t i) const { return kGap + int32_t(i % columns) * CellWidth(); }
  int32_t ThumbY(size_t i) const { return kGap + int32_t(i / columns) * CellHeight(); }
};

inline bool ReadPNG(const std::string& path, RGBImage& out, std::string* error = nullptr) {
  auto fail = [&](const char* why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail("cannot open");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail("out of memory");
  }
  // libpng reports a damaged file by jumping back here; nothing below owns
  // memory that the jump would leak.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail("not a readable PNG file");
  }
  png_init_io(png, file.get());
  png_read_png(png, info,
               PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_STRIP_ALPHA | PNG_TRANSFORM_PACKING |
                   PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_GRAY_TO_RGB,
               nullptr);
  const int32_t w = int32_t(png_get_image_width(png, info));
  const int32_t h = int32_t(png_get_image_height(png, info));
  if (png_get_channels(png, info) != 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail("not an RGB picture");
  }
  png_bytepp rows = png_get_rows(png, info);
  out.width = w;
  out.height = h;
  out.rgb.resize(size_t(w) * h * 3);
  for (int32_t y = 0; y < h; ++y)
    std::copy(rows[y], rows[y] + size_t(w) * 3, out.rgb.begin() + ptrdiff_t(y) * w * 3);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

class FramesPicture {
 public:
  explicit FramesPicture(FramesPictureLayout layout = {}) : mLayout(layout) {}
  const FramesPictureLayout& Layout() const { return mLayout; }

  // A frame of any of the frame library's formats and sizes, scaled into the
  // next cell; false when it cannot be converted (the cell then stays empty).
  bool Add(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint64_t number) {
    Cell cell{number, {}};
    Olm::InterfaceRef<Kw::IVideoFrame> thumb;
    bool ok = frame &&
              Jd::CreateVideoFrame(&thumb, Kw::kPixelFormat_BGRA_4444_8u,
                                   uint32_t(mLayout.thumbWidth), uint32_t(mLayout.thumbHeight),
                                   frame->GetPixelAspectRatio(), false, false) == Olm::kSuccess &&
              Jd::VideoFrameManipulators::CopyFrame(
                  frame, thumb, moxmediatypes::kRenderQuality_Max) == Olm::kSuccess;
    Jd::FrameMemory m;
    if (ok && Jd::GetFrameMemory(thumb.Get(), &m)) {
      cell.bgra.resize(size_t(m.width) * m.height * 4);
      for (int32_t y = 0; y < m.height; ++y)
        std::copy(m.pixels + ptrdiff_t(y) * m.rowBytes,
                  m.pixels + ptrdiff_t(y) * m.rowBytes + m.width * 4,
                  cell.bgra.begin() + ptrdiff_t(y) * m.width * 4);
    } else {
      ok = false;
    }
    mCells.push_back(std::move(cell));
    return ok;
  }
  size_t Count() const { return mCells.size(); }

  RGBImage Render() const {
    RGBImage img;
    img.width = mLayout.Width();
    img.height = mLayout.Height(mCells.size());
    img.rgb.assign(size_t(img.width) * img.height * 3, kBackground);
    // The numbers are drawn in BGRA by the image library, then copied over.
    std::vector<uint8_t> label(size_t(mLayout.thumbWidth) * FramesPictureLayout::kLabelHeight * 4);
    for (size_t i = 0; i < mCells.size(); ++i) {
      const int32_t x0 = mLayout.ThumbX(i), y0 = mLayout.ThumbY(i);
      const Cell& c = mCells[i];
      if (!c.bgra.empty())
        Blit(img, c.bgra.data(), mLayout.thumbWidth, mLayout.thumbHeight, x0, y0);
      for (size_t k = 0; k < label.size(); k += 4) {
        label[k] = label[k + 1] = label[k + 2] = kBackground;
        label[k + 3] = 255;
      }
      const double digit = 16.0 / FramesPictureLayout::kLabelHeight;
      Gx_PrintNum(label.data(), mLayout.thumbWidth * 4, kGx_BGRA, mLayout.thumbWidth,
                  FramesPictureLayout::kLabelHeight, c.number, digit,
                  {4.0 / mLayout.thumbWidth, 4.0 / FramesPictureLayout::kLabelHeight});
      Blit(img, label.data(), mLayout.thumbWidth, FramesPictureLayout::kLabelHeight, x0,
           y0 + mLayout.thumbHeight);
    }
    return img;
  }

  bool WritePNG(const std::string& path, std::string* error = nullptr) const {
    auto fail = [&](const char* why) {
      if (error) *error = path + ": " + why;
      return false;
    };
    const RGBImage img = Render();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return fail("cannot create");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
      png_destroy_write_struct(&png, nullptr);
      return fail("out of memory");
    }
    std::vector<png_bytep> rows(size_t(img.height));
    for (int32_t y = 0; y < img.height; ++y) rows[size_t(y)] = const_cast<png_bytep>(img.At(0, y));
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return fail("cannot write");
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fflush(file.get()) == 0 || fail("cannot write");
  }

 private:
  static constexpr uint8_t kBackground = 32;
  struct Cell {
    uint64_t number;
    std::vector<uint8_t> bgra;  // thumbWidth x thumbHeight, empty when it did not convert
  };
  static void Blit(RGBImage& img, const uint8_t* bgra, int32_t w, int32_t h, int32_t x0,
                   int32_t y0) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* s = bgra + (size_t(y) * w + x) * 4;
        uint8_t* d = &img.rgb[(size_t(y0 + y) * img.width + x0 + x) * 3];
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
  }

  FramesPictureLayout mLayout;
  std::vector<Cell> mCells;
};

}  // namespace zeltools
