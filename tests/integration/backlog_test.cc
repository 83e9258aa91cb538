// The offline backlog end to end: the real agent uploads to the development cloud through a relay
// that the test stops for a while (the agent then sees connection refused, as with a cloud that is
// down), and everything the agent measured meanwhile reaches the cloud once it is back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "history/backlog.h"
#include "history/store.h"
#include "paired_agent.h"
#include "platform/clock.h"
#include "platform/http_server.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kOutage = 25s;
constexpr char kPingAnswers[] = "echo '64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=10 ms'\n";

// Forwards TCP connections from a loopback port to `targetPort` while running. stop() closes the
// port and every connection; start() opens the same port again.
class Relay {
 public:
  explicit Relay(int targetPort) : target_(targetPort) {}
  ~Relay() { stop(); }

  Status start() {
    auto listener = Listener::bind("127.0.0.1", port_);
    if (!listener.ok()) return listener.status();
    port_ = listener->port();
    listener_ = std::move(*listener);
    stopping_ = false;
    accepting_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  void stop() {
    stopping_ = true;
    if (accepting_.joinable()) accepting_.join();
    listener_ = Listener();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : piping_) t.join();
    piping_.clear();
    open_.clear();
  }

  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(target_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.insert(open_.end(), {client, upstream});
      piping_.emplace_back([client, upstream] { pipe(client, upstream); });
    }
  }

  static void pipe(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        done = n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (done) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  int target_;
  int port_ = 0;
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> open_;  // guarded by mutex_; closed when the test ends
  std::vector<std::thread> piping_;  // guarded by mutex_
};

int64_t millis(double ts) { return std::llround(ts * 1000); }

class BacklogRoundTrip : public PairedAgentTest {
 protected:
  BacklogRoundTrip() : PairedAgentTest(ToolPath::kFakesOnly) {}

  // The agent's own history: every record it made, in order.
  std::vector<HistoryRecord> history() {
    return readHistory(env_.dataDir() + "/history", 0, 1e12);
  }

  // The sample times of what the cloud received, in arrival order, in whole milliseconds as the
  // history keeps them.
  std::vector<int64_t> arrived() {
    std::vector<int64_t> times;
    const Json state = device();
    for (const Json& r : state["telemetry"]) {
      times.push_back(millis(r["record"]["sample"]["ts"].get<double>()));
    }
    return times;
  }

  void writeBacklog(const std::vector<double>& times) {
    std::ofstream out(env_.dataDir() + "/history/backlog.jsonl");
    for (double ts : times) {
      out << encodeJSON(Json{{"record", {{"platform", "Linux"},
                                         {"sample", {{"ts", ts}, {"online", true}}}}}})
          << "\n";
    }
  }
};

TEST_F(BacklogRoundTrip, WhatTheAgentMeasuredWhileTheCloudWasDownArrivesOnceInOrder) {
  const int cloudPort = std::stoi(cloud_.url().substr(cloud_.url().rfind(':') + 1));
  Relay relay(cloudPort);
  ASSERT_TRUE(relay.start().ok());
  env_.addTool("ping", kPingAnswers);
  writeConfig({{"cloud_url", "http://127.0.0.1:" + std::to_string(relay.port()) + "/quillon/api"},
               {"telemetry_interval_seconds", 5},
               {"http_test_url", cloud_.url() + "/generate_204"},
               {"dns_test_host", "localhost"}});
  // Left over from an earlier run: one record of an hour ago, one of more than a day ago.
  const double start = unixNow();
  const double hourOld = start - 3600;
  const double dayOld = start - 25 * 3600;
  std::filesystem::create_directories(env_.dataDir() + "/history");
  writeBacklog({dayOld, hourOld});
  startAgent();

  ASSERT_TRUE(waitFor([&] { return arrived().size() >= 2; }, 20s)) << env_.agentLog();
  EXPECT_EQ(arrived()[0], millis(hourOld));

  // The cloud refuses one record with 400: it is never sent again.
  ASSERT_TRUE(cloud_.control("/devcloud/failures",
                             {{"endpoint", "ingest"}, {"status", 400}, {"count", 1}})
                  .ok());
  ASSERT_TRUE(waitFor([&] {
    const auto h = history();
    return std::any_of(h.begin(), h.end(), [](const auto& r) { return !r.uploaded; });
  }, 20s));

  relay.stop();
  const size_t madeBefore = history().size();
  std::this_thread::sleep_for(kOutage);
  ASSERT_TRUE(relay.start().ok());
  const size_t madeDuring = history().size() - madeBefore;
  ASSERT_GE(madeDuring, 3u) << env_.agentLog();

  // Every record the agent made is in the cloud once, but the refused one; nothing older than a
  // day is sent.
  std::vector<HistoryRecord> made;
  ASSERT_TRUE(waitFor([&] {
    made = history();
    std::set<int64_t> got;
    for (int64_t ts : arrived()) got.insert(ts);
    size_t missing = 0;
    for (const auto& r : made) missing += got.count(millis(r.ts)) ? 0 : 1;
    // A tick sends the backlog before its own record: done once the newest record made has
    // arrived last, not while a tick is between the two.
    const std::vector<int64_t> sent = arrived();
    return missing == 1 && made.back().uploaded && !sent.empty() &&
           sent.back() == millis(made.back().ts);
  }, 45s)) << env_.agentLog();
  const std::vector<int64_t> times = arrived();
  std::map<int64_t, int> seen;
  for (int64_t ts : times) ++seen[ts];
  for (const auto& [ts, count] : seen) EXPECT_EQ(count, 1) << "sent twice: " << ts;
  EXPECT_EQ(seen.count(millis(dayOld)), 0u);
  EXPECT_EQ(seen.count(millis(hourOld)), 1u);
  size_t refused = 0;
  for (const auto& r : made) {
    if (!seen.count(millis(r.ts))) {
      ++refused;
      EXPECT_TRUE(r.online);
    }
  }
  EXPECT_EQ(refused, 1u);

  // The cloud places each record by its own time, late ones included.
  const Json chart = device()["history"];
  ASSERT_EQ(chart.size(), times.size());
  for (size_t i = 1; i < chart.size(); ++i) {
    EXPECT_LT(chart[i - 1]["ts"].get<double>(), chart[i]["ts"].get<double>()) << i;
  }

  // The outage's records arrive as one run, oldest first, and the record of that tick right after
  // them, newer than all of them.
  std::vector<int64_t> outage;
  for (size_t i = madeBefore; i < madeBefore + madeDuring; ++i) {
    EXPECT_FALSE(made[i].uploaded);
    outage.push_back(millis(made[i].ts));
  }
  const auto first = std::find(times.begin(), times.end(), outage.front());
  ASSERT_NE(first, times.end());
  // The first tick after the outage sends only its own record; the backlog follows on the next.
  const size_t at = static_cast<size_t>(first - times.begin());
  ASSERT_GE(times.size(), at + outage.size() + 1);
  for (size_t i = 0; i < outage.size(); ++i) EXPECT_EQ(times[at + i], outage[i]) << i;
  EXPECT_GT(times[at + outage.size()], outage.back());
  EXPECT_LT(times[at - 1], times[at + outage.size()]);
}

TEST_F(BacklogRoundTrip, AnUnpairedAgentKeepsItsHistoryAndNeverSendsIt) {
  env_.addTool("ping", kPingAnswers);
  const Json probes{{"telemetry_interval_seconds", 5},
                    {"http_test_url", cloud_.url() + "/generate_204"},
                    {"dns_test_host", "localhost"}};
  Json unpaired = probes;
  unpaired["device_token"] = "";
  writeConfig(unpaired);
  startAgent();
  ASSERT_TRUE(waitFor([&] { return history().size() >= 2; }, 20s)) << env_.agentLog();
  agent_.kill();

  const std::vector<HistoryRecord> before = history();
  for (const HistoryRecord& r : before) {
    EXPECT_FALSE(r.uploaded);
    EXPECT_EQ(r.latency, 10.0);
  }
  EXPECT_EQ(backlogPending(env_.dataDir() + "/history", unixNow()), 0u);
  EXPECT_TRUE(arrived().empty());

  // Paired now: what is sent was measured after the pairing, never before it.
  writeConfig(probes);
  startAgent();
  ASSERT_TRUE(waitFor([&] { return !arrived().empty(); }, 20s)) << env_.agentLog();
  for (int64_t ts : arrived()) EXPECT_GT(ts, millis(before.back().ts));
}

}  // namespace
}  // namespace quillon::testing
