#pragma once
#include <cstdint>

namespace DCTCodec::TransformConstants {

constexpr int16_t kT1 = 13036;
constexpr int16_t kT2 = 27146;
constexpr int16_t kT3 = -21746;
constexpr int16_t kK4 = -19195;
constexpr int16_t kH4 = 23170;

// W4, W2, W6, W1, W3, W5, W7 of each row class.
struct RowClass {
  int16_t w4, w2, w6, w1, w3, w5, w7;
};
constexpr RowClass kClass4{16384, 21407, 8867, 22725, 19266, 12873, 4520};
constexpr RowClass kClass1{22725, 29692, 12299, 31521, 26722, 17855, 6270};
constexpr RowClass kClass2{21407, 27969, 11585, 29692, 25172, 16819, 5906};
constexpr RowClass kClass3{19266, 25172, 10426, 26722, 22654, 15137, 5315};
// Rows 0..7 use classes 4, 1, 2, 3, 4, 3, 2, 1.
constexpr const RowClass* kRowClass[8] = {&kClass4, &kClass1, &kClass2, &kClass3,
                                          &kClass4, &kClass3, &kClass2, &kClass1};
// The first row that uses class m (4, 1, 2 or 3).
constexpr int RowOfClass(int m) { return m == 4 ? 0 : m; }

}  // namespace DCTCodec::TransformConstants
