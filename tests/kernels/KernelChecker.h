#pragma once
// The kernel checker: every kernel with a plain and a SIMD form is built
// into one table per processor level the cap allows, and every form a level
// adds is compared with the plain one, byte for byte, on seeded random and
// edge inputs.
//   - inputs end at the last byte of their allocation, so AddressSanitizer
//     catches a read past a row or block;
//   - outputs carry guard bytes that must stay untouched;
//   - the seed is printed with every failure (ZEL_KERNEL_SEED replays one);
//   - --bench (or ZEL_KERNEL_BENCH) prints the time per call of each form.
#include <gtest/gtest.h>

#include <algorithm>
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

#include "olm/CpuFeatures.h"

namespace zelkernels {

// A cap level as far as this processor and the process's cap allow it.
struct Level {
  const char* name;
  uint32_t features;
};

// Every distinct level the process may use, plain first.
inline std::vector<Level> Levels() {
  std::vector<Level> out;
  for (const Olm::CpuCap& c : Olm::kCpuCaps) {
    const uint32_t f = c.features & Olm::KernelFeatures();
    if (out.empty() || out.back().features != f) out.push_back({out.empty() ? "plain" : c.name, f});
  }
  return out;
}

// One form of a kernel and the lowest level whose table holds it.
template <typename Fn>
struct Form {
  const char* level;
  Fn fn;
};

// The distinct forms of one kernel: `build` makes a level's table from its
// features, `pick` takes the kernel out of it. The plain form comes first.
template <typename Build, typename Pick>
auto Forms(Build build, Pick pick) {
  using Fn = decltype(pick(build(uint32_t(0))));
  std::vector<Form<Fn>> forms;
  for (const Level& l : Levels()) {
    const Fn fn = pick(build(l.features));
    if (std::none_of(forms.begin(), forms.end(), [&](const Form<Fn>& f) { return f.fn == fn; }))
      forms.push_back({l.name, fn});
  }
  return forms;
}

// Every table the allowed levels build, plain first, once each.
template <typename Table, typename Build>
std::vector<Table> Tables(Build build) {
  std::vector<Table> out;
  for (const Level& l : Levels()) out.push_back(build(l.features));
  return out;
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

// Values whose last one is the last of the allocation; the start may be
// moved by `misalign` elements off 16-byte alignment.
template <typename T = uint8_t>
class ExactInput {
 public:
  ExactInput(size_t size, size_t misalign)
      : mStorage(new T[size + misalign]), mData(mStorage.get() + misalign), mSize(size) {}
  T* data() { return mData; }
  size_t size() const { return mSize; }

 private:
  std::unique_ptr<T[]> mStorage;
  T* mData;
  size_t mSize;
};

// Values with guard bytes on both sides; the values start 16-byte aligned.
template <typename T = uint8_t>
class GuardedOutput {
 public:
  static constexpr size_t kGuard = 32;
  static constexpr uint8_t kByte = 0xA7;
  explicit GuardedOutput(size_t size)
      : mBytes(new uint8_t[size * sizeof(T) + 2 * kGuard + 16]),
        mStart(kGuard + (16 - reinterpret_cast<uintptr_t>(mBytes.get() + kGuard) % 16) % 16),
        mSize(size) {
    std::memset(mBytes.get(), kByte, size * sizeof(T) + 2 * kGuard + 16);
  }
  GuardedOutput(size_t size, const T* initial) : GuardedOutput(size) {
    std::memcpy(data(), initial, size * sizeof(T));
  }
  T* data() { return reinterpret_cast<T*>(mBytes.get() + mStart); }
  size_t size() const { return mSize; }
  bool GuardsIntact() const {
    const uint8_t* end = mBytes.get() + mStart + mSize * sizeof(T);
    for (size_t i = 0; i < kGuard; ++i)
      if (mBytes[mStart - kGuard + i] != kByte || end[i] != kByte) return false;
    return true;
  }
  std::vector<T> Payload() const {
    const T* p = reinterpret_cast<const T*>(mBytes.get() + mStart);
    return {p, p + mSize};
  }

 private:
  std::unique_ptr<uint8_t[]> mBytes;
  size_t mStart;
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

// Times fn per call, in nanoseconds: the best of five runs, so that a
// loaded machine's pauses do not count.
inline double TimePerCall(const std::function<void()>& fn, int calls) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
    best = run == 0 ? ns : std::min(best, ns);
  }
  return best;
}

// Prints the time per call of every form and its speed-up over the plain one.
template <typename Fn, typename Call>
void BenchForms(const std::string& kernel, const std::vector<Form<Fn>>& forms, Call call,
                int calls) {
  double plain = 0;
  for (const Form<Fn>& f : forms) {
    const double ns = TimePerCall([&] { call(f.fn); }, calls);
    if (plain == 0) plain = ns;
    std::printf("%-40s %-6s %10.1f ns/call %6.2fx\n", kernel.c_str(), f.level, ns, plain / ns);
  }
}

}  // namespace zelkernels
