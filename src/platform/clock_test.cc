#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "support/env.h"

namespace quillon {
namespace {

using testing::ScopedEnv;

TEST(Rfc3339LocalTest, LocalTimeWithOffset) {
  const auto when =
      std::chrono::system_clock::from_time_t(1714564989) + std::chrono::milliseconds(750);
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-05-01T12:03:09Z"},          {"EST5", "2024-05-01T07:03:09-05:00"},
      {"IST-5:30", "2024-05-01T17:33:09+05:30"}, {"NPT-5:45", "2024-05-01T17:48:09+05:45"},
      {"XXX3:30", "2024-05-01T08:33:09-03:30"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(rfc3339Local(when), c.want) << c.tz;
  }
  ::tzset();
}

TEST(UtcDayTest, DayOfTheUtcCalendar) {
  const struct {
    double ts;
    const char* want;
  } cases[] = {
      {0, "1970-01-01"},
      {1714564989.75, "2024-05-01"},
      {1714608000 - 0.001, "2024-05-01"},  // the last moment of the day
      {1714608000, "2024-05-02"},
      {1709164800, "2024-02-29"},
      {-1, "1969-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcDay(c.ts), c.want) << c.ts;
}

TEST(UnixNowTest, WholeAndFractionalSecondsAgree) {
  const int64_t before = unixSecondsNow();
  const double now = unixNow();
  const int64_t after = unixSecondsNow();
  EXPECT_GE(now, static_cast<double>(before));
  EXPECT_LT(now, static_cast<double>(after + 1));
  // Not some other epoch: later than this code was written.
  EXPECT_GT(before, 1765000000);
}

}  // namespace
}  // namespace quillon
