#include "process/identity.h"

#include <gtest/gtest.h>

#include "process/test_support.h"

namespace quillon {
namespace {

TEST(PlatformKindTest, AndroidOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "linux"},
                                         {"1", "android"},
                                         {"", "linux"},
                                         {"0", "linux"},
                                         {"true", "linux"},
                                         {" 1", "linux"},
                                         {"1 ", "linux"}}) {
    quillon::testing::ScopedEnv env;
    env.set("QUILLON_ANDROID_APP", c.value);
    EXPECT_EQ(platformKind(), c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quillon
