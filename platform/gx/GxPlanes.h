#pragma once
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

}  // namespace Gx
