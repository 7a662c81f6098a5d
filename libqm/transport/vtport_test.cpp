// ctest-labels: unit concurrency
// ctest-timeout: 300
// Virtual circuits over the process transport: both parties in this
// process, the library's work and timer threads carrying them. The tests
// play a peer by hand where a real one cannot misbehave on cue.

#include "libqm/transport/vtport.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libqm/platform/sd_thread.h"
#include "libqm/transport/transport.h"
#include "libqm/transport/transport.hpp"
#include "qm_test.hpp"
#include "vc_side.hpp"
#include "zoxqm/event.h"
#include "zoxqm/hooks.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::VcSide;
using Clock = std::chrono::steady_clock;
constexpr const char* kConnected = "_QM.INFO.SYSTEM.VC.CONNECTED";
constexpr const char* kInfoEnd = "_QM.INFO.SYSTEM.VC.DISCONNECTED";
constexpr const char* kErrorEnd = "_QM.ERROR.SYSTEM.VC.DISCONNECTED";

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The envelope's STRING or U64 field of a message handed to a hook or a
// listener of the parent; "" / ~0 when absent.
std::string EnvString(zoxqmMsg m, const char* name) {
  zoxqmMsg env = nullptr;
  if (zoxqmMsg_GetEnvelope(m, &env) != ZOXQM_OK) return "";
  const char* s = nullptr;
  std::string out;
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(env, name, &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_STRING &&
      zoxqmMsg_GetStringEx(env, name, &s, 0) == ZOXQM_OK && s != nullptr)
    out = s;
  zoxqmMsg_Destroy(env);
  return out;
}
bool EnvHas(zoxqmMsg m, const char* name) {
  zoxqmMsg env = nullptr;
  if (zoxqmMsg_GetEnvelope(m, &env) != ZOXQM_OK) return false;
  zoxqmMsgField f;
  const bool has = zoxqmMsg_GetFieldEx(env, name, &f, 0) == ZOXQM_OK;
  zoxqmMsg_Destroy(env);
  return has;
}

class Vc : public ::testing::Test {
 protected:
  void SetUp() override {
    zoxqm::transport::SetVcMonitorTick(10.0);
    ASSERT_QM_OK(zoxqm_Open());
  }
  void TearDown() override {
    sides_.clear();
    for (zoxqmTransportHook h : hooks_) zoxqmTransportHook_Destroy(h);
    for (zoxqmTransport t : circuits_) (void)zoxqmTransport_Destroy(t);
    EXPECT_QM_OK(zoxqm_Close());
    zoxqm::transport::SetVcMonitorTick(10.0);
  }

  zoxqmTransport Accept(const char** subject, zoxqmTransport parent = ZOXQM_PROCESS_TRANSPORT) {
    zoxqmTransport c = 0;
    EXPECT_QM_OK(zoxqmTransport_CreateAcceptVc(&c, subject, parent));
    if (c != 0) circuits_.push_back(c);
    return c;
  }
  zoxqmTransport Connect(const char* subject, zoxqmTransport parent = ZOXQM_PROCESS_TRANSPORT) {
    zoxqmTransport c = 0;
    EXPECT_QM_OK(zoxqmTransport_CreateConnectVc(&c, subject, parent));
    if (c != 0) circuits_.push_back(c);
    return c;
  }
  // A connecting circuit whose side listens before it can connect: the
  // acceptor's handling of the connect request (on the work queue) waits
  // for the side.
  VcSide& ConnectWithSide(const char* subject) {
    if (gate_ == nullptr) gate_ = Hook(false, HoldConnect, &gateOpen_);
    gateOpen_ = false;
    const zoxqmTransport c = Connect(subject);
    VcSide& side = Side(c);
    gateOpen_ = true;
    return side;
  }
  static zoxqm_status HoldConnect(zoxqmTransport, zoxqmMsg* m, void* closure) {
    auto* open = static_cast<std::atomic<bool>*>(closure);
    if (EnvString(*m, "vct") == "vctc") WaitFor([&] { return open->load(); }, 60);
    return ZOXQM_OK;
  }
  VcSide& Side(zoxqmTransport c) {
    sides_.push_back(std::make_unique<VcSide>(c));
    EXPECT_TRUE(sides_.back()->ok());
    return *sides_.back();
  }
  // A connected pair on the process transport, each with its side.
  void Pair(VcSide** acceptor, VcSide** connector) {
    const char* subject = nullptr;
    const zoxqmTransport a = Accept(&subject);
    ASSERT_NE(subject, nullptr);
    *acceptor = &Side(a);
    *connector = &ConnectWithSide(subject);
    ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection((*connector)->circuit(), 60));
    ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(a, 60));
  }
  zoxqmTransportHook Hook(bool send, zoxqmTransportHook_Callback cb, void* closure,
                          zoxqmTransport t = ZOXQM_PROCESS_TRANSPORT) {
    zoxqmTransportHook h = nullptr;
    EXPECT_QM_OK(send ? zoxqmTransportHook_CreateSendHook(&h, t, cb, nullptr, closure)
                      : zoxqmTransportHook_CreateDeliveryHook(&h, t, cb, nullptr, closure));
    hooks_.push_back(h);
    return h;
  }
  // A circuit's control inbox: its inboxes' prefix without ".V".
  static std::string ControlInbox(zoxqmTransport c) {
    char name[160];
    if (zoxqmTransport_CreateInbox(c, name, sizeof name) != ZOXQM_OK) return "";
    const std::string s = name;
    return s.substr(0, s.rfind(".V"));
  }

  std::vector<zoxqmTransport> circuits_;
  std::vector<zoxqmTransportHook> hooks_;
  std::vector<std::unique_ptr<VcSide>> sides_;
  zoxqmTransportHook gate_ = nullptr;
  std::atomic<bool> gateOpen_{true};
};

// Replies to every request on the circuit with its "n".
void Echo(zoxqmEvent, zoxqmMsg request, void* closure) {
  auto* seen = static_cast<std::pair<zoxqmTransport, std::string>*>(closure);
  const char* reply = nullptr;
  zoxqmMsg_GetReplySubject(request, &reply);
  seen->second = reply != nullptr ? reply : "";
  zoxqm_i64 n = -1;
  (void)zoxqmMsg_GetI64Ex(request, "n", &n, 0);
  zoxqmMsg r = nullptr;
  if (zoxqmMsg_Create(&r) != ZOXQM_OK) return;
  if (zoxqmMsg_AddI64Ex(r, "n", n, 0) == ZOXQM_OK)
    (void)zoxqmTransport_SendReply(seen->first, r, request);
  zoxqmMsg_Destroy(r);
}

TEST_F(Vc, ConnectsCarriesOrderedDataAndRequests) {
  const char* subject = nullptr;
  const zoxqmTransport a = Accept(&subject);
  ASSERT_NE(subject, nullptr);
  VcSide& as = Side(a);
  // The connect subject is the acceptor's completion inbox, the next
  // inbox of the parent after its control inbox, which its own inboxes
  // extend by ".V".
  const std::string control = ControlInbox(a);
  ASSERT_EQ(control.rfind("_INBOX.", 0), 0u) << control;
  EXPECT_EQ(std::stol(std::string(subject).substr(7)), std::stol(control.substr(7)) + 1);

  VcSide& cs = ConnectWithSide(subject);
  const zoxqmTransport c = cs.circuit();
  ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(c, 60));
  ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(a, 60));

  // Mixed sizes one way, a smaller run back, in order and intact.
  // Every pad size (they repeat every 3,072 messages) several times and
  // the window filled over and over, also in the slowest build.
  constexpr long kMessages = kThreadSanitized ? 20000 : 100000;
  std::thread back([&] { EXPECT_QM_OK(qmtest::SendStream(a, 1, 1, 2000, -1)); });
  EXPECT_QM_OK(
      qmtest::SendStream(c, 0, 1, kMessages, -1, nullptr, 5000, [&] { return as.Received(); }));
  back.join();
  ASSERT_TRUE(as.WaitReceived(kMessages)) << as.Received();
  ASSERT_TRUE(cs.WaitReceived(2000)) << cs.Received();
  EXPECT_EQ(as.Bad(), 0) << as.FirstBad();
  EXPECT_EQ(cs.Bad(), 0) << cs.FirstBad();
  EXPECT_EQ(as.Last(0), kMessages);
  EXPECT_EQ(cs.Last(1), 2000);

  // A request across the circuit: the reply subject is the requester's next
  // circuit inbox, and the reply reaches its private listener.
  std::pair<zoxqmTransport, std::string> seen{a, ""};
  zoxqmEvent echo = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&echo, as.queue(), Echo, a, "svc.echo", &seen));
  zoxqmMsg req = nullptr, reply = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&req));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(req, "svc.echo"));
  ASSERT_QM_OK(zoxqmMsg_AddI64Ex(req, "n", 42, 0));
  ASSERT_QM_OK(zoxqmTransport_SendRequest(c, req, &reply, 60));
  zoxqm_i64 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetI64Ex(reply, "n", &n, 0));
  EXPECT_EQ(n, 42);
  zoxqmMsg_Destroy(reply);
  zoxqmMsg_Destroy(req);
  const std::string next = [&] {
    char b[160];
    return zoxqmTransport_CreateInbox(c, b, sizeof b) == ZOXQM_OK ? std::string(b) : "";
  }();
  const std::string prefix = next.substr(0, next.rfind(".V") + 2);
  EXPECT_EQ(prefix, ControlInbox(c) + ".V");
  EXPECT_EQ(seen.second, prefix + std::to_string(std::stol(next.substr(prefix.size())) - 1));
  zoxqmEvent_Destroy(echo);

  EXPECT_EQ(as.CountAdvisories(kConnected), 1u);
  EXPECT_EQ(cs.CountAdvisories(kConnected), 1u);
  EXPECT_EQ(as.Advisories().size(), 1u);
  EXPECT_EQ(cs.Advisories().size(), 1u);
}

// Statuses of the calls and of sends by the circuit's state.
TEST_F(Vc, Statuses) {
  const char* subject = nullptr;
  const zoxqmTransport a = Accept(&subject);
  zoxqmMsg m = qmtest::StreamMessage(0, 1, 8);
  EXPECT_QM_STATUS(zoxqmTransport_Send(a, m), ZOXQM_VC_NOT_CONNECTED);

  // Bad arguments and parents.
  zoxqmTransport x = 0;
  const char* s = nullptr;
  EXPECT_QM_STATUS(zoxqmTransport_CreateAcceptVc(nullptr, &s, ZOXQM_PROCESS_TRANSPORT),
                   ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmTransport_CreateAcceptVc(&x, &s, 4321), ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_STATUS(zoxqmTransport_CreateAcceptVc(&x, &s, a), ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_STATUS(zoxqmTransport_CreateConnectVc(&x, subject, a), ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_STATUS(zoxqmTransport_CreateConnectVc(&x, nullptr, ZOXQM_PROCESS_TRANSPORT),
                   ZOXQM_INVALID_SUBJECT);
  EXPECT_QM_STATUS(zoxqmTransport_CreateConnectVc(&x, "a..b", ZOXQM_PROCESS_TRANSPORT),
                   ZOXQM_INVALID_SUBJECT);
  EXPECT_QM_STATUS(zoxqmTransport_WaitForVcConnection(4321, 1), ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_STATUS(zoxqmTransport_WaitForVcConnection(ZOXQM_PROCESS_TRANSPORT, 1),
                   ZOXQM_INVALID_TRANSPORT);

  VcSide& as = Side(a);
  VcSide& cs = ConnectWithSide(subject);
  const zoxqmTransport c = cs.circuit();
  ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(c, 60));
  ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(a, 60));
  // A send subject only as a field: no envelope subject to carry.
  zoxqmMsg bare = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&bare));
  EXPECT_QM_STATUS(zoxqmTransport_Send(c, bare), ZOXQM_INVALID_SUBJECT);
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(bare, "sub", "vc.bare", 0));
  EXPECT_QM_STATUS(zoxqmTransport_Send(c, bare), ZOXQM_INVALID_SUBJECT);
  zoxqmMsg_Destroy(bare);
  EXPECT_QM_OK(zoxqmTransport_Send(c, m));
  ASSERT_TRUE(as.WaitReceived(1));

  // The connector's destroy ends the acceptor in order; sends on it then
  // fail and so does a wait.
  ASSERT_EQ(cs.WaitAdvisory("VC.CONNECTED").subject, kConnected);
  EXPECT_QM_OK(zoxqmTransport_Destroy(c));
  EXPECT_EQ(as.WaitAdvisory("VC.DISCONNECTED").subject, kInfoEnd);
  EXPECT_QM_STATUS(zoxqmTransport_Send(a, m), ZOXQM_VC_NOT_CONNECTED);
  EXPECT_QM_STATUS(zoxqmTransport_WaitForVcConnection(a, 1), ZOXQM_VC_NOT_CONNECTED);
  EXPECT_QM_STATUS(zoxqmTransport_WaitForVcConnection(c, 1), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(cs.Advisories().size(), 1u) << "the destroyed side raises nothing";
  zoxqmMsg_Destroy(m);
}

TEST_F(Vc, WaitKeepsItsDeadlineAndWakesAtTheEnd) {
  // Nobody accepts: the connect goes to an inbox without listener.
  const zoxqmTransport lonely = Connect("_INBOX.999999");
  std::atomic<bool> waiting{true};
  // Spurious wake-ups all through the wait.
  std::thread shaker([&] {
    _zoxqmTransport t = nullptr;
    if (_zoxqmTransport_Get(lonely, ZOXQM_FALSE, &t) != ZOXQM_OK) return;
    while (waiting) {
      _zoxqmObjectId_Lock(t);
      _zoxqmCondition_Broadcast(t->vcStateConditional);
      _zoxqmObjectId_Unlock(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
  });
  const auto t0 = Clock::now();
  EXPECT_QM_STATUS(zoxqmTransport_WaitForVcConnection(lonely, 0.5), ZOXQM_TIMEOUT);
  EXPECT_GE(Since(t0), 0.5);
  waiting = false;
  shaker.join();

  // A waiter woken by the end (here ended by hand while pending), and one
  // whose circuit is destroyed under it.
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "ended");
    const zoxqmTransport c = Connect("_INBOX.999998");
    zoxqm_status got = ZOXQM_OK;
    std::atomic<bool> started{false};
    std::thread waiter([&] {
      started = true;
      got = zoxqmTransport_WaitForVcConnection(c, -1);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it block, if it will
    if (destroy) {
      EXPECT_QM_OK(zoxqmTransport_Destroy(c));
    } else {
      _zoxqmTransport t = nullptr;
      ASSERT_QM_OK(_zoxqmTransport_Get(c, ZOXQM_TRUE, &t));
      _zoxqmTransport_VcDisconnect(t, "invalid message");
      _zoxqmObjectId_ReleaseEx(t, ZOXQM_TRUE);
    }
    waiter.join();
    EXPECT_EQ(got, destroy ? ZOXQM_INVALID_TRANSPORT : ZOXQM_VC_NOT_CONNECTED);
  }
}

// One "vctd" dropped on its way in: the receiver ends with "data loss", its
// bye skips a number, and the sender ends with "data loss" too.
zoxqm_status DropFifty(zoxqmTransport, zoxqmMsg* m, void* closure) {
  zoxqm_i64 n = 0;
  if (EnvString(*m, "vct") == "vctd" && zoxqmMsg_GetI64Ex(*m, "n", &n, 0) == ZOXQM_OK && n == 50) {
    static_cast<std::atomic<int>*>(closure)->fetch_add(1);
    return ZOXQM_NOT_PERMITTED;
  }
  return ZOXQM_OK;
}

TEST_F(Vc, GapEndsBothSidesWithDataLoss) {
  std::atomic<int> dropped{0};
  Hook(false, DropFifty, &dropped);
  VcSide* as = nullptr;
  VcSide* cs = nullptr;
  Pair(&as, &cs);
  long sent = 0;
  // Sends may fail once the sender has the receiver's bye.
  const zoxqm_status st = qmtest::SendStream(cs->circuit(), 0, 1, 200, 100, &sent);
  EXPECT_TRUE(st == ZOXQM_OK || st == ZOXQM_VC_NOT_CONNECTED) << st;
  const qmtest::Advisory ra = as->WaitAdvisory("VC.DISCONNECTED");
  const qmtest::Advisory sa = cs->WaitAdvisory("VC.DISCONNECTED");
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_EQ(ra.subject, kErrorEnd);
  EXPECT_EQ(ra.desc, "data loss");
  EXPECT_EQ(sa.subject, kErrorEnd);
  EXPECT_EQ(sa.desc, "data loss");
  // Everything before the gap, nothing after it.
  EXPECT_EQ(as->Received(), 49);
  EXPECT_EQ(as->Last(0), 49);
  EXPECT_EQ(as->Bad(), 0) << as->FirstBad();
}

// A peer played by hand: the test connects to an accepting circuit with a
// connect request of its own (with or without version, so in the current
// or the pre-8.2 form), then posts one circuit message to the acceptor's
// control inbox and sees how the acceptor takes it.
struct HandPeer {
  std::string control;      // the acceptor's control inbox
  zoxqmEvent listener = 0;  // the hand peer's own control inbox
  std::atomic<int> byes{0};
  static void OnMine(zoxqmEvent, zoxqmMsg m, void* closure) {
    if (EnvString(m, "vct") == "vctb") static_cast<HandPeer*>(closure)->byes++;
  }
};

// A circuit message built field by field without envelope (so that it is
// delivered as built); `fill` adds what the case wants after "sub".
zoxqmMsg Raw(const std::string& to, const std::function<void(zoxqmMsg)>& fill) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  (void)zoxqmMsg_AddStringAsSubjectEx(m, "sub", to.c_str(), 0);
  (void)zoxqmMsg_AddStringEx(m, "mtype", "D", 0);
  fill(m);
  return m;
}
zoxqmMsg UserData() {
  zoxqmMsg d = nullptr;
  (void)zoxqmMsg_Create(&d);
  (void)zoxqmMsg_AddI32Ex(d, "s", 9, 0);
  return d;
}

// Captures what the acceptor sends on the parent (its "vctd").
struct WireCapture {
  std::mutex mu;
  bool hasReturn = false, hasVcr = false, seen = false;
  static zoxqm_status Hook(zoxqmTransport, zoxqmMsg* m, void* closure) {
    auto* self = static_cast<WireCapture*>(closure);
    if (EnvString(*m, "vct") != "vctd") return ZOXQM_OK;
    std::lock_guard<std::mutex> g(self->mu);
    self->seen = true;
    self->hasReturn = EnvHas(*m, "return");
    self->hasVcr = EnvHas(*m, "vcr");
    return ZOXQM_OK;
  }
};

TEST_F(Vc, HandPlayedPeerInvalidMessagesAndPre82Form) {
  struct Case {
    const char* name;
    bool pre82;
    std::function<void(zoxqmMsg)> fill;  // after "sub" and "mtype"
    const char* reason;                  // the acceptor's end; nullptr: delivered
  };
  auto data = [](zoxqmMsg m, const char* reply) {
    zoxqmMsg d = UserData();
    if (reply != nullptr) (void)zoxqmMsg_AddStringEx(m, "return", reply, 0);
    (void)zoxqmMsg_AddStringAsSubjectEx(m, "vcs", "vc.hand", 0);
    (void)zoxqmMsg_AddMsgEx(m, "data", d, 0);
    zoxqmMsg_Destroy(d);
  };
  const std::vector<Case> cases = {
      {"no vct", false, [](zoxqmMsg m) { (void)zoxqmMsg_AddU64Ex(m, "vcq", 1, 0); },
       "invalid message"},
      {"no vcq", false, [](zoxqmMsg m) { (void)zoxqmMsg_AddStringEx(m, "vct", "vcth", 0); },
       "invalid message"},
      {"vcq not U64", false,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "vct", "vcth", 0);
         (void)zoxqmMsg_AddU32Ex(m, "vcq", 1, 0);
       },
       "invalid message"},
      {"unknown vct", false,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "vct", "vctz", 0);
         (void)zoxqmMsg_AddU64Ex(m, "vcq", 1, 0);
       },
       "invalid message"},
      {"vctd without data", false,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "vct", "vctd", 0);
         (void)zoxqmMsg_AddU64Ex(m, "vcq", 1, 0);
         (void)zoxqmMsg_AddStringAsSubjectEx(m, "vcs", "vc.hand", 0);
       },
       "invalid message"},
      {"vctd without vcs", false,
       [](zoxqmMsg m) {
         zoxqmMsg d = UserData();
         (void)zoxqmMsg_AddStringEx(m, "vct", "vctd", 0);
         (void)zoxqmMsg_AddU64Ex(m, "vcq", 1, 0);
         (void)zoxqmMsg_AddMsgEx(m, "data", d, 0);
         zoxqmMsg_Destroy(d);
       },
       "invalid message"},
      {"skipped number", false,
       [&](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "vct", "vctd", 0);
         (void)zoxqmMsg_AddU64Ex(m, "vcq", 2, 0);
         data(m, nullptr);
       },
       "data loss"},
      {"vctd, reply as vcr", false,
       [&](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "vct", "vctd", 0);
         (void)zoxqmMsg_AddStringEx(m, "vcr", "r.hand", 0);
         (void)zoxqmMsg_AddU64Ex(m, "vcq", 1, 0);
         data(m, nullptr);
       },
       nullptr},
      {"pre-8.2 vctd, reply as return", true,
       [&](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "vct", "vctd", 0);
         (void)zoxqmMsg_AddU64Ex(m, "vcq", 1, 0);
         data(m, "r.hand");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* subject = nullptr;
    const zoxqmTransport a = Accept(&subject);
    VcSide& as = Side(a);
    HandPeer peer;
    peer.control = ControlInbox(a);
    char mine[64], back[64];
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, mine, sizeof mine));
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, back, sizeof back));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&peer.listener, as.queue(), HandPeer::OnMine,
                                           ZOXQM_PROCESS_TRANSPORT, mine, &peer));
    // Junk at the completion inbox while pending changes nothing: another
    // kind, and a connect whose control inbox has a wildcard (which would
    // spread the circuit's traffic).
    zoxqmMsg junk =
        Raw(subject, [](zoxqmMsg m) { (void)zoxqmMsg_AddStringEx(m, "vct", "vcta", 0); });
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, junk));
    zoxqmMsg_Destroy(junk);
    junk = Raw(subject, [&](zoxqmMsg m) {
      (void)zoxqmMsg_AddStringEx(m, "vct", "vctc", 0);
      (void)zoxqmMsg_AddStringEx(m, "return", back, 0);
      (void)zoxqmMsg_AddStringAsSubjectEx(m, "cmret", "_INBOX.>", 0);
    });
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, junk));
    zoxqmMsg_Destroy(junk);
    EXPECT_QM_STATUS(zoxqmTransport_WaitForVcConnection(a, 0.05), ZOXQM_TIMEOUT);
    zoxqmMsg connect = Raw(subject, [&](zoxqmMsg m) {
      (void)zoxqmMsg_AddStringEx(m, "vct", "vctc", 0);
      (void)zoxqmMsg_AddStringEx(m, "return", back, 0);
      (void)zoxqmMsg_AddStringAsSubjectEx(m, "cmret", mine, 0);
      if (!c.pre82) {
        (void)zoxqmMsg_AddI32Ex(m, "vmaj", 8, 0);
        (void)zoxqmMsg_AddI32Ex(m, "vmin", 4, 0);
      }
    });
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, connect));
    ASSERT_QM_OK(zoxqmTransport_WaitForVcConnection(a, 60));
    // A second connect request after the circuit connected is ignored.
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, connect));
    zoxqmMsg_Destroy(connect);

    WireCapture wire;
    zoxqmTransportHook capture = Hook(true, WireCapture::Hook, &wire);
    zoxqmMsg probe = qmtest::StreamMessage(0, 3, 4);  // carries a reply subject
    EXPECT_QM_OK(zoxqmTransport_Send(a, probe));
    zoxqmMsg_Destroy(probe);
    {
      std::lock_guard<std::mutex> g(wire.mu);
      EXPECT_TRUE(wire.seen);
      EXPECT_EQ(wire.hasReturn, c.pre82);
      EXPECT_EQ(wire.hasVcr, !c.pre82);
    }
    zoxqmTransportHook_Destroy(capture);
    hooks_.pop_back();

    // What arrives for "vc.hand" on the acceptor.
    struct Got {
      std::mutex mu;
      std::vector<std::string> replies;
    } got;
    zoxqmEvent hand = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(
        &hand, as.queue(),
        [](zoxqmEvent, zoxqmMsg m, void* closure) {
          auto* g = static_cast<Got*>(closure);
          const char* r = nullptr;
          zoxqmMsg_GetReplySubject(m, &r);
          std::lock_guard<std::mutex> l(g->mu);
          g->replies.push_back(r != nullptr ? r : "");
        },
        a, "vc.hand", &got));
    zoxqmMsg post = Raw(peer.control, c.fill);
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, post));
    zoxqmMsg_Destroy(post);
    if (c.reason != nullptr) {
      const qmtest::Advisory end = as.WaitAdvisory("VC.DISCONNECTED");
      EXPECT_EQ(end.subject, kErrorEnd);
      EXPECT_EQ(end.desc, c.reason);
      EXPECT_TRUE(WaitFor([&] { return peer.byes.load() == 1; }, 60));
      zoxqmMsg late = qmtest::StreamMessage(0, 1, 1);
      EXPECT_QM_STATUS(zoxqmTransport_Send(a, late), ZOXQM_VC_NOT_CONNECTED);
      zoxqmMsg_Destroy(late);
    } else {
      EXPECT_TRUE(WaitFor(
          [&] {
            std::lock_guard<std::mutex> l(got.mu);
            return !got.replies.empty();
          },
          60));
    }
    zoxqmEvent_Destroy(hand);
    zoxqmEvent_Destroy(peer.listener);
    std::lock_guard<std::mutex> l(got.mu);
    if (c.reason != nullptr) {
      EXPECT_TRUE(got.replies.empty()) << "nothing of an invalid message is delivered";
    } else {
      ASSERT_EQ(got.replies.size(), 1u);
      EXPECT_EQ(got.replies[0], "r.hand");
      EXPECT_EQ(as.Advisories().size(), 1u) << "still connected";
    }
  }
}

}  // namespace

namespace {

// Four threads send on one circuit: numbers leave in the order they are
// taken, so no "data loss", and each thread's messages arrive in its order.
TEST_F(Vc, FourSendersOnOneCircuit) {
  VcSide* as = nullptr;
  VcSide* cs = nullptr;
  Pair(&as, &cs);
  constexpr long kEach = 5000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&, s] {
      EXPECT_QM_OK(qmtest::SendStream(cs->circuit(), s, 1, kEach, -1, nullptr, 2000,
                                      [&] { return as->Received() / 4; }));
    });
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(as->WaitReceived(4 * kEach)) << as->Received();
  EXPECT_EQ(as->Bad(), 0) << as->FirstBad();
  for (int s = 0; s < 4; ++s) EXPECT_EQ(as->Last(s), kEach);
  EXPECT_EQ(as->Advisories().size(), 1u) << "no end";
  EXPECT_EQ(cs->Advisories().size(), 1u) << "no end";
}

}  // namespace
