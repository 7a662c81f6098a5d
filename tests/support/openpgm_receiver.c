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
 * With OPENPGM_QUIET=1 (the benchmark) it prints no APDU, only at the end
 * "delivered <n> in <seconds> s: <rate>/s" from the first APDU to the last.
 *
 * Non-blocking, driven by pgm_poll_info and poll(): the library sends its
 * NAKs from its timers, which only run while it is polled this way.
 */
#include <poll.h>
#include <sys/time.h>

#include "openpgm_socket.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s \"<interface>;<group>\" <port> <count> <seconds>\n", argv[0]);
    return 2;
  }
  const unsigned port = (unsigned)atoi(argv[2]);
  const long count = atol(argv[3]);
  const double end = openpgm_now() + atof(argv[4]);
  setvbuf(stdout, NULL, _IOLBF, 0);
  pgm_error_t* err = NULL;
  pgm_sock_t* sock = openpgm_socket();
  openpgm_set_int(sock, PGM_RECV_ONLY, 1);
  openpgm_connect(sock, argv[1], port);
  printf("ready\n");

  static char buffer[70000];
  long delivered = 0;
  const int quiet = getenv("OPENPGM_QUIET") != NULL;
  double first = 0, last = 0;
  while (delivered < count && openpgm_now() < end) {
    size_t len = 0;
    struct timeval tv;
    int timeout = 50;
    const int status = pgm_recv(sock, buffer, sizeof buffer, 0, &len, &err);
    switch (status) {
      case PGM_IO_STATUS_NORMAL: {
        last = openpgm_now();
        if (first == 0) first = last;
        if (quiet) {
          delivered++;
          continue;
        }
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
  if (quiet)
    printf("delivered %ld in %.3f s: %.0f/s\n", delivered, last - first,
           last > first ? (double)(delivered - 1) / (last - first) : 0.0);
  pgm_close(sock, FALSE);
  pgm_shutdown();
  return delivered >= count ? 0 : 1;
}
