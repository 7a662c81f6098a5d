// ctest-labels: unit
// Point-to-point sessions in virtual time, driven by crafted type 6 to 9
// packets: the sender's first contact, window, acks and ackme schedule; the
// receiver's in-order delivery, requests, acknowledgements and NAK timer;
// the checks on instance changes and destination slots; and the drop of a
// restarted peer's sessions.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "qm_test.hpp"
#include "qmd/ngdp/input_drops.h"
#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/ngdp_virtual_time.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_common.h"
#include "qmd/ngdp/ptp_receiver.h"
#include "qmd/ngdp/ptp_sender.h"
#include "qmd/ngdp/ptp_test_send.hpp"
#include "tests/support/log_capture.hpp"

namespace {

const zoxqm_ipaddr32 kPeer = inet_addr("10.0.0.2");
const zoxqm_ipaddr32 kElsewhere = inet_addr("10.0.0.7");
const zoxqm_ipport16 kPeerPort = htons(7500);
constexpr zoxqm_u32 kInstance = 500;

struct Out {
  zoxqm_u16 type;
  zoxqm_u32 seq;
  bool operator==(const Out& o) const { return type == o.type && seq == o.seq; }
};
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "type " << o.type << " seq " << o.seq;
}

std::vector<Out> data(zoxqm_u32 from, zoxqm_u32 to) {
  std::vector<Out> v;
  for (zoxqm_u32 s = from; s <= to; ++s) v.push_back({NGDP_UNICAST_DATA, s});
  return v;
}
std::vector<Out> requests(zoxqm_u32 from, zoxqm_u32 to) {
  std::vector<Out> v;
  for (zoxqm_u32 s = from; s <= to; ++s) v.push_back({NGDP_PTP_RETRANSMISSION_REQUEST, s});
  return v;
}
std::vector<Out> operator+(std::vector<Out> a, const std::vector<Out>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<Out> kNothing;

// One service on port 7500 at 10.0.0.1 (the test core) in virtual time,
// with a core that records every error report and delivered payload.
class Ptp : public ::testing::Test {
 protected:
  using Report = NgdpTestCore::Report;

  Ptp() {
    current() = this;
    McastCore c = mcastCore();
    c.reportNgdpError = [](DaemonNetwork*, zoxqm_u32 index, zoxqm_ipaddr32 host, zoxqm_ipport16 p,
                           zoxqm_u32 count) {
      current()->reports.emplace_back(index, host, p, count);
    };
    c.enqueueInbound = [](DaemonNetwork*, _zoxqmBuffer buffer, zoxqm_ipport16, zoxqm_ipaddr32,
                          zoxqm_ipaddr32, zoxqm_u32 length, zoxqm_u32 offset, bool, bool,
                          zoxqm_ipport16) {
      current()->delivered.emplace_back(reinterpret_cast<const char*>(buffer->data) + offset,
                                        length);
      _zoxqmBuffer_Release(buffer);
    };
    c.reserveAccumulator = [](zoxqm_u32 length, int, _zoxqmBuffer* buffer, zoxqm_u32* offset) {
      *buffer = _zoxqmBuffer_Create(length);
      *offset = 0;
      return *buffer != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
    };
    installMcastCore(&c);
  }
  ~Ptp() override { current() = nullptr; }

  static Ptp*& current() {
    static Ptp* p = nullptr;
    return p;
  }

  // Everything sent since the last call.
  std::vector<Out> sent() {
    std::vector<Out> v;
    for (const NgdpVirtualTime::Datagram& sentOne : core.time.takeSent()) {
      const std::string& d = sentOne.bytes;
      NgdpHeader h;
      ngdpDecodeHeader(reinterpret_cast<const zoxqm_u8*>(d.data()),
                       static_cast<zoxqm_u32>(d.size()), &h);
      EXPECT_EQ(h.sourceId, core.interfaceAddress);
      EXPECT_EQ(h.group, kPeer) << "destination slot";
      EXPECT_EQ(h.field18, 7500) << "the service port";
      v.push_back({h.type, h.sequence});
    }
    return v;
  }

  // Payloads to kPeer, each of `length` bytes.
  void send(int count, zoxqm_u32 length = 10) {
    for (int i = 0; i < count; ++i) {
      _zoxqmBuffer b = _zoxqmBuffer_Create(length);
      ASSERT_NE(b, nullptr);
      std::memset(b->data, 'a' + (i % 26), length);
      ASSERT_QM_OK(ptpSendPayload(core.port, b, length, core.interfaceAddress, kPeer));
      _zoxqmBuffer_Release(b);
    }
  }

  struct In {
    zoxqm_u16 type;
    zoxqm_u32 seq;
    std::string payload = "";
    zoxqm_u16 index = 0;
    zoxqm_u32 total = 0;
    zoxqm_u32 instance = kInstance;
    zoxqm_ipaddr32 from = 0;  // the datagram's address; 0: kPeer
    zoxqm_ipaddr32 slot = 0;  // 0: ours
  };

  void inject(const In& in) {
    NgdpHeader h;
    h.sourceId = kPeer;
    h.instanceId = in.instance;
    h.group = in.slot != 0 ? in.slot : core.interfaceAddress;
    h.type = in.type;
    h.field18 = 7500;
    h.sequence = in.seq;
    std::string payload = in.payload;
    if (in.type == NGDP_UNICAST_DATA) {
      if (payload.empty()) payload = "p" + std::to_string(in.seq);
      h.fragmentLength = static_cast<zoxqm_u16>(payload.size());
      h.totalLength = in.total != 0 ? in.total : h.fragmentLength;
      h.fragmentIndex = in.index;
    }
    _zoxqmBuffer buffer = ngdpNewPacketBuffer();
    ASSERT_NE(buffer, nullptr);
    const zoxqm_u32 header = ngdpEncodeHeader(h, buffer->data);
    std::memcpy(buffer->data + header, payload.data(), payload.size());
    const zoxqm_u32 length = header + static_cast<zoxqm_u32>(payload.size());
    core.receive(buffer, length, in.from != 0 ? in.from : kPeer, kPeerPort);
    _zoxqmBuffer_Release(buffer);
  }
  void ack(zoxqm_u32 seq) { inject({NGDP_ACK, seq}); }
  // One step of a table: 'a' ack, 'r' request, 's' send a payload, 'u'
  // unicast data, 'k' ack request, 't' 0.45 s on (ackme), 'n' 4 s on (NAK).
  void step(char kind, zoxqm_u32 seq) {
    switch (kind) {
      case 'a':
        ack(seq);
        break;
      case 'r':
        inject({NGDP_PTP_RETRANSMISSION_REQUEST, seq});
        break;
      case 's':
        send(1);
        break;
      case 'u':
        unicast(seq);
        break;
      case 'k':
        askAck(seq);
        break;
      case 't':
        timers.advanceBy(0.45);
        break;
      case 'n':
        timers.advanceBy(4.0);
        break;
      default:
        ADD_FAILURE() << "no step " << kind;
    }
  }
  void unicast(zoxqm_u32 seq) { inject({NGDP_UNICAST_DATA, seq}); }
  void askAck(zoxqm_u32 seq) { inject({NGDP_ACK_REQUEST, seq}); }

  // A sender past first contact, with `payloads` sent or queued.
  void contact(int payloads) {
    send(payloads);
    ASSERT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1000}}));
    ack(1000);
  }

  // Reports of `index`, merged per host as the sessions hand them over.
  zoxqm_u32 reported(zoxqm_u32 index) {
    zoxqm_u32 n = 0;
    for (const Report& r : reports) {
      if (std::get<0>(r) == index) n += std::get<3>(r);
    }
    return n;
  }

  std::vector<std::string> takeDelivered() {
    std::vector<std::string> d;
    d.swap(delivered);
    return d;
  }

  // The core's virtual time, as the point-to-point sessions see it: seconds
  // since the test began, and the timers beyond the broadcast roles' own.
  struct Timers {
    NgdpVirtualTime& time;
    double start = time.now();
    size_t base = time.timerCount();
    void advanceBy(double seconds) { time.advance(seconds); }
    double now() { return time.now() - start; }
    size_t live() { return time.timerCount() - base; }
  };

  // What the broadcast receiver's release does when it saw kPeer restart.
  void restartNotice() {
    NgdpHeader h;
    h.sourceId = kPeer;
    h.instanceId = kInstance;
    h.group = core.interfaceAddress;
    McastDatagram d{nullptr, kPeerPort, core.port, kPeer, 0, 0, 24};
    NgdpUnicastReceiveSession* r = ngdpGetUnicastReceiveSession(d, h);
    ASSERT_NE(r, nullptr);
    r->common.restartHost = kPeer;
    r->common.restartPort = 0;
    ngdpReleaseSession(&r->common);
  }

  NgdpTestCore core;
  Timers timers{core.time};
  std::vector<Report> reports;
  std::vector<std::string> delivered;
};

// --- Sending -------------------------------------------------------------

TEST_F(Ptp, FirstContactHoldsDataUntilTheAckFor1000) {
  ASSERT_QM_OK(core.openStatus);
  send(3);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1000}}));
  timers.advanceBy(0.35);  // within the quiet ticks: nothing more
  EXPECT_EQ(sent(), kNothing);
  ack(1000);
  EXPECT_EQ(sent(), data(1001, 1003)) << "together, and no ack request short of a window";
}

TEST_F(Ptp, WindowAcksAndRequestsAsTables) {
  struct Step {
    const char* what;
    char kind;  // as Ptp::step
    zoxqm_u32 seq;
    std::vector<Out> out;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Out askAt1025{NGDP_ACK_REQUEST, 1025};
  const std::vector<Case> cases = {
      {"30 queued go out as 25, an ack request, then 5",
       {{"ack 1025", 'a', 1025, data(1026, 1030)},
        {"ackme asks for the rest", 't', 0, {{NGDP_ACK_REQUEST, 1030}}},
        {"ack 1030 empties the ring", 'a', 1030, kNothing},
        {"the next payload goes at once", 's', 0, data(1031, 1031)}}},
      {"an ack below the front is ignored",
       {{"ack 999", 'a', 999, kNothing},
        {"still waiting: ack 1025 is taken", 'a', 1025, data(1026, 1030)}}},
      {"an ack beyond what is in flight is ignored",
       {{"ack 1026", 'a', 1026, kNothing}, {"ack 1025", 'a', 1025, data(1026, 1030)}}},
      {"an ack resends from the first unacknowledged packet",
       {{"ack 1010", 'a', 1010, data(1011, 1030)}}},
      {"the ack for 1000 again resends the whole window",
       {{"ack 1000", 'a', 1000, data(1001, 1025) + std::vector<Out>{askAt1025}}}},
      {"data waits while an ack request is outstanding",
       {{"a payload", 's', 0, kNothing}, {"ack 1025", 'a', 1025, data(1026, 1031)}}},
      {"a request resends the packet it names",
       {{"request 1005", 'r', 1005, data(1005, 1005)},
        {"request 1100 (never sent)", 'r', 1100, kNothing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a session of its own: the point-to-point network made
    // again (a restart of the peer keeps the send session).
    ngdpModule().ngdpStopPointToPoint(core.port);
    ASSERT_QM_OK(ngdpModule().ngdpOpenPointToPoint(&core.p2p, core.port, core.interfaceAddress));
    (void)sent();
    reports.clear();
    contact(30);
    ASSERT_EQ(sent(), data(1001, 1025) + std::vector<Out>{askAt1025});
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.what);
      step(s.kind, s.seq);
      EXPECT_EQ(sent(), s.out);
    }
    if (std::string(c.name).find("request resends") != std::string::npos) {
      EXPECT_EQ(reported(NGDP_ERR_RETRANSMISSION_SENT), 1u);
    }
  }
}

TEST_F(Ptp, AckmeScheduleThenGiveUpAt60Seconds) {
  LogCapture log;
  contact(2);
  ASSERT_EQ(sent(), data(1001, 1002));
  std::vector<double> asked;
  while (timers.now() < 100 && timers.live() > 0) {
    timers.advanceBy(0.05);
    for (const Out& o : sent()) {
      EXPECT_EQ(o, (Out{NGDP_ACK_REQUEST, 1002}));
      asked.push_back(timers.now());
    }
  }
  // At 0.4 s, then every 1.3 s: no longer intervals however long the
  // silence.
  std::vector<double> expected;
  for (double at = 0.4; at < 60; at += 1.3) expected.push_back(at);
  ASSERT_EQ(asked.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(asked[i], expected[i], 0.06);
  }
  EXPECT_EQ(timers.live(), 0u) << "the session's timer goes with it";
  EXPECT_NEAR(timers.now(), 60.0, 0.06);
  timers.advanceBy(100);
  EXPECT_EQ(sent(), kNothing) << "no ack request after the give-up";
  ASSERT_EQ(reported(NGDP_ERR_PTP_NOT_ACKNOWLEDGED), 2u) << "the unacknowledged count";
  EXPECT_EQ(std::get<1>(reports[0]), kPeer);
  // The session is gone: the next payload starts a new one.
  send(1);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1000}}));
}

TEST_F(Ptp, AnAckRestartsTheAckmeSchedule) {
  contact(1);
  ASSERT_EQ(sent(), data(1001, 1001));
  timers.advanceBy(30);  // asked at 0.4, 1.7, 3.0, ..., 29.0
  EXPECT_EQ(sent().size(), 23u);
  ack(1001);
  EXPECT_EQ(sent(), kNothing);
  EXPECT_EQ(timers.live(), 0u) << "nothing in flight: no ackme";
  send(1);
  EXPECT_EQ(sent(), data(1002, 1002));
  timers.advanceBy(0.45);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1002}}));
}

// Two ack requests lost (or their acks): the receiver is alive, and the
// reply queued behind them must not wait out a long back-off. This is how
// a request from a peer timed out under 5% loss with nothing lost.
TEST_F(Ptp, APayloadBehindUnansweredAckRequestsLeavesWithinOneInterval) {
  contact(1);
  ASSERT_EQ(sent(), data(1001, 1001));
  timers.advanceBy(2.0);
  ASSERT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1001}, {NGDP_ACK_REQUEST, 1001}}))
      << "asked at 0.4 and 1.7 s, both lost";
  send(1);
  EXPECT_EQ(sent(), kNothing) << "the window is shut while a request is unanswered";
  const double queued = timers.now();
  std::vector<Out> out;
  while (out.empty() && timers.now() < queued + 30) {
    timers.advanceBy(0.05);
    out = sent();
  }
  ASSERT_EQ(out, (std::vector<Out>{{NGDP_ACK_REQUEST, 1001}}));
  EXPECT_LE(timers.now() - queued, 1.3 + 0.06) << "asked again within one interval";
  ack(1001);
  EXPECT_EQ(sent(), data(1002, 1002)) << "the waiting payload leaves with the ack";
  EXPECT_EQ(reported(NGDP_ERR_PTP_NOT_ACKNOWLEDGED), 0u);
}

TEST_F(Ptp, OversizedPayloadIsReportedNotSent) {
  _zoxqmBuffer b = _zoxqmBuffer_Create(16);
  ASSERT_NE(b, nullptr);
  // The length alone decides: nothing past the buffer is read.
  const zoxqm_u32 tooLong = kNgdpMaxTotalLength + 1;
  EXPECT_QM_OK(ptpSendPayload(core.port, b, tooLong, core.interfaceAddress, kPeer));
  _zoxqmBuffer_Release(b);
  EXPECT_EQ(sent(), kNothing);
  EXPECT_EQ(reported(NGDP_ERR_MESSAGE_TOO_LARGE), kNgdpMaxFragments + 1);
}

TEST_F(Ptp, LargePayloadTravelsInFragments) {
  send(1, 3000);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1000}}));
  ack(1000);
  EXPECT_EQ(sent(), data(1001, 1003));
  EXPECT_EQ(ngdpModule().ngdpCountUnicastBytes(), 3000u);
  ack(1003);
  EXPECT_EQ(ngdpModule().ngdpCountUnicastBytes(), 3000u) << "an ack nobody asked for is ignored";
  timers.advanceBy(0.45);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1003}}));
  ack(1003);
  EXPECT_EQ(ngdpModule().ngdpCountUnicastBytes(), 0u) << "acknowledged packets are let go";
}

// --- Receiving -----------------------------------------------------------

TEST_F(Ptp, HolesAreRequestedAtOnceAndAckedOnlyWhenFilled) {
  unicast(1001);
  unicast(1004);
  EXPECT_EQ(sent(), requests(1002, 1003));
  EXPECT_EQ(reported(NGDP_ERR_GAP_DETECTED), 2u);
  askAck(1004);
  EXPECT_EQ(sent(), kNothing) << "holes open: 1004 is marked instead";
  unicast(1002);
  EXPECT_EQ(sent(), kNothing);
  unicast(1003);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK, 1004}}));
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1001", "p1002", "p1003", "p1004"}));
}

TEST_F(Ptp, ReceiverCasesAsTables) {
  struct Step {
    const char* what;
    char kind;  // as Ptp::step
    zoxqm_u32 seq;
    std::vector<Out> out;
    std::vector<std::string> delivered;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"26 beyond the back is malformed, 25 is taken",
       {{"first", 'u', 1001, kNothing, {"p1001"}},
        {"26 beyond", 'u', 1027, kNothing, {}},
        {"25 beyond", 'u', 1026, requests(1002, 1025), {}}},
       "malformed unicast packet from 10.0.0.2 (1001, 1027)."},
      {"duplicates are dropped",
       {{"first", 'u', 1001, kNothing, {"p1001"}},
        {"again", 'u', 1001, kNothing, {}},
        {"next", 'u', 1002, kNothing, {"p1002"}},
        {"old", 'u', 1001, kNothing, {}}},
       nullptr},
      {"first contact is acknowledged at once",
       {{"ack request 1000", 'k', 1000, {{NGDP_ACK, 1000}}, {}},
        {"data follows", 'u', 1001, kNothing, {"p1001"}},
        {"asked with all in", 'k', 1001, {{NGDP_ACK, 1001}}, {}}},
       nullptr},
      {"an ack request past what arrived asks for the rest",
       {{"first", 'u', 1001, kNothing, {"p1001"}},
        {"ask 1004", 'k', 1004, requests(1002, 1004), {}},
        {"1002", 'u', 1002, kNothing, {"p1002"}},
        {"1003", 'u', 1003, kNothing, {"p1003"}},
        {"1004 is acked on delivery", 'u', 1004, {{NGDP_ACK, 1004}}, {"p1004"}}},
       nullptr},
      {"an ack request range of 25 or more is malformed",
       {{"first", 'u', 1001, kNothing, {"p1001"}},
        {"hole at 1002", 'u', 1003, requests(1002, 1002), {}},
        {"range of 25", 'k', 1029, kNothing, {}},
        {"range of 24", 'k', 1028, requests(1004, 1028), {}}},
       "malformed ack request from 10.0.0.2 (1004, 1029)."},
      // A point-to-point sender numbers on past 0xFFFFFFFF: the receiver
      // counts modulo 2^32 on both sides of it.
      {"in order across the wrap",
       {{"first", 'u', 0xFFFFFFFEu, kNothing, {"p4294967294"}},
        {"0xFFFFFFFF", 'u', 0xFFFFFFFFu, kNothing, {"p4294967295"}},
        {"0", 'u', 0, kNothing, {"p0"}},
        {"1", 'u', 1, kNothing, {"p1"}},
        {"0 again", 'u', 0, kNothing, {}}},
       nullptr},
      {"a gap across the wrap is asked for",
       {{"first", 'u', 0xFFFFFFFEu, kNothing, {"p4294967294"}},
        {"2",
         'u',
         2,
         {{NGDP_PTP_RETRANSMISSION_REQUEST, 0xFFFFFFFFu},
          {NGDP_PTP_RETRANSMISSION_REQUEST, 0},
          {NGDP_PTP_RETRANSMISSION_REQUEST, 1}},
         {}},
        {"0xFFFFFFFF", 'u', 0xFFFFFFFFu, kNothing, {"p4294967295"}},
        {"0", 'u', 0, kNothing, {"p0"}},
        {"1", 'u', 1, kNothing, {"p1", "p2"}}},
       nullptr},
      {"an ack request across the wrap asks for what is missing",
       {{"first", 'u', 0xFFFFFFFEu, kNothing, {"p4294967294"}},
        {"ask 1",
         'k',
         1,
         {{NGDP_PTP_RETRANSMISSION_REQUEST, 0xFFFFFFFFu},
          {NGDP_PTP_RETRANSMISSION_REQUEST, 0},
          {NGDP_PTP_RETRANSMISSION_REQUEST, 1}},
         {}}},
       nullptr},
      {"numbers half the space away are old, not a window to fill",
       {{"first", 'u', 1001, kNothing, {"p1001"}},
        {"0xFFFFFFFF", 'u', 0xFFFFFFFFu, kNothing, {}},
        {"ask 0xFFFFFFFF", 'k', 0xFFFFFFFFu, kNothing, {}},
        {"ask 1001 + 2^31 + 1", 'k', 0x800003EAu, kNothing, {}},
        {"next", 'u', 1002, kNothing, {"p1002"}}},
       nullptr},
      {"the NAK timer asks again every 4 s until the holes fill",
       {{"first", 'u', 1001, kNothing, {"p1001"}},
        {"gap", 'u', 1003, requests(1002, 1002), {}},
        {"tick", 'n', 0, requests(1002, 1002), {}},
        {"filled", 'u', 1002, kNothing, {"p1002", "p1003"}},
        {"tick: nothing to ask", 'n', 0, kNothing, {}},
        {"tick: timer gone", 'n', 0, kNothing, {}}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ngdpDropPeerSessions(core.port, kPeer, 0);
    (void)sent();
    (void)takeDelivered();
    ngdpForgetDropLines();  // each case's first line is written
    LogCapture log;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.what);
      step(s.kind, s.seq);
      EXPECT_EQ(sent(), s.out);
      EXPECT_EQ(takeDelivered(), s.delivered);
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
  }
}

TEST_F(Ptp, SixteenRequestsThenGivenUpAndDeliveryMovesOn) {
  unicast(1001);
  unicast(1003);
  std::vector<Out> asked = sent();
  for (int tick = 0; tick < 20; ++tick) {
    timers.advanceBy(4.0);
    const std::vector<Out> more = sent();
    asked.insert(asked.end(), more.begin(), more.end());
  }
  EXPECT_EQ(asked, std::vector<Out>(16, Out{NGDP_PTP_RETRANSMISSION_REQUEST, 1002}));
  EXPECT_EQ(reported(NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED), 1u);
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1001", "p1003"}));
  EXPECT_EQ(timers.live(), 0u);
  unicast(1002);  // too late: a duplicate now
  unicast(1004);
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1004"}));
}

TEST_F(Ptp, NakTimerAsksAtMost26PerTick) {
  unicast(1001);
  unicast(1026);  // holes 1002 to 1025
  unicast(1051);  // holes 1027 to 1050
  EXPECT_EQ(sent(), requests(1002, 1025) + requests(1027, 1050));
  timers.advanceBy(4.0);
  EXPECT_EQ(sent(), requests(1002, 1025) + requests(1027, 1028));
}

TEST_F(Ptp, FragmentsAreJoinedInOrder) {
  const std::string a(kNgdpMaxFragment, 'a'), b(kNgdpMaxFragment, 'b'), c(100, 'c');
  const zoxqm_u32 total = static_cast<zoxqm_u32>(a.size() + b.size() + c.size());
  inject({NGDP_UNICAST_DATA, 1001, a, 1, total});
  inject({NGDP_UNICAST_DATA, 1003, c, 3, total});
  EXPECT_EQ(sent(), requests(1002, 1002));
  EXPECT_TRUE(takeDelivered().empty());
  inject({NGDP_UNICAST_DATA, 1002, b, 2, total});
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{a + b + c}));
  // Fragments held while a hole lies behind them: an ack request for one of
  // them is answered at once.
  inject({NGDP_UNICAST_DATA, 1004, a, 1, total});
  inject({NGDP_UNICAST_DATA, 1005, b, 2, total});
  unicast(1008);
  EXPECT_EQ(sent(), requests(1006, 1007));
  askAck(1005);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK, 1005}}));
  inject({NGDP_UNICAST_DATA, 1007, "y", 2, total});  // a fragment without its first
  EXPECT_EQ(takeDelivered(), std::vector<std::string>{});
  inject({NGDP_UNICAST_DATA, 1006, c, 3, total});
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{a + b + c, "p1008"}))
      << "the stray fragment is dropped, delivery goes on";
  // A fragment whose first one is gone is passed over.
  inject({NGDP_UNICAST_DATA, 1009, "x", 2, 2000});
  unicast(1010);
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1010"}));
  // A message whose next fragment is not the one it needs is dropped whole.
  inject({NGDP_UNICAST_DATA, 1011, a, 1, total});
  inject({NGDP_UNICAST_DATA, 1012, a, 1, total});
  inject({NGDP_UNICAST_DATA, 1013, c, 3, total});
  unicast(1014);
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1014"}));
}

TEST_F(Ptp, APeerThatNeverFillsItsHolesCannotGrowTheSessionWithoutBound) {
  LogCapture log;
  unicast(1001);
  zoxqm_u32 back = 1001;
  // Each packet 25 ahead adds 24 holes, until the session holds its most.
  for (int i = 0; i < 4000 && !log.contains("malformed unicast packet"); ++i) {
    back += kNgdpPtpWindow;
    unicast(back);
    (void)core.time.takeSent();
  }
  ASSERT_TRUE(log.contains("malformed unicast packet from 10.0.0.2")) << "no bound reached";
  EXPECT_LE(back - 1001, kNgdpPtpMaxHeld + kNgdpPtpWindow);
  unicast(back + 1);  // right behind the back is still taken
  EXPECT_EQ(sent(), kNothing);
}

// --- Who may change a session --------------------------------------------

TEST_F(Ptp, PacketsForAnotherDestinationSlotAreDroppedAndCounted) {
  const zoxqm_u64 before = ngdpDrops(NGDP_DROP_NOT_FOR_US);
  for (zoxqm_u16 type :
       {NGDP_UNICAST_DATA, NGDP_ACK_REQUEST, NGDP_ACK, NGDP_PTP_RETRANSMISSION_REQUEST}) {
    In in{type, 1001};
    in.slot = inet_addr("10.0.0.99");
    inject(in);
  }
  EXPECT_EQ(ngdpDrops(NGDP_DROP_NOT_FOR_US), before + 4);
  EXPECT_EQ(sent(), kNothing);
  EXPECT_TRUE(takeDelivered().empty());
  EXPECT_EQ(ngdpModule().ngdpCountUnicastBytes(), 0u);
  unicast(1001);  // no session was made for the forged slot
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1001"}));
}

TEST_F(Ptp, InstanceChangesCountOnlyFromTheSameAddress) {
  // Receiving: a new instance from elsewhere is dropped.
  unicast(1001);
  const zoxqm_u64 before = ngdpDrops(NGDP_DROP_INSTANCE_ELSEWHERE);
  In forged{NGDP_UNICAST_DATA, 5001};
  forged.instance = kInstance + 1;
  forged.from = kElsewhere;
  inject(forged);
  EXPECT_EQ(ngdpDrops(NGDP_DROP_INSTANCE_ELSEWHERE), before + 1);
  unicast(1002);
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1001", "p1002"}));
  // From the sender's own address it is a restart: a new session.
  In restarted{NGDP_UNICAST_DATA, 7001};
  restarted.instance = kInstance + 1;
  inject(restarted);
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p7001"}));

  // Sending: an ack of another instance from elsewhere is ignored...
  contact(1);
  ASSERT_EQ(sent(), data(1001, 1001));
  In forgedAck{NGDP_ACK, 1001};
  forgedAck.instance = kInstance + 7;
  forgedAck.from = kElsewhere;
  inject(forgedAck);
  EXPECT_EQ(ngdpDrops(NGDP_DROP_INSTANCE_ELSEWHERE), before + 2);
  send(1);
  EXPECT_EQ(sent(), data(1002, 1002)) << "the session lived on";
  // ...and from the peer itself it starts the session over: what the old
  // peer never acknowledged is numbered anew behind a first contact.
  In restartAck{NGDP_ACK, 1002};
  restartAck.instance = kInstance + 7;
  inject(restartAck);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1000}}));
  send(1);
  EXPECT_EQ(sent(), kNothing) << "held behind the first contact";
  In newAck{NGDP_ACK, 1000};
  newAck.instance = kInstance + 7;
  inject(newAck);
  EXPECT_EQ(sent(), data(1001, 1003)) << "nothing held was dropped";
}

// The peer went down between a payload and its ack request, and a reply
// queued behind that request: the restart notice must not take the reply
// with the session. What the old incarnation was sent goes with it; what
// never left is numbered anew for the new one, behind a first contact.
TEST_F(Ptp, APayloadQueuedWhenThePeerRestartsGoesToTheNewIncarnation) {
  contact(1);
  ASSERT_EQ(sent(), data(1001, 1001));
  timers.advanceBy(0.45);
  ASSERT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1001}})) << "unanswered: the peer is down";
  send(1);
  send(1);
  ASSERT_EQ(sent(), kNothing) << "queued behind the request";
  restartNotice();
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1000}})) << "first contact at once";
  In ackOfNew{NGDP_ACK, 1000};
  ackOfNew.instance = kInstance + 1;
  inject(ackOfNew);
  EXPECT_EQ(sent(), data(1001, 1002)) << "the two waiting payloads, and not the one sent before";
  timers.advanceBy(0.45);
  ASSERT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1002}}));
  inject({NGDP_ACK, 1002, "", 0, 0, kInstance + 1});
  timers.advanceBy(120);
  EXPECT_EQ(reported(NGDP_ERR_PTP_NOT_ACKNOWLEDGED), 0u) << "nothing left unacknowledged";
}

TEST_F(Ptp, RestartNoticeDropsTheSessionsBothWays) {
  contact(1);
  unicast(1001);
  ASSERT_EQ(sent(), data(1001, 1001));
  ASSERT_GT(timers.live(), 0u);
  ASSERT_GT(ngdpModule().ngdpCountUnicastBytes(), 0u);
  restartNotice();
  EXPECT_EQ(timers.live(), 0u) << "the send session's ackme went with it";
  EXPECT_EQ(ngdpModule().ngdpCountUnicastBytes(), 0u);
  send(1);
  EXPECT_EQ(sent(), (std::vector<Out>{{NGDP_ACK_REQUEST, 1000}})) << "a new send session";
  unicast(2001);
  EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"p1001", "p2001"}))
      << "a new receive session starts where the sender is";
}

}  // namespace
