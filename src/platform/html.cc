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

namespace {

const PageValue* findValue(std::initializer_list<PageValue> values, std::string_view name) {
  for (const PageValue& v : values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace

std::string fillPage(std::string_view page, std::initializer_list<PageValue> values,
                     std::string_view quote) {
  std::string out;
  out.reserve(page.size() + 512);
  while (true) {
    const size_t open = page.find("{{");
    if (open == std::string_view::npos) break;
    const size_t close = page.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = page.substr(open + 2, close - open - 2);
    const char sigil = name.empty() ? '\0' : name.front();
    const bool marker = sigil == '#' || sigil == '/';
    if (marker) name.remove_prefix(1);
    const PageValue* match = findValue(values, name);
    if (match == nullptr) {
      // Not a name of ours: keep the braces and look again right after them.
      out.append(page.substr(0, open + 2));
      page.remove_prefix(open + 2);
      continue;
    }
    out.append(page.substr(0, open));
    page.remove_prefix(close + 2);
    if (sigil == '#' && match->value.empty()) {
      // A hidden section: skip to its end marker (or to the end of the page without one).
      const std::string end = "{{/" + std::string(name) + "}}";
      const size_t stop = page.find(end);
      page.remove_prefix(stop == std::string_view::npos ? page.size() : stop + end.size());
    } else if (!marker) {
      out += match->markup ? match->value : escapeHTML(match->value, quote);
    }
  }
  out.append(page);
  return out;
}

}  // namespace quillon
