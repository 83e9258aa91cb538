// URLs on libcurl's URL API, so that what we check and what we fetch are parsed by one parser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

typedef struct Curl_URL CURLU;

namespace quillon {

// An absolute URL, parsed and normalised by libcurl (numeric IPv4 forms such as 0x7f000001 come
// out as dotted quads). Move-only; owns its CURLU handle.
class Url {
 public:
  // Error: "parse URL: <cause>". Requires a scheme; any scheme is accepted here.
  static Result<Url> parse(std::string_view text);

  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string scheme() const;  // lower-case
  std::string host() const;    // without the brackets of an IPv6 literal; empty when none
  std::string path() const;    // "/" at least for http(s)
  std::string query() const;   // raw, without "?"; empty when none
  std::string text() const;    // the whole URL written out
  // "scheme://host" and ":port" unless the port is the scheme's default, scheme and host in lower
  // case (an IPv6 host in brackets): the origin as a browser writes it. Empty without a host.
  std::string origin() const;

  // The handle, for CURLOPT_CURLU; still owned by this Url.
  CURLU* handle() const { return handle_; }

 private:
  explicit Url(CURLU* handle) : handle_(handle) {}
  CURLU* handle_ = nullptr;
};

// Resolves `reference` against the absolute `base` (RFC 3986, section 5) and writes it out.
// Error when either does not parse.
Result<std::string> resolveReference(std::string_view base, std::string_view reference);

// Query-component escaping: space becomes "+", every byte other than ASCII letters, digits, "-",
// "_", "." and "~" becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view text);

// Decodes "+" and %XX of a query component; malformed escapes are kept as they are.
std::string queryUnescape(std::string_view text);

// The pairs of a raw query or form body ("a=1&b=two"), decoded, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// The first value of `key` in a raw query or form body; empty when absent.
std::string queryValue(std::string_view raw, std::string_view key);

}  // namespace quillon
