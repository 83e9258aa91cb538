#include "platform/socket_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/listener.h"
#include "support/other_user.h"
#include "support/wait.h"

namespace quillon {
namespace {

using testing::kOtherUid;
using testing::OwnedFd;

constexpr OwnerSource kSources[] = {OwnerSource::kAny, OwnerSource::kNetlink,
                                    OwnerSource::kProcNet};

const char* nameOf(OwnerSource source) {
  switch (source) {
    case OwnerSource::kAny:
      return "any";
    case OwnerSource::kNetlink:
      return "netlink";
    case OwnerSource::kProcNet:
      return "/proc/net";
  }
  return "";
}

sockaddr_storage localOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return address;
}

sockaddr_storage remoteOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return address;
}

sockaddr_storage address(const std::string& ip, int port) {
  auto made = socketAddress(ip, port);
  EXPECT_TRUE(made.ok()) << made.message();
  return made.ok() ? *made : sockaddr_storage{};
}

// A listener on an ephemeral loopback port, one connection to it made by us, and its accepted
// side.
struct Loopback {
  explicit Loopback(const std::string& host = "127.0.0.1") {
    auto bound = Listener::bind(host, 0);
    EXPECT_TRUE(bound.ok()) << bound.message();
    if (!bound.ok()) return;
    listener = std::move(*bound);
    listening = address(host, listener.port());
    client = OwnedFd(::socket(listening.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const socklen_t size =
        listening.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&listening), size), 0);
    accepted = OwnedFd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  Listener listener;
  sockaddr_storage listening{};
  OwnedFd client;
  OwnedFd accepted;
};

TEST(SocketOwnerTest, OwnListenerAndConnectionFromEitherEnd) {
  const uid_t me = ::geteuid();
  for (const char* host : {"127.0.0.1", "::1"}) {
    Loopback loop(host);
    ASSERT_GE(loop.accepted.get(), 0) << host;
    for (OwnerSource source : kSources) {
      SCOPED_TRACE(std::string(host) + " via " + nameOf(source));
      const auto listener = tcpListenerOwner(loop.listening, source);
      ASSERT_TRUE(listener.ok()) << listener.message();
      EXPECT_EQ(*listener, me);
      const auto client =
          tcpSocketOwner(localOf(loop.client.get()), remoteOf(loop.client.get()), source);
      ASSERT_TRUE(client.ok()) << client.message();
      EXPECT_EQ(*client, me);
      const auto server =
          tcpSocketOwner(localOf(loop.accepted.get()), remoteOf(loop.accepted.get()), source);
      ASSERT_TRUE(server.ok()) << server.message();
      EXPECT_EQ(*server, me);
    }
    const auto peer = peerOwner(loop.accepted.get());
    ASSERT_TRUE(peer.ok()) << peer.message();
    EXPECT_EQ(*peer, me);
  }
}

TEST(SocketOwnerTest, SocketsMadeByAnotherUser) {
  SKIP_WITHOUT_SECOND_USER();
  Loopback loop;
  auto theirs = testing::connectedAs(kOtherUid, loop.listening);
  ASSERT_TRUE(theirs.ok()) << theirs.message();
  const OwnedFd accepted(::accept4(loop.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  auto theirListener = testing::listeningAs(kOtherUid, address("127.0.0.1", 0));
  ASSERT_TRUE(theirListener.ok()) << theirListener.message();
  for (OwnerSource source : kSources) {
    SCOPED_TRACE(nameOf(source));
    // The child that made it has ended; the socket stays its user's in our hands.
    const auto client = tcpSocketOwner(localOf(theirs->get()), remoteOf(theirs->get()), source);
    ASSERT_TRUE(client.ok()) << client.message();
    EXPECT_EQ(*client, kOtherUid);
    // Our accepted end of the same connection is ours.
    const auto server = tcpSocketOwner(localOf(accepted.get()), remoteOf(accepted.get()), source);
    ASSERT_TRUE(server.ok()) << server.message();
    EXPECT_EQ(*server, ::geteuid());
    const auto listener = tcpListenerOwner(localOf(theirListener->get()), source);
    ASSERT_TRUE(listener.ok()) << listener.message();
    EXPECT_EQ(*listener, kOtherUid);
  }
  const auto peer = peerOwner(accepted.get());
  ASSERT_TRUE(peer.ok()) << peer.message();
  EXPECT_EQ(*peer, kOtherUid);
}

TEST(SocketOwnerTest, WhatHasNoOwnerIsAClearError) {
  // Nothing listens on port 1, nor on 2, in the test network.
  const sockaddr_storage one = address("127.0.0.1", 1);
  const sockaddr_storage two = address("127.0.0.1", 2);
  const sockaddr_storage v6 = address("::1", 2);
  for (OwnerSource source : kSources) {
    SCOPED_TRACE(nameOf(source));
    EXPECT_EQ(tcpSocketOwner(one, two, source).message(),
              "owner of tcp 127.0.0.1:1 -> 127.0.0.1:2: no such socket");
    EXPECT_EQ(tcpListenerOwner(one, source).message(),
              "owner of tcp listener 127.0.0.1:1: no such socket");
    EXPECT_EQ(tcpSocketOwner(one, v6, source).message(),
              "owner of tcp 127.0.0.1:1 -> [::1]:2: not a pair of IPv4 or IPv6 addresses");
  }
  EXPECT_EQ(tcpListenerOwner(sockaddr_storage{}).message(),
            "owner of tcp listener : not an IPv4 or IPv6 address");
  EXPECT_EQ(socketAddress("127.0.0.300", 1).message(), "bad IP address: 127.0.0.300");
}

// The end that closes first waits in TIME_WAIT, where the kernel keeps no owner (it reports 0,
// which must never pass for root's).
TEST(SocketOwnerTest, TimeWaitHasNoOwner) {
  Loopback loop;
  ASSERT_GE(loop.accepted.get(), 0);
  const sockaddr_storage local = localOf(loop.client.get());
  const sockaddr_storage remote = remoteOf(loop.client.get());
  loop.client = OwnedFd();
  loop.accepted = OwnedFd();
  const std::string expected = "owner of tcp " + socketAddressText(local) + " -> " +
                               socketAddressText(remote) + ": no owner for a socket in TIME_WAIT";
  ASSERT_TRUE(
      testing::waitFor([&] { return tcpSocketOwner(local, remote).message() == expected; }));
  for (OwnerSource source : kSources) {
    EXPECT_EQ(tcpSocketOwner(local, remote, source).message(), expected) << nameOf(source);
  }
}

TEST(SocketOwnerTest, PeerOfAUnixSocketByItsCredentials) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const OwnedFd a(pair[0]);
  const OwnedFd b(pair[1]);
  const auto owner = peerOwner(a.get());
  ASSERT_TRUE(owner.ok()) << owner.message();
  EXPECT_EQ(*owner, ::geteuid());
}

TEST(SocketAddressTest, TextOfEachFamily) {
  EXPECT_EQ(socketAddressText(address("127.0.0.1", 8766)), "127.0.0.1:8766");
  EXPECT_EQ(socketAddressText(address("::1", 8765)), "[::1]:8765");
  // A mapped address is the IPv4 address it carries.
  EXPECT_EQ(socketAddressText(address("::ffff:127.0.0.1", 80)), "127.0.0.1:80");
  EXPECT_EQ(socketAddressText(sockaddr_storage{}), "");
}

// Captured from a little-endian machine: each address word in the machine's byte order.
constexpr char kTcp4[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:223E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "41207 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:223D 0100007F:A4F2 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "52211 1 0000000000000000 20 4 31 10 -1\n"
    "   2: 0100007F:A4F2 0100007F:223D 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "52210 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:A4E8 0100007F:223D 06 00000000:00000000 03:00000F8E 00000000     0        0 "
    "0 3 0000000000000000\n";
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000   108        0 30822 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:223E 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 61004 1 0000000000000000 20 4 29 10 "
    "-1\n";

struct Row {
  std::string local;
  std::string remote;
  int state;
  uid_t uid;
};

TEST(TcpTableTest, ParsesCapturedTables) {
  struct Case {
    const char* text;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {kTcp4,
       {{"127.0.0.1:8766", "0.0.0.0:0", 10, 1000},
        {"127.0.0.1:8765", "127.0.0.1:42226", 1, 1000},
        {"127.0.0.1:42226", "127.0.0.1:8765", 1, 65534},
        {"127.0.0.1:42216", "127.0.0.1:8765", 6, 0}}},
      {kTcp6,
       {{"[::1]:8080", "[::]:0", 10, 108},
        // A dual-stack socket's mapped addresses read as the IPv4 ones.
        {"127.0.0.1:50000", "127.0.0.1:8766", 1, 1000}}},
      {"  sl  local_address rem_address   st\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parseTcpTable(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    ASSERT_EQ(parsed->size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(socketAddressText((*parsed)[i].local), c.rows[i].local);
      EXPECT_EQ(socketAddressText((*parsed)[i].remote), c.rows[i].remote);
      EXPECT_EQ((*parsed)[i].state, c.rows[i].state);
      EXPECT_EQ((*parsed)[i].uid, c.rows[i].uid);
    }
  }
}

TEST(TcpTableTest, RefusesMalformedRows) {
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue\n";
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 1\n";
  struct Case {
    std::string row;
    std::string error;
  };
  const Case cases[] = {
      {"   0: 0100007F:223E 00000000:0000\n", "line 2: too few fields"},
      {"   0: 0100007G:223E 00000000:0000 0A" + tail,
       "line 2: bad local address \"0100007G:223E\""},
      {"   0: 0100007F:223E 00000000 0A" + tail, "line 2: bad remote address \"00000000\""},
      {"   0: 0100007F:223E 00000000:10000 0A" + tail,
       "line 2: bad remote address \"00000000:10000\""},
      {"   0: 0100007F0:223E 00000000:0000 0A" + tail,
       "line 2: bad local address \"0100007F0:223E\""},
      {"   0: 0100007F:223E 00000000:0000 1G" + tail, "line 2: bad state \"1G\""},
      {"   0: 0100007F:223E 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1\n",
       "line 2: bad uid \"-1\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseTcpTable(head + c.row).message(), c.error) << c.row;
  }
}

}  // namespace
}  // namespace quillon
