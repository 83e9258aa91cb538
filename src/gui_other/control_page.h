// The Control Center's one page.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The whole page as UTF-8 HTML, built anew for each request (its hint depends on the platform).
std::string controlPage();

}  // namespace quillon
