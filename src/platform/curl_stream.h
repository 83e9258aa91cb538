// HttpStream on libcurl: each stream drives its own multi handle, one request at a time, and
// follows redirects itself so that each hop passes the caller's checks. Internal to platform:
// callers use HttpStream::open.
#pragma once

#include <memory>

#include "platform/http_client.h"
#include "platform/result.h"

namespace quillon {

// HttpStream::open once libcurl is loaded and started (startedClient()).
Result<std::unique_ptr<HttpStream>> openCurlStream(const HttpStreamOptions& options);

}  // namespace quillon
