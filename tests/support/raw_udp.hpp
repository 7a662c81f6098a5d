// A plain UDP sender and receiver for tests: puts datagrams on the wire the
// way another daemon would, and watches what a daemon sends (with the TTL
// the datagram arrived with and where it came from). Make them on a thread
// inside the host's namespace (runInNamespace); they may be used from any
// thread afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zoxqm/types.h"

namespace qmtest {

struct RawDatagram {
  std::vector<zoxqm_u8> bytes;
  zoxqm_ipaddr32 from = 0;  // network order
  zoxqm_ipport16 fromPort = 0;
  int ttl = -1;  // -1: not reported
};

class RawUdp {
 public:
  // Bound to `port` (network order; 0 any) on all addresses; multicast goes
  // out of `interfaceAddress` when it is not 0.
  explicit RawUdp(zoxqm_ipport16 port = 0, zoxqm_ipaddr32 interfaceAddress = 0,
                  int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (interfaceAddress != 0) {
      in_addr iface;
      iface.s_addr = interfaceAddress;
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = a.sin_port;
  }
  ~RawUdp() {
    if (fd_ >= 0) close(fd_);
  }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  zoxqm_ipport16 port() const { return port_; }

  bool join(zoxqm_ipaddr32 group, zoxqm_ipaddr32 interfaceAddress) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interfaceAddress;
    return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }

  bool sendTo(zoxqm_ipaddr32 address, zoxqm_ipport16 port, const void* bytes, size_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = port;
    return sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
  }

  // The next datagram within `seconds`; false when none came.
  bool receive(RawDatagram* out, double seconds) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    out->bytes.resize(65536);
    sockaddr_in from{};
    iovec part{out->bytes.data(), out->bytes.size()};
    char control[64];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &m, 0);
    if (n < 0) return false;
    out->bytes.resize(static_cast<size_t>(n));
    out->from = from.sin_addr.s_addr;
    out->fromPort = from.sin_port;
    out->ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
        std::memcpy(&out->ttl, CMSG_DATA(c), sizeof out->ttl);
    }
    return true;
  }

 private:
  int fd_ = -1;
  zoxqm_ipport16 port_ = 0;
};

// UDP datagrams with a source port of the sender's choosing, sent through a
// raw socket (root only): on the wire, and looped back to this host's
// members of a group, they are what another socket of this host bound to
// that port would send. Multicast leaves by `interfaceAddress`. With
// `forgeAddress` the test writes the IP header too (sendAs): the source
// address is its choice as well, what a host that forges another's address
// puts on the LAN.
class ForgedUdp {
 public:
  explicit ForgedUdp(zoxqm_ipaddr32 interfaceAddress, bool forgeAddress = false) {
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, forgeAddress ? IPPROTO_RAW : IPPROTO_UDP);
    if (fd_ < 0) return;
    in_addr iface;
    iface.s_addr = interfaceAddress;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
  }
  ~ForgedUdp() {
    if (fd_ >= 0) close(fd_);
  }
  ForgedUdp(const ForgedUdp&) = delete;
  ForgedUdp& operator=(const ForgedUdp&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The UDP header goes in front of the bytes, without a checksum (0 is
  // "none" in IPv4); the kernel adds the IP header.
  bool sendFrom(zoxqm_ipport16 sourcePort, zoxqm_ipaddr32 address, zoxqm_ipport16 port,
                const void* bytes, size_t length) {
    std::vector<zoxqm_u8> d(8 + length, 0);
    const zoxqm_u16 udpLength = htons(static_cast<zoxqm_u16>(d.size()));
    std::memcpy(d.data(), &sourcePort, 2);
    std::memcpy(d.data() + 2, &port, 2);
    std::memcpy(d.data() + 4, &udpLength, 2);
    std::memcpy(d.data() + 8, bytes, length);
    return sendBytes(d, address);
  }

  // Made with `forgeAddress`: IP (TTL 1) and UDP headers in front of the
  // bytes, the UDP checksum left out; the kernel fills in the IP checksum
  // and id.
  bool sendAs(zoxqm_ipaddr32 source, zoxqm_ipport16 sourcePort, zoxqm_ipaddr32 address,
              zoxqm_ipport16 port, const void* bytes, size_t length) {
    std::vector<zoxqm_u8> d(20 + length + 8, 0);
    d[0] = 0x45;  // version 4, 5 words of header
    const zoxqm_u16 total = htons(static_cast<zoxqm_u16>(d.size()));
    std::memcpy(d.data() + 2, &total, 2);
    d[8] = 1;   // TTL
    d[9] = 17;  // UDP
    std::memcpy(d.data() + 12, &source, 4);
    std::memcpy(d.data() + 16, &address, 4);
    const zoxqm_u16 udpLength = htons(static_cast<zoxqm_u16>(8 + length));
    std::memcpy(d.data() + 20, &sourcePort, 2);
    std::memcpy(d.data() + 22, &port, 2);
    std::memcpy(d.data() + 24, &udpLength, 2);
    std::memcpy(d.data() + 28, bytes, length);
    return sendBytes(d, address);
  }

 private:
  bool sendBytes(const std::vector<zoxqm_u8>& d, zoxqm_ipaddr32 address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }

  int fd_ = -1;
};

// A 24-byte NGDP-shaped header: magic and another host's source id, so a
// datagram passes a daemon's pre-check; `type` 0 is no type at all.
inline std::vector<zoxqm_u8> ngdpShapedDatagram(zoxqm_ipaddr32 sourceId, size_t length,
                                                zoxqm_u16 type = 0) {
  std::vector<zoxqm_u8> d(length < 24 ? 24 : length, 0);
  const zoxqm_u32 magic = htonl(0x88FA6923u);
  std::memcpy(d.data(), &magic, 4);
  std::memcpy(d.data() + 4, &sourceId, 4);
  const zoxqm_u16 t = htons(type);
  std::memcpy(d.data() + 16, &t, 2);
  return d;
}

}  // namespace qmtest
