// A stored media path: the bytes as UTF-8 text, or, after a leading 0 byte, as
// raw little-endian UTF-16 code units (so unpaired surrogates occur). No reader
// may raise; a path that reads writes and reads back to itself, and a written
// described path is never taken for a locator path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediainfo/ZelMediaPath.h"
#include "moxcore/utility/UTF.h"
#include "zelcl/ZelCL.h"

namespace {

std::u16string ToText(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] != 0) return moxcore::utility::UTF8to16(data, size);
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string path = ToText(data, size);
  ZelCL::IsZelMediaProtocol(path);

  const auto id = ZelMedia::ReadMediaLocatorID(path);
  if (!id.IsEmpty()) {
    const std::u16string written = ZelMedia::WriteMediaLocatorIDPath(id);
    if (!(ZelMedia::ReadMediaLocatorID(written) == id)) std::abort();
    if (!ZelCL::IsZelMediaProtocol(written)) std::abort();
  }

  const auto described = ZelMedia::ReadDescribedSourceIdentifier(path);
  const bool isDescribed = ZelMedia::IsDescribedSourceIdentifierPath(path);
  if (isDescribed && !described.IsValid()) std::abort();
  if (described.IsValid()) {
    const std::u16string written = ZelMedia::WriteDescribedSourceIdentifierPath(described);
    if (!(ZelMedia::ReadDescribedSourceIdentifier(written) == described)) std::abort();
    if (!ZelMedia::IsDescribedSourceIdentifierPath(written)) std::abort();
    if (ZelCL::IsZelMediaProtocol(written)) std::abort();
  }
  return 0;
}
