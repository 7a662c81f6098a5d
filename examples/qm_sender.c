/*
 * Publishes numbered messages through qmd:
 *
 *   qm_sender <service> <network> <daemon> <subject> <count>
 *       [<user> <password file> <daemon certificate file>]
 *
 * The last three are for a secure daemon ("ssl:host:port"): its user,
 * a file holding the password, and the daemon's certificate (PEM) to pin.
 *
 * Message n (from 1) carries the fields "n" (u32) and "text"
 * ("message <n>"); the program prints "sent <n>" for each.
 */
#include <stdio.h>
#include <stdlib.h>

#include "example_check.h"
#include "example_secure.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

int main(int argc, char** argv) {
  zoxqmTransport transport = 0;
  unsigned long count, n;
  char text[64];
  if (argc != 6 && argc != 9) {
    fprintf(stderr,
            "usage: %s <service> <network> <daemon> <subject> <count>"
            " [<user> <password file> <daemon certificate file>]\n",
            argv[0]);
    return 2;
  }
  if (!example_secure_credentials(argv[3], argc - 6, argv + 6)) return 2;
  count = strtoul(argv[5], NULL, 10);
  CHECK(zoxqm_Open());
  CHECK(zoxqmTransport_Create(&transport, argv[1], argv[2], argv[3]));
  for (n = 1; n <= count; ++n) {
    zoxqmMsg m = NULL;
    CHECK(zoxqmMsg_Create(&m));
    snprintf(text, sizeof text, "message %lu", n);
    CHECK(zoxqmMsg_SetSendSubject(m, argv[4]));
    CHECK(zoxqmMsg_AddU32Ex(m, "n", (zoxqm_u32)n, 0));
    CHECK(zoxqmMsg_AddStringEx(m, "text", text, 0));
    CHECK(zoxqmTransport_Send(transport, m));
    zoxqmMsg_Destroy(m);
    if (count <= 1000) printf("sent %lu\n", n);
  }
  if (count > 1000) printf("sent %lu\n", count);
  fflush(stdout);
  /* A graceful destroy hands what is queued to the daemon first. */
  zoxqmTransport_Destroy(transport);
  zoxqm_Close();
  return 0;
}
