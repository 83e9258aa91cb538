// The token holder: the current device token, replaced and read atomically, without a lock.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// Shortest usable device token, in bytes.
inline constexpr size_t kMinTokenBytes = 32;

// The stored token once anything was stored (an empty text means no token); before that, the
// configuration's device_token.
std::string currentToken();

// Replaces the stored token whole. Callers set config().DeviceToken to the same text first.
void storeToken(std::string token);

// At least kMinTokenBytes bytes.
bool usableToken(std::string_view token);

}  // namespace quillon
