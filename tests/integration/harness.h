// Shared harness for integration tests: a private environment for one agent run, the agent as a
// child process, and small HTTP and file helpers. Tests run inside tests/sandbox, so the fixed
// ports 8765 and 8766 belong to the suite.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/result.h"
#include "support/files.h"

namespace quillon::testing {

inline constexpr char kControlUrl[] = "http://127.0.0.1:8766";
inline constexpr char kBridgeUrl[] = "http://127.0.0.1:8765";

// Which real programs the agent can find behind the fake tools.
enum class ToolPath {
  kInherit,     // fake tools, then the test's own PATH
  kSystemOnly,  // fake tools, then /usr/bin:/bin
  kFakesOnly,   // fake tools only: no real browser or opener can be found
};

// A fresh temporary root holding HOME, XDG_CONFIG_HOME, QUILLON_APP_DATA and a bin directory of
// fake tools. Move-only; the destructor removes the root.
struct AgentEnv {
  // Aborts the test program when the temporary root cannot be made.
  static AgentEnv create(ToolPath toolPath = ToolPath::kInherit);

  AgentEnv(AgentEnv&& other) noexcept = default;
  AgentEnv& operator=(AgentEnv&&) = delete;
  AgentEnv(const AgentEnv&) = delete;

  std::string root;        // the temporary root
  std::string home;        // root/home
  std::string configHome;  // root/config
  std::string appData;     // root/appdata
  std::string binDir;      // root/bin, first on PATH

  // The agent's whole environment: HOME, XDG_CONFIG_HOME, QUILLON_APP_DATA, PATH and
  // QUILLON_NO_AUTO_UI=1 to begin with; change or erase entries freely before start().
  std::map<std::string, std::string> env;

  // The agent's data directory: appData/Quillon.
  std::string dataDir() const;
  // The recordings directory on linux: home/Quillon/recordings.
  std::string recordingsDir() const;
  // Writes dataDir()/agent_config.json (creating dataDir) with exactly `jsonText`.
  void writeConfig(std::string_view jsonText) const;
  // An executable `#!/bin/sh` script binDir/name with `shellScriptBody` after the first line.
  void addTool(const std::string& name, std::string_view shellScriptBody) const;
  // A tool that appends its arguments, joined by spaces, as one line to root/tool-<name>.log and
  // prints `cannedOutput`. Uses shell built-ins only, so it works with ToolPath::kFakesOnly.
  void addLoggingTool(const std::string& name, std::string_view cannedOutput = "") const;
  // What the logging tool `name` has logged so far; empty when it never ran.
  std::string toolLog(const std::string& name) const;
  // The agent's log file, dataDir()/agent.log; empty when missing.
  std::string agentLog() const;

 private:
  AgentEnv() = default;

  std::unique_ptr<TempDir> rootDir_;
};

struct OpenFileLimit {
  unsigned soft = 0;
  unsigned hard = 0;
};

// The built quillon-agent as a child process. The destructor kills and reaps it.
class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  // Starts the agent with exactly env.env as its environment, in env.root, its standard output
  // and error captured to a file of the root; with `openFiles`, under that open-file limit
  // (through prlimit, which execs the agent in place); again once the earlier one has ended.
  // Error: the spawn failure, or one still running.
  Status start(const AgentEnv& env, std::optional<OpenFileLimit> openFiles = std::nullopt);
  // Polls GET /api/status on the Control Center until it answers 200. Error: the process ended
  // first, or `timeout` passed.
  Status waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status (128 + signal number when a signal ended it); nullopt when the process is
  // still running after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // SIGKILL and reap; does nothing when not running.
  void kill();
  // What the process wrote to standard output and standard error so far.
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::string outputPath_;
};

// GET and POST with a 10 s time-out; redirects are not followed, so a 303 is seen as such.
Result<HttpReply> httpGet(const std::string& url, const HttpHeaders& headers = {});
Result<HttpReply> httpPost(const std::string& url, const std::string& body,
                           const HttpHeaders& headers = {});
// Any method, for the method rules ("HEAD", "PUT", "options").
Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const std::optional<std::string>& body = std::nullopt,
                              const HttpHeaders& headers = {});

// Sends `request` exactly as given to 127.0.0.1:`port` and yields every byte the server writes
// until it closes the connection (for requests no HTTP client would send). Error: the connect or
// read failure, or 10 s without the close.
Result<std::string> rawExchange(int port, std::string_view request);

// The same over the connected socket `fd`, which stays open: the server's close of it ends the
// exchange. A close that throws the request away unread ends it as a reset: then the error is
// "read: Connection reset by peer".
Result<std::string> rawExchangeOn(int fd, std::string_view request);

}  // namespace quillon::testing
