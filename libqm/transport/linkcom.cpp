// The daemon link's fixed records (version and transport) and the hex
// texts of addresses and ports that session and inbox names carry.
//
// Records are converted field by field between host-order structs and
// big-endian bytes, so nothing depends on struct layout or padding. The
// socket forms move exactly the record's size or report failure: a short
// read is a broken handshake, never a partly filled record.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "libqm/transport/link.h"

namespace {

// The most significant byte goes first whatever the host's byte order, because the shifts work on
// the value and not on its memory: 0x01020304 is stored as 01 02 03 04.
void Put32(zoxqm_u8* p, zoxqm_u32 v) {
  p[0] = static_cast<zoxqm_u8>(v >> 24);
  p[1] = static_cast<zoxqm_u8>(v >> 16);
  p[2] = static_cast<zoxqm_u8>(v >> 8);
  p[3] = static_cast<zoxqm_u8>(v);
}
void Put16(zoxqm_u8* p, zoxqm_u16 v) {
  p[0] = static_cast<zoxqm_u8>(v >> 8);
  p[1] = static_cast<zoxqm_u8>(v);
}
zoxqm_u32 Get32(const zoxqm_u8* p) {
  // Each byte is widened to unsigned before its shift. Left as a promoted int, a first byte of
  // 0x80 or more shifted by 24 would run into the sign bit.
  return (static_cast<zoxqm_u32>(p[0]) << 24) | (static_cast<zoxqm_u32>(p[1]) << 16) |
         (static_cast<zoxqm_u32>(p[2]) << 8) | static_cast<zoxqm_u32>(p[3]);
}
zoxqm_u16 Get16(const zoxqm_u8* p) { return static_cast<zoxqm_u16>((p[0] << 8) | p[1]); }

// Moves exactly len bytes through the socket layer (the link's socket is
// synchronous during the handshake, so one call moves all or fails).
bool RecvAll(_zoxqmTcpSocket s, zoxqm_u8* buf, zoxqm_u32 len) {
  zoxqm_u32 got = 0;
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Recv(s, reinterpret_cast<char*>(buf), len, &got);
  // The count is checked beside the status, so a call that reports success after moving fewer
  // bytes still counts as a failure.
  return e == ZOXQMTCPSOCKET_OK && got == len;
}
bool SendAll(_zoxqmTcpSocket s, const zoxqm_u8* buf, zoxqm_u32 len) {
  zoxqm_u32 sent = 0;
  const _zoxqmTcpSocketError e =
      _zoxqmTcpSocket_Send(s, reinterpret_cast<const char*>(buf), len, &sent);
  return e == ZOXQMTCPSOCKET_OK && sent == len;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The terminating NUL also ends up here, which is what stops ParseHex at the end of a short
  // token.
  return -1;
}

// Up to `max` leading hex digits; false when there is none.
bool ParseHex(const char* token, int max, zoxqm_u32* out) {
  if (token == nullptr) return false;
  zoxqm_u32 v = 0;
  int n = 0;
  // Stops at the first character that is not a hex digit, so text after the number is ignored.
  // Callers pass a max of 8 or 4, and eight digits of four bits just fill v without pushing any
  // out.
  for (; n < max; ++n) {
    const int d = HexDigit(token[n]);
    if (d < 0) break;
    v = (v << 4) | static_cast<zoxqm_u32>(d);
  }
  *out = v;
  return n > 0;
}

// One value for the whole process, null until a callback is set. It is read and written only
// through the atomic accessors at the end of the file.
_zoxqmLinkValidateCB g_validate = nullptr;

}  // namespace

extern "C" {

void _zoxqmLink_EncodeVersion(const _zoxqmLnkVersionRec* rec, zoxqm_u8 out[12]) {
  Put32(out, rec->zero);
  Put32(out + 4, rec->version);
  Put32(out + 8, rec->flags);
}

void _zoxqmLink_DecodeVersion(const zoxqm_u8 in[12], _zoxqmLnkVersionRec* rec) {
  rec->zero = Get32(in);
  rec->version = Get32(in + 4);
  rec->flags = Get32(in + 8);
}

// The offsets here and in _zoxqmLink_DecodeTransport must stay in step: words at 0, 4 and 8,
// halves at 12 and 14, words at 16, 20 and 24, then 36 raw bytes from 28. As 28 + 36 is 64, every
// output byte is written and no stack contents go out with the record.
void _zoxqmLink_EncodeTransport(const _zoxqmIPQTransportRec* rec, zoxqm_u8 out[64]) {
  Put32(out, rec->msgType);
  Put32(out + 4, rec->queueType);
  Put32(out + 8, rec->flags);
  Put16(out + 12, rec->outboundLimit);
  Put16(out + 14, rec->numQueues);
  Put32(out + 16, rec->alignment_1);
  Put32(out + 20, rec->inboundSize);
  Put32(out + 24, rec->outboundSize);
  std::memcpy(out + 28, rec->alignment_2, 36);
}

void _zoxqmLink_DecodeTransport(const zoxqm_u8 in[64], _zoxqmIPQTransportRec* rec) {
  rec->msgType = Get32(in);
  rec->queueType = Get32(in + 4);
  rec->flags = Get32(in + 8);
  rec->outboundLimit = Get16(in + 12);
  rec->numQueues = Get16(in + 14);
  rec->alignment_1 = Get32(in + 16);
  rec->inboundSize = Get32(in + 20);
  rec->outboundSize = Get32(in + 24);
  std::memcpy(rec->alignment_2, in + 28, 36);
}

zoxqm_bool _zoxqmLink_ReadVersion(_zoxqmTcpSocket s, _zoxqmLnkVersionRec* rec) {
  if (s == nullptr || rec == nullptr) return ZOXQM_FALSE;
  zoxqm_u8 b[ZOXQM_LINK_VERSION_REC_SIZE];
  if (!RecvAll(s, b, sizeof b)) return ZOXQM_FALSE;
  _zoxqmLink_DecodeVersion(b, rec);
  // rec is already filled here even when a nonzero first word makes the result false, so the
  // result decides whether its contents count.
  return rec->zero == 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_bool _zoxqmLink_WriteVersion(_zoxqmTcpSocket s, const _zoxqmLnkVersionRec* rec) {
  if (s == nullptr || rec == nullptr) return ZOXQM_FALSE;
  zoxqm_u8 b[ZOXQM_LINK_VERSION_REC_SIZE];
  _zoxqmLink_EncodeVersion(rec, b);
  return SendAll(s, b, sizeof b) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_bool _zoxqmLink_ReadTransport(_zoxqmTcpSocket s, _zoxqmIPQTransportRec* rec) {
  if (s == nullptr || rec == nullptr) return ZOXQM_FALSE;
  zoxqm_u8 b[ZOXQM_LINK_TRANSPORT_REC_SIZE];
  if (!RecvAll(s, b, sizeof b)) return ZOXQM_FALSE;
  _zoxqmLink_DecodeTransport(b, rec);
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmLink_WriteTransport(_zoxqmTcpSocket s, const _zoxqmIPQTransportRec* rec) {
  if (s == nullptr || rec == nullptr) return ZOXQM_FALSE;
  zoxqm_u8 b[ZOXQM_LINK_TRANSPORT_REC_SIZE];
  _zoxqmLink_EncodeTransport(rec, b);
  return SendAll(s, b, sizeof b) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_bool _zoxqmLink_ReadInformation(int fd, _zoxqmIPQTransportRec* rec) {
  if (fd < 0 || rec == nullptr) return ZOXQM_FALSE;
  zoxqm_u8 b[ZOXQM_LINK_TRANSPORT_REC_SIZE];
  size_t have = 0;
  // A stream may deliver the 64 bytes in pieces, say 10 and then 54, so each pass asks only for
  // what is still to come.
  while (have < sizeof b) {
    const ssize_t n = recv(fd, b + have, sizeof b - have, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before the record was complete. rec is written only after the
    // loop, so a failed read leaves it as it was.
    if (n <= 0) return ZOXQM_FALSE;
    have += static_cast<size_t>(n);
  }
  _zoxqmLink_DecodeTransport(b, rec);
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmLink_WriteInformation(int fd, const _zoxqmIPQTransportRec* rec) {
  if (fd < 0 || rec == nullptr) return ZOXQM_FALSE;
  zoxqm_u8 b[ZOXQM_LINK_TRANSPORT_REC_SIZE];
  _zoxqmLink_EncodeTransport(rec, b);
  size_t done = 0;
  while (done < sizeof b) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = send(fd, b + done, sizeof b - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ZOXQM_FALSE;
    done += static_cast<size_t>(n);
  }
  return ZOXQM_TRUE;
}

const char* _zoxqm_IPAddrToHexString(zoxqm_ipaddr32 ip, char* buf, size_t size) {
  // Eight digits and the terminating NUL need nine bytes.
  if (buf == nullptr || size < 9) return nullptr;
  snprintf(buf, size, "%08lX", static_cast<unsigned long>(ntohl(ip)));
  return buf;
}

zoxqm_ipaddr32 _zoxqm_nHexStringToIPAddr(const char* token) {
  zoxqm_u32 v = 0;
  // All ones marks a token without a leading hex digit. It needs no htonl, being the same in
  // either byte order.
  if (!ParseHex(token, 8, &v)) return 0xFFFFFFFFu;
  return htonl(v);
}

zoxqm_ipaddr32 _zoxqm_HexStringToIPAddr(const char* token) {
  return _zoxqm_nHexStringToIPAddr(token);
}

const char* _zoxqm_IPPortToHexString(zoxqm_ipport16 port, char* buf, size_t size) {
  // Four digits and the terminating NUL need five bytes; port 7500 gives "1D4C".
  if (buf == nullptr || size < 5) return nullptr;
  snprintf(buf, size, "%04lX", static_cast<unsigned long>(ntohs(port)));
  return buf;
}

zoxqm_bool _zoxqm_HexStringToIPPort(const char* token, zoxqm_ipport16* port) {
  zoxqm_u32 v = 0;
  // Port 0 is refused like unreadable text, and *port is left alone on each failure. Only four
  // digits are read, so "12345" gives 0x1234.
  if (port == nullptr || !ParseHex(token, 4, &v) || v == 0) return ZOXQM_FALSE;
  *port = htons(static_cast<zoxqm_u16>(v));
  return ZOXQM_TRUE;
}

void _zoxqmLink_SetValidateCallback(_zoxqmLinkValidateCB callback) {
  // The release store pairs with the acquire load in the getter: a thread that sees the new
  // callback also sees whatever the setting thread wrote before installing it.
  __atomic_store_n(&g_validate, callback, __ATOMIC_RELEASE);
}

_zoxqmLinkValidateCB _zoxqmLink_GetValidateCallback(void) {
  return __atomic_load_n(&g_validate, __ATOMIC_ACQUIRE);
}

}  // extern "C"
