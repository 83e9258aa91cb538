// Small text helpers shared by the agent's units.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// `text` without leading and trailing white space (ASCII and Unicode spaces in UTF-8).
std::string trimSpace(std::string_view text);

}  // namespace quillon
