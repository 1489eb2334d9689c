/*
 * Writes blocks of quantised coefficients into a JPEG file with libjpeg and reads them back, with
 * no transform or samples in between. WriteFile puts each component's blocks into a virtual
 * coefficient array and ReadCoefficients walks the same grid, so both depend on Geometry giving
 * the same shape for the same count. EntropyBytes and ReplaceEntropyBytes cut a finished file at
 * the offset found by walking its markers. Library errors return by longjmp, so the jump point
 * must be set before the first library call.
 */
#include "JpegOracleSupport.h"

#include <setjmp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace JpegOracle {
namespace {

// The cast works because pub is the first member of ErrorManager. libjpeg requires that error_exit
// does not return, hence the jump.
void OnError(j_common_ptr c) { longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1); }
void OnMessage(j_common_ptr, int) {}

// Blocks are laid out as rows of up to 64 blocks.
void Geometry(int count, int* wide, int* high) {
  *wide = count < 64 ? count : 64;
  *high = (count + 63) / 64;
}
}  // namespace

jpeg_error_mgr* SilentErrors(ErrorManager* err) {
  jpeg_error_mgr* e = jpeg_std_error(&err->pub);
  e->error_exit = OnError;
  e->emit_message = OnMessage;
  return e;
}

std::vector<uint8_t> WriteFile(const Scan& scan) {
  jpeg_compress_struct c{};
  ErrorManager err{};
  c.err = SilentErrors(&err);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return {};
  }
  jpeg_create_compress(&c);
  // The library allocates the output itself and hands it over through mem; destroying the
  // compressor does not free it, so this function does.
  jpeg_mem_dest(&c, &mem, &size);
  int n = int(scan.blocks.size());
  int count = int(scan.blocks[0].size());
  int wide, high;
  Geometry(count, &wide, &high);
  c.image_width = JDIMENSION(8 * wide);
  c.image_height = JDIMENSION(8 * high);
  c.input_components = n;
  // Must be set before jpeg_set_defaults, which derives the component setup from it.
  c.in_color_space = JCS_UNKNOWN;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_UNKNOWN);
  // Keeps the standard Huffman tables, so the table numbers below choose between the luminance and
  // chrominance codes.
  c.optimize_coding = FALSE;
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  // With scale 100 each entry becomes (1 * 100 + 50) / 100 = 1, so the coefficients are stored as
  // already quantised.
  unsigned int ones[64];
  for (auto& o : ones) o = 1;
  jpeg_add_quant_table(&c, 0, ones, 100, TRUE);
  // Room for four components, the most one interleaved scan can hold.
  jvirt_barray_ptr arrays[4];
  for (int i = 0; i < n; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
    c.comp_info[i].quant_tbl_no = 0;
    c.comp_info[i].dc_tbl_no = scan.tables[i];
    c.comp_info[i].ac_tbl_no = scan.tables[i];
    arrays[i] = c.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, TRUE,
                                           JDIMENSION(wide), JDIMENSION(high), 1);
  }
  c.mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(&c));
  for (int i = 0; i < n; ++i)
    for (int r = 0; r < high; ++r) {
      JBLOCKARRAY row = c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&c), arrays[i],
                                                  JDIMENSION(r), 1, TRUE);
      for (int b = 0; b < wide; ++b) {
        // With 70 blocks the grid is 64 by 2: row 1 holds blocks 64 to 69, and its other 58 places
        // are padded with zeros.
        int k = r * 64 + b;
        for (int j = 0; j < 64; ++j) row[0][b][j] = k < count ? scan.blocks[i][k].v[j] : 0;
      }
    }
  jpeg_write_coefficients(&c, arrays);
  jpeg_finish_compress(&c);
  // mem and size are final only once jpeg_finish_compress has run.
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

namespace {
size_t EntropyStart(const std::vector<uint8_t>& f) {
  for (size_t i = 2; i + 3 < f.size();) {
    if (f[i] != 0xFF) return 0;
    uint8_t m = f[i + 1];
    // The length is big-endian and counts its own two bytes but not the marker, so a length of 67
    // moves i on by 69.
    size_t len = size_t(f[i + 2]) << 8 | f[i + 3];
    if (m == 0xDA) return i + 2 + len;
    i += 2 + len;
  }
  return 0;
}
}  // namespace

std::vector<uint8_t> EntropyBytes(const std::vector<uint8_t>& f) {
  size_t s = EntropyStart(f);
  // Offset 0 means no scan was found; the two extra bytes are the end marker, which is left out.
  if (!s || f.size() < s + 2) return {};
  return std::vector<uint8_t>(f.begin() + long(s), f.end() - 2);
}

std::vector<uint8_t> ReplaceEntropyBytes(const std::vector<uint8_t>& f,
                                         const std::vector<uint8_t>& bytes) {
  size_t s = EntropyStart(f);
  std::vector<uint8_t> out(f.begin(), f.begin() + long(s));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

bool ReadCoefficients(const std::vector<uint8_t>& file, int components, int count,
                      std::vector<std::vector<Block>>* out) {
  jpeg_decompress_struct d{};
  ErrorManager err{};
  d.err = SilentErrors(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), (unsigned long)file.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  int wide, high;
  Geometry(count, &wide, &high);
  // The grid comes from the caller's counts and not from the file, so they must be the counts that
  // were written.
  out->assign(size_t(components), std::vector<Block>(size_t(count)));
  for (int i = 0; i < components; ++i)
    for (int r = 0; r < high; ++r) {
      JBLOCKARRAY row = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[i],
                                                  JDIMENSION(r), 1, FALSE);
      for (int b = 0; b < wide && r * 64 + b < count; ++b)
        for (int j = 0; j < 64; ++j) (*out)[size_t(i)][size_t(r * 64 + b)].v[j] = row[0][b][j];
    }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

}  // namespace JpegOracle
