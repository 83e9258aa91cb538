/*
 * Builds a temporary directory tree and environment, runs the agent in it as a child process, and
 * talks to that agent over HTTP or plain TCP. Config, fake tools and environment entries go into
 * an AgentEnv first, because start() copies the map into the child once and later edits do not
 * reach it. The captured output lives under the AgentEnv's root, so that object must outlive every
 * use of output(). After start(), waitReady(), waitExit() and kill() all learn of the child's end
 * through reap(). The HTTP helpers funnel into httpRequest(), while rawExchange() opens a loopback
 * connection and hands it to rawExchangeOn().
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "child_process.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kHttpTimeout{10};
constexpr std::chrono::milliseconds kPollInterval{5};
// util-linux's prlimit: sets the limits and then runs the agent in its own place (same pid).
constexpr char kPrlimit[] = "/usr/bin/prlimit";

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, and death by
// SIGKILL (9) gives 137.
int decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

AgentEnv AgentEnv::create(ToolPath toolPath) {
  AgentEnv e;
  e.rootDir_ = std::make_unique<TempDir>();
  e.root = e.rootDir_->path;
  e.home = e.root + "/home";
  e.configHome = e.root + "/config";
  e.appData = e.root + "/appdata";
  e.binDir = e.root + "/bin";
  for (const auto& dir : {e.home, e.configHome, e.appData, e.binDir}) fs::create_directories(dir);

  std::string path = e.binDir;
  switch (toolPath) {
    case ToolPath::kInherit:
      // An unset or empty PATH adds nothing: a trailing ":" would be an empty entry, which means
      // the current directory.
      if (const char* own = std::getenv("PATH"); own != nullptr && *own != '\0') {
        path += ":" + std::string(own);
      }
      break;
    case ToolPath::kSystemOnly:
      path += ":/usr/bin:/bin";
      break;
    case ToolPath::kFakesOnly:
      break;
  }
  e.env = {{"HOME", e.home},
           {"XDG_CONFIG_HOME", e.configHome},
           {"QUILLON_APP_DATA", e.appData},
           {"PATH", path},
           {"QUILLON_NO_AUTO_UI", "1"},
           // The agents here ping through the fake tools, once a tick.
           {"QUILLON_NO_LINE_WATCH", "1"}};
  // Sanitizer settings of the test run also apply to the agent it starts.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) e.env[name] = value;
  }
  return e;
}

std::string AgentEnv::dataDir() const { return appData + "/Quillon"; }

std::string AgentEnv::recordingsDir() const { return home + "/Quillon/recordings"; }

void AgentEnv::writeConfig(std::string_view jsonText) const {
  writeFile(dataDir() + "/agent_config.json", jsonText);
}

void AgentEnv::addTool(const std::string& name, std::string_view shellScriptBody) const {
  writeScript(binDir + "/" + name, shellScriptBody);
}

void AgentEnv::addLoggingTool(const std::string& name, std::string_view cannedOutput) const {
  writeLoggingScript(binDir + "/" + name, root + "/tool-" + name + ".log", cannedOutput);
}

std::string AgentEnv::toolLog(const std::string& name) const {
  return readFile(root + "/tool-" + name + ".log");
}

std::string AgentEnv::agentLog() const { return readFile(dataDir() + "/agent.log"); }

AgentProcess::~AgentProcess() { kill(); }

Status AgentProcess::start(const AgentEnv& env, std::optional<OpenFileLimit> openFiles) {
  // The pid stays set after the child ends, so exitStatus_ is what tells ended from running. A
  // child that has died but was not yet reaped still counts as running here: call waitExit() or
  // kill() before starting again.
  if (pid_ > 0 && !exitStatus_) return Status::error("agent already started");
  // Shared by all AgentProcess objects, so a restart in the same root writes a new file instead of
  // truncating the earlier run's output.
  static int runs = 0;
  outputPath_ = env.root + "/agent-output-" + std::to_string(++runs) + ".txt";
  const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Status::error("open " + outputPath_ + ": " + std::strerror(errno));

  const std::string program = std::string(QUILLON_BINARY_DIR) + "/quillon-agent";
  std::vector<std::string> envText;
  for (const auto& [key, value] : env.env) envText.push_back(key + "=" + value);
  // These pointers lead into envText's strings, so envText must be complete before this loop and
  // unchanged until the spawn returns: growing the vector could move the strings.
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  if (openFiles) {
    args = {kPrlimit,
            "--nofile=" + std::to_string(openFiles->soft) + ":" + std::to_string(openFiles->hard),
            "--", program};
  } else {
    args = {program};
  }
  const Result<pid_t> pid = spawnChild(std::move(args), out, env.root, envp.data());
  ::close(out);
  if (!pid.ok()) return pid.status();
  // Set only after a successful spawn: a failed restart keeps the earlier run's pid and exit
  // status, although outputPath_ already names the new file.
  pid_ = *pid;
  exitStatus_.reset();
  return Status();
}

// True once the child has ended. The status is kept because waitpid hands it out only once; later
// calls answer from exitStatus_.
bool AgentProcess::reap(bool block) {
  if (exitStatus_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // 0 means WNOHANG found the child still running, and -1 means the wait failed; neither records a
  // status.
  if (got != pid_) return false;
  exitStatus_ = decodeWaitStatus(status);
  return true;
}

Status AgentProcess::waitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each request, so an agent that dies at startup is reported at once with its
    // output instead of after the whole timeout.
    if (reap(false)) {
      return Status::error("agent exited with status " + std::to_string(*exitStatus_) +
                           " before it was ready; output:\n" + output());
    }
    HttpCall call;
    call.url = std::string(kControlUrl) + "/api/status";
    // Keeps one hanging request from using up the whole wait. The deadline is checked only between
    // tries, so the last one may run past it.
    call.timeout = std::chrono::seconds(1);
    const auto reply = httpCall(call);
    if (reply.ok() && reply->status == 200) return Status();
    std::this_thread::sleep_for(kPollInterval);
  }
  return Status::error("agent not ready in time; output:\n" + output());
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child is polled before the deadline is looked at, so a zero timeout still notices one that
  // has already ended.
  while (!reap(false)) {
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return exitStatus_;
}

void AgentProcess::kill() {
  // Both checks guard the signal: kill(-1) would reach every process the test may signal, and a
  // reaped pid may already belong to another process.
  if (pid_ <= 0 || exitStatus_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string AgentProcess::output() const { return readFile(outputPath_); }

Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const std::optional<std::string>& body, const HttpHeaders& headers) {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.headers = headers;
  call.body = body;
  call.timeout = kHttpTimeout;
  call.followRedirects = false;
  return httpCall(call);
}

Result<std::string> rawExchange(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect error text is built before the close below, which could overwrite errno.
  Result<std::string> reply =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
          ? rawExchangeOn(fd, request)
          : Result<std::string>(Status::error(std::string("connect: ") + std::strerror(errno)));
  ::close(fd);
  return reply;
}

Result<std::string> rawExchangeOn(int fd, std::string_view request) {
  // The limit applies to each recv, not to the exchange as a whole: every arriving piece starts a
  // new 10 s wait.
  const timeval wait{kHttpTimeout.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // MSG_NOSIGNAL turns a connection the peer has closed into an EPIPE error; otherwise SIGPIPE
  // would by default end the test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return Status::error(std::string("send: ") + std::strerror(errno));
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  // A recv of 0 is the peer's orderly close and completes the reply, even an empty one. A negative
  // result, a time-out included, drops the bytes read so far.
  if (n < 0) return Status::error(std::string("read: ") + std::strerror(errno));
  return reply;
}

Result<HttpReply> httpGet(const std::string& url, const HttpHeaders& headers) {
  return httpRequest("GET", url, std::nullopt, headers);
}

Result<HttpReply> httpPost(const std::string& url, const std::string& body,
                           const HttpHeaders& headers) {
  // An empty string is still a present body here, unlike the nullopt that httpGet() passes.
  return httpRequest("POST", url, body, headers);
}

}  // namespace quillon::testing
