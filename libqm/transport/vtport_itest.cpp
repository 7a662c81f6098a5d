// ctest-labels: integration concurrency
// ctest-timeout: 900
// Virtual circuits between two processes through the qmd program from the
// build, over TCP and over the local socket: this process holds one side,
// the vc_peer program (tests/support/vc_peer.cpp) the other. Loss is made
// on the receiving side by a delivery hook on the parent; a silent peer is
// a stopped process, a vanished one a killed process. The monitor's tick is
// shortened through the library's test seam on both sides where the test
// waits for ticks.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_peer.hpp"
#include "libqm/transport/vtport.hpp"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "vc_side.hpp"
#include "zoxqm/event.h"
#include "zoxqm/hooks.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;
using qmtest::VcSide;
using Clock = std::chrono::steady_clock;

constexpr const char* kConnected = "_QM.INFO.SYSTEM.VC.CONNECTED";
constexpr const char* kInfoEnd = "_QM.INFO.SYSTEM.VC.DISCONNECTED";
constexpr const char* kErrorEnd = "_QM.ERROR.SYSTEM.VC.DISCONNECTED";

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// "vct" of a circuit message handed to a hook of the parent, "" for others.
std::string KindOf(zoxqmMsg m) {
  zoxqmMsg env = nullptr;
  if (zoxqmMsg_GetEnvelope(m, &env) != ZOXQM_OK) return "";
  const char* s = nullptr;
  zoxqmMsgField f;
  std::string out;
  if (zoxqmMsg_GetFieldEx(env, "vct", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_STRING &&
      zoxqmMsg_GetStringEx(env, "vct", &s, 0) == ZOXQM_OK && s != nullptr)
    out = s;
  zoxqmMsg_Destroy(env);
  return out;
}

// Counts circuit messages by kind through a hook on the parent, and keeps
// the time of the last one; optionally drops the "vctd" whose "n" is dropN.
struct Tap {
  std::mutex mu;
  std::map<std::string, long> kinds;
  std::map<std::string, Clock::time_point> at;
  Clock::time_point last = Clock::now();
  long dropN = -1;
  std::atomic<int> dropped{0};
  static zoxqm_status Hook(zoxqmTransport, zoxqmMsg* m, void* closure) {
    auto* self = static_cast<Tap*>(closure);
    const std::string kind = KindOf(*m);
    if (kind.empty()) return ZOXQM_OK;
    zoxqm_i64 n = 0;
    if (kind == "vctd" && self->dropN >= 0 && zoxqmMsg_GetI64Ex(*m, "n", &n, 0) == ZOXQM_OK &&
        n == self->dropN) {
      self->dropped++;
      return ZOXQM_NOT_PERMITTED;
    }
    std::lock_guard<std::mutex> g(self->mu);
    ++self->kinds[kind];
    self->last = self->at[kind] = Clock::now();
    return ZOXQM_OK;
  }
  // When the last message of this kind went by; the epoch when none did.
  Clock::time_point At(const std::string& kind) {
    std::lock_guard<std::mutex> g(mu);
    return at[kind];
  }
  long Count(const std::string& kind) {
    std::lock_guard<std::mutex> g(mu);
    return kinds[kind];
  }
  Clock::time_point Last() {
    std::lock_guard<std::mutex> g(mu);
    return last;
  }
};

struct Link {
  const char* name;
  bool local;  // the local socket, else TCP
};

class VcQmd : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    daemon_ = std::string(GetParam().local ? "ipc:" : "tcp:") + std::to_string(qmd_.port());
    qmd_.useIpcDirHere();
    env_ = {"ZOXQM_IPC_DIR=" + qmd_.ipcDir()};
  }
  void TearDown() override {
    if (peer_ != nullptr) {
      peer_->signal(SIGCONT);  // a failed check may have left it stopped
      EXPECT_EQ(peer_->quit(60), 0) << peer_->errorOutput();
    }
    side_.reset();
    for (zoxqmTransportHook h : hooks_) zoxqmTransportHook_Destroy(h);
    if (open_) {
      if (circuit_ != 0) (void)zoxqmTransport_Destroy(circuit_);
      if (parent_ != 0) (void)zoxqmTransport_Destroy(parent_);
      EXPECT_QM_OK(zoxqm_Close());
    }
    zoxqm::transport::SetVcMonitorTick(10.0);
    EXPECT_EQ(qmd_.stop(), 0) << qmd_.log();
  }
  // This process's library and parent transport, with the given tick.
  void Open(double tick) {
    zoxqm::transport::SetVcMonitorTick(tick);
    ASSERT_QM_OK(zoxqm_Open());
    open_ = true;
    ASSERT_QM_OK(zoxqmTransport_Create(&parent_, "7600", "127.0.0.1", daemon_.c_str()));
  }
  void StartPeer(double tick) {
    peer_ = std::make_unique<Probe>(VC_PEER, daemon_, env_, std::vector<std::string>{}, "7600",
                                    "127.0.0.1", std::vector<std::string>{std::to_string(tick)});
    ASSERT_TRUE(peer_->started()) << peer_->errorOutput() << qmd_.log();
  }
  // This side accepts, the peer connects; both connected.
  void Connect(double tick = 10.0) {
    Open(tick);
    if (HasFatalFailure()) return;
    StartPeer(tick);
    if (HasFatalFailure()) return;
    const char* subject = nullptr;
    ASSERT_QM_OK(zoxqmTransport_CreateAcceptVc(&circuit_, &subject, parent_));
    side_ = std::make_unique<VcSide>(circuit_);
    ASSERT_TRUE(side_->ok());
    // The subject goes to the peer out of band: the daemon must have this
    // process's inboxes before the peer's connect request gets there.
    SyncWithDaemon();
    if (HasFatalFailure()) return;
    peer_->command(std::string("connect ") + subject);
    ASSERT_EQ(peer_->waitFor("connecting"), "connecting 0");
    peer_->command("wait 60");
    ASSERT_EQ(peer_->waitFor("waited"), "waited 0");
    ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(circuit_, 60));
    ASSERT_EQ(side_->WaitAdvisory("VC.CONNECTED").subject, kConnected);
  }
  // Returns once the daemon has taken everything this process sent on the
  // parent so far (listener announcements among them): a request to an
  // inbox of the parent goes through the daemon behind them on the same
  // link. Under load those messages can sit in this process's link for a
  // while after the call that queued them returned.
  void SyncWithDaemon() {
    char inbox[128];
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(parent_, inbox, sizeof inbox));
    zoxqmEvent back = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(
        &back, side_->queue(),
        [](zoxqmEvent, zoxqmMsg m, void* c) {
          (void)zoxqmTransport_SendReply(
              static_cast<zoxqmTransport>(reinterpret_cast<uintptr_t>(c)), m, m);
        },
        parent_, inbox, reinterpret_cast<void*>(static_cast<uintptr_t>(parent_))));
    zoxqmMsg req = nullptr, reply = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&req));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(req, inbox));
    EXPECT_QM_OK(zoxqmTransport_SendRequest(parent_, req, &reply, 120));
    if (reply != nullptr) zoxqmMsg_Destroy(reply);
    zoxqmMsg_Destroy(req);
    zoxqmEvent_Destroy(back);
  }
  // A tap that lives until the test's end, after its hooks.
  Tap& NewTap() { return taps_.emplace_back(); }
  zoxqmTransportHook Hook(bool send, Tap* tap) {
    zoxqmTransportHook h = nullptr;
    EXPECT_QM_OK(send
                     ? zoxqmTransportHook_CreateSendHook(&h, parent_, Tap::Hook, nullptr, tap)
                     : zoxqmTransportHook_CreateDeliveryHook(&h, parent_, Tap::Hook, nullptr, tap));
    hooks_.push_back(h);
    return h;
  }
  // The peer's first line starting with `prefix`, read already or waited
  // for.
  std::string PeerLine(const std::string& prefix, double seconds = 60) {
    const std::vector<std::string> seen = peer_->seen(prefix);
    return !seen.empty() ? seen.front() : peer_->waitFor(prefix, seconds);
  }
  // The peer's advisory lines seen so far with this subject.
  size_t PeerAdvisories(const std::string& subject) {
    size_t n = 0;
    for (const std::string& l : peer_->seen("adv " + subject)) n += l.size() > 0 ? 1 : 0;
    return n;
  }
  // Waits for the peer's "count" to reach n; the last count line.
  std::string PeerCount(long n, double seconds = 120) {
    std::string line;
    const auto t0 = Clock::now();
    do {
      peer_->command("count");
      line = peer_->waitFor("count ");
      if (line.rfind("count " + std::to_string(n) + " ", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Since(t0) < seconds);
    return line;
  }

  QmdDaemon qmd_;
  std::string daemon_;
  std::vector<std::string> env_;
  bool open_ = false;
  zoxqmTransport parent_ = 0, circuit_ = 0;
  std::unique_ptr<VcSide> side_;
  std::unique_ptr<Probe> peer_;
  std::vector<zoxqmTransportHook> hooks_;
  std::deque<Tap> taps_;  // declared last: outlives what TearDown ends
};

INSTANTIATE_TEST_SUITE_P(Links, VcQmd, ::testing::Values(Link{"tcp", false}, Link{"local", true}),
                         [](const ::testing::TestParamInfo<Link>& i) { return i.param.name; });

void Echo(zoxqmEvent, zoxqmMsg request, void* closure) {
  const auto c = static_cast<zoxqmTransport>(reinterpret_cast<uintptr_t>(closure));
  zoxqm_i64 n = -1;
  (void)zoxqmMsg_GetI64Ex(request, "n", &n, 0);
  zoxqmMsg r = nullptr;
  if (zoxqmMsg_Create(&r) != ZOXQM_OK) return;
  if (zoxqmMsg_AddI64Ex(r, "n", n, 0) == ZOXQM_OK) (void)zoxqmTransport_SendReply(c, r, request);
  zoxqmMsg_Destroy(r);
}

TEST_P(VcQmd, ConnectsCarriesOrderedDataAndRequests) {
  Connect();
  if (HasFatalFailure()) return;
  // 100 000 messages of mixed sizes from the peer, in runs that the test
  // lets drain, and a run back.
  constexpr long kRun = 2000, kRuns = 50;
  for (long r = 0; r < kRuns; ++r) {
    peer_->command("send 0 " + std::to_string(1 + r * kRun) + " " + std::to_string(kRun) + " -1");
    ASSERT_EQ(peer_->waitFor("sent "), "sent " + std::to_string(kRun) + " 0");
    ASSERT_TRUE(side_->WaitReceived((r + 1) * kRun)) << side_->Received();
  }
  EXPECT_EQ(side_->Bad(), 0) << side_->FirstBad();
  EXPECT_EQ(side_->Last(0), kRun * kRuns);
  EXPECT_QM_OK(qmtest::SendStream(circuit_, 1, 1, 2000, -1));
  EXPECT_EQ(PeerCount(2000), "count 2000 0 ");

  // Request/reply both ways across the circuit.
  zoxqmEvent echo = 0;
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&echo, side_->queue(), Echo, circuit_, "svc.echo",
                                reinterpret_cast<void*>(static_cast<uintptr_t>(circuit_))));
  peer_->command("request 7 60");
  EXPECT_EQ(peer_->waitFor("replied "), "replied 7 0");
  peer_->command("serve");
  ASSERT_EQ(peer_->waitFor("serving"), "serving");
  zoxqmMsg req = nullptr, reply = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&req));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(req, "svc.echo"));
  ASSERT_QM_OK(zoxqmMsg_AddI64Ex(req, "n", 8, 0));
  ASSERT_QM_OK(zoxqmTransport_SendRequest(circuit_, req, &reply, 60));
  zoxqm_i64 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetI64Ex(reply, "n", &n, 0));
  EXPECT_EQ(n, 8);
  zoxqmMsg_Destroy(reply);
  zoxqmMsg_Destroy(req);
  zoxqmEvent_Destroy(echo);

  EXPECT_EQ(side_->CountAdvisories(kConnected), 1u);
  EXPECT_EQ(side_->Advisories().size(), 1u);
  peer_->command("count");
  peer_->waitFor("count ");
  EXPECT_EQ(PeerAdvisories(kConnected), 1u);
  EXPECT_EQ(peer_->seen("adv ").size(), 1u);
}

// One "vctd" dropped on its way into this process: both sides end with
// "data loss"; this side has every message before the gap and none after.
TEST_P(VcQmd, GapEndsBothSidesWithDataLoss) {
  Connect();
  if (HasFatalFailure()) return;
  Tap& tap = NewTap();
  tap.dropN = 50;
  Hook(false, &tap);
  peer_->command("send 0 1 200 64");
  peer_->waitFor("sent ");
  const qmtest::Advisory end = side_->WaitAdvisory("VC.DISCONNECTED");
  EXPECT_EQ(end.subject, kErrorEnd);
  EXPECT_EQ(end.desc, "data loss");
  EXPECT_EQ(PeerLine("adv " + std::string(kErrorEnd)),
            "adv " + std::string(kErrorEnd) + " data loss");
  EXPECT_EQ(tap.dropped.load(), 1);
  EXPECT_EQ(side_->Received(), 49);
  EXPECT_EQ(side_->Last(0), 49);
  EXPECT_EQ(side_->Bad(), 0) << side_->FirstBad();
}

// With a short tick: an idle circuit lives on heartbeats both ways; a
// stopped peer is declared gone after more than 10 and at most 11 ticks,
// measured from the last circuit message in to the bye out (both seen by
// hooks on the parent, the bye on the timer thread itself).
TEST_P(VcQmd, HeartbeatsKeepAnIdleCircuitAndSilenceEndsIt) {
  constexpr double kTick = 0.5;
  Connect(kTick);
  if (HasFatalFailure()) return;
  Tap& out = NewTap();
  Tap& in = NewTap();
  Hook(true, &out);
  Hook(false, &in);
  // A heartbeat every third tick each way: five each are 15 ticks or more.
  ASSERT_TRUE(WaitFor([&] { return out.Count("vcth") >= 5 && in.Count("vcth") >= 5; }, 120))
      << out.Count("vcth") << " out, " << in.Count("vcth") << " in";
  EXPECT_EQ(side_->Advisories().size(), 1u) << "still connected";

  peer_->signal(SIGSTOP);
  const qmtest::Advisory end = side_->WaitAdvisory("VC.DISCONNECTED", 120);
  EXPECT_EQ(end.subject, kErrorEnd);
  EXPECT_EQ(end.desc, "remote timeout");
  ASSERT_TRUE(WaitFor([&] { return out.Count("vctb") == 1; }, 60));
  const double silent = std::chrono::duration<double>(out.At("vctb") - in.Last()).count();
  EXPECT_GT(silent, 10 * kTick);
  // At most 11 ticks; half a tick for a timer thread late under load.
  EXPECT_LE(silent, 11.5 * kTick);
  peer_->signal(SIGCONT);
}

// A killed peer: the daemon's word that its session ended closes the
// circuit in order, long before the time-out.
TEST_P(VcQmd, KilledPeerEndsTheCircuitInOrder) {
  constexpr double kTick = 0.5;
  Connect(kTick);
  if (HasFatalFailure()) return;
  // The circuit's watch of the peer's session is in place at the daemon.
  SyncWithDaemon();
  if (HasFatalFailure()) return;
  const auto t0 = Clock::now();
  peer_->signal(SIGKILL);
  const qmtest::Advisory end = side_->WaitAdvisory("VC.DISCONNECTED", 120);
  EXPECT_EQ(end.subject, kInfoEnd);
  EXPECT_EQ(end.desc, "");
  EXPECT_LT(Since(t0), 10 * kTick);
  peer_.reset();
}

// Destroying one side sends the bye: the other ends in order; the
// destroyed side raises nothing.
TEST_P(VcQmd, DestroyedSideSaysByeAndRaisesNothing) {
  Connect();
  if (HasFatalFailure()) return;
  ASSERT_QM_OK(zoxqmTransport_Destroy(circuit_));
  circuit_ = 0;
  EXPECT_EQ(PeerLine("adv " + std::string(kInfoEnd)), "adv " + std::string(kInfoEnd) + " ");
  peer_->command("count");
  peer_->waitFor("count ");
  EXPECT_EQ(side_->Advisories().size(), 1u);

  // And the other way round.
  const char* subject = nullptr;
  ASSERT_QM_OK(zoxqmTransport_CreateAcceptVc(&circuit_, &subject, parent_));
  side_ = std::make_unique<VcSide>(circuit_);
  peer_->command(std::string("connect ") + subject);
  ASSERT_EQ(peer_->waitFor("connecting"), "connecting 0");
  ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(circuit_, 60));
  peer_->command("wait 60");  // a pending circuit has nobody to say bye to
  ASSERT_EQ(peer_->waitFor("waited"), "waited 0");
  peer_->command("destroy");
  ASSERT_EQ(peer_->waitFor("destroyed"), "destroyed 0");
  EXPECT_EQ(side_->WaitAdvisory("VC.DISCONNECTED").subject, kInfoEnd);
}

// A network transport whose session name has the longest length: the
// circuit's inbox prefix (control inbox and ".V") is kept whole, so its
// inboxes work for request/reply. A scripted daemon that sends every data
// frame back carries both circuits on one parent.
TEST(VcLongSession, InboxesOfTheLongestSessionWork) {
  char tmpl[] = "/tmp/qmvcXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("ZOXQM_IPC_DIR", tmpl, 1);
  zoxqm::testing::DaemonPeer daemon;
  daemon.Configure([](zoxqm::testing::DaemonPeer::Script& s) {
    s.echo = true;
    s.gob = std::string(ZOXQM_SESSION_NAME_MAX, 'G');  // cut to the longest session
  });
  ASSERT_TRUE(daemon.StartTcp());
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport parent = 0, a = 0, c = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&parent, "7500", nullptr,
                                     ("tcp:" + std::to_string(daemon.port)).c_str()));
  char inbox[128];
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(parent, inbox, sizeof inbox));
  const std::string parentInbox = inbox;
  const std::string session = parentInbox.substr(7, parentInbox.rfind('.') - 7);
  ASSERT_EQ(session.size(), static_cast<size_t>(ZOXQM_SESSION_NAME_MAX)) << parentInbox;

  const char* subject = nullptr;
  ASSERT_QM_OK(zoxqmTransport_CreateAcceptVc(&a, &subject, parent));
  ASSERT_QM_OK(zoxqmTransport_CreateConnectVc(&c, subject, parent));
  ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(c, 60));
  ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(a, 60));
  // The acceptor's control inbox is the parent inbox before its connect
  // subject; its own inboxes extend it whole.
  const std::string connect = subject;
  const long completion = std::stol(connect.substr(connect.rfind('.') + 1));
  const std::string control =
      connect.substr(0, connect.rfind('.') + 1) + std::to_string(completion - 1);
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(a, inbox, sizeof inbox));
  EXPECT_EQ(std::string(inbox), control + ".V1");
  EXPECT_GT(strlen(inbox), 64u);

  {
    VcSide as(a);
    ASSERT_TRUE(as.ok());
    zoxqmEvent echo = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&echo, as.queue(), Echo, a, "svc.echo",
                                           reinterpret_cast<void*>(static_cast<uintptr_t>(a))));
    zoxqmMsg req = nullptr, reply = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&req));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(req, "svc.echo"));
    ASSERT_QM_OK(zoxqmMsg_AddI64Ex(req, "n", 55, 0));
    EXPECT_QM_OK(zoxqmTransport_SendRequest(c, req, &reply, 60));
    zoxqm_i64 n = 0;
    if (reply != nullptr) {
      EXPECT_QM_OK(zoxqmMsg_GetI64Ex(reply, "n", &n, 0));
      zoxqmMsg_Destroy(reply);
    }
    EXPECT_EQ(n, 55);
    zoxqmMsg_Destroy(req);
    zoxqmEvent_Destroy(echo);
  }
  EXPECT_QM_OK(zoxqmTransport_Destroy(c));
  EXPECT_QM_OK(zoxqmTransport_Destroy(a));
  EXPECT_QM_OK(zoxqmTransport_Destroy(parent));
  EXPECT_QM_OK(zoxqm_Close());
  daemon.Stop();
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
