// HTML escaping, and filling the pages that are kept as files and embedded at build time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillon {

// Replaces & < > " ' by &amp; &lt; &gt; `quote` &#39; in one pass (a replacement is never escaped
// again). Pages differ only in how they spell the double quote ("&quot;" or "&#34;").
std::string escapeHTML(std::string_view text, std::string_view quote = "&quot;");

// One named value for fillPage.
struct PageValue {
  std::string_view name;
  std::string_view value;  // plain text, escaped when filled in
  // The value is markup this program made (one of our embedded files, or HTML built with every
  // outside text escaped): filled in as it is.
  bool markup = false;
};

// Copies `page`, replacing each {{NAME}} by escapeHTML(value of NAME, quote) (a markup value as it
// is), and keeping the text between {{#NAME}} and {{/NAME}} only when NAME's value is not empty.
// A {{NAME}} without a value, and a "{{" without "}}", stay as written, so scripts and styles need
// no escaping. Values are not scanned again.
std::string fillPage(std::string_view page, std::initializer_list<PageValue> values,
                     std::string_view quote = "&quot;");

}  // namespace quillon
