#include "platform/url.h"

#include <curl/curl.h>

#include <string>

#include "platform/curl_loader.h"
#include "platform/text.h"

namespace quillon {
namespace {

// Any scheme parses, so callers can refuse the ones they do not serve with their own message.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// One part of the URL as libcurl writes it; empty when the URL has none.
std::string urlPart(CURLU* handle, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(handle, which, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

// libcurl takes C strings: a NUL inside the text would silently cut it short.
CURLUcode setUrl(CURLU* handle, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return CURLUE_MALFORMED_INPUT;
  return curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), kParseFlags);
}

Status urlError(std::string_view context, CURLUcode code) {
  return Status::error(std::string(context) + ": " + curl_url_strerror(code));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  if (Status loaded = loadCurl(); !loaded.ok()) return loaded;
  CURLU* handle = curl_url();
  if (handle == nullptr) return urlError("parse URL", CURLUE_OUT_OF_MEMORY);
  Url url(handle);
  if (CURLUcode code = setUrl(handle, text); code != CURLUE_OK) return urlError("parse URL", code);
  // libcurl writes numeric IPv4 hosts as dotted quads before it decodes %XX, so "%31%32%37.1"
  // stays "127.1". Reading the written-out URL once more finishes the job, and the URL then
  // reads back as itself.
  if (CURLUcode code = setUrl(handle, urlPart(handle, CURLUPART_URL)); code != CURLUE_OK) {
    return urlError("parse URL", code);
  }
  return url;
}

Url::Url(Url&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_url_cleanup(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Url::~Url() {
  if (handle_ != nullptr) curl_url_cleanup(handle_);
}

std::string Url::scheme() const { return urlPart(handle_, CURLUPART_SCHEME); }

std::string Url::host() const {
  std::string host = urlPart(handle_, CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Url::path() const { return urlPart(handle_, CURLUPART_PATH); }

std::string Url::query() const { return urlPart(handle_, CURLUPART_QUERY); }

std::string Url::text() const { return urlPart(handle_, CURLUPART_URL); }

std::string Url::origin() const {
  std::string host = urlPart(handle_, CURLUPART_HOST);
  if (host.empty()) return {};
  std::string out = urlPart(handle_, CURLUPART_SCHEME) + "://" + asciiLower(host);
  char* port = nullptr;
  if (curl_url_get(handle_, CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK &&
      port != nullptr) {
    out += ":";
    out += port;
  }
  curl_free(port);
  return out;
}

Result<std::string> resolveReference(std::string_view base, std::string_view reference) {
  Result<Url> parsed = Url::parse(base);
  if (!parsed.ok()) return parsed.status();
  CURLU* handle = parsed->handle();
  CURLUcode code;
  // libcurl resolves an empty or fragment-only reference to the base's directory; RFC 3986 keeps
  // the whole base and only replaces the fragment.
  if (reference.empty()) {
    code = curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
  } else if (reference.front() == '#') {
    std::string fragment(reference.substr(1));
    code = fragment.find('\0') != std::string::npos
               ? CURLUE_MALFORMED_INPUT
               : curl_url_set(handle, CURLUPART_FRAGMENT, fragment.c_str(), 0);
  } else {
    code = setUrl(handle, reference);
  }
  if (code != CURLUE_OK) return urlError("resolve URL", code);
  return parsed->text();
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    size_t end = raw.find('&');
    std::string_view field = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (field.empty()) continue;
    size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(queryUnescape(field), std::string());
    } else {
      pairs.emplace_back(queryUnescape(field.substr(0, equals)),
                         queryUnescape(field.substr(equals + 1)));
    }
  }
  return pairs;
}

std::string queryValue(std::string_view raw, std::string_view key) {
  for (auto& [name, value] : parseQuery(raw)) {
    if (name == key) return value;
  }
  return {};
}

}  // namespace quillon
