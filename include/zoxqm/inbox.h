/*
 * Inbox subjects.
 *
 * An inbox subject names one transport of one process on one host:
 * "_INBOX.<host>.<session tokens>.<n>", where <host> is the host's address
 * as eight hexadecimal digits and, for a daemon that reuses its port, the
 * first session token is "U" followed by that port in hexadecimal. Inbox
 * names usually arrive from outside (reply subjects), so decoding checks
 * them strictly. Decoding needs no open library and takes no lock.
 *
 * Inbox monitor: watches the owner of an inbox and calls back once when the
 * system advisories report it gone: its host's daemon stopped
 * (HOST.STOP.<host>, whose "cid", when present and not 0, must be the
 * inbox's reuse port), its session stopped (SESSION.STOP.<host> with "id"
 * the session) or its transport unreachable
 * (UNREACHABLE.TRANSPORT.<session> with "tport" the session). Advisories
 * with a wildcard subject, or whose "cid", "id" or "tport" has another type
 * (U16, STRING, STRING), are ignored. The callback runs on the thread that
 * dispatches the monitor's queue, at most once per monitor; it may destroy
 * the monitor. The completion of a destroy runs after every callback of the
 * monitor has returned, on whichever thread ends the last of them.
 */
#ifndef ZOXQM_INBOX_H
#define ZOXQM_INBOX_H

#include "zoxqm/id.h"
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
zoxqm_status zoxqmInbox_Decode(const char* inboxName, char* hostName, zoxqm_u32 hostNameLimit,
                               char* sessionName, zoxqm_u32 sessionNameLimit,
                               zoxqm_ipport16* reusePort);

typedef struct __zoxqmInboxMonitor* zoxqmInboxMonitor;
typedef void (*zoxqmInboxMonitorCallback)(zoxqmInboxMonitor monitor, void* closure);
typedef void (*zoxqmInboxMonitorOnComplete)(zoxqmInboxMonitor monitor, void* closure);

/*
 * Watches the owner of `inbox` through three advisory listeners on `queue`
 * and `transport`. ZOXQM_INVALID_ARG for a NULL monitor, callback or inbox;
 * the status of zoxqmInbox_Decode (ZOXQM_INVALID_SUBJECT for a name that is
 * not a sound inbox: nothing is created); ZOXQM_NO_MEMORY; or, when
 * listener creations fail, their statuses ORed
 * together (the monitor is then destroyed again and *monitor untouched).
 */
zoxqm_status zoxqmInboxMonitor_Create(zoxqmInboxMonitor* monitor, zoxqmQueue queue,
                                      zoxqmInboxMonitorCallback callback, zoxqmTransport transport,
                                      const char* inbox, void* closure);
/* Stops the monitor; `completion` (may be NULL) runs with the monitor and
 * its closure once no callback of it runs any more. ZOXQM_INVALID_ARG for
 * NULL; else ZOXQM_OK. The
 * handle is invalid afterwards. */
zoxqm_status zoxqmInboxMonitor_DestroyEx(zoxqmInboxMonitor monitor,
                                         zoxqmInboxMonitorOnComplete completion);
zoxqm_status zoxqmInboxMonitor_Destroy(zoxqmInboxMonitor monitor);

/* The monitor's listener callbacks (closure: the monitor); exported for
 * the listeners only. */
void zoxqmInboxMonitor_HostCallback(zoxqmEvent event, zoxqmMsg message, void* closure);
void zoxqmInboxMonitor_SessionCallback(zoxqmEvent event, zoxqmMsg message, void* closure);
void zoxqmInboxMonitor_TransportCallback(zoxqmEvent event, zoxqmMsg message, void* closure);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_INBOX_H */
