/*
 * Converts incoming text to one shared UTF-8 buffer at construction, so UTF-8 readers need no
 * conversion while ToString converts on each call.
 */
#include "moxcore/utility/ImmutableString.h"

#include "moxcore/utility/UTF.h"

namespace moxcore::utility {

namespace {
// UTF8() returns a reference, so an unset string needs an empty text that outlives the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

ImmutableString::ImmutableString(const char* utf8)
    : mText(std::make_shared<const std::string>(utf8 ? utf8 : "")) {}
ImmutableString::ImmutableString(std::string_view utf8)
    : mText(std::make_shared<const std::string>(utf8)) {}
ImmutableString::ImmutableString(std::u16string_view utf16)
    : mText(std::make_shared<const std::string>(UTF16to8(utf16))) {}

const std::string& ImmutableString::UTF8() const { return mText ? *mText : EmptyText(); }
std::u16string ImmutableString::ToString() const { return UTF8to16(UTF8()); }

}  // namespace moxcore::utility
