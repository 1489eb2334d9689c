/*
 * Cuts a key down to its default text, then fills in the placeholders in one pass over the UTF-16
 * form.
 */
#include "moxcore/config/Localizer.h"

#include "moxcore/utility/UTF.h"

namespace moxcore::config {

std::u16string Localizer::Localize(std::string_view key,
                                   const std::vector<std::u16string>& arguments) {
  std::string_view text = key;
  if (key.rfind("$$$/", 0) == 0) {
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) text = key.substr(eq + 1);
  }
  std::u16string in = moxcore::utility::UTF8to16(text);
  std::u16string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Inserted arguments are not scanned again, so an "@1" inside argument 0 stays as it is. "@12"
    // is placeholder 1 followed by "2".
    if (in[i] == u'@' && i + 1 < in.size() && in[i + 1] >= u'0' && in[i + 1] <= u'9') {
      size_t n = size_t(in[i + 1] - u'0');
      if (n < arguments.size()) out += arguments[n];
      ++i;
      continue;
    }
    out += in[i];
  }
  return out;
}

}  // namespace moxcore::config
