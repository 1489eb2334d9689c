// The conversion into the hardware encoder's NV12 staging picture under the
// kernel checker.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "codec/nvenc/Convert.h"
#include "kernels/KernelChecker.h"

using namespace zelkernels;
using NVidiaH264Codec::ConvertFunction;

namespace {

auto ConvertForms() {
  return Forms(NVidiaH264Codec::BuildConvert, [](ConvertFunction f) { return f; });
}

// A source frame whose planes each end at the end of their allocation,
// walked from the last row when bottomUp.
struct Source {
  // Builds the planes for one kind. Each is held by its own ExactInput, and planes[] points into
  // those buffers, so the Source must outlive the conversion calls that use it.
  Source(uint32_t kind, uint32_t w, uint32_t h, bool bottomUp, std::mt19937& rng) {
    auto plane = [&](int p, size_t rowBytes, size_t rows, int32_t pad) {
      const size_t stride = rowBytes + size_t(pad);
      // The last row in memory has no padding after it. With w = 34 and h = 7, plane 0 has a
      // stride of 47 and 47 * 6 + 34 = 316 bytes.
      bytes[p] = std::make_unique<ExactInput<uint8_t>>(stride * (rows - 1) + rowBytes, 0);
      FillInput(bytes[p]->data(), bytes[p]->size(), 0, rng);
      // Bottom-up starts at the last row and steps back by a negative stride: in that example from
      // byte 282 in steps of -47, ending at byte 0 after six steps.
      planes[p] = bottomUp ? bytes[p]->data() + stride * (rows - 1) : bytes[p]->data();
      strides[p] = bottomUp ? -int32_t(stride) : int32_t(stride);
    };
    if (kind <= 1) {
      plane(0, w, h, 13);
      plane(1, (w + 1) / 2, (h + 1) / 2, 5);
      plane(2, (w + 1) / 2, (h + 1) / 2, 0);
    } else {
      // Kinds 2 and 3 use one plane of four bytes per pixel; planes 1 and 2 stay null with stride
      // 0.
      plane(0, size_t(4) * w, h, 13);
    }
  }
  std::unique_ptr<ExactInput<uint8_t>> bytes[3];
  const uint8_t* planes[3] = {};
  int32_t strides[3] = {};
};

TEST(NV12Convert, EveryFormMatchesPlain) {
  std::mt19937 rng(Seed());
  const auto forms = ConvertForms();
  // Four widths are fixed; the twelve random ones, from 2 to 201, follow the seed.
  std::vector<uint32_t> widths = {1918, 1920, 2, 34};
  for (int i = 0; i < 12; ++i) widths.push_back(2 + rng() % 200);
  for (size_t f = 1; f < forms.size(); ++f)
    for (uint32_t kind : {0u, 1u, 2u, 3u})
      for (uint32_t w : widths)
        for (uint32_t h : {1u, 7u, 8u})
          for (bool bottomUp : {false, true})
            for (uint32_t pad : {64u, 0u}) {
              Source s(kind, w, h, bottomUp, rng);
              const uint32_t pitch = w + pad;
              const size_t lumaBytes = size_t(pitch) * h;
              // Both outputs start from the same 0x5A fill, so the comparison also covers the
              // bytes between the width and the pitch: a form that writes there differently from
              // the plain one fails. An odd height rounds the chroma rows up, so h = 7 has 4.
              const std::vector<uint8_t> fill(lumaBytes + size_t(pitch) * ((h + 1) / 2), 0x5A);
              GuardedOutput<uint8_t> ref(fill.size(), fill.data()), got(fill.size(), fill.data());
              ASSERT_EQ(forms[0].fn(kind, w, h, s.planes, s.strides, ref.data(),
                                    ref.data() + lumaBytes, pitch),
                        0);
              ASSERT_EQ(forms[f].fn(kind, w, h, s.planes, s.strides, got.data(),
                                    got.data() + lumaBytes, pitch),
                        0);
              ASSERT_TRUE(got.GuardsIntact()) << "kind " << kind << " " << w << " x " << h;
              ASSERT_EQ(ref.Payload(), got.Payload())
                  << forms[f].level << " kind " << kind << " " << w << " x " << h
                  << (bottomUp ? " bottom-up" : "") << " pitch " << pitch << " " << SeedText();
            }
}

TEST(NV12Convert, Bench) {
  if (!BenchMode()) GTEST_SKIP() << "run with --bench";
  std::mt19937 rng(5);
  const uint32_t w = 1920, h = 1080, pitch = 2048;
  // h / 2 is exact here because 1080 is even; the chroma rows follow the luma rows at the same
  // pitch.
  std::vector<uint8_t> out(size_t(pitch) * (h + h / 2));
  for (uint32_t kind : {0u, 2u}) {
    Source s(kind, w, h, false, rng);
    BenchForms(
        kind == 0 ? "NV12 from planar 4:2:0 (1080p frame)" : "NV12 from packed VUYA (1080p frame)",
        ConvertForms(),
        [&](ConvertFunction f) {
          f(kind, w, h, s.planes, s.strides, out.data(), out.data() + size_t(pitch) * h, pitch);
        },
        20);
  }
}

}  // namespace
