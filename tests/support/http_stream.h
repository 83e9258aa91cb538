// Reading the agent's HTTP streams in tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>

#include "platform/http_client.h"

namespace quillon::testing {

// Reads `stream` to its end in pieces of at most `piece` bytes; the first read error otherwise.
Result<std::string> readToEnd(HttpStream& stream, size_t piece = 4096);

}  // namespace quillon::testing
