// ctest-labels: integration concurrency
// ctest-timeout: 300
// Direct inbox traffic between programs: two client programs with "7600:"
// services through the built qmd on loopback. Replies to requests go from
// process to process over the point-to-point engines, so they still arrive
// while the daemon is stopped; the engine's input reaches only the
// transport's own inboxes, whatever a peer on the UDP port sends; a send
// from the event manager's timer thread never waits for room.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/msg/wire.hpp"
#include "libqm/ptp/zoxqmtcp.hpp"
#include "libqm/runtime/evm.h"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "raw_udp.hpp"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;
using qmtest::waitUntil;

constexpr std::uint32_t kLoopback = 0x7F000001;

class DirectInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    daemon_ = "tcp:" + std::to_string(qmd_.port());
    env_ = {"ZOXQM_IPC_DIR=" + qmd_.ipcDir()};
  }
  void TearDown() override {
    ::kill(qmd_.pid(), SIGCONT);  // a failed check may have left it stopped
    EXPECT_EQ(qmd_.stop(), 0) << qmd_.log();
  }
  std::unique_ptr<Probe> probe(const std::string& service = "7600:") {
    auto p = std::make_unique<Probe>(QM_PROBE, daemon_, env_, std::vector<std::string>{}, service);
    EXPECT_TRUE(p->started()) << p->errorOutput() << qmd_.log();
    return p;
  }
  // A new inbox of the probe's transport.
  static std::string inboxOf(Probe& p) {
    p.command("inbox");
    const std::string line = p.waitFor("inbox ");
    return line.size() > 6 ? line.substr(6) : "";
  }
  // The engine port a ".P" inbox names (0 when it names none).
  static std::uint16_t portOf(const std::string& inbox) {
    std::smatch m;
    static const std::regex re("^_INBOX\\.[0-9A-F]{8}\\.P([0-9A-F]{4})\\.");
    return std::regex_search(inbox, m, re)
               ? static_cast<std::uint16_t>(std::stoul(m[1], nullptr, 16))
               : 0;
  }
  // Waits until the probe's listener on `subject` has `n` messages in order.
  static bool receivedInOrder(Probe& p, const std::string& subject, long n) {
    return waitUntil(
        [&] {
          const auto c = p.count(subject);
          return c[0] >= n && c[1] == n - 1 && c[2] == 0 && c[3] == 0;
        },
        60);
  }

  QmdDaemon qmd_;
  std::string daemon_;
  std::vector<std::string> env_;
};

// The service names the session's engine port; without a port part no
// engine starts and inboxes keep the plain form.
TEST_F(DirectInbox, PeeringServiceNamesTheSession) {
  auto peering = probe("7600:");
  auto plain = probe("7600");
  EXPECT_NE(portOf(inboxOf(*peering)), 0) << peering->seen("inbox").back();
  const std::string inbox = inboxOf(*plain);
  EXPECT_EQ(portOf(inbox), 0) << inbox;
  EXPECT_EQ(inbox.find(".P"), std::string::npos) << inbox;
  EXPECT_EQ(peering->quit(), 0) << peering->errorOutput();
  EXPECT_EQ(plain->quit(), 0) << plain->errorOutput();
}

// Request/reply works with both sides on engines, and replies bypass the
// daemon: with qmd stopped, 300 messages of 5000 bytes (fragmented) from
// the replier to the requester's inbox still arrive, once each and in order.
TEST_F(DirectInbox, RepliesGoDirectAndBypassTheDaemon) {
  auto replier = probe();
  auto requester = probe();
  replier->command("serve svc.echo");
  ASSERT_EQ(replier->waitFor("serving "), "serving svc.echo") << replier->errorOutput();
  requester->command("request svc.echo 200 10");
  EXPECT_EQ(requester->waitFor("replied "), "replied 200 0") << requester->errorOutput();

  const std::string inbox = inboxOf(*requester);
  ASSERT_NE(portOf(inbox), 0) << inbox;
  ASSERT_TRUE(requester->listen(inbox, false));
  ::kill(qmd_.pid(), SIGSTOP);
  replier->command("send " + inbox + " 0 300 5000");
  EXPECT_EQ(replier->waitFor("sent "), "sent 300 0");
  EXPECT_TRUE(receivedInOrder(*requester, inbox, 300)) << requester->count(inbox)[0];
  ::kill(qmd_.pid(), SIGCONT);

  // The way back to the replier goes direct as well.
  const std::string back = inboxOf(*replier);
  ASSERT_TRUE(replier->listen(back, false));
  ::kill(qmd_.pid(), SIGSTOP);
  requester->command("send " + back + " 0 50 10");
  EXPECT_TRUE(receivedInOrder(*replier, back, 50));
  ::kill(qmd_.pid(), SIGCONT);
  EXPECT_EQ(requester->quit(), 0) << requester->errorOutput();
  EXPECT_EQ(replier->quit(), 0) << replier->errorOutput();
}

// The wire form of a data message on `subject` with "n".
std::vector<std::uint8_t> DataMessage(const std::string& subject, int n) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject.c_str()));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", n, 0));
  _zoxqmBuffer b = _zoxqmMsg_Buffer(m);
  const std::uint8_t* p = b->data + m->wire_off;
  std::vector<std::uint8_t> out(p, p + zoxqm::wire::load_be<std::uint32_t>(p));
  zoxqmMsg_Destroy(m);
  return out;
}

// A peer on the engine's UDP port cannot reach anything but the
// transport's own inboxes: messages on a subject the program listens to,
// a forged system advisory and another session's inbox are dropped (and
// logged); a message on the program's own inbox, sent after them on the
// same connection, arrives.
TEST_F(DirectInbox, EngineInputReachesOnlyOwnInboxes) {
  auto target = probe();
  const std::string inbox = inboxOf(*target);
  const std::uint16_t port = portOf(inbox);
  ASSERT_NE(port, 0) << inbox;
  ASSERT_TRUE(target->listen(inbox, false));
  ASSERT_TRUE(target->listen("forged.>", true));
  ASSERT_TRUE(target->listen("_QM.ERROR.>", true));

  ASSERT_QM_OK(zoxqm_Open());
  std::unique_ptr<zoxqm::ptp::Engine> peer;
  ASSERT_QM_OK(zoxqm::ptp::Engine::Open(&peer, kLoopback, 0, nullptr, nullptr));
  const std::string foreign = inbox.substr(0, inbox.rfind('.') - 1) + "X.1";
  const std::vector<std::vector<std::uint8_t>> msgs = {
      DataMessage("forged.subject", 0),
      DataMessage("_QM.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", 1),
      DataMessage("_QM.INFO.SYSTEM.HOST.STATUS.0A000001", 2),
      DataMessage(foreign, 3),
      DataMessage(inbox, 0),
  };
  std::vector<std::span<const std::uint8_t>> spans(msgs.begin(), msgs.end());
  ASSERT_QM_OK(peer->Send(zoxqm::ptp::HostAddr{kLoopback, port}, spans));
  EXPECT_TRUE(receivedInOrder(*target, inbox, 1));
  peer->Close(true);
  peer.reset();
  EXPECT_QM_OK(zoxqm_Close());

  EXPECT_EQ(target->count("forged.>")[0], 0);
  EXPECT_EQ(target->count("_QM.ERROR.>")[0], 0);
  EXPECT_EQ(target->quit(), 0);
  EXPECT_NE(target->errorOutput().find("point-to-point input from 127.0.0.1 dropped"),
            std::string::npos)
      << target->errorOutput();
}

struct TimerSends {
  zoxqmTransport t = 0;
  std::string inbox;
  std::atomic<int> result{-1};
  std::atomic<int> sent{0};
};

// A transport sending to a ".P" inbox whose engine never answers, from a
// timer on the event manager's timer thread: the thread that runs the
// engine's resends must not wait for room in the send queue, so the send
// that finds it over its limit returns ZOXQM_QUEUE_LIMIT, and the sends
// before it succeeded.
TEST_F(DirectInbox, TimerThreadSendOverTheQueueLimitGetsQueueLimit) {
  qmtest::RawUdp silent;  // takes every datagram, answers none
  ASSERT_TRUE(silent.ok());
  char port[8];
  snprintf(port, sizeof port, "%04X", ntohs(silent.port()));

  ASSERT_QM_OK(zoxqm_Open());
  TimerSends run;
  run.inbox = std::string("_INBOX.7F000001.P") + port + ".G.1";
  ASSERT_QM_OK(zoxqmTransport_Create(&run.t, "7600:", "127.0.0.1", daemon_.c_str()));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(
      &timer, ZOXQM_EVM_TIMER_QUEUE,
      [](zoxqmEvent ev, zoxqmMsg, void* closure) {
        auto* r = static_cast<TimerSends*>(closure);
        zoxqmEvent_Destroy(ev);
        if (r->result.load() >= 0) return;  // a second firing before the destroy
        // Each message fills a packet of its own: the queue's limit is
        // reached after a few thousand.
        const std::vector<std::uint8_t> payload(1300, 7);
        zoxqm_status s = ZOXQM_OK;
        for (int i = 0; i < 20000 && s == ZOXQM_OK; ++i) {
          zoxqmMsg m = nullptr;
          s = zoxqmMsg_Create(&m);
          if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, r->inbox.c_str());
          if (s == ZOXQM_OK)
            s = zoxqmMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zoxqm_u32>(payload.size()),
                                     0);
          if (s == ZOXQM_OK) s = zoxqmTransport_Send(r->t, m);
          if (s == ZOXQM_OK) ++r->sent;
          zoxqmMsg_Destroy(m);
        }
        r->result = s;
      },
      0.01, &run));
  ASSERT_TRUE(waitUntil([&] { return run.result.load() >= 0; }, 60));
  EXPECT_EQ(run.result.load(), ZOXQM_QUEUE_LIMIT);
  // Nothing leaves before the handshake: every packet is still queued.
  constexpr int kFits = static_cast<int>(
      (zoxqm::ptp::kSendQueueLimit + zoxqm::ptp::kPacketMax - 1) / zoxqm::ptp::kPacketMax);
  EXPECT_EQ(run.sent.load(), kFits);
  // Destroying the transport gives the engine its 5 s and reports the
  // rest as lost.
  EXPECT_QM_OK(zoxqmTransport_Destroy(run.t));
  EXPECT_QM_OK(zoxqm_Close());
}

}  // namespace
