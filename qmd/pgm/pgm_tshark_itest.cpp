// ctest-labels: integration
// ctest-timeout: 600
// The packets the PGM engine writes, read back by tshark's PGM dissector:
// every row must decode without warnings and with a good checksum, and the
// fields tshark reads must be the ones the engine meant. One corrupted row
// must be reported bad. The packets come from a source in virtual time,
// put in a capture of raw IPv4 (link type 101) with the IPv4 header the
// kernel would add (and the Router Alert option for all but ODATA).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using F = PgmSourceFixture;
using qmtest::ProgramResult;

// The checksum status shows with the checksum's own value before it
// ("10,1"): the status is the last value.
std::string lastValue(const std::string& cell) {
  const size_t comma = cell.rfind(',');
  return comma == std::string::npos ? cell : cell.substr(comma + 1);
}

bool haveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

// The processor time a process has used (user and system, in ticks); -1
// once it is gone.
long processorTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The fields after the command name, which may hold spaces: state is
  // the third field, utime the fourteenth and stime the fifteenth.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// tshark run to its end. It loads every dissector before it reads a
// packet, which a loaded machine makes take tens of seconds: the wait goes
// on while tshark keeps using processor time, and gives up (status -1)
// only once it has used none for a minute.
ProgramResult runTshark(const std::vector<std::string>& argv) {
  qmtest::ChildProcess child(argv);
  child.closeStdin();
  ProgramResult r;
  long used = -2;
  while ((r.status = child.wait(60)) == -1) {
    const long now = processorTicks(child.pid());
    if (now == used) break;
    used = now;
  }
  r.out = child.restOfOutput();
  r.err = child.errorOutput();
  return r;
}

struct Row {
  std::string name;
  PgmSent packet;
  // Expected tshark fields, in the order of kFields.
  std::vector<std::string> fields;
};

// What tshark is asked for, per packet (its SPM trail field also shows a
// data packet's trailing edge).
const std::vector<std::string> kFields = {"pgm.hdr.type",
                                          "pgm.hdr.opts",
                                          "pgm.hdr.tsdulen",
                                          "pgm.spm.trail",
                                          "pgm.spm.lead",
                                          "pgm.nak.sqn",
                                          "pgm.opts.fragment.first_sqn",
                                          "pgm.opts.fragment.fragment_offset",
                                          "pgm.opts.fragment.total_length",
                                          "pgm.hdr.cksum.status",
                                          "ip.len"};

void put32le(std::string& out, zoxqm_u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A pcap file of raw IPv4 datagrams.
std::string pcapOf(const std::vector<std::string>& datagrams) {
  std::string out;
  put32le(out, 0xA1B2C3D4);
  out += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 65535);
  put32le(out, 101);  // LINKTYPE_RAW
  zoxqm_u32 second = 1700000000;
  for (const std::string& d : datagrams) {
    put32le(out, second++);
    put32le(out, 0);
    put32le(out, static_cast<zoxqm_u32>(d.size()));
    put32le(out, static_cast<zoxqm_u32>(d.size()));
    out += d;
  }
  return out;
}

std::string hex(zoxqm_u32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// A packet like `p` whose checksum computes to 0: the SPM's reserved
// field is chosen so the other words sum to 0xFFFF.
PgmSent zeroChecksum(PgmSent p) {
  for (zoxqm_u32 v = 0; v <= 0xFFFF; ++v) {
    pgmPut16(reinterpret_cast<zoxqm_u8*>(p.bytes.data()) + 30, static_cast<zoxqm_u16>(v));
    p.bytes[6] = p.bytes[7] = 0;
    zoxqm_u32 partial = 0;
    (void)pgmChecksum(p.bytes.data(), static_cast<zoxqm_u32>(p.bytes.size()), &partial);
    if (partial == 0xFFFF) break;
  }
  pgmSealChecksum(reinterpret_cast<zoxqm_u8*>(p.bytes.data()),
                  static_cast<zoxqm_u32>(p.bytes.size()));
  return p;
}

TEST(PgmTshark, EveryPacketDecodesWithAGoodChecksum) {
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup-deps.sh installs it)";
  F f;
  f.start();
  std::vector<Row> rows;
  auto sent = f.time.takeSent();
  const std::string none;
  rows.push_back({"SPM",
                  sent.at(0),
                  {"0x00", "0x00", "0", hex(1), hex(0), none, none, none, none, "1", "60"}});
  ASSERT_QM_OK(f.publishSizes({100}));
  ASSERT_QM_OK(f.publishSizes({1444}));
  ASSERT_QM_OK(f.publishSizes({1445}));
  sent = pgmOfType(f.time.takeSent(), PGM_ODATA);
  ASSERT_EQ(sent.size(), 4u);
  rows.push_back({"ODATA of 100",
                  sent[0],
                  {"0x04", "0x00", "100", hex(1), none, none, none, none, none, "1", "144"}});
  rows.push_back({"ODATA of 1444",
                  sent[1],
                  {"0x04", "0x00", "1444", hex(1), none, none, none, none, none, "1", "1488"}});
  rows.push_back({"first fragment",
                  sent[2],
                  {"0x04", "0x01", "1424", hex(1), none, none, hex(3), "0", "1445", "1", "1488"}});
  rows.push_back({"last fragment",
                  sent[3],
                  {"0x04", "0x01", "21", hex(1), none, none, hex(3), "1424", "1445", "1", "85"}});
  f.deliver(f.nak({1}));
  sent = f.time.takeSent();
  const auto rdata = pgmOfType(sent, PGM_RDATA);
  ASSERT_EQ(rdata.size(), 1u);
  rows.push_back({"RDATA",
                  rdata[0],
                  {"0x05", "0x00", "100", hex(1), none, none, none, none, none, "1", "148"}});
  // NAKs and NCFs of 1, 2 and 62 numbers from the engine's builder.
  for (zoxqm_u32 n : {1u, 2u, 62u}) {
    std::vector<zoxqm_u32> numbers(n);
    std::iota(numbers.begin(), numbers.end(), 7);
    PgmSession* s = pgmSessionLock(pgmSourceKey(0, F::kPort));
    ASSERT_NE(s, nullptr);
    pgmSendNak(s, PGM_NAK, numbers.data(), n);
    pgmSendNak(s, PGM_NCF, numbers.data(), n);
    pgmSessionUnlock(s);
    sent = f.time.takeSent();
    ASSERT_EQ(sent.size(), 2u);
    const size_t length = n == 1 ? 36 : 40 + 4 * n;
    const std::string opts = n == 1 ? "0x00" : "0x03";
    const std::string ip = std::to_string(24 + length);
    rows.push_back({"NAK of " + std::to_string(n),
                    sent[0],
                    {"0x08", opts, "0", none, none, hex(7), none, none, none, "1", ip}});
    rows.push_back({"NCF of " + std::to_string(n),
                    sent[1],
                    {"0x0a", opts, "0", none, none, hex(7), none, none, none, "1", ip}});
    EXPECT_EQ(sent[0].bytes.size(), length);
  }
  const PgmSent zero = zeroChecksum(rows[0].packet);
  ASSERT_EQ(static_cast<zoxqm_u8>(zero.bytes[6]), 0xFF);
  ASSERT_EQ(static_cast<zoxqm_u8>(zero.bytes[7]), 0xFF);
  Row zeroRow = rows[0];
  zeroRow.name = "checksum computed as 0";
  zeroRow.packet = zero;
  rows.push_back(zeroRow);

  std::vector<std::string> datagrams;
  for (const Row& r : rows)
    datagrams.push_back(
        F::ipv4(r.packet.bytes, F::kInterface, r.packet.destination, r.packet.routerAlert));
  // The corrupted row: one payload byte changed after sealing.
  std::string corrupt = rows[1].packet.bytes;
  corrupt.back() ^= 0x20;
  datagrams.push_back(F::ipv4(corrupt, F::kInterface, F::kGroup, false));

  char dir[] = "/tmp/pgm_tshark_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/packets.pcap";
  // Gone however the test ends (a failed assertion returns early).
  struct RemoveAtEnd {
    std::string file, dir;
    ~RemoveAtEnd() {
      std::remove(file.c_str());
      rmdir(dir.c_str());
    }
  } removeAtEnd{file, dir};
  {
    std::ofstream out(file, std::ios::binary);
    out << pcapOf(datagrams);
  }
  // Nothing but the corrupted frame may be flagged.
  const ProgramResult flagged =
      runTshark({"/usr/bin/tshark", "-n", "-r", file, "-o", "pgm.check_checksum:TRUE", "-Y",
                 "pgm.bad_checksum || _ws.malformed || _ws.expert.severity >= warning", "-T",
                 "fields", "-e", "frame.number"});
  ASSERT_TRUE(flagged.exitedWith(0)) << flagged.err;
  EXPECT_EQ(flagged.out, std::to_string(datagrams.size()) + "\n") << flagged.out;

  std::vector<std::string> argv = {"/usr/bin/tshark",         "-n", "-r",     file, "-o",
                                   "pgm.check_checksum:TRUE", "-T", "fields", "-E", "separator=|"};
  for (const std::string& field : kFields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  const ProgramResult fields = runTshark(argv);
  ASSERT_TRUE(fields.exitedWith(0)) << fields.err;
  std::istringstream lines(fields.out);
  std::string line;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> got;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '|')) got.push_back(cell);
    got.resize(kFields.size());
    got[9] = lastValue(got[9]);
    for (size_t i = 0; i < kFields.size(); ++i) EXPECT_EQ(got[i], r.fields[i]) << kFields[i];
  }
  // The corrupted row: its checksum status is Bad (0).
  ASSERT_TRUE(std::getline(lines, line));
  std::vector<std::string> got;
  std::istringstream cells(line);
  for (std::string cell; std::getline(cells, cell, '|');) got.push_back(cell);
  got.resize(kFields.size());
  EXPECT_EQ(lastValue(got[9]), "0") << line;
}

}  // namespace
