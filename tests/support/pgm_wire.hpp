// PGM on the wire for tests: raw IPv4 sockets of protocol 113, made on the
// calling thread's network namespace (enter it first: NamespaceScope).
// Two send sockets as the PGM daemons have them (a plain one for ODATA,
// one with the IP Router Alert option for SPM, RDATA, NAK and NCF) bound to
// one interface for multicast, and a receive socket that reads whole IPv4
// datagrams of protocol 113 (joined to groups when asked). Needs root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qmtest {

class PgmWire {
 public:
  // Sockets for `interfaceAddress` (network order). ok() tells whether all
  // three could be made.
  explicit PgmWire(in_addr_t interfaceAddress) : interface_(interfaceAddress) {
    plain_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 113);
    alert_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 113);
    receive_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 113);
    static const unsigned char kRouterAlert[4] = {0x94, 0x04, 0x00, 0x00};
    ok_ = plain_ >= 0 && alert_ >= 0 && receive_ >= 0 &&
          setsockopt(alert_, IPPROTO_IP, IP_OPTIONS, kRouterAlert, sizeof kRouterAlert) == 0;
    in_addr iface{};
    iface.s_addr = interfaceAddress;
    const unsigned char ttl = 16, loop = 0;
    for (int fd : {plain_, alert_}) {
      ok_ = ok_ && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    }
  }
  ~PgmWire() {
    for (int fd : {plain_, alert_, receive_})
      if (fd >= 0) close(fd);
  }
  PgmWire(const PgmWire&) = delete;
  PgmWire& operator=(const PgmWire&) = delete;

  bool ok() const { return ok_; }

  // The receive socket joins `group` on the interface.
  bool join(in_addr_t group) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interface_;
    return setsockopt(receive_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }

  // One PGM packet (header onwards) to `destination`, on the Router Alert
  // socket or the plain one. False when sendto failed.
  bool send(const void* packet, size_t length, in_addr_t destination, bool routerAlert) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    return sendto(routerAlert ? alert_ : plain_, packet, length, 0,
                  reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(length);
  }

  // The next datagram (IPv4 header included), waiting up to `ms`; empty
  // when none came.
  std::string receive(int ms) {
    pollfd p{receive_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    std::string d(65536, '\0');
    const ssize_t n = recv(receive_, d.data(), d.size(), 0);
    if (n <= 0) return {};
    d.resize(static_cast<size_t>(n));
    return d;
  }

 private:
  in_addr_t interface_;
  int plain_ = -1, alert_ = -1, receive_ = -1;
  bool ok_ = false;
};

}  // namespace qmtest
