// JSON text from a peer or a file: only the parse error may escape, and what
// the writer makes of a parsed value is stable under another round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "moxcore/serialization/Serialization.h"

namespace ms = moxcore::serialization;

static void CheckStable(const ms::VariantPtr& v) {
  if (!v) std::abort();
  std::string once = ms::GetJSONUTF8String(*v);
  std::string twice = ms::GetJSONUTF8String(*ms::JSONParse(once));
  if (once != twice) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view utf8(reinterpret_cast<const char*>(data), size);
  try {
    CheckStable(ms::JSONParse(utf8));
  } catch (const ms::ParseError&) {
  }
  std::u16string utf16(size / 2, u'\0');
  for (size_t i = 0; i < utf16.size(); ++i)
    utf16[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  try {
    CheckStable(ms::JSONParse(utf16));
  } catch (const ms::ParseError&) {
  }
  return 0;
}
