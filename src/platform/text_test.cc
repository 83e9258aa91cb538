#include "platform/text.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"   ", ""},
                                         {"abc", "abc"},
                                         {"  a b  ", "a b"},
                                         {"\t\n\r\v\fx\n", "x"},
                                         {"\u00a0\u3000token\u2003", "token"},
                                         {"\u00e9t\u00e9", "\u00e9t\u00e9"},
                                         {"a\u00a0b", "a\u00a0b"}}) {
    EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  }
}

// Protocol text: only ASCII space, tab and line breaks go; a no-break space is a byte of the value.
TEST(TrimAsciiSpaceTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  text/html ; x \r\n", "text/html ; x"},
      {"\xc2\xa0value\xc2\xa0", "\xc2\xa0value\xc2\xa0"},
      {"\vkept\f", "\vkept\f"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimAsciiSpace(c.in), c.want) << c.in;
}

TEST(AsciiLowerTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"MiXeD@Example.COM", "mixed@example.com"},
                                         {"AZaz09[]`{", "azaz09[]`{"},
                                         {"\u00c9T\u00c9", "\u00c9t\u00c9"}}) {
    EXPECT_EQ(asciiLower(c.in), c.want) << c.in;
  }
}

TEST(EqualsIgnoreCaseTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"LocalHost", "localhost", true},
                                         {"", "", true},
                                         {"localhost", "localhost.", false},
                                         {"[", "{", false},
                                         {"\u00e9", "\u00c9", false}}) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.want) << c.a << " " << c.b;
  }
}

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

TEST(SplitAt, PartsBetweenSeparators) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(splitAt("a,,b", ','), (Parts{"a", "", "b"}));
  EXPECT_EQ(splitAt("", ','), (Parts{""}));
  EXPECT_EQ(splitAt("line\n", '\n'), (Parts{"line", ""}));
  EXPECT_EQ(splitAt("no separator", ','), (Parts{"no separator"}));
}

}  // namespace
}  // namespace quillon
