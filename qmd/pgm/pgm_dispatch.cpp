// Checks and dispatch of received PGM datagrams.
#include "qmd/pgm/pgm_dispatch.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qmd/log/log_limit.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/pgm/pgm_source.h"

namespace {

// The caller lends the buffer, so the returned text lives as long as the caller's array and can go
// straight into a log argument.
const char* addressText(zoxqm_ipaddr32 a, char (&buffer)[INET_ADDRSTRLEN]) {
  if (inet_ntop(AF_INET, &a, buffer, sizeof buffer) == nullptr) std::strcpy(buffer, "?");
  return buffer;
}

}  // namespace

void pgmLogDrop(zoxqm_ipaddr32 sender, const char* format, ...) {
  static LogLimiter* limits = new LogLimiter();  // lives to the end of the process
  char address[INET_ADDRSTRLEN] = "?";
  (void)inet_ntop(AF_INET, &sender, address, sizeof address);
  char key[32];
  // The key holds the address alone, so every kind of line from one sender draws on one limit. The
  // longest dotted address makes 25 bytes with the terminator, within the 32.
  std::snprintf(key, sizeof key, "PGM from %s", address);
  va_list ap;
  va_start(ap, format);
  (void)limits->vlogAt(LogLimiter::Clock::now(), key, format, ap);
  va_end(ap);
}

bool pgmAcceptDatagram(const zoxqm_u8* datagram, zoxqm_u32 length, zoxqm_ipaddr32 own,
                       PgmReceived* out) {
  switch (pgmParsePacket(datagram, length, own, out)) {
    case PgmParseResult::Accept:
      return true;
    case PgmParseResult::OwnEcho:
      return false;
    case PgmParseResult::Malformed:
      break;
  }
  char address[INET_ADDRSTRLEN];
  // Byte 9 of an IPv4 header is the protocol. Under 20 bytes there is no whole header to read, so
  // the line shows -1 and the raw length.
  const int protocol = length >= 20 ? datagram[9] : -1;
  const long remaining =
      length >= 20 ? static_cast<long>(out->pgmLength) : static_cast<long>(length);
  pgmLogDrop(out->source, "received malformed packet from %s: proto = %d, length = %ld.",
             addressText(out->source, address), protocol, remaining);
  return false;
}

void pgmDispatchPacket(const PgmPacket& p) {
  const PgmReceived& r = p.received;
  if (r.pgmLength < kPgmMinPacket || r.pgmOffset + r.pgmLength > p.length) return;
  const zoxqm_u8* pgm = p.datagram + r.pgmOffset;
  const zoxqm_u32 length = r.pgmLength;
  const zoxqm_u8 type = pgm[4];
  PgmTsi tsi{};
  std::memcpy(tsi.bytes, pgm + 8, 6);
  // A TSI is the six-byte source id at offset 8 plus the source's port. A NAK travels back towards
  // the source with the ports swapped, so there the TSI's port is the destination port at offset
  // 2.
  std::memcpy(tsi.bytes + 6, pgm + (type == PGM_NAK ? 2 : 0), 2);
  PgmParsedOptions options;
  // Holds for a packet without options, where the payload follows the fixed header directly; a
  // TSDU length of 100 then requires a packet of exactly kPgmDataHeader + 100 bytes.
  options.headerLength = kPgmDataHeader;
  const bool data = type == PGM_ODATA || type == PGM_RDATA;
  if (data) {
    if ((pgm[5] & kPgmOptPresent) != 0 &&
        pgmParseOptions(pgm, length, kPgmDataHeader, &options, nullptr) != ZOXQM_OK)
      return;
    // Header, options and payload must make up the packet exactly: a TSDU
    // length that says more than arrived would point past the datagram.
    if (options.headerLength + pgmGet16(pgm + 14) != length) return;
  }
  // A zero checksum field means the sender computed none, which PGM allows except on data. A NAK
  // with zero there passes unchecked, while an ODATA with zero is still verified.
  const bool checked = data || pgm[6] != 0 || pgm[7] != 0;
  if (checked && !pgmChecksumMatches(pgm, length)) {
    char address[INET_ADDRSTRLEN];
    pgmLogDrop(r.source, "discarding packet with bad checksum from %s, length = %ld.",
               addressText(r.source, address), static_cast<long>(length));
    return;
  }
  switch (type) {
    case PGM_SPM:
      pgmHandleSpm(p, tsi);
      return;
    case PGM_ODATA:
    case PGM_RDATA:
      pgmHandleData(p, tsi, options, type == PGM_RDATA);
      return;
    case PGM_NAK: {
      const McastCore& core = mcastCore();
      // The core may leave this callback unset; every port then counts as not managed.
      const bool managed = core.isManagedService != nullptr && core.isManagedService(r.port);
      pgmHandleNak(pgm, length, tsi, r.port, managed);
      return;
    }
    case PGM_NCF:
      pgmHandleNcf(p, tsi);
      return;
    default:
      return;
  }
}
