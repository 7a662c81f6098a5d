/*
 * A program whose client library answers an older version than the
 * certified library needs: its own zoxqm_Version comes first in the
 * process, as an older libzoxqm64's would. Creating a certified transport
 * must then fail with ZOXQM_VERSION_MISMATCH and make nothing. Exits 0 when
 * every check held.
 */
#include <stdio.h>

#include "zoxqm/cm.h"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

const char* zoxqm_Version(void) { return "6.6.3"; }

int main(void) {
  zoxqmcmTransport cm = 0;
  int failures = 0;
  if (zoxqm_Open() != ZOXQM_OK) return 2;
  if (zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "old.client", ZOXQM_FALSE, NULL,
                              ZOXQM_FALSE, NULL) != ZOXQM_VERSION_MISMATCH) {
    fprintf(stderr, "an older client library was not refused\n");
    ++failures;
  }
  if (cm != 0) {
    fprintf(stderr, "a handle was handed out\n");
    ++failures;
  }
  if (zoxqm_Close() != ZOXQM_OK) ++failures;
  return failures == 0 ? 0 : 1;
}
