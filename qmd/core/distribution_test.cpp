// ctest-labels: unit concurrency
// distributeMessages: for each kind of caller, which module operation and
// which local network receive the batch; counting; error advisory logging.
#include "qmd/core/core_fixture.hpp"
#include "qmd/core/holding.h"
#include "qmd/mcast/statistics.h"

namespace {

constexpr const char* kNet = "10.1.2.3;239.1.1.1,239.1.1.2;239.1.1.9";

enum class Kind { Send, Listen, P2p };

class DistributionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    service_ = open("7600", kNet);
    ASSERT_NE(service_, nullptr);
  }
  DaemonNetwork* network(Kind k) {
    return k == Kind::Send ? service_->sendNetwork
           : k == Kind::Listen ? service_->listenNetwork : service_->p2pNetwork;
  }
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
  void distribute(Kind k, zoxqmMsg m, bool multicast, bool local, bool net, bool daemon) {
    DaemonService* s = service_;
    ASSERT_TRUE(acquireService(&s, s->port));
    distributeMessages(network(k), false, nullptr, m, multicast, local, net, daemon, true);
    unlockService(s);
  }
  zoxqm_u64 statistic(int i) { return service_->statistics[i].load(); }

  DaemonService* service_ = nullptr;
};

TEST_F(DistributionTest, RoutingMatrix) {
  enum class Op { None, Broadcast, P2p };
  struct Case {
    const char* caller;
    Kind given;
    bool multicast, local, net, daemon;
    Op op;
    Kind sentOn;
    bool delivered;
    Kind deliveredOn;
  } cases[] = {
      {"inbound batch", Kind::Listen, true, true, false, false, Op::None, Kind::Send, true,
       Kind::Listen},
      {"inbound point-to-point batch", Kind::P2p, false, true, false, false, Op::None, Kind::Send,
       true, Kind::P2p},
      {"host status", Kind::Send, true, true, true, true, Op::Broadcast, Kind::Send, true,
       Kind::Listen},
      {"own HOST.STOP", Kind::Send, true, false, true, true, Op::Broadcast, Kind::Send, false,
       Kind::Send},
      {"expired host's HOST.STOP", Kind::Send, true, true, false, true, Op::None, Kind::Send,
       true, Kind::Listen},
      {"daemon query answer", Kind::P2p, false, true, true, true, Op::P2p, Kind::P2p, true,
       Kind::P2p},
      {"status answering a solicitation", Kind::P2p, false, false, true, true, Op::P2p, Kind::P2p,
       false, Kind::P2p},
      {"client publication", Kind::Send, true, true, true, false, Op::Broadcast, Kind::Send, true,
       Kind::Listen},
      {"broadcast given on the listen network", Kind::Listen, true, false, true, false,
       Op::Broadcast, Kind::Send, false, Kind::Send},
      {"point-to-point given on the send network", Kind::Send, false, true, true, false, Op::P2p,
       Kind::P2p, true, Kind::P2p},
  };
  for (bool wire : {true, false}) {
    gDaemonOptions.multicastEnabled = wire;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.caller) + (wire ? "" : " (no multicast)"));
      module_.clear();
      Deliveries::get().clear();
      distribute(c.given, message("M.X", ip("10.1.2.3")), c.multicast, c.local, c.net, c.daemon);
      std::vector<McastRecord> sends;
      for (const McastRecord& r : module_.records())
        if (r.op == McastOp::SendBroadcast || r.op == McastOp::SendPointToPoint)
          sends.push_back(r);
      if (c.op == Op::None || !wire) {
        EXPECT_TRUE(sends.empty());
      } else {
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].op,
                  c.op == Op::Broadcast ? McastOp::SendBroadcast : McastOp::SendPointToPoint);
        EXPECT_EQ(sends[0].network, network(c.sentOn));
        ASSERT_EQ(sends[0].messages.size(), 1u);
        // Moved to another network: its address is the destination.
        EXPECT_EQ(sends[0].messages[0].destination, c.sentOn == c.given
                                                        ? ip("10.1.2.77")
                                                        : network(c.sentOn)->address[0]);
      }
      const auto got = Deliveries::get().all();
      if (!c.delivered) {
        EXPECT_TRUE(got.empty());
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].network, network(c.deliveredOn));
        EXPECT_EQ(got[0].subject, "M.X");
      }
    }
  }
}

TEST_F(DistributionTest, CountsBySource) {
  const zoxqmMsg own = message("S.OWN", ip("10.1.2.3"));
  const zoxqm_u64 ownBytes = own->mem_used;
  distribute(Kind::Send, own, true, true, true, false);
  const zoxqmMsg other = message("S.OTHER.HOST", ip("10.1.2.9"));
  const zoxqm_u64 otherBytes = other->mem_used;
  distribute(Kind::Listen, other, true, true, false, false);
  EXPECT_EQ(statistic(STAT_MESSAGES_SENT), 1u);
  EXPECT_EQ(statistic(STAT_BYTES_SENT), ownBytes);
  EXPECT_EQ(statistic(STAT_MESSAGES_RECEIVED), 1u);
  EXPECT_EQ(statistic(STAT_BYTES_RECEIVED), otherBytes);
}

TEST_F(DistributionTest, DaemonErrorAdvisoriesAreLogged) {
  struct Case {
    const char* subject;
    bool daemon;
    bool logged;
  } cases[] = {
      {"_QM.ERROR.SYSTEM.X", true, true},  {"_QM.WARN.SYSTEM.X", true, true},
      {"_QM.INFO.SYSTEM.X", true, false},  {"_QM.ERRORS.SYSTEM.X", true, false},
      {"_QMX.ERROR.SYSTEM.X", true, false}, {"_QM.ERROR.SYSTEM.X", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    LogCapture log;
    distribute(Kind::Send, message(c.subject, ip("10.1.2.3")), true, true, false, c.daemon);
    EXPECT_EQ(log.count("ZOX/Velmoranza Error: "), c.logged ? 1u : 0u) << log.text();
  }
}

TEST_F(DistributionTest, InactiveNetworkReleasesEverything) {
  DaemonNetwork* listen = service_->listenNetwork;
  retainNetwork(listen);
  closeNetwork(listen, 0);
  DaemonService* s = service_;
  ASSERT_TRUE(acquireService(&s, s->port));
  distributeMessages(listen, false, nullptr, message("Q.X", ip("10.1.2.3")), true, true, true,
                     true, true);
  unlockService(s);
  releaseNetwork(listen);
  EXPECT_TRUE(Deliveries::get().all().empty());
  for (const McastRecord& r : module_.records()) EXPECT_NE(r.op, McastOp::SendBroadcast);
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
      EXPECT_EQ(listen->heldMessages.count(c.source) != 0, c.held);
    }
    releaseHeldMessages(listen);
    std::lock_guard<std::recursive_mutex> hold(listen->mutex);
    EXPECT_TRUE(listen->heldMessages.empty());
  }
}

}  // namespace
