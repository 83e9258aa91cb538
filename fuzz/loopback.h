// The loopback servers' request rules, written out plainly for the targets to check against.
#pragma once

#include <string>

#include "process/settings.h"

namespace quillon::fuzz {

// Host is exactly a loopback name, alone or followed by ":" and `port`.
inline bool allowedHost(const std::string& host, int port) {
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == name || host == std::string(name) + ":" + std::to_string(port)) return true;
  }
  return false;
}

// Origin is absent, the cloud web app, http://localhost, or one of the agent's own two origins
// (the configured cloud address is not on loopback here, so it adds none).
inline bool allowedOrigin(const std::string& origin) {
  return origin.empty() || origin == settings().cloudWebOrigin || origin == "http://localhost" ||
         origin == "http://127.0.0.1:8765" || origin == "http://127.0.0.1:8766";
}

}  // namespace quillon::fuzz
