// Fuzz target of the daemon link's parsers, everything a daemon or a
// configuration hands the client: the first byte picks the parser.
//  0: the bytes are the body of a message read as an init reply; a reply
//     that is accepted must name a session that fits its bound.
//  1: 64 bytes are a transport record; the answer must never ask for more
//     than the largest size, and a reject must never be written.
//  2: the text is a daemon specification and a hex token for the
//     specification, address and port decoders.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/transport/link.h"
#include "libqm/transport/tnet.h"
#include "zoxqm/msg.h"

namespace {

void Reply(const std::uint8_t* data, size_t size) {
  std::vector<std::uint8_t> bytes(size + 8);
  const std::uint32_t len = static_cast<std::uint32_t>(size + 8);
  bytes[0] = static_cast<std::uint8_t>(len >> 24);
  bytes[1] = static_cast<std::uint8_t>(len >> 16);
  bytes[2] = static_cast<std::uint8_t>(len >> 8);
  bytes[3] = static_cast<std::uint8_t>(len);
  const std::uint8_t magic[4] = {0x99, 0x55, 0xEE, 0xAA};
  memcpy(bytes.data() + 4, magic, 4);
  if (size > 0) memcpy(bytes.data() + 8, data, size);
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK) return;
  _zoxqmLinkReply r;
  if (_zoxqmLink_ReadInitReply(m, &r) == ZOXQM_OK) {
    if (strnlen(r.gob, sizeof r.gob) >= sizeof r.gob) abort();
    char session[64];
    _zoxqmLink_SessionName(session, sizeof session, r.ipAddress, 0, r.commId, r.gob);
    if (strlen(session) > ZOXQM_SESSION_NAME_MAX) abort();
  }
  zoxqmMsg_Destroy(m);
}

void Record(const std::uint8_t* data, size_t size) {
  std::uint8_t bytes[64] = {};
  memcpy(bytes, data, size < 64 ? size : 64);
  _zoxqmIPQTransportRec rec;
  _zoxqmLink_DecodeTransport(bytes, &rec);
  const _zoxqmIPQTransportRec in = rec;
  if (_zoxqmIPQ_CheckTransport(&rec) != ZOXQM_OK || rec.msgType == 0) return;
  if (rec.msgType != 1 && rec.msgType != 3) abort();
  if (rec.inboundSize > ZOXQM_LINK_MAX_QUEUE_SIZE || rec.outboundSize > ZOXQM_LINK_MAX_QUEUE_SIZE)
    abort();
  if (rec.flags != in.flags || rec.outboundLimit != in.outboundLimit) abort();
  std::uint8_t out[64];
  _zoxqmLink_EncodeTransport(&rec, out);
  _zoxqmIPQTransportRec back;
  _zoxqmLink_DecodeTransport(out, &back);
  if (memcmp(&back, &rec, sizeof rec) != 0) abort();
}

void Texts(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  zoxqm_ipaddr32 a = 0;
  zoxqm_ipport16 p = 0;
  _zoxqm_DecodeIpAddr(s, &a);
  _zoxqm_DecodeIpPort(s, &p);
  _zoxqmLink_MapLocalPort(s);
  // Host parts would be looked up by name: only texts without one here.
  const char* rest = s;
  if (strncmp(s, "tcp:", 4) == 0 || strncmp(s, "ssl:", 4) == 0 || strncmp(s, "ipc:", 4) == 0)
    rest += 4;
  const char* colon = strchr(rest, ':');
  if (colon == nullptr || colon == rest) _zoxqmLink_MapPort(s, &a, &p);
  const zoxqm_ipaddr32 ip = _zoxqm_HexStringToIPAddr(s);
  char buf[16];
  if (_zoxqm_IPAddrToHexString(ip, buf, sizeof buf) == nullptr || strlen(buf) != 8) abort();
  if (_zoxqm_HexStringToIPPort(s, &p) &&
      (_zoxqm_IPPortToHexString(p, buf, sizeof buf) == nullptr || strlen(buf) != 4))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      Reply(data + 1, size - 1);
      break;
    case 1:
      Record(data + 1, size - 1);
      break;
    default:
      Texts(data + 1, size - 1);
      break;
  }
  return 0;
}
