// Cutting texts that other programs wrote to a number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// The first `limit` code points of `text`, never cutting a UTF-8 sequence in two. A byte that does
// not begin a valid sequence counts as one code point of its own and is kept as it is.
std::string firstCodePoints(std::string_view text, size_t limit);

}  // namespace quillon
