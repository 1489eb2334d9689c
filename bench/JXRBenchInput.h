/*
 * Builds one repeatable test picture, the plane buffers that hold it and the format descriptor
 * handed to the codec along with it. The random generator has a fixed seed, so each call yields
 * the same bytes and results can be compared between runs.
 */
#pragma once
// A 1920 x 1080 planar 4:2:0 frame of gradients, fine texture and hard edges
// for the JPEG XR benchmarks.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/jxr/JXRCodec.h"

namespace jxrbench {

constexpr uint32_t kWidth = 1920, kHeight = 1080;

struct Planes {
  std::vector<uint8_t> p[3];
  uint8_t* ptr[3];
  int32_t stride[3] = {int32_t(kWidth), int32_t(kWidth / 2), int32_t(kWidth / 2)};
  Planes() {
    p[0].resize(size_t(kWidth) * kHeight);
    p[1].resize(size_t(kWidth / 2) * (kHeight / 2));
    p[2].resize(p[1].size());
    // These addresses point into the heap buffers of p, which survive a move of the struct but not
    // a copy or a resize.
    for (int i = 0; i < 3; ++i) ptr[i] = p[i].data();
  }
};

inline Planes MakeFrame() {
  Planes f;
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      int v = int(16 + 200 * x / kWidth);                               // gradient
      if (y > kHeight / 3) v += int(rng() % 24) - 12;                   // fine texture
      if (y > 2 * kHeight / 3) v = ((x / 64 + y / 64) & 1) ? 220 : 30;  // hard edges
      f.p[0][size_t(y) * kWidth + x] = uint8_t(std::clamp(v, 0, 255));
    }
  for (uint32_t y = 0; y < kHeight / 2; ++y)
    for (uint32_t x = 0; x < kWidth / 2; ++x) {
      // Runs from 98 at x = 0 to 157 at x = 959, where 959 * 60 / 960 gives 59.
      f.p[1][size_t(y) * (kWidth / 2) + x] = uint8_t(128 + (x * 60) / (kWidth / 2) - 30);
      f.p[2][size_t(y) * (kWidth / 2) + x] = uint8_t(128 + (y * 60) / (kHeight / 2) - 30);
    }
  return f;
}

inline JXRCodec::FormatDescriptor Descriptor() {
  JXRCodec::FormatDescriptor d;
  d.colourModel = 1;
  d.layout = 5;
  return d;
}

}  // namespace jxrbench
