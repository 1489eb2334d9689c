#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Gx {

enum class Space { YCC601, YCC709, RGB };

// A frame as four full-size 8-bit planes: Y, Cb, Cr (or R, G, B) and alpha.
struct Planes444 {
  int32_t width = 0, height = 0;
  Space space = Space::RGB;
  std::vector<uint8_t> plane[4];
  void Allocate(int32_t w, int32_t h);
};

Space SpaceOf(uint32_t code);
// false for unknown codes.
bool Decode(const void* src, int32_t pitch, uint32_t code, int32_t width, int32_t height,
            Planes444& out);
bool Encode(const Planes444& in, void* dst, int32_t pitch, uint32_t code);
void ToSpace(Planes444& planes, Space target);

// Converts n pixels of three component arrays from one space to another in
// place. The plain form is the reference every other form matches byte for
// byte; ToSpace runs the fastest form the processor and the SIMD cap allow.
using SpaceKernel = void (*)(uint8_t* c0, uint8_t* c1, uint8_t* c2, size_t n, Space from, Space to);
void ToSpacePlain(uint8_t* c0, uint8_t* c1, uint8_t* c2, size_t n, Space from, Space to);
// Empty where the processor has no SSE2 or the build does not target it.
SpaceKernel SSE2SpaceKernel();
SpaceKernel ActiveSpaceKernel();

// The same for n pixels of a packed 4:4:4 code (first component at byte 2,
// last at byte 0) from src to dst, which do not overlap; byte 3 is src's when
// keepAlpha, else 255.
using PackedSpaceKernel = void (*)(const uint8_t* src, uint8_t* dst, size_t n, Space from, Space to,
                                   bool keepAlpha);
void ConvertPacked4Plain(const uint8_t* src, uint8_t* dst, size_t n, Space from, Space to,
                         bool keepAlpha);
PackedSpaceKernel SSE2PackedSpaceKernel();
PackedSpaceKernel ActivePackedSpaceKernel();

}  // namespace Gx
