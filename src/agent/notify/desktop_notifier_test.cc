/*
 * Checks how line events turn into calls on the notification service, and how durations are
 * worded. The notifier tests feed begin and end events to a real notifier, whose own thread sends
 * over a private bus to a recording service, and then compare order, texts and replaced ids. As
 * sending happens on another thread, they wait for a number of calls or a log line before they
 * look. Silence is shown by sending one more notification that must appear and finding nothing
 * ahead of it.
 */
#include "notify/desktop_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process/log.h"
#include "support/env.h"
#include "support/files.h"
#include "support/session_bus.h"
#include "support/wait.h"

namespace quillon {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::NotifyCall;
using testing::RecordingNotificationService;

TEST(DurationTextTest, LargestUnitAndTheNextOneDown) {
  struct Case {
    double seconds;
    std::string text;
  };
  // The value is rounded to whole seconds before a unit is chosen, so 59.6 becomes 60 and reads "1
  // min". What is left below the second unit is cut off, not rounded: 3839 s is 1 h and 239 s,
  // which gives 3 min and drops 59 s. Negative input counts as 0.
  const std::vector<Case> cases = {
      {0, "0 s"},      {-3, "0 s"},         {3, "3 s"},          {59.4, "59 s"},
      {59.6, "1 min"}, {60, "1 min"},       {125, "2 min 5 s"},  {3599, "59 min 59 s"},
      {3600, "1 h"},   {3780, "1 h 3 min"}, {3839, "1 h 3 min"}, {86399, "23 h 59 min"},
      {86400, "1 d"},  {187200, "2 d 4 h"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

// Leaves the cause and the loss unset, so a degraded event built here gets the body text without a
// figure.
LineEvent event(LineEventKind kind, double start, std::optional<double> end = std::nullopt) {
  LineEvent e;
  e.kind = kind;
  e.start = start;
  e.end = end;
  return e;
}

LineEvent outage(double start, std::string cause, std::optional<double> end = std::nullopt) {
  LineEvent e = event(LineEventKind::kOutage, start, end);
  e.cause = std::move(cause);
  return e;
}

class DesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openLog(logPath_);
    // Must be set before the first event: the sender thread opens the bus when it has its first
    // notification to send, not when the notifier is built.
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }
  // The notifier is a local of the test body, so its thread has been joined by the time the log
  // closes.
  void TearDown() override { closeLog(); }

  std::unique_ptr<DesktopNotifier> notifier() {
    // The callback reads the fixture's switches at each begin event, on the thread that reports
    // the event. A test can therefore change them after building the notifier, without a lock.
    return std::make_unique<DesktopNotifier>([this] { return switches_; });
  }

  // The calls once there are `count` of them (or whatever came within the wait).
  std::vector<NotifyCall> waitForCalls(RecordingNotificationService& service, size_t count) {
    // Waits for at least `count`, so a surplus call that has already arrived shows up in the
    // caller's size check.
    testing::waitFor([&] { return service.calls().size() >= count; });
    return service.calls();
  }

  // The last notification the test expects: the service has handled everything sent before it
  // once this arrived, as the notifier sends in order.
  static LineEvent marker() { return outage(9000, "gateway unreachable"); }

  std::vector<std::string> logLines() { return testing::readLines(logPath_); }

  testing::TempDir dir_;
  std::string logPath_ = dir_.path + "/agent.log";
  testing::PrivateSessionBus bus_;
  testing::ScopedEnv env_;
  NotifySwitches switches_;
};

TEST_F(DesktopNotifierTest, AnOutageShowsLostThenBackInItsPlace) {
  RecordingNotificationService service(bus_.address());
  auto n = notifier();
  n->lineEventBegan(outage(1000, "internet unreachable"));
  // The start must equal the one given at the beginning, as the notifier matches an end to its
  // outage by start time. The duration is 1125 - 1000 = 125 s, hence "2 min 5 s".
  n->lineEventEnded(outage(1000, "internet unreachable", 1125));
  const auto calls = waitForCalls(service, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].appName, "Quillon");
  EXPECT_EQ(calls[0].appIcon, "quillon");
  EXPECT_EQ(calls[0].desktopEntry, "studio.tarsel.quillon");
  EXPECT_EQ(calls[0].expireTimeout, -1);
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[0].summary, "Connection lost");
  EXPECT_EQ(calls[0].body, "Cause: internet unreachable");
  EXPECT_EQ(calls[1].appName, "Quillon");
  EXPECT_EQ(calls[1].replacesId, calls[0].id);
  EXPECT_EQ(calls[1].summary, "Connection back");
  EXPECT_EQ(calls[1].body, "Down 2 min 5 s (internet unreachable)");

  // The next outage is a notification of its own.
  n->lineEventBegan(outage(2000, "captive portal"));
  n->lineEventEnded(outage(2000, "captive portal", 2007));
  const auto later = waitForCalls(service, 4);
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later[2].replacesId, 0u);
  EXPECT_NE(later[2].id, calls[0].id);
  EXPECT_EQ(later[2].body, "Cause: captive portal");
  EXPECT_EQ(later[3].replacesId, later[2].id);
  EXPECT_EQ(later[3].body, "Down 7 s (captive portal)");
  EXPECT_THAT(logLines(), ::testing::IsEmpty());
}

// An outage whose end was never shown (the agent stopped, or the machine slept, while it went on)
// leaves its "Connection lost" to the next outage's, in its place.
TEST_F(DesktopNotifierTest, AnOutageWithoutItsEndGivesWayToTheNext) {
  RecordingNotificationService service(bus_.address());
  auto n = notifier();
  n->lineEventBegan(outage(1000, "internet unreachable"));
  // The first outage has had no end, so its start is still remembered and this one takes over its
  // notification instead of opening a new one.
  n->lineEventBegan(outage(1100, "gateway unreachable"));
  n->lineEventEnded(outage(1100, "gateway unreachable", 1130));
  n->lineEventBegan(outage(2000, "captive portal"));
  const auto calls = waitForCalls(service, 4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[1].summary, "Connection lost");
  EXPECT_EQ(calls[1].body, "Cause: gateway unreachable");
  EXPECT_EQ(calls[1].replacesId, calls[0].id);
  EXPECT_EQ(calls[2].summary, "Connection back");
  EXPECT_EQ(calls[2].body, "Down 30 s (gateway unreachable)");
  EXPECT_EQ(calls[2].replacesId, calls[1].id);
  // Once its end was shown, the next outage is a notification of its own.
  EXPECT_EQ(calls[3].summary, "Connection lost");
  EXPECT_EQ(calls[3].replacesId, 0u);
  EXPECT_THAT(logLines(), ::testing::IsEmpty());
}

TEST_F(DesktopNotifierTest, QuietEventsShowNothing) {
  struct Step {
    bool began;
    LineEvent event;
  };
  struct Case {
    const char* name;
    NotifySwitches switches;
    std::vector<Step> steps;
  };
  // The "asleep" case ends the sleep as its last step, because the closing marker is itself an
  // outage and would be held back otherwise. An outage that was held back leaves no start behind,
  // so its end stays quiet too.
  const std::vector<Case> cases = {
      {"blip",
       {},
       {{true, event(LineEventKind::kBlip, 10)}, {false, event(LineEventKind::kBlip, 10, 12)}}},
      {"no network", {}, {{true, outage(10, "no network")}, {false, outage(10, "no network", 70)}}},
      {"asleep",
       {},
       {{true, event(LineEventKind::kAsleep, 10)},
        {true, outage(20, "internet unreachable")},
        {false, outage(20, "internet unreachable", 80)},
        {false, event(LineEventKind::kAsleep, 10, 90)}}},
      {"outages switched off",
       {.outages = false},
       {{true, outage(10, "internet unreachable")},
        {false, outage(10, "internet unreachable", 70)}}},
      {"degraded switched off",
       {},
       {{true, event(LineEventKind::kDegraded, 10)},
        {false, event(LineEventKind::kDegraded, 10, 70)}}},
      {"dns failing",
       {.degraded = true},
       {{true, event(LineEventKind::kDnsFailing, 10)},
        {false, event(LineEventKind::kDnsFailing, 10, 70)}}},
      {"end of an outage not shown", {}, {{false, outage(10, "internet unreachable", 70)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotificationService service(bus_.address());
    auto n = notifier();
    switches_ = c.switches;
    for (const auto& step : c.steps) {
      if (step.began) {
        n->lineEventBegan(step.event);
      } else {
        n->lineEventEnded(step.event);
      }
    }
    // Back to the defaults, or the marker would be silenced in the case that switches outages off.
    switches_ = NotifySwitches{};
    n->lineEventBegan(marker());
    const auto calls = waitForCalls(service, 1);
    // Sending keeps the order of events, so a notification wrongly sent by the steps would have
    // arrived before the marker and made the count 2.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Cause: gateway unreachable");
  }
}

TEST_F(DesktopNotifierTest, DegradedWhenSwitchedOnAtMostOnceAnHour) {
  RecordingNotificationService service(bus_.address());
  switches_.degraded = true;
  auto n = notifier();
  LineEvent first = event(LineEventKind::kDegraded, 0);
  first.lossPercent = 7.4;
  n->lineEventBegan(first);
  n->lineEventEnded(event(LineEventKind::kDegraded, 0, 60));
  // Only 600 s after the last one shown, under the 3600 s of quiet, so it is skipped and does not
  // restart the hour. The next is measured from 0 and passes with 7200 s.
  n->lineEventBegan(event(LineEventKind::kDegraded, 600));
  n->lineEventBegan(event(LineEventKind::kDegraded, 7200));
  n->lineEventBegan(marker());
  const auto calls = waitForCalls(service, 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].summary, "Line degraded");
  EXPECT_EQ(calls[0].body, "Packet loss 7 %");
  // Degraded notices are never marked as new; the first replaces nothing because its slot has no
  // id yet and reads as 0.
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[1].summary, "Line degraded");
  EXPECT_EQ(calls[1].body, "Packet loss of 5 % or more");
  EXPECT_EQ(calls[1].replacesId, calls[0].id);
  EXPECT_EQ(calls[2].summary, "Connection lost");
}

TEST_F(DesktopNotifierTest, NoServiceGivesOneLogLineAndNothingElse) {
  auto n = notifier();
  n->lineEventBegan(outage(10, "internet unreachable"));
  n->lineEventEnded(outage(10, "internet unreachable", 70));
  n->lineEventBegan(outage(100, "gateway unreachable"));
  // The log line proves that a send has failed before the service appears. The events queued
  // behind it may still fail or may reach the service, depending on timing.
  ASSERT_TRUE(testing::waitFor([&] { return !logLines().empty(); }));
  // Once a service is there, notifications show again.
  RecordingNotificationService service(bus_.address());
  // The outage counts as shown from the moment it was queued, even if its sending failed, so its
  // end still produces "Connection back".
  n->lineEventEnded(outage(100, "gateway unreachable", 160));
  n->lineEventBegan(marker());
  // Looks at the last two calls only, since an earlier "Connection lost" may or may not have got
  // through.
  ASSERT_TRUE(testing::waitFor([&] {
    const auto calls = service.calls();
    return !calls.empty() && calls.back().body == "Cause: gateway unreachable" &&
           calls.back().summary == "Connection lost" && calls.size() >= 2 &&
           calls[calls.size() - 2].summary == "Connection back";
  }));
  const auto calls = service.calls();
  EXPECT_EQ(calls[calls.size() - 2].body, "Down 1 min (gateway unreachable)");
  // Several sends can fail here, yet one line is written: the notifier reports again only after a
  // success in between.
  EXPECT_THAT(logLines(),
              ElementsAre(EndsWith(" desktop notifications not shown: no notification service on "
                                   "the session bus")));
}

TEST_F(DesktopNotifierTest, NoSessionBusGivesOneLogLine) {
  testing::TempDir runtime;
  env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // An empty directory holds no bus socket, so the fallback path fails with "No such file or
  // directory".
  env_.set("XDG_RUNTIME_DIR", runtime.path);
  auto n = notifier();
  n->lineEventBegan(outage(10, "internet unreachable"));
  n->lineEventEnded(outage(10, "internet unreachable", 70));
  ASSERT_TRUE(testing::waitFor([&] { return !logLines().empty(); }));
  // Joins the sender thread, so no further line can be written while the log is compared.
  n.reset();
  EXPECT_THAT(logLines(), ElementsAre(EndsWith(" desktop notifications not shown: no session bus: "
                                               "No such file or directory")));
}

TEST_F(DesktopNotifierTest, FindsTheBusInTheRuntimeDirectory) {
  RecordingNotificationService service(bus_.address());
  // The service was given its address directly; only the notifier has to find the bus through the
  // runtime directory.
  env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env_.set("XDG_RUNTIME_DIR", bus_.runtimeDir());
  auto n = notifier();
  n->lineEventBegan(marker());
  const auto calls = waitForCalls(service, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Connection lost");
}

}  // namespace
}  // namespace quillon
