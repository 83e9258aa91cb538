#include "platform/html.h"

namespace quillon {

std::string escapeHTML(std::string_view text, std::string_view quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quote;
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fillPage(std::string_view page, std::initializer_list<PageValue> values,
                     std::string_view quote) {
  std::string out;
  out.reserve(page.size() + 512);
  while (true) {
    const size_t open = page.find("{{");
    if (open == std::string_view::npos) break;
    const size_t close = page.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = page.substr(open + 2, close - open - 2);
    const PageValue* match = nullptr;
    for (const PageValue& v : values) {
      if (v.name == name) {
        match = &v;
        break;
      }
    }
    if (match == nullptr) {
      // Not a name of ours: keep the braces and look again right after them.
      out.append(page.substr(0, open + 2));
      page.remove_prefix(open + 2);
      continue;
    }
    out.append(page.substr(0, open));
    out += escapeHTML(match->value, quote);
    page.remove_prefix(close + 2);
  }
  out.append(page);
  return out;
}

}  // namespace quillon
