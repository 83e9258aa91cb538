// The Content-Type the relay sends the browser. The bytes come from a station we do not trust, and
// the reply is served from the bridge's own origin: it must always be something a browser plays,
// never something it renders.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The upstream type, up to its first ";", trimmed and lower-cased, when that is exactly one
// media type "audio/<token>" or "application/ogg"; otherwise a type from the suffix of the final
// address's path: ".mp3" "audio/mpeg", ".aac"/".aacp" "audio/aac", ".ogg"/".opus" "audio/ogg",
// anything else (or an address that does not parse) "application/octet-stream".
std::string relayContentType(std::string_view upstreamType, std::string_view finalUrl);

}  // namespace quillon
