// ctest-labels: unit
// PGM packets: the checksum, the options and the NAK list, and the checks a
// received datagram passes, with a table of hostile datagrams that must be
// dropped without touching the source.
#include "qmd/pgm/pgm_packet.h"

#include <gtest/gtest.h>

#include <numeric>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using F = PgmSourceFixture;

std::string bytesOf(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

const zoxqm_u8* u8(const std::string& s) { return reinterpret_cast<const zoxqm_u8*>(s.data()); }

TEST(PgmPacket, ChecksumIsTheOnesComplementSumWithZeroSentAsAllOnes) {
  // The classic example: words 0x0001 0xF203 0xF4F5 0xF6F7 sum to 0xDDF2
  // (big-endian); the checksum is its complement, stored in memory order.
  const std::string words = bytesOf({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7});
  zoxqm_u16 sum = pgmChecksum(words.data(), 8);
  zoxqm_u8 stored[2];
  std::memcpy(stored, &sum, 2);
  EXPECT_EQ(stored[0], 0x22);
  EXPECT_EQ(stored[1], 0x0D);
  // An odd length counts the last byte as the first of a word.
  const std::string odd = bytesOf({0x00, 0x01, 0xF2});
  sum = pgmChecksum(odd.data(), 3);
  std::memcpy(stored, &sum, 2);
  EXPECT_EQ(stored[0], 0x0D);  // ~(0x0001 + 0xF200) = 0x0DFE
  EXPECT_EQ(stored[1], 0xFE);
  // Bytes that sum to 0xFFFF would give 0: sent as 0xFFFF instead.
  const std::string allOnes = bytesOf({0xFF, 0xFF});
  EXPECT_EQ(pgmChecksum(allOnes.data(), 2), 0xFFFF);
}

TEST(PgmPacket, SealedPacketsVerifyIncludingAComputedZero) {
  F f;
  f.start();
  const auto spm = f.time.takeSent().at(0).bytes;
  std::string p = spm;
  ASSERT_TRUE(pgmChecksumMatches(u8(p), static_cast<zoxqm_u32>(p.size())));
  p[20] ^= 0x01;
  EXPECT_FALSE(pgmChecksumMatches(u8(p), static_cast<zoxqm_u32>(p.size())));
  // Find a two-byte value for the SPM's reserved field that makes the
  // computed checksum 0: it must be sent, and verify, as 0xFFFF.
  p = spm;
  for (zoxqm_u32 v = 0; v <= 0xFFFF; ++v) {
    pgmPut16(reinterpret_cast<zoxqm_u8*>(p.data()) + 30, static_cast<zoxqm_u16>(v));
    p[6] = p[7] = 0;
    zoxqm_u32 partial = 0;
    (void)pgmChecksum(p.data(), static_cast<zoxqm_u32>(p.size()), &partial);
    if (partial == 0xFFFF) break;
  }
  pgmSealChecksum(reinterpret_cast<zoxqm_u8*>(p.data()), static_cast<zoxqm_u32>(p.size()));
  EXPECT_EQ(static_cast<zoxqm_u8>(p[6]), 0xFF);
  EXPECT_EQ(static_cast<zoxqm_u8>(p[7]), 0xFF);
  EXPECT_TRUE(pgmChecksumMatches(u8(p), static_cast<zoxqm_u32>(p.size())));
}

TEST(PgmPacket, NakListsRoundTripAtTheirSizes) {
  const struct {
    zoxqm_u32 count;
    size_t length;
    zoxqm_u8 optionBits;
  } cases[] = {{1, 36, 0}, {2, 48, 0x03}, {62, 288, 0x03}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<zoxqm_u32> numbers(c.count);
    std::iota(numbers.begin(), numbers.end(), 1000);
    const std::string nak =
        F::buildNak(pgmMakeTsi(F::kInterface, 5, false), numbers, F::kInterface, F::kGroup);
    EXPECT_EQ(nak.size(), c.length);
    EXPECT_EQ(static_cast<zoxqm_u8>(nak[5]), c.optionBits);
    PgmNakList list;
    ASSERT_TRUE(pgmReadNakList(u8(nak), static_cast<zoxqm_u32>(nak.size()), &list));
    EXPECT_EQ(std::vector<zoxqm_u32>(list.numbers, list.numbers + list.count), numbers);
  }
}

TEST(PgmPacket, OptionWalkStaysInsideThePacket) {
  // Options from offset 24 of a 64-byte data packet; `opts` is what lies
  // there (the rest is zero).
  const struct {
    const char* name;
    std::string opts;
    bool ok;
  } cases[] = {
      {"no OPT_LENGTH first", bytesOf({0x01, 0x04, 0x00, 0x04}), false},
      {"OPT_LENGTH of length 5", bytesOf({0x00, 0x05, 0x00, 0x04}), false},
      {"total of 3", bytesOf({0x00, 0x04, 0x00, 0x03}), false},
      {"total past the packet", bytesOf({0x00, 0x04, 0xFF, 0xFF}), false},
      {"option of length 1", bytesOf({0x00, 0x04, 0x00, 0x08, 0x05, 0x01, 0x00, 0x00}), false},
      {"option of length 255 at the end", bytesOf({0x00, 0x04, 0x00, 0x08, 0x05, 0xFF, 0x00, 0x00}),
       false},
      {"option of length 0 ends the walk",
       bytesOf({0x00, 0x04, 0x00, 0x08, 0x05, 0x00, 0x00, 0x00}), true},
      {"unknown option skipped", bytesOf({0x00, 0x04, 0x00, 0x08, 0x85, 0x04, 0x00, 0x00}), true},
      {"short fragment option", bytesOf({0x00, 0x04, 0x00, 0x0C, 0x81, 0x08, 0, 0, 0, 0, 0, 0}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packet(64, '\0');
    packet.replace(24, c.opts.size(), c.opts);
    PgmParsedOptions o;
    EXPECT_EQ(pgmParseOptions(u8(packet), 64, 24, &o, nullptr) == ZOXQM_OK, c.ok);
  }
  // A NAK list longer than any one packet may carry is refused, not cut.
  std::string packet(36, '\0');
  packet += bytesOf({0x00, 0x04, 0x01, 0x08});                       // total 264: two lists
  packet += bytesOf({0x02, 0xFC, 0, 0}) + std::string(248, '\x01');  // 62 numbers
  packet += bytesOf({0x82, 0x08, 0, 0, 0, 0, 0, 2});                 // one more
  PgmNakList list;
  list.numbers[0] = 1;
  list.count = 1;
  PgmParsedOptions o;
  EXPECT_EQ(pgmParseOptions(u8(packet), static_cast<zoxqm_u32>(packet.size()), 36, &o, &list),
            ZOXQM_CORRUPT_MSG);
  EXPECT_LE(list.count, kPgmNakCapacity);
}

// Hostile datagrams against a source holding entries 1-3: each is dropped
// (with its log line or silently) and changes neither the window nor the
// sessions, and nothing is sent in answer.
TEST(PgmPacket, HostileDatagramsTouchNoSession) {
  F f;
  f.start();
  ASSERT_QM_OK(f.publishSizes({100, 2000}));
  (void)f.time.takeSent();
  const zoxqm_ipaddr32 from = inet_addr("192.0.2.2");
  const std::string goodNak = f.nak({1});
  // Each datagram from a sender of its own: log lines are limited per
  // sender, and every case must show its own.
  zoxqm_u32 senders = 0;
  const auto ip = [&](const std::string& pgm, bool ra = true, zoxqm_u8 protocol = kPgmProtocol) {
    const zoxqm_ipaddr32 sender = htonl(ntohl(inet_addr("198.18.0.1")) + senders++);
    return F::ipv4(pgm, sender, F::kGroup, ra, protocol);
  };
  const auto resealed = [](std::string pgm) {
    pgmSealChecksum(reinterpret_cast<zoxqm_u8*>(pgm.data()), static_cast<zoxqm_u32>(pgm.size()));
    return pgm;
  };
  // A data packet of 64 bytes with options bit set and `opts` at 24.
  const auto withOptions = [&](const std::string& opts) {
    std::string p(64, '\0');
    pgmBuildHeader(reinterpret_cast<zoxqm_u8*>(p.data()), pgmMakeTsi(from, 9, false), F::kPort,
                   PGM_ODATA, 0);
    p[5] = 0x01;
    p.replace(24, opts.size(), opts);
    return resealed(p);
  };
  const auto odata = [&](zoxqm_u16 tsdu, zoxqm_u32 actual) {
    std::string p(kPgmDataHeader + actual, 'x');
    pgmBuildHeader(reinterpret_cast<zoxqm_u8*>(p.data()), pgmMakeTsi(from, 9, false), F::kPort,
                   PGM_ODATA, tsdu);
    return resealed(p);
  };
  struct Case {
    std::string name;
    std::string datagram;
    const char* logged;  // the line it logs, or NULL
  };
  std::vector<Case> cases;
  for (zoxqm_u32 n = 0; n < 36; ++n)
    cases.push_back({"PGM of " + std::to_string(n) + " bytes", ip(goodNak.substr(0, n)),
                     "received malformed packet"});
  std::string ihl15 = ip(goodNak);
  ihl15[0] = 0x4F;
  cases.push_back({"IHL 15 over a short datagram", ihl15.substr(0, 50), "received malformed"});
  cases.push_back({"Router Alert bytes at the end", ip("", false) + bytesOf({0x94, 0x04, 0, 0}),
                   "received malformed"});
  cases.push_back({"protocol 17", ip(goodNak, true, 17), "proto = 17"});
  cases.push_back(
      {"OPT_LENGTH missing", ip(withOptions(bytesOf({0x01, 0x04, 0x00, 0x10}))), nullptr});
  cases.push_back(
      {"OPT_LENGTH of length 5", ip(withOptions(bytesOf({0x00, 0x05, 0x00, 0x08}))), nullptr});
  cases.push_back({"options total 3", ip(withOptions(bytesOf({0x00, 0x04, 0x00, 0x03}))), nullptr});
  cases.push_back(
      {"options total 0xFFFF", ip(withOptions(bytesOf({0x00, 0x04, 0xFF, 0xFF}))), nullptr});
  for (int len : {0, 1, 255}) {
    // OPT_LENGTH, an unknown option, then one of `len` bytes 32-35: the
    // datagram's last bytes. Length 0 ends the walk cleanly.
    std::string q(24, '\0');
    pgmBuildHeader(reinterpret_cast<zoxqm_u8*>(q.data()), pgmMakeTsi(from, 9, false), F::kPort,
                   PGM_ODATA, 0);
    q[5] = 0x01;
    q += bytesOf({0x00, 0x04, 0x00, 0x0C, 0x05, 0x04, 0, 0, 0x06, len, 0, 0});
    cases.push_back(
        {"option of length " + std::to_string(len) + " at the end", ip(resealed(q)), nullptr});
  }
  for (zoxqm_u32 count : {63u, 200u}) {
    // The body's number and `count` more in the list options (one option
    // holds at most 62), built by hand.
    std::vector<zoxqm_u32> numbers(count + 1);
    std::iota(numbers.begin(), numbers.end(), 1);
    std::string p = f.nak({1});
    std::string opts;
    for (zoxqm_u32 at = 1; at <= count; at += 62) {
      const zoxqm_u32 n = std::min<zoxqm_u32>(62, count + 1 - at);
      opts += bytesOf({0x02, static_cast<int>(4 + 4 * n), 0, 0});
      for (zoxqm_u32 i = 0; i < n; ++i) {
        zoxqm_u8 b[4];
        pgmPut32(b, numbers[at + i]);
        opts.append(reinterpret_cast<char*>(b), 4);
      }
    }
    std::string head = bytesOf({0x00, 0x04, 0, 0});
    pgmPut16(reinterpret_cast<zoxqm_u8*>(head.data()) + 2, static_cast<zoxqm_u16>(4 + opts.size()));
    p += head + opts;
    p[5] = 0x03;
    cases.push_back(
        {"NAK list of " + std::to_string(count) + " numbers", ip(resealed(p)), nullptr});
  }
  cases.push_back({"TSDU length one above", ip(odata(41, 40)), nullptr});
  cases.push_back({"TSDU length one below", ip(odata(39, 40)), nullptr});
  for (int type = 0; type < 256; ++type) {
    // An SPM-sized packet of every type from a foreign TSI: whatever it
    // is, it names no source here.
    std::string p(36, '\0');
    pgmBuildHeader(reinterpret_cast<zoxqm_u8*>(p.data()), pgmMakeTsi(from, 9, false), F::kPort,
                   static_cast<zoxqm_u8>(type), 0);
    cases.push_back({"type " + std::to_string(type), ip(resealed(p)), nullptr});
  }
  cases.push_back({"NAK with a foreign source NLA", ip(f.nak({1}, from)), nullptr});
  cases.push_back({"NAK for another group", ip(f.nak({1}, 0, inet_addr("239.9.9.9"))), nullptr});
  std::string zeroSum = odata(40, 40);
  zeroSum[6] = zeroSum[7] = 0;
  cases.push_back({"ODATA with checksum 0", ip(zeroSum), "bad checksum"});
  std::string onesNak = goodNak;
  onesNak[6] = onesNak[7] = static_cast<char>(0xFF);
  cases.push_back({"NAK with checksum 0xFFFF", ip(onesNak), "bad checksum"});

  const size_t sessions = pgmSessionCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    PgmPacket p;
    p.datagram = u8(c.datagram);
    p.length = static_cast<zoxqm_u32>(c.datagram.size());
    if (pgmAcceptDatagram(p.datagram, p.length, inet_addr("192.0.2.99"), &p.received))
      pgmDispatchPacket(p);
    EXPECT_TRUE(f.time.takeSent().empty());
    EXPECT_EQ(f.windowSize(), 3u);
    EXPECT_EQ(pgmSessionCount(), sessions);
    if (c.logged != nullptr) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
  // The valid NAK, and the same with checksum 0 (not verified), are
  // answered: the table above was dropped for what it was, not by accident.
  std::string unchecked = goodNak;
  unchecked[6] = unchecked[7] = 0;
  for (const std::string& nak : {goodNak, unchecked}) {
    f.time.advance(1.5);  // past the hold-off of the previous repair
    (void)f.time.takeSent();
    f.deliver(nak);
    EXPECT_EQ(pgmOfType(f.time.takeSent(), PGM_RDATA).size(), 1u);
  }
}

TEST(PgmPacket, OwnMulticastIsDroppedButOwnNaksAreNot) {
  const zoxqm_ipaddr32 own = inet_addr("192.0.2.1");
  std::string spm(36, '\0');
  pgmBuildHeader(reinterpret_cast<zoxqm_u8*>(spm.data()), pgmMakeTsi(own, 9, false), 0x1234,
                 PGM_SPM, 0);
  std::string nak = spm;
  nak[4] = PGM_NAK;
  PgmReceived r;
  const std::string d1 = F::ipv4(spm, own, F::kGroup, true);
  EXPECT_EQ(pgmParsePacket(u8(d1), static_cast<zoxqm_u32>(d1.size()), own, &r),
            PgmParseResult::OwnEcho);
  const std::string d2 = F::ipv4(nak, own, F::kGroup, true);
  EXPECT_EQ(pgmParsePacket(u8(d2), static_cast<zoxqm_u32>(d2.size()), own, &r),
            PgmParseResult::Accept);
  // A 36-byte packet is taken; the Router Alert option is skipped.
  EXPECT_EQ(r.pgmOffset, 24u);
  EXPECT_EQ(r.pgmLength, 36u);
  EXPECT_EQ(r.type, PGM_NAK);
}

}  // namespace
