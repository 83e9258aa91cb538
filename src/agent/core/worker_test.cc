#include "core/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <semaphore>
#include <stdexcept>

#include "process/log.h"
#include "process/status.h"
#include "process/trigger.h"
#include "support/files.h"
#include "support/wait.h"

namespace quillon {
namespace {

using testing::readFile;
using testing::waitFor;
using ::testing::HasSubstr;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openLog(log_);
    updateStatus([](StatusRecord& r) { r = StatusRecord{}; });
  }
  void TearDown() override { closeLog(); }

  quillon::testing::TempDir dir_;
  std::string log_ = dir_.path + "/agent.log";
  std::atomic<uint32_t> busy_{0};
};

TEST_F(WorkerTest, ARunningWorkerDropsTheNextRequest) {
  std::binary_semaphore gate(0);
  std::atomic<int> runs{0};
  runWorker("telemetry", busy_, [&] {
    ++runs;
    gate.acquire();
  });
  EXPECT_EQ(busy_.load(), 1u);
  runWorker("telemetry", busy_, [&] { runs += 100; });
  gate.release();
  ASSERT_TRUE(waitFor([&] { return busy_.load() == 0; }));
  EXPECT_EQ(runs.load(), 1);

  runWorker("telemetry", busy_, [&] { ++runs; });
  ASSERT_TRUE(waitFor([&] { return busy_.load() == 0; }));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(readFile(log_), "");
}

TEST_F(WorkerTest, AFaultIsLoggedAndBecomesTheLastError) {
  struct Case {
    std::function<void()> work;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[] { throw std::runtime_error("boom"); },
            "job poll recovered from an internal error: boom"},
           {[] { throw 42; }, "job poll recovered from an internal error: unknown exception"},
       }) {
    runWorker("job poll", busy_, c.work);
    ASSERT_TRUE(waitFor([&] { return busy_.load() == 0; }));
    EXPECT_EQ(readStatus().lastError, c.message);
    EXPECT_THAT(readFile(log_), HasSubstr(" " + c.message + "\n"));
  }
}

TEST_F(WorkerTest, TriggerDuringAnUploadDoesNothing) {
  std::binary_semaphore gate(0);
  std::atomic<int> uploads{0};
  installTelemetryTrigger([&] {
    ++uploads;
    gate.acquire();
  });
  triggerTelemetry();
  EXPECT_EQ(telemetryBusy().load(), 1u);
  triggerTelemetry();
  triggerTelemetry();
  gate.release();
  ASSERT_TRUE(waitFor([] { return telemetryBusy().load() == 0; }));
  EXPECT_EQ(uploads.load(), 1);

  // Once the upload has ended, the trigger starts the next one.
  triggerTelemetry();
  gate.release();
  ASSERT_TRUE(waitFor([&] { return uploads.load() == 2 && telemetryBusy().load() == 0; }));
  setTriggerTelemetry(nullptr);
}

}  // namespace
}  // namespace quillon
