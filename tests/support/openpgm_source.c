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
 * For the benchmark, OPENPGM_SIZE=<bytes> (at most 1,400) makes every APDU
 * that long, and OPENPGM_RATE=<bytes a second> sets the library's rate
 * limit (default 4,000,000) and leaves out the pauses between sends.
 *
 * The library answers NAKs from pgm_recv and its timers only: the program
 * calls it between sends and polls it when idle.
 */
#include <poll.h>
#include <sys/time.h>

#include "openpgm_socket.h"

/* The message of number i: "<i> " then a pattern, 40 to 1,339 bytes. */
static size_t pgm_test_message(unsigned i, char* out) {
  const size_t length = 40 + (i * 37u) % 1300u;
  int at = snprintf(out, length, "%u ", i);
  for (size_t k = (size_t)at; k < length; k++) out[k] = (char)('a' + (k + i) % 26);
  return length;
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
  const double end = openpgm_now() + atof(argv[4]);
  setvbuf(stdout, NULL, _IOLBF, 0);
  pgm_sock_t* sock = openpgm_socket();
  openpgm_set_int(sock, PGM_SEND_ONLY, 0);
  openpgm_set_int(sock, PGM_TXW_SQNS, 100000);
  const char* size = getenv("OPENPGM_SIZE");
  const char* rate = getenv("OPENPGM_RATE");
  size_t fixed = size != NULL ? (size_t)atol(size) : 0;
  if (fixed > 1400) fixed = 1400;
  openpgm_set_int(sock, PGM_TXW_MAX_RTE, rate != NULL ? atoi(rate) : 4000000);
  openpgm_set_int(sock, PGM_AMBIENT_SPM, pgm_secs(30));
  const int heartbeat[] = {pgm_msecs(100), pgm_msecs(100),  pgm_msecs(100),
                           pgm_msecs(100), pgm_msecs(1300), pgm_secs(7),
                           pgm_secs(16),   pgm_secs(25),    pgm_secs(30)};
  openpgm_set(sock, PGM_HEARTBEAT_SPM, heartbeat, sizeof heartbeat);
  openpgm_connect(sock, argv[1], port);
  printf("ready\n");

  char message[1400];
  unsigned next = 0;
  while (next < count && openpgm_now() < end) {
    size_t length = pgm_test_message(next, message);
    if (fixed > 0) {
      if (length < fixed) memset(message + length, '.', fixed - length);
      length = fixed;
    }
    size_t written = 0;
    const int status = pgm_send(sock, message, length, &written);
    if (status == PGM_IO_STATUS_NORMAL) {
      ++next;
      /* A short pause every few messages keeps the receiver's socket
       * from overflowing on a loaded machine. */
      service(sock, rate == NULL && next % 16 == 0 ? 1 : 0);
    } else {
      service(sock, 1);
    }
  }
  printf("sent\n");
  while (openpgm_now() < end) service(sock, 50);
  pgm_close(sock, FALSE);
  pgm_shutdown();
  return 0;
}
