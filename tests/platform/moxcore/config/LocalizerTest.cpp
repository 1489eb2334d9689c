/*
 * Runs one table of keys and arguments through both Localizer::Localize and ZString::ToString,
 * which must give the same UTF-16 text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moxcore/config/Localizer.h"
#include "moxcore/config/ZString.h"

namespace {

TEST(Localizer, KeysGiveTheirDefaultTextWithPlaceholdersFilled) {
  struct Row {
    const char* key;
    std::vector<std::u16string> arguments;
    std::u16string text;
  };
  // The text starts after the first equals sign; later ones belong to it. A placeholder without an
  // argument becomes empty, a lone @ stays, and a key without a default comes back whole.
  const Row rows[] = {
      {"$$$/ZelMedia/ModuleDisplayName=Velmora Media Source", {}, u"Velmora Media Source"},
      {"$$$/A/B=@0 of @1", {u"3", u"9"}, u"3 of 9"},
      {"$$$/A/B=@1 before @0", {u"x", u"y"}, u"y before x"},
      {"$$$/A/B=missing @2 and @9.", {u"x"}, u"missing  and ."},
      {"$$$/A/B=ratio = @0", {u"1"}, u"ratio = 1"},
      {"$$$/A/B=at the end @", {u"x"}, u"at the end @"},
      {"$$$/A/B=\xc3\xa9t\xc3\xa9 @0", {u"\u00e0"}, u"\u00e9t\u00e9 \u00e0"},
      {"no key at all", {}, u"no key at all"},
      {"$$$/A/NoDefault", {}, u"$$$/A/NoDefault"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(moxcore::config::Localizer::Localize(row.key, row.arguments), row.text);
    EXPECT_EQ(moxcore::ZString(row.key, row.arguments).ToString(), row.text);
  }
}

}  // namespace
