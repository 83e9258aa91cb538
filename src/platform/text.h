// Small text helpers shared by the agent, the Control Center and the development cloud.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// `text` without leading and trailing white space: ASCII space, \t \n \v \f \r and the Unicode
// white space characters (no-break space, ideographic space and the like) in UTF-8.
std::string trimSpace(std::string_view text);

// `text` without leading and trailing ASCII space, \t, \r and \n: for protocol text (header lines,
// environment lists), where other bytes are never white space.
std::string_view trimAsciiSpace(std::string_view text);

// `text` with A-Z turned into a-z; every other byte stays as it is.
std::string asciiLower(std::string_view text);

// True when `a` and `b` are equal with A-Z and a-z taken as the same letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The first `limit` code points of `text`, never cutting a UTF-8 sequence in two. A byte that does
// not begin a valid sequence counts as one code point of its own and is kept as it is.
std::string firstCodePoints(std::string_view text, size_t limit);

// The parts of `text` between the separators: "a,,b" gives "a", "", "b"; "" gives one empty part.
std::vector<std::string_view> splitAt(std::string_view text, char separator);

}  // namespace quillon
