// ctest-labels: integration concurrency
// ctest-timeout: 300
// Local networks of a router instance on the daemon core of this process,
// in router time the test advances: the designated-router election, local
// peers found, lost and restarted, topic lists, the checks on other
// routers' hellos, the mark on what the router publishes, and a scripted
// router that talks to it through the daemon as any client can.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qmd/router/lan_hellos.h"
#include "qmd/router/topic_lists.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

const std::string kOwnNode = "7F000001/east";  // the core's 127.0.0.1

class LocalNetworkTest : public LanFixture {};

// --- Designated router -------------------------------------------------------------

struct ElectionRow {
  const char* what;
  std::vector<LanFixture::Peer> before;  // hellos before the first election
  std::vector<LanFixture::Peer> after;   // hellos after it
  std::string expected;
};

TEST_F(LocalNetworkTest, ElectionTable) {
  const ElectionRow rows[] = {
      {"alone: this router", {}, {}, kOwnNode},
      {"equal priority, no claim: the greater node name",
       {{"rb", "127.0.0.9"}},
       {},
       "7F000009/east"},
      {"equal priority: a smaller node name loses", {{"rb", "10.0.0.1"}}, {}, kOwnNode},
      {"a claim beats a higher priority", {{"rb", "10.0.0.1", 5, true}}, {}, "0A000001/east"},
      {"a higher priority beats the greater node name",
       {{"rb", "10.0.0.1", 20}},
       {},
       "0A000001/east"},
      {"priority 0 never wins, even claiming", {{"rb", "127.0.0.9", 0, true}}, {}, kOwnNode},
      {"the holder keeps the role against a newcomer of higher priority",
       {},
       {{"rb", "127.0.0.9", 50}},
       kOwnNode},
      {"a peer holding the role keeps it against this router",
       {{"rb", "10.0.0.1", 5, true}},
       {{"rb", "10.0.0.1", 5, true}, {"rc", "127.0.0.9", 50}},
       "0A000001/east"},
  };
  for (const ElectionRow& row : rows) {
    SCOPED_TRACE(row.what);
    addEast();
    for (const Peer& p : row.before) deliver(hello(p));
    VirtualTimers::advance(2.9);
    EXPECT_EQ(designated(), "") << "nothing is elected before 3 s";
    VirtualTimers::advance(0.2);
    for (const Peer& p : row.after) deliver(hello(p));
    EXPECT_EQ(designated(), row.expected);
    // The router names the designated router in its hellos from then on.
    forgetSent();
    VirtualTimers::advance(15);
    auto hellos = sentOf("hello");
    ASSERT_FALSE(hellos.empty());
    EXPECT_EQ(text(hellos.back(), "dr"), row.expected);
    ASSERT_QM_OK(removeLocalNetwork("ra", "east"));
    VirtualTimers::advance(100);  // lets the removed peers' timers go
  }
}

TEST_F(LocalNetworkTest, AloneItIsDesignatedWithALinkToItselfOnly) {
  addEast(7);
  VirtualTimers::advance(3.5);
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_EQ(lan->networkNode, kOwnNode);
    EXPECT_EQ(lan->networkLinks, (std::map<std::string, zoxqm_u32>{{"ra", 0}}));
    EXPECT_EQ(lan->ownLinkCost, 7u);
  });
  // A peer that joins gets a link from the network node; one that is lost
  // loses it.
  deliver(hello({"rb", "10.0.0.1"}));
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_EQ(lan->networkLinks, (std::map<std::string, zoxqm_u32>{{"ra", 0}, {"rb", 0}}));
  });
  VirtualTimers::advance(66);
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_EQ(lan->networkLinks, (std::map<std::string, zoxqm_u32>{{"ra", 0}}));
  });
}

// When the designated router is lost the role comes back to this router
// at once, and the network node with it.
TEST_F(LocalNetworkTest, TheRoleMovesWhenTheDesignatedRouterIsLost) {
  addEast();
  deliver(hello({"rb", "127.0.0.9"}));
  VirtualTimers::advance(3.5);
  ASSERT_EQ(designated(), "7F000009/east");
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_TRUE(lan->networkLinks.empty()) << "only the designated router links the network node";
    EXPECT_EQ(lan->ownLinkCost, 1u);
  });
  VirtualTimers::advance(65);
  EXPECT_EQ(designated(), kOwnNode);
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_EQ(lan->networkNode, kOwnNode);
    EXPECT_EQ(lan->networkLinks, (std::map<std::string, zoxqm_u32>{{"ra", 0}}));
  });
}

// A designated router older than 7.0 gets the whole list of potential
// sources in answer to its next "psrc", once.
TEST_F(LocalNetworkTest, AnOldDesignatedRouterIsSentTheWholeSourceListOnce) {
  addEast();
  Peer old{"rb", "127.0.0.9", 20};
  old.vmaj = 6;
  old.vmin = 6;
  deliver(hello(old));
  VirtualTimers::advance(3.5);
  ASSERT_EQ(designated(), "7F000009/east");
  auto fullReplies = [&] {
    size_t n = 0;
    for (zoxqmMsg m : sentOf("psrc")) {
      zoxqm_u8 stype = 0;
      if (zoxqmMsg_GetU8Ex(m, "stype", &stype, 0) == ZOXQM_OK && stype == 2) ++n;
    }
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    forgetSent();
    zoxqmMsg psrc = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&psrc));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(psrc, "rtype", "psrc", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU8Ex(psrc, "stype", 0, 0));
    deliver(psrc);
    VirtualTimers::advance(2);
    EXPECT_EQ(fullReplies(), round == 0 ? 1u : 0u) << "round " << round;
  }
}

// A restarted router hears, before its first election, what it said for
// its network before the restart (a neighbour's copy of its network node's
// potential source). It floods nothing for that node until the election;
// then its own copy goes out newer than the one heard: with its exports
// when it is designated router again, without them when another is.
TEST_F(LocalNetworkTest, ARestartedRouterAnswersItsOldSourceOnlyAfterTheElection) {
  struct Row {
    const char* what;
    bool otherClaims;  // a peer that claims the role is on the network
    size_t exports;    // of the node's copy after the election
  };
  for (const Row& r : {Row{"designated again", false, 1}, Row{"another designated", true, 0}}) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    addEast();
    ASSERT_QM_OK(addExportSubject("ra", "east", "east.>", nullptr, 0));
    if (r.otherClaims) {
      Peer other{"rb", "127.0.0.9"};
      other.claims = true;
      deliver(hello(other));
    }
    forgetSent();
    // Own node's copies that went into the network: {seqno, exports}.
    auto ownCopies = [&] {
      std::vector<std::pair<zoxqm_u32, size_t>> out;
      for (zoxqmMsg m : sentOf("psrc")) {
        zoxqmMsgField f;
        for (zoxqm_u32 k = 1; zoxqmMsg_GetFieldInstance(m, "src", &f, k) == ZOXQM_OK; ++k) {
          const char* name = nullptr;
          zoxqm_u32 seqno = 0;
          if (f.type != ZOXQMMSG_TYPE_MSG ||
              zoxqmMsg_GetStringEx(f.data.msg, "name", &name, 0) != ZOXQM_OK || name != kOwnNode ||
              zoxqmMsg_GetU32Ex(f.data.msg, "seqno", &seqno, 0) != ZOXQM_OK)
            continue;
          size_t exports = 0;
          zoxqmMsgField e;
          while (zoxqmMsg_GetFieldInstance(f.data.msg, "esubj", &e,
                                           static_cast<zoxqm_u32>(exports + 1)) == ZOXQM_OK)
            ++exports;
          out.emplace_back(seqno, exports);
        }
      }
      return out;
    };
    zoxqmMsg old = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&old));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(old, "rtype", "psrc", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU8Ex(old, "stype", 0, 0));
    zoxqmMsg src = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&src));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(src, "name", kOwnNode.c_str(), 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(src, "seqno", 40, 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(src, "age", 10, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(src, "esubj", "east.>", 0));
    ASSERT_QM_OK(zoxqmMsg_AddMsgEx(old, "src", src, 0));
    zoxqmMsg_Destroy(src);
    deliver(old);
    VirtualTimers::advance(2);
    EXPECT_TRUE(ownCopies().empty()) << "nothing for the node before the election";
    VirtualTimers::advance(2);
    ASSERT_EQ(designated(), r.otherClaims ? "7F000009/east" : kOwnNode);
    const auto copies = ownCopies();
    ASSERT_FALSE(copies.empty());
    EXPECT_GT(copies.front().first, 40u);
    for (const auto& c : copies) EXPECT_EQ(c.second, r.exports);
  }
}

// The same for the links to and from its network's node that neighbours
// still hold: flooded down before the election, they made every router find
// the network unreachable and withdraw its subscriptions toward it for those
// seconds. They stand until the election; then the router's link to the
// node comes back newer, up when it is designated router again and down
// when another is, and the node's link to a router no longer there goes
// down.
TEST_F(LocalNetworkTest, ARestartedRouterAnswersItsOldNetworkLinksOnlyAfterTheElection) {
  struct Row {
    const char* what;
    bool otherClaims;
    bool ownLinkUp;  // ra -> its node after the election
  };
  for (const Row& r :
       {Row{"designated again", false, true}, Row{"another designated", true, false}}) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    addEast();
    if (r.otherClaims) {
      Peer other{"rb", "127.0.0.9"};
      other.claims = true;
      deliver(hello(other));
    }
    forgetSent();
    // The last copy sent of a link: {seqno, cost}, or {0, 0} when none.
    auto lastCopy = [&](const std::string& start, const std::string& end) {
      std::pair<zoxqm_u32, zoxqm_u32> out{0, 0};
      for (zoxqmMsg m : sentOf("links")) {
        zoxqmMsgField f;
        for (zoxqm_u32 k = 1; zoxqmMsg_GetFieldInstance(m, "link", &f, k) == ZOXQM_OK; ++k) {
          if (f.type != ZOXQMMSG_TYPE_MSG || text(f.data.msg, "start") != start ||
              text(f.data.msg, "end") != end)
            continue;
          zoxqm_u32 seqno = 0, cost = 0;
          if (zoxqmMsg_GetU32Ex(f.data.msg, "seqno", &seqno, 0) == ZOXQM_OK &&
              zoxqmMsg_GetU32Ex(f.data.msg, "cost", &cost, 0) == ZOXQM_OK)
            out = {seqno, cost};
        }
      }
      return out;
    };
    zoxqmMsg old = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&old));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(old, "rtype", "links", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU8Ex(old, "stype", 0, 0));
    const std::pair<const char*, const char*> held[] = {
        {"ra", kOwnNode.c_str()}, {kOwnNode.c_str(), "ra"}, {kOwnNode.c_str(), "rgone"}};
    for (const auto& [start, end] : held) {
      zoxqmMsg link = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&link));
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(link, "start", start, 0));
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(link, "end", end, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(link, "seqno", 40, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(link, "age", 10, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(link, "cost", 1, 0));
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(old, "link", link, 0));
      zoxqmMsg_Destroy(link);
    }
    deliver(old);
    VirtualTimers::advance(2);
    for (const auto& [start, end] : held)
      EXPECT_NE(lastCopy(start, end).second, 1000u)
          << start << " -> " << end << " went down before the election";
    VirtualTimers::advance(2);
    ASSERT_EQ(designated(), r.otherClaims ? "7F000009/east" : kOwnNode);
    const auto own = lastCopy("ra", kOwnNode);
    EXPECT_GT(own.first, 40u);
    EXPECT_EQ(own.second < 1000u, r.ownLinkUp) << "cost " << own.second;
    const auto gone = lastCopy(kOwnNode, "rgone");
    EXPECT_GT(gone.first, 40u);
    EXPECT_EQ(gone.second, 1000u);
  }
}

// --- Peers ----------------------------------------------------------------------------

class LocalPeerTest : public LanFixture {
 protected:
  void SetUp() override {
    LanFixture::SetUp();
    ASSERT_QM_OK(setLoggingFlags(1, nullptr, 0));
    addEast();
    VirtualTimers::advance(3.5);
  }
  void advisory(const char* subject, const char* hostText, const char* hostAddress) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    if (hostText != nullptr) ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "host", hostText, 0));
    if (hostAddress != nullptr)
      ASSERT_QM_OK(zoxqmMsg_AddIPAddr32Ex(m, "hostaddr", inet_addr(hostAddress), 0));
    inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      advisoryFromLocalNetwork(instance, slot, subject, m);
    });
    zoxqmMsg_Destroy(m);
  }
  zoxqm_f64 incarnation() {
    zoxqm_f64 out = 0;
    inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      out = instance->slots[slot].incarnation;
    });
    return out;
  }
};

TEST_F(LocalPeerTest, ASilentPeerIsLostAfter65sAndEachHelloRestartsTheClock) {
  LogCapture log;
  deliver(hello({"rb", "10.0.0.1"}));
  EXPECT_TRUE(log.contains("Found rb in east.")) << log.text();
  VirtualTimers::advance(50);
  deliver(hello({"rb", "10.0.0.1"}));
  VirtualTimers::advance(64);
  EXPECT_EQ(peers(), std::vector<std::string>{"rb"});
  EXPECT_FALSE(log.contains("Lost rb in east."));
  VirtualTimers::advance(1.5);
  EXPECT_TRUE(peers().empty());
  EXPECT_EQ(log.count("Lost rb in east."), 1u) << log.text();
}

TEST_F(LocalPeerTest, HostStopLosesThePeerOfThatHostAtOnce) {
  deliver(hello({"rb", "10.0.0.1"}));
  deliver(hello({"rc", "10.0.0.2"}));
  LogCapture log;
  advisory("_QM.INFO.SYSTEM.HOST.STOP.0A000009", nullptr, "10.0.0.9");   // no such peer
  advisory("_QM.INFO.SYSTEM.HOST.STOP.7F000001", nullptr, "127.0.0.1");  // this router's own
  EXPECT_EQ(peers(), (std::vector<std::string>{"rb", "rc"}));
  advisory("_QM.INFO.SYSTEM.HOST.STOP.0A000001", nullptr, "10.0.0.1");
  EXPECT_EQ(peers(), std::vector<std::string>{"rc"});
  EXPECT_TRUE(log.contains("Lost rb in east.")) << log.text();
  EXPECT_EQ(designated(), kOwnNode);
}

TEST_F(LocalPeerTest, DataLossRestartsThePeerAfter180sAndRaisesTheIncarnation) {
  deliver(hello({"rb", "10.0.0.1"}));
  const zoxqm_f64 before = incarnation();
  advisory("_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", "10.0.0.1", nullptr);
  for (int i = 0; i < 11; ++i) {  // the peer keeps talking meanwhile
    VirtualTimers::advance(16);
    deliver(hello({"rb", "10.0.0.1"}));
  }
  EXPECT_EQ(incarnation(), before) << "not before 180 s";
  forgetSent();
  VirtualTimers::advance(5);
  EXPECT_EQ(incarnation(), before + 1);
  // This router is designated: it tells the peers at once.
  auto hellos = sentOf("hello");
  ASSERT_FALSE(hellos.empty());
  zoxqm_u32 inst = 0;
  ASSERT_QM_OK(zoxqmMsg_GetU32Ex(hellos.back(), "inst", &inst, 0));
  EXPECT_EQ(inst, static_cast<zoxqm_u32>(before + 1));
  EXPECT_EQ(peers(), std::vector<std::string>{"rb"});
}

// A client of the local network publishes forged router protocol as fast
// as it can: hellos with this router's own name, with a bad field, with a
// new incarnation each time, with ever new names and addresses, and floods
// without a hop. The router's log grows by a bounded number of lines even
// with connections and tables logged (each kind of line is written once
// and then summarised), and a real router that says hello afterwards is
// found and elected as before.
TEST_F(LocalPeerTest, AFloodOfForgedProtocolLogsABoundedNumberOfLines) {
  // The router's threads read the mask holding the manager's lock, the
  // distributing threads without it (an atomic load).
  const auto setDebugMask = [](zoxqm_u64 mask) {
    std::lock_guard<std::recursive_mutex> hold(routerManager()->lock);
    __atomic_store_n(&gDaemonOptions.debugMask, mask, __ATOMIC_RELAXED);
  };
  const zoxqm_u64 debugBefore = gDaemonOptions.debugMask;
  setDebugMask(debugBefore | (zoxqm_u64{1} << kRouterDebugTables) |
               (zoxqm_u64{1} << kRouterDebugConnections));
  LogCapture log;
  constexpr int kForged = 20000;
  for (int i = 0; i < kForged; ++i) {
    zoxqmMsg m = nullptr;
    switch (i % 5) {
      case 0:
        m = hello({"ra", "10.0.0.1"});
        break;
      case 1: {
        Peer restarted{"rb", "10.0.0.2"};
        restarted.inst = static_cast<zoxqm_u32>(i);
        m = hello(restarted);
        break;
      }
      case 2:
        m = hello({"rb", "10.0.0.2"});
        EXPECT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "inst", 0));
        EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "inst", "x", 0));
        break;
      case 3: {
        const std::string name = "f" + std::to_string(i);
        const std::string address =
            "10.9." + std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250);
        m = hello({name, address.c_str()});
        break;
      }
      default:
        EXPECT_QM_OK(zoxqmMsg_Create(&m));
        EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QMRD.P"));
        EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "rtype", "f_links", 0));
        break;
    }
    deliver(m);
    if (i % 1000 == 999) VirtualTimers::advance(1);
  }
  VirtualTimers::advance(70);  // every forged peer is lost
  const std::string text = log.text();
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  setDebugMask(debugBefore);
  // Before the limits: 5.8 million lines. What is left is bounded by the
  // peer table (each new router found and lost once) and ten table dumps
  // a minute, not by the number of messages.
  EXPECT_LT(lines, 2500u) << text.substr(0, 20000);
  std::printf("%d forged messages: %zu log lines\n", kForged, lines);

  forgetSent();
  deliver(hello({"rc", "127.0.0.9"}));
  VirtualTimers::advance(3.5);
  EXPECT_EQ(peers(), std::vector<std::string>{"rc"});
  EXPECT_FALSE(sentOf("hello").empty()) << "the router answers a new peer";
}

TEST_F(LocalPeerTest, ANewIncarnationIsLostAndFoundAgain) {
  deliver(hello({"rb", "10.0.0.1"}));
  LogCapture log;
  deliver(hello({"rb", "10.0.0.1"}));
  EXPECT_FALSE(log.contains("Lost rb in east.")) << "the same incarnation";
  Peer again{"rb", "10.0.0.1"};
  again.inst = 6;
  deliver(hello(again));
  const std::string t = log.text();
  const size_t lost = t.find("Lost rb in east.");
  ASSERT_NE(lost, std::string::npos) << t;
  EXPECT_NE(t.find("Found rb in east.", lost), std::string::npos) << t;
  EXPECT_EQ(peers(), std::vector<std::string>{"rb"});
}

TEST_F(LocalPeerTest, ANewPeerIsAskedForItsTopicsAndItsSources) {
  forgetSent();
  deliver(hello({"rb", "10.0.0.1"}));
  auto requests = sentOf("sreq");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text(requests[0], "name"), "0A000001/east");
  auto lists = sentOf("tlst");
  ASSERT_FALSE(lists.empty());
  zoxqm_u8 stype = 9;
  ASSERT_QM_OK(zoxqmMsg_GetU8Ex(lists.back(), "stype", &stype, 0));
  EXPECT_EQ(stype, 1);
  // A known peer's unchanged hello asks for nothing again.
  forgetSent();
  deliver(hello({"rb", "10.0.0.1"}));
  EXPECT_TRUE(sentOf("sreq").empty());
  EXPECT_TRUE(sentOf("tlst").empty());
}

// --- Topic lists -----------------------------------------------------------------

TEST_F(LocalNetworkTest, TopicListsGoOutAndComeBackWithWeights) {
  gDaemonOptions.debugMask |= zoxqm_u64{1} << kRouterDebugSubscriptions;
  addEast();
  ASSERT_QM_OK(addImportSubject("ra", "east", "a.>", 10, nullptr, 0));
  ASSERT_QM_OK(addImportSubject("ra", "east", "a.b", 7, nullptr, 0));
  ASSERT_QM_OK(addExportSubject("ra", "east", "x.y", nullptr, 0));
  forgetSent();
  VirtualTimers::advance(3.5);
  auto lists = sentOf("tlst");
  ASSERT_FALSE(lists.empty());
  const char* shown = nullptr;
  ASSERT_QM_OK(zoxqmMsg_ConvertToString(lists.back(), &shown));
  EXPECT_NE(std::string(shown).find("lname=\"7F000001/east\""), std::string::npos) << shown;
  zoxqm_u8 stype = 9;
  ASSERT_QM_OK(zoxqmMsg_GetU8Ex(lists.back(), "stype", &stype, 0));
  EXPECT_EQ(stype, 1);
  std::vector<std::string> fields;
  zoxqmMsgField f;
  for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(lists.back(), &f, i) == ZOXQM_OK; ++i) {
    char subject[256] = "";
    if (f.type == ZOXQMMSG_TYPE_SUBJECT)
      fields.push_back(std::string(f.name) + "=" +
                       _zoxqmSubject_ToString(subject, sizeof subject,
                                              static_cast<const zoxqm_u8*>(f.data.buf)));
    else if (strcmp(f.name, "iw8") == 0)
      fields.push_back("iw8=" + std::to_string(f.data.u32));
  }
  EXPECT_EQ(fields,
            (std::vector<std::string>{"esubj=x.y", "isubj=a.>", "iw8=10", "isubj=a.b", "iw8=7"}));

  deliver(hello({"rb", "10.0.0.1"}));
  forgetSent();
  LogCapture log;
  zoxqmMsg list = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&list));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(list, "rtype", "tlst", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(list, "lname", "0A000001/east", 0));
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(list, "stype", 1, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(list, "esubj", "p.q", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(list, "isubj", "a.b.c", 0));
  ASSERT_QM_OK(zoxqmMsg_AddU32Ex(list, "iw8", 3, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(list, "isubj", "m.n", 0));  // no weight: 10
  deliver(list);
  auto replies = sentOf("tlst");
  ASSERT_EQ(replies.size(), 1u) << "a request is answered once";
  ASSERT_QM_OK(zoxqmMsg_GetU8Ex(replies[0], "stype", &stype, 0));
  EXPECT_EQ(stype, 2);
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_EQ(lan->importTable["a.b.c"]["0A000001/east"], 3u);
    EXPECT_EQ(lan->importTable["m.n"]["0A000001/east"], 10u);
    EXPECT_EQ(lan->exportTable["p.q"], std::set<std::string>{"0A000001/east"});
    EXPECT_EQ(lan->overlapped, (std::set<std::string>{"a.b", "a.b.c"}));
  });
  // Overlapped patterns are shown without their weights.
  EXPECT_TRUE(log.contains("\t[a.b.c] by 0A000001/east.")) << log.text();
  EXPECT_TRUE(log.contains("\t[a.>] by 7F000001/east with weight 10.")) << log.text();
  EXPECT_TRUE(log.contains("\t[m.n] by 0A000001/east with weight 10.")) << log.text();
  EXPECT_TRUE(log.contains("\t[p.q] by 0A000001/east.")) << log.text();

  // A list with a field of the wrong type is dropped whole, with a line.
  zoxqmMsg bad = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&bad));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(bad, "rtype", "tlst", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(bad, "lname", "0A000001/east", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(bad, "esubj", "not.a.subject.field", 0));
  deliver(bad);
  EXPECT_TRUE(log.contains("topic list field of a wrong type")) << log.text();
  // An update that no longer lists a pattern takes the peer out of it.
  zoxqmMsg update = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&update));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(update, "rtype", "tlst", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(update, "lname", "0A000001/east", 0));
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(update, "stype", 0, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(update, "esubj", "p.r", 0));
  deliver(update);
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_EQ(lan->exportTable.count("p.q"), 0u);
    EXPECT_EQ(lan->exportTable["p.r"], std::set<std::string>{"0A000001/east"});
    EXPECT_EQ(lan->importTable.count("a.b.c"), 0u);
    EXPECT_EQ(lan->overlapped, std::set<std::string>{"a.b"});
  });
}

// --- Bad input ---------------------------------------------------------------------

struct BadHelloRow {
  const char* what;
  LanFixture::Peer peer;
  const char* line;  // expected in the log; NULL: nothing
  bool answered;     // the router answers with a hello
};

TEST_F(LocalNetworkTest, BadHellosAreRefusedWithTheirLine) {
  static const std::string longName = "7F000009" + std::string(10 * 1024, 'x');
  LanFixture::Peer noPrio{"rb", "127.0.0.9"};
  noPrio.noPrio = true;
  LanFixture::Peer noLname{"rb", "127.0.0.9"};
  noLname.lname = "";
  LanFixture::Peer noSid{"rb", "127.0.0.9"};
  noSid.sid = "";
  LanFixture::Peer otherLan{"rb", "127.0.0.9"};
  otherLan.lname = "7F000009/west";
  LanFixture::Peer disagree{"rb", "127.0.0.9"};
  disagree.sid = "127.0.0.8";
  LanFixture::Peer tooLong{"rb", "127.0.0.9"};
  tooLong.lname = longName.c_str();
  LanFixture::Peer ownName{"ra", "127.0.0.9"};
  LanFixture::Peer olderHere{"rb", "127.0.0.1"};
  olderHere.up = 1;
  LanFixture::Peer youngerHere{"rb", "127.0.0.1"};
  youngerHere.up = 1e6;
  const BadHelloRow rows[] = {
      {"without prio: ignored", noPrio, nullptr, false},
      {"without lname", noLname, "lan_hellos.cpp:", false},
      {"without sid", noSid, "lan_hellos.cpp:", false},
      {"another local network's name", otherLan,
       "Configuration error. For service '7610', our name for the local network is 'east', "
       "while another QM Routing Daemon at 127.0.0.9 claims that, for service '7610', the local "
       "network name is 'west'. Both daemons MUST use the same local network name for a given "
       "service.",
       false},
      {"lname and sid disagree", disagree,
       "local network node name '7F000009/east' is not that of its daemon address 127.0.0.8.",
       false},
      {"a 10 KB node name", tooLong, "its node name is longer than 255.", false},
      {"this router's own name", ownName,
       "Configuration error. Router name 'ra' is not globally unique. Check QM Routing daemons "
       "within local network 'east'. This must be corrected immediately to avoid data loss and "
       "possible global network outage.",
       false},
      {"a co-located routing daemon that came later", olderHere,
       "Detected severe configuration error. For service '7610', detected a co-located QM "
       "Routing Daemon at 127.0.0.1. Co-located QM Routing daemons cannot establish a local "
       "network for the same service.",
       true},
      {"a co-located routing daemon that was there first", youngerHere,
       "Detected unrecoverable configuration error. For service '7610', detected a co-located "
       "QM Routing Daemon at 127.0.0.1. Co-located QM Routing daemons cannot establish a local "
       "network for the same service.",
       false},
  };
  addEast();
  VirtualTimers::advance(3.5);
  for (const BadHelloRow& row : rows) {
    SCOPED_TRACE(row.what);
    VirtualTimers::advance(61);  // past the once-a-minute limit of the lines
    forgetSent();
    LogCapture log;
    deliver(hello(row.peer));
    if (row.line != nullptr)
      EXPECT_EQ(log.count(row.line), 1u) << log.text();
    else
      EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(peers().empty());
    EXPECT_EQ(sentOf("hello").size(), row.answered ? 1u : 0u);
    // Again at once: the line is not repeated within the minute (the
    // configuration error about the router name is the hello exchange's).
    deliver(hello(row.peer));
    if (row.line != nullptr && row.peer.name != "ra") {
      EXPECT_EQ(log.count(row.line), 1u);
    }
    EXPECT_EQ(designated(), kOwnNode);
  }
}

TEST_F(LocalNetworkTest, TenThousandNodeNamesKeepAtMost256Peers) {
  addEast();
  VirtualTimers::advance(3.5);
  LogCapture log;
  for (int i = 0; i < 10000; ++i) {
    char address[32];
    snprintf(address, sizeof address, "10.%d.%d.%d", 1 + i / 65536, (i / 256) % 256, i % 256 + 0);
    Peer p{"r" + std::to_string(i), address};
    deliver(hello(p));
    if (i % 1000 == 999) forgetSent();
  }
  EXPECT_EQ(peers().size(), kMaxLocalPeers);
  EXPECT_EQ(log.count("more than 256 routers"), 1u) << "once a minute";
  EXPECT_EQ(designated(), kOwnNode);
  // They all go after their silence, and their ids with them.
  VirtualTimers::advance(66);
  EXPECT_TRUE(peers().empty());
}

// A list beyond the bound, or from a router that has not said hello, changes
// nothing.
TEST_F(LocalNetworkTest, OversizedOrUnknownTopicListsChangeNothing) {
  addEast();
  VirtualTimers::advance(3.5);
  deliver(hello({"rb", "10.0.0.1"}));
  LogCapture log;
  auto list = [](const char* lname, int subjects) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "rtype", "tlst", 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "lname", lname, 0));
    for (int i = 0; i < subjects; ++i)
      EXPECT_QM_OK(
          zoxqmMsg_AddStringAsSubjectEx(m, "esubj", ("s." + std::to_string(i)).c_str(), 0));
    return m;
  };
  deliver(list("0A000001/east", 10000));
  EXPECT_EQ(log.count("Topic list from rb dropped: more than 4096 subjects."), 1u) << log.text();
  deliver(list("0A000002/east", 3));  // no hello from it
  inEntry(
      [](RouterInstance*, zoxqm_u32, LocalNetwork* lan) { EXPECT_TRUE(lan->exportTable.empty()); });
  deliver(list("0A000001/east", 3));
  inEntry([](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
    EXPECT_EQ(lan->exportTable.size(), 3u);
  });
}

// A client advisory about the router's own protocol transport makes it
// publish its daemon's host status into the local network; another
// session's does not.
TEST_F(LocalNetworkTest, ItsOwnClientAdvisoryPublishesTheHostStatus) {
  addEast();
  std::string own;
  inEntry([&](RouterInstance*, zoxqm_u32, LocalNetwork* lan) { own = lan->protocolSession; });
  ASSERT_FALSE(own.empty());
  auto statuses = [&] {
    std::lock_guard<std::mutex> hold(sentLock());
    std::vector<zoxqmMsg> out;
    for (zoxqmMsg m : sent()) {
      const char* name = nullptr;
      if (zoxqmMsg_GetStringEx(m, "ADV_NAME", &name, 0) == ZOXQM_OK && name != nullptr &&
          std::string(name).rfind("HOST.STATUS.", 0) == 0)
        out.push_back(m);
    }
    return out;
  };
  for (const std::string& tport : {std::string("7F000001.other.1"), own}) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "tport", tport.c_str(), 0));
    inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      advisoryFromLocalNetwork(instance, slot, "_QM.INFO.SYSTEM.CLIENT.CONNECT.x", m);
    });
    zoxqmMsg_Destroy(m);
    EXPECT_EQ(statuses().size(), tport == own ? 1u : 0u) << tport;
  }
  auto got = statuses();
  ASSERT_EQ(got.size(), 1u);
  zoxqm_u8 slct = 0;
  ASSERT_QM_OK(zoxqmMsg_GetU8Ex(got[0], "slct", &slct, 0));
  EXPECT_EQ(slct, 1);
}

// --- Joining -----------------------------------------------------------------------

// A local network that cannot be joined leaves nothing behind: no slot, no
// bound port, no record of it in the instance; the same name joins later.
TEST_F(LocalNetworkTest, AFailedJoinIsUndoneWithItsLine) {
  const struct {
    const char* what;
    const char* network;
    bool outside;
  } rows[] = {
      {"a network the daemon does not have", "10.255.255.1", false},
      {"an outside daemon without -ha-daemon-spec", "127.0.0.1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    char err[512] = "";
    EXPECT_NE(addLocalNetwork("ra", "east", kService, row.network, row.outside, 1, false, err,
                              sizeof err),
              ZOXQM_OK);
    EXPECT_EQ(std::string(err).rfind("Failure adding local 'east' to instance 'ra': ", 0), 0u)
        << err;
    EXPECT_EQ(std::string(err).find("(null)"), std::string::npos) << err;
    EXPECT_FALSE(servicePortBound(htons(7610)));
    RouterInstance* instance = nullptr;
    ASSERT_TRUE(rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__));
    EXPECT_EQ(findLocalSlot(instance, "east"), 0u);
    EXPECT_EQ(instance->ownNames, std::vector<std::string>{"ra"});
    releaseInstance(__FILE__, __LINE__);
  }
  addEast();
  EXPECT_TRUE(servicePortBound(htons(7610)));
}

// --- The router's own messages -------------------------------------------------------

// The router's hellos go out on its protocol transport, which would hear
// them again were they not marked as the router's own.
TEST_F(LocalNetworkTest, ARouterAloneNeverHearsItsOwnHellos) {
  LogCapture log;
  addEast();
  for (int i = 0; i < 12; ++i) VirtualTimers::advance(15);
  EXPECT_GE(sentOf("hello").size(), 12u);
  // A hello sent unmarked on the same transport comes back: once the router
  // has heard it, it would have heard its own hellos sent before it.
  zoxqmTransport protocol = 0;
  inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
    protocol = instance->slots[slot].protocolTransport;
  });
  ASSERT_NE(protocol, 0u);
  zoxqmMsg probe = hello({"probe", "10.9.9.9"});
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(probe, "_QM.QMRD.P"));
  ASSERT_QM_OK(zoxqmTransport_Send(protocol, probe));
  zoxqmMsg_Destroy(probe);
  ASSERT_TRUE(WaitFor([&] { return peers() == std::vector<std::string>{"probe"}; }, 60));
  EXPECT_FALSE(log.contains("is not globally unique")) << log.text();
}

// --- A scripted router on the local network ------------------------------------------

// A client of the daemon on the local network's service plays a router of
// higher priority: it publishes its hellos on "_QMRD.P" and hears the
// router's on "_QM.QMRD.P", as any client can.
TEST_F(LocalNetworkTest, AScriptedPeerThroughTheDaemonBecomesDesignated) {
  addEast();
  zoxqmTransport client = 0;
  ASSERT_QM_OK(_zoxqmTransport_CreateInternal(&client, kService, "127.0.0.1", nullptr));
  ASSERT_QM_OK(syncTransport(client));
  zoxqmQueue queue = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&queue));
  struct Heard {
    std::mutex mu;
    std::vector<std::string> lines;
  } heard;
  zoxqmEvent listener = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &listener, queue,
      [](zoxqmEvent, zoxqmMsg m, void* c) {
        auto* h = static_cast<Heard*>(c);
        const char* rtype = nullptr;
        const char* dr = nullptr;
        const char* name = nullptr;
        (void)zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0);
        (void)zoxqmMsg_GetStringEx(m, "dr", &dr, 0);
        (void)zoxqmMsg_GetStringEx(m, "name", &name, 0);
        std::lock_guard<std::mutex> hold(h->mu);
        h->lines.push_back(std::string(rtype != nullptr ? rtype : "") + " " +
                           (dr != nullptr ? dr : "") + (name != nullptr ? name : ""));
      },
      client, "_QM.QMRD.P", &heard));
  ASSERT_QM_OK(syncTransport(client));
  auto heardLine = [&](const std::string& line) {
    while (zoxqmQueue_TimedDispatch(queue, 0.0) == ZOXQM_OK) {
    }
    std::lock_guard<std::mutex> hold(heard.mu);
    for (const auto& l : heard.lines)
      if (l == line) return true;
    return false;
  };
  Peer scripted{"rs", "127.0.0.9", 20};
  zoxqmMsg h = hello(scripted);
  ASSERT_QM_OK(zoxqmTransport_Send(client, h));
  zoxqmMsg_Destroy(h);
  ASSERT_TRUE(WaitFor([&] { return peers() == std::vector<std::string>{"rs"}; }, 60));
  EXPECT_TRUE(WaitFor([&] { return heardLine("sreq 7F000009/east"); }, 60));
  VirtualTimers::advance(3.5);
  EXPECT_EQ(designated(), "7F000009/east");
  EXPECT_TRUE(WaitFor([&] { return heardLine("hello 7F000009/eastra"); }, 60));
  (void)zoxqmEvent_Destroy(listener);
  (void)zoxqmQueue_Destroy(queue);
  (void)zoxqmTransport_Destroy(client);
}

}  // namespace
