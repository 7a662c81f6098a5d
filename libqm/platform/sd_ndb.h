/*
 * Host, network and service names.
 *
 * Conventions: every call returns ZOXQM_TRUE on success and ZOXQM_FALSE
 * otherwise, leaving its output untouched on failure. Addresses and ports
 * come back in network byte order. Safe from any thread; look-ups may block
 * on the resolver.
 */
#ifndef ZOXQM_LIBQM_SD_NDB_H
#define ZOXQM_LIBQM_SD_NDB_H

#include <stddef.h>

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest service name looked up. */
#define ZOXQM_SERVICE_NAME_MAX 512

/* This machine's host name, NUL-terminated within `limit` bytes. */
zoxqm_bool _zoxqm_GetHostName(char* buf, size_t limit);

/* The first IPv4 address the resolver gives for `name`. */
zoxqm_bool _zoxqm_GetHostByName(const char* name, zoxqm_ipaddr32* out);

/* The name of an IPv4 address by reverse look-up (the numeric form when the
 * address has no name), NUL-terminated within `limit` bytes. */
zoxqm_bool _zoxqm_GetHostByAddr(zoxqm_ipaddr32 addr, char* buf, size_t limit);

/* The network number of a network name (false when unknown or 0). */
zoxqm_bool _zoxqm_GetNetByName(const char* name, zoxqm_ipaddr32* out);

/* The port of a service for a protocol ("udp", "tcp"); names longer than
 * ZOXQM_SERVICE_NAME_MAX are refused without a look-up. */
zoxqm_bool _zoxqm_GetServiceByName(const char* serviceName, const char* serviceType,
                                   zoxqm_ipport16* out);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_NDB_H */
