// ctest-labels: unit
// The NGDP module behind the contract: what each datagram becomes (ignored,
// malformed with error 0, out of bounds with error 0, a destination
// mismatch with the service port and its incident), endpoints that follow
// the networks, and the memory figures.
#include "qmd/ngdp/ngdp_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd/ngdp/input_drops.h"
#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ring.h"
#include "qmd/process/daemon_state.h"
#include "tests/support/log_capture.hpp"

namespace {

// Both constants are in network order, as the headers and the receive path expect. The log prints
// this address as source id 0xa000009, which is its host-order value.
const zoxqm_ipaddr32 kSender = inet_addr("10.0.0.9");
const zoxqm_ipport16 kSenderPort = htons(40001);

// A datagram of `length` bytes: the header `h` encoded, then zeros.
std::vector<zoxqm_u8> datagram(const NgdpHeader& h, zoxqm_u32 length) {
  // The encoder is given room for the longest header even when fewer bytes are wanted. Cutting
  // afterwards lets a 19-byte datagram hold the true start of a header without writing past the
  // vector.
  std::vector<zoxqm_u8> d(kNgdpLongHeader > length ? kNgdpLongHeader : length, 0);
  ngdpEncodeHeader(h, d.data());
  d.resize(length);
  return d;
}

// Needs a live NgdpTestCore, since the packet buffer comes from the module's pool. A failed ASSERT
// here leaves only this helper, not the calling test. The reference taken at the start is dropped
// once receive returns.
void dispatch(NgdpTestCore& core, const std::vector<zoxqm_u8>& bytes) {
  _zoxqmBuffer buffer = ngdpNewPacketBuffer();
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer->data, bytes.data(), bytes.size());
  core.receive(buffer, static_cast<zoxqm_u32>(bytes.size()), kSender, kSenderPort);
  _zoxqmBuffer_Release(buffer);
}

// Builds a header that passes the reception checks, so each test spoils just the field it is
// about. Data types describe a 10-byte message held whole in one fragment; a request needs its
// flag in field18.
NgdpHeader header(zoxqm_u16 type, zoxqm_ipaddr32 group) {
  NgdpHeader h;
  h.sourceId = kSender;
  h.instanceId = 77;
  h.type = type;
  h.group = group;
  h.sequence = 1001;
  if (type == NGDP_DATA || type == NGDP_UNICAST_DATA) {
    h.totalLength = 10;
    h.fragmentLength = 10;
  }
  if (type == NGDP_RETRANSMISSION_REQUEST) {
    h.field18 = kNgdpRequestFlag;
    h.sequence = 4;
  }
  return h;
}

TEST(NgdpModuleDispatch, WhatEachDatagramBecomes) {
  const zoxqm_ipaddr32 g = inet_addr("239.1.1.1");
  NgdpHeader badMagic = header(NGDP_DATA, 0);
  badMagic.magic = 0x12345678;
  NgdpHeader noTotal = header(NGDP_DATA, 0);
  noTotal.totalLength = 0;
  NgdpHeader indexTooFar = header(NGDP_DATA, 0);
  // The total makes two full fragments, so index 3 lies past the last one whether counting starts
  // at 0 or 1.
  indexTooFar.totalLength = 2 * kNgdpMaxFragment;
  indexTooFar.fragmentIndex = 3;
  NgdpHeader tooLong = header(NGDP_DATA, 0);
  // One byte over the largest total length, to pin the exact limit.
  tooLong.totalLength = kNgdpMaxTotalLength + 1;
  NgdpHeader unknown = header(2, 0);

  // Absence is written as -1 because 0 is a real error index, the one for packets that cannot be
  // interpreted.
  struct Row {
    const char* name;
    bool managed;
    std::vector<zoxqm_u8> bytes;
    int report;    // error index reported, -1 none
    int incident;  // daemon-manager incident, -1 none
    bool malformedLine;
  };
  // The first two rows carry the same wrong magic: at 19 bytes the packet is ignored, at 20 it is
  // judged and reported. The group rows pair each kind of service with a fitting and an unfitting
  // slot, and every incident is the report index less 10.
  const Row rows[] = {
      {"19 bytes", false, datagram(badMagic, 19), -1, -1, false},
      {"20 bytes, wrong magic", false, datagram(badMagic, 20), 0, -1, true},
      {"total length 0", false, datagram(noTotal, 42), 0, -1, false},
      {"fragment index past the count", false, datagram(indexTooFar, 42), 0, -1, false},
      {"total length past 65535 fragments", false, datagram(tooLong, 42), 0, -1, false},
      {"unknown type", false, datagram(unknown, 32), -1, -1, false},
      {"data too short for its type", false, datagram(header(NGDP_DATA, 0), 31), -1, -1, false},
      {"unmanaged data without a group", false, datagram(header(NGDP_DATA, 0), 42), -1, -1, false},
      {"unmanaged data with a group", false, datagram(header(NGDP_DATA, g), 42), 12, 2, false},
      {"unmanaged request with a group", false,
       datagram(header(NGDP_RETRANSMISSION_REQUEST, g), 28), 14, 4, false},
      {"managed data without a group", true, datagram(header(NGDP_DATA, 0), 42), 11, 1, false},
      {"managed request without a group", true,
       datagram(header(NGDP_RETRANSMISSION_REQUEST, 0), 28), 13, 3, false},
      {"managed data with its group", true, datagram(header(NGDP_DATA, g), 42), -1, -1, false},
      {"null broadcast", false, datagram(header(NGDP_NULL_BROADCAST, 0), 32), -1, -1, false},
      {"point-to-point ack", false, datagram(header(NGDP_ACK, 0), 24), -1, -1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a core of its own, so the reports and incidents counted below come from that
    // row's single datagram.
    NgdpTestCore core(r.managed, r.managed);
    ASSERT_QM_OK(core.initStatus);
    ASSERT_QM_OK(core.openStatus);
    LogCapture log;
    dispatch(core, r.bytes);
    if (r.report < 0) {
      EXPECT_TRUE(core.reports.empty());
    } else {
      ASSERT_EQ(core.reports.size(), 1u);
      const auto [index, host, port, count] = core.reports[0];
      EXPECT_EQ(index, static_cast<zoxqm_u32>(r.report));
      EXPECT_EQ(host, kSender);
      // Error 0 names the sender's port; a mismatch the service port.
      EXPECT_EQ(port, r.report == 0 ? kSenderPort : core.port);
      EXPECT_EQ(count, 1u);
    }
    if (r.incident < 0) {
      EXPECT_TRUE(core.incidents.empty());
    } else {
      ASSERT_EQ(core.incidents.size(), 1u);
      EXPECT_EQ(std::get<0>(core.incidents[0]), core.port);
      EXPECT_EQ(std::get<1>(core.incidents[0]), r.incident);
    }
    // Comparing with the flag checks both directions: the line must appear for the wrong magic and
    // must be missing for all other rows. Port 7500 in it is the service port, whereas the report
    // names the sender's port.
    EXPECT_EQ(log.contains("malformed incoming packet from host 10.0.0.9, port 7500 with source "
                           "id 0xa000009 and magic 0x12345678."),
              r.malformedLine)
        << log.text();
    EXPECT_TRUE(core.sent.empty());
  }
}

// A flood of malformed datagrams from one host writes its first line and
// then holds the rest back (one line a minute with the count since);
// another host's first line is still written. Every one is counted and
// still reported (error 0).
TEST(NgdpModuleDispatch, LinesAboutMalformedInputAreLimitedPerSource) {
  NgdpTestCore core;
  ASSERT_QM_OK(core.initStatus);
  // The limiter is shared by the whole process, and an earlier test may have used up the first
  // line of 10.0.0.9. Without this the count of 1 below would depend on test order.
  ngdpForgetDropLines();
  LogCapture log;
  // The drop counters are never reset, so the test measures the growth from here rather than an
  // absolute value.
  const zoxqm_u64 before = ngdpDrops(NGDP_DROP_MALFORMED);
  NgdpHeader h = header(NGDP_DATA, inet_addr("239.1.1.1"));
  std::vector<zoxqm_u8> bad = datagram(h, 42);
  // Flipping all bits of one byte always changes it, so the magic is certain to be wrong.
  bad[0] ^= 0xFF;  // the magic
  for (int i = 0; i < 1000; ++i) dispatch(core, bad);
  EXPECT_EQ(log.count("malformed incoming packet from host 10.0.0.9"), 1u) << log.text();
  EXPECT_EQ(ngdpDrops(NGDP_DROP_MALFORMED), before + 1000);
  EXPECT_EQ(core.reports.size(), 1000u);
  // Done by hand because dispatch sends everything from kSender, and this datagram must come from
  // a second host.
  _zoxqmBuffer buffer = ngdpNewPacketBuffer();
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer->data, bad.data(), bad.size());
  core.receive(buffer, static_cast<zoxqm_u32>(bad.size()), inet_addr("10.0.0.10"), kSenderPort);
  _zoxqmBuffer_Release(buffer);
  EXPECT_EQ(log.count("malformed incoming packet from host 10.0.0.10"), 1u) << log.text();
}

TEST(NgdpModuleDispatch, OwnAndBadSourcesNeverReachDispatch) {
  NgdpTestCore core;
  ASSERT_QM_OK(core.initStatus);
  ngdpForgetDropLines();  // the line of this test's source is written
  LogCapture log;
  NgdpHeader own = header(NGDP_DATA, inet_addr("239.1.1.1"));
  // Only the source id in the header changes; the datagram still arrives from kSender. The
  // pre-check has to stop it, since past that point a group on this unmanaged service would be
  // reported as a mismatch.
  own.sourceId = core.interfaceAddress;
  dispatch(core, datagram(own, 42));
  NgdpHeader zero = header(NGDP_DATA, inet_addr("239.1.1.1"));
  zero.sourceId = 0;
  dispatch(core, datagram(zero, 42));
  EXPECT_TRUE(core.reports.empty());
  EXPECT_EQ(log.count("bad packet from host"), 1u) << log.text();
}

TEST(NgdpModule, EndpointsFollowTheNetworks) {
  {
    NgdpTestCore core;
    ASSERT_QM_OK(core.openStatus);
    EXPECT_EQ(core.networkRefs, 4)
        << "listen endpoint, its receive session and both point-to-point endpoints";
    // Stopping the listener gives back two references, its endpoint's and its receive session's,
    // so 4 becomes 2. The point-to-point pair holds the remaining two until it is stopped as well.
    ngdpModule().ngdpStopNetwork(&core.listen, false);
    EXPECT_EQ(core.networkRefs, 2);
    ngdpModule().ngdpStopPointToPoint(core.port);
    EXPECT_EQ(core.networkRefs, 0);
    // Opened again: found, not duplicated.
    ASSERT_QM_OK(ngdpModule().ngdpOpenListenNetwork(&core.listen, core.group));
    ASSERT_QM_OK(ngdpModule().ngdpOpenListenNetwork(&core.listen, core.group));
    // Two opens still make 2 references, one for the endpoint and one for its session; a duplicate
    // would have made 4.
    EXPECT_EQ(core.networkRefs, 2);
    // The flag belongs to the process, so it is put back before the core is torn down and other
    // tests run.
    gDaemon.shuttingDown = true;
    EXPECT_EQ(ngdpModule().ngdpOpenPointToPoint(&core.p2p, core.port, core.interfaceAddress),
              ZOXQM_DAEMON_NOT_FOUND);
    gDaemon.shuttingDown = false;
  }
}

TEST(NgdpModule, EmptySendsSendNothingAndFiguresStartAtZero) {
  NgdpTestCore core;
  ASSERT_QM_OK(core.initStatus);
  LogCapture log;
  // The batch exists but holds no message, so both sends return at the nU check, before any
  // packing or endpoint work.
  _zoxqmDpa batch = _zoxqmDpa_Create(4);
  ASSERT_NE(batch, nullptr);
  EXPECT_QM_OK(ngdpModule().ngdpSendBroadcast(&core.listen, batch));
  EXPECT_QM_OK(ngdpModule().ngdpSendPointToPoint(&core.p2p, batch));
  _zoxqmDpa_Destroy(batch);
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(core.sent.empty());
  EXPECT_TRUE(core.time.sent.empty());
  EXPECT_EQ(ngdpModule().ngdpCountSendPackets(), 0u);
  EXPECT_EQ(ngdpModule().ngdpCountReceiveBytes(), 0u);
  EXPECT_EQ(ngdpModule().ngdpCountUnicastBytes(), 0u);
  // With nothing sent there is no outbound endpoint under this key, and a missing endpoint reads
  // as an empty window.
  EXPECT_TRUE(ngdpModule().ngdpSendWindowEmpty(core.port, 0));
  EXPECT_FALSE(ngdpModule().ngdpHasSource(core.port, core.group, kSender, 0, true));
  // Taking one shell makes the pool allocate a whole block, which is why the allocated figure is
  // at least kNgdpShellsPerBlock and not 1. The shell goes back before the core, and the pool with
  // it, is torn down.
  NgdpPacket* shell = ngdpNewShell();  // the pool has a block now
  const McastPoolStats stats = ngdpModule().ngdpPoolStats();
  EXPECT_EQ(stats.figures[0], 0u);
  EXPECT_EQ(stats.figures[1], 0u);
  EXPECT_GT(stats.figures[2], 0u) << "bytes in the shell pool's blocks";
  EXPECT_GE(stats.figures[3], kNgdpShellsPerBlock);
  ngdpFreeShell(shell);
}

}  // namespace
