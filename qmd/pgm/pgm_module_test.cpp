// ctest-labels: unit
// The PGM module behind the multicast contract: the advisory kinds as rows
// of the shared error table, and the contract's operations on the engine
// (source start, batches, reliability, window and source queries, memory
// figures, the datagram check and dispatch).
#include "qmd/pgm/pgm_module.h"

#include <gtest/gtest.h>

#include "qm_test.hpp"
#include "qmd/mcast/mcast_errors.h"
#include "qmd/pgm/pgm_advisory.h"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using F = PgmSourceFixture;

TEST(PgmModule, AdvisoryKindsAreRowsOfTheSharedErrorTable) {
  const struct {
    zoxqm_u32 kind;
    zoxqm_u32 index;
    const char* errorClass;
    const char* name;
    const char* description;
  } rows[] = {
      {0, 2, "ERROR", "DATALOSS.INBOUND.BCAST",
       "dataloss: remote daemon already timed out the data"},
      {1, 7, "INFO", "RETRANSMISSION.INBOUND.EXPECTED",
       "gap in incoming sequence number stream: expecting retransmission"},
      {2, 6, "INFO", "RETRANSMISSION.OUTBOUND.SENT", "satisfying packet retransmission request"},
      {3, 4, "ERROR", "DATALOSS.OUTBOUND.PTP",
       "dataloss: remote daemon did not acknowledge our transmission"},
      {4, 5, "ERROR", "DATALOSS.INBOUND.PTP",
       "dataloss: remote daemon did not satisfy our retransmission requests"},
      {5, NGDP_ERROR_COUNT, "ERROR", "UNKNOWN_PGM_ERROR", "unknown pgm error"},
      {0xFFFFFFFF, NGDP_ERROR_COUNT, "ERROR", "UNKNOWN_PGM_ERROR", "unknown pgm error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(pgmAdvisoryIndex(r.kind), r.index);
    const char *errorClass = nullptr, *name = nullptr, *description = nullptr;
    pgmAdvisoryInfo(r.kind, &errorClass, &name, &description);
    EXPECT_STREQ(errorClass, r.errorClass);
    EXPECT_STREQ(name, r.name);
    EXPECT_STREQ(description, r.description);
    pgmAdvisoryInfo(r.kind, nullptr, nullptr, nullptr);  // every out argument may be absent
  }
}

TEST(PgmModule, ContractOperationsReachTheEngine) {
  F f(60);
  McastModule& m = pgmModule();
  EXPECT_FALSE(pgmHasSource(F::kInterface));
  ASSERT_QM_OK(m.openSendNetwork(f.network));
  EXPECT_TRUE(m.ngdpHasSource(F::kPort, F::kGroup, F::kInterface, 0, true));
  EXPECT_TRUE(m.ngdpSendWindowEmpty(F::kPort, 0));
  ASSERT_QM_OK(f.publishSizes({1444, 3000}));
  EXPECT_FALSE(m.ngdpSendWindowEmpty(F::kPort, 0));
  EXPECT_EQ(m.ngdpCountSendPackets(), 4444u);
  EXPECT_EQ(m.ngdpCountReceiveBytes(), 0u);
  const McastPoolStats pool = m.ngdpPoolStats();
  EXPECT_EQ(pool.figures[0], 0u);
  EXPECT_EQ(pool.figures[1], 0u);
  EXPECT_GT(pool.figures[2], 0u);
  EXPECT_GE(pool.figures[3], 4u);
  // A shorter reliability reaches the running source: the window is
  // trimmed by it.
  m.ngdpSetSendReliability(F::kPort, 1);
  f.time.advance(2.5);
  EXPECT_TRUE(m.ngdpSendWindowEmpty(F::kPort, 0));
  // A NAK as the receive thread hands it over: checked, then dispatched.
  m.ngdpSetSendReliability(F::kPort, 60);
  ASSERT_QM_OK(f.publishSizes({1444}));
  (void)f.time.takeSent();
  const std::string datagram = F::ipv4(f.nak({5}), inet_addr("192.0.2.2"), F::kGroup, true);
  _zoxqmBuffer buffer = _zoxqmBuffer_Create(kPgmReceiveBuffer);
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer->data, datagram.data(), datagram.size());
  zoxqm_ipaddr32 sender = 0;
  zoxqm_u32 group = 0;
  const auto length = static_cast<zoxqm_u32>(datagram.size());
  ASSERT_TRUE(m.ngdpCheckPacket(buffer->data, 0, &sender, &group, length, inet_addr("192.0.2.9")));
  EXPECT_EQ(sender, inet_addr("192.0.2.2"));
  EXPECT_EQ(group, F::kGroup);  // a NAK's address of interest: its group NLA
  McastDatagram d{};
  d.buffer = buffer;
  d.length = length;
  m.ngdpDispatchPacket(d);
  _zoxqmBuffer_Release(buffer);
  const auto repairs = pgmOfType(f.time.takeSent(), PGM_RDATA);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].sequence(), 5u);
  // The network goes, and its source with it.
  m.ngdpStopNetwork(f.network, true);
  EXPECT_FALSE(pgmHasSource(F::kInterface));
  EXPECT_EQ(f.core.networkRefs, 0);
}

}  // namespace
