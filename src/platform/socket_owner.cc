#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/posix.h"

namespace quillon {
namespace {

// The kernel's TCP state numbers that matter here (include/net/tcp_states.h).
constexpr int kSynRecv = 3;
constexpr int kTimeWait = 6;
constexpr int kListen = 10;
constexpr int kNewSynRecv = 12;

// The kernel answers a diagnostics request at once; this only bounds a kernel that does not.
constexpr timeval kNetlinkWait{1, 0};
// The kernel sizes a dump's messages to what the reader took before, starting from a page.
constexpr size_t kReplyBuffer = 16 * 1024;
constexpr const char* kProcTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// An address and port with IPv4-mapped IPv6 addresses taken as the IPv4 address they carry, so
// that a dual-stack socket matches the IPv4 address its peer sees.
struct Endpoint {
  int family = 0;                  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};  // network order; the first 4 bytes for AF_INET
  uint16_t port = 0;               // host order

  bool operator==(const Endpoint&) const = default;
  bool wildcard() const {
    const size_t size = family == AF_INET ? 4 : 16;
    for (size_t i = 0; i < size; ++i) {
      if (addr[i] != 0) return false;
    }
    return true;
  }
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Endpoint endpointFromBytes(int family, const void* bytes, uint16_t port) {
  Endpoint e;
  e.port = port;
  const auto* b = static_cast<const uint8_t*>(bytes);
  if (family == AF_INET6 && std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    e.family = AF_INET;
    std::memcpy(e.addr.data(), b + 12, 4);
  } else {
    e.family = family;
    std::memcpy(e.addr.data(), b, family == AF_INET ? 4 : 16);
  }
  return e;
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return endpointFromBytes(AF_INET, &in.sin_addr, ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return endpointFromBytes(AF_INET6, &in6.sin6_addr, ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

sockaddr_storage storageOf(const Endpoint& e) {
  sockaddr_storage out{};
  if (e.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(e.port);
    std::memcpy(&in.sin_addr, e.addr.data(), 4);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(e.port);
    std::memcpy(&in6.sin6_addr, e.addr.data(), 16);
  }
  return out;
}

// A socket as one source sees it.
struct Row {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  uid_t uid = 0;
};

// What one source says: the rows it found, or why it could not answer.
struct Finding {
  std::vector<Row> rows;
  std::string failure;  // empty when the source answered
};

// Whether socket diagnostics have answered for TCP at least once in this process. Until then an
// ENOENT may mean that the kernel has no TCP diagnostics rather than that no socket matched.
std::atomic<bool> diagnosticsSeen{false};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest diagRequest(int family, uint16_t flags) {
  DiagRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | flags;
  r.header.nlmsg_seq = 1;
  r.body.sdiag_family = static_cast<uint8_t>(family);
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

void putEndpoint(const Endpoint& e, __be32 (&addr)[4], __be16& port) {
  std::memcpy(addr, e.addr.data(), e.family == AF_INET ? 4 : 16);
  port = htons(e.port);
}

Row rowOf(const inet_diag_msg& m) {
  Row row;
  row.local = endpointFromBytes(m.idiag_family, m.id.idiag_src, ntohs(m.id.idiag_sport));
  row.remote = endpointFromBytes(m.idiag_family, m.id.idiag_dst, ntohs(m.id.idiag_dport));
  row.state = m.idiag_state;
  row.uid = m.idiag_uid;
  return row;
}

// Sends `request` on a new diagnostics socket and collects the sockets of the reply until it
// ends (a dump) or after its first message (a single lookup). `errorCode` receives a negative
// errno the kernel answered with, and then the Finding is empty and without failure.
Finding askKernel(const DiagRequest& request, int& errorCode) {
  errorCode = 0;
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return {{}, "socket: " + errnoText(errno)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kNetlinkWait, sizeof kNetlinkWait);
  if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    return {{}, "send: " + errnoText(errno)};
  }
  const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
  Finding finding;
  alignas(nlmsghdr) char buffer[kReplyBuffer];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, "receive: " + errnoText(errno)};
    if (static_cast<size_t>(n) > sizeof buffer) return {{}, "receive: reply too large"};
    size_t at = 0;
    const auto size = static_cast<size_t>(n);
    while (at + sizeof(nlmsghdr) <= size) {
      nlmsghdr header;
      std::memcpy(&header, buffer + at, sizeof header);
      if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) {
        return {{}, "receive: malformed reply"};
      }
      const char* payload = buffer + at + NLMSG_HDRLEN;
      const size_t payloadSize = header.nlmsg_len - NLMSG_HDRLEN;
      if (header.nlmsg_type == NLMSG_DONE) return finding;
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err;
        if (payloadSize < sizeof err) return {{}, "receive: malformed reply"};
        std::memcpy(&err, payload, sizeof err);
        if (err.error == 0 && dump) return finding;
        errorCode = err.error;
        return {};
      }
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payloadSize >= sizeof(inet_diag_msg)) {
        inet_diag_msg message;
        std::memcpy(&message, payload, sizeof message);
        finding.rows.push_back(rowOf(message));
        if (!dump) return finding;
      }
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

// Tells "no socket matched" from "no TCP diagnostics in this kernel", which both answer ENOENT,
// by a dump of listening sockets: that succeeds wherever TCP diagnostics exist.
bool diagnosticsWork() {
  if (diagnosticsSeen) return true;
  DiagRequest probe = diagRequest(AF_INET, NLM_F_DUMP);
  probe.body.idiag_states = 1u << kListen;
  int code = 0;
  Finding f = askKernel(probe, code);
  if (!f.failure.empty() || code != 0) return false;
  diagnosticsSeen = true;
  return true;
}

Finding netlinkExact(const Endpoint& local, const Endpoint& remote) {
  // The kernel finds the socket as it would deliver a packet to it: from `remote` to `local`.
  DiagRequest request = diagRequest(local.family, 0);
  putEndpoint(local, request.body.id.idiag_src, request.body.id.idiag_sport);
  putEndpoint(remote, request.body.id.idiag_dst, request.body.id.idiag_dport);
  int code = 0;
  Finding f = askKernel(request, code);
  if (!f.failure.empty()) return f;
  if (code == -ENOENT) {
    if (diagnosticsWork()) return {};
    return {{}, errnoText(ENOENT)};
  }
  if (code != 0) return {{}, errnoText(-code)};
  diagnosticsSeen = true;
  return f;
}

Finding netlinkListeners() {
  Finding all;
  for (int family : {AF_INET, AF_INET6}) {
    DiagRequest request = diagRequest(family, NLM_F_DUMP);
    request.body.idiag_states = 1u << kListen;
    int code = 0;
    Finding f = askKernel(request, code);
    if (!f.failure.empty()) return f;
    // A kernel without IPv6 has no such table; its IPv4 one still answers.
    if (code != 0 && !(family == AF_INET6 && code == -ENOENT)) return {{}, errnoText(-code)};
    all.rows.insert(all.rows.end(), f.rows.begin(), f.rows.end());
  }
  diagnosticsSeen = true;
  return all;
}

Finding procTables() {
  Finding all;
  for (const char* path : kProcTables) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      // Without IPv6 there is no tcp6 table, and no IPv6 socket to look for.
      if (errno == ENOENT && path == kProcTables[1]) continue;
      return {{}, std::string(path) + ": " + errnoText(errno)};
    }
    std::string text;
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {{}, std::string(path) + ": " + errnoText(errno)};
      if (n == 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    auto entries = parseTcpTable(text);
    if (!entries.ok()) return {{}, std::string(path) + ": " + entries.message()};
    for (const TcpTableEntry& entry : *entries) {
      all.rows.push_back(
          {*endpointOf(entry.local), *endpointOf(entry.remote), entry.state, entry.uid});
    }
  }
  return all;
}

// Asks the sources that `source` allows, the diagnostics first: the answer of the first that
// can answer, or an error naming why each could not.
template <class Netlink>
Result<Finding> ask(OwnerSource source, Netlink netlink) {
  std::string failures;
  if (source != OwnerSource::kProcNet) {
    Finding f = netlink();
    if (f.failure.empty()) return f;
    failures = "sock_diag: " + f.failure;
    if (source == OwnerSource::kNetlink) return Status::error(failures);
  }
  Finding f = procTables();
  if (f.failure.empty()) return f;
  if (!failures.empty()) failures += "; ";
  return Status::error(failures + f.failure);
}

const char* ownerlessState(int state) {
  switch (state) {
    case kSynRecv:
    case kNewSynRecv:
      return "SYN_RECV";
    case kTimeWait:
      return "TIME_WAIT";
    default:
      return nullptr;
  }
}

// The fields of a line separated by runs of spaces.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool parseHex(std::string_view text, uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" or 32 hex digits, a colon and the port: each group of 8 digits is one 32-bit
// word of the address in the machine's byte order, the port in host order.
bool parseTableAddress(std::string_view text, sockaddr_storage& out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  uint32_t port = 0;
  if (!parseHex(text.substr(colon + 1), port) || port > 0xffff) return false;
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<uint32_t, 4> words{};
  for (size_t i = 0; i < hex.size() / 8; ++i) {
    if (!parseHex(hex.substr(i * 8, 8), words[i])) return false;
  }
  out = storageOf(endpointFromBytes(hex.size() == 8 ? AF_INET : AF_INET6, words.data(),
                                    static_cast<uint16_t>(port)));
  return true;
}

}  // namespace

std::string socketAddressText(const sockaddr_storage& address) {
  const std::optional<Endpoint> e = endpointOf(address);
  if (!e) return "";
  char host[INET6_ADDRSTRLEN] = {};
  inet_ntop(e->family, e->addr.data(), host, sizeof host);
  if (e->family == AF_INET6) return "[" + std::string(host) + "]:" + std::to_string(e->port);
  return std::string(host) + ":" + std::to_string(e->port);
}

Result<sockaddr_storage> socketAddress(std::string_view ip, int port) {
  const std::string text(ip);
  std::array<uint8_t, 16> bytes{};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bytes.data()) == 1) {
      return storageOf(endpointFromBytes(family, bytes.data(), static_cast<uint16_t>(port)));
    }
  }
  return Status::error("bad IP address: " + text);
}

Result<uid_t> tcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote,
                             OwnerSource source) {
  const std::optional<Endpoint> l = endpointOf(local);
  const std::optional<Endpoint> r = endpointOf(remote);
  const std::string context =
      "owner of tcp " + socketAddressText(local) + " -> " + socketAddressText(remote) + ": ";
  if (!l || !r || l->family != r->family) {
    return Status::error(context + "not a pair of IPv4 or IPv6 addresses");
  }
  const auto found = ask(source, [&] { return netlinkExact(*l, *r); });
  if (!found.ok()) return Status::error(context + found.message());
  for (const Row& row : found->rows) {
    // The kernel's lookup may also hand back a listener; only the exact pair counts.
    if (row.local != *l || row.remote != *r || row.state == kListen) continue;
    if (const char* state = ownerlessState(row.state)) {
      return Status::error(context + "no owner for a socket in " + state);
    }
    return row.uid;
  }
  return Status::error(context + "no such socket");
}

Result<uid_t> tcpListenerOwner(const sockaddr_storage& address, OwnerSource source) {
  const std::optional<Endpoint> a = endpointOf(address);
  const std::string context = "owner of tcp listener " + socketAddressText(address) + ": ";
  if (!a) return Status::error(context + "not an IPv4 or IPv6 address");
  const auto found = ask(source, netlinkListeners);
  if (!found.ok()) return Status::error(context + found.message());
  // Best first: the address itself, its family's wildcard, the IPv6 wildcard (dual-stack).
  std::optional<uid_t> best;
  int bestRank = 3;
  for (const Row& row : found->rows) {
    if (row.state != kListen || row.local.port != a->port) continue;
    int rank = 3;
    if (row.local == *a) {
      rank = 0;
    } else if (row.local.family == a->family && row.local.wildcard()) {
      rank = 1;
    } else if (row.local.family == AF_INET6 && row.local.wildcard()) {
      rank = 2;
    }
    if (rank < bestRank) {
      best = row.uid;
      bestRank = rank;
    }
  }
  if (!best) return Status::error(context + "no such socket");
  return *best;
}

Result<uid_t> peerOwner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localSize = sizeof local;
  socklen_t remoteSize = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
    return systemError("owner of peer: getsockname", errno);
  }
  if (local.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      return systemError("owner of peer: SO_PEERCRED", errno);
    }
    return credentials.uid;
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
    return systemError("owner of peer: getpeername", errno);
  }
  // The peer's socket has our peer's address as its own, and ours as its peer.
  return tcpSocketOwner(remote, local);
}

Result<std::vector<TcpTableEntry>> parseTcpTable(std::string_view text) {
  std::vector<TcpTableEntry> entries;
  size_t lineNumber = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (++lineNumber == 1) continue;  // the column names
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.empty()) continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
    if (fields.size() < 8) return Status::error(where + "too few fields");
    TcpTableEntry entry;
    if (!parseTableAddress(fields[1], entry.local)) {
      return Status::error(where + "bad local address \"" + std::string(fields[1]) + "\"");
    }
    if (!parseTableAddress(fields[2], entry.remote)) {
      return Status::error(where + "bad remote address \"" + std::string(fields[2]) + "\"");
    }
    uint32_t state = 0;
    if (!parseHex(fields[3], state) || state > 0xff) {
      return Status::error(where + "bad state \"" + std::string(fields[3]) + "\"");
    }
    entry.state = static_cast<int>(state);
    uint32_t uid = 0;
    const auto [at, ec] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || at != fields[7].data() + fields[7].size()) {
      return Status::error(where + "bad uid \"" + std::string(fields[7]) + "\"");
    }
    entry.uid = uid;
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace quillon
