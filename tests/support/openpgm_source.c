/*
 * An outside PGM source for the tests, built on OpenPGM (libpgm): sends
 * `count` numbered APDUs to a group and data-destination port, message i
 * being pgm_test_message(i) (under 1,400 bytes: this library crashes as a
 * source on APDUs it must fragment), and keeps answering NAKs until
 * `seconds` of run time have passed. It prints "ready" once connected and
 * "sent" after the last APDU.
 *
 *   openpgm_source "<interface address>;<group>" <port> <count> <seconds>
 *
 * The library answers NAKs from pgm_recv and its timers only: the program
 * calls it between sends and polls it when idle.
 */
#include <pgm/pgm.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

/* The message of number i: "<i> " then a pattern, 40 to 1,339 bytes. */
static size_t pgm_test_message(unsigned i, char* out) {
  const size_t length = 40 + (i * 37u) % 1300u;
  int at = snprintf(out, length, "%u ", i);
  for (size_t k = (size_t)at; k < length; k++) out[k] = (char)('a' + (k + i) % 26);
  return length;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void fail(const char* what, pgm_error_t* err) {
  fprintf(stderr, "%s: %s\n", what, err != NULL && err->message != NULL ? err->message : "?");
  exit(2);
}

static void set(pgm_sock_t* sock, int option, const void* value, socklen_t length) {
  if (!pgm_setsockopt(sock, IPPROTO_PGM, option, value, length)) {
    fprintf(stderr, "setsockopt %d failed\n", option);
    exit(2);
  }
}

static void setInt(pgm_sock_t* sock, int option, int value) {
  set(sock, option, &value, sizeof value);
}

/* Lets the library answer NAKs and run its timers for up to `ms`. */
static void service(pgm_sock_t* sock, int ms) {
  static char buffer[70000];
  pgm_error_t* err = NULL;
  size_t len = 0;
  for (;;) {
    const int status = pgm_recv(sock, buffer, sizeof buffer, 0, &len, &err);
    if (err != NULL) {
      pgm_error_free(err);
      err = NULL;
    }
    if (status != PGM_IO_STATUS_NORMAL && status != PGM_IO_STATUS_RESET) break;
  }
  if (ms <= 0) return;
  struct pollfd fds[8];
  int n = 8;
  memset(fds, 0, sizeof fds);
  if (pgm_poll_info(sock, fds, &n, POLLIN) == -1) return;
  poll(fds, (nfds_t)n, ms);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s \"<interface>;<group>\" <port> <count> <seconds>\n", argv[0]);
    return 2;
  }
  const unsigned port = (unsigned)atoi(argv[2]);
  const unsigned count = (unsigned)atol(argv[3]);
  const double end = now() + atof(argv[4]);
  setvbuf(stdout, NULL, _IOLBF, 0);
  pgm_error_t* err = NULL;
  if (!pgm_init(&err)) fail("pgm_init", err);
  struct pgm_addrinfo_t* res = NULL;
  if (!pgm_getaddrinfo(argv[1], NULL, &res, &err)) fail("pgm_getaddrinfo", err);
  pgm_sock_t* sock = NULL;
  if (!pgm_socket(&sock, AF_INET, SOCK_SEQPACKET, IPPROTO_PGM, &err)) fail("pgm_socket", err);
  setInt(sock, PGM_SEND_ONLY, 0);
  setInt(sock, PGM_PASSIVE, 0);
  setInt(sock, PGM_MTU, 1500);
  setInt(sock, PGM_TXW_SQNS, 100000);
  setInt(sock, PGM_TXW_MAX_RTE, 4000000);
  setInt(sock, PGM_AMBIENT_SPM, pgm_secs(30));
  const int heartbeat[] = {pgm_msecs(100), pgm_msecs(100),  pgm_msecs(100),
                           pgm_msecs(100), pgm_msecs(1300), pgm_secs(7),
                           pgm_secs(16),   pgm_secs(25),    pgm_secs(30)};
  set(sock, PGM_HEARTBEAT_SPM, heartbeat, sizeof heartbeat);
  /* Receive and NAK options: the socket also listens (for NAKs), and
   * pgm_connect wants them set. */
  setInt(sock, PGM_RXW_SQNS, 4096);
  setInt(sock, PGM_PEER_EXPIRY, pgm_secs(300));
  setInt(sock, PGM_SPMR_EXPIRY, pgm_msecs(250));
  setInt(sock, PGM_NAK_BO_IVL, pgm_msecs(50));
  setInt(sock, PGM_NAK_RPT_IVL, pgm_secs(2));
  setInt(sock, PGM_NAK_RDATA_IVL, pgm_secs(2));
  setInt(sock, PGM_NAK_DATA_RETRIES, 50);
  setInt(sock, PGM_NAK_NCF_RETRIES, 50);
  setInt(sock, PGM_NOBLOCK, 1);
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
    set(sock, PGM_JOIN_GROUP, &res->ai_recv_addrs[i], sizeof(struct group_req));
  set(sock, PGM_SEND_GROUP, &res->ai_send_addrs[0], sizeof(struct group_req));
  pgm_freeaddrinfo(res);
  setInt(sock, PGM_MULTICAST_LOOP, 0);
  setInt(sock, PGM_MULTICAST_HOPS, 16);
  if (!pgm_connect(sock, &err)) fail("pgm_connect", err);
  printf("ready\n");

  char message[1400];
  unsigned next = 0;
  while (next < count && now() < end) {
    const size_t length = pgm_test_message(next, message);
    size_t written = 0;
    const int status = pgm_send(sock, message, length, &written);
    if (status == PGM_IO_STATUS_NORMAL) {
      ++next;
      /* A short pause every few messages keeps the receiver's socket
       * from overflowing on a loaded machine. */
      service(sock, next % 16 == 0 ? 1 : 0);
    } else {
      service(sock, 1);
    }
  }
  printf("sent\n");
  while (now() < end) service(sock, 50);
  pgm_close(sock, FALSE);
  pgm_shutdown();
  return 0;
}
