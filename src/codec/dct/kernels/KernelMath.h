#pragma once
// The exact 16- and 32-bit arithmetic the kernels are defined in, written so
// that no signed overflow happens in C++: compute wider, then convert.
#include <cstdint>

namespace DCTCodec::KernelMath {

inline int16_t Wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int16_t Sat16(int64_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
// Saturating x ⊕ y and x ⊖ y.
inline int16_t AddS(int16_t x, int16_t y) { return Sat16(int32_t(x) + y); }
inline int16_t SubS(int16_t x, int16_t y) { return Sat16(int32_t(x) - y); }
// Wrapping 16-bit + and -.
inline int16_t AddW(int16_t x, int16_t y) { return Wrap16(int32_t(x) + y); }
inline int16_t SubW(int16_t x, int16_t y) { return Wrap16(int32_t(x) - y); }
// Upper half of the signed 32-bit product.
inline int16_t Hi(int16_t x, int16_t k) { return static_cast<int16_t>((int32_t(x) * k) >> 16); }
// 16-bit left shift keeping the low 16 bits.
inline int16_t Shl(int16_t x, int n) { return Wrap16(int32_t(uint32_t(uint16_t(x)) << n)); }
// Q15 rounding multiply, truncated to 16 bits.
inline int16_t QuantizeValue(int16_t y, int16_t r) {
  return Wrap16((int32_t(y) * r + 16384) >> 15);
}
inline int16_t DequantizeValue(int16_t v, int16_t q) { return Wrap16(int32_t(v) * q); }
inline uint8_t ClampToByte(int32_t v) {
  return static_cast<uint8_t>((v < -128 ? -128 : (v > 127 ? 127 : v)) + 128);
}

}  // namespace DCTCodec::KernelMath
