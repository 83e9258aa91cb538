// The machine's host name and the system's name resolver.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillon {

// The machine's host name; empty when the system cannot tell it.
std::string machineHostName();

// Every IPv4 and IPv6 address of `host` as text, each once, in the resolver's order; an IP literal
// yields itself. Error: "lookup <host>: <cause>".
Result<std::vector<std::string>> resolveAddresses(const std::string& host);

}  // namespace quillon
