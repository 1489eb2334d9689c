/*
 * Builds a repeatable test picture, reads JPEG streams through libjpeg as pixels or as raw
 * coefficients, and makes a reference encode to measure against. A usual path is picture, encoder,
 * Decode, then PSNR of the decoded pixels against the source. The two readers leave library errors
 * by longjmp and report them as ok == false. The two reference functions keep the library's
 * default handler, which ends the process on an error. No call shares state with another.
 */
#include "JPEGTestSupport.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

namespace JPEGTest {
namespace {

// mgr has to stay the first member: the library only hands back a pointer to it, and OnError casts
// that pointer to the whole trap.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Must not return, since the library assumes error_exit does not; the jump lands in the setjmp of
// whichever reader owns the trap.
void OnError(j_common_ptr info) {
  auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
  longjmp(trap->jump, 1);
}

}  // namespace

std::vector<uint8_t> MakePicture(int width, int height, uint32_t seed) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  uint32_t r = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      r = r * 1664525u + 1013904223u;
      // The top three bits give 0 to 7, so the noise runs from -4 to 3 and can leave the byte
      // range at dark or bright ends; clip handles that.
      int noise = int(r >> 29) - 4;
      uint8_t* q = &p[(size_t(y) * width + x) * 4];
      int band = (x / 37 + y / 23) % 5;
      int texture = ((x ^ y) & 3) * 6;
      // The ramp reaches exactly 255 in the last column; max keeps a picture one pixel wide from
      // dividing by zero.
      int b = (x * 255) / std::max(1, width - 1);
      int g = (y * 255) / std::max(1, height - 1);
      int rr = band == 0 ? 220 : 40 + 30 * band + texture;
      auto clip = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      q[0] = clip(b + noise);
      q[1] = clip(g + noise);
      q[2] = clip(rr + noise);
      q[3] = 255;
    }
  return p;
}

Decoded Decode(const uint8_t* data, size_t size) {
  Decoded d;
  jpeg_decompress_struct info{};
  ErrorTrap trap{};
  info.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = OnError;
  trap.mgr.output_message = [](j_common_ptr) {};
  // Armed before the first library call that can raise an error. The zeroed info lets destroy run
  // even if creation itself failed, and a fresh Decoded drops anything half filled.
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&info);
    return Decoded{};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, (unsigned long)size);
  jpeg_read_header(&info, TRUE);
  // Only slots 0 and 1 are copied, and a slot the stream did not define stays all zero.
  for (int t = 0; t < 2; ++t)
    if (info.quant_tbl_ptrs[t])
      for (int i = 0; i < 64; ++i) d.quant[t][i] = info.quant_tbl_ptrs[t]->quantval[i];
  d.densityUnit = info.density_unit;
  d.xDensity = info.X_density;
  d.yDensity = info.Y_density;
  info.out_color_space = JCS_RGB;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  // The output size is read only after jpeg_start_decompress, which settles it.
  d.width = int(info.output_width);
  d.height = int(info.output_height);
  d.rgb.resize(size_t(d.width) * d.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &d.rgb[size_t(info.output_scanline) * d.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  d.ok = true;
  return d;
}

Coefficients ReadCoefficients(const uint8_t* data, size_t size) {
  Coefficients c;
  jpeg_decompress_struct info{};
  ErrorTrap trap{};
  info.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = OnError;
  trap.mgr.output_message = [](j_common_ptr) {};
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&info);
    return Coefficients{};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, (unsigned long)size);
  jpeg_read_header(&info, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
  for (int ci = 0; ci < 3 && ci < info.num_components; ++ci) {
    jpeg_component_info* comp = &info.comp_info[ci];
    // Rounds up to whole MCUs, because the library's arrays hold the padding blocks too. A 99
    // pixel wide 4:2:0 picture has 13 luma blocks across, giving (13 + 1) / 2 * 2 = 14.
    int wide = int((comp->width_in_blocks + comp->h_samp_factor - 1) / comp->h_samp_factor *
                   comp->h_samp_factor);
    int high = int((comp->height_in_blocks + comp->v_samp_factor - 1) / comp->v_samp_factor *
                   comp->v_samp_factor);
    c.blocksWide[ci] = wide;
    c.blocksHigh[ci] = high;
    for (int by = 0; by < high; ++by) {
      // Maps one block row at a time, read only; the pointer is good just until the next access,
      // so the values are copied out at once.
      JBLOCKARRAY row = info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info),
                                                     arrays[ci], JDIMENSION(by), 1, FALSE);
      for (int bx = 0; bx < wide; ++bx)
        for (int k = 0; k < 64; ++k) c.blocks[ci].push_back(int16_t(row[0][bx][k]));
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  c.ok = true;
  return c;
}

std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t>& bgra, int width, int height,
                                     int quality) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&info, &out, &outSize);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  // The defaults depend on in_color_space and also reset quality and sampling, so this comes after
  // the first and before the other two.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // Luma at 2x2 with chroma left at the default 1x1 makes 4:2:0.
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 2;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&bgra[size_t(info.next_scanline) * width * 4]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // The buffer's final address and length are known only after jpeg_finish_compress. The library
  // allocated it with malloc and leaves freeing it to the caller.
  std::vector<uint8_t> result(out, out + outSize);
  jpeg_destroy_compress(&info);
  free(out);
  return result;
}

void ReferenceQuantTables(int quality, uint16_t out[2][64]) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  info.in_color_space = JCS_RGB;
  info.input_components = 3;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 64; ++i) out[t][i] = info.quant_tbl_ptrs[t]->quantval[i];
  jpeg_destroy_compress(&info);
}

double PSNR(const std::vector<uint8_t>& bgra, const Decoded& d, int x0, int x1) {
  // A negative x1 stands for the full width. Both pictures are indexed by d.width, so the source
  // must have the decoded size.
  if (x1 < 0) x1 = d.width;
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < d.height; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint8_t* s = &bgra[(size_t(y) * d.width + x) * 4];
      const uint8_t* o = &d.rgb[(size_t(y) * d.width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        double e = double(s[2 - c]) - o[c];
        sum += e * e;
        ++n;
      }
    }
  double mse = sum / double(n);
  // Identical pixels would divide by zero, so they score 99. A mean squared error of 1 gives about
  // 48.1 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace JPEGTest
