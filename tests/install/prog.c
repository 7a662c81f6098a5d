/* A user's program: opens and closes the client library and builds a
 * message, with nothing but the installed headers and library. */
#include <stdio.h>

#include "zoxqm/library.h"
#include "zoxqm/msg.h"

int main(void) {
  zoxqmMsg m = NULL;
  const char* text = NULL;
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK ||
      zoxqmMsg_AddStringEx(m, "greeting", "hello", 0) != ZOXQM_OK ||
      zoxqmMsg_ConvertToString(m, &text) != ZOXQM_OK)
    return 1;
  printf("%s %s\n", zoxqm_Version(), text);
  zoxqmMsg_Destroy(m);
  return zoxqm_Close() == ZOXQM_OK ? 0 : 1;
}
