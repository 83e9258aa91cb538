// The history's database when the disk or the file fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "history/store.h"
#include "process/log.h"
#include "support/files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A UTC midnight (20439 * 86400). The tests add at most 209 seconds, so their records share one
// UTC day and no later append begins a new one and prunes.
constexpr double kDay0 = 1765929600;

// The fields agree with each other: 12.5 is the mean of the three probes, and all of them
// answered, so the loss is 0.
HistoryRecord online(double ts) {
  HistoryRecord r;
  r.ts = ts;
  r.online = true;
  r.latency = 12.5;
  r.loss = 0;
  r.probes = {11.5, 12.5, 13.5};
  return r;
}

// Cuts the 20 characters that precede the message on each log line; substr throws on a line
// shorter than that.
std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : testing::readLines(path)) messages.push_back(line.substr(20));
  return messages;
}

TEST(HistoryFaults, ADatabaseOfRandomBytesIsMovedAsideAndANewOneBegun) {
  testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const std::string path = dir + "/history.db";
  const std::string log = tmp.path + "/agent.log";
  fs::create_directories(dir);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(24);
  std::string garbage(3 * 4096, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  testing::writeFile(path, garbage);

  openLog(log);
  // This append meets the garbage and must still store its record; the next one has to find the
  // new database in place.
  ASSERT_TRUE(appendHistory(dir, online(kDay0 + 1)).ok());
  ASSERT_TRUE(appendHistory(dir, online(kDay0 + 2)).ok());
  closeLog();
  EXPECT_EQ(readHistory(dir, 0, 1e12).size(), 2u);
  std::vector<std::string> broken;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("history.db.broken-")) {
      broken.push_back(entry.path());
    }
  }
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(testing::readFile(broken[0]), garbage);
  // ElementsAre with one matcher also requires that the second append logged nothing.
  EXPECT_THAT(
      logMessages(log),
      ElementsAre(MatchesRegex("history " + path + ": file is not a database; moved aside to " +
                               path + "\\.broken-[0-9]{8}T[0-9]{6}Z, a new one begun")));
}

// A child process whose files may not grow past a limit stands for a full disk: the appends fail
// with one log line, nothing crashes, and they succeed again once the limit is lifted.
TEST(HistoryFaults, AFullDiskIsLoggedOnceAndWritesResume) {
  testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const std::string path = dir + "/history.db";
  const std::string log = tmp.path + "/agent.log";
  // The writer this process inherits points elsewhere, so the child never shares its connection.
  ASSERT_TRUE(appendHistory(tmp.path + "/parent", online(kDay0)).ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    openLog(log);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit was{};
    if (::getrlimit(RLIMIT_FSIZE, &was) != 0) ::_exit(10);
    // Runs before the limit is set, so that the database and the -wal file measured below exist.
    if (!appendHistory(dir, online(kDay0 + 1)).ok()) ::_exit(11);
    // Only the soft limit drops. The hard limit stays as it was, which lets the child raise the
    // soft one again afterwards.
    const rlimit full{static_cast<rlim_t>(fs::file_size(path + "-wal") + 64 * 1024), was.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) ::_exit(12);
    int failed = 0;
    // Failures are counted rather than expected each time, since the first appends may still fit
    // in the 64 KiB left.
    for (int i = 2; i < 200; ++i) failed += appendHistory(dir, online(kDay0 + i)).ok() ? 0 : 1;
    if (failed == 0) ::_exit(13);
    if (::setrlimit(RLIMIT_FSIZE, &was) != 0) ::_exit(14);
    for (int i = 200; i < 210; ++i) {
      if (!appendHistory(dir, online(kDay0 + i)).ok()) ::_exit(15);
    }
    closeLog();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child killed by a signal from one that exited; the exit code then names the step that
  // failed, 10 to 15.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> messages = logMessages(log);
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_THAT(messages[0], ::testing::StartsWith("history " + path + ": "));
  EXPECT_EQ(messages[1], "history " + path + ": writing again");
  const auto records = readHistory(dir, 0, 1e12);
  // The record from before the limit and the ten from after it; how many fitted in between is left
  // open.
  ASSERT_GE(records.size(), 11u);
  EXPECT_EQ(records.back().ts, kDay0 + 209);
  Result<Database> db = Database::open(path, Database::Mode::kReadOnly, 100);
  ASSERT_TRUE(db.ok());
  // The failed writes must not have damaged the file: SQLite answers with the single row "ok" when
  // it finds no fault.
  Result<Statement> check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text(0), "ok");
}

}  // namespace
}  // namespace quillon
