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

/* The next inbox subscriber made gets exactly `text` as its inbox text
 * (once; NULL or "" for none), so a test can give an inbox any text at all,
 * even one without the connection and subscriber numbers: the realm finds
 * the subscriber by that text while it is open. */
void zoxStandin_SetNextInboxText(const char* text);

#ifdef __cplusplus
}
#endif

#endif
