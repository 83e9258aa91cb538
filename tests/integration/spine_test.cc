// The process as a whole: start-up, the single-instance guard, the automatic browser opening, a
// bridge port held by someone else, and the orderly end through the Control Center.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/socket_owner.h"
#include "process/identity.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kDashboard = "http://127.0.0.1:8765/dashboard";
const std::string kAppWindow = "--app=" + kDashboard + " --start-maximized\n";
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

Json statusOf() {
  const auto reply = httpGet(std::string(kControlUrl) + "/api/status");
  EXPECT_TRUE(reply.ok()) << reply.message();
  if (!reply.ok()) return Json();
  EXPECT_EQ(reply->status, 200);
  const auto status = parseJSON(reply->body);
  EXPECT_TRUE(status.ok()) << reply->body;
  return status.ok() ? *status : Json();
}

// The agent's delay before it opens the dashboard by itself.
constexpr auto kAutoOpenDelay = 500ms;

// While it lives, programs that an agent started and left behind become children of this process
// when the agent ends, so a test can wait until every one of them has ended.
class AdoptOrphans {
 public:
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;

  // Reaps children until none is left. Call it after the agents are waited for. false when one
  // still runs after `timeout`.
  bool reapAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD) return true;
      if (pid > 0) continue;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

void startReady(AgentProcess& agent, const AgentEnv& env) {
  const Status started = agent.start(env);
  ASSERT_TRUE(started.ok()) << started.message();
  const Status ready = agent.waitReady();
  ASSERT_TRUE(ready.ok()) << ready.message();
}

TEST(Spine, ExitRouteEndsTheProcessInOrder) {
  const AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  startReady(agent, env);
  EXPECT_EQ(statusOf()["running"], true);

  const auto reply = httpPost(std::string(kControlUrl) + "/api/exit", "");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->body, "{\"ok\":true}\n");
  EXPECT_EQ(agent.waitExit(10s), 0);
  EXPECT_THAT(
      env.agentLog(),
      MatchesRegex(kStamp + "Quillon Agent V30E 30\\.0\\.0 process starting on linux/" +
                   kBuildArch + "\n" +
                   kStamp + "Agent core started; local bridge http://127\\.0\\.0\\.1:8765\n" +
                   kStamp + "Agent core stopped\n"));
  EXPECT_EQ(agent.output(), "");

  // Both ports are free again at once for the next run.
  AgentProcess next;
  startReady(next, env);
  EXPECT_EQ(statusOf()["running"], true);
}

TEST(Spine, FirstStartWritesTheDefaultConfiguration) {
  const AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  startReady(agent, env);
  const auto config = parseJSON(readFile(env.dataDir() + "/agent_config.json"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)["device_token"], "");
  EXPECT_THAT((*config)["installation_id"].get<std::string>(), MatchesRegex("[0-9a-f]{48}"));
  EXPECT_FALSE(config->contains("account_email"));
  EXPECT_FALSE(config->contains("device_name"));
  EXPECT_TRUE(std::filesystem::is_directory(env.recordingsDir()));
}

TEST(Spine, SetupErrorEndsTheProcessWithAMessage) {
  AgentEnv env = AgentEnv::create();
  const std::string file = env.root + "/appdata-file";
  writeFile(file, "not a directory");
  env.env["QUILLON_APP_DATA"] = file;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(env).ok());
  EXPECT_EQ(agent.waitExit(10s), 1);
  EXPECT_EQ(agent.output(), "Quillon setup error: mkdir " + file + ": Not a directory\n");
}

struct SecondStartCase {
  const char* name;
  std::vector<std::string> tools;
  std::string opener;     // the fake tool that must show the dashboard; empty on android
  std::string arguments;  // what it is given
  bool android;
};

class SecondStart : public ::testing::TestWithParam<SecondStartCase> {};

TEST_P(SecondStart, OpensTheDashboardAndEndsWithoutBinding) {
  const SecondStartCase& c = GetParam();
  const AgentEnv firstEnv = AgentEnv::create();
  AgentProcess first;
  startReady(first, firstEnv);

  AgentEnv env = AgentEnv::create(ToolPath::kFakesOnly);
  for (const auto& tool : c.tools) env.addLoggingTool(tool);
  if (c.android) env.env["QUILLON_ANDROID_APP"] = "1";
  AgentProcess second;
  ASSERT_TRUE(second.start(env).ok());
  EXPECT_EQ(second.waitExit(10s), 0);
  EXPECT_EQ(second.output(), "");
  // It got as far as its start line, and no further.
  EXPECT_THAT(env.agentLog(), MatchesRegex(kStamp + "Quillon Agent V30E 30\\.0\\.0 process "
                                                    "starting on linux/" + kBuildArch + "\n"));
  if (!c.opener.empty()) {
    ASSERT_TRUE(waitFor([&] { return !env.toolLog(c.opener).empty(); }, 10s));
    EXPECT_EQ(env.toolLog(c.opener), c.arguments);
  }
  for (const auto& tool : c.tools) {
    if (tool != c.opener) {
      EXPECT_EQ(env.toolLog(tool), "") << tool;
    }
  }
  // The first instance still owns both ports.
  EXPECT_EQ(statusOf()["running"], true);
  EXPECT_TRUE(httpGet(std::string(kBridgeUrl) + "/health").ok());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecondStart,
    ::testing::Values(
        SecondStartCase{"FirstBrowser",
                        {"google-chrome", "chromium", "xdg-open"},
                        "google-chrome",
                        kAppWindow,
                        false},
        SecondStartCase{
            "OpenerWithoutBrowser", {"xdg-open", "gio"}, "xdg-open", kDashboard + "\n", false},
        SecondStartCase{"OnAndroidNothing", {"microsoft-edge", "xdg-open"}, "", "", true}),
    [](const ::testing::TestParamInfo<SecondStartCase>& info) { return info.param.name; });

// Another user's program on the Control Center's port could serve a look-alike sign-in page: a
// start that finds it there says so and ends, and shows the user nothing.
TEST(Spine, AControlPortHeldByAnotherUserEndsTheStartWithoutABrowser) {
  SKIP_WITHOUT_SECOND_USER();
  const auto held = listeningAs(kOtherUid, *socketAddress("127.0.0.1", 8766));
  ASSERT_TRUE(held.ok()) << held.message();
  AgentEnv env = AgentEnv::create(ToolPath::kFakesOnly);
  for (const char* tool : {"google-chrome", "xdg-open", "gio"}) env.addLoggingTool(tool);
  AdoptOrphans adopt;
  AgentProcess second;
  ASSERT_TRUE(second.start(env).ok());
  EXPECT_EQ(second.waitExit(10s), 1);
  // Whatever it might have started has ended (and logged) by now.
  EXPECT_TRUE(adopt.reapAll(10s));
  const std::string line = "port 8766 is held by another user's process\n";
  EXPECT_THAT(env.agentLog(), MatchesRegex(kStamp +
                                           "Quillon Agent V30E 30\\.0\\.0 process "
                                           "starting on linux/" +
                                           kBuildArch + "\n" + kStamp + line));
  EXPECT_EQ(second.output(), line);
  for (const char* tool : {"google-chrome", "xdg-open", "gio"}) {
    EXPECT_EQ(env.toolLog(tool), "") << tool;
  }
  // It did not start the bridge either.
  EXPECT_FALSE(httpGet(std::string(kBridgeUrl) + "/health").ok());
}

struct AutoOpenCase {
  const char* name;
  std::optional<std::string> noAutoUi;  // nullopt: unset
  bool opens;
};

class AutoOpen : public ::testing::TestWithParam<AutoOpenCase> {};

TEST_P(AutoOpen, OpensTheBridgeDashboardUnlessTurnedOff) {
  const AutoOpenCase& c = GetParam();
  AgentEnv env = AgentEnv::create(ToolPath::kFakesOnly);
  env.addLoggingTool("microsoft-edge");
  env.addLoggingTool("xdg-open");
  if (c.noAutoUi) {
    env.env["QUILLON_NO_AUTO_UI"] = *c.noAutoUi;
  } else {
    env.env.erase("QUILLON_NO_AUTO_UI");
  }
  AdoptOrphans adopt;
  const auto started = std::chrono::steady_clock::now();
  AgentProcess agent;
  startReady(agent, env);
  if (c.opens) {
    ASSERT_TRUE(waitFor([&] { return !env.toolLog("microsoft-edge").empty(); }, 10s));
    EXPECT_EQ(env.toolLog("microsoft-edge"), kAppWindow);
  } else {
    // The opening is due half a second after the start. Well past that, the agent is ended, which
    // cancels an opening still waiting and finishes one under way; once every program it started
    // has ended (they log first), an empty log shows that nothing was opened.
    std::this_thread::sleep_until(started + 4 * kAutoOpenDelay);
    ASSERT_TRUE(httpPost(std::string(kControlUrl) + "/api/exit", "").ok());
    ASSERT_EQ(agent.waitExit(10s), 0);
    ASSERT_TRUE(adopt.reapAll(10s));
    EXPECT_EQ(env.toolLog("microsoft-edge"), "");
  }
  EXPECT_EQ(env.toolLog("xdg-open"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutoOpen,
    ::testing::Values(AutoOpenCase{"Unset", std::nullopt, true}, AutoOpenCase{"Zero", "0", true},
                      AutoOpenCase{"Yes", "yes", true}, AutoOpenCase{"LeadingSpace", " 1", true},
                      AutoOpenCase{"ExactlyOne", "1", false}),
    [](const ::testing::TestParamInfo<AutoOpenCase>& info) { return info.param.name; });

TEST(Spine, BridgePortHeldElsewhereLeavesTheControlCenterUp) {
  auto holder = Listener::bind("127.0.0.1", 8765);
  ASSERT_TRUE(holder.ok()) << holder.message();
  const auto again = Listener::bind("127.0.0.1", 8765);
  ASSERT_FALSE(again.ok());
  const std::string message =
      fmt::format("Local port 8765 is already in use. Close an older Quillon Agent first. ({})",
                  again.message());

  const AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  startReady(agent, env);
  Json status = statusOf();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["last_error"], message);
  EXPECT_THAT(env.agentLog(), HasSubstr(" Agent core not started: " + message + "\n"));

  // While the port is still taken, a start fails with the same message.
  auto start = httpPost(std::string(kControlUrl) + "/api/start", "");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->status, 500);
  EXPECT_EQ(start->body, message + "\n");

  *holder = Listener();
  start = httpPost(std::string(kControlUrl) + "/api/start", "");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->body, "{\"ok\":true}\n");
  status = statusOf();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["last_error"], "");
  const auto health = httpGet(std::string(kBridgeUrl) + "/health");
  ASSERT_TRUE(health.ok()) << health.message();
  EXPECT_EQ(health->status, 200);
}

TEST(Spine, StopAndStartThroughTheControlCenter) {
  const AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  startReady(agent, env);
  const std::string control = kControlUrl;

  auto stop = httpPost(control + "/api/stop", "");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  EXPECT_EQ(statusOf()["running"], false);
  EXPECT_FALSE(httpGet(std::string(kBridgeUrl) + "/health").ok());
  // Stopping a stopped core is a success as well.
  stop = httpPost(control + "/api/stop", "");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->status, 200);

  auto start = httpPost(control + "/api/start", "");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->body, "{\"ok\":true}\n");
  start = httpPost(control + "/api/start", "");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->status, 200);
  EXPECT_EQ(statusOf()["running"], true);
  const auto health = httpGet(std::string(kBridgeUrl) + "/health");
  ASSERT_TRUE(health.ok()) << health.message();
  EXPECT_EQ(health->status, 200);

  const std::string log = env.agentLog();
  size_t started = 0, stopped = 0;
  for (size_t at = log.find(" Agent core started;"); at != std::string::npos;
       at = log.find(" Agent core started;", at + 1)) {
    ++started;
  }
  for (size_t at = log.find(" Agent core stopped"); at != std::string::npos;
       at = log.find(" Agent core stopped", at + 1)) {
    ++stopped;
  }
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(stopped, 1u);
}

TEST(Spine, BridgeRefusesForeignHostNames) {
  const AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  startReady(agent, env);
  for (const char* host : {"evil.example:8765", "127.0.0.1.nip.io:8765", "localhost:9999"}) {
    const auto reply = httpGet(std::string(kBridgeUrl) + "/health", {{"Host", host}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 403) << host;
    EXPECT_EQ(reply->body, "host denied\n") << host;
  }
  const auto own = httpGet(std::string(kBridgeUrl) + "/health", {{"Host", "localhost:8765"}});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->status, 200);
}

// An upload still arriving when the process is killed leaves its temporary file; the next start
// removes it, and only it.
TEST(Spine, NextStartRemovesAKilledUploadsFile) {
  namespace fs = std::filesystem;
  const AgentEnv env = AgentEnv::create();
  const std::string folder = env.recordingsDir() + "/recordings";
  auto partsIn = [&folder] {
    std::vector<std::string> parts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".part") parts.push_back(entry.path().filename());
    }
    return parts;
  };
  {
    AgentProcess agent;
    startReady(agent, env);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string upload =
        "POST /api/record?name=song.webm HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
        "Content-Length: 1000000\r\n\r\n" + std::string(1000, 'a');
    ASSERT_EQ(::send(fd, upload.data(), upload.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(upload.size()));
    ASSERT_TRUE(waitFor([&] { return !partsIn().empty(); }, 10s));
    agent.kill();
    ::close(fd);
  }
  const std::vector<std::string> leftover = partsIn();
  ASSERT_EQ(leftover.size(), 1u);
  const std::string finished = folder + "/song.webm";
  const std::string unrelated = folder + "/notes.txt.part";
  std::ofstream(finished) << "finished recording";
  std::ofstream(unrelated) << "not an upload";

  AgentProcess again;
  startReady(again, env);
  EXPECT_FALSE(fs::exists(folder + "/" + leftover[0]));
  EXPECT_EQ(readFile(finished), "finished recording");
  EXPECT_EQ(readFile(unrelated), "not an upload");
  EXPECT_THAT(env.agentLog(), HasSubstr("Removed 1 unfinished upload files\n"));
}

// Only the first Host value was ever checked, so a second one could name any site.
TEST(Spine, BothServersRefuseMoreThanOneHostHeader) {
  const AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  startReady(agent, env);
  const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\n";
  for (const int port : {8765, 8766}) {
    const std::string own = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    for (const std::string& hosts :
         {own + own, own + "Host: evil.example\r\n", "Host: evil.example\r\n" + own,
          own + "X-Between: 1\r\nhost: localhost\r\n"}) {
      for (const char* path : {"/", "/api/status", "/health"}) {
        const auto reply = rawExchange(
            port, fmt::format("GET {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", path, hosts));
        ASSERT_TRUE(reply.ok()) << reply.message();
        EXPECT_TRUE(reply->starts_with(kBadRequest)) << port << path << "\n" << *reply;
      }
    }
    const char* served = port == 8765 ? "/health" : "/api/status";
    const auto single = rawExchange(
        port, fmt::format("GET {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", served, own));
    ASSERT_TRUE(single.ok()) << single.message();
    EXPECT_TRUE(single->starts_with("HTTP/1.1 200 OK\r\n")) << port << "\n" << *single;
  }
  EXPECT_EQ(agent.waitExit(0ms), std::nullopt);
}

}  // namespace
}  // namespace quillon::testing
