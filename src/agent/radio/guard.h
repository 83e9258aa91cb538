// The stream address guard: every address the radio bridge is led to must point to the public
// internet, never to this machine or a private network.
#pragma once

#include <sys/socket.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/url.h"

namespace quillon {

// True when `url` (white space around it removed) is http or https and every address of its host
// (through settings().resolveHost) is public. False for a parse failure, another scheme, no host,
// or a failed or empty lookup.
bool safeRadioURL(std::string_view url);

// The same judgement on an already parsed URL, so that the check and the request share one parse.
bool safeRadioURL(const Url& url);

// One block of the address table. An address is judged by the longest block that holds it:
// refused when that block is not reachable, public when no block holds it.
struct AddressBlock {
  const char* prefix;  // IPv4 dotted quad or IPv6 text
  int length;          // prefix length in bits, within the prefix's own family
  const char* name;
  bool reachable;  // a block a stream may point to, within a larger refused one
};

// The blocks that are not globally reachable (the special-purpose address registries, site-local
// and multicast), with the reachable blocks inside them.
std::span<const AddressBlock> addressBlocks();

// True when the address text (IPv4 dotted quad or IPv6, no brackets) is public; false when it is
// not public or not an address. An IPv4-mapped IPv6 address, and a NAT64 one (64:ff9b::/96,
// 64:ff9b:1::/48), is judged as the IPv4 address it holds in its last four bytes.
bool publicIP(std::string_view ip);

// publicIP for a socket address about to be connected to; false for families other than IPv4/6.
bool publicSocketAddress(const sockaddr* address, socklen_t length);

}  // namespace quillon
