/*
 * The member checks the version of the client library in the process.
 * This program defines its own zoxqm_Version, which takes the place of
 * libzoxqm64's for the whole process: a member library that took the
 * client library any other way would not see the texts below. Exits 0
 * when every check held.
 */
#include <stdio.h>

#include "zoxqm/dispatcher.h"
#include "zoxqm/ft.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

static const char* versionText = "8.4.5";

const char* zoxqm_Version(void) { return versionText; }

static void onAction(zoxqmftMember member, const char* group, zoxqmftAction action, void* closure) {
  (void)member;
  (void)group;
  (void)action;
  (void)closure;
}

int main(void) {
  static const struct {
    const char* text;
    zoxqm_status want;
  } cases[] = {
      {"6.6", ZOXQM_VERSION_MISMATCH},
      {"5.9.9", ZOXQM_VERSION_MISMATCH},
      {"6.7", ZOXQM_OK},
      {"7.0", ZOXQM_OK},
      {"not a version", ZOXQM_OK},
      {"6", ZOXQM_OK},
  };
  int failures = 0;
  size_t i;
  if (zoxqm_Open() != ZOXQM_OK) return 2;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    zoxqmftMember member = 0;
    zoxqm_status s;
    versionText = cases[i].text;
    /* The version comes first: even a NULL member gets the mismatch. */
    s = zoxqmftMember_Create(cases[i].want == ZOXQM_OK ? &member : NULL, ZOXQM_DEFAULT_QUEUE,
                             onAction, ZOXQM_PROCESS_TRANSPORT, "version", 1, 1, 1, 0, 3, NULL);
    if (s != cases[i].want) {
      fprintf(stderr, "version \"%s\": status %d, want %d\n", cases[i].text, (int)s,
              (int)cases[i].want);
      ++failures;
    }
    if (s == ZOXQM_OK) (void)zoxqmftMember_Destroy(member);
  }
  versionText = "8.4.5";
  if (zoxqm_Close() != ZOXQM_OK) ++failures;
  return failures == 0 ? 0 : 1;
}
