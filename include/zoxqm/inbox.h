/*
 * Inbox subjects.
 *
 * An inbox subject names one transport of one process on one host:
 * "_INBOX.<host>.<session tokens>.<n>", where <host> is the host's address
 * as eight hexadecimal digits and, for a daemon that reuses its port, the
 * first session token is "U" followed by that port in hexadecimal. Inbox
 * names usually arrive from outside (reply subjects), so decoding checks
 * them strictly. No call here needs an open library or takes a lock.
 */
#ifndef ZOXQM_INBOX_H
#define ZOXQM_INBOX_H

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Splits an inbox subject into its host part (the token after "_INBOX"),
 * its session part (from the host up to the last ".", exclusive) and, when
 * reusePort is given, the reuse port of its daemon (network byte order; 0
 * when the token after the host does not start with "U"). Every output may
 * be NULL; the texts are copied into the caller's buffers with their NUL.
 *
 * 3 (ZOXQM_INVALID_ARG): inboxName is NULL.
 * 20 (ZOXQM_INVALID_SUBJECT): the name does not begin with the token
 *   "_INBOX"; the host token is not exactly eight hexadecimal digits; there
 *   is no session token between the host and the last token; a token is
 *   empty or a wildcard ("*", ">"); or a "U" token is not a hexadecimal
 *   port (reusePort is then 0).
 * 19 (ZOXQM_NO_MEMORY): a given buffer is smaller than its text and NUL.
 */
zoxqm_status zoxqmInbox_Decode(const char* inboxName, char* hostName,
                               zoxqm_u32 hostNameLimit, char* sessionName,
                               zoxqm_u32 sessionNameLimit,
                               zoxqm_ipport16* reusePort);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_INBOX_H */
