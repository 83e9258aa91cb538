// The token holder: the current device token, replaced and read atomically, without a lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillon {

// Shortest usable device token, in bytes.
inline constexpr size_t kMinTokenBytes = 32;

// The stored token once anything was stored (an empty text means no token); before that, the
// configuration's device_token.
std::string currentToken();

// Replaces the stored token whole, nothing else: for start-up, which stores the token it just
// loaded. Every later change goes through replaceDeviceToken.
void storeToken(std::string token);

// Sets the configuration's device_token and the token holder to `token`, then saves the
// configuration. On a failed save both go back to what they held before, so memory keeps matching
// the file, and the save error is returned. Writers are not serialized: the last store wins.
Status replaceDeviceToken(std::string token);

// At least kMinTokenBytes bytes.
bool usableToken(std::string_view token);

// True when the current token is usable: the one answer to "is this device paired?".
bool paired();

}  // namespace quillon
