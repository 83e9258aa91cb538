// HTML escaping for element content and quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// Replaces & < > " ' by &amp; &lt; &gt; `quote` &#39; in one pass (a replacement is never escaped
// again). Pages differ only in how they spell the double quote ("&quot;" or "&#34;").
std::string escapeHTML(std::string_view text, std::string_view quote = "&quot;");

}  // namespace quillon
