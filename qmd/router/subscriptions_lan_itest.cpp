// ctest-labels: integration concurrency
// ctest-timeout: 300
// Subscriptions on a local network of the daemon core in this process,
// with a scripted router "rs" on it as a client of the daemon (it speaks
// on "_QMRD.P" and hears "_QM.QMRD.P") and a neighbour "rb" whose wire the
// test holds: rs's "lsub" makes this router subscribe toward the source
// for the network unless rs is the better importer, "lcan" withdraws it,
// a client's pattern finds the exports it shares subjects with,
// a lost peer's interest goes, a source request repeats what this router
// asked of the network, and a removed network leaves nothing behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "log_capture.hpp"
#include "qmd/router/link_state.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/subscriptions.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// What the router sent to its neighbour: "rsub east.x src1" lines.
std::mutex gMu;
std::vector<std::string> gToNeighbour;

std::string subjectField(zoxqmMsg m) {
  zoxqmMsgField f;
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
  if (zoxqmMsg_GetFieldEx(m, "sub", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_SUBJECT)
    (void)_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
  return text;
}
std::string sourcesOf(zoxqmMsg m) {
  std::string out;
  zoxqmMsgField f;
  for (zoxqm_u32 k = 1; zoxqmMsg_GetFieldInstance(m, "src", &f, k) == ZOXQM_OK; ++k)
    out += (out.empty() ? "" : ",") + std::string(f.data.str);
  return out;
}
std::string line(zoxqmMsg m) {
  const char* rtype = nullptr;
  (void)zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0);
  const char* name = nullptr;
  if (rtype != nullptr && strcmp(rtype, "sreq") == 0 &&
      zoxqmMsg_GetStringEx(m, "name", &name, 0) == ZOXQM_OK && name != nullptr)
    return std::string("sreq ") + name;
  return std::string(rtype != nullptr ? rtype : "") + " " + subjectField(m) + " " + sourcesOf(m);
}

// Local networks get theirs for real; the neighbour's are kept.
void capture(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg m) {
  if (instance->localBits[slot]) {
    sendToSlot(instance, slot, m);
    return;
  }
  const char* rtype = nullptr;
  (void)zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0);
  if (rtype == nullptr || (strcmp(rtype, "rsub") != 0 && strcmp(rtype, "rcan") != 0)) return;
  std::lock_guard<std::mutex> hold(gMu);
  gToNeighbour.push_back(line(m));
}

zoxqmMsg linkRows(const std::vector<std::vector<std::string>>& rows) {
  zoxqmMsg m = newProtocolMessage("links");
  for (const auto& r : rows) {
    zoxqmMsg sub = nullptr;
    (void)zoxqmMsg_Create(&sub);
    (void)zoxqmMsg_AddStringEx(sub, "start", r[0].c_str(), 0);
    (void)zoxqmMsg_AddStringEx(sub, "end", r[1].c_str(), 0);
    (void)zoxqmMsg_AddU32Ex(sub, "seqno", 1, 0);
    (void)zoxqmMsg_AddU32Ex(sub, "age", 0, 0);
    (void)zoxqmMsg_AddU32Ex(sub, "cost", static_cast<zoxqm_u32>(std::stoul(r[2])), 0);
    (void)zoxqmMsg_AddMsgEx(m, "link", sub, 0);
    zoxqmMsg_Destroy(sub);
  }
  return m;
}
zoxqmMsg exporting(const std::string& node, const char* pattern, zoxqm_u32 seqno = 1) {
  zoxqmMsg m = newProtocolMessage("psrc");
  zoxqmMsg sub = nullptr;
  (void)zoxqmMsg_Create(&sub);
  (void)zoxqmMsg_AddStringEx(sub, "name", node.c_str(), 0);
  (void)zoxqmMsg_AddU32Ex(sub, "seqno", seqno, 0);
  (void)zoxqmMsg_AddU32Ex(sub, "age", 0, 0);
  (void)zoxqmMsg_AddStringAsSubjectEx(sub, "esubj", pattern, 0);
  (void)zoxqmMsg_AddMsgEx(m, "src", sub, 0);
  zoxqmMsg_Destroy(sub);
  return m;
}

class SubscriptionLanTest : public LanFixture {
 protected:
  static constexpr const char* kPeerAddress = "127.0.0.9";

  void SetUp() override {
    LanFixture::SetUp();
    {
      std::lock_guard<std::mutex> hold(gMu);
      gToNeighbour.clear();
    }
    setLinkStateSend(capture);
    addEast();
    VirtualTimers::advance(3.5);  // ra is the designated router, alone
    inEntry([&](RouterInstance* instance, zoxqm_u32, LocalNetwork*) {
      rb_ = allocateSlot(instance, false);
      nameNeighborSlot(instance, rb_, "rb");
      instance->slots[rb_].configured = true;
      instance->slots[rb_].cost = 1;
      instance->slots[rb_].state = kSlotDefined;
      neighborConnected(instance, rb_, 1, 8, 4, 5);
    });
    // The scripted peer, a client of the daemon on the network's service.
    ASSERT_QM_OK(_zoxqmTransport_CreateInternal(&client_, kService, "127.0.0.1", nullptr));
    ASSERT_QM_OK(syncTransport(client_));
    ASSERT_QM_OK(zoxqmQueue_Create(&queue_));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(
        &listener_, queue_,
        [](zoxqmEvent, zoxqmMsg m, void* c) {
          auto* self = static_cast<SubscriptionLanTest*>(c);
          const char* rtype = nullptr;
          (void)zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0);
          if (rtype == nullptr || strcmp(rtype, "hello") == 0) return;
          std::lock_guard<std::mutex> hold(self->heardMu_);
          self->heard_.push_back(line(m));
        },
        client_, "_QM.QMRD.P", this));
    ASSERT_QM_OK(syncTransport(client_));
    // Low priority: ra stays designated and links the network node to rs.
    peerSays(hello(Peer{"rs", kPeerAddress, 1}));
    ASSERT_TRUE(WaitFor([&] { return peers() == std::vector<std::string>{"rs"}; }, 60));
    VirtualTimers::advance(0.5);
  }
  void TearDown() override {
    if (listener_ != 0) (void)zoxqmEvent_Destroy(listener_);
    if (queue_ != 0) (void)zoxqmQueue_Destroy(queue_);
    if (client_ != 0) (void)zoxqmTransport_Destroy(client_);
    LanFixture::TearDown();
    setLinkStateSend(nullptr);
  }

  // rb's protocol, as if it had arrived on its link.
  void fromNeighbour(zoxqmMsg m) {
    inEntry([&](RouterInstance* instance, zoxqm_u32, LocalNetwork*) {
      const char* rtype = nullptr;
      (void)zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0);
      routerDispatch(instance, rb_, rtype, m);
    });
    zoxqmMsg_Destroy(m);
  }
  // rs publishes a protocol message into the network (taken).
  void peerSays(zoxqmMsg m) {
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QMRD.P"));
    ASSERT_QM_OK(zoxqmTransport_Send(client_, m));
    zoxqmMsg_Destroy(m);
  }
  zoxqmMsg request(const char* rtype, const char* subject, const char* source) {
    zoxqmMsg m = newProtocolMessage(rtype);
    (void)zoxqmMsg_AddStringEx(m, "exptr", nodeOf(kPeerAddress).c_str(), 0);
    (void)zoxqmMsg_AddStringAsSubjectEx(m, "sub", subject, 0);
    if (source != nullptr) (void)zoxqmMsg_AddStringEx(m, "src", source, 0);
    return m;
  }
  // Whether the router keeps a state for the subject. (The scripted peer's
  // own listen on "_QM.QMRD.P" may be one, as the monitor learns it.)
  bool held(const char* subject) {
    bool out = false;
    RouterInstance* instance = nullptr;
    if (!rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) return false;
    out = subjectState(instance, subject, false) != nullptr;
    releaseInstance(__FILE__, __LINE__);
    return out;
  }
  SubscriptionCounts counts() {
    SubscriptionCounts c;
    inEntry([&](RouterInstance* instance, zoxqm_u32, LocalNetwork*) {
      c = subscriptionCounts(instance);
    });
    return c;
  }
  // rs's requests reach the router through the daemon: wait for the count,
  // then let the router's timers run.
  void peerRequests(const char* rtype, const char* subject, const char* source) {
    const zoxqm_u64 before = counts().fromPeers;
    peerSays(request(rtype, subject, source));
    ASSERT_TRUE(WaitFor([&] { return counts().fromPeers > before; }, 60));
    VirtualTimers::advance(1);
  }
  std::vector<std::string> toNeighbour() {
    std::lock_guard<std::mutex> hold(gMu);
    std::vector<std::string> out;
    out.swap(gToNeighbour);
    return out;
  }
  bool peerHeard(const std::string& l) {
    while (zoxqmQueue_TimedDispatch(queue_, 0.0) == ZOXQM_OK) {
    }
    std::lock_guard<std::mutex> hold(heardMu_);
    for (const auto& h : heard_)
      if (h == l) return true;
    return false;
  }
  void forgetHeard() {
    while (zoxqmQueue_TimedDispatch(queue_, 0.0) == ZOXQM_OK) {
    }
    std::lock_guard<std::mutex> hold(heardMu_);
    heard_.clear();
  }

  zoxqm_u32 rb_ = 0;
  zoxqmTransport client_ = 0;
  zoxqmQueue queue_ = 0;
  zoxqmEvent listener_ = 0;
  std::mutex heardMu_;
  std::vector<std::string> heard_;
};

// rs asks for east.x from src1, which lies behind rb (cost 2 from ra).
// Only the better importer subscribes: ra does unless rs has its own way
// to src1 that is shorter.
TEST_F(SubscriptionLanTest, OnlyTheBetterImporterSubscribesAndACancelWithdraws) {
  const struct {
    const char* what;
    bool peerHasShorterWay;
    std::vector<std::string> subscribed, cancelled;
  } rows[] = {
      {"ra is the better importer", false, {"rsub east.x src1"}, {"rcan east.x src1"}},
      {"rs reaches src1 itself at cost 1", true, {}, {}},
  };
  std::vector<std::vector<std::string>> links = {
      {"rb", "ra", "1"}, {"rb", "src1", "1"}, {"src1", "rb", "1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.peerHasShorterWay) {
      links.push_back({"rs", "src1", "1"});
      links.push_back({"src1", "rs", "1"});
    }
    fromNeighbour(linkRows(links));
    fromNeighbour(exporting("src1", "east.>"));
    VirtualTimers::advance(1);
    (void)toNeighbour();
    peerRequests("lsub", "east.x", "src1");
    EXPECT_EQ(toNeighbour(), r.subscribed);
    peerRequests("lcan", "east.x", "src1");
    EXPECT_EQ(toNeighbour(), r.cancelled);
    EXPECT_FALSE(held("east.x"));
  }
}

// A client of the daemon listens: the session monitor reports the
// interest and ra, importing east.> on the network, subscribes toward the
// source that exports it; when the source's exports change, the pass
// that looks only at that source follows them.
TEST_F(SubscriptionLanTest, ClientInterestFollowsTheSourcesExports) {
  ASSERT_QM_OK(addImportSubject("ra", "east", "east.>", 1, nullptr, 0));
  fromNeighbour(linkRows({{"rb", "ra", "1"}, {"rb", "src1", "1"}, {"src1", "rb", "1"}}));
  fromNeighbour(exporting("src1", "east.>"));
  VirtualTimers::advance(1);
  (void)toNeighbour();
  zoxqmEvent listen = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &listen, queue_, [](zoxqmEvent, zoxqmMsg, void*) {}, client_, "east.x", nullptr));
  ASSERT_TRUE(WaitFor([&] { return held("east.x"); }, 60));
  VirtualTimers::advance(1);
  EXPECT_EQ(toNeighbour(), std::vector<std::string>{"rsub east.x src1"});
  const struct {
    const char* exports;
    std::vector<std::string> sent;
  } rows[] = {
      {"other.>", {"rcan east.x src1"}},
      {"east.*", {"rsub east.x src1"}},
      {"east.y", {"rcan east.x src1"}},
  };
  zoxqm_u32 seqno = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exports);
    fromNeighbour(exporting("src1", r.exports, ++seqno));
    VirtualTimers::advance(1);
    EXPECT_EQ(toNeighbour(), r.sent);
  }
  fromNeighbour(exporting("src1", "east.>", ++seqno));
  VirtualTimers::advance(1);
  EXPECT_EQ(toNeighbour(), std::vector<std::string>{"rsub east.x src1"});
  // The client stops listening: the interest goes.
  ASSERT_QM_OK(zoxqmEvent_Destroy(listen));
  ASSERT_TRUE(WaitFor([&] { return counts().queued > 0; }, 60));
  VirtualTimers::advance(1);
  EXPECT_FALSE(held("east.x"));
  EXPECT_EQ(toNeighbour(), std::vector<std::string>{"rcan east.x src1"});
}

// A client's pattern and the source's export may share subjects without
// either holding the other: ra asks for the client's pattern when the
// source exports some of it and the network imports some of that part.
TEST_F(SubscriptionLanTest, ClientPatternsFindTheExportsTheyShareSubjectsWith) {
  fromNeighbour(linkRows({{"rb", "ra", "1"}, {"rb", "src1", "1"}, {"src1", "rb", "1"}}));
  const struct {
    const char* what;
    const char *listen, *exports, *imports;
    bool asked;
  } rows[] = {
      {"broader than the export", "*.prices", "east.>", "east.>", true},
      {"a tail against the export's star", "east.>", "east.*", "east.>", true},
      {"the import inside the pattern", "east.*", "east.>", "east.prices", true},
      {"imported, but not what the source sends", "*.prices", "east.>", "west.>", false},
      {"nothing in common with the export", "*.prices", "east.quotes", "*.prices", false},
  };
  zoxqm_u32 seqno = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_QM_OK(addImportSubject("ra", "east", r.imports, 1, nullptr, 0));
    fromNeighbour(exporting("src1", r.exports, ++seqno));
    VirtualTimers::advance(1);
    (void)toNeighbour();
    zoxqmEvent listen = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(
        &listen, queue_, [](zoxqmEvent, zoxqmMsg, void*) {}, client_, r.listen, nullptr));
    ASSERT_TRUE(WaitFor([&] { return held(r.listen); }, 60));
    VirtualTimers::advance(1);
    const std::string line = std::string(" ") + r.listen + " src1";
    using Lines = std::vector<std::string>;
    EXPECT_EQ(toNeighbour(), r.asked ? Lines{"rsub" + line} : Lines{});
    ASSERT_QM_OK(zoxqmEvent_Destroy(listen));
    ASSERT_TRUE(WaitFor([&] { return !held(r.listen) || counts().queued > 0; }, 60));
    VirtualTimers::advance(1);
    EXPECT_FALSE(held(r.listen));
    EXPECT_EQ(toNeighbour(), r.asked ? Lines{"rcan" + line} : Lines{});
    ASSERT_QM_OK(removeImportSubject("ra", "east", r.imports));
  }
}

// Without exptr or src a request cannot be put on anybody: dropped.
TEST_F(SubscriptionLanTest, RequestsWithoutSenderOrSourceAreDropped) {
  fromNeighbour(linkRows({{"rb", "ra", "1"}, {"rb", "src1", "1"}, {"src1", "rb", "1"}}));
  fromNeighbour(exporting("src1", "east.>"));
  VirtualTimers::advance(1);
  (void)toNeighbour();
  zoxqmMsg noSender = newProtocolMessage("lsub");
  (void)zoxqmMsg_AddStringAsSubjectEx(noSender, "sub", "east.x", 0);
  (void)zoxqmMsg_AddStringEx(noSender, "src", "src1", 0);
  peerSays(noSender);
  peerSays(request("lsub", "east.y", nullptr));
  // A request that counts, sent after them, shows they have been read.
  peerRequests("lsub", "east.z", "src1");
  EXPECT_EQ(toNeighbour(), std::vector<std::string>{"rsub east.z src1"});
  EXPECT_TRUE(held("east.z"));
  EXPECT_FALSE(held("east.x"));
  EXPECT_FALSE(held("east.y"));
}

// A peer holds at most its share of subscriptions: past it, what it asks
// is refused with a line and goes nowhere, while what it holds stays and
// its cancels make room again. (The router's own import for the network
// does not count against the peer.)
TEST_F(SubscriptionLanTest, APeerPastItsShareIsRefused) {
  fromNeighbour(linkRows({{"rb", "ra", "1"}, {"rb", "src1", "1"}, {"src1", "rb", "1"}}));
  fromNeighbour(exporting("src1", "east.>"));
  VirtualTimers::advance(1);
  (void)toNeighbour();
  // Set and put back under the router's lock, which its readers hold.
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork*) { gSubscriptionShare = 5; });
  routerForgetInputLines();
  LogCapture log;
  auto asks = [&](const char* rtype, const std::vector<std::string>& subjects) {
    zoxqmMsg m = newProtocolMessage(rtype);
    (void)zoxqmMsg_AddStringEx(m, "exptr", nodeOf(kPeerAddress).c_str(), 0);
    for (const std::string& s : subjects)
      (void)zoxqmMsg_AddStringAsSubjectEx(m, "sub", s.c_str(), 0);
    (void)zoxqmMsg_AddStringEx(m, "src", "src1", 0);
    const zoxqm_u64 before = counts().fromPeers;
    peerSays(m);
    ASSERT_TRUE(WaitFor([&] { return counts().fromPeers == before + subjects.size(); }, 60));
    VirtualTimers::advance(1);
  };
  auto heldByPeer = [&] {
    zoxqm_u64 held = 0;
    inEntry([&](RouterInstance* instance, zoxqm_u32, LocalNetwork* lan) {
      for (auto& p : lan->peers)
        if (!p->self && p->routerName == "rs") held = subscriptionsHeldBy(instance, p->peerId);
    });
    return held;
  };
  std::vector<std::string> subjects;
  for (int i = 0; i < 8; ++i) subjects.push_back("east.n" + std::to_string(i));
  asks("lsub", subjects);
  EXPECT_EQ(heldByPeer(), 5u);
  EXPECT_EQ(counts().held, 5u);
  EXPECT_EQ(toNeighbour().size(), 5u);
  EXPECT_FALSE(held("east.n5"));
  EXPECT_TRUE(log.contains("Refused 3 subscriptions from peer " + nodeOf(kPeerAddress) +
                           " on local network east, which holds 5: the most one neighbor or "
                           "local-network peer may hold."))
      << log.text();
  asks("lcan", {"east.n0"});
  asks("lsub", {"east.n5"});
  EXPECT_EQ(heldByPeer(), 5u);
  EXPECT_EQ(toNeighbour(), (std::vector<std::string>{"rcan east.n0 src1", "rsub east.n5 src1"}));
  inEntry(
      [](RouterInstance*, zoxqm_u32, LocalNetwork*) { gSubscriptionShare = kSubscriptionShare; });
}

// A lost or restarted peer's interest goes in metered steps: the
// subscriptions made for it are cancelled, a lost peer's id stays taken
// until then, and a restarted one is asked for its subscriptions again.
TEST_F(SubscriptionLanTest, ALostOrRestartedPeersInterestGoes) {
  fromNeighbour(linkRows({{"rb", "ra", "1"}, {"rb", "src1", "1"}, {"src1", "rb", "1"}}));
  fromNeighbour(exporting("src1", "east.>"));
  VirtualTimers::advance(1);
  const struct {
    const char* what;
    bool restart;
  } rows[] = {{"restarted (a new incarnation)", true}, {"its host stopped", false}};
  zoxqm_u32 inst = 5;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    (void)toNeighbour();
    forgetHeard();
    const zoxqm_u64 before = counts().fromPeers;
    for (int i = 0; i < 30; ++i)
      peerSays(request("lsub", ("east.n" + std::to_string(i)).c_str(), "src1"));
    ASSERT_TRUE(WaitFor([&] { return counts().fromPeers == before + 30; }, 60));
    VirtualTimers::advance(1);
    EXPECT_EQ(toNeighbour().size(), 30u);
    if (r.restart) {
      Peer again{"rs", kPeerAddress, 1};
      again.inst = ++inst;
      peerSays(hello(again));
      ASSERT_TRUE(WaitFor([&] { return counts().workItems > 0; }, 60));
    } else {
      zoxqmMsg stop = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&stop));
      const char* subject = "_QM.INFO.SYSTEM.HOST.STOP.7F000009";
      ASSERT_QM_OK(zoxqmMsg_SetSendSubject(stop, subject));
      ASSERT_QM_OK(zoxqmMsg_AddIPAddr32Ex(stop, "hostaddr", inet_addr(kPeerAddress), 0));
      inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
        advisoryFromLocalNetwork(instance, slot, subject, stop);
        // Lost at once; its id is the cleanup's until it ends.
        EXPECT_EQ(subscriptionCounts(instance).heldIndices, 1u);
      });
      zoxqmMsg_Destroy(stop);
      EXPECT_TRUE(peers().empty());
    }
    VirtualTimers::advance(1);
    const std::vector<std::string> cancels = toNeighbour();
    EXPECT_EQ(cancels.size(), 30u);
    for (const std::string& c : cancels) EXPECT_EQ(c.rfind("rcan east.n", 0), 0u) << c;
    const SubscriptionCounts after = counts();
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(held(("east.n" + std::to_string(i)).c_str())) << i;
    EXPECT_EQ(after.workItems, 0u);
    EXPECT_EQ(after.heldIndices, 0u);
    if (r.restart) {
      EXPECT_EQ(peers(), std::vector<std::string>{"rs"});
      EXPECT_TRUE(WaitFor([&] { return peerHeard("sreq " + nodeOf(kPeerAddress)); }, 60));
    }
  }
}

// A source request naming this router repeats the subscriptions it sent
// into the network (for sources reached through it); a removed network
// takes what its peers asked for with it.
TEST_F(SubscriptionLanTest, ASourceRequestRepeatsAndARemovedNetworkLeavesNothing) {
  // src2 lies behind rs: reached through the network.
  // (rs's own link to the network node, which it would flood itself.)
  fromNeighbour(linkRows({{"rb", "ra", "1"},
                          {"rb", "src1", "1"},
                          {"src1", "rb", "1"},
                          {"rs", nodeOf("127.0.0.1"), "1"},
                          {"rs", "src2", "1"},
                          {"src2", "rs", "1"}}));

  fromNeighbour(exporting("src1", "east.>"));
  fromNeighbour(exporting("src2", "west.>"));
  VirtualTimers::advance(1);
  (void)toNeighbour();
  // rb asks for west.q from src2: ra asks the network for it.
  zoxqmMsg ask = newProtocolMessage("rsub");
  (void)zoxqmMsg_AddU8Ex(ask, "hop", 0, 0);
  (void)zoxqmMsg_AddStringAsSubjectEx(ask, "sub", "west.q", 0);
  (void)zoxqmMsg_AddStringEx(ask, "src", "src2", 0);
  fromNeighbour(ask);
  VirtualTimers::advance(1);
  ASSERT_TRUE(WaitFor([&] { return peerHeard("lsub west.q src2"); }, 60));
  forgetHeard();
  // rs asks ra to repeat.
  zoxqmMsg sreq = newProtocolMessage("sreq");
  (void)zoxqmMsg_AddStringEx(sreq, "name", nodeOf("127.0.0.1").c_str(), 0);
  peerSays(sreq);
  // (Router time stands still until the request is in: a silent peer
  // would be lost meanwhile.)
  ASSERT_TRUE(WaitFor([&] { return counts().workItems > 0; }, 60));
  VirtualTimers::advance(1);
  EXPECT_TRUE(WaitFor([&] { return peerHeard("lsub west.q src2"); }, 60));

  // rs's own request, then the network goes.
  peerRequests("lsub", "east.x", "src1");
  EXPECT_EQ(toNeighbour(), std::vector<std::string>{"rsub east.x src1"});
  ASSERT_QM_OK(removeLocalNetwork("ra", "east"));
  VirtualTimers::advance(1);
  SubscriptionCounts c;
  {
    RouterInstance* instance = nullptr;
    ASSERT_TRUE(rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__));
    c = subscriptionCounts(instance);
    releaseInstance(__FILE__, __LINE__);
  }
  EXPECT_EQ(toNeighbour(), std::vector<std::string>{"rcan east.x src1"});
  // rb's own request stays (nobody serves it now), the network's went,
  // and so did what the network's clients listened to.
  EXPECT_TRUE(held("west.q"));
  EXPECT_FALSE(held("east.x"));
  EXPECT_EQ(c.subjects, 1u);
  EXPECT_EQ(c.workItems, 0u);
  EXPECT_EQ(c.heldIndices, 0u);
}

}  // namespace
