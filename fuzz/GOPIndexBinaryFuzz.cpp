// The binary GOP-index reader and the primitive readers on arbitrary bytes:
// only std::length_error may come out, and no allocation beyond the data.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "cluster/VideoGOPInfo.h"

namespace zp = ZelMediaProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zp::VideoGOPInfoList list;
  try {
    zp::FromBinary(data, size, list);
    // A whole form reads back to itself.
    auto again = std::make_shared<std::vector<uint8_t>>();
    zp::ToBinary(list, again);
    zp::VideoGOPInfoList back;
    zp::FromBinary(again->data(), again->size(), back);
    if (back != list) std::abort();
  } catch (const std::length_error&) {
    if (list.size() > size / 32) std::abort();
  }
  // The primitives, driven by the bytes themselves.
  const uint8_t* c = data;
  size_t r = size;
  try {
    while (r > 0) {
      switch (zp::BinaryForm::ReadUInt8(c, r) % 6) {
        case 0:
          zp::BinaryForm::ReadUInt16(c, r);
          break;
        case 1:
          zp::BinaryForm::ReadUInt32(c, r);
          break;
        case 2:
          zp::BinaryForm::ReadUInt64(c, r);
          break;
        case 3:
          zp::BinaryForm::ReadTickTime(c, r);
          break;
        case 4:
          zp::BinaryForm::ReadGuid(c, r);
          break;
        case 5:
          zp::BinaryForm::ReadUTF16String(c, r);
          break;
      }
      if (c + r != data + size) std::abort();
    }
  } catch (const std::length_error&) {
  }
  return 0;
}
