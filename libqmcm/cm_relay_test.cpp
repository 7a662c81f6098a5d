// ctest-labels: unit concurrency
// ctest-timeout: 240
//
// What a relay agent changes in the rest of a certified transport, one row
// per place, in one process: the transport names an agent that is a
// scripted peer on the process transport, and what reaches that peer (its
// inbox, the broadcast and goodbye subjects) and scripted listeners is
// what the row checks must and must not go out, before and after the
// agent confirms CON.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cm_peer.hpp"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_sender.h"
#include "libqmcm/cm_testkit.hpp"

namespace {

using cmtest::Locked;
using cmtest::OpenLibrary;
using qmtest::CmPeer;

// The test spells the state subject out itself; the agent's scripted acknowledgements and its RDS
// name it, and messages recorded at the agent are matched against it.
constexpr const char* kState = "_QMCM.QMCMRA.STATE";

// The closure must point to a std::atomic<int> that outlives the listener. The count moves when
// the queue is dispatched, so a row that expects zero has to dispatch first.
void countCallback(zoxqmcmEvent, zoxqmMsg, void* closure) {
  ++*static_cast<std::atomic<int>*>(closure);
}

// A transport "pub.<row>" through the agent "agent.<row>", a scripted peer
// that records its inbox, the searches of its name and every broadcast
// and goodbye.
class Relayed {
 public:
  // The recordings are set up before the transport is created, and the && chain keeps that order:
  // a search or broadcast sent during creation would otherwise be missed. On failure ok stays
  // false and cm may still be 0, so a row must not run.
  explicit Relayed(const std::string& row)
      : name("pub." + row), agent(ZOXQM_PROCESS_TRANSPORT, "agent." + row) {
    ok = agent.ok() && agent.record("_QMCM.SEARCH." + agent.name()) &&
         agent.record("_QMCM.ACTIVE.>") && agent.record("_QMCM.NOT_ACTIVE.>") &&
         zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, name.c_str(), ZOXQM_FALSE, nullptr,
                                 ZOXQM_FALSE, agent.name().c_str()) == ZOXQM_OK;
    if (!ok) return;
    // The inbox is copied under the transport's lock, so the helpers can address it later without
    // taking the lock again.
    Locked locked(cm);
    inbox = locked->inbox;
  }
  // Runs after a failed ASSERT too, since that only leaves the row's lambda. A row that destroys
  // the transport itself sets cm to 0, which prevents a second destroy here.
  ~Relayed() {
    if (cm != 0) (void)zoxqmcmTransport_Destroy(cm);
  }
  // The agent answers the search and confirms CON.
  bool connect() {
    // Good for the first connect only: the waits are for totals of at least one, so on a later
    // call the old ANR and CON would satisfy them at once. Later connects go through reconnect(),
    // which counts from a baseline.
    if (!agent.waitForCount("ANR", 1, "_QMCM.SEARCH." + agent.name())) return false;
    // The announcement is redirected from its own subject to the transport's inbox, because a
    // transport with a relay agent ignores broadcast announcements and would not learn the address
    // from one.
    zoxqmMsg ann = agent.announcement("ANN");
    zoxqmMsg_SetSendSubject(ann, inbox.c_str());
    return agent.send(ann) == ZOXQM_OK && agent.waitForCount("CON", 1) &&
           agent.send(agent.ack(inbox, kState, 1)) == ZOXQM_OK &&
           WaitFor([&] { return connected(); });
  }
  // The agent's announcement at the transport's inbox: the answer to its
  // search, and a keep-alive.
  zoxqm_status announceAgent() {
    // Rows also call this repeatedly while they wait, to keep the silence timer from ending the
    // connection.
    zoxqmMsg ann = agent.announcement("ANN");
    zoxqmMsg_SetSendSubject(ann, inbox.c_str());
    return agent.send(ann);
  }
  // Connects again after a disconnect: the agent answers (the transport
  // may have given its address up meanwhile) and confirms the new CON,
  // number 1 of a fresh state subject.
  bool reconnect() {
    // The baseline is taken before the connect is requested, so a CON that arrives quickly still
    // counts as new. After one earlier connect it is 1, and the wait ends when the count reaches
    // 2. The announcement is repeated at each poll, so it does not matter whether the transport
    // still knew the agent's address when it was asked to connect.
    const size_t cons = agent.count("CON");
    return zoxqmcmTransport_ConnectToRelayAgent(cm) == ZOXQM_OK && WaitFor([&] {
             (void)announceAgent();
             return agent.count("CON") > cons;
           }) &&
           agent.send(agent.ack(inbox, kState, 1)) == ZOXQM_OK &&
           WaitFor([&] { return connected(); });
  }
  bool disconnect() {
    // There is no wait here: the connected flag must be down as soon as the call returns, before
    // any confirmation of the DCN.
    return zoxqmcmTransport_DisconnectFromRelayAgent(cm) == ZOXQM_OK && !connected();
  }
  // A certified listener of the transport on `subject`.
  zoxqmcmEvent listen(const char* subject) {
    zoxqmcmEvent e = 0;
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a failure the caller may get 0.
    EXPECT_QM_OK(
        zoxqmcmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, countCallback, cm, subject, &heard));
    return e;
  }
  bool connected() {
    // The lock is released at the end of each call, so a WaitFor that polls this lets the
    // transport work between two looks.
    Locked locked(cm);
    return locked->raConnected != 0;
  }
  // Data (DAT) of `subject` that reached the agent, in order.
  std::vector<CmPeer::Received> data(const std::string& subject) const {
    // Messages are matched by "cmssub", since their send subject is the agent's inbox and no
    // longer the subject the publisher used.
    std::vector<CmPeer::Received> out;
    for (const CmPeer::Received& r : agent.with("DAT"))
      if (r.cmssub == subject) out.push_back(r);
    return out;
  }
  // Compares the whole subject, for example "_QMCM.ACTIVE.pub.r1", because the wildcard recordings
  // also pick up announcements of other peers on the process transport.
  size_t broadcasts(const std::string& prefix) const {
    size_t n = 0;
    for (const CmPeer::Received& r : agent.received()) n += r.subject == prefix + name ? 1 : 0;
    return n;
  }
  // A publisher `pub` asks the transport to confirm its message 1 of
  // `subject` (RAK): a transport that listens on the subject and has no
  // record of it adds one and registers.
  zoxqm_status askedForAck(const CmPeer& pub, const char* subject) const {
    // The message names sequence number 1 in "seql" and goes straight to the transport's inbox, so
    // no certified data has to flow before a publisher record exists.
    zoxqmMsg rak = pub.control("RAK", inbox, subject);
    CmPeer::addSeqno(rak, "seql", 1);
    return pub.send(rak);
  }
  // The states of the transport's publisher records of `subject`, and
  // how many of them still run a registration timer.
  std::vector<int> publisherStates(const char* subject, int* timers = nullptr) {
    // The whole walk happens under the lock, as the records and their timers can change at any
    // moment. An empty result means no record: the subject could not be converted, nobody listens
    // on it, or its subscriptions know no publisher. The timer count is reset before these early
    // returns, so a caller never reads a stale number.
    Locked locked(cm);
    std::vector<int> states;
    if (timers != nullptr) *timers = 0;
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (_zoxqmSubject_InitFromString(wire, sizeof wire, subject) <= 0) return states;
    const _zoxqmDpa subs = _zoxqmSublist_GetLiteral(locked->activeSubList, wire);
    for (zoxqm_u32 i = 0; subs != nullptr && i < subs->nU; ++i)
      for (_zoxqmcmPub p : static_cast<_zoxqmcmSub>(subs->a[i])->cpSet) {
        states.push_back(static_cast<int>(p->state));
        if (timers != nullptr && p->registrationTimer != 0) ++*timers;
      }
    return states;
  }
  // The message stays the sender's after the send, so it is destroyed on both the good and the
  // failed path. The first error is the one returned.
  zoxqm_status send(const char* subject) const {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    zoxqm_status s = zoxqmMsg_SetSendSubject(m, subject);
    if (s == ZOXQM_OK) s = zoxqmcmTransport_Send(cm, m);
    zoxqmMsg_Destroy(m);
    return s;
  }
  // A short wait for what should not come.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  std::string name;
  // The destructor's body runs before the members go, so the agent still records what the destroy
  // sends, and the listeners' counter below is still there.
  CmPeer agent;
  zoxqmcmTransport cm = 0;
  std::string inbox;
  bool ok = false;
  std::atomic<int> heard{0};
};

// The row gets a transport that exists but is not connected; it decides itself when the agent
// answers, which lets it check both sides of the connect.
struct Row {
  const char* where;
  std::function<void(Relayed&)> run;
  double periods = 1;  // the protocol periods' scale, from the transport's creation on
};

// A row prints as its place (CTest lists it so).
void PrintTo(const Row& row, std::ostream* os) { *os << row.where; }

// The library is opened before each row and closed after it. The Relayed object lives in the test
// body, so its transport is gone before this fixture is.
class CmRelayElsewhere : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.opened); }
  OpenLibrary lib_;
};

TEST_P(CmRelayElsewhere, Row) {
  // Gives each row in one process its own names, such as "pub.r1" and "agent.r1", so that late
  // messages of one row cannot be counted in the next.
  static int rows = 0;
  // Declared before the transport so that the scale already holds at its creation and is undone
  // only after its destruction.
  const cmtest::PeriodScale scale(GetParam().periods);
  Relayed r("r" + std::to_string(++rows));
  ASSERT_TRUE(r.ok);
  GetParam().run(r);
}

// The lambdas capture nothing and return void, as ASSERT needs; all state of a row is in the
// Relayed object or in its own locals.
const Row kRows[] = {
    {"announcements: no broadcasts and no goodbye of its own; others' broadcasts ignored; "
     "searches of other peers only through the connected agent",
     [](Relayed& r) {
       CmPeer other(ZOXQM_PROCESS_TRANSPORT, "other." + r.name);
       ASSERT_TRUE(other.ok() && other.record("_QMCM.SEARCH." + other.name()));
       // Gives the transport a peer record for the other name; without one the search below would
       // end in ZOXQM_NOT_FOUND.
       ASSERT_QM_OK(zoxqmcmTransport_AddListener(r.cm, other.name().c_str(), "a.s"));
       ASSERT_QM_OK(other.send(other.announcement("ANN")));
       const auto search = [&] {
         Locked cm(r.cm);
         _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), other.name().c_str());
         return p == nullptr ? ZOXQM_NOT_FOUND : _zoxqmcmPeer_SendAreYouThere(p);
       };
       // While disconnected the call still succeeds but sends nothing, so the status alone proves
       // little and the counts below do the checking.
       ASSERT_QM_OK(search());
       Relayed::settle();
       {
         Locked cm(r.cm);
         _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), other.name().c_str());
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->inbox, nullptr) << "a broadcast of another peer is no address";
       }
       EXPECT_EQ(other.count("ANR"), 0u) << "no search while disconnected";
       // Counting only what came to the agent's inbox leaves out the transport's search for the
       // agent itself, which was recorded on the search subject.
       EXPECT_EQ(r.agent.count("ANR", r.agent.inbox()), 0u);
       ASSERT_TRUE(r.connect());
       ASSERT_QM_OK(search());
       EXPECT_TRUE(r.agent.waitForCount("ANR", 1, r.agent.inbox())) << "searched at the agent";
       Relayed::settle();
       EXPECT_EQ(other.count("ANR"), 0u) << "never on the search subject";
       ASSERT_QM_OK(zoxqmcmTransport_Destroy(r.cm));
       r.cm = 0;
       Relayed::settle();
       EXPECT_EQ(r.broadcasts("_QMCM.ACTIVE."), 0u);
       EXPECT_EQ(r.broadcasts("_QMCM.NOT_ACTIVE."), 0u);
     }},
    {"destroy: DCN to the agent first",
     [](Relayed& r) {
       ASSERT_TRUE(r.connect());
       ASSERT_QM_OK(zoxqmcmTransport_Destroy(r.cm));
       r.cm = 0;
       EXPECT_TRUE(r.agent.waitForCount("DCN", 1));
     }},
    {"listeners: none on the network; STT at the connect, then LSN, and CLS at a cancel",
     [](Relayed& r) {
       std::atomic<int> heard{0};
       zoxqmcmEvent before = 0, after = 0;
       ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&before, ZOXQM_DEFAULT_QUEUE, countCallback, r.cm,
                                                "l.one", &heard));
       Relayed::settle();
       EXPECT_EQ(r.agent.count("LSN"), 0u) << "LSN only while connected";
       ASSERT_TRUE(r.connect());
       EXPECT_TRUE(r.agent.waitForCount("STT", 1));
       ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&after, ZOXQM_DEFAULT_QUEUE, countCallback, r.cm,
                                                "l.two", &heard));
       ASSERT_TRUE(r.agent.waitForCount("LSN", 1));
       EXPECT_EQ(r.agent.with("LSN")[0].subs, std::vector<std::string>{"l.two"});
       // A plain message on the subject itself does not reach the listener.
       zoxqmMsg m = nullptr;
       ASSERT_QM_OK(zoxqmMsg_Create(&m));
       ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "l.two"));
       // Sent past the certified layer. The dispatch that follows gives the callback its chance to
       // run; without it the zero count would hold even if the message had been queued.
       ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
       zoxqmMsg_Destroy(m);
       (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.2);
       EXPECT_EQ(heard.load(), 0);
       ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(after, ZOXQM_TRUE, nullptr));
       ASSERT_TRUE(r.agent.waitForCount("CLS", 1));
       EXPECT_EQ(r.agent.with("CLS")[0].subs, std::vector<std::string>{"l.two"});
       // Destroyed with the cancel flag false, so the count must stay at the one CLS that the
       // cancelled listener caused.
       ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(before, ZOXQM_FALSE, nullptr));
       Relayed::settle();
       EXPECT_EQ(r.agent.count("CLS"), 1u) << "no CLS without cancel";
     }},
    {"sending: stored while disconnected, then to the agent with \"cmlst\"",
     [](Relayed& r) {
       ASSERT_QM_OK(zoxqmcmTransport_AddListener(r.cm, "lis.a", "d.s"));
       ASSERT_QM_OK(zoxqmcmTransport_AddListener(r.cm, "lis.b", "d.s"));
       ASSERT_QM_OK(r.send("d.s"));
       Relayed::settle();
       EXPECT_TRUE(r.data("d.s").empty()) << "nothing before the connect";
       ASSERT_TRUE(r.connect());
       // Exactly one copy: the message stored before the connect is sent when CON is confirmed,
       // still as number 1.
       ASSERT_TRUE(WaitFor([&] { return r.data("d.s").size() == 1; }));
       ASSERT_QM_OK(r.send("d.s"));
       ASSERT_TRUE(WaitFor([&] { return r.data("d.s").size() == 2; }));
       // Taken by value because the names are sorted first; the order within "cmlst" is not part
       // of what is checked.
       for (CmPeer::Received d : r.data("d.s")) {
         std::sort(d.cmlst.begin(), d.cmlst.end());
         EXPECT_EQ(d.cmlst, (std::vector<std::string>{"lis.a", "lis.b"})) << d.seql;
         EXPECT_EQ(d.subject, r.agent.inbox());
       }
       EXPECT_EQ(r.data("d.s")[0].seql, 1u);
     }},
    {"confirmations: a listener's ACK settles the agent with DUN; a re-registering agent "
     "gets every stored message again",
     [](Relayed& r) {
       CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.c");
       ASSERT_TRUE(lis.ok());
       ASSERT_TRUE(r.connect());
       ASSERT_QM_OK(zoxqmcmTransport_AddListener(r.cm, "lis.c", "c.s"));
       ASSERT_QM_OK(lis.send(lis.regRequest(r.inbox, "c.s", 0)));
       ASSERT_TRUE(lis.waitForCount("RAC", 1));
       ASSERT_QM_OK(r.send("c.s"));
       ASSERT_QM_OK(r.send("c.s"));
       ASSERT_TRUE(WaitFor([&] { return r.data("c.s").size() == 2; }));
       EXPECT_EQ(r.data("c.s")[1].cmlst, std::vector<std::string>{"lis.c"});
       // Confirming number 2 covers number 1 as well, hence one DUN with the range 1 to 2. The
       // agent has confirmed nothing itself at this point.
       ASSERT_QM_OK(lis.send(lis.ack(r.inbox, "c.s", 2)));
       ASSERT_TRUE(r.agent.waitForCount("DUN", 1));
       const CmPeer::Received dun = r.agent.with("DUN")[0];
       EXPECT_EQ(dun.seql, 1u);
       EXPECT_EQ(dun.seqh, 2u);
       // Returns 99 when the subject is not found, so a failed lookup cannot pass for an empty
       // set.
       const auto held = [&] {
         Locked cm(r.cm);
         _zoxqmcmSendSubject ss = nullptr;
         return _zoxqmcm_GetSendSubject(cm.get(), "c.s", ZOXQM_FALSE, &ss) == ZOXQM_OK
                    ? ss->activeSet.size()
                    : 99u;
       };
       EXPECT_EQ(held(), 0u) << "settled for the agent too";
       // Two more held for lis.c; the agent registers again: its RAC
       // starts at the first of them.
       ASSERT_QM_OK(r.send("c.s"));
       ASSERT_QM_OK(r.send("c.s"));
       ASSERT_TRUE(WaitFor([&] { return r.data("c.s").size() == 4; }));
       // Messages 3 and 4 are now confirmed by the agent but still held for lis.c. The new
       // registration must therefore be answered from 3, the first one held, and not from 5.
       ASSERT_QM_OK(r.agent.send(r.agent.ack(r.inbox, "c.s", 4)));
       ASSERT_QM_OK(r.agent.send(r.agent.regRequest(r.inbox, "c.s", 0)));
       ASSERT_TRUE(r.agent.waitForCount("RAC", 1));
       EXPECT_EQ(r.agent.with("RAC")[0].seql, 3u);
       EXPECT_EQ(held(), 2u);
     }},
    {"confirmations: the agent's RDS leaves it every subject's first listener, without "
     "REGISTRATION.CLOSED; a listener's RDS closes it",
     [](Relayed& r) {
       cmtest::AdvisoryLog closed(ZOXQM_PROCESS_TRANSPORT, "_QM.*.QMCM.REGISTRATION.CLOSED.>");
       ASSERT_TRUE(closed.ok());
       CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.d");
       ASSERT_TRUE(lis.ok());
       ASSERT_TRUE(r.connect());
       ASSERT_QM_OK(r.send("x.s"));
       for (const char* subject : {kState, "x.s"})
         ASSERT_QM_OK(r.agent.send(r.agent.control("RDS", r.inbox, subject)));
       ASSERT_QM_OK(lis.send(lis.regRequest(r.inbox, "x.s", 0)));
       ASSERT_TRUE(lis.waitForCount("RAC", 1));
       // Comes after the agent's RDS messages, so that the single advisory, naming lis.d alone,
       // shows that those raised none.
       ASSERT_QM_OK(lis.send(lis.control("RDS", r.inbox, "x.s")));
       ASSERT_TRUE(closed.waitFor("_QM.INFO.QMCM.REGISTRATION.CLOSED.x.s"));
       Relayed::settle();
       EXPECT_EQ(closed.size(), 1u);
       EXPECT_EQ(closed.all()[0].listeners, std::vector<std::string>{"lis.d"});
       // The lock is held to the end of the row while the records are read, and is released before
       // the transport is destroyed.
       Locked cm(r.cm);
       for (const char* subject : {kState, "x.s"}) {
         _zoxqmcmSendSubject ss = nullptr;
         ASSERT_QM_OK(_zoxqmcm_GetSendSubject(cm.get(), subject, ZOXQM_FALSE, &ss));
         ASSERT_NE(ss->raListener, nullptr) << subject;
         EXPECT_EQ(ss->raListener->peer, cm->ra) << subject;
       }
     }},
    {"listener management: a removal waits for the connect, then CAN with \"cmalwd\"; an "
     "allow waits, then INV",
     [](Relayed& r) {
       CmPeer removed(ZOXQM_PROCESS_TRANSPORT, "lis.rm"),
           allowed(ZOXQM_PROCESS_TRANSPORT, "lis.in");
       ASSERT_TRUE(removed.ok() && allowed.ok());
       ASSERT_QM_OK(r.send("m.s"));
       // Both listeners register while the agent is away: the transport answers a request without
       // a connection.
       for (CmPeer* l : {&removed, &allowed}) {
         ASSERT_QM_OK(l->send(l->regRequest(r.inbox, "m.s", 0)));
         ASSERT_TRUE(l->waitForCount("RAC", 1));
       }
       ASSERT_QM_OK(zoxqmcmTransport_RemoveListener(r.cm, "lis.rm", "m.s"));
       // Disallowed and allowed again before the connect, so lis.in must get just the invitation
       // and no trace of the refusal.
       ASSERT_QM_OK(zoxqmcmTransport_DisallowListener(r.cm, "lis.in"));
       ASSERT_QM_OK(zoxqmcmTransport_AllowListener(r.cm, "lis.in"));
       {
         Locked cm(r.cm);
         _zoxqmcmSendSubject ss = nullptr;
         ASSERT_QM_OK(_zoxqmcm_GetSendSubject(cm.get(), "m.s", ZOXQM_FALSE, &ss));
         __zoxqmcmSendListener* sl = _zoxqmcmSendSubject_FindSendListener(ss, "lis.rm");
         ASSERT_NE(sl, nullptr) << "kept while the agent is away";
         EXPECT_TRUE(sl->removed);
         _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), "lis.in");
         ASSERT_NE(p, nullptr);
         EXPECT_TRUE(p->sendInvitationOnConnect);
       }
       Relayed::settle();
       EXPECT_EQ(removed.count("CAN"), 0u);
       EXPECT_EQ(allowed.count("CAN") + allowed.count("INV"), 0u);
       ASSERT_TRUE(r.connect());
       ASSERT_TRUE(removed.waitForCount("CAN", 1));
       EXPECT_EQ(removed.with("CAN")[0].cmalwd, 1);
       ASSERT_TRUE(allowed.waitForCount("INV", 1));
       Relayed::settle();
       EXPECT_EQ(removed.count("CAN"), 1u);
       EXPECT_EQ(allowed.count("INV"), 1u);
     }},
    {"peers: inbox monitors only on the agent",
     [](Relayed& r) {
       // Addresses that decode as a daemon's inboxes do (the process
       // transport's own cannot be watched), given as announcements would.
       const std::string agent = r.agent.name();
       // The row never connects; it writes the addresses straight into the peer records. The two
       // entries differ only in whose name they carry, so that alone decides who is watched.
       for (const auto& [name, address] :
            {std::pair<std::string, std::string>{agent, "_INBOX.7F0000AA.A1.1"},
             {"lis.w", "_INBOX.7F0000BB.B1.1"}}) {
         Locked cm(r.cm);
         ASSERT_QM_OK(
             _zoxqmcmPeer_UpdateByName(cm.get(), name.c_str(), address.c_str(), nullptr, nullptr));
       }
       const auto peer = [&](const std::string& name, bool* watched) {
         Locked cm(r.cm);
         _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), name.c_str());
         *watched = p != nullptr && p->IBMonitor != nullptr;
         return p != nullptr && p->inbox != nullptr;
       };
       bool watched = false;
       EXPECT_TRUE(peer(agent, &watched));
       EXPECT_TRUE(watched) << "the agent is watched";
       EXPECT_TRUE(peer("lis.w", &watched));
       EXPECT_FALSE(watched) << "no other peer is";
     }},
    {"listeners: registration requests only while the agent's inbox is known and a "
     "connection is wanted",
     [](Relayed& r) {
       CmPeer early(ZOXQM_PROCESS_TRANSPORT, "pub.early"),
           late(ZOXQM_PROCESS_TRANSPORT, "pub.late");
       ASSERT_TRUE(early.ok() && late.ok());
       const zoxqmcmEvent l = r.listen("g.s");
       ASSERT_NE(l, 0u);
       // A publisher asks for an acknowledgement before the agent's inbox
       // is known: a record, but no request yet.
       ASSERT_QM_OK(r.askedForAck(early, "g.s"));
       // Waiting for the record first shows that the request was handled; otherwise the missing
       // RRQ could simply mean it had not been read yet.
       ASSERT_TRUE(WaitFor([&] { return r.publisherStates("g.s").size() == 1; }));
       Relayed::settle();
       EXPECT_EQ(early.count("RRQ"), 0u);
       ASSERT_TRUE(r.connect());
       EXPECT_TRUE(early.waitForCount("RRQ", 1)) << "sent once connected";
       // Disconnected on purpose: the agent's inbox is known, but no
       // connection is wanted.
       ASSERT_TRUE(r.disconnect());
       ASSERT_QM_OK(r.askedForAck(late, "g.s"));
       ASSERT_TRUE(WaitFor([&] { return r.publisherStates("g.s").size() == 2; }));
       Relayed::settle();
       EXPECT_EQ(late.count("RRQ"), 0u);
       ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(l, ZOXQM_FALSE, nullptr));
     }},
    {"listeners: taking over a placeholder registers only when connected",
     [](Relayed& r) {
       CmPeer pub(ZOXQM_PROCESS_TRANSPORT, "pub.t");
       ASSERT_TRUE(pub.ok());
       ASSERT_TRUE(r.connect());
       zoxqmcmEvent l = r.listen("t.s");
       ASSERT_QM_OK(r.askedForAck(pub, "t.s"));
       ASSERT_TRUE(pub.waitForCount("RRQ", 1));
       // Destroyed without cancel, its registration kept in a
       // placeholder; a new listener on the subject takes it over.
       ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(l, ZOXQM_FALSE, nullptr));
       l = r.listen("t.s");
       EXPECT_TRUE(pub.waitForCount("RRQ", 2)) << "registers again while connected";
       ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(l, ZOXQM_FALSE, nullptr));
       ASSERT_TRUE(r.disconnect());
       l = r.listen("t.s");
       // Checked without a wait, since the takeover is part of creating the listener. One record,
       // not two, shows that the placeholder's was reused.
       EXPECT_EQ(r.publisherStates("t.s").size(), 1u) << "taken over";
       Relayed::settle();
       EXPECT_EQ(pub.count("RRQ"), 2u) << "not while disconnected";
       ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(l, ZOXQM_FALSE, nullptr));
     }},
    {"listener management: RAK to a silent listener waits for the connection",
     [](Relayed& r) {
       cmtest::AdvisoryLog silent(ZOXQM_PROCESS_TRANSPORT, "_QM.*.QMCM.DELIVERY.NO_RESPONSE.>");
       CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.k");
       ASSERT_TRUE(silent.ok() && lis.ok());
       ASSERT_TRUE(r.connect());
       ASSERT_QM_OK(r.send("k.s"));
       ASSERT_QM_OK(lis.send(lis.regRequest(r.inbox, "k.s", 0)));
       ASSERT_TRUE(lis.waitForCount("RAC", 1));
       ASSERT_QM_OK(r.send("k.s"));
       ASSERT_TRUE(r.disconnect());
       // Checks without progress while disconnected: the listener is
       // counted as not responding, but not asked.
       ASSERT_TRUE(silent.waitFor("_QM.WARN.QMCM.DELIVERY.NO_RESPONSE.lis.k", 1, 60));
       EXPECT_EQ(lis.count("RAK"), 0u);
       ASSERT_TRUE(r.reconnect());
       // The agent's keep-alive answers hold the connection meanwhile.
       EXPECT_TRUE(WaitFor(
           [&] {
             (void)r.announceAgent();
             // Each poll announces the agent again, because at this scale 300 s of silence shrink
             // to 6 s and the wait may last longer. The check after it makes sure the RAK came
             // over a connection that held.
             return lis.count("RAK") > 0;
           },
           60))
           << "asked once connected";
       EXPECT_TRUE(r.connected());
     },
     0.02},  // a listener check every 2.4 s
    {"listener side: the disconnect puts every publisher record in the restored state, "
     "without a registration timer",
     [](Relayed& r) {
       CmPeer a(ZOXQM_PROCESS_TRANSPORT, "pub.ra"), b(ZOXQM_PROCESS_TRANSPORT, "pub.rb");
       ASSERT_TRUE(a.ok() && b.ok());
       ASSERT_TRUE(r.connect());
       const zoxqmcmEvent l = r.listen("s.s");
       for (CmPeer* p : {&a, &b}) {
         ASSERT_QM_OK(r.askedForAck(*p, "s.s"));
         ASSERT_TRUE(p->waitForCount("RRQ", 1));
       }
       int timers = 0;
       // Neither publisher answers its RRQ, so both records stay in the registering state with a
       // timer running, which gives the disconnect something to stop.
       EXPECT_EQ(r.publisherStates("s.s", &timers),
                 (std::vector<int>{cpsRegistering, cpsRegistering}));
       EXPECT_EQ(timers, 2);
       ASSERT_TRUE(r.disconnect());
       EXPECT_EQ(r.publisherStates("s.s", &timers), (std::vector<int>{cpsRestored, cpsRestored}));
       EXPECT_EQ(timers, 0);
       ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(l, ZOXQM_FALSE, nullptr));
     }},
    {"a move of the connected agent: its new instance hears the next connection from CON "
     "number 1 on, and never the DCN of the connection it did not have",
     [](Relayed& r) {
       ASSERT_TRUE(r.connect());
       ASSERT_TRUE(r.agent.waitForCount("DAP", 1)) << "the connect's last state message";
       // A second peer of the same name has its own inbox, which is what makes its announcement a
       // move. The old one stays alive, so a DCN sent to it would be recorded.
       CmPeer moved(ZOXQM_PROCESS_TRANSPORT, r.agent.name());
       ASSERT_TRUE(moved.ok());
       ASSERT_QM_OK(moved.send([&] {
         zoxqmMsg ann = moved.announcement("ANN");
         zoxqmMsg_SetSendSubject(ann, r.inbox.c_str());
         return ann;
       }()));
       // Whatever the move sends comes before the new CON, on one queue.
       ASSERT_TRUE(moved.waitForCount("CON", 1));
       std::vector<std::string> heard;
       // Only state messages are listed, with code and number, so a DCN or a CON numbered on from
       // the old connection would show up as a difference.
       for (const CmPeer::Received& m : moved.received())
         if (m.cmssub == kState) heard.push_back(m.code + " " + std::to_string(m.seql));
       EXPECT_EQ(heard, (std::vector<std::string>{"CON 1"}));
       EXPECT_EQ(r.agent.count("DCN"), 0u) << "the old instance is gone";
       // The new instance completes the connect.
       ASSERT_QM_OK(moved.send(moved.ack(r.inbox, kState, 1)));
       EXPECT_TRUE(WaitFor([&] { return r.connected(); }));
       EXPECT_TRUE(moved.waitForCount("DAP", 1));
     }},
};

INSTANTIATE_TEST_SUITE_P(Places, CmRelayElsewhere, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           // Test names come from the position in the table, so a row added in the
                           // middle renames the ones after it; the readable place is printed
                           // through PrintTo.
                           return "row" + std::to_string(row.index);
                         });

}  // namespace
