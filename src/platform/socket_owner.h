// Which user owns a TCP socket on this machine: asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, one round trip), or read from /proc/net/tcp and tcp6 where netlink is not
// available. A socket's owner is the user that made it, whichever process holds it now.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillon {

// Where an owner is looked up.
enum class OwnerSource {
  kAny,      // socket diagnostics; /proc/net/tcp when those cannot answer
  kNetlink,  // socket diagnostics only
  kProcNet,  // /proc/net/tcp and /proc/net/tcp6 only
};

// Addresses below are IPv4 or IPv6 addresses with a port, as accept(2) and getsockname(2) give
// them; an IPv4-mapped IPv6 address stands for the IPv4 address it carries.

// The address as text, "127.0.0.1:8766" or "[::1]:8766"; empty for other families.
std::string socketAddressText(const sockaddr_storage& address);

// `ip` (an IPv4 or IPv6 address in numeric form) with `port`. Error: "bad IP address: <ip>".
Result<sockaddr_storage> socketAddress(std::string_view ip, int port);

// The user id that made the TCP socket whose own address is `local` and whose peer is `remote`.
// Error: "owner of tcp <local> -> <remote>: " and "no such socket", "socket in TIME_WAIT" (the
// kernel keeps no owner for it), or why neither lookup could answer. Safe for concurrent use.
Result<uid_t> tcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote,
                             OwnerSource source = OwnerSource::kAny);

// The user id that made the listening TCP socket that takes connections for `address`: one
// bound to that address, else to its family's wildcard, else to the IPv6 wildcard. Error:
// "owner of tcp listener <address>: " and "no such socket" or why neither lookup could answer.
Result<uid_t> tcpListenerOwner(const sockaddr_storage& address,
                               OwnerSource source = OwnerSource::kAny);

// The user id that made the socket at the other end of the connected socket `fd`: for TCP the
// one tcpSocketOwner finds, for a Unix socket its peer's credentials. Error: the lookup's.
Result<uid_t> peerOwner(int fd);

// One row of /proc/net/tcp or /proc/net/tcp6.
struct TcpTableEntry {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  int state = 0;  // the kernel's TCP state number: 1 established, 6 TIME_WAIT, 10 listen
  uid_t uid = 0;
};

// The rows of a /proc/net/tcp or tcp6 text, header line first. Error: "line <n>: " and what is
// wrong with that row.
Result<std::vector<TcpTableEntry>> parseTcpTable(std::string_view text);

}  // namespace quillon
