#include "core/agent_core.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <semaphore>
#include <stdexcept>
#include <thread>

#include "cloud/token.h"
#include "core/worker.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "process/config.h"
#include "process/log.h"
#include "process/status.h"
#include "support/files.h"
#include "support/local_server.h"
#include "support/text.h"
#include "support/wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::freePort;
using ::testing::HasSubstr;
using testing::readFile;
using testing::waitFor;

constexpr std::chrono::hours kNever{1};
const std::string kUsableToken(32, 't');

bool workersIdle() {
  return telemetryBusy().load() == 0 && jobPollBusy().load() == 0 && autoSpeedBusy().load() == 0;
}

// Counts every call of the loop's work; the tick counters are fed by afterTick hooks.
struct Counters {
  std::atomic<int> telemetry{0}, local{0}, poll{0}, speed{0}, identity{0};
  std::atomic<int> telemetryTicks{0}, pollTicks{0};
};

LoopWork countingWork(Counters& c, std::chrono::milliseconds telemetryPeriod,
                      std::chrono::milliseconds pollPeriod) {
  LoopWork work;
  work.uploadTelemetry = [&c] { ++c.telemetry; };
  work.recordTelemetry = [&c] { ++c.local; };
  work.pollJobs = [&c] { ++c.poll; };
  work.autoSpeedIfDue = [&c] { ++c.speed; };
  work.refreshIdentity = [&c] { ++c.identity; };
  work.telemetryPeriod = telemetryPeriod;
  work.jobPollPeriod = pollPeriod;
  work.afterTick = [&c](LoopWork::Tick tick) {
    ++(tick == LoopWork::Tick::kTelemetry ? c.telemetryTicks : c.pollTicks);
  };
  return work;
}

class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openLog(log_);
    updateStatus([](StatusRecord& r) { r = StatusRecord{}; });
  }
  void TearDown() override {
    stopAgentCore();
    storeToken("");
    // Workers outlive the loop; let them end before the next test counts again.
    EXPECT_TRUE(waitFor(workersIdle));
    closeLog();
  }

  quillon::testing::TempDir dir_;
  std::string log_ = dir_.path + "/agent.log";
};

TEST_F(AgentLoopTest, WithoutAUsableTokenOnlyTheLocalHistoryIsKept) {
  for (const bool keep : {true, false}) {
    updateConfig([keep](Config& config) { config.KeepHistoryUnpaired = keep; });
    for (const std::string& token : {std::string(), std::string(31, 't')}) {
      storeToken(token);
      Counters c;
      {
        std::jthread loop(
            [work = countingWork(c, 1ms, 1ms)](std::stop_token stop) { runAgentLoop(stop, work); });
        ASSERT_TRUE(waitFor([&] { return c.telemetryTicks >= 20 && c.pollTicks >= 20; }));
      }
      ASSERT_TRUE(waitFor(workersIdle));
      const std::string where = fmt::format("keep {}, token of {}", keep, token.size());
      if (keep) {
        EXPECT_GE(c.local, 1) << where;
        EXPECT_LE(c.local, c.telemetryTicks + 1) << where;
      } else {
        EXPECT_EQ(c.local, 0) << where;
      }
      EXPECT_EQ(c.telemetry, 0) << where;
      EXPECT_EQ(c.poll, 0) << where;
      EXPECT_EQ(c.speed, 0) << where;
      EXPECT_EQ(c.identity, 0) << where;
    }
  }
  updateConfig([](Config& config) { config.KeepHistoryUnpaired = true; });
}

TEST_F(AgentLoopTest, AUsableTokenAtStartUploadsAndRefreshesOnce) {
  storeToken(kUsableToken);
  Counters c;
  {
    std::jthread loop([work = countingWork(c, kNever, kNever)](std::stop_token stop) {
      runAgentLoop(stop, work);
    });
    ASSERT_TRUE(waitFor([&] { return c.telemetry == 1 && c.identity == 1; }));
  }
  EXPECT_TRUE(waitFor(workersIdle));
  EXPECT_EQ(c.telemetry, 1);
  EXPECT_EQ(c.local, 0);
  EXPECT_EQ(c.poll, 0);
  EXPECT_EQ(c.speed, 0);
}

TEST_F(AgentLoopTest, EveryTickRunsItsWorkOnceTheTokenIsUsable) {
  storeToken("");
  Counters c;
  LoopWork work = countingWork(c, 3ms, 2ms);
  bool tokenSaved = false;
  int telemetryTicksWithToken = 0, pollTicksWithToken = 0;
  work.afterTick = [&](LoopWork::Tick tick) {
    // Each tick's work ends before the next tick, so no tick is dropped as busy (the first one's
    // too: without a token it keeps the local history).
    waitFor(workersIdle);
    // The first tick finds no token; a token saved meanwhile counts from the next tick on.
    if (!tokenSaved) {
      tokenSaved = true;
      storeToken(kUsableToken);
      return;
    }
    ++(tick == LoopWork::Tick::kTelemetry ? telemetryTicksWithToken : pollTicksWithToken);
    ++(tick == LoopWork::Tick::kTelemetry ? c.telemetryTicks : c.pollTicks);
  };
  {
    std::jthread loop([&work](std::stop_token stop) { runAgentLoop(stop, work); });
    ASSERT_TRUE(waitFor([&] { return c.telemetryTicks >= 10 && c.pollTicks >= 10; }));
  }
  ASSERT_TRUE(waitFor(workersIdle));
  EXPECT_EQ(c.telemetry, telemetryTicksWithToken);
  EXPECT_EQ(c.poll, pollTicksWithToken);
  EXPECT_EQ(c.speed, pollTicksWithToken);
  EXPECT_EQ(c.identity, 0);
}

TEST_F(AgentLoopTest, ASlowUploadMakesTicksStartNothingUntilItEnds) {
  storeToken(kUsableToken);
  Counters c;
  std::binary_semaphore gate(0);
  LoopWork work = countingWork(c, 1ms, kNever);
  work.uploadTelemetry = [&] {
    if (++c.telemetry == 1) gate.acquire();
  };
  {
    std::jthread loop([&work](std::stop_token stop) { runAgentLoop(stop, work); });
    ASSERT_TRUE(waitFor([&] { return c.telemetryTicks >= 10; }));
    EXPECT_EQ(c.telemetry, 1);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.telemetry >= 2; }));
  }
  // Workers and the start's identity refresh outlive the loop and use the counters on this stack.
  EXPECT_TRUE(waitFor(workersIdle));
  EXPECT_TRUE(waitFor([&] { return c.identity == 1; }));
}

TEST_F(AgentLoopTest, AFaultyJobPollIsReportedAndRunsAgainOnTheNextTick) {
  storeToken(kUsableToken);
  Counters c;
  LoopWork work = countingWork(c, kNever, 1ms);
  work.pollJobs = [&] {
    if (++c.poll == 1) throw std::runtime_error("queue exploded");
  };
  {
    std::jthread loop([&work](std::stop_token stop) { runAgentLoop(stop, work); });
    ASSERT_TRUE(waitFor([&] { return c.poll >= 2; }));
  }
  // Workers and the start's identity refresh outlive the loop and use the counters on this stack.
  EXPECT_TRUE(waitFor(workersIdle));
  EXPECT_TRUE(waitFor([&] { return c.identity == 1; }));
  const std::string message = "job poll recovered from an internal error: queue exploded";
  EXPECT_EQ(readStatus().lastError, message);
  EXPECT_THAT(readFile(log_), HasSubstr(" " + message + "\n"));
}

class AgentCoreTest : public AgentLoopTest {
 protected:
  CoreOptions options(int port) {
    CoreOptions o;
    o.bridgePort = port;
    o.work = [this] { return countingWork(counters_, kNever, kNever); };
    return o;
  }

  Counters counters_;
};

Result<HttpReply> get(int port, const std::string& path) {
  HttpCall call;
  call.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  // The bridge answers only its own loopback names; the test port is not its usual one.
  call.headers = {{"Host", "127.0.0.1"}};
  call.timeout = 10s;
  return httpCall(call);
}

TEST_F(AgentCoreTest, StartTwiceStartsOnceAndStopWhileStoppedDoesNothing) {
  const int port = freePort();
  stopAgentCore();
  ASSERT_TRUE(startAgentCore(options(port)).ok());
  ASSERT_TRUE(startAgentCore(options(port)).ok());
  EXPECT_TRUE(agentCoreRunning());
  const auto reply = get(port, "/no-such-page");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->status, 404);

  stopAgentCore();
  stopAgentCore();
  EXPECT_FALSE(agentCoreRunning());
  const std::string log = readFile(log_);
  EXPECT_EQ(
      countOf(log, fmt::format(" Agent core started; local bridge http://127.0.0.1:{}\n", port)),
      1u);
  EXPECT_EQ(countOf(log, " Agent core stopped\n"), 1u);
  EXPECT_EQ(countOf(log, "\n"), 2u);
  EXPECT_FALSE(get(port, "/health").ok());
}

TEST_F(AgentCoreTest, ATakenPortFailsTheStartUntilItIsFreed) {
  auto holder = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(holder.ok());
  const int port = holder->port();
  const auto again = Listener::bind("127.0.0.1", port);
  ASSERT_FALSE(again.ok());
  const std::string message =
      fmt::format("Local port {} is already in use. Close an older Quillon Agent first. ({})", port,
                  again.message());

  const Status s = startAgentCore(options(port));
  EXPECT_EQ(s.message(), message);
  EXPECT_FALSE(agentCoreRunning());
  EXPECT_EQ(agentCoreLastError(), message);
  EXPECT_EQ(readFile(log_), "");

  *holder = Listener();
  ASSERT_TRUE(startAgentCore(options(port)).ok());
  EXPECT_TRUE(agentCoreRunning());
  EXPECT_EQ(agentCoreLastError(), "");
}

TEST_F(AgentCoreTest, StopThenStartAtOnceServesAgainOnTheSamePort) {
  const int port = freePort();
  ASSERT_TRUE(startAgentCore(options(port)).ok());
  ASSERT_TRUE(get(port, "/x").ok());  // leaves a kept-alive connection behind
  stopAgentCore();
  ASSERT_TRUE(startAgentCore(options(port)).ok());
  const auto reply = get(port, "/x");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->status, 404);
}

TEST_F(AgentCoreTest, AStartDuringAnEndingStopKeepsTheRunsApart) {
  const int port = freePort();
  std::binary_semaphore holdOldLoop(0);
  std::atomic<bool> oldLoopHeld{false};
  std::atomic<int> newTicks{0};
  CoreOptions first = options(port);
  first.work = [&] {
    LoopWork work = countingWork(counters_, kNever, 1ms);
    work.afterTick = [&](LoopWork::Tick) {
      // The first run's loop is busy when its stop comes, so the stop waits for it.
      oldLoopHeld = true;
      holdOldLoop.acquire();
    };
    return work;
  };
  ASSERT_TRUE(startAgentCore(first).ok());
  ASSERT_TRUE(waitFor([&] { return oldLoopHeld.load(); }));

  std::atomic<bool> stopReturned{false};
  std::jthread stopper([&] {
    stopAgentCore();
    stopReturned = true;
  });
  ASSERT_TRUE(waitFor([] { return !agentCoreRunning(); }));

  CoreOptions second = options(port);
  second.work = [&] {
    LoopWork work = countingWork(counters_, kNever, 1ms);
    work.afterTick = [&](LoopWork::Tick) { ++newTicks; };
    return work;
  };
  ASSERT_TRUE(startAgentCore(second).ok());
  ASSERT_TRUE(waitFor([&] { return newTicks >= 3; }));
  EXPECT_FALSE(stopReturned);

  // The old stop ends with its own run and leaves the new one running.
  holdOldLoop.release();
  stopper.join();
  EXPECT_TRUE(agentCoreRunning());
  const int ticks = newTicks;
  ASSERT_TRUE(waitFor([&] { return newTicks > ticks; }));
  const auto reply = get(port, "/x");
  ASSERT_TRUE(reply.ok()) << reply.message();

  stopAgentCore();
  EXPECT_FALSE(agentCoreRunning());
  EXPECT_EQ(countOf(readFile(log_), " Agent core stopped\n"), 2u);
}

}  // namespace
}  // namespace quillon
