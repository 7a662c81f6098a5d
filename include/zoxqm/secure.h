/*
 * Secure daemon links: the credential an application presents on "ssl:"
 * daemon links and the daemon certificates it trusts. These calls live in
 * libzoxqmsd64, which an application links beside libzoxqm64.
 *
 * Conventions: every setting is process-wide and applies to links made
 * afterwards. After the first of these calls, every "ssl:" daemon link
 * needs a pinning entry for its exact specification, or the entry for any
 * daemon: without one the link fails with ZOXQM_NOT_PERMITTED, and no byte
 * of the credential goes out before the daemon's certificate passed that
 * check. Passwords and pass phrases are never logged.
 */
#ifndef ZOXQM_SECURE_H
#define ZOXQM_SECURE_H

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The credential becomes this user name and password (NULL: empty); they
 * may hold 252 bytes together. ZOXQM_INVALID_ARG for a NULL or empty name
 * or one too long. Replaces a certificate credential. */
zoxqm_status zoxqmSecureDaemon_SetUserNameWithPassword(const char* userName, const char* password);
/* The credential becomes a certificate with its private key: PEM text
 * (certificate, key, possibly encrypted with `password`, then chain
 * certificates). See zoxqmSecureDaemon_SetUserCertWithKeyBin. */
zoxqm_status zoxqmSecureDaemon_SetUserCertWithKey(const char* userCertWithKey,
                                                  const char* password);
/* As above from PEM text or PKCS#12 bytes of `size` bytes. Statuses:
 * ZOXQM_INVALID_ARG (no data, a refused certificate), ZOXQM_INVALID_FILE
 * (neither format, or a wrong pass phrase), ZOXQM_ARG_CONFLICT (the key is
 * not the certificate's), ZOXQM_NOT_PERMITTED (a refused key). A failure
 * leaves no credential. */
zoxqm_status zoxqmSecureDaemon_SetUserCertWithKeyBin(const void* userPKCS12, zoxqm_u32 size,
                                                     const char* password);
/* Pins the PEM certificate `daemonCert` for the daemon specification
 * `daemonName` (beginning "ssl:", compared exactly; NULL: every daemon
 * without its own entry). A NULL certificate accepts any certificate for
 * that entry, which is logged once per process. ZOXQM_INVALID_ARG for a
 * name not beginning "ssl:", ZOXQM_INVALID_FILE for text that is not a
 * certificate. */
zoxqm_status zoxqmSecureDaemon_SetDaemonCert(const char* daemonName, const char* daemonCert);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_SECURE_H */
