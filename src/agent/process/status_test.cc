#include "process/status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(StatusTest, SnapshotHoldsExactlyTheThreeValues) {
  updateStatus([](StatusRecord& r) { r = StatusRecord{}; });
  EXPECT_EQ(encodeJSON(statusSnapshot()), R"({"cloud_ok":false,"last_error":"","last_upload":""})");

  updateStatus([](StatusRecord& r) {
    r.lastUpload = "2024-06-01T10:00:00+02:00";
    r.lastError = "upload failed: <x> & y";
    r.cloudOk = true;
  });
  EXPECT_EQ(encodeJSON(statusSnapshot()),
            R"({"cloud_ok":true,"last_error":"upload failed: \u003cx\u003e \u0026 y",)"
            R"("last_upload":"2024-06-01T10:00:00+02:00"})");
  const StatusRecord copy = readStatus();
  EXPECT_EQ(copy.lastError, "upload failed: <x> & y");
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
