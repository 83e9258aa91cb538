#include "history/line_event.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(LineEventKind, NamesRoundTripAndUnknownNamesAreRefused) {
  const std::pair<LineEventKind, std::string_view> cases[] = {
      {LineEventKind::kOutage, "outage"},          {LineEventKind::kBlip, "blip"},
      {LineEventKind::kDnsFailing, "dns_failing"}, {LineEventKind::kDegraded, "degraded"},
      {LineEventKind::kAsleep, "asleep"},
  };
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(lineEventKindName(kind), name);
    EXPECT_EQ(lineEventKindFromName(name), kind) << name;
  }
  for (std::string_view bad : {"", "Outage", "dns-failing", "outage "}) {
    EXPECT_EQ(lineEventKindFromName(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quillon
