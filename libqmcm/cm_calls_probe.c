/*
 * The certified calls from a C program that links libzoxqmcm64 beside
 * libzoxqm64, as an application does: the certified library takes the
 * client library's functions from the process. On the process transport
 * it creates a named certified transport and one with a generated name,
 * reads them back, refuses what it must, and destroys them both ways.
 * Exits 0 when every check held.
 */
#include <stdio.h>
#include <string.h>

#include "zoxqm/cm.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

static int failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static int completions = 0;
static void onComplete(zoxqmcmTransport cm, void* closure) {
  (void)cm;
  if (closure == &completions) ++completions;
}

int main(void) {
  zoxqmcmTransport named = 0, generated = 0;
  const char* name = NULL;
  zoxqmTransport t = 0;
  zoxqmMsg m = NULL;
  zoxqm_f64 limit = 0;
  CHECK(zoxqm_Open() == ZOXQM_OK);
  CHECK(strcmp(zoxqmcm_Version(), "8.4.5") == 0);
  CHECK(zoxqmcmTransport_Create(&named, ZOXQM_PROCESS_TRANSPORT, "probe.cm", ZOXQM_FALSE, NULL,
                                ZOXQM_FALSE, NULL) == ZOXQM_OK);
  CHECK(zoxqmcmTransport_GetName(named, &name) == ZOXQM_OK && strcmp(name, "probe.cm") == 0);
  CHECK(zoxqmcmTransport_GetTransport(named, &t) == ZOXQM_OK && t == ZOXQM_PROCESS_TRANSPORT);
  CHECK(zoxqmcmTransport_Create(&generated, ZOXQM_PROCESS_TRANSPORT, NULL, ZOXQM_FALSE, NULL,
                                ZOXQM_FALSE, NULL) == ZOXQM_OK);
  CHECK(zoxqmcmTransport_GetName(generated, &name) == ZOXQM_OK && name[0] != '\0');
  CHECK(zoxqmcmTransport_Create(&generated, 99999, "x", ZOXQM_FALSE, NULL, ZOXQM_FALSE, NULL) ==
        ZOXQM_INVALID_TRANSPORT);
  CHECK(zoxqmMsg_Create(&m) == ZOXQM_OK);
  CHECK(zoxqmMsg_SetCMTimeLimit(m, 2.9) == ZOXQM_OK);
  CHECK(zoxqmMsg_GetCMTimeLimit(m, &limit) == ZOXQM_OK && limit == 2.0);
  CHECK(zoxqmMsg_Destroy(m) == ZOXQM_OK);
  CHECK(zoxqmcmTransport_Destroy(named) == ZOXQM_OK);
  CHECK(zoxqmcmTransport_Destroy(named) == ZOXQM_INVALID_ARG);
  CHECK(zoxqmcmTransport_DestroyEx(generated, onComplete, &completions) == ZOXQM_OK);
  CHECK(completions == 1);
  CHECK(zoxqm_Close() == ZOXQM_OK);
  return failures == 0 ? 0 : 1;
}
