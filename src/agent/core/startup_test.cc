#include "core/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "bridge/origin.h"
#include "cloud/token.h"
#include "core/agent_core.h"
#include "platform/listener.h"
#include "platform/socket_owner.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/log.h"
#include "process/paths.h"
#include "support/env.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/wait.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::waitFor;
using testing::writeFile;
using ::testing::MatchesRegex;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUILLON_APP_DATA", dir_.path + "/appdata");
    env_.set("HOME", dir_.path + "/home");
    env_.set("QUILLON_ANDROID_APP", std::nullopt);
  }
  void TearDown() override {
    closeAgentCore();
    storeToken("");
  }

  quillon::testing::TempDir dir_;
  quillon::testing::ScopedEnv env_;
};

TEST_F(StartupTest, InitPreparesFilesTokenAndLogsTheStartLine) {
  const std::string token(40, 'k');
  writeFile(dir_.path + "/appdata/Quillon/agent_config.json",
            R"({"device_token": ")" + token + R"(", "job_poll_seconds": 0})");
  const std::string previousCsrf = csrfToken();

  ASSERT_TRUE(initAgentCore().ok());
  EXPECT_EQ(dataDir(), dir_.path + "/appdata/Quillon");
  EXPECT_EQ(config().JobPollSeconds, 2);
  EXPECT_EQ(currentToken(), token);
  EXPECT_THAT(csrfToken(), MatchesRegex("[0-9a-f]{48}"));
  EXPECT_NE(csrfToken(), previousCsrf);
  EXPECT_THAT(readFile(dataDir() + "/agent.log"),
              MatchesRegex(std::string("[0-9/]{10} [0-9:]{8} Quillon Agent V30E 30\\.0\\.0 "
                                       "process starting on linux/") +
                           kBuildArch + "\n"));
  EXPECT_THAT(readFile(configPath()), ::testing::HasSubstr("\"job_poll_seconds\": 2,"));
}

TEST_F(StartupTest, InitStopsAtTheFirstDirectoryError) {
  const std::string file = dir_.path + "/appdata";
  writeFile(file, "not a directory");
  const Status s = initAgentCore();
  EXPECT_EQ(s.message(), "mkdir " + file + ": Not a directory");
}

TEST_F(StartupTest, CloseStopsTheCoreThenClosesTheLog) {
  ASSERT_TRUE(initAgentCore().ok());
  CoreOptions options;
  options.bridgePort = 0;
  options.work = [] {
    LoopWork work;
    work.telemetryPeriod = work.jobPollPeriod = std::chrono::hours(1);
    work.uploadTelemetry = work.recordTelemetry = [] {};  // the start's tick, paired or not
    return work;
  };
  ASSERT_TRUE(startAgentCore(options).ok());
  closeAgentCore();
  EXPECT_FALSE(agentCoreRunning());
  logLine("after close");
  const std::string log = readFile(dataDir() + "/agent.log");
  EXPECT_THAT(log, ::testing::EndsWith(" Agent core stopped\n"));
  EXPECT_EQ(log.find("after close"), std::string::npos);
}

// A start that could not bind the control port, with a fake xdg-open as the only opener.
class SecondStartTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    fs::create_directories(bin_);
    testing::writeLoggingScript(bin_ + "/xdg-open", dir_.path + "/xdg-open.log");
    env_.set("PATH", bin_);
    ASSERT_TRUE(initAgentCore().ok());
  }

  // showRunningInstance's status and what it wrote to standard error.
  std::pair<int, std::string> run(int port) {
    ::testing::internal::CaptureStderr();
    const int status = showRunningInstance(port, Status::error("bind failed"));
    return {status, ::testing::internal::GetCapturedStderr()};
  }
  std::string opened() { return readFile(dir_.path + "/xdg-open.log"); }
  std::string log() { return readFile(dataDir() + "/agent.log"); }
  // Whether every program this process started has ended: then an empty tool log shows that
  // nothing was started.
  static bool noChildLeft() {
    return waitFor([] {
      siginfo_t info{};
      return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    });
  }

  std::string bin_ = dir_.path + "/bin";
};

TEST_F(SecondStartTest, OurOwnInstanceIsShown) {
  auto ours = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(ours.ok()) << ours.message();
  const auto [status, errors] = run(ours->port());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  ASSERT_TRUE(waitFor([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), dashboardUrl() + "\n");
  EXPECT_THAT(log(),
              ::testing::EndsWith(" process starting on linux/" + std::string(kBuildArch) + "\n"));
}

TEST_F(SecondStartTest, AnotherUsersListenerIsNamedAndNothingOpens) {
  SKIP_WITHOUT_SECOND_USER();
  auto theirs = testing::listeningAs(testing::kOtherUid, *socketAddress("127.0.0.1", 0));
  ASSERT_TRUE(theirs.ok()) << theirs.message();
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(::getsockname(theirs->get(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
  const int port = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  const std::string line = "port " + std::to_string(port) + " is held by another user's process";
  const auto [status, errors] = run(port);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, line + "\n");
  EXPECT_THAT(log(), ::testing::EndsWith(" " + line + "\n"));
  ASSERT_TRUE(noChildLeft());
  EXPECT_EQ(opened(), "");
}

TEST_F(SecondStartTest, AHolderThatCannotBeFoundOpensNothing) {
  // Nothing listens on port 1: the bind failed for another reason.
  const std::string line = "bind failed; owner of tcp listener 127.0.0.1:1: no such socket";
  const auto [status, errors] = run(1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, line + "\n");
  EXPECT_THAT(log(), ::testing::EndsWith(" " + line + "\n"));
  ASSERT_TRUE(noChildLeft());
  EXPECT_EQ(opened(), "");
}

TEST_F(SecondStartTest, OnAndroidItEndsQuietly) {
  env_.set("QUILLON_ANDROID_APP", "1");
  const std::string before = log();
  const auto [status, errors] = run(1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(log(), before);
  ASSERT_TRUE(noChildLeft());
  EXPECT_EQ(opened(), "");
}

TEST(DashboardUrlTest, PointsAtTheBridge) {
  EXPECT_EQ(dashboardUrl(), "http://127.0.0.1:8765/dashboard");
}

struct BrowserCase {
  const char* name;
  std::vector<std::string> tools;  // fake programs on PATH
  std::string started;             // the one that must run
  std::string arguments;           // its arguments, joined by spaces
};

class OpenBrowserTest : public ::testing::TestWithParam<BrowserCase> {
 protected:
  // A fake program that records its arguments in <dir>/<name>.log.
  void addTool(const std::string& name) {
    testing::writeLoggingScript(bin_ + "/" + name, dir_.path + "/" + name + ".log");
  }
  std::string logOf(const std::string& name) { return readFile(dir_.path + "/" + name + ".log"); }

  quillon::testing::TempDir dir_;
  quillon::testing::ScopedEnv env_;
  std::string bin_ = dir_.path + "/bin";
};

TEST_P(OpenBrowserTest, StartsTheFirstLauncherFound) {
  const BrowserCase& c = GetParam();
  fs::create_directories(bin_);
  for (const auto& tool : c.tools) addTool(tool);
  env_.set("PATH", bin_);
  env_.set("QUILLON_ANDROID_APP", std::nullopt);
  openBrowser("http://127.0.0.1:8765/dashboard");
  ASSERT_TRUE(waitFor([&] { return !logOf(c.started).empty(); }));
  EXPECT_EQ(logOf(c.started), c.arguments + "\n");
  for (const auto& tool : c.tools) {
    if (tool != c.started) {
      EXPECT_EQ(logOf(tool), "") << tool;
    }
  }
}

const std::string kAppArgs = "--app=http://127.0.0.1:8765/dashboard --start-maximized";

INSTANTIATE_TEST_SUITE_P(
    Table, OpenBrowserTest,
    ::testing::Values(
        BrowserCase{
            "EdgeFirst",
            {"microsoft-edge", "google-chrome", "chromium", "chromium-browser", "xdg-open", "gio"},
            "microsoft-edge",
            kAppArgs},
        BrowserCase{"ThenChrome", {"google-chrome", "chromium-browser"}, "google-chrome", kAppArgs},
        BrowserCase{"ThenChromium", {"chromium", "xdg-open"}, "chromium", kAppArgs},
        BrowserCase{
            "ThenChromiumBrowser", {"chromium-browser", "gio"}, "chromium-browser", kAppArgs},
        BrowserCase{"XdgOpenWithTheUrlAlone",
                    {"xdg-open", "gio"},
                    "xdg-open",
                    "http://127.0.0.1:8765/dashboard"},
        BrowserCase{"GioLast", {"gio"}, "gio", "open http://127.0.0.1:8765/dashboard"}),
    [](const ::testing::TestParamInfo<BrowserCase>& info) { return info.param.name; });

TEST_F(OpenBrowserTest, OnAndroidNothingStarts) {
  fs::create_directories(bin_);
  addTool("microsoft-edge");
  addTool("xdg-open");
  env_.set("PATH", bin_);
  env_.set("QUILLON_ANDROID_APP", "1");
  openBrowser("http://127.0.0.1:8765/dashboard");
  // A program it started would be our child until it ended, and it logs before it ends: once this
  // process has no child left, an empty log shows that nothing was started.
  ASSERT_TRUE(waitFor(
      [] {
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(logOf("microsoft-edge"), "");
  EXPECT_EQ(logOf("xdg-open"), "");
}

// A browser planted in the working directory is never started, whatever PATH holds: the search
// goes on past it to the opener on a real directory, or finds nothing.
TEST_F(OpenBrowserTest, NeverStartsAProgramFromTheWorkingDirectory) {
  const std::string work = dir_.path + "/work";
  fs::create_directories(bin_);
  fs::create_directories(work);
  addTool("xdg-open");
  const std::string planted = work + "/microsoft-edge";
  std::ofstream(planted) << "#!/bin/sh\necho planted >> '" << dir_.path << "/planted.log'\n";
  fs::permissions(planted, fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  env_.set("QUILLON_ANDROID_APP", std::nullopt);
  for (const std::string& path : {":" + bin_, bin_ + ":", bin_ + "::/nonexistent", ".:" + bin_}) {
    env_.set("PATH", path);
    openBrowser("http://127.0.0.1:8765/dashboard");
    ASSERT_TRUE(waitFor([&] { return !logOf("xdg-open").empty(); })) << "PATH=" << path;
    fs::remove(dir_.path + "/xdg-open.log");
  }
  env_.set("PATH", std::nullopt);
  openBrowser("http://127.0.0.1:8765/dashboard");
  fs::current_path(before);
  // With PATH unset nothing is found at all, so a short look suffices.
  EXPECT_FALSE(
      waitFor([&] { return !logOf("planted").empty(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(logOf("planted"), "");
}

}  // namespace
}  // namespace quillon
