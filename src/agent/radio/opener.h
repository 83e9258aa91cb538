// The stream opener: requests a stream address, follows redirects and playlists (M3U, PLS, ASX) to
// the first playable entry, runs the address guard on every address it is led to, and hands back
// the upstream reply whose body is the audio.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/url.h"

namespace quillon {

inline constexpr std::chrono::seconds kStreamConnectTimeout{12};  // TLS handshake included
inline constexpr std::chrono::seconds kStreamHeaderTimeout{15};
inline constexpr long kStreamKeepAliveSeconds = 30;
inline constexpr int kStreamMaxRedirects = 7;
inline constexpr size_t kPlaylistMaxBytes = 262144;

// The settings shared by every upstream stream and playlist request.
struct StreamClient {
  std::chrono::milliseconds connectTimeout{kStreamConnectTimeout};
  std::chrono::milliseconds headerTimeout{kStreamHeaderTimeout};
  long tcpKeepAliveSeconds = kStreamKeepAliveSeconds;
  // Refuses a redirect: "too many redirects" past kStreamMaxRedirects, "unsafe redirect" when the
  // target fails safeRadioURL; nullopt lets it through.
  std::function<std::optional<std::string>(const std::string& target, int requests)> redirectCheck;
  // The guard again at connect time: false for an address that is not public.
  std::function<bool(const sockaddr* address, socklen_t length)> addressCheck;
};

// A new client with the settings above. Never fails.
StreamClient newStreamClient();

// The user agent of every radio request, directory searches included: "Quillon/" and the version.
std::string radioUserAgent();

// The process-wide client, made by newStreamClient() on first use, exactly once. Safe for
// concurrent use.
const StreamClient& streamClient();

// The request for one upstream address with the client's settings; `parsed` is `url` parsed and
// must outlive the request.
HttpStreamOptions streamRequest(const StreamClient& client, const std::string& url,
                                const Url& parsed, std::function<bool()> abort);

// Opens `url`, following at most `limit` playlists in a row. Success: a reply with a 2xx status
// and its body unread (the caller reads and closes it). Errors: "unsafe radio URL", "upstream HTTP
// <status>", "playlist nesting too deep", "playlist has no playable URL", a URL that cannot be
// requested, or the client's transport failure (with "unsafe redirect" or "too many redirects"
// for a refused redirect, "aborted" when `abort` said so).
Result<std::unique_ptr<HttpStream>> openRadioStream(std::string_view url, int limit,
                                                    std::function<bool()> abort = {});

// The first playable address of a playlist, absolute entries as they are and relative ones
// resolved against `base`; empty when there is none. The result is not vetted.
std::string parsePlaylist(std::string_view data, std::string_view base);

}  // namespace quillon
