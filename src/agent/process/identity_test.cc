#include "process/identity.h"

#include <gtest/gtest.h>

#include "support/env.h"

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

// Checked against the compiler's own target macros, so a build for another processor cannot
// report this machine's name.
TEST(BuildArchTest, NamesTheCompilersTarget) {
#if defined(__x86_64__)
  EXPECT_STREQ(kBuildArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(kBuildArch, "arm64");
#elif defined(__arm__)
  EXPECT_STREQ(kBuildArch, "arm");
#elif defined(__i386__)
  EXPECT_STREQ(kBuildArch, "386");
#elif defined(__riscv) && __riscv_xlen == 64
  EXPECT_STREQ(kBuildArch, "riscv64");
#else
  GTEST_SKIP() << "no expectation for this target; kBuildArch is " << kBuildArch;
#endif
}

}  // namespace
}  // namespace quillon
