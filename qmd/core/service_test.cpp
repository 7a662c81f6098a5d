// ctest-labels: unit concurrency
// Services and networks: specification texts, creation and its conflicts,
// names, loopback-only services, linger and the reliability rules. The
// library's timer thread runs, hence the concurrency label.
#include <regex>

#include "qmd/core/core_fixture.hpp"
#include "qmd/core/service_text.h"
#include "zoxqm/event.h"

namespace {

// Ports travel in network byte order, so the default is stored with htons and each result goes
// through ntohs before the comparison. Text that starts with a digit but is no valid port still
// goes on to the service name lookup: "65536" is out of range and "76x" stops at the x, and both
// end as not found because no such service name exists.
TEST(SpecsTest, ServiceTexts) {
  gDaemon.servicePort = htons(7500);
  struct Case {
    const char* text;
    zoxqm_status want;
    zoxqm_u16 port;
  } cases[] = {
      {nullptr, ZOXQM_OK, 7500},
      {"", ZOXQM_OK, 7500},
      {"7600", ZOXQM_OK, 7600},
      {"65535", ZOXQM_OK, 65535},
      {"0", ZOXQM_SERVICE_NOT_FOUND, 0},
      {"65536", ZOXQM_SERVICE_NOT_FOUND, 0},
      {"76x", ZOXQM_SERVICE_NOT_FOUND, 0},
      {"no-such-service-here", ZOXQM_SERVICE_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    zoxqm_ipport16 port = 0;
    EXPECT_EQ(parseServiceSpec(c.text, &port), c.want);
    // The 0 in the failing rows is only a filler: the port is compared only after success.
    if (c.want == ZOXQM_OK) {
      EXPECT_EQ(ntohs(port), c.port);
    }
  }
}

class SpecsNetworkTest : public CoreTest {};

TEST_F(SpecsNetworkTest, NetworkTexts) {
  struct Case {
    const char* text;
    zoxqm_status want;
    const char* interface;
    std::vector<const char*> groups;
    const char* send;
    // True only where the interface part is empty; naming the same interface by address or by name
    // leaves it false.
    bool byDefault;
    const char* log;
  } cases[] = {
      {"", ZOXQM_OK, "10.1.2.3", {"10.1.2.255"}, "10.1.2.255", true, nullptr},
      {"10.1.2.3", ZOXQM_OK, "10.1.2.3", {"10.1.2.255"}, "10.1.2.255", false, nullptr},
      {"eth0", ZOXQM_OK, "10.1.2.3", {"10.1.2.255"}, "10.1.2.255", false, nullptr},
      {";239.1.1.1", ZOXQM_OK, "10.1.2.3", {"239.1.1.1"}, "239.1.1.1", true, nullptr},
      {"10.1.2.3;239.1.1.1, 239.1.1.2;239.9.9.9",
       ZOXQM_OK,
       "10.1.2.3",
       {"239.1.1.1", "239.1.1.2"},
       "239.9.9.9",
       false,
       nullptr},
      {"10.1.2.3;;", ZOXQM_OK, "10.1.2.3", {"10.1.2.255"}, "10.1.2.255", false, nullptr},
      {"10.1.2.3;10.1.2.255", ZOXQM_OK, "10.1.2.3", {"10.1.2.255"}, "10.1.2.255", false, nullptr},
      {"10.9.9.9",
       ZOXQM_NETWORK_NOT_FOUND,
       nullptr,
       {},
       nullptr,
       false,
       "unable to resolve network specification ('10.9.9.9')"},
      {"10.1.2.3;10.1.2.7",
       ZOXQM_NETWORK_NOT_FOUND,
       nullptr,
       {},
       nullptr,
       false,
       "illegal multicast address 10.1.2.7 in network specification '10.1.2.3;10.1.2.7'"},
      {"10.1.2.3;239.1.1.1;no.such.host.invalid",
       ZOXQM_NETWORK_NOT_FOUND,
       nullptr,
       {},
       nullptr,
       false,
       "illegal send address no.such.host.invalid in network specification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    NetworkSpec spec;
    // A null service falls back to the daemon's port, so only the network text decides the status.
    ASSERT_EQ(parseNetworkSpec(nullptr, c.text, &spec), c.want);
    if (c.log != nullptr) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    // The failing rows hold null for the interface and send address, so they must leave before
    // ip() is given those pointers.
    if (c.want != ZOXQM_OK) continue;
    EXPECT_EQ(spec.interfaceAddress, ip(c.interface));
    // A wrong count ends the test here, before the loop compares slots the parser did not fill.
    ASSERT_EQ(spec.groupCount, c.groups.size());
    for (size_t i = 0; i < c.groups.size(); ++i) EXPECT_EQ(spec.groups[i], ip(c.groups[i]));
    EXPECT_EQ(spec.sendAddress, ip(c.send));
    EXPECT_EQ(spec.defaultInterface, c.byDefault);
  }
}

TEST_F(SpecsNetworkTest, AtMostSixtyThreeGroups) {
  std::string text = "10.1.2.3;";
  for (int i = 1; i <= 70; ++i) text += "239.1.1." + std::to_string(i) + ",";
  NetworkSpec spec;
  ASSERT_QM_OK(parseNetworkSpec(nullptr, text.c_str(), &spec));
  EXPECT_EQ(spec.groupCount, kMaxNetworkGroups);
  EXPECT_EQ(spec.groups[62], ip("239.1.1.63"));
}

class ServiceTest : public CoreTest {};

// The send address repeats the first group, and there is no blank after the comma.
// CreationOpensEndpointsAndNamesTheDaemon compares formatted output with this exact text, so a
// change in spacing or order here breaks that test.
constexpr const char* kFirst = "10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.1";

// The first service stays open throughout, and the other rows each differ from it in one respect:
// group order, which is allowed, then interface, send address, number of groups, and one group
// swapped at an equal count. Each conflict has its own message, so the log shows which comparison
// refused the call.
TEST_F(ServiceTest, LaterSpecificationsOfThePort) {
  DaemonService* first = open("7600", kFirst);
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* network;
    zoxqm_status want;
    const char* log;
  } cases[] = {
      {kFirst, ZOXQM_OK, nullptr},
      {"10.1.2.3;239.1.1.2,239.1.1.1;239.1.1.1", ZOXQM_OK, nullptr},
      {"127.0.0.1;239.1.1.1,239.1.1.2;239.1.1.1", ZOXQM_ARG_CONFLICT,
       "Unable to create transport on UDP port 7600. The transport creation call which failed "
       "specified '7600' for the service parameter and '127.0.0.1;239.1.1.1,239.1.1.2;239.1.1.1' "
       "for the network parameter, which requests the port to be bound to interface with IP "
       "address 127.0.0.1. Meanwhile, a previously created transport specified '7600' for the "
       "service parameter and '10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.1' for the network "
       "parameter which caused  UDP port 7600 to be bound to the interface with IP address "
       "10.1.2.3. You cannot associate the same service parameter with two different network "
       "parameters."},
      {"10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.9", ZOXQM_ARG_CONFLICT,
       "Unable to create transport on UDP port 7600. Previously created transport specified "
       "network as '10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.1' which caused the send address for "
       "the port to be bound to 239.1.1.1, while current transport specifies network as "
       "'10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.9' which requests the send address to be bound to "
       "239.1.1.9. You cannot associate the same service parameter with two different network "
       "parameters."},
      {"10.1.2.3;239.1.1.1;239.1.1.1", ZOXQM_ARG_CONFLICT,
       "Unable to create transport on UDP port 7600. Previously created transport specified "
       "network as '10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.1', meaning that it wishes to listen to "
       "2 multicast groups, while current transport specifies network as "
       "'10.1.2.3;239.1.1.1;239.1.1.1', which requests daemon to join 1 multicast group(s). You "
       "cannot associate the same service parameter with two different network parameters."},
      {"10.1.2.3;239.1.1.1,239.1.1.7;239.1.1.1", ZOXQM_ARG_CONFLICT,
       "Unable to create transport on UDP port 7600. Current transport by specifying network as "
       "'10.1.2.3;239.1.1.1,239.1.1.7;239.1.1.1' requests daemon to join multicast group "
       "239.1.1.7, while transport previously created on this port by specifying network as "
       "'10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.1' did not express an interest in receiving data "
       "from that multicast group. You cannot associate the same service parameter with two "
       "different network parameters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    LogCapture log;
    DaemonService* s = nullptr;
    // On success the service comes back locked, so the accepting branch has to unlock it before
    // the next row opens the port again.
    ASSERT_EQ(openService(&s, "7600", c.network), c.want);
    if (c.want == ZOXQM_OK) {
      EXPECT_EQ(s, first);  // one service per port
      unlockService(s);
    } else {
      // A refused call must leave the caller's pointer null rather than hand out the existing
      // service.
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
  }
  // Neither the accepted repeats nor the refused calls have added a service for the port.
  EXPECT_EQ(serviceCount(), 1u);
}

TEST_F(ServiceTest, CreationOpensEndpointsAndNamesTheDaemon) {
  DaemonService* s = open("7600", kFirst);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->inbox, "_INBOX.0A010203.DAEMON");
  // Only the shape of the last part is checked: hexadecimal digits, then 0X, then more hexadecimal
  // digits.
  EXPECT_TRUE(
      std::regex_match(s->name->name, std::regex("0A010203\\.DAEMON\\.[0-9A-F]+0X[0-9A-F]+")))
      << s->name->name;
  // Collecting the addresses in record order checks three things at once: one open per group, no
  // group opened twice, and the order of the specification kept.
  std::vector<zoxqm_ipaddr32> groups;
  for (const McastRecord& r : module_.records())
    if (r.op == McastOp::OpenListenNetwork) groups.push_back(r.address);
  EXPECT_EQ(groups, (std::vector<zoxqm_ipaddr32>{ip("239.1.1.1"), ip("239.1.1.2")}));
  EXPECT_EQ(countOps(McastOp::OpenPointToPoint), 1u);
  ASSERT_NE(s->sendNetwork, nullptr);
  EXPECT_TRUE(s->sendNetwork->isSend);
  EXPECT_EQ(s->sendNetwork->address[0], ip("239.1.1.1"));
  EXPECT_TRUE(s->p2pNetwork->isPointToPoint);
  // The formatted text belongs to the caller and is released with free, not delete.
  char* text = formatNetworkSpec(s->listenNetwork, s->sendNetwork);
  EXPECT_STREQ(text, kFirst);
  free(text);
  // The comparison takes the groups as a set, so swapping them matches, while leaving one out is a
  // conflict.
  EXPECT_QM_OK(compareNetworkSpec(s->sendNetwork, s->listenNetwork, "7600",
                                  "10.1.2.3;239.1.1.2,239.1.1.1;239.1.1.1"));
  EXPECT_EQ(compareNetworkSpec(s->sendNetwork, s->listenNetwork, "7600", "10.1.2.3;239.1.1.1"),
            ZOXQM_ARG_CONFLICT);
}

TEST_F(ServiceTest, ShuttingDownRefusesCreation) {
  {
    // The flag is written under the daemon's mutex. The braces end the hold before openService
    // runs, since a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    gDaemon.shuttingDown = true;
  }
  DaemonService* s = nullptr;
  EXPECT_EQ(openService(&s, "7600", kFirst), ZOXQM_DAEMON_NOT_FOUND);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(serviceCount(), 0u);
}

TEST_F(ServiceTest, LoopbackServiceSendsNothing) {
  DaemonService* s = open("7600", "127.0.0.1");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->loopbackOnly);
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "A.B"));
  // The service is held across the distribution, and the unlockService below pairs with this call.
  ASSERT_TRUE(acquireService(&s, s->port));
  distributeMessage(s->sendNetwork, m, Route::Announce);
  unlockService(s);
  // The records must show neither a broadcast nor an opened endpoint, so the single delivery
  // checked further down came about inside the daemon.
  for (const McastRecord& r : module_.records()) {
    EXPECT_NE(r.op, McastOp::SendBroadcast);
    EXPECT_NE(r.op, McastOp::OpenListenNetwork);
    EXPECT_NE(r.op, McastOp::OpenPointToPoint);
  }
  ASSERT_EQ(Deliveries::get().all().size(), 1u);
  // The message went in through the send network but has to be delivered as coming from the listen
  // network.
  EXPECT_EQ(Deliveries::get().all()[0].network, s->listenNetwork);
}

zoxqm_f64 timerInterval(zoxqmEvent timer) {
  // Starts at a value no real interval has, so a failed query cannot pass for an expected result.
  zoxqm_f64 interval = -1;
  EXPECT_QM_OK(zoxqmEvent_GetTimerInterval(timer, &interval));
  return interval;
}

TEST_F(ServiceTest, LingeringNetworksAreReusedThenClose) {
  // The linger time follows from this setting: 7 here goes with the 12 seconds expected below,
  // five more than the reliability.
  gDaemonOptions.reliability = 7;
  DaemonService* s = open("7600", kFirst);
  ASSERT_NE(s, nullptr);
  // These pointers are kept to prove later that the second open gives back the same objects and
  // not equal new ones.
  DaemonNetwork* send = s->sendNetwork;
  DaemonNetwork* listen = s->listenNetwork;
  ASSERT_QM_OK(addServiceClient(s, 1, -1));
  removeServiceClient(s, 1);  // the last client: the service goes, its networks linger
  ASSERT_NE(send->lingerTimer, 0u);
  ASSERT_NE(listen->lingerTimer, 0u);
  EXPECT_DOUBLE_EQ(timerInterval(send->lingerTimer), 12.0);

  // Found again before the timer: the same networks, nothing opened twice.
  module_.clear();
  DaemonService* again = open("7600", kFirst);
  EXPECT_EQ(again, s);
  EXPECT_EQ(s->sendNetwork, send);
  EXPECT_EQ(s->listenNetwork, listen);
  // Reuse has to cancel the linger; a timer left set would close a network that is in use again.
  EXPECT_EQ(send->lingerTimer, 0u);
  // The records were cleared just before the second open, so these zeros speak of that open alone.
  EXPECT_EQ(countOps(McastOp::OpenListenNetwork), 0u);
  EXPECT_EQ(countOps(McastOp::OpenPointToPoint), 0u);

  // Left again: the timer's firing closes the networks and the service.
  ASSERT_QM_OK(addServiceClient(s, 2, -1));
  removeServiceClient(s, 2);
  const zoxqmEvent timers[] = {send->lingerTimer, listen->lingerTimer};
  DaemonNetwork* p2p = nullptr;
  ASSERT_TRUE(findNetwork(&p2p, s->port, 0, NetworkKind::PointToPoint));
  releaseNetwork(p2p);  // found: its linger was cancelled; start it again
  startNetworkLinger(p2p);
  // The callbacks are called by hand with the ids the networks hold now, so the test need not wait
  // out the linger time. The id matters, as StaleLingerTimerClosesNothing shows.
  onLingerTimer(timers[0], nullptr, send);
  onLingerTimer(timers[1], nullptr, listen);
  onLingerTimer(p2p->lingerTimer, nullptr, p2p);
  // The send and listen networks account for the two stops; the point-to-point network is recorded
  // under its own operation.
  EXPECT_EQ(countOps(McastOp::StopNetwork), 2u);
  EXPECT_EQ(countOps(McastOp::StopPointToPoint), 1u);
  EXPECT_EQ(serviceCount(), 0u);
  EXPECT_FALSE(s->active);
}

TEST_F(ServiceTest, StaleLingerTimerClosesNothing) {
  DaemonService* s = open("7600", kFirst);
  ASSERT_NE(s, nullptr);
  // The id is made up and matches no linger of this network, as with a timer that fires after its
  // linger was cancelled. The callback must then leave the network active.
  onLingerTimer(12345, nullptr, s->sendNetwork);
  EXPECT_TRUE(s->sendNetwork->active);
  EXPECT_EQ(countOps(McastOp::StopNetwork), 0u);
}

// The real timer thread closes a network left by its last sender.
TEST_F(ServiceTest, LingerTimerFires) {
  // Reliability feeds into the linger time, so zero keeps the wait for the real timer short.
  gDaemonOptions.reliability = 0;
  DaemonService* s = open("7600", kFirst);
  ASSERT_NE(s, nullptr);
  ASSERT_QM_OK(addServiceClient(s, 1, -1));
  removeServiceClient(s, 1);
  // The loop ends as soon as the service is gone; the 60 seconds only limit a failing run, so a
  // slow machine does not fail the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (serviceCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(serviceCount(), 0u);
  EXPECT_EQ(countOps(McastOp::StopNetwork), 2u);
}

// A service opened again while it shuts down (its clients being detached,
// its lock let go) keeps its networks in use: none of them starts to
// linger towards a close under the clients that come back.
TEST_F(ServiceTest, ServiceOpenedAgainWhileShuttingDownKeepsItsNetworks) {
  DaemonService* s = open("7600", kFirst);
  ASSERT_NE(s, nullptr);
  ASSERT_QM_OK(addServiceClient(s, 1, -1));
  // The hook below captures nothing and reaches this pointer because it is static. A static keeps
  // its value when the test is repeated in one process, hence the separate reset.
  static DaemonService* reopened = nullptr;
  reopened = nullptr;
  // The hook runs inside destroyService, at the point where the clients are detached, and opens
  // the same service from there. It retains the service before unlocking it, so the reference is
  // in place once the lock is gone; releaseService below gives it back.
  installDetachServiceClients([](DaemonService*, const std::vector<zoxqm_u32>&) {
    ASSERT_QM_OK(openService(&reopened, "7600", kFirst));
    retainService(reopened);
    unlockService(reopened);
  });
  destroyService(s, false);
  // The hook is global state and has to be taken out again, or a later test that destroys a
  // service would run it.
  installDetachServiceClients(nullptr);
  ASSERT_EQ(reopened, s);
  releaseService(reopened);
  // The service's mutex is taken before that of a network, the same order as in LingerRacesReuse;
  // keep it so, since opposite orders in two threads can deadlock.
  std::lock_guard<std::recursive_mutex> serviceHold(s->mutex);
  EXPECT_TRUE(s->active);
  for (DaemonNetwork* n : {s->sendNetwork, s->listenNetwork, s->p2pNetwork}) {
    ASSERT_NE(n, nullptr);
    std::lock_guard<std::recursive_mutex> hold(n->mutex);
    EXPECT_TRUE(n->active);
    EXPECT_EQ(n->lingerTimer, 0u);
  }
}

// A linger timer firing while a client brings the service back: either the
// close wins and the service gets a new network, or the reuse wins and the
// close does nothing. Never both, never a network half closed.
TEST_F(ServiceTest, LingerRacesReuse) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    DaemonService* s = open("7600", kFirst);
    ASSERT_NE(s, nullptr);
    ASSERT_QM_OK(addServiceClient(s, 1, -1));
    DaemonNetwork* send = s->sendNetwork;
    // The extra reference keeps the network readable after the close has won, because the checks
    // below look at it in either outcome. The releaseNetwork at the end of the round balances it.
    retainNetwork(send);
    removeServiceClient(s, 1);
    zoxqmEvent timer;
    {
      // The real timer is running too, so the id is read under the network's mutex.
      std::lock_guard<std::recursive_mutex> hold(send->mutex);
      timer = send->lingerTimer;
    }
    ASSERT_NE(timer, 0u);
    // From here the close on this thread and the reuse in openService below run against each
    // other. The captured locals stay in scope until the join.
    std::thread fire([&] { onLingerTimer(timer, nullptr, send); });
    DaemonService* again = nullptr;
    ASSERT_QM_OK(openService(&again, "7600", kFirst));
    // The close takes the service's lock to drop its hold: let go of it
    // before waiting for the close.
    retainService(again);
    unlockService(again);
    fire.join();
    {
      std::lock_guard<std::recursive_mutex> serviceHold(again->mutex);
      std::lock_guard<std::recursive_mutex> hold(send->mutex);
      // Active means the reuse won: the service kept this network and its linger was cancelled.
      // Otherwise the close won, so the network has lost its link to the service and the service
      // holds another one.
      if (send->active) {
        EXPECT_EQ(again->sendNetwork, send);
        EXPECT_EQ(send->lingerTimer, 0u);
      } else {
        EXPECT_NE(again->sendNetwork, send);
        EXPECT_EQ(send->service, nullptr);
      }
    }
    // Whoever won, the service must end the round with a usable send network.
    ASSERT_NE(again->sendNetwork, nullptr);
    EXPECT_TRUE(again->sendNetwork->active);
    releaseService(again);
    releaseNetwork(send);
  }
}

TEST_F(ServiceTest, ReliabilityRisesAtOnceAndFallsAfterThePeriod) {
  DaemonService* s = open("7600", kFirst);
  ASSERT_NE(s, nullptr);
  // Returns the value of the latest record of that operation, or -1 if there is none, so records
  // left by earlier steps do no harm.
  auto lastSet = [&](McastOp op) {
    zoxqm_f64 v = -1;
    for (const McastRecord& r : module_.records())
      if (r.op == op) v = r.seconds;
    return v;
  };
  // Runs the callback by hand with the service's mutex held, passing the id the service holds at
  // that moment, instead of waiting up to a minute.
  auto fire = [&] {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    onReliabilityTimer(s->reliabilityTimer, nullptr, s);
  };
  // Lower than the current 60: not before the bound timer.
  ASSERT_QM_OK(addServiceClient(s, 1, 20));
  EXPECT_EQ(s->reliability.load(), 60);
  // The bound is the reliability still in force, 60, and not the 20 the client asked for.
  EXPECT_DOUBLE_EQ(timerInterval(s->reliabilityTimer), 60.0);
  fire();
  EXPECT_EQ(s->reliability.load(), 20);
  EXPECT_EQ(lastSet(McastOp::SetSendReliability), 20);
  EXPECT_EQ(lastSet(McastOp::SetReceiveReliability), 20);
  // Higher: at once.
  ASSERT_QM_OK(addServiceClient(s, 2, 45));
  // Of the two requests, 20 and 45, the larger one counts.
  EXPECT_EQ(s->reliability.load(), 45);
  EXPECT_EQ(lastSet(McastOp::SetSendReliability), 45);
  EXPECT_EQ(lastSet(McastOp::SetReceiveReliability), 45);
  // Above the default: the service keeps what it has, also when the timer
  // fires.
  ASSERT_QM_OK(addServiceClient(s, 3, 90));
  EXPECT_EQ(s->reliability.load(), 45);
  fire();
  EXPECT_EQ(s->reliability.load(), 45);
  // The high clients leave: back down only at the bound.
  removeServiceClient(s, 3);
  removeServiceClient(s, 2);
  EXPECT_EQ(s->reliability.load(), 45);
  fire();
  // Only client 1 is left, so its 20 is now the highest request.
  EXPECT_EQ(s->reliability.load(), 20);
  EXPECT_EQ(lastSet(McastOp::SetReceiveReliability), 20);
}

}  // namespace
