/*
 * The SSL socket filter: TLS under the event-driven stream socket, one
 * "flavor" (context, own credential, whether the credential token is
 * exchanged) per SSL filter kind (1 HTTPS, 2 router links, 3 daemon to
 * client).
 *
 * Conventions
 * - The flavors lock guards flavor set-up and credential changes; the
 *   socket's lock guards a socket's SSL state. Handshake steps run as
 *   preempt callbacks with the socket's lock held.
 * - On a connecting socket of a kind that exchanges tokens, the TLS
 *   handshake completes the connection but holds the token: nothing passes
 *   the socket until __zoxqmSSL_ReleaseToken (after the daemon certificate
 *   passed its pin check) writes it. A socket that is closed while held has
 *   sent no token byte.
 * - Tokens, passwords and pass phrases are never traced or logged; held
 *   tokens are wiped when replaced or freed.
 */
#ifndef ZOXQM_LIBQMSD_SD_TCP_SSL_H
#define ZOXQM_LIBQMSD_SD_TCP_SSL_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "libqm/net/sd_tcp.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ZOXQMSSL_OK = 0,
  ZOXQMSSL_NOT_INITIALIZED = 1,
  ZOXQMSSL_INIT_FAILURE = 2,
  ZOXQMSSL_INVALID_ARG = 3,
  ZOXQMSSL_NO_MEMORY = 4,
  ZOXQMSSL_BAD_CERT_FILE = 5,
  ZOXQMSSL_INVALID_CERT = 6,
  ZOXQMSSL_INVALID_KEY = 7,
  ZOXQMSSL_CERT_KEY_MISMATCH = 8
} zoxqmSSL_status;

typedef enum { ZOXQMSSL_ID_USERNAME = 0, ZOXQMSSL_ID_CERT = 1 } _zoxqmSSL_IDType;

/* The longest user name plus password a token carries. */
#define ZOXQMSSL_MAX_CREDENTIAL 252

/* Builds the context of a flavor (called once per kind, flavors lock held). */
typedef zoxqmSSL_status (*_zoxqmSSL_RegisterFunc)(void);

/* Once-only set-up of OpenSSL and the layer; the layer's status. */
zoxqmSSL_status _zoxqmSSL_init(void);
/* Set-up, then `data` (may be NULL) mixed into the random generator; fails
 * with INIT_FAILURE when the generator cannot be seeded from the system. */
zoxqmSSL_status _zoxqmSSL_initialSeed(const void* data, zoxqm_u32 size);
/* Makes the flavor of `ssl_type` ready (register_func the first time) and
 * stores the credential: ZOXQMSSL_ID_USERNAME (id_data a user name or
 * NULL, password may be NULL) or ZOXQMSSL_ID_CERT (id_data PEM text or
 * PKCS#12 bytes of id_data_size, 0 = NUL-terminated text). The previous
 * credential is dropped first. dh_param_size is not used. */
zoxqmSSL_status __zoxqmSSL_Register(_zoxqmTcpSocketGuildingType ssl_type,
                                    _zoxqmSSL_RegisterFunc register_func, const void* id_data,
                                    zoxqm_u32 id_data_size, const char* password,
                                    _zoxqmSSL_IDType type, zoxqm_u32 dh_param_size);
/* Makes the flavor of `ssl_type` ready without touching its credential. */
zoxqmSSL_status __zoxqmSSL_Ready(_zoxqmTcpSocketGuildingType ssl_type,
                                 _zoxqmSSL_RegisterFunc register_func);
/* Registers the filter row of `ssl_type` and builds the flavor's context
 * from `method`, with peer verification `peer_cert_mode` (SSL_VERIFY_*).
 * allow_passwd: the token exchange is part of the handshake. Called from a
 * register function (flavors lock held). */
zoxqmSSL_status __zoxqmSSL_RegisterOnce(_zoxqmTcpSocketGuildingType ssl_type,
                                        const SSL_METHOD* method, int peer_cert_mode,
                                        zoxqm_bool allow_passwd);
/* The context of a ready flavor, or NULL (for a role to load its own
 * certificate). */
SSL_CTX* __zoxqmSSL_GetContext(_zoxqmTcpSocketGuildingType ssl_type);
/* The modern protocol floor, suites and Diffie-Hellman groups every
 * context gets. */
zoxqmSSL_status __zoxqmSSL_applyPolicy(SSL_CTX* ctx);

/* The client's daemon-to-client flavor (kind 3). */
zoxqmSSL_status _zoxqmSSL_RegisterD2C_client(const void* id_data, zoxqm_u32 id_data_size,
                                             const char* password, _zoxqmSSL_IDType type,
                                             zoxqm_u32 dh_param_size);
zoxqmSSL_status _zoxqmSSL_ReadyD2C_client(void);

/* Reads a certificate and its key from PEM text (certificate, key,
 * further chain certificates) or PKCS#12 bytes; chain certificates are
 * added to `ctx` (a temporary context when NULL). size 0: NUL-terminated
 * text. cert/key may be NULL when not wanted. */
zoxqmSSL_status _zoxqmSSL_extractCertAndKey(SSL_CTX* ctx, const void* cert_data,
                                            zoxqm_u32 cert_data_size, const char* passwd,
                                            X509** cert, EVP_PKEY** key);

/* The peer's certificate (the caller frees it). ZOXQM_INVALID_ARG for a
 * socket of another kind or without SSL state; before the handshake ends
 * ZOXQM_NOT_FOUND on a NONBLOCKING socket, else waits up to 60 s
 * (ZOXQM_TIMEOUT). *cert is NULL when the peer presented none. */
zoxqm_status _zoxqmSSL_GetCert(_zoxqmTcpSocket s, X509** cert);
/* The user name and password of the token the peer sent (pointers into the
 * socket's state, valid while the socket lives); both NULL without a
 * usable token. Statuses as _zoxqmSSL_GetCert, waiting for the token. */
zoxqm_status _zoxqmSSL_GetUserNameWithPassword(_zoxqmTcpSocket s, const char** user,
                                               const char** password);
/* Wipes and frees the token the peer sent: the user name and password of
 * _zoxqmSSL_GetUserNameWithPassword are gone (both NULL from then on).
 * For a daemon once it has authenticated the peer. */
void _zoxqmSSL_WipeToken(_zoxqmTcpSocket s);
/* Writes the held token of a connecting socket (within 60 s) and lets data
 * pass. ZOXQM_OK also when nothing is held; ZOXQM_DAEMON_NOT_CONNECTED when
 * the token cannot be written. */
zoxqm_status __zoxqmSSL_ReleaseToken(_zoxqmTcpSocket s);
/* For an accepted socket whose peer has sent nothing at all yet (no byte
 * read into TLS, none waiting on the descriptor): writes `len` plain bytes
 * to it, without waiting, and returns ZOXQM_TRUE. A peer that began its TLS
 * handshake, or any other socket, gets nothing (ZOXQM_FALSE). Checked and
 * written under the socket's lock, so a handshake step cannot come between. */
zoxqm_bool __zoxqmSSL_SendIfPeerSilent(_zoxqmTcpSocket s, const void* bytes, zoxqm_u32 len);

/* Sets the longest wait of the credential queries and the token release
 * on a socket still in its handshake (60 s, the connect limit); returns the
 * previous one. A test seam (not exported from the shared library):
 * programs leave it alone. */
double _zoxqmSSLSeam_SetHandshakeWait(double seconds);

/* OpenSSL's error lines (never secrets) go to the diagnostics log when set. */
void _zoxqmSSL_setVerbose(zoxqm_bool flag);
/* Frees the calling thread's OpenSSL state. */
void _zoxqmSSL_threadCleanUp(void);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQMSD_SD_TCP_SSL_H */
