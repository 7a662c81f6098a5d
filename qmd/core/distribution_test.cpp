// ctest-labels: unit concurrency
// distributeMessages: for each kind of caller, which module operation and
// which local network receive the batch; counting; error advisory logging.
#include "qmd/core/core_fixture.hpp"
#include "qmd/core/holding.h"
#include "qmd/core/router_hooks.h"
#include "qmd/mcast/statistics.h"

namespace {

constexpr const char* kNet = "10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.9";

// Names one of the service's three networks, both for where a batch is handed in and for where it
// is expected to come out.
enum class Kind { Send, Listen, P2p };

// Keeps one open service per test. A test builds a message, hands it to distribute, then reads
// what the module recorded, what Deliveries collected and what the service counted.
class DistributionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    service_ = open("7600", kNet);
    // A fatal failure in SetUp keeps the test body from running, so the tests use service_ without
    // checking it.
    ASSERT_NE(service_, nullptr);
  }
  // The pointer is borrowed, with no reference taken; a test that closes a network retains it
  // first.
  DaemonNetwork* network(Kind k) {
    return k == Kind::Send     ? service_->sendNetwork
           : k == Kind::Listen ? service_->listenNetwork
                               : service_->p2pNetwork;
  }
  // Returns a message with one reference, which distribute gives away; a test that doesn't
  // distribute it must release it. Port and source are set by hand, and the source decides which
  // counter the message falls under.
  zoxqmMsg message(const char* subject, zoxqm_ipaddr32 source) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    _zoxqmMsg_Buffer(m);
    m->port = service_->port;
    m->source = source;
    m->destination = ip("10.1.2.77");
    return m;
  }
  // Distributes one message the way a caller does: service locked.
  void distribute(Kind k, zoxqmMsg m, Route route, Cast cast = Cast::Broadcast) {
    // distributeMessages unlocks the service's mutex before it sends and locks it again
    // afterwards, so calling it without the lock would unlock a mutex that isn't held.
    DaemonService* s = service_;
    ASSERT_TRUE(acquireService(&s, s->port));
    // The message's reference goes with this call, so the caller must not touch the message
    // afterwards.
    distributeMessage(network(k), m, route, cast);
    unlockService(s);
  }
  zoxqm_u64 statistic(int i) { return service_->statistics[i].load(); }

  DaemonService* service_ = nullptr;
};

// Each row runs twice, with multicast on and off. Turning it off may only take away the send; the
// local delivery expected is the same in both passes.
TEST_F(DistributionTest, RoutingMatrix) {
  enum class Op { None, Broadcast, P2p };
  struct Case {
    const char* caller;
    Kind given;
    Route route;
    Cast cast;
    Op op;
    // Read only when a send is expected; rows with Op::None fill it with Kind::Send, which means
    // nothing there. In the same way deliveredOn counts only when delivered is true.
    Kind sentOn;
    bool delivered;
    Kind deliveredOn;
  } cases[] = {
      {"inbound batch", Kind::Listen, Route::Received, Cast::Broadcast, Op::None, Kind::Send, true,
       Kind::Listen},
      {"inbound point-to-point batch", Kind::P2p, Route::Received, Cast::PointToPoint, Op::None,
       Kind::Send, true, Kind::P2p},
      {"host status", Kind::Send, Route::Announce, Cast::Broadcast, Op::Broadcast, Kind::Send, true,
       Kind::Listen},
      {"own HOST.STOP", Kind::Send, Route::AnnounceRemote, Cast::Broadcast, Op::Broadcast,
       Kind::Send, false, Kind::Send},
      {"expired host's HOST.STOP", Kind::Send, Route::AnnounceLocal, Cast::Broadcast, Op::None,
       Kind::Send, true, Kind::Listen},
      {"daemon query answer", Kind::P2p, Route::Announce, Cast::PointToPoint, Op::P2p, Kind::P2p,
       true, Kind::P2p},
      {"status answering a solicitation", Kind::P2p, Route::AnnounceRemote, Cast::PointToPoint,
       Op::P2p, Kind::P2p, false, Kind::P2p},
      {"client publication", Kind::Send, Route::Publish, Cast::Broadcast, Op::Broadcast, Kind::Send,
       true, Kind::Listen},
      {"held messages to the network, given on the listen network", Kind::Listen,
       Route::HeldToNetwork, Cast::Broadcast, Op::Broadcast, Kind::Send, false, Kind::Send},
      {"held messages to the clients", Kind::Send, Route::HeldToClients, Cast::Broadcast, Op::None,
       Kind::Send, true, Kind::Listen},
      {"point-to-point given on the send network", Kind::Send, Route::Publish, Cast::PointToPoint,
       Op::P2p, Kind::P2p, true, Kind::P2p},
  };
  for (bool wire : {true, false}) {
    // distributeMessages reads this option anew for each batch, so the service need not be
    // reopened between the passes.
    gDaemonOptions.multicastEnabled = wire;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.caller) + (wire ? "" : " (no multicast)"));
      // All rows share one service and its recorders; a send or delivery left from the row before
      // would upset the counts of one below.
      module_.clear();
      Deliveries::get().clear();
      distribute(c.given, message("M.X", ip("10.1.2.3")), c.route, c.cast);
      std::vector<McastRecord> sends;
      for (const McastRecord& r : module_.records())
        if (r.op == McastOp::SendBroadcast || r.op == McastOp::SendPointToPoint) sends.push_back(r);
      if (c.op == Op::None || !wire) {
        EXPECT_TRUE(sends.empty());
      } else {
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].op,
                  c.op == Op::Broadcast ? McastOp::SendBroadcast : McastOp::SendPointToPoint);
        EXPECT_EQ(sends[0].network, network(c.sentOn));
        // A batch can be moved twice. The client publication is sent on Send, where it was given,
        // and then takes the listen network's address for local delivery, so the record has to
        // hold the destination as it was when sent: 10.1.2.77. The held batch given on Listen is
        // moved before the send and shows the send network's address.
        ASSERT_EQ(sends[0].messages.size(), 1u);
        // Moved to another network: its address is the destination.
        EXPECT_EQ(sends[0].messages[0].destination,
                  c.sentOn == c.given ? ip("10.1.2.77") : network(c.sentOn)->address[0]);
      }
      const auto got = Deliveries::get().all();
      if (!c.delivered) {
        EXPECT_TRUE(got.empty());
      } else {
        ASSERT_EQ(got.size(), 1u);
        // A broadcast given on the send network is delivered on the listen network, since only
        // that side has local listeners; a point-to-point batch stays on the one network for both.
        EXPECT_EQ(got[0].network, network(c.deliveredOn));
        EXPECT_EQ(got[0].subject, "M.X");
      }
    }
  }
}

TEST_F(DistributionTest, CountsBySource) {
  const zoxqmMsg own = message("S.OWN", ip("10.1.2.3"));
  // The size is read before distributing, because the message is released by the time distribute
  // returns.
  const zoxqm_u64 ownBytes = own->mem_used;
  distribute(Kind::Send, own, Route::Publish);
  const zoxqmMsg other = message("S.OTHER.HOST", ip("10.1.2.9"));
  const zoxqm_u64 otherBytes = other->mem_used;
  distribute(Kind::Listen, other, Route::Received);
  EXPECT_EQ(statistic(STAT_MESSAGES_SENT), 1u);
  EXPECT_EQ(statistic(STAT_BYTES_SENT), ownBytes);
  EXPECT_EQ(statistic(STAT_MESSAGES_RECEIVED), 1u);
  EXPECT_EQ(statistic(STAT_BYTES_RECEIVED), otherBytes);
  // Held messages let go to the clients were counted when they came.
  distribute(Kind::Send, message("S.HELD", ip("10.1.2.9")), Route::HeldToClients);
  EXPECT_EQ(statistic(STAT_MESSAGES_RECEIVED), 1u);
}

// Local delivery is handed each message's subject and what the daemon
// made of it: its own messages (the query inbox, "_GO") reach no session,
// error advisories go to every session; host advisories from other daemons
// go on to host status after the clients had them.
TEST_F(DistributionTest, TheDaemonsOwnMessagesAreSortedOutBeforeTheClients) {
  // These must be constants: R | D is an int, and the braces of the table accept it for a zoxqm_u8
  // only because its value, 1 | 4 = 5, is known to fit.
  constexpr zoxqm_u8 R = DELIVERY_RESERVED, E = DELIVERY_ERROR_ADVISORY, D = DELIVERY_DAEMON_ONLY,
                     G = DELIVERY_GO;
  const struct {
    // The hexadecimal word is an address, 0A010209 being 10.1.2.9. An inbox is a daemon's only if
    // DAEMON is its third and last word, so the added .X leaves just R. _GOX is reserved by its
    // underscore but isn't the word _GO.
    const char* subject;
    zoxqm_u8 flags;
  } cases[] = {
      {"M.X", 0},
      {"_INBOX.0A010203.DAEMON", R | D},
      {"_INBOX.0A010209.DAEMON", R | D},  // another daemon's query inbox: still no session's
      {"_INBOX.0A010203.DAEMON.X", R},
      {"_INBOX.0A010209.5", R},
      {"_GO.X", R | D | G},
      {"_GOX.Y", R},
      {"_QM.ERROR.SYSTEM.X", R | E},
      {"_QM.WARN.SYSTEM.X", R | E},
      {"_QM.ERROR.X", R},
      {"_QM.INFO.SYSTEM.HOST.START.0A010209", R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    Deliveries::get().clear();
    distribute(Kind::Listen, message(c.subject, ip("10.1.2.9")), Route::Received);
    const auto got = Deliveries::get().all();
    // The daemon's own messages are marked, not taken out of the batch, so one delivery is seen
    // for every subject, even those no session may get.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, c.flags);
  }
  // The HOST.START of 10.1.2.9 reached host status without any client.
  std::lock_guard<std::recursive_mutex> hold(service_->mutex);
  // Only the last row has INFO as second and HOST as fourth word, so exactly one host is entered.
  EXPECT_EQ(service_->hosts.size(), 1u);
}

// The publisher's parsed subjects are used as given; where the caller has
// none the distribution finds it.
TEST_F(DistributionTest, KnownSubjectsAreTakenAsGiven) {
  // Calls distributeMessages directly, as distributeMessage builds its batch without subjects.
  DaemonService* s = service_;
  ASSERT_TRUE(acquireService(&s, s->port));
  _zoxqmDpa list = _zoxqmDpa_Create(2);
  zoxqmMsg first = message("K.ONE", ip("10.1.2.3"));
  zoxqmMsg second = message("K.TWO", ip("10.1.2.3"));
  ASSERT_TRUE(_zoxqmDpa_Add(list, first));
  ASSERT_TRUE(_zoxqmDpa_Add(list, second));
  zoxqm_u8 wire[64];
  // Differs from the message's own K.ONE on purpose: the flags then tell which subject was used, 1
  // | 4 | 8 = 13 for _GO.GIVEN against 0 for K.ONE.
  ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, "_GO.GIVEN"), 0);
  // Parallel to the list. The entries are only borrowed, so wire and this array must last until
  // distributeMessages returns.
  const zoxqm_u8* subjects[] = {wire, nullptr};
  MessageBatch batch;
  batch.messages = list;
  batch.subjects = subjects;
  distributeMessages(service_->sendNetwork, batch, Route::Publish);
  unlockService(s);
  EXPECT_EQ(list->nU, 0u);  // released and emptied
  _zoxqmDpa_Destroy(list);
  const auto got = Deliveries::get().all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].flags,
            DELIVERY_RESERVED | DELIVERY_DAEMON_ONLY | DELIVERY_GO);  // by the given subject
  EXPECT_EQ(got[1].flags, 0);
}

// Both routes deliver to local clients only, so the one difference that matters is whether the
// batch is the daemon's own. _QM.ERRORS guards the whole-word match: its second word has 6
// letters, not 5.
TEST_F(DistributionTest, DaemonErrorAdvisoriesAreLogged) {
  struct Case {
    const char* subject;
    bool daemon;
    bool logged;
  } cases[] = {
      {"_QM.ERROR.SYSTEM.X", true, true},   {"_QM.WARN.SYSTEM.X", true, true},
      {"_QM.INFO.SYSTEM.X", true, false},   {"_QM.ERRORS.SYSTEM.X", true, false},
      {"_QMX.ERROR.SYSTEM.X", true, false}, {"_QM.ERROR.SYSTEM.X", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // A fresh capture for each case starts the count at zero.
    LogCapture log;
    distribute(Kind::Send, message(c.subject, ip("10.1.2.3")),
               c.daemon ? Route::AnnounceLocal : Route::Received);
    EXPECT_EQ(log.count("ZOX/Velmoranza Error: "), c.logged ? 1u : 0u) << log.text();
  }
}

TEST_F(DistributionTest, InactiveNetworkReleasesEverything) {
  DaemonNetwork* listen = service_->listenNetwork;
  // This extra reference keeps the closed network's memory valid while it is handed to
  // distributeMessage below.
  retainNetwork(listen);
  closeNetwork(listen, 0);
  DaemonService* s = service_;
  ASSERT_TRUE(acquireService(&s, s->port));
  distributeMessage(listen, message("Q.X", ip("10.1.2.3")), Route::Announce);
  unlockService(s);
  releaseNetwork(listen);
  EXPECT_TRUE(Deliveries::get().all().empty());
  for (const McastRecord& r : module_.records()) EXPECT_NE(r.op, McastOp::SendBroadcast);
  // The source is the daemon's own address, so the message would count as sent if the check for an
  // inactive network came after the counting.
  EXPECT_EQ(statistic(STAT_MESSAGES_SENT), 0u);
}

TEST_F(DistributionTest, HoldingMovedSenders) {
  DaemonNetwork* listen = service_->listenNetwork;
  const zoxqm_ipaddr32 moved = ip("10.1.2.20"), other = ip("10.1.2.21");
  struct Case {
    const char* name;
    bool holding, listedOnly;
    zoxqm_ipaddr32 source;
    bool held;
  } cases[] = {
      {"not holding", false, false, moved, false},
      {"holding every source", true, false, other, true},
      {"holding listed sources: listed", true, true, moved, true},
      {"holding listed sources: not listed", true, true, other, false},
  };
  // Listed once for all cases. The third case still expects a match after two calls of
  // releaseHeldMessages, so releasing messages must not forget the listed senders.
  addHeldSender(listen, moved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::recursive_mutex> hold(listen->mutex);
      listen->holding = c.holding;
      listen->holdListedOnly = c.listedOnly;
    }
    zoxqmMsg m = message("H.X", c.source);
    EXPECT_EQ(holdMessageForSender(listen, m), c.held);
    _zoxqmMsg_Release(m);  // a held message keeps its own reference
    {
      std::lock_guard<std::recursive_mutex> hold(listen->mutex);
      // Held messages are kept under their source address, so the lookup tells whose message was
      // held.
      EXPECT_EQ(listen->heldMessages.count(c.source) != 0, c.held);
    }
    releaseHeldMessages(listen);
    std::lock_guard<std::recursive_mutex> hold(listen->mutex);
    EXPECT_TRUE(listen->heldMessages.empty());
  }
}

// What the router's table heard: the drains by port and the host messages
// handed over (their subject and port), under a lock since the hand-over
// runs on the timer queue.
struct RouterHeard {
  std::mutex mutex;
  std::vector<zoxqm_ipport16> drains;
  std::vector<std::pair<std::string, zoxqm_ipport16>> forwarded;
  // The hooks are plain function pointers and can't carry a test's state, so they reach it through
  // this single instance.
  static RouterHeard& get() {
    static RouterHeard h;
    return h;
  }
};

// Filled by position, so the entries must keep the order of the members of RouterHooks. The fourth
// is the drain that deliverLocally calls at its end.
const RouterHooks kRouterHooks = {
    nullptr,
    nullptr,
    nullptr,
    [](zoxqm_ipport16 port) {
      std::lock_guard<std::mutex> hold(RouterHeard::get().mutex);
      RouterHeard::get().drains.push_back(port);
    },
    [](zoxqmMsg message, zoxqm_ipport16 port) {
      const char* subject = nullptr;
      (void)zoxqmMsg_GetSendSubject(message, &subject);
      std::lock_guard<std::mutex> hold(RouterHeard::get().mutex);
      // The subject is copied into a string, since its text belongs to the message; a message
      // without one is noted as empty.
      RouterHeard::get().forwarded.emplace_back(subject != nullptr ? subject : "", port);
    },
    nullptr,
};

class DistributionToRouterTest : public DistributionTest {
 protected:
  void SetUp() override {
    DistributionTest::SetUp();
    RouterHeard& h = RouterHeard::get();
    std::lock_guard<std::mutex> hold(h.mutex);
    // The instance outlives each test, so what an earlier one heard is cleared before the hooks go
    // in.
    h.drains.clear();
    h.forwarded.clear();
    installRouterHooks(&kRouterHooks);
  }
  void TearDown() override {
    // The hooks go first, so nothing that happens while the base fixture closes down is recorded.
    installRouterHooks(nullptr);
    DistributionTest::TearDown();
  }
  std::vector<zoxqm_ipport16> drains() {
    std::lock_guard<std::mutex> hold(RouterHeard::get().mutex);
    return RouterHeard::get().drains;
  }
  size_t forwardedCount() {
    std::lock_guard<std::mutex> hold(RouterHeard::get().mutex);
    return RouterHeard::get().forwarded.size();
  }
};

// The router empties its queue of a port once after every batch delivered
// there, and never for a batch that only went to the network.
TEST_F(DistributionToRouterTest, TheRouterDrainsOnceAfterEachDeliveredBatch) {
  distribute(Kind::Listen, message("M.X", ip("10.1.2.3")), Route::Received);
  // No waiting is needed: the drain runs on the delivering thread before distribute returns.
  EXPECT_EQ(drains(), std::vector<zoxqm_ipport16>{service_->port});
  distribute(Kind::Send, message("M.X", ip("10.1.2.3")), Route::AnnounceRemote);
  // The list grows through the test, so 1 here means the network-only batch added nothing.
  EXPECT_EQ(drains().size(), 1u);
  distribute(Kind::Send, message("M.Y", ip("10.1.2.3")), Route::Publish);
  EXPECT_EQ(drains().size(), 2u);
}

// A host advisory that came point to point reaches the router as a copy,
// on the timer queue; one that came by multicast does not.
TEST_F(DistributionToRouterTest, PointToPointHostAdvisoriesReachTheRouter) {
  distribute(Kind::Listen, message("_QM.INFO.SYSTEM.HOST.STATUS.0A010209", ip("10.1.2.9")),
             Route::Received);
  distribute(Kind::P2p, message("_QM.INFO.SYSTEM.HOST.STATUS.0A01020A", ip("10.1.2.10")),
             Route::Received, Cast::PointToPoint);
  // The multicast advisory was distributed first, so had it been forwarded too, it could show up
  // as a second entry or in place of the expected one. The lock is taken only after this wait,
  // because forwardedCount locks the same mutex, which isn't recursive.
  ASSERT_TRUE(WaitFor([&] { return forwardedCount() == 1; }));
  std::lock_guard<std::mutex> hold(RouterHeard::get().mutex);
  EXPECT_EQ(RouterHeard::get().forwarded[0].first, "_QM.INFO.SYSTEM.HOST.STATUS.0A01020A");
  EXPECT_EQ(RouterHeard::get().forwarded[0].second, service_->port);
}

}  // namespace
