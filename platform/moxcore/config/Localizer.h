#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace moxcore::config {

// The host's string tables. A key is "$$$/path=default text"; this layer has
// only the default texts. Placeholders "@0" to "@9" take the arguments in order.
class Localizer {
 public:
  static std::u16string Localize(std::string_view keyWithDefault,
                                 const std::vector<std::u16string>& arguments = {});
};

}  // namespace moxcore::config
