/*
 * The benchmark's raw reference: plain UDP multicast, no protocol.
 *
 *   raw send <group> <port> <interface address> <seconds> <bytes> <buffer>
 *   raw recv <group> <port> <interface address> <seconds> <buffer>
 *
 * send puts datagrams of <bytes> on the group, one sendto each, for
 * <seconds>; recv counts them until nothing came for one second after the
 * first (or <seconds> passed) and prints "received <k> in <s> s: <rate>/s".
 * Both print their CPU time (user and system) per datagram: "cpu <us> us".
 * With RAW_PROTOCOL=<n> in the environment both use raw IP sockets of that
 * protocol instead (113: PGM's; <port> is then unused, and needs root).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpuPer(unsigned long n) {
  struct rusage u;
  if (n == 0 || getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return ((double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
          (double)u.ru_stime.tv_usec / 1e6) *
         1e6 / (double)n;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s send|recv <group> <port> <if> <seconds> ...\n", argv[0]);
    return 2;
  }
  const char* protocolText = getenv("RAW_PROTOCOL");
  const int protocol = protocolText != NULL ? atoi(protocolText) : 0;
  int fd = protocol > 0 ? socket(AF_INET, SOCK_RAW, protocol) : socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = protocol > 0 ? 0 : htons((unsigned short)atoi(argv[3]));
  a.sin_addr.s_addr = inet_addr(argv[2]);
  struct in_addr iface;
  iface.s_addr = inet_addr(argv[4]);
  const double seconds = strtod(argv[5], NULL);
  if (strcmp(argv[1], "send") == 0) {
    const size_t bytes = strtoul(argv[6], NULL, 10);
    int buffer = argc > 7 ? atoi(argv[7]) : 0;
    if (buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    char* data = calloc(1, bytes);
    unsigned long sent = 0;
    const double end = now() + seconds;
    while (now() < end) {
      for (int i = 0; i < 100; ++i)
        if (sendto(fd, data, bytes, 0, (struct sockaddr*)&a, sizeof a) >= 0) ++sent;
    }
    printf("sent %lu, cpu %.1f us\n", sent, cpuPer(sent));
    return 0;
  }
  int buffer = atoi(argv[6]);
  if (buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  struct sockaddr_in any = a;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (protocol == 0 && bind(fd, (struct sockaddr*)&any, sizeof any) != 0) return 1;
  struct ip_mreq m;
  m.imr_multiaddr = a.sin_addr;
  m.imr_interface = iface;
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  struct timeval tv = {0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  printf("ready\n");
  fflush(stdout);
  char data[65536];
  unsigned long received = 0;
  double first = 0, last = 0;
  const double end = now() + seconds;
  while (now() < end) {
    if (recv(fd, data, sizeof data, 0) < 0) {
      if (received != 0 && now() - last > 1.0) break;
      continue;
    }
    last = now();
    if (received++ == 0) first = last;
  }
  printf("received %lu in %.3f s: %.0f/s, cpu %.1f us\n", received, last - first,
         received > 1 ? (double)(received - 1) / (last - first) : 0.0, cpuPer(received));
  return 0;
}
