/*
 * An outside PGM receiver for the tests, built on OpenPGM (libpgm): joins
 * a group on an interface and a data-destination port, and writes every
 * APDU it delivers to standard output as one line "<length> <hex of its
 * bytes>", and "reset" when the library reports unrecoverable
 * loss. It prints "ready" once joined, and ends after `count` APDUs or
 * `seconds` of run time.
 *
 *   openpgm_receiver "<interface address>;<group>" <port> <count> <seconds>
 *
 * Non-blocking, driven by pgm_poll_info and poll(): the library sends its
 * NAKs from its timers, which only run while it is polled this way.
 */
#include <pgm/pgm.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void fail(const char* what, pgm_error_t* err) {
  fprintf(stderr, "%s: %s\n", what, err != NULL && err->message != NULL ? err->message : "?");
  exit(2);
}

static void set(pgm_sock_t* sock, int option, int value) {
  if (!pgm_setsockopt(sock, IPPROTO_PGM, option, &value, sizeof value)) {
    fprintf(stderr, "setsockopt %d failed\n", option);
    exit(2);
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s \"<interface>;<group>\" <port> <count> <seconds>\n", argv[0]);
    return 2;
  }
  const unsigned port = (unsigned)atoi(argv[2]);
  const long count = atol(argv[3]);
  const double end = now() + atof(argv[4]);
  setvbuf(stdout, NULL, _IOLBF, 0);
  pgm_error_t* err = NULL;
  if (!pgm_init(&err)) fail("pgm_init", err);
  struct pgm_addrinfo_t* res = NULL;
  if (!pgm_getaddrinfo(argv[1], NULL, &res, &err)) fail("pgm_getaddrinfo", err);
  pgm_sock_t* sock = NULL;
  if (!pgm_socket(&sock, AF_INET, SOCK_SEQPACKET, IPPROTO_PGM, &err)) fail("pgm_socket", err);
  set(sock, PGM_RECV_ONLY, 1);
  set(sock, PGM_PASSIVE, 0);
  set(sock, PGM_MTU, 1500);
  set(sock, PGM_RXW_SQNS, 4096);
  set(sock, PGM_PEER_EXPIRY, pgm_secs(300));
  set(sock, PGM_SPMR_EXPIRY, pgm_msecs(250));
  set(sock, PGM_NAK_BO_IVL, pgm_msecs(50));
  set(sock, PGM_NAK_RPT_IVL, pgm_secs(2));
  set(sock, PGM_NAK_RDATA_IVL, pgm_secs(2));
  set(sock, PGM_NAK_DATA_RETRIES, 50);
  set(sock, PGM_NAK_NCF_RETRIES, 50);
  set(sock, PGM_NOBLOCK, 1);
  struct pgm_sockaddr_t addr;
  memset(&addr, 0, sizeof addr);
  addr.sa_port = (uint16_t)port;
  addr.sa_addr.sport = DEFAULT_DATA_SOURCE_PORT;
  if (!pgm_gsi_create_from_hostname(&addr.sa_addr.gsi, &err)) fail("gsi", err);
  struct pgm_interface_req_t ifreq;
  memset(&ifreq, 0, sizeof ifreq);
  ifreq.ir_interface = res->ai_recv_addrs[0].gsr_interface;
  if (!pgm_bind3(sock, &addr, sizeof addr, &ifreq, sizeof ifreq, &ifreq, sizeof ifreq, &err))
    fail("pgm_bind3", err);
  for (unsigned i = 0; i < res->ai_recv_addrs_len; i++)
    if (!pgm_setsockopt(sock, IPPROTO_PGM, PGM_JOIN_GROUP, &res->ai_recv_addrs[i],
                        sizeof(struct group_req)))
      fail("join", NULL);
  if (!pgm_setsockopt(sock, IPPROTO_PGM, PGM_SEND_GROUP, &res->ai_send_addrs[0],
                      sizeof(struct group_req)))
    fail("send group", NULL);
  pgm_freeaddrinfo(res);
  set(sock, PGM_MULTICAST_LOOP, 0);
  set(sock, PGM_MULTICAST_HOPS, 16);
  if (!pgm_connect(sock, &err)) fail("pgm_connect", err);
  printf("ready\n");

  static char buffer[70000];
  long delivered = 0;
  while (delivered < count && now() < end) {
    size_t len = 0;
    struct timeval tv;
    int timeout = 50;
    const int status = pgm_recv(sock, buffer, sizeof buffer, 0, &len, &err);
    switch (status) {
      case PGM_IO_STATUS_NORMAL: {
        printf("%zu ", len);
        for (size_t i = 0; i < len; i++) printf("%02x", (unsigned char)buffer[i]);
        printf("\n");
        delivered++;
        continue;
      }
      case PGM_IO_STATUS_TIMER_PENDING: {
        socklen_t optlen = sizeof tv;
        pgm_getsockopt(sock, IPPROTO_PGM, PGM_TIME_REMAIN, &tv, &optlen);
        timeout = (int)(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
        break;
      }
      case PGM_IO_STATUS_RATE_LIMITED: {
        socklen_t optlen = sizeof tv;
        pgm_getsockopt(sock, IPPROTO_PGM, PGM_RATE_REMAIN, &tv, &optlen);
        timeout = (int)(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
        break;
      }
      case PGM_IO_STATUS_WOULD_BLOCK:
        break;
      case PGM_IO_STATUS_RESET:
        printf("reset\n");
        if (err != NULL) pgm_error_free(err);
        err = NULL;
        continue;
      default:
        if (err != NULL) {
          fprintf(stderr, "pgm_recv: %s\n", err->message);
          pgm_error_free(err);
          err = NULL;
        }
        break;
    }
    struct pollfd fds[8];
    int n = 8;
    memset(fds, 0, sizeof fds);
    if (pgm_poll_info(sock, fds, &n, POLLIN) == -1) break;
    if (timeout > 100 || timeout < 0) timeout = 100;
    poll(fds, (nfds_t)n, timeout);
  }
  pgm_close(sock, FALSE);
  pgm_shutdown();
  return delivered >= count ? 0 : 1;
}
