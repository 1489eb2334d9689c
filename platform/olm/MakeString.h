#pragma once
#include <string>
#include <string_view>

#include "moxcore/utility/UTF.h"

namespace Olm {

// The host's UTF-16 text from 8-bit (UTF-8) text.
inline std::u16string MakeString(std::string_view utf8) { return moxcore::utility::UTF8to16(utf8); }

}  // namespace Olm
