// The private test network of tests/sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillon::testing {

// Inside tests/sandbox this documentation address sits on lo and stands in for a public host.
inline constexpr char kPublicHost[] = "203.0.113.10";

// Whether the test runs inside tests/sandbox.
inline bool inSandbox() { return std::getenv("QUILLON_SANDBOX") != nullptr; }

}  // namespace quillon::testing

// Skips the running test unless it runs inside tests/sandbox.
#define SKIP_OUTSIDE_SANDBOX()          \
  if (!::quillon::testing::inSandbox()) \
  GTEST_SKIP() << "needs the private test network: run under tests/sandbox"
