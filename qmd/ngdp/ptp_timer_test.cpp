// ctest-labels: unit concurrency
// The point-to-point sessions on the event manager's timer queue: the ackme
// timer fires on the timer thread while acks arrive on another thread, and
// stopping the network while a timer is due leaves nothing behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm_test.hpp"
#include "qmd/ngdp/ngdp_seams.h"
#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_sender.h"
#include "qmd/ngdp/ptp_test_send.hpp"
#include "zoxqm/library.h"

namespace {

const zoxqm_ipaddr32 kPeer = inet_addr("10.0.0.2");

struct Wire {
  std::mutex lock;
  std::vector<NgdpHeader> sent;
  std::atomic<int> networkRefs{0};

  size_t count(zoxqm_u16 type, zoxqm_u32 seq) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (const NgdpHeader& h : sent) n += h.type == type && h.sequence == seq;
    return n;
  }
};
Wire* gWire = nullptr;

void injectAck(NgdpTestCore& core, zoxqm_u32 seq) {
  NgdpHeader h;
  h.sourceId = kPeer;
  h.instanceId = 9;
  h.group = core.interfaceAddress;
  h.type = NGDP_ACK;
  h.field18 = 7500;
  h.sequence = seq;
  _zoxqmBuffer b = ngdpNewPacketBuffer();
  ASSERT_NE(b, nullptr);
  ngdpEncodeHeader(h, b->data);
  McastDatagram d{b, core.port, core.port, kPeer, 0, 0, kNgdpShortHeader};
  ngdpModule().ngdpDispatchPacket(d);
  _zoxqmBuffer_Release(b);
}

TEST(PtpOnTheTimerQueue, AckmeFiresWhileAcksArriveAndStopsCleanly) {
  ASSERT_QM_OK(zoxqm_Open());
  Wire wire;
  gWire = &wire;
  {
    NgdpTestCore core;
    ASSERT_QM_OK(core.openStatus);
    McastCore c = mcastCore();
    c.sendDatagram = [](zoxqm_ipaddr32, zoxqm_ipport16, const void* header, zoxqm_u32 length,
                        const void*, zoxqm_u32, zoxqm_ipaddr32, zoxqm_ipport16, bool) {
      NgdpHeader h;
      ngdpDecodeHeader(static_cast<const zoxqm_u8*>(header), length, &h);
      std::lock_guard<std::mutex> hold(gWire->lock);
      gWire->sent.push_back(h);
    };
    // Sessions may let their network go on the timer thread.
    c.retainNetwork = [](DaemonNetwork*) { ++gWire->networkRefs; };
    c.releaseNetwork = [](DaemonNetwork*) { --gWire->networkRefs; };
    // The broadcast roles' timers run in the core's virtual time: their
    // network goes before the real timers come in.
    ngdpModule().ngdpStopNetwork(&core.listen, false);
    const int before = core.networkRefs;  // the endpoints' and sessions' so far
    wire.networkRefs = before;
    installMcastCore(&c);
    ngdpInstallSeams(nullptr);  // the event manager's timers, not virtual ones

    _zoxqmBuffer b = _zoxqmBuffer_Create(100);
    ASSERT_NE(b, nullptr);
    std::memset(b->data, 'x', 100);
    ASSERT_QM_OK(ptpSendPayload(core.port, b, 100, core.interfaceAddress, kPeer));
    EXPECT_EQ(wire.count(NGDP_ACK_REQUEST, 1000), 1u);
    // The receiver stays silent: the ackme timer asks again.
    ASSERT_TRUE(WaitFor([&] { return wire.count(NGDP_ACK_REQUEST, 1000) >= 2; }, 60));
    std::thread acker([&] { injectAck(core, 1000); });
    acker.join();
    EXPECT_EQ(wire.count(NGDP_UNICAST_DATA, 1001), 1u);
    // And again for the data, until the ack comes.
    ASSERT_TRUE(WaitFor([&] { return wire.count(NGDP_ACK_REQUEST, 1001) >= 1; }, 60));
    std::thread late([&] { injectAck(core, 1001); });
    for (int i = 0; i < 20; ++i)
      ASSERT_QM_OK(ptpSendPayload(core.port, b, 100, core.interfaceAddress, kPeer));
    late.join();
    _zoxqmBuffer_Release(b);
    // Stopping with a timer running: the session goes once its timer is
    // done, and with it its network reference.
    ngdpModule().ngdpStopPointToPoint(core.port);
    // Both point-to-point endpoints and the session let their network go.
    EXPECT_TRUE(WaitFor([&] { return wire.networkRefs.load() == before - 2; }, 60))
        << wire.networkRefs.load() << " network references left, " << before - 2 << " wanted";
  }
  gWire = nullptr;
  EXPECT_QM_OK(zoxqm_Close());
}

}  // namespace
