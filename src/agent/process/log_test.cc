#include "process/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "process/settings.h"
#include "support/files.h"

namespace quillon {
namespace {

using ::testing::MatchesRegex;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { openLog(path_); }
  void TearDown() override { closeLog(); }

  quillon::testing::TempDir dir_;
  std::string path_ = dir_.path + "/agent.log";
};

TEST_F(LogTest, LinesCarryLocalDateAndTimeAndOneLineBreak) {
  logLine("plain");
  logLine("ends with a break\n");
  logf("Quillon Agent {} {} process starting on {}/{}", "V30E", "30.0.0", "linux", "amd64");
  const auto lines = testing::readLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(lines[0], MatchesRegex(stamp + "plain"));
  EXPECT_THAT(lines[1], MatchesRegex(stamp + "ends with a break"));
  EXPECT_THAT(
      lines[2],
      MatchesRegex(stamp + "Quillon Agent V30E 30\\.0\\.0 process starting on linux/amd64"));
}

TEST_F(LogTest, ControlCharactersInsideAMessageAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"upload failed: bad\n2026/12/17 10:00:00 Agent core stopped",
       "upload failed: bad\\n2026/12/17 10:00:00 Agent core stopped"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"crlf\r\n", "crlf\\r"},
      {"two breaks\n\n", "two breaks\\n"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9 and a backslash \\n", "caf\xc3\xa9 and a backslash \\n"},
  };
  for (const auto& c : cases) logLine(c.message);
  const auto lines = testing::readLines(path_);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].substr(20), cases[i].written) << "case " << i;
  }
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  const std::string payload(300, 'p');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, payload);
      });
    }
  }
  const auto lines = testing::readLines(path_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_THAT(line, MatchesRegex(".{20}thread [0-9] line [0-9]+ p{300}"));
  }
}

TEST_F(LogTest, LinesAfterCloseAreDropped) {
  logLine("before");
  closeLog();
  logLine("after");
  const auto lines = testing::readLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" before"));
}

TEST_F(LogTest, AppendsToAnExistingLog) {
  closeLog();
  testing::writeFile(path_, "earlier line\n");
  openLog(path_);
  logLine("new line");
  const auto lines = testing::readLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

// Lines of exactly 81 bytes: the 20-byte time stamp, 60 characters and the line break.
std::string line60(int n) { return fmt::format("line {:02d} {}", n, std::string(52, 'x')); }

class LogRotationTest : public LogTest {
 protected:
  void SetUp() override {
    settings().logMaxBytes = 200;
    LogTest::SetUp();
  }
  void TearDown() override {
    LogTest::TearDown();
    settings().logMaxBytes = limit_;
  }

  // The numbers of the lines in `path`, each checked whole.
  std::vector<int> numbers(const std::string& path) {
    std::vector<int> found;
    for (const std::string& line : testing::readLines(path)) {
      EXPECT_THAT(line, MatchesRegex(".{20}line [0-9]{2} x{52}"));
      found.push_back(std::stoi(line.substr(25, 2)));
    }
    return found;
  }

  uint64_t limit_ = Settings().logMaxBytes;
};

TEST_F(LogRotationTest, MovesTheLogAsideBeforeALineWouldPassTheLimit) {
  EXPECT_EQ(limit_, 8u << 20);
  const std::string old = path_ + ".1";
  const struct {
    int lines;  // written so far
    std::vector<int> current;
    std::vector<int> previous;
  } steps[] = {
      {2, {1, 2}, {}},   // 162 bytes: a third line would make 243
      {3, {3}, {1, 2}},  // so it begins a new file
      {4, {3, 4}, {1, 2}},
      {5, {5}, {3, 4}},  // a second rotation replaces the old file: one is kept
      {7, {7}, {5, 6}},
  };
  int written = 0;
  for (const auto& step : steps) {
    while (written < step.lines) logLine(line60(++written));
    SCOPED_TRACE(written);
    EXPECT_EQ(numbers(path_), step.current);
    EXPECT_EQ(numbers(old), step.previous);
    EXPECT_LE(std::filesystem::file_size(path_), 200u);
  }
  EXPECT_FALSE(std::filesystem::exists(path_ + ".2"));
  EXPECT_EQ(std::filesystem::status(path_).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LogRotationTest, ALineLongerThanTheLimitStaysWholeInAFileOfItsOwn) {
  logLine(line60(1));
  const std::string longLine(300, 'y');
  logLine(longLine);
  EXPECT_EQ(numbers(path_ + ".1"), std::vector<int>{1});
  EXPECT_THAT(testing::readLines(path_), ::testing::ElementsAre(MatchesRegex(".{20}y{300}")));
  logLine(line60(2));
  EXPECT_THAT(testing::readLines(path_ + ".1"),
              ::testing::ElementsAre(MatchesRegex(".{20}y{300}")));
  EXPECT_EQ(numbers(path_), std::vector<int>{2});
}

TEST_F(LogRotationTest, StartsOverWhenTheOldFileCannotBeReplaced) {
  std::filesystem::create_directories(path_ + ".1/in-the-way");
  for (int n = 1; n <= 3; ++n) logLine(line60(n));
  // The bound holds all the same: the third line begins the log anew.
  EXPECT_EQ(numbers(path_), std::vector<int>{3});
  EXPECT_TRUE(std::filesystem::is_directory(path_ + ".1/in-the-way"));
}

// A link in the log's place: whatever it points to stays as it was (or absent), and the lines go
// to standard error after one line that says why.
TEST(LogLinkTest, ALinkInThePlaceOfTheLogIsNotFollowed) {
  for (const bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists);
    testing::TempDir dir;
    const std::string target = dir.path + "/precious";
    if (targetExists) testing::writeFile(target, "keep me\n");
    const std::string path = dir.path + "/agent.log";
    std::filesystem::create_symlink(target, path);
    ::testing::internal::CaptureStderr();
    openLog(path);
    logLine("still running");
    const std::string err = ::testing::internal::GetCapturedStderr();
    closeLog();
    EXPECT_THAT(err, MatchesRegex("log " + path +
                                  ": it is a symbolic link, which is not followed; logging to "
                                  "standard error\n.{20}still running\n"));
    if (targetExists) {
      EXPECT_EQ(testing::readFile(target), "keep me\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path));
  }
}

TEST(LogBeforeOpenTest, WritesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, in which no log has been opened yet.
  EXPECT_EXIT(
      {
        logLine("too early");
        std::fputs("end", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^end$");
}

}  // namespace
}  // namespace quillon
