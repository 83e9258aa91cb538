#include "history/backlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "history/store.h"
#include "history/test_ingest.h"
#include "process/settings.h"
#include "support/files.h"

namespace quillon {
namespace {

using quillon::testing::FakeCloud;
using quillon::testing::TempDir;
using ::testing::ElementsAre;

constexpr double kNow = 1765929600;
constexpr double kDay = 86400;

Json record(double ts) { return {{"sample", {{"ts", ts}, {"online", true}}}, {"platform", "x"}}; }

// Decided by the failure's kind and status alone: no message text is involved.
TEST(ClassifyDelivery, SortsPostResultsByStatus) {
  const struct {
    Status sent;
    Delivery expected;
  } cases[] = {
      {Status(), Delivery::kDelivered},
      {Status::httpError(400, ""), Delivery::kRefused},
      {Status::httpError(401, ""), Delivery::kRefused},
      {Status::httpError(404, ""), Delivery::kRefused},
      {Status::httpError(413, ""), Delivery::kRefused},
      {Status::httpError(408, ""), Delivery::kFailed},
      {Status::httpError(429, ""), Delivery::kFailed},
      {Status::httpError(500, ""), Delivery::kFailed},
      {Status::httpError(503, ""), Delivery::kFailed},
      {Status::httpError(307, ""), Delivery::kFailed},
      {Status::error("", ErrorKind::kTransport), Delivery::kFailed},
      {Status::error("", ErrorKind::kReply), Delivery::kFailed},
      // Words that look like a refusal change nothing.
      {Status::error("HTTP 400: {}"), Delivery::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyDelivery(c.sent), c.expected)
        << static_cast<int>(c.sent.kind()) << " " << c.sent.httpStatus() << " " << c.sent.message();
  }
}

class BacklogQueueTest : public ::testing::Test {
 protected:
  void add(double ts) { addToBacklog(dir_, record(kNow + ts), kNow + ts, kNow + ts); }
  void send(double now) { sendBacklog(dir_, cloud_.post(), kNow + now); }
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

TEST_F(BacklogQueueTest, SendsOldestFirstTwentyAtMostAndStopsAtAFailure) {
  // Added out of order: sent in time order.
  for (int i = 24; i >= 0; --i) add(i);
  EXPECT_EQ(backlogPending(dir_, kNow + 30), 25u);
  cloud_.script = {Status(), Status::httpError(400, "refused"), Status(),
                   Status::error("down", ErrorKind::kTransport)};
  send(30);
  // 0 delivered, 1 refused for good, 2 delivered, 3 failed: it stays, with the rest.
  EXPECT_THAT(received(), ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(backlogPending(dir_, kNow + 30), 22u);
  send(31);
  std::vector<double> next = received();
  ASSERT_EQ(next.size(), kBacklogPerTick);
  EXPECT_EQ(next.front(), 3);
  EXPECT_EQ(next.back(), 22);
  send(32);
  EXPECT_THAT(received(), ElementsAre(23, 24));
  EXPECT_EQ(backlogPending(dir_, kNow + 33), 0u);
  send(34);
  EXPECT_TRUE(received().empty());
}

TEST_F(BacklogQueueTest, SurvivesARestartAndATornLineOfTheOldLayout) {
  add(0);
  add(1);
  {
    // Left by an earlier version, killed while writing: read in at the next start.
    std::ofstream out(dir_ + "/backlog.jsonl", std::ios::app);
    out << "{\"record\":{\"sample\":{\"ts\":";
  }
  // Another directory first: the next call reads this one from disk as a new process would.
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  EXPECT_EQ(backlogPending(dir_, kNow + 2), 2u);
  add(2);
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  EXPECT_EQ(backlogPending(dir_, kNow + 3), 3u);
  cloud_.script = {Status(), Status::httpError(500, "busy")};
  send(3);
  EXPECT_THAT(received(), ElementsAre(0, 1));
  // 1 failed and stopped the round: after a restart 1 and 2 are pending.
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  EXPECT_EQ(backlogPending(dir_, kNow + 5), 2u);
}

TEST_F(BacklogQueueTest, DropsRecordsOlderThanADayUnsent) {
  add(0);
  add(10);
  send(kDay + 5);
  EXPECT_THAT(received(), ElementsAre(10));
  EXPECT_EQ(backlogPending(dir_, kDay + 6), 0u);
}

}  // namespace
}  // namespace quillon
