// PGM packets as the daemons send and accept them: the common header, the
// bodies of SPM, ODATA, RDATA, NAK and NCF, the options OPT_LENGTH,
// OPT_FRAGMENT and OPT_NAK_LIST, the checksum and the first checks of a
// received IPv4 datagram (raw IP protocol 113).
//
// Nothing here keeps state or touches a socket: builders write into the
// caller's bytes and parsers read a datagram the caller owns. Every parser
// stays inside the length it is given; a packet whose lengths disagree is
// refused rather than read past. All integers on the wire are big-endian;
// ports and addresses are handed in and out in network order.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

enum PgmType : zoxqm_u8 {
  PGM_SPM = 0,
  PGM_ODATA = 4,
  PGM_RDATA = 5,
  PGM_NAK = 8,
  PGM_NCF = 10,
};

constexpr zoxqm_u8 kPgmProtocol = 113;
constexpr zoxqm_u32 kPgmHeaderLength = 16;
// The shortest packet accepted, and the fixed size of an SPM and of a NAK
// or NCF without options.
constexpr zoxqm_u32 kPgmMinPacket = 36;
constexpr zoxqm_u32 kPgmDataHeader = 24;      // header and ODATA/RDATA body
constexpr zoxqm_u32 kPgmFragmentHeader = 44;  // ... with OPT_LENGTH and OPT_FRAGMENT
// A batch of messages fills at most this much of one ODATA; a longer
// message travels in fragments of kPgmFragmentSize.
constexpr zoxqm_u32 kPgmBatchLimit = 1444;
constexpr zoxqm_u32 kPgmFragmentSize = 1424;
constexpr zoxqm_u32 kPgmMaxPacket = kPgmDataHeader + kPgmBatchLimit;  // 1468
// A received datagram: IPv4 header (20), Router Alert (4), PGM.
constexpr zoxqm_u32 kPgmReceiveBuffer = 1492;
// Sequence numbers one NAK or NCF carries at most: one in the body and up
// to 61 in its OPT_NAK_LIST. A received list may hold 62 (a length of 252).
constexpr zoxqm_u32 kPgmNakNumbersSent = 62;
constexpr zoxqm_u32 kPgmNakListMax = 62;
constexpr zoxqm_u32 kPgmNakCapacity = kPgmNakListMax + 1;

// Header option bits.
constexpr zoxqm_u8 kPgmOptPresent = 0x01;
constexpr zoxqm_u8 kPgmOptNetSignificant = 0x02;
// Option types (low seven bits) and the end-of-options bit.
constexpr zoxqm_u8 kPgmOptLength = 0x00;
constexpr zoxqm_u8 kPgmOptFragment = 0x01;
constexpr zoxqm_u8 kPgmOptNakList = 0x02;
constexpr zoxqm_u8 kPgmOptEnd = 0x80;

// The transport session identifier: interface address (4 bytes, network
// order), start second (little-endian, top bit of byte 7 replaced by the
// per-address flag). Bytes 0-5 travel as the GSI, 6-7 as the source port.
struct PgmTsi {
  zoxqm_u8 bytes[8];
};

// The TSI of a source on `interfaceAddress` started at `startSecond`.
PgmTsi pgmMakeTsi(zoxqm_ipaddr32 interfaceAddress, zoxqm_u32 startSecond, bool perAddressFlag);
// The TSI's bytes as one value (memory order), for keys and comparisons.
zoxqm_u64 pgmTsiValue(const PgmTsi& tsi);
// Bytes 6-7 of the TSI as a port in network order.
zoxqm_ipport16 pgmTsiPort(const PgmTsi& tsi);

// What pgmBuildOptions writes.
struct PgmOptions {
  const zoxqm_u32* nakList = nullptr;  // the numbers after the body's first
  zoxqm_u32 nakCount = 0;              // 0 to kPgmNakNumbersSent - 1
  bool fragment = false;
  zoxqm_u32 firstSequence = 0;
  zoxqm_u32 fragmentOffset = 0;
  zoxqm_u32 totalLength = 0;
};

// What pgmParseOptions read.
struct PgmParsedOptions {
  zoxqm_u32 headerLength = 0;  // options' offset plus their total length
  bool fragment = false;
  zoxqm_u32 firstSequence = 0;
  zoxqm_u32 fragmentOffset = 0;
  zoxqm_u32 totalLength = 0;
};

// The sequence numbers of a NAK or NCF.
struct PgmNakList {
  zoxqm_u32 numbers[kPgmNakCapacity];
  zoxqm_u32 count = 0;
};

// The checksum of `length` bytes: the complement of their 16-bit
// ones-complement sum in memory order, 0xFFFF in place of 0. `partial`
// (may be NULL) receives the folded sum.
zoxqm_u16 pgmChecksum(const void* bytes, zoxqm_u32 length, zoxqm_u32* partial = nullptr);
// Computes the checksum of the finished packet (field zeroed first) and
// stores it in memory order at offset 6.
void pgmSealChecksum(zoxqm_u8* packet, zoxqm_u32 length);
// The same for a packet in two parts, `header` (of an even length, so
// that the payload's words keep their places in the sum) and `payload`;
// the checksum goes into the header.
void pgmSealChecksumParts(zoxqm_u8* header, zoxqm_u32 headerLength, const zoxqm_u8* payload,
                          zoxqm_u32 payloadLength);
// True when the stored checksum matches the one computed over the packet.
bool pgmChecksumMatches(const zoxqm_u8* packet, zoxqm_u32 length);

// Writes the 16-byte common header of a packet of the session with TSI
// `tsi` on service port `port`: a NAK swaps the two ports. Options 0,
// checksum 0.
void pgmBuildHeader(zoxqm_u8* header, const PgmTsi& tsi, zoxqm_ipport16 port, zoxqm_u8 type,
                    zoxqm_u16 tsduLength);
// Writes OPT_LENGTH at `offset`, then OPT_NAK_LIST and/or OPT_FRAGMENT,
// marks the last with the end bit and sets the header's option bits.
// Returns the offset behind the options. The caller's buffer holds them.
zoxqm_u32 pgmBuildOptions(zoxqm_u8* packet, const PgmOptions& options, zoxqm_u32 offset);

// Reads the options of a `length`-byte packet from `offset`. NAK list
// numbers are appended to `list` (may be NULL). ZOXQM_CORRUPT_MSG when the
// first option is not OPT_LENGTH of length 4, when the total is 3 or less
// or runs past the packet, when an option runs past the total or has a
// length of 1 to 3, or when a NAK list holds more than kPgmNakListMax
// numbers.
ZOXQM_NODISCARD zoxqm_status pgmParseOptions(const zoxqm_u8* packet, zoxqm_u32 length,
                                             zoxqm_u32 offset, PgmParsedOptions* result,
                                             PgmNakList* list);
// The numbers of a NAK or NCF of `length` bytes (at least 36): the body's
// first, then its OPT_NAK_LIST. False when the options are corrupt.
bool pgmReadNakList(const zoxqm_u8* packet, zoxqm_u32 length, PgmNakList* list);

// A received IPv4 datagram after the first checks.
struct PgmReceived {
  zoxqm_u32 pgmOffset = 0;  // the PGM header in the datagram
  zoxqm_u32 pgmLength = 0;
  zoxqm_u8 type = 0;
  zoxqm_ipport16 port = 0;         // a NAK's source port, else destination port
  zoxqm_ipaddr32 source = 0;       // IP source
  zoxqm_ipaddr32 destination = 0;  // a NAK's group NLA, else IP destination
  zoxqm_ipaddr32 ipDestination = 0;
};

// Why a datagram did not pass.
enum class PgmParseResult {
  Accept,
  Malformed,  // not protocol 113, or shorter than 36 bytes of PGM: logged
  OwnEcho,    // our own multicast come back: silent
};

// The first checks of a received `length`-byte IPv4 datagram. `own` is the
// daemon's default interface address (network order).
PgmParseResult pgmParsePacket(const zoxqm_u8* datagram, zoxqm_u32 length, zoxqm_ipaddr32 own,
                              PgmReceived* out);

// Big-endian reads and writes of the packet fields.
zoxqm_u16 pgmGet16(const zoxqm_u8* p);
zoxqm_u32 pgmGet32(const zoxqm_u8* p);
void pgmPut16(zoxqm_u8* p, zoxqm_u16 v);
void pgmPut32(zoxqm_u8* p, zoxqm_u32 v);
