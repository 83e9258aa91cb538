#include "process/trigger.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(TriggerTest, DoesNothingUntilSetThenCallsTheLatest) {
  triggerTelemetry();  // nothing set yet: must not crash or call anything

  int first = 0, second = 0;
  setTriggerTelemetry([&] { ++first; });
  triggerTelemetry();
  setTriggerTelemetry([&] { ++second; });
  triggerTelemetry();
  triggerTelemetry();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  setTriggerTelemetry(nullptr);
  triggerTelemetry();
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace quillon
