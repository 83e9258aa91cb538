// Which proxy, if any, the environment names for a request, by the rules libcurl applies to
// http_proxy, https_proxy, all_proxy and no_proxy. Loopback never goes through a proxy.
#pragma once

#include <string>
#include <string_view>

#include "platform/url.h"

namespace quillon {

// The hosts no proxy may handle: the environment's no_proxy (or NO_PROXY) list plus loopback;
// "*" alone when the environment exempts every host.
std::string noProxyList();

// Whether `host` is exempt under `list`: "*" alone matches all; a name matches itself and its
// subdomains (a leading "." is optional); an address matches an address or a network in the list.
bool noProxyMatches(std::string_view list, std::string host);

// The proxy the environment names for a request to `url`; empty when the request goes direct.
std::string environmentProxy(const Url& url);

}  // namespace quillon
