/* What the stand-in client library offers beyond the VTQ calls, for the
 * tests' VTQ program only. */
#ifndef ZOX_STANDIN_H
#define ZOX_STANDIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Inboxes of subscribers made from now on begin with `prefix` (NULL or ""
 * for none), so a test can make inbox texts of any length and content.
 * With `length` above 0 the prefix is repeated or cut so that the whole
 * inbox text has that many characters. */
void zoxStandin_SetInboxPrefix(const char* prefix, size_t length);

#ifdef __cplusplus
}
#endif

#endif
