#include "history/backlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "history/store.h"
#include "process/settings.h"
#include "support/files.h"

namespace quillon {
namespace {

using quillon::testing::TempDir;
using ::testing::ElementsAre;

constexpr double kNow = 1765929600;
constexpr double kDay = 86400;

Json record(double ts) { return {{"sample", {{"ts", ts}, {"online", true}}}, {"platform", "x"}}; }

// Stands in for the cloud: answers each post with the next scripted status (ok once the script is
// used up) and keeps the sample times of what it was sent, in order.
struct FakeCloud {
  std::deque<Status> script;
  std::vector<double> received;

  IngestPost post() {
    return [this](const std::string& body) {
      Result<Json> parsed = parseJSON(body);
      EXPECT_TRUE(parsed.ok()) << body;
      received.push_back(parsed.ok() ? (*parsed)["sample"]["ts"].get<double>() : -1);
      if (script.empty()) return Status();
      Status next = script.front();
      script.pop_front();
      return next;
    };
  }
};

Status down() { return Status::error("Post \"http://127.0.0.1:9/ingest\": connection refused"); }
Status http(int status) { return Status::error("HTTP " + std::to_string(status) + ": {}"); }

class BacklogTest : public ::testing::Test {
 protected:
  // A tick at kNow + ts whose own record has that time.
  Status tick(double ts) { return deliverTelemetry(dir_, record(kNow + ts), cloud_.post(), kNow + ts); }
  std::vector<double> received() {
    std::vector<double> relative;
    for (double ts : cloud_.received) relative.push_back(ts - kNow);
    cloud_.received.clear();
    return relative;
  }

  TempDir tmp_;
  std::string dir_ = tmp_.path + "/history";
  FakeCloud cloud_;
};

TEST(ClassifyDelivery, SortsPostResults) {
  const struct {
    Status sent;
    Delivery expected;
  } cases[] = {
      {Status(), Delivery::kDelivered},
      {http(400), Delivery::kRefused},
      {http(401), Delivery::kRefused},
      {http(413), Delivery::kRefused},
      {http(408), Delivery::kFailed},
      {http(429), Delivery::kFailed},
      {http(500), Delivery::kFailed},
      {http(503), Delivery::kFailed},
      {down(), Delivery::kFailed},
      {Status::error("json: syntax error"), Delivery::kFailed},
      {Status::error("HTTP/1.1 400"), Delivery::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyDelivery(c.sent), c.expected) << c.sent.message();
  }
}

TEST_F(BacklogTest, SendsWhatFailedOnceOldestFirstAndTheNewRecordLast) {
  cloud_.script = {down(), down(), http(503)};
  EXPECT_FALSE(tick(0).ok());
  // The cloud did not answer last time: only the tick's own record is tried.
  EXPECT_FALSE(tick(10).ok());
  EXPECT_FALSE(tick(20).ok());
  EXPECT_THAT(received(), ElementsAre(0, 10, 20));
  EXPECT_EQ(backlogPending(dir_, kNow + 30), 3u);

  EXPECT_TRUE(tick(30).ok());  // the cloud is back: the tick's record goes alone
  EXPECT_THAT(received(), ElementsAre(30));
  EXPECT_TRUE(tick(40).ok());
  EXPECT_THAT(received(), ElementsAre(0, 10, 20, 40));
  EXPECT_TRUE(tick(50).ok());
  EXPECT_THAT(received(), ElementsAre(50));
  EXPECT_EQ(backlogPending(dir_, kNow + 60), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/backlog.jsonl"), 0u);

  const auto history = readHistory(dir_, 0, 1e12);
  ASSERT_EQ(history.size(), 6u);
  std::vector<bool> uploaded;
  for (const auto& r : history) uploaded.push_back(r.uploaded);
  EXPECT_THAT(uploaded, ElementsAre(false, false, false, true, true, true));
}

TEST_F(BacklogTest, SendsAtMostTwentyBackloggedRecordsATick) {
  cloud_.script.assign(25, down());
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(tick(i).ok());
  received();
  cloud_.script = {Status()};  // one good answer, so the next tick sends the backlog
  ASSERT_TRUE(tick(100).ok());
  received();
  ASSERT_TRUE(tick(101).ok());
  std::vector<double> first = received();
  ASSERT_EQ(first.size(), 21u);
  EXPECT_EQ(first.front(), 0);
  EXPECT_EQ(first[19], 19);
  EXPECT_EQ(first.back(), 101);
  ASSERT_TRUE(tick(102).ok());
  EXPECT_THAT(received(), ElementsAre(20, 21, 22, 23, 24, 102));
}

TEST_F(BacklogTest, StopsAtTheFirstFailureAndKeepsTheRest) {
  cloud_.script = {down(), down(), Status()};
  ASSERT_FALSE(tick(0).ok());
  ASSERT_FALSE(tick(1).ok());
  ASSERT_TRUE(tick(2).ok());
  received();
  cloud_.script = {Status(), http(502), Status()};
  ASSERT_TRUE(tick(3).ok());  // 0 goes, 1 fails with 502, the tick's own record still goes last
  EXPECT_THAT(received(), ElementsAre(0, 1, 3));
  ASSERT_TRUE(tick(4).ok());
  EXPECT_THAT(received(), ElementsAre(1, 4));
}

TEST_F(BacklogTest, ARefusedRecordIsNeverSentAgain) {
  cloud_.script = {http(400), down(), Status(), http(422)};
  EXPECT_FALSE(tick(0).ok());  // refused as it was made: not backlogged
  EXPECT_FALSE(tick(1).ok());  // backlogged
  EXPECT_TRUE(tick(2).ok());
  received();
  EXPECT_TRUE(tick(3).ok());  // 1 is refused now
  EXPECT_THAT(received(), ElementsAre(1, 3));
  EXPECT_TRUE(tick(4).ok());
  EXPECT_THAT(received(), ElementsAre(4));
}

TEST_F(BacklogTest, RetriesTimeOutsAndRateLimits) {
  cloud_.script = {http(429), http(408), Status()};
  EXPECT_FALSE(tick(0).ok());
  EXPECT_FALSE(tick(1).ok());
  EXPECT_TRUE(tick(2).ok());
  EXPECT_TRUE(tick(3).ok());
  EXPECT_THAT(received(), ElementsAre(0, 1, 2, 0, 1, 3));
}

TEST_F(BacklogTest, DropsRecordsOlderThanADay) {
  const double day = kDay;
  cloud_.script = {down(), down()};
  ASSERT_FALSE(tick(0).ok());
  ASSERT_FALSE(tick(10).ok());
  received();
  ASSERT_TRUE(tick(day + 5).ok());
  ASSERT_TRUE(tick(day + 6).ok());
  EXPECT_THAT(received(), ElementsAre(day + 5, 10, day + 6));
}

TEST_F(BacklogTest, SurvivesARestartAndATornLine) {
  cloud_.script = {down(), down()};
  ASSERT_FALSE(tick(0).ok());
  ASSERT_FALSE(tick(1).ok());
  {
    std::ofstream out(dir_ + "/backlog.jsonl", std::ios::app);
    out << "{\"record\":{\"sample\":{\"ts\":";  // killed while writing
  }
  // Another directory first: the next call reads this one from disk as a new process would.
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  EXPECT_EQ(backlogPending(dir_, kNow + 2), 2u);
  cloud_.script = {down()};
  ASSERT_FALSE(tick(2).ok());
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  EXPECT_EQ(backlogPending(dir_, kNow + 3), 3u);
  received();
  cloud_.script = {Status(), Status(), http(500)};
  ASSERT_TRUE(tick(3).ok());  // the cloud answered nothing last time
  ASSERT_TRUE(tick(4).ok());
  EXPECT_THAT(received(), ElementsAre(3, 0, 1, 4));
  // 1 failed with 500 and stopped the round: after a restart 1 and 2 are pending.
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  EXPECT_EQ(backlogPending(dir_, kNow + 5), 2u);
}

// An outage with ticks every 10 s on a monotonic clock of the test's, and a wall clock that jumps.
class BacklogClockTest : public BacklogTest {
 protected:
  void SetUp() override {
    settings().monotonicSeconds = [this] { return monotonic_; };
  }
  void TearDown() override { settings().monotonicSeconds = bootSeconds; }

  // A tick `elapsed` seconds into the test whose wall clock reads kNow + wall.
  Status tickAt(double elapsed, double wall) {
    monotonic_ = 1000 + elapsed;
    return deliverTelemetry(dir_, record(kNow + wall), cloud_.post(), kNow + wall);
  }
  // Ticks at 0, 10, ... `ticks` - 1 ticks, wall clock right, the cloud unreachable.
  void outage(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      cloud_.script.push_back(down());
      ASSERT_FALSE(tickAt(10.0 * i, 10.0 * i).ok());
    }
  }

  double monotonic_ = 1000;
};

TEST_F(BacklogClockTest, OneTickAheadDropsNothingUnsent) {
  const double kHour = 3600;
  for (const double ahead : {25 * kHour, 40 * kDay}) {
    SCOPED_TRACE(ahead);
    dir_ = tmp_.path + "/history-" + std::to_string(static_cast<int>(ahead));
    outage(6);
    cloud_.script = {down(), down()};
    ASSERT_FALSE(tickAt(60, 60 + ahead).ok());
    ASSERT_FALSE(tickAt(70, 70).ok());  // the clock is right again; the cloud still away
    EXPECT_EQ(backlogPending(dir_, kNow + 75), 8u);
    received();
    ASSERT_TRUE(tickAt(80, 80).ok());
    ASSERT_TRUE(tickAt(90, 90).ok());
    // Oldest first by their times, the wrong one among them; none dropped.
    EXPECT_THAT(received(), ElementsAre(80, 0, 10, 20, 30, 40, 50, 70, 60 + ahead, 90));
    EXPECT_EQ(readHistory(dir_, 0, 1e12).size(), 10u);
  }
}

TEST_F(BacklogClockTest, AClockBackAnHourKeepsEverythingAndSendsItInTimeOrder) {
  outage(3);
  for (int i = 0; i < 3; ++i) {
    cloud_.script.push_back(down());
    ASSERT_FALSE(tickAt(30 + 10 * i, 30 + 10 * i - 3600).ok());
  }
  EXPECT_EQ(backlogPending(dir_, kNow + 60 - 3600), 6u);
  received();
  ASSERT_TRUE(tickAt(60, 60).ok());
  ASSERT_TRUE(tickAt(70, 70).ok());
  EXPECT_THAT(received(), ElementsAre(60, -3600 + 30, -3600 + 40, -3600 + 50, 0, 10, 20, 70));
  EXPECT_EQ(readHistory(dir_, 0, 1e12).size(), 8u);
}

TEST_F(BacklogClockTest, RecordsStampedOverADayBackExpireBehindNewerOnes) {
  outage(2);
  // The clock two days back for one tick, then right again: that record's time says two days old,
  // and it waits behind records of today.
  cloud_.script = {down(), down()};
  ASSERT_FALSE(tickAt(20, 20 - 2 * kDay).ok());
  EXPECT_EQ(backlogPending(dir_, kNow + 25 - 2 * kDay), 3u);  // the clock still back: kept
  ASSERT_FALSE(tickAt(30, 30).ok());
  EXPECT_EQ(backlogPending(dir_, kNow + 35), 3u);
  received();
  ASSERT_TRUE(tickAt(40, 40).ok());
  ASSERT_TRUE(tickAt(50, 50).ok());
  EXPECT_THAT(received(), ElementsAre(40, 0, 10, 30, 50));
}

}  // namespace
}  // namespace quillon
