// UDP socket creation and receive-socket memberships.
#include "qmd/udp/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqm/net/sd_sock.h"
#include "libqm/platform/derror.h"

namespace {

// Starts the message of each failure that makes createUdpSocket return -1; a failed option has a
// wording of its own.
constexpr const char* kSetupFailure = "failure setting up UDP socket";

// On false, errno still holds the reason, so a caller that logs it must do so before any other
// call.
bool setInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Must directly follow the failed setsockopt. errno is copied first because the logging below
// could change it.
void logOption(const char* option) {
  const int err = errno;
  _zoxqm_derror("failed: setsockopt(%s): %d (%s)", option, err, strerror(err));
}

// Both addresses go into the request as they are, so they must be in network order. The interface
// is chosen by its own address, and an address that no interface has makes the join fail.
bool changeMembership(int socket, int option, zoxqm_ipaddr32 interfaceAddress,
                      zoxqm_ipaddr32 group) {
  struct ip_mreq request;
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interfaceAddress;
  if (setsockopt(socket, IPPROTO_IP, option, &request, sizeof request) == 0) return true;
  logOption(option == IP_ADD_MEMBERSHIP ? "IP_ADD_MEMBERSHIP" : "IP_DROP_MEMBERSHIP");
  return false;
}

}  // namespace

bool isMulticastAddress(zoxqm_ipaddr32 address) { return (ntohl(address) >> 28) == 0xE; }

int createUdpSocket(zoxqm_ipport16* port, bool receive, const UdpSocketOptions& options) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    _zoxqm_derror("%s: socket(): %d (%s).", kSetupFailure, err, strerror(err));
    return -1;
  }
  // A smaller buffer than wanted is no reason to give up: the socket goes on with the size it has.
  if (!_zoxqmSocket_SetMaximumBufferSize(fd, receive ? ZOXQM_TRUE : ZOXQM_FALSE)) {
    const int err = errno;
    _zoxqm_derror("failed: set maximum buffer size (%s): %d (%s)",
                  receive ? "SO_RECVBUF" : "SO_SENDBUF", err, strerror(err));
  }
  const zoxqm_ipport16 wanted = port != nullptr ? *port : 0;
  // Has to come before bind, which is where address reuse is decided. A port picked by the system
  // needs no sharing, so 0 is left out.
  if (options.reusePort && wanted != 0 && !setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    const int err = errno;
    _zoxqm_derror("failed: setsockopt(SO_REUSEADDR): %d (%s)", err, strerror(err));
  }
  // The flag runs opposite to the kernel option: true sets IP_MULTICAST_ALL to 0. False leaves the
  // kernel's default of 1, with which the socket also receives groups that other sockets on the
  // host joined.
  if (options.ipMulticastAll && !setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) &&
      options.traceOptionFailures) {
    logOption("IP_MULTICAST_ALL");
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = wanted;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    _zoxqm_derror("%s: bind: %d (%s).", kSetupFailure, err, strerror(err));
    close(fd);
    return -1;
  }
  if (port != nullptr) {
    socklen_t length = sizeof address;
    // After a bind to port 0, this is how the chosen port becomes known. If the call fails, *port
    // keeps the value the caller passed in.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      *port = address.sin_port;
    }
  }
  // With a shared port, loopback stays on as the system sets it, so that other sockets on this
  // host can hear what this one sends.
  if (!options.reusePort) (void)setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0);
  if (receive) {
    // Every receive socket learns where each packet was sent to: statistic
    // 17 is counted per destination group. Under -reuse-port the receive
    // thread also drops this daemon's own looped-back packets by source
    // port and interface.
    if (!setInt(fd, IPPROTO_IP, IP_PKTINFO, 1)) {
      const int err = errno;
      _zoxqm_derror("failed: setsockopt(IP_PKTINFO): %d (%s).", err, strerror(err));
    }
    return fd;
  }
  if (!setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, options.ttl)) logOption("IP_MULTICAST_TTL");
  const int flags = fcntl(fd, F_GETFL);
  // The flags are read first so that setting O_NONBLOCK keeps the others. Unlike the options
  // above, a failure here closes the socket, because callers of a send socket rely on its not
  // blocking.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    _zoxqm_derror("%s: fcntl(O_NONBLOCK): %d (%s).", kSetupFailure, err, strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

// Each group's count lives in a record of its own, so that counting never
// changes the map (which adds keys only).
zoxqm_u32* findCount(_zoxqmU32Hash memberships, zoxqm_ipaddr32 group) {
  void* value = nullptr;
  // Any status other than ZOXQM_OK reads as "not in the map".
  if (_zoxqmU32Hash_Get(memberships, group, &value) != ZOXQM_OK) return nullptr;
  return static_cast<zoxqm_u32*>(value);
}

zoxqm_u32 membershipCount(_zoxqmU32Hash memberships, zoxqm_ipaddr32 group) {
  const zoxqm_u32* count = findCount(memberships, group);
  return count != nullptr ? *count : 0;
}

zoxqm_status addMembership(_zoxqmU32Hash memberships, int socket, zoxqm_ipaddr32 interfaceAddress,
                           zoxqm_ipaddr32 group) {
  zoxqm_u32* count = findCount(memberships, group);
  // A further user needs no system call; joining the same group twice on one socket and interface
  // would be refused.
  if (count != nullptr) {
    ++*count;
    return ZOXQM_OK;
  }
  count = static_cast<zoxqm_u32*>(std::malloc(sizeof *count));
  // One branch serves both failures: the record is still owned here, and free accepts null.
  if (count == nullptr || _zoxqmU32Hash_Set(memberships, group, count) != ZOXQM_OK) {
    std::free(count);
    _zoxqm_derror("out of memory performing add membership. (2)");
    return ZOXQM_NO_MEMORY;
  }
  *count = 1;
  // The record goes into the map before the join, so no group is ever joined that could not be
  // counted. A refused join takes the record out again, and the count reads 0 as before.
  if (isMulticastAddress(group) &&
      !changeMembership(socket, IP_ADD_MEMBERSHIP, interfaceAddress, group)) {
    void* value = nullptr;
    _zoxqmU32Hash_Remove(memberships, group, &value);
    std::free(value);
    return ZOXQM_OS_ERROR;
  }
  return ZOXQM_OK;
}

zoxqm_status leaveMembership(_zoxqmU32Hash memberships, int socket, zoxqm_ipaddr32 interfaceAddress,
                             zoxqm_ipaddr32 group) {
  zoxqm_u32* count = findCount(memberships, group);
  // With two users, the first leave only lowers the count to 1; the second goes past this block,
  // removes the record and drops the group.
  if (count != nullptr && *count > 1) {
    --*count;
    return ZOXQM_OK;
  }
  // The record goes before the system call, so the group is out of the map even when
  // ZOXQM_OS_ERROR is returned.
  if (count != nullptr) {
    void* value = nullptr;
    _zoxqmU32Hash_Remove(memberships, group, &value);
    std::free(value);
  }
  if (isMulticastAddress(group) &&
      !changeMembership(socket, IP_DROP_MEMBERSHIP, interfaceAddress, group)) {
    return ZOXQM_OS_ERROR;
  }
  return ZOXQM_OK;
}

// The counts are freed first because they can be reached only through the map. No group is dropped
// here: the system ends a socket's memberships when it is closed.
void freeMemberships(_zoxqmU32Hash memberships) {
  _zoxqmU32HashIterator it;
  _zoxqmU32Hash_IteratorInit(memberships, &it);
  void* value = nullptr;
  while (_zoxqmU32Hash_Next(&it, nullptr, &value)) std::free(value);
  _zoxqmU32Hash_Destroy(memberships);
}

// addMembership would not do here, since it would find each group in the map and only raise its
// count. The counts stay as they are, so a group with two users is joined once. A failed join is
// logged and the walk goes on.
void rejoinMemberships(_zoxqmU32Hash memberships, int socket, zoxqm_ipaddr32 interfaceAddress) {
  _zoxqmU32HashIterator it;
  _zoxqmU32Hash_IteratorInit(memberships, &it);
  zoxqm_u32 group = 0;
  while (_zoxqmU32Hash_Next(&it, &group, nullptr)) {
    if (isMulticastAddress(group))
      (void)changeMembership(socket, IP_ADD_MEMBERSHIP, interfaceAddress, group);
  }
}
