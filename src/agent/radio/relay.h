// Stream tickets and the relay: the browser first gets a ticket for a vetted stream address, then
// plays /radio/stream?ticket=... through the bridge, which relays the upstream audio as it comes.
#pragma once

#include <chrono>
#include <functional>

#include "platform/http_server.h"

namespace quillon {

inline constexpr std::chrono::hours kTicketLifetime{12};
// Room for the longest address a ticket takes, with its JSON around it.
inline constexpr size_t kTicketBodyLimit = 16384;
inline constexpr size_t kTicketUrlLimit = 8192;
// The store keeps at most this many tickets; one more drops the oldest.
inline constexpr size_t kTicketStoreLimit = 1024;
inline constexpr size_t kRelayBufferBytes = 16384;
inline constexpr int kRelayNestingLimit = 3;

// Registered for POST only. {"url": ...}: 200 {"expires_in", "ok", "ticket"} for an address of at
// most kTicketUrlLimit bytes that the guard accepts (expired tickets are pruned then, and the
// oldest dropped beyond kTicketStoreLimit); 400 "unsafe_stream_url" otherwise.
void radioTicketHandler(HttpRequest& request, HttpResponse& response);

// ?ticket=...: 200 with the upstream audio relayed chunk by chunk until either side ends, typed by
// relayContentType; every reply says nosniff and sandboxes itself (no script, no subresource); 403
// "expired_ticket" for an unknown or expired ticket; 502 "stream_unreachable" when the opener
// fails.
void radioStreamHandler(HttpRequest& request, HttpResponse& response);

// Replaces the ticket store's clock (tests); an empty function restores the system clock. Safe for
// concurrent use.
void setTicketClock(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace quillon
