#pragma once
// A localized text made from a key "$$$/Area/Name=Default text" and its
// placeholder values, the way user-visible texts are written at their call
// sites. It is the localizer's answer, held as a value.
#include <string>
#include <string_view>
#include <vector>

#include "moxcore/config/Localizer.h"

namespace moxcore {

class ZString {
 public:
  explicit ZString(std::string_view key, const std::vector<std::u16string>& arguments = {})
      : mText(config::Localizer::Localize(key, arguments)) {}

  const std::u16string& ToString() const { return mText; }
  operator const std::u16string&() const { return mText; }

 private:
  std::u16string mText;
};

}  // namespace moxcore
