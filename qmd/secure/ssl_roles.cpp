/*
 * Ties three socket kinds to the secure link layer. Each register function passes the certificate
 * data together with a once-function for the same kind, which supplies the TLS method and the peer
 * verification mode. The contexts are held by that layer and fetched by kind.
 */
#include "qmd/secure/ssl_roles.h"

#include <openssl/ssl.h>

#include "libqmsd/sd_tcp_ssl.h"

namespace {

zoxqmSSL_status httpsOnce() {
  return __zoxqmSSL_RegisterOnce(ZOXQMTCPSOCKET_GUILD_SSL_WEB, TLS_server_method(), SSL_VERIFY_NONE,
                                 ZOXQM_FALSE);
}

// TLS_method can take either side of a handshake, where the other two roles use the server-only
// method.
zoxqmSSL_status routersOnce() {
  return __zoxqmSSL_RegisterOnce(ZOXQMTCPSOCKET_GUILD_SSL_D2D, TLS_method(), SSL_VERIFY_PEER,
                                 ZOXQM_FALSE);
}

// SSL_VERIFY_PEER without FAIL_IF_NO_PEER_CERT: a client without a
// certificate goes on to the password token.
zoxqmSSL_status daemonToClientsOnce() {
  return __zoxqmSSL_RegisterOnce(ZOXQMTCPSOCKET_GUILD_SSL_D2C, TLS_server_method(), SSL_VERIFY_PEER,
                                 ZOXQM_TRUE);
}

}  // namespace

int registerSslRoleHttps(const void* pem, zoxqm_u32 length, const char* passPhrase) {
  const zoxqmSSL_status st = __zoxqmSSL_Register(ZOXQMTCPSOCKET_GUILD_SSL_WEB, httpsOnce, pem,
                                                 length, passPhrase, ZOXQMSSL_ID_CERT, 768);
  // Browsers get the library's usual interoperability work-arounds.
  SSL_CTX* ctx = st == ZOXQMSSL_OK ? __zoxqmSSL_GetContext(ZOXQMTCPSOCKET_GUILD_SSL_WEB) : nullptr;
  // Set on the context, the options are inherited by SSL objects created from it later. A failed
  // registration leaves ctx null, and its status is still what the caller gets.
  if (ctx != nullptr) SSL_CTX_set_options(ctx, SSL_OP_ALL);
  return st;
}

bool sslRoleHttpsReady() { return __zoxqmSSL_GetContext(ZOXQMTCPSOCKET_GUILD_SSL_WEB) != nullptr; }

int registerSslRoleRouters(const void* pem, zoxqm_u32 length, const char* passPhrase,
                           zoxqm_u32 dhSize) {
  return __zoxqmSSL_Register(ZOXQMTCPSOCKET_GUILD_SSL_D2D, routersOnce, pem, length, passPhrase,
                             ZOXQMSSL_ID_CERT, dhSize);
}

int registerSslRoleDaemonToClients(const void* pem, zoxqm_u32 length, const char* passPhrase,
                                   zoxqm_u32 dhSize) {
  return __zoxqmSSL_Register(ZOXQMTCPSOCKET_GUILD_SSL_D2C, daemonToClientsOnce, pem, length,
                             passPhrase, ZOXQMSSL_ID_CERT, dhSize);
}
