// Router instances in one process, in virtual time, joined by a wire that
// the test owns: every "links" and "psrc" message an instance sends to a
// neighbour slot is captured (with the virtual time it left at) and handed
// to the instance at the other end, or kept for the test to read when the
// other end is scripted. Timers fire in virtual time only, so 3600 s of
// refresh and age-out take no time at all.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qmd/router/link_state.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/router_virtual_time.hpp"
#include "qmd/router/shortest_paths.h"
#include "router_fixture.hpp"

// One message an instance sent to a slot.
struct WireMessage {
  double at;
  std::string from;  // instance name
  zoxqm_u32 slot;
  std::string rtype;
  int stype;
  zoxqm_u32 bytes;
  size_t subs;
  zoxqmMsg msg;  // owned by the mesh
};

class LinkStateMesh : public RouterFixture {
 protected:
  static constexpr double kStart = 1.7e9;

  void SetUp() override {
    RouterFixture::SetUp();
    VirtualTime::now = kStart;
    VirtualTime::timers.clear();
    static const RouterTimerOps ops = {VirtualTime::create, VirtualTime::destroy,
                                       VirtualTime::reset};
    setRouterTimerOps(&ops);
    setRouterClock(VirtualTime::clock);
    setLinkStateSend(capture);
    gDaemonOptions.idle = false;
    captured().clear();
  }
  void TearDown() override {
    for (auto& name : routers_) (void)removeRouter(name.c_str());
    routers_.clear();
    VirtualTime::timers.clear();
    for (WireMessage& m : captured()) zoxqmMsg_Destroy(m.msg);
    captured().clear();
    for (WireMessage& m : kept_) zoxqmMsg_Destroy(m.msg);
    kept_.clear();
    setLinkStateSend(nullptr);
    setRouterClock(nullptr);
    setRouterTimerOps(nullptr);
    RouterFixture::TearDown();
  }

  static std::vector<WireMessage>& captured() {
    static std::vector<WireMessage> c;
    return c;
  }
  static void capture(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
    WireMessage w;
    w.at = VirtualTime::now;
    w.from = instance->name;
    w.slot = slot;
    const char* rtype = nullptr;
    (void)zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0);
    w.rtype = rtype != nullptr ? rtype : "";
    zoxqmMsgField f;
    w.stype = zoxqmMsg_GetFieldEx(message, "stype", &f, 0) == ZOXQM_OK ? f.data.u8 : -1;
    (void)zoxqmMsg_GetByteSize(message, &w.bytes);
    w.subs = 0;
    for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(message, &f, i) == ZOXQM_OK; ++i)
      if (f.type == ZOXQMMSG_TYPE_MSG) ++w.subs;
    (void)zoxqmMsg_CreateCopy(message, &w.msg);
    captured().push_back(w);
  }

  // A router instance of that name.
  void router(const std::string& name) {
    ASSERT_QM_OK(addRouter(name.c_str(), 0, nullptr, 0));
    routers_.push_back(name);
  }

  // Runs `f` inside an entry of the named instance.
  template <typename F>
  void in(const std::string& name, F f) {
    RouterInstance* instance = nullptr;
    ASSERT_TRUE(rmanAcquireInstance(&instance, 0, name.c_str(), __FILE__, __LINE__)) << name;
    f(instance);
    releaseInstance(__FILE__, __LINE__);
  }

  // A neighbour slot of `router` for `neighbour` (not connected yet).
  zoxqm_u32 neighbourSlot(const std::string& router, const std::string& neighbour, zoxqm_u32 cost) {
    zoxqm_u32 slot = 0;
    in(router, [&](RouterInstance* instance) {
      slot = allocateSlot(instance, false);
      nameNeighborSlot(instance, slot, neighbour);
      instance->slots[slot].configured = true;
      instance->slots[slot].cost = cost;
      instance->slots[slot].state = kSlotDefined;
    });
    return slot;
  }
  // The slot comes up as its hello would bring it up.
  void connect(const std::string& router, zoxqm_u32 slot) {
    in(router, [&](RouterInstance* instance) { neighborConnected(instance, slot, 1, 8, 4, 5); });
  }
  void disconnect(const std::string& router, zoxqm_u32 slot) {
    in(router, [&](RouterInstance* instance) { neighborDown(instance, slot, kReasonClosed); });
  }

  // Two instances joined both ways, brought up together.
  void join(const std::string& a, const std::string& b, zoxqm_u32 cost = 1) {
    const zoxqm_u32 sa = neighbourSlot(a, b, cost);
    const zoxqm_u32 sb = neighbourSlot(b, a, cost);
    wires_[{a, sa}] = {b, sb};
    wires_[{b, sb}] = {a, sa};
    connect(a, sa);
    connect(b, sb);
  }
  // The link between two joined instances goes down at both ends, or
  // comes up again.
  void cut(const std::string& a, const std::string& b) {
    for (auto& w : wires_)
      if (w.first.first == a && w.second.first == b) {
        disconnect(a, w.first.second);
        disconnect(b, w.second.second);
      }
  }
  void restore(const std::string& a, const std::string& b) {
    for (auto& w : wires_)
      if (w.first.first == a && w.second.first == b) {
        connect(a, w.first.second);
        connect(b, w.second.second);
      }
  }

  // Hands every captured message to the other end of its wire (the
  // others are kept for the test) until none is left.
  void deliver() {
    while (!captured().empty()) {
      std::vector<WireMessage> batch;
      batch.swap(captured());
      for (WireMessage& m : batch) {
        auto w = wires_.find({m.from, m.slot});
        if (w == wires_.end()) {
          kept_.push_back(m);
          continue;
        }
        in(w->second.first, [&](RouterInstance* instance) {
          if (linkStateTarget(instance, w->second.second))
            routerDispatch(instance, w->second.second, m.rtype.c_str(), m.msg);
        });
        zoxqmMsg_Destroy(m.msg);
      }
    }
  }
  // Virtual time runs for `seconds`, the wire delivering as it goes.
  void run(double seconds) {
    const double until = VirtualTime::now + seconds;
    deliver();
    while (VirtualTime::fireOne(until)) deliver();
    VirtualTime::now = until;
  }

  // The first hop's slot name and the cost of `node` in `router`'s table
  // ("unknown" and 1000 when unreachable or unknown).
  std::pair<std::string, zoxqm_u32> route(const std::string& router, const std::string& node) {
    std::pair<std::string, zoxqm_u32> out{"unknown", kCostDown};
    in(router, [&](RouterInstance* instance) {
      const int n = findNode(instance, node);
      if (n < 0) return;
      const RouteResult r = linkState(instance).routes[static_cast<size_t>(n)];
      if (r.slot >= 0) out = {instance->slots[static_cast<size_t>(r.slot)].name, r.cost};
    });
    return out;
  }
  // The stored entry from -> to as {seqno, cost}, or {0, 0} when none.
  std::pair<zoxqm_u32, zoxqm_u32> entry(const std::string& router, const std::string& from,
                                        const std::string& to) {
    std::pair<zoxqm_u32, zoxqm_u32> out{0, 0};
    in(router, [&](RouterInstance* instance) {
      const LinkStateEntry* e =
          findLink(instance, findNode(instance, from), findNode(instance, to));
      if (e != nullptr) out = {e->seqno, e->cost};
    });
    return out;
  }

  std::vector<std::string> routers_;
  std::map<std::pair<std::string, zoxqm_u32>, std::pair<std::string, zoxqm_u32>> wires_;
  std::vector<WireMessage> kept_;  // sent to scripted neighbours
};

// A "links" message {stype, link...} from a table of {start, end, seqno,
// age, cost}.
struct LinkRow {
  std::string start, end;
  zoxqm_u32 seqno, age, cost;
};
inline zoxqmMsg linksMessage(int stype, const std::vector<LinkRow>& rows) {
  zoxqmMsg m = newProtocolMessage("links");
  if (stype >= 0) (void)zoxqmMsg_AddU8Ex(m, "stype", static_cast<zoxqm_u8>(stype), 0);
  for (const LinkRow& r : rows) {
    zoxqmMsg sub = nullptr;
    (void)zoxqmMsg_Create(&sub);
    (void)zoxqmMsg_AddStringEx(sub, "start", r.start.c_str(), 0);
    (void)zoxqmMsg_AddStringEx(sub, "end", r.end.c_str(), 0);
    (void)zoxqmMsg_AddU32Ex(sub, "seqno", r.seqno, 0);
    (void)zoxqmMsg_AddU32Ex(sub, "age", r.age, 0);
    (void)zoxqmMsg_AddU32Ex(sub, "cost", r.cost, 0);
    (void)zoxqmMsg_AddMsgEx(m, "link", sub, 0);
    zoxqmMsg_Destroy(sub);
  }
  return m;
}
// A "psrc" message with one source exporting `exports`.
inline zoxqmMsg sourcesMessage(int stype, const std::string& name, zoxqm_u32 seqno, zoxqm_u32 age,
                               const std::vector<std::string>& exports) {
  zoxqmMsg m = newProtocolMessage("psrc");
  if (stype >= 0) (void)zoxqmMsg_AddU8Ex(m, "stype", static_cast<zoxqm_u8>(stype), 0);
  zoxqmMsg sub = nullptr;
  (void)zoxqmMsg_Create(&sub);
  (void)zoxqmMsg_AddStringEx(sub, "name", name.c_str(), 0);
  (void)zoxqmMsg_AddU32Ex(sub, "seqno", seqno, 0);
  (void)zoxqmMsg_AddU32Ex(sub, "age", age, 0);
  for (const std::string& e : exports)
    (void)zoxqmMsg_AddStringAsSubjectEx(sub, "esubj", e.c_str(), 0);
  (void)zoxqmMsg_AddMsgEx(m, "src", sub, 0);
  zoxqmMsg_Destroy(sub);
  return m;
}
