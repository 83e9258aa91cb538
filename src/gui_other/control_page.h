// The Control Center's one page.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The whole page as UTF-8 HTML, built anew for each request (its hint depends on the platform).
std::string controlPage();

// `text` with & ' < > " replaced by &amp; &#39; &lt; &gt; &#34; in one pass; safe inside element
// content and quoted attributes.
std::string controlPageEscape(std::string_view text);

}  // namespace quillon
