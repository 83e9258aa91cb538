// The real process under a connection flood and against stalled peers: with the usual desktop
// limit of 1,024 open files, a thousand connections that went quiet must not lock out a fresh
// request, the agent's own files or the Control Center; a stalled body and a relay reader that
// stopped reading are cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/json.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBridgePort = 8765;
constexpr unsigned kAgentFileLimit = 1024;
constexpr int kFloodConnections = 1100;
constexpr auto kFloodHeld = 20s;
constexpr auto kProbeEvery = 2s;
// How soon a fresh request is answered while the flood is held. The sanitizer builds run the agent
// several times slower, so they get more time; a server that is locked out answers only once the
// whole hold is over (10 s and more).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kFreshAnswerWithin = 5s;
#else
constexpr auto kFreshAnswerWithin = 1s;
#endif
// What the agent keeps for itself beside its servers' connections.
constexpr size_t kAgentReserve = 96;
const std::string kToken40 = std::string(20, 'b') + std::string(20, '9');
// A ticket request announcing 100 body bytes and sending 6 of them.
constexpr std::string_view kStalledTicket =
    "POST /radio/ticket HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Type: application/json\r\n"
    "Content-Length: 100\r\n\r\n{\"url\"";

// A client socket that closes itself.
class Socket {
 public:
  // Connects to host:port; `receiveBuffer` > 0 shrinks the receive buffer first.
  Socket(const char* host, int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Socket(Socket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes, for at most `bound`; the bytes read, or nullopt when the
  // connection was still open at the end.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds bound) {
    std::string got;
    auto deadline = Clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The test process holds over a thousand sockets itself.
bool raiseOwnFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
  limit.rlim_cur = std::max(limit.rlim_cur, wanted);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  size_t count = 0;
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) ++count;
  return count;
}

// GET `url`, its status and how long it took.
std::pair<long, Clock::duration> timedGet(const std::string& url) {
  auto begun = Clock::now();
  auto reply = httpGet(url);
  return {reply.ok() ? reply->status : 0, Clock::now() - begun};
}

TEST(Flood, StalledConnectionsNeverLockOutAFreshRequest) {
  ASSERT_TRUE(raiseOwnFileLimit(kFloodConnections + 256))
      << "the test needs a hard open-file limit above " << kFloodConnections + 256;
  AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  ASSERT_TRUE(agent.start(env, OpenFileLimit{kAgentFileLimit, kAgentFileLimit}).ok());
  const Status ready = agent.waitReady();
  ASSERT_TRUE(ready.ok()) << ready.message();

  // Half stay silent after connecting, half stall in the body of a ticket request.
  std::vector<Socket> flood;
  flood.reserve(kFloodConnections);
  for (int i = 0; i < kFloodConnections; ++i) {
    flood.emplace_back("127.0.0.1", kBridgePort);
    ASSERT_TRUE(flood.back().connected()) << "connection " << i;
    if (i >= kFloodConnections / 2) {
      ASSERT_TRUE(flood.back().send(kStalledTicket));
    }
  }

  size_t mostDescriptors = 0;
  Clock::duration slowestAnswer{};
  bool tokenSaved = false;
  const auto floodEnds = Clock::now() + kFloodHeld;
  for (int probe = 0; Clock::now() < floodEnds; ++probe) {
    SCOPED_TRACE("probe " + std::to_string(probe));
    const auto next = Clock::now() + kProbeEvery;
    auto [health, healthTook] = timedGet(std::string(kBridgeUrl) + "/health");
    EXPECT_EQ(health, 200);
    EXPECT_LT(healthTook, kFreshAnswerWithin);
    auto [status, statusTook] = timedGet(std::string(kControlUrl) + "/api/status");
    EXPECT_EQ(status, 200);
    EXPECT_LT(statusTook, kFreshAnswerWithin);
    if (probe == 1) {
      auto saved =
          httpPost(std::string(kControlUrl) + "/api/token", R"({"token":")" + kToken40 + R"("})",
                   {{"Content-Type", "application/json"}});
      ASSERT_TRUE(saved.ok()) << saved.message();
      EXPECT_EQ(saved->status, 200) << saved->body;
      auto config = parseJSON(readFile(env.dataDir() + "/agent_config.json"));
      ASSERT_TRUE(config.ok());
      tokenSaved = (*config)["device_token"] == kToken40;
    }
    mostDescriptors = std::max(mostDescriptors, openDescriptors(agent.pid()));
    slowestAnswer = std::max({slowestAnswer, healthTook, statusTook});
    std::this_thread::sleep_until(next);
  }
  EXPECT_TRUE(tokenSaved);
  EXPECT_LE(mostDescriptors, kAgentFileLimit - kAgentReserve);
  // Kept in the XML report (--gtest_output=xml) for the record of a run.
  ::testing::Test::RecordProperty("most_descriptors", static_cast<int>(mostDescriptors));
  ::testing::Test::RecordProperty(
      "slowest_answer_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(slowestAnswer).count()));
  EXPECT_FALSE(agent.waitExit(0ms)) << agent.output();
}

// The soft limit of the running process `pid`, from /proc/<pid>/limits; 0 when unreadable.
unsigned long softOpenFileLimit(pid_t pid) {
  std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    unsigned long soft = 0;
    fields >> soft;
    return soft;
  }
  return 0;
}

TEST(Flood, TheProcessRaisesItsOpenFileLimitToTheHardOne) {
  AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  ASSERT_TRUE(agent.start(env, OpenFileLimit{256, 2048}).ok());
  const Status ready = agent.waitReady();
  ASSERT_TRUE(ready.ok()) << ready.message();
  EXPECT_EQ(softOpenFileLimit(agent.pid()), 2048u);
}

// A radio server on a public stand-in address that sends audio for as long as its listener
// takes it, and notes when the connection is closed on it.
class EndlessUpstream {
 public:
  static constexpr char kHost[] = "203.0.113.10";

  EndlessUpstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, kHost, &addr.sin_addr);
    socklen_t length = sizeof addr;
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listener_, 4) == 0 &&
             ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    port_ = ntohs(addr.sin_port);
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~EndlessUpstream() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  bool bound() const { return bound_; }
  std::string url() const {
    return "http://" + std::string(kHost) + ":" + std::to_string(port_) + "/live";
  }
  // When the relay closed its connection; nullopt while it is open.
  std::optional<Clock::time_point> closedAt() const {
    int64_t at = closedAt_;
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  static constexpr auto kBound = 120s;

  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char head[4096];
    ::recv(fd, head, sizeof head, 0);  // the request itself does not matter
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";
    const std::string audio(16 * 1024, 'a');
    auto ends = Clock::now() + kBound;
    bool open = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
    while (open && !stop_ && Clock::now() < ends) {
      pollfd p{fd, POLLOUT | POLLRDHUP, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
      open = ::send(fd, audio.data(), audio.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 ||
             errno == EAGAIN;
    }
    if (!stop_) closedAt_ = Clock::now().time_since_epoch().count();
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> closedAt_{0};
  std::thread thread_;
};

TEST(StalledPeers, AStalledBodyAndARelayReaderThatStopsReadingAreCut) {
  if (std::getenv("QUILLON_SANDBOX") == nullptr) GTEST_SKIP() << "needs tests/sandbox";
  EndlessUpstream upstream;
  ASSERT_TRUE(upstream.bound());
  AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  ASSERT_TRUE(agent.start(env).ok());
  const Status ready = agent.waitReady();
  ASSERT_TRUE(ready.ok()) << ready.message();

  auto ticket =
      httpPost(std::string(kBridgeUrl) + "/radio/ticket", R"({"url":")" + upstream.url() + R"("})",
               {{"Content-Type", "application/json"}});
  ASSERT_TRUE(ticket.ok()) << ticket.message();
  ASSERT_EQ(ticket->status, 200) << ticket->body;
  auto parsed = parseJSON(ticket->body);
  ASSERT_TRUE(parsed.ok());
  // A listener with a tiny window that never reads: the relay's writes stall at once.
  Socket listener("127.0.0.1", kBridgePort, 4096);
  ASSERT_TRUE(listener.connected());
  const auto listenerStopped = Clock::now();
  ASSERT_TRUE(listener.send("GET /radio/stream?ticket=" + (*parsed)["ticket"].get<std::string>() +
                            " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n"));

  // Meanwhile an upload announces 100,000 bytes, sends 6 and goes quiet.
  Socket upload("127.0.0.1", kBridgePort);
  ASSERT_TRUE(upload.connected());
  const auto uploadStalled = Clock::now();
  ASSERT_TRUE(
      upload.send("POST /api/record?dir=stalled&name=take.webm HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
                  "Content-Length: 100000\r\n\r\nabcdef"));
  auto answer = upload.readUntilClosed(45s);
  ASSERT_TRUE(answer) << "the stalled upload was still open after 45 s";
  EXPECT_LE(Clock::now() - uploadStalled, 40s);
  EXPECT_NE(answer->find("incomplete_upload"), std::string::npos) << *answer;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(env.recordingsDir() + "/stalled", ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }

  while (!upstream.closedAt() && Clock::now() - listenerStopped < 75s) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(upstream.closedAt()) << "the relay still held its upstream after 75 s";
  EXPECT_LE(*upstream.closedAt() - listenerStopped, 70s);
}

}  // namespace
}  // namespace quillon::testing
