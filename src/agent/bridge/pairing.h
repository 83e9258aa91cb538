// Pairing with the user's cloud account, forgetting it, the recovery token page and the hand-off
// into the cloud dashboard.
#pragma once

#include <cstddef>
#include <string>

#include "platform/http_server.h"

namespace quillon {

// Longest request bodies read by /api/pair and /api/disconnect; a longer one does not decode.
inline constexpr size_t kPairBodyLimit = 16384;
inline constexpr size_t kDisconnectBodyLimit = 4096;
// Longest /setup form body accepted; a longer one is a bad form.
inline constexpr size_t kSetupFormLimit = 65536;

// /connect: 200 with the sign-in page (any method).
void connectHandler(HttpRequest& request, HttpResponse& response);

// /api/pair, registered for POST only: {csrf, email, password, device_name}; 200 {ok, device_name,
// account_email} once the cloud's device token is stored and saved; 403, 400, 401 or 500 with the
// error's JSON.
void pairHandler(HttpRequest& request, HttpResponse& response);

// /api/disconnect, registered for POST only: {csrf}; 200 {ok} once the token and account are
// forgotten and saved; 403 or 500 otherwise.
void disconnectHandler(HttpRequest& request, HttpResponse& response);

// /setup: POST stores a pasted token and redirects to /status (400, 403 or 500 as plain text when
// refused); any other method gets the recovery page.
void setupHandler(HttpRequest& request, HttpResponse& response);

// /dashboard: 303 into the cloud dashboard with a one-time ticket; to /connect when not paired,
// to /connect?reconnect=1 when no ticket could be had.
void dashboardHandler(HttpRequest& request, HttpResponse& response);

}  // namespace quillon
