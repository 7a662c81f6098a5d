// The SSL roles of the SSL daemons: each registers the SSL socket filter of
// its kind with this process's certificate (PEM data: the certificate and
// its key, encrypted under passPhrase). Every role takes the secure link
// layer's TLS settings (TLS 1.2 at least, its suites and groups); the
// Diffie-Hellman size is accepted for the callers' sake and not used.
//
//   kind 1 HTTPS              server; no client certificate asked for
//   kind 2 routers to routers client and server; the peer's certificate
//                             verified (identity is the router's check)
//   kind 3 daemon to clients  server; a client certificate verified when
//                             one comes, else the client's user name and
//                             password token is read
//
// Called again with another certificate, a role replaces its credential
// for the sockets made afterwards. The statuses are the secure link
// layer's (ZOXQMSSL_*, 0 on success).
#pragma once

#include "zoxqm/types.h"

int registerSslRoleHttps(const void* pem, zoxqm_u32 length, const char* passPhrase);
// Whether the HTTPS role has a certificate (its listeners can be opened).
bool sslRoleHttpsReady();
int registerSslRoleRouters(const void* pem, zoxqm_u32 length, const char* passPhrase,
                           zoxqm_u32 dhSize);
int registerSslRoleDaemonToClients(const void* pem, zoxqm_u32 length, const char* passPhrase,
                                   zoxqm_u32 dhSize);
