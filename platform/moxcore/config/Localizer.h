#pragma once
// Localizable texts are keys of the form "$$$/Area/Name=Default text". There
// are no translation tables here, so every key gives its default text.
#include <string>
#include <string_view>
#include <vector>

namespace moxcore::config {

class Localizer {
 public:
  // The default text after the first '=' (the whole key when it has none),
  // with @0 to @9 replaced by the arguments; a placeholder without an argument
  // becomes empty. "@@" is not special: only '@' followed by a digit is.
  static std::u16string Localize(std::string_view key,
                                 const std::vector<std::u16string>& arguments = {});
};

}  // namespace moxcore::config
