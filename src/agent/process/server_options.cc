#include "process/server_options.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "process/identity.h"
#include "process/log.h"

namespace quillon {
namespace {

constexpr std::chrono::seconds kHeaderTimeout{10};
constexpr std::chrono::seconds kIdleTimeout{120};
constexpr std::chrono::seconds kBodyTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{60};
// Descriptors kept for the agent itself: log, configuration, the cloud client's connections,
// child process pipes, recordings listings, speed tests.
constexpr uint64_t kReservedDescriptors = 96;
// Descriptors per bridge connection at most: its socket and one relay upstream or upload file.
constexpr uint64_t kBridgeDescriptorsPerConnection = 2;
// The Control Center serves one page: a sixteenth of what is left is plenty.
constexpr uint64_t kControlShareDivisor = 16;
constexpr size_t kMinConnections = 8;
// Each connection is a thread; past this many a large open-file limit would only buy threads.
constexpr size_t kMaxBridgeConnections = 4096;
constexpr size_t kMaxControlConnections = 256;

uint64_t softOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxBridgeConnections * kBridgeDescriptorsPerConnection + kReservedDescriptors;
  }
  return limit.rlim_cur;
}

HttpServerOptions serverOptions(size_t cap) {
  HttpServerOptions options;
  options.headerTimeout = kHeaderTimeout;
  options.idleTimeout = kIdleTimeout;
  options.bodyTimeout = kBodyTimeout;
  options.writeTimeout = kWriteTimeout;
  options.maxConnections = cap;
  // Another account on the machine must not read the account's e-mail, replace the device token
  // or end the agent: only the user's own programs (the browser among them) are served. On
  // android every app runs as a user of its own, the browser too, so there the rule would shut
  // the user out.
  if (platformKind() != "android") options.peerUid = ::geteuid();
  options.reportError = [](std::string_view message) { logf("{}", message); };
  return options;
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // On failure the old limit stays, and the caps follow it.
  setrlimit(RLIMIT_NOFILE, &limit);
}

ConnectionCaps connectionCaps(uint64_t openFileLimit) {
  uint64_t left = openFileLimit > kReservedDescriptors ? openFileLimit - kReservedDescriptors : 0;
  uint64_t control = left / kControlShareDivisor;
  uint64_t bridge = (left - control) / kBridgeDescriptorsPerConnection;
  ConnectionCaps caps;
  caps.control = std::clamp<size_t>(control, kMinConnections, kMaxControlConnections);
  caps.bridge = std::clamp<size_t>(bridge, kMinConnections, kMaxBridgeConnections);
  return caps;
}

HttpServerOptions bridgeServerOptions() {
  return serverOptions(connectionCaps(softOpenFileLimit()).bridge);
}

HttpServerOptions controlServerOptions() {
  return serverOptions(connectionCaps(softOpenFileLimit()).control);
}

}  // namespace quillon
