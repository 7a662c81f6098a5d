/*
 * The queue member checks the version of the client library in the
 * process. This program defines its own zoxqm_Version, which takes the
 * place of libzoxqm64's for the whole process: a queue library that took
 * the client library any other way would not see the texts below. Exits 0
 * when every check held.
 */
#include <stdio.h>

#include "zoxqm/cm.h"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

static const char* versionText = "8.4.5";

const char* zoxqm_Version(void) { return versionText; }

int main(void) {
  /* An activation interval of 0 is refused right after the version check:
   * a version that passes answers ZOXQM_INVALID_ARG, and nothing is made. */
  static const struct {
    const char* text;
    zoxqm_status want;
  } cases[] = {
      {"6.6", ZOXQM_VERSION_MISMATCH},   {"6.6.9", ZOXQM_VERSION_MISMATCH},
      {"5.9.9", ZOXQM_VERSION_MISMATCH}, {"6.7", ZOXQM_INVALID_ARG},
      {"7.0", ZOXQM_INVALID_ARG},        {"8.4.5", ZOXQM_INVALID_ARG},
  };
  int failures = 0;
  size_t i;
  if (zoxqm_Open() != ZOXQM_OK) return 2;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    zoxqmcmTransport cm = 0;
    zoxqm_status s;
    versionText = cases[i].text;
    s = zoxqmcmTransport_CreateDistributedQueueEx(&cm, ZOXQM_PROCESS_TRANSPORT, "version.q", 1, 1,
                                                  10, 1.0, 0.0);
    if (s != cases[i].want || cm != 0) {
      fprintf(stderr, "version \"%s\": status %d, want %d; handle %u\n", cases[i].text, (int)s,
              (int)cases[i].want, (unsigned)cm);
      ++failures;
    }
    /* The version comes first: even a NULL handle gets the mismatch. */
    if (cases[i].want == ZOXQM_VERSION_MISMATCH &&
        zoxqmcmTransport_CreateDistributedQueueEx(NULL, ZOXQM_PROCESS_TRANSPORT, "version.q", 1, 1,
                                                  10, 0.2, 1.0) != ZOXQM_VERSION_MISMATCH) {
      fprintf(stderr, "version \"%s\": a NULL handle was checked before the version\n",
              cases[i].text);
      ++failures;
    }
  }
  versionText = "8.4.5";
  if (zoxqm_Close() != ZOXQM_OK) ++failures;
  return failures == 0 ? 0 : 1;
}
