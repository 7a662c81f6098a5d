// The NGDP packet format: the bytes every daemon puts on the wire.
//
// One UDP datagram carries one NGDP packet: a header of 24 or 32 bytes,
// optionally followed by a payload. All multi-byte fields are big-endian.
// Broadcast packets (types 1, 3, 4, 5) serve multicast networks, point-to-
// point packets (types 6 to 9) daemon-to-daemon unicast. Every daemon that
// speaks NGDP interoperates with every other, so nothing here may change.
//
// This file is pure code: no sockets, no clock, no locks. It encodes and
// decodes headers, builds retransmission requests, encodes the kept-packets
// field, cuts payloads into fragments, and decides what a received datagram
// is (the reception checks and the receive thread's pre-check). The
// handlers that act on the verdicts live beside it.
//
// Addresses (source id, group / destination, the type 3 group slot) are kept
// in network byte order, as in in_addr.s_addr, so that they compare directly
// with socket addresses; every other field is in host order.
#pragma once

#include <cstddef>

#include "zoxqm/types.h"

// --- Constants of the format -------------------------------------------------

constexpr zoxqm_u32 kNgdpMagic = 0x88FA6923u;
constexpr zoxqm_u32 kNgdpShortHeader = 24;    // types 3, 5, 7, 8, 9
constexpr zoxqm_u32 kNgdpLongHeader = 32;     // types 1, 4, 6
constexpr zoxqm_u32 kNgdpMinDatagram = 20;    // anything shorter is ignored
constexpr zoxqm_u32 kNgdpMaxFragment = 1432;  // payload bytes in one packet
constexpr zoxqm_u32 kNgdpBufferSize = kNgdpLongHeader + kNgdpMaxFragment;  // 1464
constexpr zoxqm_u32 kNgdpMaxFragments = 65535;
constexpr zoxqm_u32 kNgdpMaxTotalLength = kNgdpMaxFragments * kNgdpMaxFragment;
constexpr zoxqm_u32 kNgdpMaxRequestBytes = 800;  // 200 sequence numbers
constexpr zoxqm_u32 kNgdpMaxRequestNumbers = kNgdpMaxRequestBytes / 4;
constexpr zoxqm_u16 kNgdpRequestFlag = 0x8000;  // offset 18 of a type 3 request
// Sequence numbers of a session start here; one below means nothing sent.
constexpr zoxqm_u32 kNgdpFirstSequence = 1001;
constexpr zoxqm_u32 kNgdpNothingSent = kNgdpFirstSequence - 1;
// A broadcast session is replaced once its sequence passes this.
constexpr zoxqm_u32 kNgdpRolloverSequence = 0xFEFFFFFFu;

enum NgdpPacketType : zoxqm_u16 {
  NGDP_DATA = 1,
  NGDP_RETRANSMISSION_REQUEST = 3,
  NGDP_NULL_BROADCAST = 4,
  NGDP_TIMED_OUT = 5,
  NGDP_UNICAST_DATA = 6,
  NGDP_ACK_REQUEST = 7,
  NGDP_ACK = 8,
  NGDP_PTP_RETRANSMISSION_REQUEST = 9,
};

// --- The header --------------------------------------------------------------

// A header as values. `field18` is the kept-packets field (types 1, 4, 5),
// the request flag 0x8000 (type 3) or the sender's UDP service port in host
// order (types 6 to 9). `sequence` is the byte count of the list for type 3.
// totalLength, fragmentLength and fragmentIndex belong to types 1 and 6,
// reliability (seconds) to type 4; both sit at offsets 24 to 31.
struct NgdpHeader {
  zoxqm_u32 magic = kNgdpMagic;
  zoxqm_ipaddr32 sourceId = 0;  // network order
  zoxqm_u32 instanceId = 0;
  zoxqm_ipaddr32 group = 0;  // network order: group, destination or slot
  zoxqm_u16 type = 0;
  zoxqm_u16 field18 = 0;
  zoxqm_u32 sequence = 0;
  zoxqm_u32 totalLength = 0;
  zoxqm_u16 fragmentLength = 0;
  zoxqm_u16 fragmentIndex = 0;
  zoxqm_f64 reliability = 0;
};

// 32 for types 1, 4 and 6, else 24 (type 3 without its list).
zoxqm_u32 ngdpHeaderLength(zoxqm_u16 type);

// Writes the header of its type (24 or 32 bytes) to `out`, which must hold
// kNgdpLongHeader bytes; returns the bytes written.
zoxqm_u32 ngdpEncodeHeader(const NgdpHeader& header, zoxqm_u8* out);

// Reads the first 24 bytes, and offsets 24 to 31 as the fields of the type
// when `length` >= 32 (type 4: the reliability; types 1 and 6: total length,
// fragment length and index). `length` must be at least 24.
void ngdpDecodeHeader(const zoxqm_u8* bytes, zoxqm_u32 length, NgdpHeader* header);

// Writes a type 3 request asking for `count` sequence numbers (at most
// kNgdpMaxRequestNumbers) into `out`, which holds kNgdpShortHeader +
// 4 * count bytes; returns its length, or 0 when count is 0 or too large.
zoxqm_u32 ngdpEncodeRequest(zoxqm_ipaddr32 sourceId, zoxqm_u32 instanceId, zoxqm_ipaddr32 slot,
                            const zoxqm_u32* sequences, zoxqm_u32 count, zoxqm_u8* out);

// The i-th sequence number of a type 3 request that passed the reception
// checks.
zoxqm_u32 ngdpRequestSequence(const zoxqm_u8* bytes, zoxqm_u32 i);

// In-place accessors of an encoded header, for packets kept in wire form.
void ngdpSetSequence(zoxqm_u8* header, zoxqm_u32 sequence);
zoxqm_u32 ngdpGetSequence(const zoxqm_u8* header);
void ngdpSetField18(zoxqm_u8* header, zoxqm_u16 value);
zoxqm_u16 ngdpGetFragmentLength(const zoxqm_u8* header);

// --- Kept packets ------------------------------------------------------------

// How far back the sender can still retransmit, for a packet of sequence
// `seq` when `low` is the lowest sequence it retains: 0x4000 when nothing is
// retained (seq < low), 0x4000 | n for n = seq - low + 1 up to 0x3FFF,
// 0x8000 | ceil(n / 1024) up to 0x3FFF thousands, else 0 (unknown).
zoxqm_u16 ngdpEncodeKept(zoxqm_u32 seq, zoxqm_u32 low);

// The count a kept-packets field stands for; false when it says unknown.
bool ngdpDecodeKept(zoxqm_u16 field, zoxqm_u32* count);

// The lowest sequence the sender still retains, from a known count: seq -
// count + 1, never below kNgdpFirstSequence.
zoxqm_u32 ngdpLowestRetained(zoxqm_u32 seq, zoxqm_u32 count);

// --- Fragments ---------------------------------------------------------------

// The number of fragments of a payload: 0 when it travels whole (at most
// 1432 bytes, fragment index 0), else ceil(length / 1432). A payload needing
// more than kNgdpMaxFragments cannot be sent.
zoxqm_u32 ngdpFragmentCount(zoxqm_u32 payloadLength);

// Where fragment `index` (1-based) of a fragmented payload starts, and how
// long it is.
zoxqm_u32 ngdpFragmentOffset(zoxqm_u32 index);
zoxqm_u32 ngdpFragmentLength(zoxqm_u32 payloadLength, zoxqm_u32 index);

// --- Instance ids ------------------------------------------------------------

// A broadcast session's instance id from `value` (the time in seconds, or a
// random number with -reuse-port), one more when it equals `previous` (the
// endpoint's last one). Without reuse port the top bit is cleared; with it
// the id is (value << 16) | 0x80000000 | reusePort (host order).
zoxqm_u32 ngdpBroadcastInstanceId(zoxqm_u32 value, zoxqm_u32 previous, bool reusePort,
                                  zoxqm_u16 reusePortHostOrder);

// A point-to-point session's instance id: the endpoint's creation time, with
// the top bit set under -reuse-port.
zoxqm_u32 ngdpPointToPointInstanceId(zoxqm_u32 seconds, bool reusePort);

// True when the instance id says that several daemons share the sender's
// address, so senders are told apart by their UDP source port too.
inline bool ngdpSharedAddress(zoxqm_u32 instanceId) { return (instanceId & 0x80000000u) != 0; }

// --- Reception ---------------------------------------------------------------

// What the reception checks make of a datagram, in the order they run.
enum NgdpVerdict {
  NGDP_ACCEPT,        // well formed: dispatch on its type
  NGDP_IGNORE_SHORT,  // under 20 bytes: no message, no report
  NGDP_BAD_MAGIC,     // log the malformed line and report NGDP_ERR_UNINTERPRETABLE
  NGDP_IGNORE,        // unknown type, too short for its type, a fragment
                      // longer than the datagram, or a request whose list
                      // does not fit or exceeds 800 bytes: silently dropped
  NGDP_BAD_FRAGMENT,  // a type 1 or 6 packet whose total length, fragment
                      // index or fragment length is out of bounds: drop and
                      // report NGDP_ERR_UNINTERPRETABLE, so no datagram reserves more than
                      // one legal message
};

// Runs the reception checks over `length` bytes and, unless the result is
// NGDP_IGNORE_SHORT, decodes what the checks read into `header` (magic and
// source id at least). For type 4, `*hasReliability` tells whether offsets 24
// to 31 were present (the reliability is adopted only then).
NgdpVerdict ngdpCheckReception(const zoxqm_u8* bytes, zoxqm_u32 length, NgdpHeader* header,
                               bool* hasReliability);

// The malformed-packet log line for a wrong magic, counted and limited per
// sender (input_drops.h).
void ngdpLogMalformed(zoxqm_ipaddr32 sender, zoxqm_ipport16 servicePort, zoxqm_u32 sourceId,
                      zoxqm_u32 magic);

// The receive thread's pre-check. Datagrams shorter than 24 bytes pass
// unchecked with *group 0. Otherwise *group receives the header's group slot
// when it is a class-D address (else 0); under -reuse-port the datagram then
// passes. Else a datagram whose source id is the receiving socket's
// `localAddress` is the daemon's own and is dropped silently, and a source id
// or *sender of 0 or 0xFFFFFFFF is logged ("bad packet from host %s with
// source id %x.") and dropped. True to accept. `port` is the receiving
// service port (network order); addresses are in network order.
bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16 port, zoxqm_ipaddr32* sender,
                     zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress,
                     bool reusePort);

// True for a class-D (multicast) address in network order.
bool ngdpIsClassD(zoxqm_ipaddr32 address);
