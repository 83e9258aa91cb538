// How the bridge and the Control Center serve: their address and ports, their time-outs, handler
// failures written to the log, and connection caps taken from the open-file limit so that a flood
// of connections never uses the descriptors the agent needs for its own files, child processes
// and cloud calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/http_server.h"

namespace quillon {

inline constexpr char kLoopbackHost[] = "127.0.0.1";
inline constexpr int kBridgePort = 8765;
inline constexpr int kControlPort = 8766;

// Raises the soft open-file limit to the hard one (once, at start); when that fails the old limit
// stays.
void raiseOpenFileLimit();

// Connection caps for an open-file limit: the bridge's connections may each hold a second
// descriptor (a relay's upstream, an upload's file), the Control Center's only their own, and a
// fixed reserve stays with the rest of the agent.
struct ConnectionCaps {
  size_t bridge = 0;
  size_t control = 0;
};
ConnectionCaps connectionCaps(uint64_t openFileLimit);

// The options of each server under the soft open-file limit in force now; off android, only
// peers of this process's user are served.
HttpServerOptions bridgeServerOptions();
HttpServerOptions controlServerOptions();

}  // namespace quillon
