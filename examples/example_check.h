/* The examples' error handling: a failed call is printed with its status
 * text and main returns 1. */
#ifndef ZOXQM_EXAMPLE_CHECK_H
#define ZOXQM_EXAMPLE_CHECK_H

#include <stdio.h>

#include "zoxqm/status.h"

#define CHECK(call)                                                       \
  do {                                                                    \
    zoxqm_status s_ = (call);                                             \
    if (s_ != ZOXQM_OK) {                                                 \
      fprintf(stderr, "%s failed: %s\n", #call, zoxqmStatus_GetText(s_)); \
      return 1;                                                           \
    }                                                                     \
  } while (0)

#endif
