#include "process/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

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
