#include "measure/platform_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "measure/test_fakes.h"
#include "support/env.h"

namespace quillon {
namespace {

using measure_testing::fixturePath;
using testing::ScopedEnv;

TEST(PlatformNameTest, PrettyNameOfOsRelease) {
  ScopedEnv notAndroid("QUILLON_ANDROID_APP", std::nullopt);
  const struct {
    std::string path;
    const char* want;
  } cases[] = {
      {fixturePath("os_release_debian.txt"), "Debian GNU/Linux 12 (bookworm)"},
      {fixturePath("os_release_no_pretty.txt"), "Linux"},
      {fixturePath("os_release_quotes.txt"), "'Single' \"Inner\" Name"},
      {fixturePath("os_release_unquoted.txt"), "Plain OS 1.0"},
      {fixturePath("missing.txt"), "Linux"},
      {fixturePath("os_release_debian.txt") + "/through-a-file", "Linux"},
      {fixturePath(""), "Linux"},  // a directory
  };
  for (const auto& c : cases) EXPECT_EQ(platformName(c.path), c.want) << c.path;
}

TEST(PlatformNameTest, AndroidIsAndroid) {
  ScopedEnv android("QUILLON_ANDROID_APP", "1");
  EXPECT_EQ(platformName(fixturePath("os_release_debian.txt")), "Android");
  EXPECT_EQ(platformName(), "Android");
}

}  // namespace
}  // namespace quillon
