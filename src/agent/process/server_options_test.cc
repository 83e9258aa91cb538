#include "process/server_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "support/env.h"

namespace quillon {
namespace {

TEST(ConnectionCaps, LeaveTheReserveAndTwoDescriptorsPerBridgeConnection) {
  struct Case {
    uint64_t openFileLimit;
    size_t bridge;
    size_t control;
  };
  const Case cases[] = {
      {1024, 435, 58},        // (1024 - 96) / 16 = 58; (928 - 58) / 2 = 435
      {64, 8, 8},             // smaller than the reserve: the floors
      {1u << 20, 4096, 256},  // a huge limit buys no more threads than the ceilings
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openFileLimit);
    ConnectionCaps caps = connectionCaps(c.openFileLimit);
    EXPECT_EQ(caps.bridge, c.bridge);
    EXPECT_EQ(caps.control, c.control);
    if (c.openFileLimit > 256) {
      EXPECT_LE(2 * caps.bridge + caps.control + 96, c.openFileLimit);
    }
  }
}

TEST(ServerOptions, OnlyTheUsersOwnPeersExceptOnAndroid) {
  struct Case {
    std::optional<std::string> android;
    std::optional<uid_t> peerUid;
  };
  const Case cases[] = {
      {std::nullopt, ::geteuid()},
      {"0", ::geteuid()},
      // There the browser is an app of its own, with a user id of its own.
      {"1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.android.value_or("unset"));
    testing::ScopedEnv env("QUILLON_ANDROID_APP", c.android);
    EXPECT_EQ(bridgeServerOptions().peerUid, c.peerUid);
    EXPECT_EQ(controlServerOptions().peerUid, c.peerUid);
  }
}

}  // namespace
}  // namespace quillon
