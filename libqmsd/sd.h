/*
 * The secure link layer's set-up and the link validation it installs.
 * The public calls are in zoxqm/secure.h.
 */
#ifndef ZOXQM_LIBQMSD_SD_H
#define ZOXQM_LIBQMSD_SD_H

#include "libqm/net/sd_tcp.h"
#include "zoxqm/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the client flavor ready and installs the link validation; every
 * public call runs it first. */
zoxqm_status _zoxqmSecureDaemon_Setup(void);
/* True when the socket's daemon certificate is acceptable for the exact
 * specification `daemonName`: its own entry, else the any-daemon entry; no
 * entry refuses, an entry without a certificate accepts, a pinned one must
 * equal the peer's certificate. */
zoxqm_bool _zoxqmSecureDaemon_checkCert(const char* daemonName, _zoxqmTcpSocket s);
/* The link validation: other specifications than "ssl:" pass; an "ssl:"
 * link passes the pin check (else ZOXQM_NOT_PERMITTED, with no token byte
 * written) and then has its held token written. */
zoxqm_status __zoxqmSecureDaemon_Validate(_zoxqmTcpSocket s, const char* daemonName);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQMSD_SD_H */
