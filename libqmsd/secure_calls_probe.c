/*
 * The secure calls from a C program that links libzoxqmsd64 beside
 * libzoxqm64, as an application does: the secure library takes the client
 * library's functions from the process, registers its socket filter there
 * and installs the link validation. An "ssl:" link to a port where nothing
 * listens then fails as a link that could not connect (the filter exists),
 * not as a refused argument. Exits 0 when every check held.
 */
#include <stdio.h>

#include "zoxqm/library.h"
#include "zoxqm/secure.h"
#include "zoxqm/transport.h"

static int failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

int main(void) {
  zoxqmTransport t = 0;
  CHECK(zoxqm_Open() == ZOXQM_OK);
  CHECK(zoxqmSecureDaemon_SetUserNameWithPassword("", "pw") == ZOXQM_INVALID_ARG);
  CHECK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw") == ZOXQM_OK);
  CHECK(zoxqmSecureDaemon_SetUserCertWithKey("not a certificate", NULL) == ZOXQM_INVALID_FILE);
  CHECK(zoxqmSecureDaemon_SetDaemonCert("tcp:127.0.0.1:7500", NULL) == ZOXQM_INVALID_ARG);
  CHECK(zoxqmSecureDaemon_SetDaemonCert(NULL, NULL) == ZOXQM_OK);
  /* Port 1 on loopback: nothing listens there. */
  CHECK(zoxqmTransport_Create(&t, "7500", NULL, "ssl:127.0.0.1:1") == ZOXQM_DAEMON_NOT_CONNECTED);
  CHECK(zoxqm_Close() == ZOXQM_OK);
  return failures == 0 ? 0 : 1;
}
