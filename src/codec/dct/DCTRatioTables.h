#pragma once
// Coded size of each content class (row, simplest first) at quality i + 1, as
// a fraction of the raw bits times 65536 (65535: at least the raw size).
// Measured by tools/DCTRatioTables.cpp; the rows 0, 3 and last at qualities 1,
// 50, 90 and 100 are fixed points of the model.
#include <cstdint>

namespace DCTCodec::RatioTables {

constexpr int kAlphaRows = 6, kLumaRows = 10, kChromaRows = 10;
extern const uint16_t kAlpha[kAlphaRows][100];
extern const uint16_t kLuma[kLumaRows][100];
extern const uint16_t kChroma[kChromaRows][100];
extern const int kRowCount[3];

}  // namespace DCTCodec::RatioTables
