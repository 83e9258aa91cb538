#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/env.h"
#include "support/files.h"
#include "support/wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A directory of scripts put first on PATH for one test.
class ScriptDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_ + ":" + (path ? path : ""));
  }
  void script(const std::string& name, const std::string& body) {
    testing::writeScript(dir_ + "/" + name, body + "\n");
  }
  const testing::TempDir tmp_;
  const std::string dir_ = tmp_.path;
  testing::ScopedEnv env_;
};

TEST_F(ScriptDir, InterleavesBothStreamsInOrder) {
  script("talk", "echo one; echo two >&2; echo three; echo \"args:$1|$2\" >&2");
  EXPECT_EQ(runProcess(5s, "talk", {"a b", "$HOME;x"}), "one\ntwo\nthree\nargs:a b|$HOME;x\n");
}

TEST_F(ScriptDir, KilledAtTheDeadlineKeepsWhatWasWritten) {
  // The child's own children die too: a sleep holding the pipe must not keep us waiting.
  script("slow", "echo before; sleep 30; echo after");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runProcess(300ms, "slow", {}), "before\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ScriptDir, FailuresYieldOutputOrNothing) {
  script("fails", "echo partial; exit 3");
  EXPECT_EQ(runProcess(5s, "fails", {}), "partial\n");
  EXPECT_EQ(runProcess(5s, "no-such-program-here", {}), "");
  EXPECT_FALSE(lookPath("no-such-program-here").has_value());
  ASSERT_TRUE(lookPath("fails").has_value());
  EXPECT_EQ(*lookPath("fails"), dir_ + "/fails");
}

TEST_F(ScriptDir, NeverFoundThroughTheWorkingDirectory) {
  script("planted", "echo ran");
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  const char* paths[] = {"", ":", "/nonexistent:", ":/nonexistent", "/nonexistent::/bin", ".",
                         "./", "bin:.:/bin"};
  for (const char* path : paths) {
    ::setenv("PATH", path, 1);
    EXPECT_FALSE(lookPath("planted").has_value()) << "PATH=" << path;
    EXPECT_EQ(runProcess(5s, "planted", {}), "") << "PATH=" << path;
  }
  ::unsetenv("PATH");
  EXPECT_FALSE(lookPath("planted").has_value()) << "PATH unset";
  EXPECT_FALSE(startDetached("planted", {}).ok()) << "PATH unset";
  // The same program through an absolute entry is found, between empty ones too.
  ::setenv("PATH", (":" + dir_ + ":").c_str(), 1);
  EXPECT_EQ(lookPath("planted"), dir_ + "/planted");
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
}

TEST_F(ScriptDir, StdinIsEmpty) {
  script("reader", "cat; echo done");
  EXPECT_EQ(runProcess(5s, "reader", {}), "done\n");
}

TEST_F(ScriptDir, StartWithOutputGivesBothStreamsThroughOnePipe) {
  script("talker", "echo out; echo err >&2; echo \"$1\"");
  auto child = startWithOutput("talker", {"one arg; not a shell"});
  ASSERT_TRUE(child.ok()) << child.message();
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(child->fd, buffer, sizeof buffer)) > 0) output.append(buffer, n);
  ::close(child->fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(output, "out\nerr\none arg; not a shell\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto missing = startWithOutput("no-such-talker", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "start no-such-talker: executable file not found in $PATH");
}

TEST_F(ScriptDir, DetachedStartsAreReaped) {
  const std::string marker = dir_ + "/ran";
  // The child writes its pid and argument and ends; its /proc entry then stays (a zombie) until
  // someone waits for it. The test only watches, so the reaper alone can make the entry go.
  script("opener", "echo \"$$ $1\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker);
  ASSERT_TRUE(startDetached("opener", {"http://127.0.0.1:8765/dashboard"}).ok());
  // Whether it ran shows in the marker read below.
  testing::waitFor([&] { return ::access(marker.c_str(), F_OK) == 0; });
  std::istringstream in(testing::readFile(marker));
  std::string pid, url;
  in >> pid >> url;
  ASSERT_FALSE(pid.empty()) << "the opener did not run";
  EXPECT_EQ(url, "http://127.0.0.1:8765/dashboard");
  const std::string entry = "/proc/" + pid;
  EXPECT_TRUE(testing::waitFor([&] { return ::access(entry.c_str(), F_OK) != 0; }))
      << "the child was never reaped";

  auto missing = startDetached("no-such-opener", {});
  EXPECT_EQ(missing.message(), "start no-such-opener: executable file not found in $PATH");
}

}  // namespace
}  // namespace quillon
