// Entropy coding of a 1080p 4:2:0 frame's quantised coefficients (quality
// 80): our Huffman layer against the JPEG library's coefficient writer and
// reader, on the same coefficients in one run.
#include <benchmark/benchmark.h>
#include <setjmp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "BenchPeers.h"
#include "DCTBenchInput.h"
#include "codec/dct/DCTCodec.h"
#include "codec/dct/kernels/DCTKernels.h"
#include "ipp/IppHuffman.h"
#include "ipp/IppJpegTables.h"

namespace {

// Coefficients in MCU order: Y TL, Y TR, Y BL, Y BR, Cb, Cr.
struct Coefficients {
  int width, height, mcusX, mcusY;
  std::vector<int16_t> mcus;  // 6 x 64 per MCU
  // Size of the raw frame at 1.5 bytes per pixel, 3133440 for 1920 by 1088; every throughput here
  // is counted in it, not in coded bytes.
  double frameBytes;
};

// Builds the coefficients once and keeps them, so both coders work on the same values. Callers
// fetch them before their loops, which keeps the transform out of the timing.
const Coefficients& Input() {
  static const Coefficients c = [] {
    DCTBench::Frame420 f = DCTBench::LoadFrame1080();
    std::fprintf(stderr, "input: %s 1920x1088 4:2:0\n", f.natural ? "natural" : "synthetic");
    Coefficients out{f.width, f.height, f.width / 16, f.height / 16, {}, f.width * f.height * 1.5};
    uint16_t recip[64];
    DCTCodec::MakeEncoderQuantTable(80, recip);
    const int16_t* r = reinterpret_cast<const int16_t*>(recip);
    out.mcus.resize(size_t(out.mcusX) * out.mcusY * 384);
    alignas(16) int16_t mcu[384];
    int32_t strides[3] = {f.width, f.width / 2, f.width / 2};
    for (int my = 0; my < out.mcusY; ++my)
      for (int mx = 0; mx < out.mcusX; ++mx) {
        // An MCU covers 16 by 16 luma samples and 8 by 8 in each chroma plane. With mx = 2 and my
        // = 1 it starts at luma row 16, column 32, and at chroma row 8, column 16.
        const uint8_t* planes[3] = {f.y.data() + size_t(16 * my) * f.width + 16 * mx,
                                    f.u.data() + size_t(8 * my) * (f.width / 2) + 8 * mx,
                                    f.v.data() + size_t(8 * my) * (f.width / 2) + 8 * mx};
        DCTCodec::LoadMCU420FromPlanar(mcu, mcu, planes, strides);
        DCTCodec::ForwardDCTQuantizeBlocks(mcu, r, 6);
        int16_t* dst = out.mcus.data() + (size_t(my) * out.mcusX + mx) * 384;
        const int order[6] = {0, 2, 1, 3, 4, 5};  // TL, TR, BL, BR (MCU blocks 0, 2, 1, 3)
        // For k = 1 this takes block 2, values 128 to 191 of the loaded MCU, and stores it at 64
        // to 127. The length 128 is 64 coefficients in bytes.
        for (int k = 0; k < 6; ++k) std::memcpy(dst + 64 * k, mcu + 64 * order[k], 128);
      }
    return out;
  }();
  return c;
}

// Index 0 holds the luma tables and index 1 the chroma tables, for DC and AC separately. They are
// allocated once through Tables and kept until the process ends.
struct OurTables {
  IppiEncodeHuffmanSpec *edc[2], *eac[2];
  IppiDecodeHuffmanSpec *ddc[2], *dac[2];
  OurTables() {
    using namespace IppJpeg;
    ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(kDcLuminanceBits, kDcLuminanceValues, &edc[0]);
    ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(kAcLuminanceBits, kAcLuminanceValues, &eac[0]);
    ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(kDcChrominanceBits, kDcChrominanceValues, &edc[1]);
    ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(kAcChrominanceBits, kAcChrominanceValues, &eac[1]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kDcLuminanceBits, kDcLuminanceValues, &ddc[0]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kAcLuminanceBits, kAcLuminanceValues, &dac[0]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kDcChrominanceBits, kDcChrominanceValues, &ddc[1]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kAcChrominanceBits, kAcChrominanceValues, &dac[1]);
  }
};
const OurTables& Tables() {
  static OurTables t;
  return t;
}

// Codes the whole frame as one scan and returns its length in bytes. The state holds bits that do
// not yet fill a byte, so it is reset first and flushed last, and pos moves forward as blocks are
// written.
int OurEncode(const Coefficients& c, std::vector<uint8_t>& out, IppiEncodeHuffmanState* st) {
  const OurTables& t = Tables();
  ippiEncodeHuffmanStateInit_JPEG_8u(st);
  int pos = 0;
  Ipp16s dc[3] = {};
  size_t n = c.mcus.size() / 384;
  for (size_t m = 0; m < n; ++m) {
    const int16_t* b = c.mcus.data() + 384 * m;
    for (int k = 0; k < 6; ++k) {
      // Blocks 0 to 3 are luma, component 0 with table 0; block 4 is component 1 and block 5 is
      // component 2, both with table 1. Each component keeps its own DC predictor, starting from
      // 0.
      int comp = k < 4 ? 0 : k - 3, tab = k < 4 ? 0 : 1;
      ippiEncodeHuffman8x8_JPEG_16s1u_C1(b + 64 * k, out.data(), int(out.size()), &pos, &dc[comp],
                                         t.edc[tab], t.eac[tab], st, 0);
    }
  }
  // With a null block and the last argument 1, the call writes out the bits left in the state;
  // without it the end of the scan would be lost.
  ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, out.data(), int(out.size()), &pos, nullptr, nullptr,
                                     nullptr, st, 1);
  return pos;
}

// The JPEG library's side: the same blocks as a 2x2 / 1x1 / 1x1 baseline file.
struct Errors {
  // Has to stay the first member: OnError gets a pointer to it and casts that back to the whole
  // struct.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// The error_exit hook of libjpeg must not return, so the jump leads back to the caller's setjmp,
// which destroys the library object and reports failure.
void OnError(j_common_ptr c) { longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); }

std::vector<uint8_t> LibraryEncode(const Coefficients& c) {
  jpeg_compress_struct j{};
  Errors e{};
  j.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = OnError;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(e.jump)) {
    jpeg_destroy_compress(&j);
    std::free(mem);
    return {};
  }
  jpeg_create_compress(&j);
  jpeg_mem_dest(&j, &mem, &size);
  j.image_width = JDIMENSION(c.width);
  j.image_height = JDIMENSION(c.height);
  j.input_components = 3;
  j.in_color_space = JCS_YCbCr;
  // Needs in_color_space to be set. The quantisation tables it installs need not match quality 80,
  // because the coefficients are coded as given.
  jpeg_set_defaults(&j);
  j.optimize_coding = FALSE;
  j.comp_info[0].h_samp_factor = j.comp_info[0].v_samp_factor = 2;
  jvirt_barray_ptr arrays[3];
  for (int i = 0; i < 3; ++i) {
    int s = i == 0 ? 2 : 1;
    // Sizes are in blocks: 240 by 136 for luma and 120 by 68 for each chroma component. The last
    // argument is the most rows one access asks for. All requests must come before
    // realize_virt_arrays.
    arrays[i] =
        j.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&j), JPOOL_IMAGE, TRUE,
                                   JDIMENSION(c.mcusX * s), JDIMENSION(c.mcusY * s), JDIMENSION(s));
  }
  j.mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(&j));
  for (int my = 0; my < c.mcusY; ++my) {
    JBLOCKARRAY y = j.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&j), arrays[0],
                                              JDIMENSION(2 * my), 2, TRUE);
    JBLOCKARRAY cb = j.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&j), arrays[1],
                                               JDIMENSION(my), 1, TRUE);
    JBLOCKARRAY cr = j.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&j), arrays[2],
                                               JDIMENSION(my), 1, TRUE);
    for (int mx = 0; mx < c.mcusX; ++mx) {
      const int16_t* b = c.mcus.data() + (size_t(my) * c.mcusX + mx) * 384;
      // The library wants coefficients in natural order, not zigzag, so they are copied index for
      // index; the copy is part of the timed call.
      for (int i = 0; i < 64; ++i) {
        y[0][2 * mx][i] = b[i];
        y[0][2 * mx + 1][i] = b[64 + i];
        y[1][2 * mx][i] = b[128 + i];
        y[1][2 * mx + 1][i] = b[192 + i];
        cb[0][mx][i] = b[256 + i];
        cr[0][mx][i] = b[320 + i];
      }
    }
  }
  // Sets up the file; the entropy coding itself runs in jpeg_finish_compress, after which mem and
  // size are final.
  jpeg_write_coefficients(&j, arrays);
  jpeg_finish_compress(&j);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&j);
  std::free(mem);
  return out;
}

bool LibraryDecode(const std::vector<uint8_t>& file) {
  jpeg_decompress_struct d{};
  Errors e{};
  d.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = OnError;
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), (unsigned long)file.size());
  jpeg_read_header(&d, TRUE);
  // Entropy-decodes the whole file without inverse transform or colour conversion. The arrays
  // belong to d and go with it.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  benchmark::DoNotOptimize(arrays);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

void BM_EncodeOurs(benchmark::State& s) {
  const Coefficients& c = Input();
  std::vector<uint8_t> out(8 << 20);
  IppiEncodeHuffmanState* st = nullptr;
  ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&st);
  int bytes = 0;
  for (auto _ : s) benchmark::DoNotOptimize(bytes = OurEncode(c, out, st));
  // Counts the scan alone, while the library's figure includes the file's headers.
  s.counters["coded"] = bytes;
  s.SetBytesProcessed(int64_t(s.iterations() * c.frameBytes));
  ippiEncodeHuffmanStateFree_JPEG_8u(st);
}

void BM_EncodeJpegLibrary(benchmark::State& s) {
  const Coefficients& c = Input();
  size_t bytes = 0;
  for (auto _ : s) benchmark::DoNotOptimize(bytes = LibraryEncode(c).size());
  s.counters["coded"] = double(bytes);
  s.SetBytesProcessed(int64_t(s.iterations() * c.frameBytes));
}

void BM_DecodeOurs(benchmark::State& s) {
  const Coefficients& c = Input();
  std::vector<uint8_t> data(8 << 20);
  IppiEncodeHuffmanState* est = nullptr;
  ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&est);
  // The input is coded once outside the timing and cut to its exact length, which is then the
  // reader's limit.
  data.resize(size_t(OurEncode(c, data, est)));
  ippiEncodeHuffmanStateFree_JPEG_8u(est);
  std::vector<int16_t> out(c.mcus.size());
  IppiDecodeHuffmanState* st = nullptr;
  ippiDecodeHuffmanStateInitAlloc_JPEG_8u(&st);
  const OurTables& t = Tables();
  for (auto _ : s) {
    // Each pass starts over with a reset state, position 0 and zero predictors; leftovers from the
    // pass before would spoil the DC values.
    ippiDecodeHuffmanStateInit_JPEG_8u(st);
    int pos = 0;
    Ipp16s dc[3] = {};
    size_t n = out.size() / 384;
    for (size_t m = 0; m < n; ++m)
      for (int k = 0; k < 6; ++k) {
        int comp = k < 4 ? 0 : k - 3, tab = k < 4 ? 0 : 1;
        ippiDecodeHuffman8x8_JPEG_1u16s_C1(data.data(), int(data.size()), &pos,
                                           out.data() + 384 * m + 64 * k, &dc[comp], t.ddc[tab],
                                           t.dac[tab], st);
      }
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the loop, so it costs no measured time; it compares the output of the last pass,
  // two bytes per coefficient.
  if (std::memcmp(out.data(), c.mcus.data(), out.size() * 2)) s.SkipWithError("decode mismatch");
  s.SetBytesProcessed(int64_t(s.iterations() * c.frameBytes));
  ippiDecodeHuffmanStateFree_JPEG_8u(st);
}

void BM_DecodeJpegLibrary(benchmark::State& s) {
  const Coefficients& c = Input();
  std::vector<uint8_t> file = LibraryEncode(c);
  for (auto _ : s) benchmark::DoNotOptimize(LibraryDecode(file));
  s.SetBytesProcessed(int64_t(s.iterations() * c.frameBytes));
}

BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpegLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJpegLibrary)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers("BM_(Encode|Decode)Ours => BM_\\1JpegLibrary");

BENCHMARK_MAIN();
