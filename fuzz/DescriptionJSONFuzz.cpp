// A stored project's description text: arbitrary bytes read by the reader that
// never raises and by the strict reader, which may raise only the parse error
// and the cast error. Both agree, and what was read writes and reads back to
// itself.
#include <boost/any.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mediainfo/ZelMediaSourceDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ZelMedia::ZelMediaSourceDescription;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ZelMediaSourceDescription lenient = ZelMedia::ReadZelMediaSourceDescriptionJSON(text);
  ZelMediaSourceDescription strict;
  try {
    ZelMedia::FromSerializerWrappedJSON(text, strict);
  } catch (const moxcore::serialization::ParseError&) {
    if (!(lenient == ZelMediaSourceDescription())) std::abort();
    return 0;
  } catch (const boost::bad_any_cast&) {
    if (!(lenient == ZelMediaSourceDescription())) std::abort();
    return 0;
  }
  if (!(lenient == strict)) std::abort();
  ZelMediaSourceDescription again;
  ZelMedia::FromSerializerWrappedJSON(std::string_view(ZelMedia::ToSerializerWrappedJSON(strict)),
                                      again);
  if (!(again == strict)) std::abort();
  return 0;
}
