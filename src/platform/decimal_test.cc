#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon {
namespace {

TEST(ParseDecimalIntTest, AcceptsOnlyASignAndDigitsWithin64Bits) {
  const struct {
    std::string_view text;
    std::optional<int64_t> want;
  } cases[] = {
      {"70", 70},
      {"+12", 12},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"1.5", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"--", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.text), c.want) << c.text;
}

TEST(ParseDecimalUintTest, AcceptsOnlyDigitsWithin64Bits) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"5000", 5000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-10", std::nullopt},
      {"+10", std::nullopt},
      {"n/a", std::nullopt},
      {"", std::nullopt},
      {"12ab", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalUint(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quillon
