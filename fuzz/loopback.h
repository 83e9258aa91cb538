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

// Origin is absent, the cloud web app, http://localhost, or http://127.0.0.1 with or without a
// decimal port.
inline bool allowedOrigin(const std::string& origin) {
  if (origin.empty() || origin == settings().cloudWebOrigin || origin == "http://localhost" ||
      origin == "http://127.0.0.1") {
    return true;
  }
  const std::string prefix = "http://127.0.0.1:";
  return origin.starts_with(prefix) && origin.size() > prefix.size() &&
         origin.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

}  // namespace quillon::fuzz
