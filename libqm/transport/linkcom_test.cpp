// ctest-labels: unit
// The daemon link's records, the negotiation's answering rule, the hex
// address and port texts and the daemon-specification decoders.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libqm/transport/link.h"
#include "qm_test.hpp"

namespace {

constexpr zoxqm_u32 kMax = 0x04000000u;

// Clears the whole struct first, so the alignment fields that no parameter sets are zero and whole
// records can be compared with memcmp.
_zoxqmIPQTransportRec Rec(zoxqm_u32 type, zoxqm_u32 in, zoxqm_u32 out, zoxqm_u16 queues = 1,
                          zoxqm_u32 queueType = 2, zoxqm_u32 flags = 0, zoxqm_u16 limit = 0) {
  _zoxqmIPQTransportRec r;
  std::memset(&r, 0, sizeof r);
  r.msgType = type;
  r.queueType = queueType;
  r.flags = flags;
  r.outboundLimit = limit;
  r.numQueues = queues;
  r.inboundSize = in;
  r.outboundSize = out;
  return r;
}

TEST(LinkRecords, TransportRecordBytesAreBigEndianAtTheirOffsets) {
  // The sizes, flags and limit have uneven bytes, so a field written in the wrong order or at the
  // wrong offset changes the expected list.
  _zoxqmIPQTransportRec r = Rec(2, 0x04000000, 0x01020304, 1, 2, 0xA0B0C0D0, 0x1122);
  // The last byte of the raw tail, which belongs at 28 + 35 = 63, the final byte of the record.
  r.alignment_2[35] = 0x5A;
  zoxqm_u8 b[64];
  _zoxqmLink_EncodeTransport(&r, b);
  const std::vector<zoxqm_u8> head(b, b + 28);
  EXPECT_EQ(head, (std::vector<zoxqm_u8>{0, 0, 0, 2, 0, 0, 0, 2, 0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x22,
                                         0, 1, 0, 0, 0, 0, 4, 0, 0,    0,    1,    2,    3,    4}));
  EXPECT_EQ(b[63], 0x5A);
  // Left uninitialised on purpose of the check below: memcmp covers the whole struct, so a field
  // the decoder skipped would most likely show.
  _zoxqmIPQTransportRec back;
  _zoxqmLink_DecodeTransport(b, &back);
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);

  _zoxqmLnkVersionRec v{0, 4, 1};
  zoxqm_u8 vb[12];
  _zoxqmLink_EncodeVersion(&v, vb);
  EXPECT_EQ(std::vector<zoxqm_u8>(vb, vb + 12),
            (std::vector<zoxqm_u8>{0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}));
}

// Both ends are used from one thread. That works because a 64-byte record fits in the socket's
// buffer, so the write returns before anything reads.
TEST(LinkRecords, InformationMovesOverABareDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  _zoxqmIPQTransportRec r = Rec(3, kMax, 0x100, 1, 2, 5, 6), back;
  ASSERT_TRUE(_zoxqmLink_WriteInformation(sv[0], &r));
  ASSERT_TRUE(_zoxqmLink_ReadInformation(sv[1], &back));
  EXPECT_EQ(std::memcmp(&r, &back, sizeof r), 0);
  // A peer that closes after part of a record gives a failed read.
  zoxqm_u8 part[10] = {};
  ASSERT_EQ(write(sv[0], part, sizeof part), 10);
  // The close must come before the read. With the other end still open, the reader would take the
  // 10 bytes and then block waiting for the remaining 54.
  close(sv[0]);
  EXPECT_FALSE(_zoxqmLink_ReadInformation(sv[1], &back));
  close(sv[1]);
  EXPECT_FALSE(_zoxqmLink_ReadInformation(-1, &back));
}

TEST(LinkHex, AddressesAndPorts) {
  char buf[16];
  EXPECT_STREQ(_zoxqm_IPAddrToHexString(htonl(0x0A000001), buf, sizeof buf), "0A000001");
  EXPECT_STREQ(_zoxqm_IPAddrToHexString(htonl(0xC0A8FE7F), buf, sizeof buf), "C0A8FE7F");
  // A size of 8 is one short, with room for the digits but not for the NUL.
  EXPECT_EQ(_zoxqm_IPAddrToHexString(1, buf, 8), nullptr);
  EXPECT_STREQ(_zoxqm_IPPortToHexString(htons(7500), buf, sizeof buf), "1D4C");
  EXPECT_STREQ(_zoxqm_IPPortToHexString(htons(1), buf, sizeof buf), "0001");
  EXPECT_EQ(_zoxqm_IPPortToHexString(1, buf, 4), nullptr);

  struct AddrCase {
    const char* text;
    zoxqm_u32 host;
  };
  // Short text is a plain number, so "7F" is 0x7F and not a leading byte. Parsing stops at the '.'
  // in "0A000001.U1D4C" and after the eighth digit of "123456789". The last two rows have no
  // leading digit and give the all-ones result.
  const AddrCase addrs[] = {{"0A000001", 0x0A000001},
                            {"c0a8fe7f", 0xC0A8FE7F},
                            {"7F", 0x7F},
                            {"0A000001.U1D4C", 0x0A000001},
                            {"123456789", 0x12345678},
                            {"", 0xFFFFFFFF},
                            {"zz", 0xFFFFFFFF}};
  for (const AddrCase& c : addrs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ntohl(_zoxqm_HexStringToIPAddr(c.text)), c.host);
    EXPECT_EQ(ntohl(_zoxqm_nHexStringToIPAddr(c.text)), c.host);
  }
  EXPECT_EQ(_zoxqm_HexStringToIPAddr(nullptr), 0xFFFFFFFFu);

  struct PortCase {
    const char* text;
    bool ok;
    zoxqm_u16 port;
  };
  // "0000" parses but is refused because its value is zero, while "12345" is read as its first
  // four digits, 0x1234.
  const PortCase ports[] = {{"1D4C", true, 7500},   {"ffff", true, 65535}, {"1", true, 1},
                            {"0000", false, 0},     {"", false, 0},        {"g1", false, 0},
                            {"12345", true, 0x1234}};
  for (const PortCase& c : ports) {
    SCOPED_TRACE(c.text);
    // A marker value: the check below expects it back unchanged from each refused row, which shows
    // that a failure does not write to the port.
    zoxqm_ipport16 p = 0xAAAA;
    EXPECT_EQ(_zoxqm_HexStringToIPPort(c.text, &p) != 0, c.ok);
    EXPECT_EQ(p, c.ok ? htons(c.port) : 0xAAAA);
  }
}

TEST(LinkSpec, IpAddressesAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    zoxqm_u32 host;
  };
  // The refused rows each break one rule: a part over 255, a missing or empty part, text after the
  // fourth part, or more than three digits in a part, as in "0001".
  const Case addrs[] = {{"127.0.0.1", true, 0x7F000001},
                        {"255.255.255.255", true, 0xFFFFFFFF},
                        {"0.0.0.0", true, 0},
                        {"256.0.0.1", false, 0},
                        {"1.2.3", false, 0},
                        {"1.2.3.4.", false, 0},
                        {"1.2.3.4 ", false, 0},
                        {"1..3.4", false, 0},
                        {"0001.2.3.4", false, 0},
                        {"a.b.c.d", false, 0},
                        {"", false, 0}};
  for (const Case& c : addrs) {
    SCOPED_TRACE(c.text);
    zoxqm_ipaddr32 a = 0x5A5A5A5A;
    EXPECT_EQ(_zoxqm_DecodeIpAddr(c.text, &a) != 0, c.ok);
    // For a refused text only the result is checked, so the table's host value in those rows has
    // no meaning.
    if (c.ok) {
      EXPECT_EQ(ntohl(a), c.host);
    }
  }
  zoxqm_ipport16 p = 0;
  EXPECT_TRUE(_zoxqm_DecodeIpPort("7500", &p));
  EXPECT_EQ(ntohs(p), 7500);
  EXPECT_TRUE(_zoxqm_DecodeIpPort("65535", &p));
  EXPECT_EQ(ntohs(p), 65535);
  // A number past 16 bits is refused rather than cut to another port.
  for (const char* bad :
       {"", "-1", "+5", "75a", " 75", "7500 ", "65536", "73036", "99999999999999999999"}) {
    // 73036 is 65536 + 7500, so cutting it to 16 bits would give the valid port 7500. The
    // twenty-digit number would overflow a 32-bit sum, but the decoder gives up as soon as the
    // value passes 65535.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(_zoxqm_DecodeIpPort(bad, &p));
  }
}

TEST(LinkSpec, PortSpecsAndTheirPrefixes) {
  struct Case {
    const char* spec;
    bool ok;
    zoxqm_u32 host;
    zoxqm_u16 port;
  };
  // One character over the 127 allowed for a host. longSpec has to be a named string because the
  // table keeps only its c_str() pointer, which must stay valid through the loop.
  const std::string longHost(128, 'h');
  const std::string longSpec = longHost + ":7500";
  const Case cases[] = {
      {"7500", true, 0, 7500},
      {"127.0.0.1:7500", true, 0x7F000001, 7500},
      {"tcp:7500", true, 0, 7500},
      {"ssl:10.1.2.3:7501", true, 0x0A010203, 7501},
      {"ipc:127.0.0.1:7500", true, 0x7F000001, 7500},
      {":7500", true, 0, 7500},
      {"localhost:7500", true, 0x7F000001, 7500},
      {"7500:", false, 0, 0},
      {"", false, 0, 0},
      {"tcp:", false, 0, 0},
      {"256.1.1.1:7500", false, 0, 0},
      {"no-such-service-zz9", false, 0, 0},
      {longSpec.c_str(), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    zoxqm_ipaddr32 a = 0;
    zoxqm_ipport16 p = 0;
    EXPECT_EQ(_zoxqmLink_MapPort(c.spec, &a, &p) != 0, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ntohl(a), c.host);
    EXPECT_EQ(ntohs(p), c.port);
  }
  zoxqm_ipaddr32 a = 0;
  zoxqm_ipport16 p = 0;
  EXPECT_FALSE(_zoxqmLink_MapPort(nullptr, &a, &p));
}

TEST(LinkSpec, WhatCanNameALocalSocket) {
  struct Case {
    const char* spec;
    bool local;
  };
  // Only the text after the last colon is checked for letters and digits, so "myhost:7500" passes
  // on "7500". "" and "host:" leave nothing to check and pass too. The "tcp:" and "ssl:" prefixes
  // are refused before that check.
  const Case cases[] = {{"7500", true},        {"qmd7500", true},   {"myhost:7500", true},
                        {"ipc:7500", true},    {"", true},          {"host:", true},
                        {"tcp:7500", false},   {"ssl:7500", false}, {"75-00", false},
                        {"host:75.00", false}, {"a/b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(_zoxqmLink_MapLocalPort(c.spec) != 0, c.local);
  }
  EXPECT_FALSE(_zoxqmLink_MapLocalPort(nullptr));
}

}  // namespace
