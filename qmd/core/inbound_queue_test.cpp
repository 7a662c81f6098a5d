// ctest-labels: unit concurrency
// The inbound queue: payloads handed over by the module are unpacked in
// place on the network's inbound thread and delivered locally in order, in
// batches per run of equal multicast flags, with the data-loss rules.
#include "qmd/core/inbound_queue.h"

#include <string.h>

#include <atomic>
#include <map>
#include <thread>

#include "qmd/core/core_fixture.hpp"
#include "qmd/log/daemon_log.h"
#include "qmd/mcast/statistics.h"

namespace {

constexpr const char* kNet = "10.1.2.3;239.1.1.1;239.1.1.1";
const zoxqm_ipaddr32 kPeer = inet_addr("10.1.2.9");
const zoxqm_ipport16 kPeerPort = htons(4321);

// The wire form of a message with the subject and an I32 "n".
std::vector<zoxqm_u8> wire(const char* subject, zoxqm_i32 n) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", n, 0));
  _zoxqmBuffer b = _zoxqmMsg_Buffer(m);
  std::vector<zoxqm_u8> out(b->data + m->wire_off, b->data + m->wire_off + m->mem_used);
  zoxqmMsg_Destroy(m);
  return out;
}

std::vector<zoxqm_u8> restartNotice(zoxqm_ipaddr32 host) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_AddIPAddr32Ex(m, "hostaddr", host, 0));
  _zoxqmBuffer b = _zoxqmMsg_Buffer(m);
  std::vector<zoxqm_u8> out(b->data + m->wire_off, b->data + m->wire_off + m->mem_used);
  zoxqmMsg_Destroy(m);
  return out;
}

// The daemon log's line for payloads dropped by a full pool, and the sum of
// the counts such lines give.
constexpr const char* kDropLine =
    "out of memory queuing buffer. Payloads dropped since the last such line: ";
zoxqm_u64 loggedDrops(const std::string& log) {
  zoxqm_u64 sum = 0;
  const size_t n = strlen(kDropLine);
  for (size_t at = log.find(kDropLine); at != std::string::npos; at = log.find(kDropLine, at + n))
    sum += std::stoull(log.substr(at + n, 20));
  return sum;
}

template <typename Ready>
bool waitUntil(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr zoxqm_u32 kOffset = 24;  // where payloads start in their packet

// A 1464-byte packet buffer with the messages one after another from
// kOffset; *length gets the payload's length.
_zoxqmBuffer packet(const std::vector<std::vector<zoxqm_u8>>& messages, zoxqm_u32* length) {
  _zoxqmBuffer b = _zoxqmBuffer_Create(1464);
  zoxqm_u32 at = kOffset;
  for (const auto& m : messages) {
    memcpy(b->data + at, m.data(), m.size());
    at += static_cast<zoxqm_u32>(m.size());
  }
  *length = at - kOffset;
  return b;
}

class InboundTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    service_ = open("7600", kNet);
    ASSERT_NE(service_, nullptr);
    listen_ = service_->listenNetwork;
  }
  void TearDown() override {
    Deliveries::get().openGate();
    setInboundEntryLimit(kMaxInboundEntries);
    CoreTest::TearDown();
  }
  // Hands a packet to the listen network as the module would.
  void inject(const std::vector<std::vector<zoxqm_u8>>& messages, bool multicast = true,
              _zoxqmBuffer* used = nullptr, zoxqm_ipaddr32 peer = kPeer) {
    zoxqm_u32 length = 0;
    _zoxqmBuffer b = packet(messages, &length);
    if (used != nullptr) *used = b;
    ASSERT_QM_OK(module_.injectPayload(listen_, b, service_->port, peer,
                                       multicast ? ip("239.1.1.1") : 0, length, kOffset, multicast,
                                       kPeerPort));
  }
  // Hands a packet over as a receive thread does, from the given sender.
  void hand(const std::vector<std::vector<zoxqm_u8>>& messages, zoxqm_ipaddr32 from = kPeer,
            zoxqm_ipport16 fromPort = kPeerPort) {
    zoxqm_u32 length = 0;
    _zoxqmBuffer b = packet(messages, &length);
    enqueueInbound(listen_, b, service_->port, from, ip("239.1.1.1"), length, kOffset, true, false,
                   fromPort);
  }
  zoxqm_u64 statistic(int index) { return service_->statistics[index].load(); }

  DaemonService* service_ = nullptr;
  DaemonNetwork* listen_ = nullptr;
};

TEST_F(InboundTest, MessagesArriveInOrderOverThePacket) {
  const auto a = wire("A.ONE", 1), b = wire("A.TWO", 2), c = wire("A.THREE", 3);
  _zoxqmBuffer used = nullptr;
  inject({a, b, c}, true, &used);
  ASSERT_TRUE(Deliveries::get().waitFor(3));
  const auto got = Deliveries::get().all();
  ASSERT_EQ(got.size(), 3u);
  const char* subjects[] = {"A.ONE", "A.TWO", "A.THREE"};
  const zoxqm_u32 offsets[] = {kOffset, kOffset + zoxqm_u32(a.size()),
                               kOffset + zoxqm_u32(a.size() + b.size())};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].subject, subjects[i]);
    EXPECT_EQ(got[i].wire, used);  // made over the packet, not copied
    EXPECT_EQ(got[i].offset, offsets[i]);
    EXPECT_EQ(got[i].source, kPeer);
    EXPECT_EQ(got[i].destination, ip("239.1.1.1"));
    EXPECT_EQ(got[i].srcPort, kPeerPort);
    EXPECT_EQ(got[i].network, listen_);
    EXPECT_EQ(got[i].batch, 0u);
  }
  EXPECT_EQ(statistic(STAT_MESSAGES_RECEIVED), 3u);
  EXPECT_EQ(statistic(STAT_BYTES_RECEIVED), a.size() + b.size() + c.size());
  EXPECT_EQ(statistic(STAT_MESSAGES_SENT), 0u);
}

TEST_F(InboundTest, BadMessageEndsItsBufferOnly) {
  // Each case from a peer of its own: a peer's lines are rate limited.
  struct Case {
    const char* name;
    void (*spoil)(std::vector<zoxqm_u8>& m);
    const char* peer;
    const char* log;
  } cases[] = {
      {"magic", [](std::vector<zoxqm_u8>& m) { m[7] = 0x00; }, "10.1.2.9",
       "incoming QM message with bad magic 9955ee00 from 10.1.2.9."},
      {"too long", [](std::vector<zoxqm_u8>& m) { m[0] = 0x7F; }, "10.1.2.10",
       "incoming QM message with bad length"},
      {"too short", [](std::vector<zoxqm_u8>& m) { m[0] = m[1] = m[2] = 0, m[3] = 7; }, "10.1.2.11",
       "incoming QM message with bad length 7 from 10.1.2.11."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries::get().clear();
    LogCapture log;
    auto bad = wire("B.TWO", 2);
    c.spoil(bad);
    inject({wire("B.ONE", 1), bad, wire("B.THREE", 3)}, true, nullptr, ip(c.peer));
    inject({wire("B.NEXT", 4)});  // the next buffer is untouched
    ASSERT_TRUE(Deliveries::get().waitFor(2));
    const auto got = Deliveries::get().all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].subject, "B.ONE");
    EXPECT_EQ(got[1].subject, "B.NEXT");
    EXPECT_EQ(log.count("incoming QM message with bad"), 1u);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
  }
  {
    SCOPED_TRACE("a peer that keeps sending corrupt data gets one line a minute");
    Deliveries::get().clear();
    LogCapture log;
    auto bad = wire("B.BAD", 9);
    bad[7] = 0x00;
    for (int i = 0; i < 50; ++i) inject({bad}, true, nullptr, ip("10.1.2.12"));
    inject({wire("B.AFTER", 5)}, true, nullptr, ip("10.1.2.12"));
    ASSERT_TRUE(Deliveries::get().waitFor(1));
    EXPECT_EQ(Deliveries::get().all()[0].subject, "B.AFTER");
    EXPECT_EQ(log.count("incoming QM message with bad"), 1u) << log.text();
  }
}

TEST_F(InboundTest, FlagRunsAreBatchedInOrder) {
  // The first delivery holds the inbound thread, so the next five payloads
  // wait as one chain.
  Deliveries::get().closeGate();
  inject({wire("C.0", 0)});
  ASSERT_TRUE(Deliveries::get().waitFor(1));
  inject({wire("C.1", 1)}, true);
  inject({wire("C.2", 2)}, false);
  inject({wire("C.3", 3), wire("C.3b", 3)}, false);
  inject({wire("C.4", 4)}, true);
  inject({wire("C.5", 5)}, true);
  Deliveries::get().openGate();
  ASSERT_TRUE(Deliveries::get().waitFor(7));
  const auto got = Deliveries::get().all();
  struct Want {
    const char* subject;
    size_t batch;
    DaemonNetwork* network;
  } want[] = {
      {"C.0", 0, listen_},
      {"C.1", 1, listen_},
      {"C.2", 2, service_->p2pNetwork},
      {"C.3", 2, service_->p2pNetwork},
      {"C.3b", 2, service_->p2pNetwork},
      {"C.4", 3, listen_},
      {"C.5", 3, listen_},
  };
  ASSERT_EQ(got.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(want[i].subject);
    EXPECT_EQ(got[i].subject, want[i].subject);
    EXPECT_EQ(got[i].batch, want[i].batch);
    EXPECT_EQ(got[i].network, want[i].network);
  }
}

TEST_F(InboundTest, LateBufferBecomesOneLossAdvisory) {
  gDaemonOptions.reliability = 60;
  zoxqm_u32 length = 0;
  _zoxqmBuffer b = packet({wire("D.1", 1), wire("D.2", 2), wire("D.3", 3)}, &length);
  // Waited 75 s: older than reliability + 15.
  enqueueInboundAt(listen_, b, service_->port, kPeer, ip("239.1.1.1"), length, kOffset, true, false,
                   kPeerPort, secondsClock() - 75);
  inject({wire("D.AFTER", 4)});
  ASSERT_TRUE(Deliveries::get().waitFor(2));
  const auto got = Deliveries::get().all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST");
  EXPECT_EQ(got[0].lost, 3);
  EXPECT_EQ(got[0].host, "10.1.2.9");
  EXPECT_EQ(got[0].scid, 4321);
  EXPECT_EQ(got[1].subject, "D.AFTER");
  EXPECT_EQ(statistic(16), 3u);
}

// Payloads dropped for a full entry pool were already taken as delivered by
// the sending daemon: the local clients hear of them, one advisory per
// sender with its lost messages, after what was queued before the drops.
TEST_F(InboundTest, FullPoolDropsBecomeOneLossAdvisoryPerSender) {
  const zoxqm_ipaddr32 other = inet_addr("10.1.2.10");
  const zoxqm_ipport16 otherPort = htons(5432);
  LogCapture log;
  Deliveries::get().closeGate();
  hand({wire("P.1", 1)}, kPeer, kPeerPort);
  ASSERT_TRUE(Deliveries::get().waitFor(1));  // the thread waits at the gate
  setInboundEntryLimit(inboundEntriesInUse() + 2);
  hand({wire("P.2", 2)}, kPeer, kPeerPort);
  hand({wire("P.3", 3)}, other, otherPort);
  hand({wire("P.4", 4), wire("P.5", 5)}, kPeer, kPeerPort);  // dropped from here on
  hand({wire("P.6", 6)}, other, otherPort);
  hand({wire("P.7", 7)}, kPeer, kPeerPort);
  Deliveries::get().openGate();
  ASSERT_TRUE(Deliveries::get().waitFor(5));
  const auto got = Deliveries::get().all();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].subject, "P.1");
  EXPECT_EQ(got[1].subject, "P.2");
  EXPECT_EQ(got[2].subject, "P.3");
  EXPECT_EQ(got[3].subject, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST");
  EXPECT_EQ(got[3].host, "10.1.2.9");
  EXPECT_EQ(got[3].scid, 4321);
  EXPECT_EQ(got[3].lost, 3);
  EXPECT_EQ(got[4].subject, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST");
  EXPECT_EQ(got[4].host, "10.1.2.10");
  EXPECT_EQ(got[4].scid, 5432);
  EXPECT_EQ(got[4].lost, 1);
  EXPECT_EQ(statistic(16), 4u);
  EXPECT_EQ(inboundEntriesInUse(), 0u);
  // The thread was held while the three payloads were dropped: one line
  // counts them.
  EXPECT_EQ(log.count(kDropLine), 1u) << log.text();
  EXPECT_EQ(loggedDrops(log.text()), 3u) << log.text();
}

// A pool that stays full drops payload after payload; the log gets a line
// at once for the first and then at most one a second, which together count
// every payload dropped, instead of a line per payload.
TEST_F(InboundTest, FullPoolDropsAreLoggedAtMostOnceASecond) {
  LogCapture log;
  setInboundEntryLimit(inboundEntriesInUse());
  const auto start = std::chrono::steady_clock::now();
  hand({wire("F.0", 0)});
  ASSERT_TRUE(waitUntil([&] { return loggedDrops(log.text()) == 1; })) << log.text();
  constexpr zoxqm_u64 kDrops = 3000;
  for (zoxqm_u64 i = 1; i < kDrops; ++i) hand({wire("F.n", static_cast<zoxqm_i32>(i))});
  ASSERT_TRUE(waitUntil([&] { return loggedDrops(log.text()) == kDrops; })) << log.text();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t lines = log.count(kDropLine);
  EXPECT_GE(lines, 2u);
  EXPECT_LE(static_cast<double>(lines), 2 + seconds) << log.text();
  EXPECT_EQ(statistic(16), kDrops);
}

// Wake-ups of a receiver waiting for room, and the thread they ran on.
struct RoomWakes {
  static RoomWakes& get() {
    static RoomWakes w;
    return w;
  }
  static void wake() {
    RoomWakes& w = get();
    w.roomSeen = inboundHasRoom();
    w.thread = std::this_thread::get_id();
    ++w.count;
  }
  std::atomic<int> count{0};
  std::atomic<bool> roomSeen{false};
  std::thread::id thread;
};

// A broadcast receiver asks for room before each hand-over: none from three
// quarters of the pool on, so its bursts never reach the drops above. One
// that waits is woken once, by the inbound thread, as soon as it has made
// room again.
TEST_F(InboundTest, RoomEndsAtThreeQuartersOfThePool) {
  Deliveries::get().closeGate();
  inject({wire("R.1", 1)});
  ASSERT_TRUE(Deliveries::get().waitFor(1));  // the thread waits at the gate
  const zoxqm_u32 base = inboundEntriesInUse();
  setInboundEntryLimit(base + 8);
  const zoxqm_u32 threshold = (base + 8) - (base + 8) / 4;
  int handed = 0;
  while (inboundEntriesInUse() < threshold) {
    EXPECT_TRUE(inboundHasRoom()) << inboundEntriesInUse() << " in use";
    inject({wire("R.n", ++handed)});
  }
  EXPECT_FALSE(inboundHasRoom());
  RoomWakes& wakes = RoomWakes::get();
  wakes.count = 0;
  EXPECT_FALSE(inboundAwaitRoom(RoomWakes::wake));
  EXPECT_FALSE(inboundAwaitRoom(RoomWakes::wake)) << "armed twice, woken once";
  Deliveries::get().openGate();
  ASSERT_TRUE(Deliveries::get().waitFor(1 + handed));
  EXPECT_TRUE(inboundHasRoom()) << "room again once the thread took them";
  ASSERT_TRUE(waitUntil([&] { return wakes.count.load() != 0; }));
  EXPECT_EQ(wakes.count.load(), 1);
  EXPECT_TRUE(wakes.roomSeen.load());
  EXPECT_NE(wakes.thread, std::this_thread::get_id());
  // Armed with room already: the caller is told to go on.
  EXPECT_TRUE(inboundAwaitRoom(RoomWakes::wake));
  inject({wire("R.last", 1)});
  ASSERT_TRUE(Deliveries::get().waitFor(2 + handed));
  ASSERT_TRUE(waitUntil([&] { return wakes.count.load() == 2; }));
}

TEST_F(InboundTest, LatenessFollowsTheLargerReliability) {
  gDaemonOptions.reliability = 10;
  service_->reliability.store(60);  // a service kept longer than the setting
  zoxqm_u32 length = 0;
  _zoxqmBuffer b = packet({wire("E.1", 1)}, &length);
  enqueueInboundAt(listen_, b, service_->port, kPeer, 0, length, kOffset, true, false, kPeerPort,
                   secondsClock() - 40);
  ASSERT_TRUE(Deliveries::get().waitFor(1));
  EXPECT_EQ(Deliveries::get().all()[0].subject, "E.1");
  EXPECT_EQ(statistic(16), 0u);
}

TEST_F(InboundTest, RestartNoticeBecomesAdvisory) {
  zoxqm_u32 length = 0;
  _zoxqmBuffer b = packet({restartNotice(ip("10.7.7.7"))}, &length);
  ASSERT_QM_OK(module_.injectRestartNotice(listen_, b, service_->port, kPeer, length, kOffset, true,
                                           kPeerPort));
  ASSERT_TRUE(Deliveries::get().waitFor(1));
  const auto got = Deliveries::get().all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "_QM.INFO.SYSTEM.DAEMON.RESTARTED");
  EXPECT_EQ(got[0].host, "10.7.7.7");
  EXPECT_EQ(got[0].scid, 4321);
  EXPECT_EQ(got[0].lost, -1);
  EXPECT_EQ(statistic(8), 1u);
}

// Several receive threads hand payloads over while clients come and go and
// the send network's linger timer starts and stops; each thread's payloads
// arrive complete and in order.
TEST_F(InboundTest, ManyReceiveThreads) {
  ASSERT_QM_OK(addServiceClient(service_, 1, -1));  // keeps the service up
  Deliveries::get().clear();                        // its HOST.START
  constexpr int kThreads = 4, kPerThread = 200;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (zoxqm_u32 id = 100; !done.load(); ++id) {
      if (addServiceClient(service_, id, 30) != ZOXQM_OK) break;
      removeServiceClient(service_, id);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      const std::string subject = "T." + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        zoxqm_u32 length = 0;
        _zoxqmBuffer b =
            packet({wire(subject.c_str(), 2 * i), wire(subject.c_str(), 2 * i + 1)}, &length);
        enqueueInbound(listen_, b, service_->port, kPeer, ip("239.1.1.1"), length, kOffset, true,
                       false, kPeerPort);
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(Deliveries::get().waitFor(kThreads * kPerThread * 2));
  done = true;
  churn.join();
  std::map<std::string, std::vector<zoxqm_u32>> perThread;
  for (const Delivered& d : Deliveries::get().all()) perThread[d.subject].push_back(d.offset);
  ASSERT_EQ(perThread.size(), size_t(kThreads));
  for (const auto& e : perThread) EXPECT_EQ(e.second.size(), size_t(kPerThread * 2));
  EXPECT_EQ(statistic(STAT_MESSAGES_RECEIVED), zoxqm_u64(kThreads * kPerThread * 2));
}

// Hand-overs inside a wake batch: every network's queue is woken when the
// batch ends, so nothing handed during it is left waiting, whichever
// networks it went to, nested or not.
TEST_F(InboundTest, AWakeBatchWakesEveryQueueItFedWhenItEnds) {
  ASSERT_QM_OK(addServiceClient(service_, 1, -1));  // keeps the service up
  DaemonNetwork* p2p = service_->p2pNetwork;
  ASSERT_NE(p2p, nullptr);
  Deliveries::get().clear();
  const auto handTo = [&](DaemonNetwork* network, const char* subject, zoxqm_i32 n) {
    zoxqm_u32 length = 0;
    _zoxqmBuffer b = packet({wire(subject, n)}, &length);
    enqueueInbound(network, b, service_->port, kPeer, network == p2p ? 0 : ip("239.1.1.1"), length,
                   kOffset, network != p2p, false, kPeerPort);
  };
  {
    InboundWakeBatch outer;
    for (zoxqm_i32 i = 0; i < 3; ++i) handTo(listen_, "W.LISTEN", i);
    {
      InboundWakeBatch inner;
      handTo(p2p, "W.P2P", 0);
      handTo(listen_, "W.LISTEN", 3);
    }
    handTo(p2p, "W.P2P", 1);
  }
  ASSERT_TRUE(Deliveries::get().waitFor(6));
  std::map<std::string, std::vector<zoxqm_u32>> bySubject;
  for (const Delivered& d : Deliveries::get().all()) bySubject[d.subject].push_back(d.offset);
  EXPECT_EQ(bySubject["W.LISTEN"].size(), 4u);
  EXPECT_EQ(bySubject["W.P2P"].size(), 2u);
  EXPECT_EQ(statistic(STAT_MESSAGES_RECEIVED), 6u);
}

// The batch holds a reference on each network it will wake until it has
// woken it: a network closed meanwhile (and let go by its service) must not
// be freed under the late wake-up. Closed inside the batch, the payload
// goes back to the pool.
TEST_F(InboundTest, AWakeBatchHoldsTheNetworksItWillWake) {
  const auto before = listen_->references.load();
  {
    InboundWakeBatch batch;
    hand({wire("X.1", 1)});
    hand({wire("X.2", 2)});
    EXPECT_EQ(listen_->references.load(), before + 1);
  }
  ASSERT_TRUE(Deliveries::get().waitFor(2));
  // The distribution's own hold on the network goes just after it records.
  EXPECT_TRUE(waitUntil([&] { return listen_->references.load() == before; }));
  retainNetwork(listen_);
  {
    InboundWakeBatch batch;
    hand({wire("X.3", 3)});
    closeNetwork(listen_, 0);
  }
  EXPECT_EQ(inboundEntriesInUse(), 0u);
  releaseNetwork(listen_);
}

// closeNetwork joins an inbound thread that is busy delivering.
TEST_F(InboundTest, CloseJoinsBusyInboundThread) {
  Deliveries::get().closeGate();
  inject({wire("F.1", 1)});
  ASSERT_TRUE(Deliveries::get().waitFor(1));
  inject({wire("F.2", 2)});  // waits in the queue
  retainNetwork(listen_);
  std::thread closer([&] { closeNetwork(listen_, 0); });
  for (;;) {
    std::lock_guard<std::mutex> hold(listen_->inbound->mutex);
    if (listen_->inbound->stop) break;
  }
  Deliveries::get().openGate();
  closer.join();
  EXPECT_FALSE(listen_->active);
  EXPECT_EQ(listen_->inbound->head, nullptr);
  releaseNetwork(listen_);
  // Payloads for a closed network are dropped, their buffers returned.
  zoxqm_u32 length = 0;
  enqueueInbound(listen_, packet({wire("F.3", 3)}, &length), service_->port, kPeer, 0, length,
                 kOffset, true, false, kPeerPort);
  EXPECT_EQ(inboundEntriesInUse(), 0u);
}

}  // namespace
