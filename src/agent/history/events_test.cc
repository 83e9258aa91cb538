#include "history/events.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace quillon {
namespace {

std::string describe(const std::vector<LineEvent>& events) {
  std::string text;
  for (const LineEvent& e : events) {
    text += std::string(lineEventKindName(e.kind)) + "@" +
            std::to_string(static_cast<int>(e.start)) + "-" +
            (e.end ? std::to_string(static_cast<int>(*e.end)) : std::string("on")) +
            (e.cause.empty() ? "" : "/" + e.cause) +
            (e.lossPercent ? "/" + std::to_string(*e.lossPercent).substr(0, 3) : "") + " ";
  }
  return text;
}

TEST(LineEvents, StoredThenEndedAndReadByOverlap) {
  testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const std::string cause(kCauseGatewayUnreachable);
  ASSERT_TRUE(recordLineEvent(dir, {LineEventKind::kOutage, 100, std::nullopt, cause, {}}).ok());
  ASSERT_TRUE(recordLineEvent(dir, {LineEventKind::kBlip, 150, 152, "", {}}).ok());
  ASSERT_TRUE(recordLineEvent(dir, {LineEventKind::kDegraded, 200, 260, "", 7.5}).ok());
  ASSERT_TRUE(recordLineEvent(dir, {LineEventKind::kAsleep, 500, std::nullopt, "", {}}).ok());
  // The same kind and start: the stored event is ended, not added again. Another kind at the same
  // second is an event of its own.
  ASSERT_TRUE(recordLineEvent(dir, {LineEventKind::kOutage, 100, 130, cause, {}}).ok());
  ASSERT_TRUE(recordLineEvent(dir, {LineEventKind::kDnsFailing, 100, 101, "", {}}).ok());

  const struct {
    double from, to;
    std::string expected;
  } cases[] = {
      {0, 1000,
       "dns_failing@100-101 outage@100-130/gateway unreachable blip@150-152 degraded@200-260/7.5 "
       "asleep@500-on "},
      {131, 150, ""},
      {151, 152, "blip@150-152 "},
      {120, 151, "outage@100-130/gateway unreachable blip@150-152 "},
      {260, 300, ""},
      {259, 300, "degraded@200-260/7.5 "},
      {10000, 20000, "asleep@500-on "},  // an ongoing event reaches to now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(readLineEvents(dir, c.from, c.to)), c.expected) << c.from << "-" << c.to;
  }
  EXPECT_TRUE(readLineEvents(tmp.path + "/missing", 0, 1000).empty());
}

}  // namespace
}  // namespace quillon
