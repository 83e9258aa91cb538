// Cryptographically strong randomness from getrandom(2).
#pragma once

#include <cstddef>
#include <string>

namespace quillon {

// n random bytes as 2n lower-case hexadecimal characters, high half first.
std::string randomToken(size_t n);

// Fills buf with n random bytes.
void randomBytes(void* buf, size_t n);

}  // namespace quillon
