#include "process/status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(StatusTest, ReadHoldsTheLastUpdate) {
  updateStatus([](StatusRecord& r) { r = StatusRecord{}; });
  const StatusRecord empty = readStatus();
  EXPECT_EQ(empty.lastUpload, "");
  EXPECT_EQ(empty.lastError, "");
  EXPECT_FALSE(empty.cloudOk);

  updateStatus([](StatusRecord& r) {
    r.lastUpload = "2024-06-01T10:00:00+02:00";
    r.lastError = "upload failed: <x> & y";
    r.cloudOk = true;
  });
  const StatusRecord copy = readStatus();
  EXPECT_EQ(copy.lastUpload, "2024-06-01T10:00:00+02:00");
  EXPECT_EQ(copy.lastError, "upload failed: <x> & y");
  EXPECT_TRUE(copy.cloudOk);
}

TEST(StatusTest, ReadersSeeWholeUpdates) {
  updateStatus([](StatusRecord& r) { r = StatusRecord{"a", "a", false}; });
  std::jthread writer([](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      const std::string text = i % 2 ? std::string(100, 'b') : std::string(3, 'a');
      updateStatus([&](StatusRecord& r) {
        r.lastUpload = text;
        r.lastError = text;
      });
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const StatusRecord r = readStatus();
    ASSERT_EQ(r.lastUpload, r.lastError);
  }
}

}  // namespace
}  // namespace quillon
