// The client library's side of daemon-to-client links (filter kind 3): any
// TLS version the policy allows, the daemon's certificate verified (and
// then pinned by the link's validation), and the credential token sent
// after the handshake once the pin check has passed.

#include "libqmsd/sd_tcp_ssl.h"

namespace {

zoxqmSSL_status d2cOnceClient() {
  return __zoxqmSSL_RegisterOnce(ZOXQMTCPSOCKET_GUILD_SSL_D2C, TLS_client_method(), SSL_VERIFY_PEER,
                                 ZOXQM_TRUE);
}

}  // namespace

extern "C" zoxqmSSL_status _zoxqmSSL_RegisterD2C_client(const void* id_data, zoxqm_u32 id_data_size,
                                                        const char* password, _zoxqmSSL_IDType type,
                                                        zoxqm_u32 dh_param_size) {
  return __zoxqmSSL_Register(ZOXQMTCPSOCKET_GUILD_SSL_D2C, d2cOnceClient, id_data, id_data_size,
                             password, type, dh_param_size);
}

extern "C" zoxqmSSL_status _zoxqmSSL_ReadyD2C_client(void) {
  return __zoxqmSSL_Ready(ZOXQMTCPSOCKET_GUILD_SSL_D2C, d2cOnceClient);
}
