/* A user's program of the secure link library: states a credential with
 * nothing but the installed headers and both libraries. */
#include <stdio.h>

#include "zoxqm/library.h"
#include "zoxqm/secure.h"

int main(void) {
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  if (zoxqmSecureDaemon_SetUserNameWithPassword("user", "pw") != ZOXQM_OK) return 1;
  printf("hello secure\n");
  return zoxqm_Close() == ZOXQM_OK ? 0 : 1;
}
