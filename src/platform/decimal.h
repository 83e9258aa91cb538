// Strict decimal integers: an optional sign, then only digits, within 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon {

// The value of "+12", "-5", "70"...; nullopt for anything else ("", "1.5", " 7", overflow).
std::optional<int64_t> parseDecimalInt(std::string_view text);

// The value of "12345"; nullopt for anything else (a sign, "", overflow).
std::optional<uint64_t> parseDecimalUint(std::string_view text);

}  // namespace quillon
