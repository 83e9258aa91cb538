#include "cloud/utf8.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(FirstCodePoints, CutsWholeCharacters) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"", 5, ""},
      {"éèê", 2, "éè"},  // two bytes each
      {"€uro", 1, "€"},  // three bytes
      {"😀😀x", 2, "😀😀"},  // four bytes
      {"a\xFF"
       "bc",
       2, "a\xFF"},                  // a stray byte counts as one
      {"ab\xE2\x82", 3, "ab\xE2"},   // a cut-off sequence is taken byte by byte
      {"\xC0\x80z", 2, "\xC0\x80"},  // an overlong form is not a sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firstCodePoints(c.text, c.limit), c.want);
  }
}

}  // namespace
}  // namespace quillon
