/*
 * The daemon link's records and helpers, shared by the client side (tnet,
 * link) and the daemons' side of the same connection.
 *
 * Conventions
 * - A connection opens with a 12-byte version record each way, then 64-byte
 *   transport records until one side holds an accept; framed messages
 *   follow. Both records are big-endian on the wire; the structs here hold
 *   host-order values and the read and write calls convert.
 * - Addresses (zoxqm_ipaddr32) and ports (zoxqm_ipport16) are in network
 *   order everywhere, as the socket calls take them.
 * - Every reader takes outside input: it never reads past what it is given
 *   and never allocates from a field's value.
 */
#ifndef LIBQM_TRANSPORT_LINK_H
#define LIBQM_TRANSPORT_LINK_H

#include <stddef.h>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Link protocol version this library speaks; a daemon may also say 3. */
#define ZOXQM_LINK_VERSION 4u
#define ZOXQM_LINK_VERSION_OLD 3u
/* A secure daemon's whole answer to a client that opened its TLS port and
 * said nothing for seconds (a plain "tcp:" client waiting for the daemon's
 * version record): the connection closes after it. */
#define ZOXQM_LINK_VERSION_TLS_ONLY 0x544c5300u /* "TLS\0" */
/* Flag of the client's version record: the daemon specification named no
 * host (a daemon on this machine). */
#define ZOXQM_LINK_FLAG_LOCAL 1u
#define ZOXQM_LINK_VERSION_REC_SIZE 12u
#define ZOXQM_LINK_TRANSPORT_REC_SIZE 64u
/* Largest stream size either side may ask for. */
#define ZOXQM_LINK_MAX_QUEUE_SIZE 0x04000000u

/* Transport record message types. */
#define ZOXQM_LINK_REJECT 0u
#define ZOXQM_LINK_ACCEPT 1u
#define ZOXQM_LINK_OFFER 2u
#define ZOXQM_LINK_COUNTER_OFFER 3u

typedef struct _zoxqmLnkVersionRec {
  zoxqm_u32 zero;    /* always 0 */
  zoxqm_u32 version; /* ZOXQM_LINK_VERSION */
  zoxqm_u32 flags;   /* client to daemon: ZOXQM_LINK_FLAG_LOCAL or 0 */
} _zoxqmLnkVersionRec;

/* ---- Records: bytes ---------------------------------------------------- */

void _zoxqmLink_EncodeVersion(const _zoxqmLnkVersionRec* rec, zoxqm_u8 out[12]);
void _zoxqmLink_DecodeVersion(const zoxqm_u8 in[12], _zoxqmLnkVersionRec* rec);
void _zoxqmLink_EncodeTransport(const _zoxqmIPQTransportRec* rec, zoxqm_u8 out[64]);
void _zoxqmLink_DecodeTransport(const zoxqm_u8 in[64], _zoxqmIPQTransportRec* rec);

/* ---- Records: sockets -------------------------------------------------- */

/* Exactly 12 bytes through the socket layer; the read is true only when all
 * came and `zero` is 0. */
zoxqm_bool _zoxqmLink_ReadVersion(_zoxqmTcpSocket s, _zoxqmLnkVersionRec* rec);
zoxqm_bool _zoxqmLink_WriteVersion(_zoxqmTcpSocket s, const _zoxqmLnkVersionRec* rec);
/* Exactly 64 bytes through the socket layer; true when all moved. */
zoxqm_bool _zoxqmLink_ReadTransport(_zoxqmTcpSocket s, _zoxqmIPQTransportRec* rec);
zoxqm_bool _zoxqmLink_WriteTransport(_zoxqmTcpSocket s, const _zoxqmIPQTransportRec* rec);
/* The same 64 bytes with plain recv/send on a bare descriptor. */
zoxqm_bool _zoxqmLink_ReadInformation(int fd, _zoxqmIPQTransportRec* rec);
zoxqm_bool _zoxqmLink_WriteInformation(int fd, const _zoxqmIPQTransportRec* rec);

/* ---- Hex address and port texts ----------------------------------------- */

/* "%08lX" of the address in host order into buf; returns the text (its last
 * 8 characters), or NULL when size cannot hold 8 characters and the NUL. */
const char* _zoxqm_IPAddrToHexString(zoxqm_ipaddr32 ip, char* buf, size_t size);
/* Up to 8 leading hex digits back to an address in network order; all ones
 * when no digit is there (also for NULL). */
zoxqm_ipaddr32 _zoxqm_nHexStringToIPAddr(const char* token);
zoxqm_ipaddr32 _zoxqm_HexStringToIPAddr(const char* token);
/* "%04lX" of the port's number into buf; its last 4 characters, or NULL
 * when size is below 5. */
const char* _zoxqm_IPPortToHexString(zoxqm_ipport16 port, char* buf, size_t size);
/* Up to 4 leading hex digits; true only for 1..65535 (then *port is set,
 * network order). */
zoxqm_bool _zoxqm_HexStringToIPPort(const char* token, zoxqm_ipport16* port);

/* ---- Daemon specifications ---------------------------------------------- */

/* Longest host part of a daemon specification. */
#define ZOXQM_LINK_MAX_HOST 127u

/* Four decimal parts of at most 255 separated by '.', nothing else. */
zoxqm_bool _zoxqm_DecodeIpAddr(const char* text, zoxqm_ipaddr32* address);
/* A decimal number that is the whole text, cut to 16 bits. */
zoxqm_bool _zoxqm_DecodeIpPort(const char* text, zoxqm_ipport16* port);
/* [host:]port: the host a dotted quad or a name looked up (none: address
 * 0), the port a decimal number or a service of `protocol`. */
zoxqm_bool _zoxqm_DecodePortSpec(const char* spec, zoxqm_ipaddr32* address, zoxqm_ipport16* port,
                                 const char* protocol);
/* Skips a "tcp:", "ssl:" or "ipc:" prefix and decodes the rest for "tcp". */
zoxqm_bool _zoxqmLink_MapPort(const char* spec, zoxqm_ipaddr32* address, zoxqm_ipport16* port);
/* Whether the daemon address text can name a local socket: false for "tcp:" and
 * "ssl:"; else the text after the last ':' is empty or letters and digits. */
zoxqm_bool _zoxqmLink_MapLocalPort(const char* spec);

/* ---- Connection checks -------------------------------------------------- */

/* Runs right after a link's socket connects, before any record moves:
 * (socket, daemon specification); a non-zero result closes the socket and
 * is the attempt's status. Process-wide; NULL removes it. Without one, an
 * "ssl:" link (socket filter kind 3) fails with ZOXQM_NOT_PERMITTED. */
typedef zoxqm_status (*_zoxqmLinkValidateCB)(_zoxqmTcpSocket s, const char* daemon);
void _zoxqmLink_SetValidateCallback(_zoxqmLinkValidateCB callback);
_zoxqmLinkValidateCB _zoxqmLink_GetValidateCallback(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_TRANSPORT_LINK_H */
