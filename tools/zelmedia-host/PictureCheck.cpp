// Reads the harness's picture back: its size follows the grid, and the first
// thumbnail (frame 10 of asset A) has the mean colour of the pattern's frame
// 10, so a picture of wrong or missing frames fails.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Thumbnail.h"

int main(int argc, char** argv) {
  // Wrong usage gives status 2 on standard error; a failed check gives 1 and is printed on
  // standard output.
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelmedia-host-picture-check <frames.png>\n");
    return 2;
  }
  // libpng's simplified interface needs a zeroed structure with its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    std::printf("FAILED: %s does not read as PNG: %s\n", argv[1], image.message);
    return 1;
  }
  // Set between the two read calls: the first fills in the size and the file's own format, and
  // this asks the second to convert to three bytes a pixel. PNG_IMAGE_SIZE depends on it, so the
  // buffer must be sized afterwards.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    std::printf("FAILED: reading %s: %s\n", argv[1], image.message);
    return 1;
  }
  const int32_t width = int32_t(image.width), height = int32_t(image.height);
  // The width must match exactly, while the height may be any whole number of cell rows from one
  // up.
  if (width != zelhost::kThumbsPerRow * zelhost::CellWidth() || height < zelhost::CellHeight() ||
      height % zelhost::CellHeight() != 0) {
    std::printf("FAILED: %d x %d is not a grid of %d x %d cells, %d to a row\n", width, height,
                zelhost::CellWidth(), zelhost::CellHeight(), zelhost::kThumbsPerRow);
    return 1;
  }
  const auto expected = zelhost::Thumbnail(
      zeltest::MovingPatternFrame(10, Kw::kPixelFormat_BGRA_4444_8u, 1920, 1080));
  double got[3] = {0, 0, 0}, want[3] = {0, 0, 0};
  for (int32_t y = 0; y < zelhost::kThumbHeight; ++y)
    for (int32_t x = 0; x < zelhost::kThumbWidth; ++x)
      for (int c = 0; c < 3; ++c) {
        // The file's cell has a border around the thumbnail, so its coordinates are shifted by
        // kBorder in both directions; the expected thumbnail has none.
        got[c] += rgb[(size_t(y + zelhost::kBorder) * width + x + zelhost::kBorder) * 3 + c];
        want[c] += expected[(size_t(y) * zelhost::kThumbWidth + x) * 3 + c];
      }
  const double n = double(zelhost::kThumbWidth) * zelhost::kThumbHeight;
  for (int c = 0; c < 3; ++c) {
    // Each channel is compared by its mean over the thumbnail, with a tolerance of 4 levels of 255
    // either way: 120.0 against 123.9 passes, against 124.5 fails.
    if (std::fabs(got[c] - want[c]) / n > 4.0) {
      std::printf(
          "FAILED: the first thumbnail's mean %.1f, %.1f, %.1f is not the pattern's "
          "%.1f, %.1f, %.1f\n",
          got[0] / n, got[1] / n, got[2] / n, want[0] / n, want[1] / n, want[2] / n);
      return 1;
    }
  }
  std::printf("picture: %d x %d, %d rows; the first thumbnail has the pattern's mean colour\n",
              width, height, height / zelhost::CellHeight());
  return 0;
}
