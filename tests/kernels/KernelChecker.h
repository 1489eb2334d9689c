#pragma once
// Shared pieces of the kernel checker: every SIMD kernel set of the codec
// family compares each variant the processor and the SIMD cap allow with its
// plain reference, byte for byte, on seeded random and edge inputs.
//   - inputs end at the last byte of their allocation, so AddressSanitizer
//     catches a read past a row;
//   - outputs carry guard bytes that must stay untouched;
//   - the seed is printed with every failure (ZEL_KERNEL_SEED replays one);
//   - --bench prints the time per call of each variant.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "olm/SystemInfo.h"

namespace zelkernels {

enum class Feature { None, SSE2, SSSE3, AVX };

inline bool Allowed(Feature f) {
  switch (f) {
    case Feature::None:
      return true;
    case Feature::SSE2:
      return Olm::SystemInfo::ProcessorSupportsSSE2();
    case Feature::SSSE3:
      return Olm::SystemInfo::ProcessorSupportsMNI();
    case Feature::AVX:
      return Olm::SystemInfo::ProcessorSupportsAVX();
  }
  return false;
}

inline uint32_t Seed() {
  static const uint32_t seed = [] {
    const char* e = std::getenv("ZEL_KERNEL_SEED");
    return e ? uint32_t(std::strtoul(e, nullptr, 0)) : uint32_t(std::random_device{}());
  }();
  return seed;
}

inline std::string SeedText() { return "seed " + std::to_string(Seed()) + " (ZEL_KERNEL_SEED)"; }

inline bool BenchMode() {
  for (const std::string& a : ::testing::internal::GetArgvs())
    if (a == "--bench") return true;
  return std::getenv("ZEL_KERNEL_BENCH") != nullptr;
}

// Bytes whose last one is the last byte of the allocation; the start may be
// moved off 16-byte alignment.
class ExactInput {
 public:
  ExactInput(size_t size, size_t misalign)
      : mStorage(new uint8_t[size + misalign]), mData(mStorage.get() + misalign), mSize(size) {}
  uint8_t* data() { return mData; }
  size_t size() const { return mSize; }

 private:
  std::unique_ptr<uint8_t[]> mStorage;
  uint8_t* mData;
  size_t mSize;
};

// An output with guard bytes on both sides.
class GuardedOutput {
 public:
  static constexpr size_t kGuard = 32;
  static constexpr uint8_t kByte = 0xA7;
  explicit GuardedOutput(size_t size) : mBytes(size + 2 * kGuard, kByte), mSize(size) {}
  uint8_t* data() { return mBytes.data() + kGuard; }
  size_t size() const { return mSize; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (mBytes[i] != kByte || mBytes[kGuard + mSize + i] != kByte) return false;
    return true;
  }
  std::vector<uint8_t> Payload() const {
    return {mBytes.begin() + kGuard, mBytes.begin() + kGuard + mSize};
  }

 private:
  std::vector<uint8_t> mBytes;
  size_t mSize;
};

// Fills with one of the input kinds: 0 random, 1 zeros, 2 all 255, 3 alternating.
inline void FillInput(uint8_t* p, size_t n, int kind, std::mt19937& rng) {
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        p[i] = uint8_t(rng());
        break;
      case 1:
        p[i] = 0;
        break;
      case 2:
        p[i] = 255;
        break;
      default:
        p[i] = (i & 1) ? 255 : 0;
    }
  }
}

// Times fn per call, in nanoseconds.
inline double TimePerCall(const std::function<void()>& fn, int calls) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

}  // namespace zelkernels
