/*
 * Defines the 32-bit result code and its generic values. The sign alone separates failure from
 * success, so a caller can test a code without knowing which component it came from.
 */
#pragma once
#include <cstdint>

namespace Olm {

// 0 success, negative failure, bit 29 set with a non-negative value: success with a status.
using Result = int32_t;

// Bit patterns from 0x80000000 up turn negative here, which is what ResultFailed tests: 0xA00F0003
// is below zero, and its facility is 0x00F.
constexpr Result MakeResult(uint32_t bits) { return static_cast<Result>(bits); }

constexpr Result kSuccess = 0;
constexpr Result kResultNoInterface = MakeResult(0xA00A0001u);
constexpr Result kResultFailure = MakeResult(0xA00F0001u);
constexpr Result kResultDiskFull = MakeResult(0xA00F0002u);
constexpr Result kResultNotFound = MakeResult(0xA00F0003u);
constexpr Result kResultPathNotFound = MakeResult(0xA00F0004u);
constexpr Result kResultAccessDenied = MakeResult(0xA00F0005u);
constexpr Result kResultOutOfMemory = MakeResult(0xA00F0006u);
constexpr Result kResultFileInUse = MakeResult(0xA00F0009u);
constexpr Result kResultFileExists = MakeResult(0xA00F000Au);
constexpr Result kResultUnsupported = MakeResult(0xA00F000Cu);

constexpr bool ResultSucceeded(Result r) { return r >= 0; }
constexpr bool ResultFailed(Result r) { return r < 0; }
// Bits 16 to 27 name the component.
constexpr uint32_t ResultFacility(Result r) { return (static_cast<uint32_t>(r) >> 16) & 0xFFF; }

}  // namespace Olm
