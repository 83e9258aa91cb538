#include "process/text.h"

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

}  // namespace
}  // namespace quillon
