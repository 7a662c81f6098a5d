// Received PGM datagrams: the first checks with their log lines, then the
// checks of lengths and checksum, and dispatch by type to the source's NAK
// handling or the receiving side.
#pragma once

#include "libqm/containers/buffer.h"
#include "qmd/pgm/pgm_packet.h"

// A datagram that passed pgmAcceptDatagram.
struct PgmPacket {
  _zoxqmBuffer buffer = nullptr;  // holding the datagram (may be NULL in tests);
                                  // handlers retain what they keep
  const zoxqm_u8* datagram = nullptr;
  zoxqm_u32 length = 0;  // the whole datagram
  PgmReceived received;
  zoxqm_f64 now = 0;  // monotonic arrival time
};

// pgmParsePacket with its log line: a malformed datagram logs "received
// malformed packet from %s: proto = %d, length = %ld." (at a bounded rate
// per sender); our own multicast coming back is dropped silently. True to
// go on with pgmDispatchPacket.
bool pgmAcceptDatagram(const zoxqm_u8* datagram, zoxqm_u32 length, zoxqm_ipaddr32 own,
                       PgmReceived* out);

// Checks and hands on one accepted datagram. Dropped silently: a data
// packet whose header, options and TSDU length do not add up to its
// length, corrupt options. Dropped with "discarding packet with bad
// checksum from %s, length = %ld.": ODATA or RDATA whose checksum does not
// match, or an SPM, NAK or NCF whose non-zero checksum does not. Other
// types are ignored.
void pgmDispatchPacket(const PgmPacket& packet);

// A line about outside input from `sender`, at a bounded rate per sender.
void pgmLogDrop(zoxqm_ipaddr32 sender, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The receiving side's handlers (pgm_receiver.h): an SPM, ODATA or RDATA
// (`repair`), and an NCF.
void pgmHandleSpm(const PgmPacket& packet, const PgmTsi& tsi);
void pgmHandleData(const PgmPacket& packet, const PgmTsi& tsi, const PgmParsedOptions& options,
                   bool repair);
void pgmHandleNcf(const PgmPacket& packet, const PgmTsi& tsi);
