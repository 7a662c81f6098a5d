// Ports for tests that start servers: reserved per test process, so that
// parallel tests never take each other's.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qmtest {

// A port of this test process's own. Ports handed out by the system for
// port 0 are ephemeral: a parallel test's outgoing connection or its own
// port-0 pick may take one between our pick and the daemon's bind. So ports
// come from below the ephemeral range (where the system hands out none), and
// each is reserved for the rest of this process by a lock on a file named
// for it, which other test processes honour; the lock goes with the process.
inline int freePort(int type) {
  static const int base = 20000, span = 12000;
  static unsigned next = static_cast<unsigned>(getpid()) * 2654435761u;
  if (mkdir("/tmp/zoxqm-test-ports", 01777) == 0) chmod("/tmp/zoxqm-test-ports", 01777);
  for (int tries = 0; tries < span; ++tries) {
    const int port = base + static_cast<int>(next++ % span);
    const std::string lock = "/tmp/zoxqm-test-ports/" + std::to_string(port);
    const int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lfd < 0) continue;
    if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
      close(lfd);
      continue;
    }
    // Free for both kinds now, so either use of it binds.
    bool free = true;
    for (int kind : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) free = false;
      if (fd >= 0) close(fd);
    }
    if (!free) {
      close(lfd);
      continue;
    }
    (void)type;
    return port;  // lfd stays open: the reservation lasts as long as the process
  }
  return -1;
}
inline int freeTcpPort() { return freePort(SOCK_STREAM); }
inline int freeUdpPort() { return freePort(SOCK_DGRAM); }

}  // namespace qmtest
