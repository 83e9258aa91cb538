// Checks on texts that tests share.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillon::testing {

// How often `part` (not empty) occurs in `text`, overlapping occurrences included.
size_t countOf(std::string_view text, std::string_view part);

// Whether `text` has exactly the shape `shape`, in which "9" stands for any ASCII digit and every
// other character for itself.
bool hasShape(std::string_view text, std::string_view shape);

// Whether `text` is a local time in RFC 3339 with whole seconds: "2024-05-01T14:03:09+02:00" or
// "...Z".
bool isRFC3339Seconds(std::string_view text);

}  // namespace quillon::testing
