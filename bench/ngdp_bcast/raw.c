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
 * With RAW_BATCH=<n>[,<m>] (each at most 64) send puts n datagrams in each
 * sendmmsg and recv takes up to m (n when not given) in each recvmmsg, the
 * way the daemons batch theirs.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxBatch = 64 };

/* Message headers for `count` datagrams, each `bytes` long at data + i * stride. */
static void prepare(struct mmsghdr* headers, struct iovec* parts, char* data, size_t bytes,
                    size_t stride, int count, struct sockaddr_in* to) {
  memset(headers, 0, sizeof *headers * (size_t)count);
  for (int i = 0; i < count; ++i) {
    parts[i].iov_base = data + (size_t)i * stride;
    parts[i].iov_len = bytes;
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    if (to != NULL) {
      headers[i].msg_hdr.msg_name = to;
      headers[i].msg_hdr.msg_namelen = sizeof *to;
    }
  }
}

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
  const char* batchText = getenv("RAW_BATCH");
  int batch = batchText != NULL ? atoi(batchText) : 1;
  const char* comma = batchText != NULL ? strchr(batchText, ',') : NULL;
  if (comma != NULL && strcmp(argv[1], "recv") == 0) batch = atoi(comma + 1);
  if (batch < 1 || batch > kMaxBatch) {
    fprintf(stderr, "RAW_BATCH: batches of 1 to %d\n", kMaxBatch);
    return 2;
  }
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
    struct mmsghdr headers[kMaxBatch];
    struct iovec parts[kMaxBatch];
    prepare(headers, parts, data, bytes, 0, batch, &a);
    unsigned long sent = 0;
    const double end = now() + seconds;
    while (now() < end) {
      for (int i = 0; i < 100; ++i) {
        if (batch == 1) {
          if (sendto(fd, data, bytes, 0, (struct sockaddr*)&a, sizeof a) >= 0) ++sent;
        } else {
          const int n = sendmmsg(fd, headers, (unsigned)batch, 0);
          if (n > 0) sent += (unsigned long)n;
        }
      }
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
  enum { kSlot = 65536 };
  char* data = malloc((size_t)kSlot * (size_t)batch);
  struct mmsghdr headers[kMaxBatch];
  struct iovec parts[kMaxBatch];
  if (data == NULL) return 1;
  prepare(headers, parts, data, kSlot, kSlot, batch, NULL);
  unsigned long received = 0;
  double first = 0, last = 0;
  const double end = now() + seconds;
  while (now() < end) {
    const int n = batch == 1 ? (recv(fd, data, kSlot, 0) < 0 ? -1 : 1)
                             : recvmmsg(fd, headers, (unsigned)batch, MSG_WAITFORONE, NULL);
    if (n <= 0) {
      if (received != 0 && now() - last > 1.0) break;
      continue;
    }
    last = now();
    if (received == 0) first = last;
    received += (unsigned long)n;
  }
  printf("received %lu in %.3f s: %.0f/s, cpu %.1f us\n", received, last - first,
         received > 1 ? (double)(received - 1) / (last - first) : 0.0, cpuPer(received));
  return 0;
}
