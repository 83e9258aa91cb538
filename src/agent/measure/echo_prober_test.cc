#include "measure/echo_prober.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "support/echo_responder.h"
#include "support/files.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using testing::EchoBehaviour;
using testing::EchoResponder;
using testing::RecordFigures;
using testing::RespondedEcho;

constexpr milliseconds kInterval{200};
// The system's ping: the tests of this program put a fake one first on PATH.
constexpr char kSystemPing[] = "/usr/bin/ping";
// Long enough for about 25 echoes per target in the window, which ends kEchoLossTimeout earlier.
constexpr milliseconds kRun{7000};

const char* pathName(EchoPath path) { return path == EchoPath::kDatagram ? "socket" : "ping"; }

// The responder's record of the first `count` echoes (those the window holds).
RecordFigures firstEchoes(const EchoResponder& responder, const std::string& address,
                          uint32_t count) {
  std::vector<RespondedEcho> record = responder.record(address);
  EXPECT_GE(record.size(), count) << address;
  record.resize(std::min<size_t>(record.size(), count));
  return testing::recordFigures(record);
}

const EchoTargetState* targetOf(const EchoSnapshot& snapshot, const std::string& address) {
  for (const EchoTargetState& t : snapshot.targets) {
    if (t.target.address == address) return &t;
  }
  return nullptr;
}

// Both paths against the responder: the socket where ping_group_range allows it, `ping` where it
// refuses the socket.
class EchoProberPath : public ::testing::TestWithParam<EchoPath> {
 protected:
  void SetUp() override {
    SKIP_OUTSIDE_SANDBOX();
    ASSERT_TRUE(testing::allowPingSockets(GetParam() == EchoPath::kDatagram).ok());
  }
  void TearDown() override {
    if (testing::inSandbox()) {
      EXPECT_TRUE(testing::allowPingSockets(true).ok());
    }
  }

  Result<std::unique_ptr<EchoProber>> startProber(EchoProberOptions options = {}) {
    options.interval = kInterval;
    options.pingProgram = kSystemPing;
    options.onSecond = [this](const EchoSecond& s) {
      std::lock_guard guard(secondsLock_);
      seconds_.push_back(s);
    };
    auto prober = EchoProber::start(std::move(options));
    if (prober.ok()) {
      EXPECT_EQ((*prober)->path(), GetParam());
    }
    return prober;
  }

  std::vector<EchoSecond> seconds() {
    std::lock_guard guard(secondsLock_);
    return seconds_;
  }

  std::mutex secondsLock_;
  std::vector<EchoSecond> seconds_;
};

TEST_P(EchoProberPath, FiguresMatchTheRespondersRecord) {
  auto responder = EchoResponder::start({
      {"1.1.1.1", 20, 0, 0},                // steady: the median
      {"8.8.8.8", 20, 10, 0},               // 20 ms +- 10 ms: the jitter
      {"9.9.9.9", 20, 0, 0.05},             // 5 % lost
      {testing::kSandboxGateway, 5, 0, 0},  // the gateway, from the route table
  });
  ASSERT_TRUE(responder.ok()) << responder.message();
  auto prober = startProber();
  ASSERT_TRUE(prober.ok()) << prober.message();
  std::this_thread::sleep_for(kRun);
  const EchoSnapshot window = (*prober)->takeWindow();

  ASSERT_EQ(window.targets.size(), 4u);
  EXPECT_EQ(window.targets[3].target.address, testing::kSandboxGateway);
  EXPECT_EQ(window.targets[3].target.kind, EchoTargetKind::kGateway);
  uint32_t lineSent = 0, lineAnswered = 0;
  for (const EchoTargetState& t : window.targets) {
    SCOPED_TRACE(t.target.address);
    // About 25 echoes each: (kRun - the time-out) / kInterval, give or take start-up.
    EXPECT_GE(t.window.sent, 20u);
    EXPECT_LE(t.window.sent, 27u);
    EXPECT_EQ(t.sentTotal, t.window.sent);
    EXPECT_EQ(t.answeredTotal, t.window.answered);
    EXPECT_EQ(t.window.late, 0u);
    const RecordFigures record = firstEchoes(**responder, t.target.address, t.window.sent);
    // Nothing but the responder drops echoes in the sandbox; on a loaded machine the window's
    // edge may fall between one echo and its reply.
    EXPECT_NEAR(t.window.answered, record.answered, 1);
    ASSERT_TRUE(t.window.medianMs.has_value());
    EXPECT_NEAR(*t.window.medianMs, record.medianMs, 2);
    ASSERT_TRUE(t.window.jitterMs.has_value());
    EXPECT_NEAR(*t.window.jitterMs, record.jitterMs, 2);
    EXPECT_LE(*t.window.minMs, *t.window.medianMs);
    EXPECT_LE(*t.window.medianMs, *t.window.p95Ms);
    EXPECT_LE(*t.window.p95Ms, *t.window.maxMs);
    if (t.target.kind == EchoTargetKind::kResolver) {
      lineSent += t.window.sent;
      lineAnswered += t.window.answered;
    }
  }
  EXPECT_NEAR(*window.targets[0].window.medianMs, 20, 2);
  EXPECT_GT(*window.targets[1].window.jitterMs, 4);  // the jitter is seen, not smoothed away
  // 5 % of about 25: at most 6 lost (binomial, 1 - 1e-3).
  const EchoWindowFigures& lossy = window.targets[2].window;
  EXPECT_LE(lossy.sent - lossy.answered, 6u);
  EXPECT_EQ(window.line.sent, lineSent);
  EXPECT_EQ(window.line.answered, lineAnswered);
  EXPECT_EQ((*prober)->snapshot().line.sent, lineSent);

  // Every second reported was complete: the resolvers that answer did, and the gateway.
  const std::vector<EchoSecond> reported = seconds();
  ASSERT_GE(reported.size(), 4u);
  for (size_t i = 0; i < reported.size(); ++i) {
    SCOPED_TRACE(reported[i].second);
    if (i > 0) {
      EXPECT_GT(reported[i].second, reported[i - 1].second);
    }
    EXPECT_GT(reported[i].resolversSent, 0u);
    EXPECT_GE(reported[i].resolversAnswered, reported[i].resolversSent * 2 / 3);
    EXPECT_EQ(reported[i].gatewayAnswered, std::optional<bool>(true));
  }
}

TEST_P(EchoProberPath, SilenceIsLossAndLateRepliesAreNotAnswers) {
  // 1.1.1.1 answers after 2.5 s, 8.8.8.8 never; 9.9.9.9 answers. No default route in this table.
  auto responder = EchoResponder::start({{"1.1.1.1", 2500, 0, 0}, {"9.9.9.9", 1, 0, 0}});
  ASSERT_TRUE(responder.ok()) << responder.message();
  testing::TempDir dir;
  testing::writeFile(dir.path + "/route",
                     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
  EchoProberOptions options;
  options.routeTablePath = dir.path + "/route";
  auto prober = startProber(options);
  ASSERT_TRUE(prober.ok()) << prober.message();
  std::this_thread::sleep_for(milliseconds(5000));
  const EchoSnapshot window = (*prober)->takeWindow();

  ASSERT_EQ(window.targets.size(), 3u);
  for (const EchoTargetState* t : {targetOf(window, "1.1.1.1"), targetOf(window, "8.8.8.8")}) {
    ASSERT_NE(t, nullptr);
    SCOPED_TRACE(t->target.address);
    EXPECT_GE(t->window.sent, 10u);
    EXPECT_EQ(t->window.answered, 0u);
    EXPECT_EQ(t->window.longestLossRun, t->window.sent);
    EXPECT_DOUBLE_EQ(t->window.lossPercent(), 100);
    EXPECT_FALSE(t->window.medianMs.has_value());
  }
  EXPECT_GT(targetOf(window, "1.1.1.1")->window.late, 0u);
  EXPECT_EQ(targetOf(window, "8.8.8.8")->window.late, 0u);
  EXPECT_EQ(targetOf(window, "9.9.9.9")->window.answered, targetOf(window, "9.9.9.9")->window.sent);
  EXPECT_EQ(window.line.late, targetOf(window, "1.1.1.1")->window.late);
  // The two silent ones of each round; each `ping` keeps its own pace, so two rounds may meet.
  if (GetParam() == EchoPath::kDatagram) {
    EXPECT_EQ(window.line.longestLossRun, 2u);
  } else {
    EXPECT_GE(window.line.longestLossRun, 2u);
    EXPECT_LE(window.line.longestLossRun, 4u);
  }

  const std::vector<EchoSecond> reported = seconds();
  ASSERT_GE(reported.size(), 2u);
  for (const EchoSecond& s : reported) {
    SCOPED_TRACE(s.second);
    // Only 9.9.9.9 answers: a third of each round; each `ping` keeps its own pace, so one
    // second may hold one echo more of one target than of another.
    if (GetParam() == EchoPath::kDatagram) {
      EXPECT_EQ(s.resolversAnswered * 3, s.resolversSent);
    } else {
      EXPECT_GT(s.resolversAnswered, 0u);
      EXPECT_LE(s.resolversAnswered * 3, s.resolversSent + 3);
      EXPECT_GE(s.resolversAnswered * 3 + 3, s.resolversSent);
    }
    EXPECT_FALSE(s.gatewayAnswered.has_value());  // no gateway
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, EchoProberPath,
                         ::testing::Values(EchoPath::kDatagram, EchoPath::kPing),
                         [](const auto& info) { return std::string(pathName(info.param)); });

TEST(EchoProber, StartErrors) {
  EchoProberOptions notAnAddress;
  notAnAddress.resolvers = {"1.1.1.1", "one.one"};
  EchoProberOptions noPing;
  noPing.forcePing = true;
  noPing.pingProgram = "/nonexistent/ping";
  const struct {
    const char* name;
    EchoProberOptions options;
    std::string error;
  } cases[] = {
      {"resolver", notAnAddress, "echo prober: not an IPv4 address: one.one"},
      {"no ping", noPing, "echo prober: /nonexistent/ping not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prober = EchoProber::start(c.options);
    ASSERT_FALSE(prober.ok());
    EXPECT_EQ(prober.message(), c.error);
  }
}

TEST(EchoProber, RefusedSocketAndNoPingCannotRun) {
  SKIP_OUTSIDE_SANDBOX();
  ASSERT_TRUE(testing::allowPingSockets(false).ok());
  EchoProberOptions options;
  options.pingProgram = "/nonexistent/ping";
  auto prober = EchoProber::start(options);
  EXPECT_TRUE(testing::allowPingSockets(true).ok());
  ASSERT_FALSE(prober.ok());
  EXPECT_EQ(prober.message(),
            "echo prober: ICMP socket refused (Permission denied) and /nonexistent/ping not found");
}

// The responder the line tests drive: a change of behaviour while it runs counts from the next
// echo, and an address it did not answer before starts being answered.
TEST(EchoResponder, BehaviourChangesWhileRunning) {
  SKIP_OUTSIDE_SANDBOX();
  ASSERT_TRUE(testing::allowPingSockets(true).ok());
  auto responder = EchoResponder::start({{"1.1.1.1", 1, 0, 0}});
  ASSERT_TRUE(responder.ok()) << responder.message();
  Status bad = (*responder)->setBehaviour({"one.one", 1, 0, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "echo responder: not an IPv4 address: one.one");

  testing::TempDir dir;
  testing::writeFile(dir.path + "/route",
                     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
  EchoProberOptions options;
  options.interval = kInterval;
  options.resolvers = {"1.1.1.1", "8.8.8.8"};
  options.routeTablePath = dir.path + "/route";
  auto prober = EchoProber::start(std::move(options));
  ASSERT_TRUE(prober.ok()) << prober.message();
  // Three echoes more to 1.1.1.1 than it has had so far.
  const auto threeMore = [&] {
    const size_t from = (*responder)->record("1.1.1.1").size();
    ASSERT_TRUE(
        testing::waitFor([&] { return (*responder)->record("1.1.1.1").size() >= from + 3; }));
  };
  threeMore();
  ASSERT_TRUE((*responder)->setBehaviour({"1.1.1.1", 0, 0, 1}).ok());
  ASSERT_TRUE((*responder)->setBehaviour({"8.8.8.8", 1, 0, 0}).ok());
  threeMore();
  ASSERT_TRUE((*responder)->setBehaviour({"1.1.1.1", 1, 0, 0}).ok());
  threeMore();

  // Answered, then silent, then answered again, each at least twice in a row: the echo in flight
  // at a switch may go either way.
  std::string shape;
  std::vector<size_t> runs;  // the lengths of the runs of answered and of lost echoes, in order
  for (const RespondedEcho& e : (*responder)->record("1.1.1.1")) {
    const char mark = e.answered ? 'A' : 'L';
    if (shape.empty() || shape.back() != mark) runs.push_back(0);
    ++runs.back();
    shape += mark;
  }
  ASSERT_EQ(runs.size(), 3u) << shape;
  EXPECT_EQ(shape.front(), 'A') << shape;
  for (const size_t run : runs) EXPECT_GE(run, 2u) << shape;
  const std::vector<RespondedEcho> other = (*responder)->record("8.8.8.8");
  EXPECT_GE(other.size(), 2u);
  for (const RespondedEcho& e : other) EXPECT_TRUE(e.answered);
}

}  // namespace
}  // namespace quillon
