#pragma once
// Small helpers shared by the record tests.
#include <string>

#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/UTF.h"

namespace RecordTest {

inline std::string Json(const moxcore::serialization::VariantPtr& v) {
  return moxcore::serialization::GetJSONUTF8String(*v);
}
inline moxcore::serialization::VariantPtr Parse(const std::string& text) {
  return moxcore::serialization::JSONParse(text);
}
// A Guid that differs from g in exactly one bit.
inline moxcore::utility::Guid FlipBit(const moxcore::utility::Guid& g, int bit) {
  auto bytes = g.Bytes();
  bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return moxcore::utility::Guid::FromBytes(bytes.data());
}

inline const moxcore::utility::Guid kGuidA("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
inline const moxcore::utility::Guid kGuidB("11223344-5566-7788-99AA-BBCCDDEEFF00");

}  // namespace RecordTest
