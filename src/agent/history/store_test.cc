#include "history/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "history/backlog.h"
#include "history/speed_results.h"
#include "history/test_ingest.h"
#include "platform/clock.h"
#include "process/log.h"
#include "process/settings.h"
#include "support/files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using quillon::testing::TempDir;

// 2025-12-17 00:00:00 UTC.
constexpr double kDay0 = 1765929600;
constexpr double kDay = 86400;

HistoryRecord sample(double ts, bool online = true) {
  HistoryRecord r;
  r.ts = ts;
  r.online = online;
  if (online) {
    r.latency = 12.5;
    r.loss = 33.33;
    r.probes = {11.25, 13.75, std::nullopt};
    r.latencyMin = 9.75;
    r.latencyP95 = 20.5;
    r.jitter = 1.25;
  }
  r.dnsOk = true;
  r.dnsMs = 8.4;
  r.httpMs = std::nullopt;
  r.signal = 70;
  r.bwUp = 2048;
  r.bwDown = 91234;
  r.uploaded = online;
  return r;
}

void appendText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The UTC days that hold records under `dir`, oldest first.
std::vector<std::string> daysIn(const std::string& dir) {
  std::vector<std::string> days;
  for (const HistoryRecord& r : readHistory(dir, 0, 1e12)) {
    if (days.empty() || days.back() != utcDay(r.ts)) days.push_back(utcDay(r.ts));
  }
  return days;
}

std::vector<double> timesOf(const std::vector<HistoryRecord>& records) {
  std::vector<double> times;
  for (const auto& r : records) times.push_back(r.ts);
  return times;
}

TEST(HistoryLine, EncodesCompactlyAndReadsBack) {
  const HistoryRecord r = sample(kDay0 + 0.125);
  const std::string line = encodeHistoryLine(r);
  EXPECT_EQ(line, "[1765929600.125,1,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1]\n");
  const auto back = decodeHistoryLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeHistoryLine(*back), line);
}

TEST(HistoryLine, RejectsAnythingButTheExactShape) {
  const std::string good = "[1765929600.125,1,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1]";
  ASSERT_TRUE(decodeHistoryLine(good));
  const char* bad[] = {
      "",
      "[1765929600.125,1,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234",  // torn
      "[1765929600.125,1,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1] ",
      "[1765929600.125,2,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1]",
      "[1765929600.125,1,12.5,null,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1]",
      "[1765929600.,1,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1]",
      "[1e9,1,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1]",
      "[1765929600.125,1,12.5,33.33,11.25,13.75,null,1,8.4,0,null,70,2048,91234,1,1]",
      "{\"ts\":1765929600}",
      "garbage \x01\xff",
  };
  for (const char* line : bad) EXPECT_FALSE(decodeHistoryLine(line)) << line;
}

TEST(HistoryStore, AppendsAndReadsBackByRange) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const std::vector<double> times = {kDay0 - 5, kDay0 + 10, kDay0 + 20, kDay0 + kDay + 1,
                                     kDay0 + 3 * kDay};
  for (double ts : times) ASSERT_TRUE(appendHistory(dir, sample(ts)).ok());
  EXPECT_EQ(daysIn(dir),
            (std::vector<std::string>{"2025-12-16", "2025-12-17", "2025-12-18", "2025-12-20"}));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/history.db"), 0600u);

  EXPECT_EQ(timesOf(readHistory(dir, 0, 1e12)), times);
  EXPECT_EQ(timesOf(readHistory(dir, kDay0, kDay0 + kDay + 2)),
            (std::vector<double>{kDay0 + 10, kDay0 + 20, kDay0 + kDay + 1}));
  EXPECT_EQ(timesOf(readHistory(dir, kDay0 + 10, kDay0 + 20)), (std::vector<double>{kDay0 + 10}));
  EXPECT_TRUE(readHistory(dir, kDay0 + 2 * kDay, kDay0 + 3 * kDay).empty());
  EXPECT_TRUE(readHistory(tmp.path + "/missing", 0, 1e12).empty());
  const auto back = readHistory(dir, kDay0 + 10, kDay0 + 11);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(encodeHistoryLine(back[0]), encodeHistoryLine(sample(kDay0 + 10)));
  // Beyond the day files' columns: the line's echo window.
  EXPECT_EQ(back[0].latencyMin, 9.75);
  EXPECT_EQ(back[0].latencyP95, 20.5);
  EXPECT_EQ(back[0].jitter, 1.25);
}

// A folder of the old layout: two day files (one with foreign lines and a torn last line), a
// backlog with a delivered record and a torn line, speed results with unreadable lines, and a
// file that is not the history's.
void writeOldLayout(const std::string& dir) {
  fs::create_directories(dir);
  appendText(dir + "/2025-12-16.jsonl", encodeHistoryLine(sample(kDay0 - 10)));
  const std::string torn = encodeHistoryLine(sample(kDay0 + 4));
  appendText(dir + "/2025-12-17.jsonl",
             encodeHistoryLine(sample(kDay0 + 1)) + "not a record\n{\"ts\":1765929602}\n\n" +
                 encodeHistoryLine(sample(kDay0 + 3, false)) + torn.substr(0, torn.size() / 2));
  appendText(dir + "/backlog.jsonl",
             "{\"record\":{\"sample\":{\"ts\":100}}}\n{\"record\":{\"sample\":{\"ts\":200}}}\n"
             "{\"sent\":100}\n{\"record\":{\"sample\":{\"ts\":");
  appendText(dir + "/speed.jsonl", "{\"ts\":1,\"down_mbps\":5}\n[1]\ntorn{\n{\"ts\":2}");
  appendText(dir + "/notes.txt", "not ours");
}

const std::vector<std::string> kOldFiles = {"2025-12-16.jsonl", "2025-12-17.jsonl", "backlog.jsonl",
                                            "speed.jsonl"};

// The lines of the log at `path` without their time stamps.
std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : testing::readLines(path)) {
    messages.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return messages;
}

TEST(HistoryImport, ReadsTheOldLayoutOnceThenRemovesItsFiles) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  writeOldLayout(dir);
  // The first reader finds the old files and has them read in.
  EXPECT_EQ(timesOf(readHistory(dir, 0, 1e12)),
            (std::vector<double>{kDay0 - 10, kDay0 + 1, kDay0 + 3}));
  const auto offline = readHistory(dir, kDay0 + 3, kDay0 + 4);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(encodeHistoryLine(offline[0]), encodeHistoryLine(sample(kDay0 + 3, false)));
  for (const std::string& name : kOldFiles) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  EXPECT_EQ(readSpeedResults(dir), (std::vector<Json>{{{"ts", 1}, {"down_mbps", 5}}, {{"ts", 2}}}));
  EXPECT_EQ(backlogPending(dir, 300), 1u);
  quillon::testing::FakeCloud cloud;
  sendBacklog(dir, cloud.post(), 300);
  EXPECT_EQ(cloud.received, (std::vector<double>{200}));

  // Read once: a restart finds nothing more to read.
  ASSERT_TRUE(appendHistory(tmp.path + "/other", sample(kDay0)).ok());
  ASSERT_TRUE(appendHistory(dir, sample(kDay0 + 5)).ok());
  EXPECT_EQ(timesOf(readHistory(dir, 0, 1e12)),
            (std::vector<double>{kDay0 - 10, kDay0 + 1, kDay0 + 3, kDay0 + 5}));
}

TEST(HistoryImport, AFailureBeforeTheCommitLeavesTheOldFilesForTheNextStart) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const std::string log = tmp.path + "/agent.log";
  writeOldLayout(dir);
  openLog(log);
  setHistoryImportCheck([] { return Status::error("injected"); });
  // The database works meanwhile.
  ASSERT_TRUE(appendHistory(dir, sample(kDay0 + 5)).ok());
  setHistoryImportCheck({});
  closeLog();
  for (const std::string& name : kOldFiles) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  EXPECT_EQ(timesOf(readHistory(dir, 0, 1e12)), (std::vector<double>{kDay0 + 5}));
  EXPECT_TRUE(readSpeedResults(dir).empty());
  EXPECT_EQ(logMessages(log),
            (std::vector<std::string>{"history " + dir +
                                      ": the files of the old layout stay, to be read again at "
                                      "the next start: injected"}));

  ASSERT_TRUE(appendHistory(tmp.path + "/other", sample(kDay0)).ok());
  ASSERT_TRUE(appendHistory(dir, sample(kDay0 + 6)).ok());
  EXPECT_EQ(timesOf(readHistory(dir, 0, 1e12)),
            (std::vector<double>{kDay0 - 10, kDay0 + 1, kDay0 + 3, kDay0 + 5, kDay0 + 6}));
  for (const std::string& name : kOldFiles) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  EXPECT_EQ(readSpeedResults(dir).size(), 2u);
}

// A child appends numbered records as fast as it can and is killed at a random moment after its
// first, 200 times over. After each kill every record it wrote before the last one must read back, in order.
TEST(HistoryStore, KillDuringAppendsLosesAtMostTheRecordBeingWritten) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 3000);
  size_t next = 0;
  for (int round = 0; round < 200; ++round) {
    // The child tells when its first record is written: the kill falls among the appends, however
    // long a new process takes to start (much longer under the sanitizers).
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(started[0]);
      for (size_t n = next;; ++n) {
        if (!appendHistory(dir, sample(kDay0 + static_cast<double>(n))).ok()) ::_exit(1);
        if (n == next && ::write(started[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(started[1]);
    char signal = 0;
    const ssize_t told = ::read(started[0], &signal, 1);
    ::close(started[0]);
    ASSERT_EQ(told, 1) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the appender stopped by itself: " << status;

    const auto records = readHistory(dir, 0, 1e12);
    ASSERT_GE(records.size(), next) << "round " << round;
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].ts, kDay0 + static_cast<double>(i)) << "round " << round;
    }
    next = records.size();
  }
  EXPECT_GT(next, 200u);
}

TEST(HistoryStore, RemovesDaysOlderThanThirtyDays) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  for (int day = 0; day < 33; ++day) {
    ASSERT_TRUE(appendHistory(dir, sample(kDay0 + day * kDay + 60)).ok());
  }
  // Opening each new day's file pruned: 30 full days back from the newest record stay.
  const auto records = readHistory(dir, 0, 1e12);
  ASSERT_FALSE(records.empty());
  const double newest = kDay0 + 32 * kDay + 60;
  EXPECT_EQ(records.back().ts, newest);
  EXPECT_GE(records.front().ts, newest - 31 * kDay);
  EXPECT_LT(records.front().ts, newest - 29 * kDay);
  const std::vector<std::string> days = daysIn(dir);
  ASSERT_EQ(days.size(), 31u);
  EXPECT_EQ(days.front(), "2025-12-19");
  EXPECT_EQ(days.back(), "2026-01-18");
}

TEST(HistoryStore, RemovesTheOldestDaysBeyondTheSizeBoundAndGivesTheSpaceBack) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  // Enough records a day that each day weighs a fifth of the whole, within a few pages.
  for (int day = 0; day < 5; ++day) {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(appendHistory(dir, sample(kDay0 + day * kDay + i * 10)).ok());
    }
  }
  const uint64_t total = historyBytes(dir);
  ASSERT_GT(total, 5u * 2000 * 40);
  EXPECT_EQ(pruneHistory(dir, kDay0 + 5 * kDay, total * 65 / 100), 2);
  EXPECT_EQ(daysIn(dir), (std::vector<std::string>{"2025-12-19", "2025-12-20", "2025-12-21"}));
  EXPECT_LE(historyBytes(dir), total * 65 / 100);
  Result<Database> db = Database::open(dir + "/history.db", Database::Mode::kReadOnly, 100);
  ASSERT_TRUE(db.ok()) << db.message();
  EXPECT_EQ(*db->integer("PRAGMA freelist_count"), 0);
  // The newest day stays even when it alone is over the bound.
  EXPECT_EQ(pruneHistory(dir, kDay0 + 5 * kDay, 1), 2);
  EXPECT_EQ(readHistory(dir, 0, 1e12).size(), 2000u);
}

TEST(HistoryStore, CorrectsModesOfTheDirectoryAndTheDatabase) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  ASSERT_TRUE(appendHistory(dir, sample(kDay0 + 1)).ok());
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/history.db").c_str(), 0644), 0);
  ASSERT_TRUE(appendHistory(tmp.path + "/other", sample(kDay0)).ok());

  ASSERT_TRUE(appendHistory(dir, sample(kDay0 + 2)).ok());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/history.db"), 0600u);
  EXPECT_EQ(modeOf(dir + "/history.db-wal"), 0600u);
  EXPECT_EQ(timesOf(readHistory(dir, 0, 1e12)), (std::vector<double>{kDay0 + 1, kDay0 + 2}));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(RetentionClock, Table) {
  constexpr double T = kDay0;  // the newest trusted record
  constexpr double M = 5000;   // the monotonic clock at the first step
  constexpr double kHour = 3600;
  const RetentionClock trusted{T, T, std::nullopt, 0};
  const RetentionClock waiting{T, T, T + 40 * kDay, M};
  const struct {
    const char* name;
    RetentionClock seen;
    double wall, monotonic;
    double time, newest;
    std::optional<double> aheadWall;
    double aheadSince;
  } cases[] = {
      {"first step", {}, T, M, T, T, std::nullopt, 0},
      {"next tick", trusted, T + 10, M, T + 10, T + 10, std::nullopt, 0},
      {"off overnight", trusted, T + 20 * kHour, M, T + 20 * kHour, T + 20 * kHour, std::nullopt,
       0},
      {"a day exactly", trusted, T + kDay, M, T + kDay, T + kDay, std::nullopt, 0},
      {"back two days", trusted, T - 2 * kDay, M, T - 2 * kDay, T, std::nullopt, 0},
      {"25 hours ahead", trusted, T + 25 * kHour, M, T, T, T + 25 * kHour, M},
      {"40 days ahead", trusted, T + 40 * kDay, M, T, T, T + 40 * kDay, M},
      {"staying half an hour", waiting, T + 40 * kDay + kHour / 2, M + kHour / 2, T, T,
       T + 40 * kDay, M},
      {"stayed an hour", waiting, T + 40 * kDay + kHour, M + kHour, T + 40 * kDay + kHour,
       T + 40 * kDay + kHour, std::nullopt, M},
      {"drifts within a minute", waiting, T + 40 * kDay + kHour + 50, M + kHour,
       T + 40 * kDay + kHour + 50, T + 40 * kDay + kHour + 50, std::nullopt, M},
      {"moved again", waiting, T + 80 * kDay, M + kHour, T, T, T + 80 * kDay, M + kHour},
      {"suspended meanwhile", waiting, T + 40 * kDay + 3 * kHour, M + kHour, T, T,
       T + 40 * kDay + 3 * kHour, M + kHour},
      {"came back", waiting, T + 60, M + 60, T + 60, T + 60, std::nullopt, M},
  };
  for (const auto& c : cases) {
    const RetentionClock next = advanceRetentionClock(c.seen, c.wall, c.monotonic);
    EXPECT_EQ(next.time, c.time) << c.name;
    EXPECT_EQ(next.newest, c.newest) << c.name;
    EXPECT_EQ(next.aheadWall, c.aheadWall) << c.name;
    if (next.aheadWall) {
      EXPECT_EQ(next.aheadSince, c.aheadSince) << c.name;
    }
  }
}

// Thirty days of history, one record an hour, the newest at `newest`; the monotonic clock is the
// test's.
class HistoryClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().monotonicSeconds = [this] { return monotonic_; };
    for (double ts = newest_ - 30 * kDay + 3600; ts <= newest_; ts += 3600) {
      ASSERT_TRUE(appendHistory(dir_, sample(ts)).ok());
    }
    days_ = daysIn(dir_);
    ASSERT_EQ(days_.size(), 31u);
  }
  void TearDown() override { settings().monotonicSeconds = bootSeconds; }

  // Another directory, then this one: the clock starts over from the files, as after a restart.
  void restart() { ASSERT_TRUE(appendHistory(tmp_.path + "/elsewhere", sample(newest_)).ok()); }

  TempDir tmp_;
  std::string dir_ = tmp_.path + "/history";
  double newest_ = kDay0 + 30 * kDay + 12 * 3600;  // 2026-01-16 12:00
  double monotonic_ = 1000;
  std::vector<std::string> days_;
};

TEST_F(HistoryClockTest, OneTickFortyDaysAheadRemovesNothingAndIsIgnoredAfterwards) {
  ASSERT_TRUE(appendHistory(dir_, sample(newest_ + 40 * kDay)).ok());
  monotonic_ += 10;
  ASSERT_TRUE(appendHistory(dir_, sample(newest_ + 10)).ok());
  std::vector<std::string> expected = days_;
  expected.push_back("2026-02-25");
  EXPECT_EQ(daysIn(dir_), expected);
  EXPECT_EQ(readHistory(dir_, 0, newest_ + 11).size(), 30u * 24 + 1);
  // The record of the wrong clock is not the newest, neither now nor after a restart.
  EXPECT_EQ(historyClock(dir_, newest_ + 20).newest, newest_ + 20);
  restart();
  EXPECT_EQ(historyClock(dir_, newest_ + 30).newest, newest_ + 30);
  // The next day begins as usual: only the day that is now over thirty days old goes.
  monotonic_ += 12 * 3600;
  ASSERT_TRUE(appendHistory(dir_, sample(newest_ + 12 * 3600 + 60)).ok());
  const std::vector<std::string> days = daysIn(dir_);
  ASSERT_GE(days.size(), 2u);
  EXPECT_EQ(days.front(), days_[1]);
  EXPECT_EQ(days.back(), "2026-02-25");
}

TEST_F(HistoryClockTest, ARestartWhileTheClockIsAheadStillWaitsForIt) {
  const double ahead = newest_ + 40 * kDay;
  for (double minute = 0; minute < 50; minute += 10) {
    ASSERT_TRUE(appendHistory(dir_, sample(ahead + minute * 60)).ok());
  }
  restart();
  const RetentionClock clock = historyClock(dir_, ahead + 3600);
  EXPECT_EQ(clock.newest, newest_);
  EXPECT_EQ(clock.time, newest_);
  // A new day (a day further on) prunes by that clock: nothing goes.
  ASSERT_TRUE(appendHistory(dir_, sample(ahead + kDay - 11 * 3600)).ok());
  EXPECT_EQ(daysIn(dir_).size(), 33u);
  // Once the records after the jump span an hour, a restart believes them.
  for (double hour = 1; hour <= 6; ++hour) {
    ASSERT_TRUE(appendHistory(dir_, sample(ahead + kDay - 11 * 3600 + hour * 3600)).ok());
  }
  restart();
  EXPECT_EQ(historyClock(dir_, ahead + kDay - 4 * 3600).time, ahead + kDay - 4 * 3600);
}

TEST_F(HistoryClockTest, AClockThatStaysAheadIsBelievedAfterAnHour) {
  // Three days off, or a clock set three days ahead: nothing goes until it has stayed there.
  const double back = newest_ + 3 * kDay;
  for (double minutes = 0; minutes < 60; minutes += 10) {
    ASSERT_TRUE(appendHistory(dir_, sample(back + minutes * 60)).ok());
    EXPECT_EQ(historyClock(dir_, back + minutes * 60 + 10).time, newest_) << minutes;
    monotonic_ += 600;
  }
  EXPECT_EQ(daysIn(dir_).size(), 32u);
  ASSERT_TRUE(appendHistory(dir_, sample(back + 3600)).ok());
  EXPECT_EQ(historyClock(dir_, back + 3600 + 10).time, back + 3600 + 10);
  // The next new day prunes by the believed clock: days over thirty days before it go.
  ASSERT_TRUE(appendHistory(dir_, sample(back + kDay)).ok());
  EXPECT_EQ(daysIn(dir_).front(), days_[4]);
}

TEST(HistoryStore, DaysAfterTheClockNeverOutlastRealDaysOrTheDayBeingWritten) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  for (int day = 0; day < 4; ++day) {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(appendHistory(dir, sample(kDay0 + day * kDay + i * 10)).ok());
    }
  }
  const uint64_t real = historyBytes(dir);
  // A large day forty days on, left by a clock that was wrong for a while.
  const double future = kDay0 + 40 * kDay;
  const auto addFuture = [&] {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(appendHistory(dir, sample(future + i * 10)).ok());
  };
  addFuture();
  const double now = kDay0 + 3 * kDay + 100;
  const uint64_t bound = real + real / 20;
  EXPECT_EQ(pruneHistory(dir, now, bound), 1);
  EXPECT_EQ(daysIn(dir),
            (std::vector<std::string>{"2025-12-17", "2025-12-18", "2025-12-19", "2025-12-20"}));
  // Being written, it stays, and the oldest days go instead; the newest real day stays too.
  addFuture();
  EXPECT_EQ(pruneHistory(dir, now, bound, future), 3);
  EXPECT_EQ(daysIn(dir), (std::vector<std::string>{"2025-12-20", "2026-01-26"}));
  // Nor does it count against the age of the others.
  EXPECT_EQ(pruneHistory(dir, now), 0);
}

}  // namespace
}  // namespace quillon
