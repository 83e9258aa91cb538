#include "platform/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "platform/text.h"

namespace quillon {
namespace {

// Added to whatever the environment exempts: loopback never goes through a proxy.
constexpr char kLoopbackNoProxy[] = "localhost,127.0.0.0/8,::1";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(trimAsciiSpace(value));
}

// True when `address` lies in `entry`, an address with an optional "/bits" suffix.
bool inNetwork(std::string_view address, std::string_view entry) {
  size_t slash = entry.find('/');
  std::string network(entry.substr(0, slash));
  unsigned char want[16];
  unsigned char have[16];
  int family = address.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
  int bytes = family == AF_INET ? 4 : 16;
  if (inet_pton(family, network.c_str(), want) != 1) return false;
  if (inet_pton(family, std::string(address).c_str(), have) != 1) return false;
  int bits = bytes * 8;
  if (slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    bits = std::min(std::stoi(std::string(digits)), bytes * 8);
  }
  for (int i = 0; i < bits / 8; ++i) {
    if (want[i] != have[i]) return false;
  }
  if (bits % 8 == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
  return (want[bits / 8] & mask) == (have[bits / 8] & mask);
}

bool isAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

std::string noProxyList() {
  std::string list = environment("no_proxy");
  if (list.empty()) list = environment("NO_PROXY");
  if (list == "*") return list;
  return list.empty() ? kLoopbackNoProxy : list + "," + kLoopbackNoProxy;
}

bool noProxyMatches(std::string_view list, std::string host) {
  if (trimAsciiSpace(list) == "*") return true;
  if (!host.empty() && host.back() == '.') host.pop_back();
  bool address = isAddress(host);
  while (!list.empty()) {
    size_t end = list.find_first_of(", \t");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (address) {
      if (inNetwork(host, entry)) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::string_view name(host);
    if (equalsIgnoreCase(name, entry)) return true;
    if (name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
        equalsIgnoreCase(name.substr(name.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

std::string environmentProxy(const Url& url) {
  std::string scheme = url.scheme();
  std::string proxy;
  if (scheme == "http") {
    proxy = environment("http_proxy");  // never HTTP_PROXY: CGI sets that from a request header
  } else if (scheme == "https") {
    proxy = environment("https_proxy");
    if (proxy.empty()) proxy = environment("HTTPS_PROXY");
  }
  if (proxy.empty()) proxy = environment("all_proxy");
  if (proxy.empty()) proxy = environment("ALL_PROXY");
  if (proxy.empty() || noProxyMatches(noProxyList(), url.host())) return {};
  return proxy;
}

}  // namespace quillon
