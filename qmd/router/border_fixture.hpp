// A border router "br" on the daemon core of this test process, in router
// time the test advances: its local networks join for real through their
// in-process transports, and what it sends to other border routers is
// kept instead of being routed. Other BRs are made reachable by entering
// links to their nodes in an interface instance's database, and their
// messages are handed to brDispatch as if they had arrived.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "qmd/router/border_state.h"
#include "qmd/router/link_state.h"
#include "qmd/router/shortest_paths.h"

class BorderFixture : public ::testing::Test {
 protected:
  static constexpr const char* kEast = "7610";
  static constexpr const char* kWest = "7611";

  void SetUp() override {
    setBorderSend(onBorderSend);
    daemon_.open();
    if (HasFatalFailure()) return;
    ASSERT_QM_OK(setLoggingFlags(1, nullptr, 0));  // connection logging
    ASSERT_QM_OK(addRouter("br", 1, nullptr, 0));
  }
  void TearDown() override {
    daemon_.stopRouters();
    daemon_.close();
    setBorderSend(nullptr);
    forgetSent();
  }

  void addLan(const char* lan, const char* service) {
    char err[512] = "";
    ASSERT_EQ(addLocalNetwork("br", lan, service, "127.0.0.1", false, 1, false, err, sizeof err),
              ZOXQM_OK)
        << err;
  }

  // Runs f inside an entry of the interface instance of `lan`, with its
  // zone.
  void inZone(const char* lan, const std::function<void(RouterInstance*, BorderZone*)>& f) {
    RouterInstance* instance = nullptr;
    const std::string name = std::string("f:") + lan + ":br";
    ASSERT_TRUE(rmanAcquireInstance(&instance, 0, name.c_str(), __FILE__, __LINE__)) << name;
    BorderZone* zone = borderZoneOf(instance);
    EXPECT_NE(zone, nullptr);
    if (zone != nullptr) f(instance, zone);
    releaseInstance(__FILE__, __LINE__);
  }

  // Under the lock, with the border state.
  template <typename F>
  void inBorder(F f) {
    std::lock_guard<std::recursive_mutex> hold(routerManager()->lock);
    f(routerManager()->border);
  }

  // The BR name of this router's interface `lan`.
  static std::string ownBr(const char* lan) {
    return "i:/" + internalInterfaceName(lan, "br", false);
  }

  // Makes `node` reachable (or not) from the interface instance of `lan`:
  // links both ways between the router and a router "rz" through its
  // local network, and between "rz" and the node.
  void reach(const char* lan, const std::string& node, bool reachable) {
    inZone(lan, [&](RouterInstance* instance, BorderZone*) {
      const int rz = nodeIndex(instance, "rz");
      (void)setOwnLink(instance, 0, rz, 1, 2);
      const int to = nodeIndex(instance, node);
      const zoxqm_u32 cost = reachable ? 1 : kCostDown;
      const std::pair<int, int> links[] = {{rz, 0}, {rz, to}, {to, rz}};
      for (auto [from, end] : links) {
        LinkStateEntry* old = findLink(instance, from, end);
        (void)updateLinkState(instance, from, end, kLinkReceived,
                              old != nullptr ? old->seqno + 1 : 1, end == 0 ? 1 : cost,
                              linkStateClock(), -1);
      }
      (void)computeRoutes(instance);
    });
  }

  // A border message from another BR, as brDispatch sees it.
  struct Border {
    std::string rtype = "bhello";
    zoxqm_u64 guidHigh = 0, guidLow = 1;
    zoxqm_u64 cid = 100, seqno = 1;
    std::string dname;  // "" the own BR of the zone
    std::string name;   // "name" of a bhello ("" none)
    zoxqm_u64 rcid = 0;
    std::function<void(zoxqmMsg)> more;
    // Fields before the stream's, as a sender's body comes first.
    std::function<void(zoxqmMsg)> body;
  };
  static zoxqmMsg borderMessage(const Border& b, const std::string& ownBrName) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    const zoxqm_u64 guid[2] = {b.guidHigh, b.guidLow};
    if (b.body) b.body(m);
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "rtype", b.rtype.c_str(), 0));
    EXPECT_QM_OK(zoxqmMsg_AddU64ArrayEx(m, "guid", guid, 2, 0));
    EXPECT_QM_OK(zoxqmMsg_AddU64Ex(m, "cid", b.cid, 0));
    EXPECT_QM_OK(zoxqmMsg_AddU64Ex(m, "seqno", b.seqno, 0));
    EXPECT_QM_OK(
        zoxqmMsg_AddStringEx(m, "dname", b.dname.empty() ? ownBrName.c_str() : b.dname.c_str(), 0));
    if (!b.name.empty()) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "name", b.name.c_str(), 0));
    if (b.rcid != 0) EXPECT_QM_OK(zoxqmMsg_AddU64Ex(m, "rcid", b.rcid, 0));
    if (b.more) b.more(m);
    return m;
  }
  void dispatch(const char* lan, zoxqmMsg m, const char* subject = "_INBOX.1.BPROTO") {
    inZone(lan, [&](RouterInstance* instance, BorderZone*) { brDispatch(instance, subject, m); });
    zoxqmMsg_Destroy(m);
  }
  void dispatch(const char* lan, const Border& b) { dispatch(lan, borderMessage(b, ownBr(lan))); }

  // What brSend handed over: to whom, and a copy.
  struct Sent {
    std::string to;
    zoxqmMsg msg;
  };
  static std::vector<Sent>& sent() {
    static std::vector<Sent> list;
    return list;
  }
  static void onBorderSend(BorderZone*, BorderPeer* peer, zoxqmMsg m) {
    zoxqmMsg copy = nullptr;
    if (zoxqmMsg_CreateCopy(m, &copy) == ZOXQM_OK) sent().push_back({peer->name, copy});
  }
  static void forgetSent() {
    for (Sent& s : sent()) zoxqmMsg_Destroy(s.msg);
    sent().clear();
  }
  // The last message sent to `to`, or NULL.
  static zoxqmMsg lastSentTo(const std::string& to) {
    for (auto it = sent().rbegin(); it != sent().rend(); ++it)
      if (it->to == to) return it->msg;
    return nullptr;
  }
  static zoxqm_u64 u64(zoxqmMsg m, const char* name) {
    zoxqmMsgField f;
    if (m == nullptr || zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK) return ~0ull;
    return f.type == ZOXQMMSG_TYPE_U64   ? f.data.u64
           : f.type == ZOXQMMSG_TYPE_U32 ? f.data.u32
           : f.type == ZOXQMMSG_TYPE_U8  ? f.data.u8
                                         : ~1ull;
  }

  VirtualRouterDaemon daemon_;
};
