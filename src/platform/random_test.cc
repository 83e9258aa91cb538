#include "platform/random.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(RandomToken, HexOfTheRequestedLength) {
  const std::string a = randomToken(24), b = randomToken(24);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(randomToken(0), "");
}

}  // namespace
}  // namespace quillon
