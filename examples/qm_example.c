/*
 * A first look at the library: prints the status texts that every call of
 * the library reports.
 */
#include <stdio.h>

#include "zoxqm/status.h"

int main(void) {
  static const zoxqm_status shown[] = {ZOXQM_OK, ZOXQM_INVALID_ARG, ZOXQM_NO_MEMORY,
                                       ZOXQM_TIMEOUT, ZOXQM_IPM_ONLY};
  for (size_t i = 0; i < sizeof shown / sizeof shown[0]; ++i)
    printf("status %3u: %s\n", (unsigned)shown[i], zoxqmStatus_GetText(shown[i]));
  return 0;
}
