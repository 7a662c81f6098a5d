// A routing instance "ra" on the daemon core of this test process, with
// router time under the test's hand: timers fire when the test advances
// the clock, the local networks join for real through their in-process
// transports, everything the router sends into a local network is kept,
// and other routers' protocol can be handed in as if it had arrived.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/admin/admin_users.h"
#include "qmd/client/inproc_core.hpp"
#include "qmd/core/router_hooks.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/designated_router.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_timers.h"
#include "zoxqm/msg.h"

// Router timers in virtual time: a firing happens inside advance(), on the
// test's thread, in deadline order; a stopped timer completes there too.
struct VirtualTimers {
  struct Entry {
    RouterTimer* timer;
    zoxqm_f64 interval;
    zoxqm_f64 due;
    bool live;
  };
  static inline zoxqm_f64 now = 1000000.0;
  static inline std::map<zoxqmEvent, Entry> entries;
  static inline std::vector<RouterTimer*> stopped;
  static inline zoxqmEvent next = 1;

  static zoxqm_status create(zoxqmEvent* event, zoxqm_f64 interval, RouterTimer* t) {
    *event = next++;
    entries[*event] = Entry{t, interval, now + interval, true};
    return ZOXQM_OK;
  }
  static zoxqm_status destroy(zoxqmEvent event, RouterTimer* t) {
    entries.erase(event);
    stopped.push_back(t);
    return ZOXQM_OK;
  }
  static zoxqm_status reset(zoxqmEvent event, zoxqm_f64 interval) {
    auto it = entries.find(event);
    if (it != entries.end()) {
      it->second.interval = interval;
      it->second.due = now + interval;
    }
    return ZOXQM_OK;
  }
  static zoxqm_f64 clock() { return now; }
  static void completeStopped() {
    while (!stopped.empty()) {
      std::vector<RouterTimer*> done;
      done.swap(stopped);
      for (RouterTimer* t : done) completeRouterTimer(t);
    }
  }
  // Runs every firing up to now + seconds, under the manager's lock: the
  // daemon's distributing threads start and stop router timers too.
  static void advance(zoxqm_f64 seconds) {
    RouterManager* m = routerManager();
    std::unique_lock<std::recursive_mutex> hold;
    if (m != nullptr) hold = std::unique_lock<std::recursive_mutex>(m->lock);
    const zoxqm_f64 until = now + seconds;
    for (;;) {
      auto first = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.due <= until &&
            (first == entries.end() || it->second.due < first->second.due))
          first = it;
      if (first == entries.end()) break;
      const zoxqmEvent event = first->first;
      now = std::max(now, first->second.due);
      first->second.due = now + first->second.interval;
      RouterTimer* t = first->second.timer;
      fireRouterTimer(t);  // may stop (and so erase) its own entry
      (void)event;
      completeStopped();
    }
    now = until;
    completeStopped();
  }
  static void clear() {
    entries.clear();
    stopped.clear();
  }
};

inline const RouterTimerOps kVirtualTimers = {VirtualTimers::create, VirtualTimers::destroy,
                                              VirtualTimers::reset};

// The daemon core of this process with its router manager, in router time
// under the test's hand: opened before a fixture adds its routers, and
// closed as the daemon stops.
struct VirtualRouterDaemon {
  void open() {
    routerForgetInputLines();
    ASSERT_QM_OK(core.open());
    gDaemonOptions.idle = false;
    resetAdminUsers();
    VirtualTimers::clear();
    setRouterTimerOps(&kVirtualTimers);
    setRouterClock(VirtualTimers::clock);
    installRouterManager();
    ASSERT_QM_OK(rmanInit());
  }
  // Marked as stopping (so a router transport's session ends with its
  // link, not from a timer the closing library may never fire), the
  // routers first.
  void stopRouters() {
    {
      std::lock_guard<std::mutex> hold(gDaemon.mutex);
      gDaemon.shuttingDown = true;
    }
    rmanShutdown();
    VirtualTimers::completeStopped();
  }
  // Then the sessions, the library, and the manager's memory only once no
  // distributing thread can call in any more.
  void close() {
    core.close();
    rmanFree();
    VirtualTimers::clear();
    installRouterHooks(nullptr);
    setRouterClock(nullptr);
    setRouterTimerOps(nullptr);
    resetAdminUsers();
  }

  InProcessCore core;
};

class LanFixture : public ::testing::Test {
 protected:
  static constexpr const char* kService = "7610";

  void SetUp() override {
    setLocalSendObserver(onSend);
    daemon_.open();
    if (HasFatalFailure()) return;
    ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  }
  void TearDown() override {
    daemon_.stopRouters();
    forgetSent();
    daemon_.close();
    setLocalSendObserver(nullptr);
  }

  // The local network "east" on the test's service.
  void addEast(zoxqm_u32 cost = 1) {
    char err[512] = "";
    ASSERT_EQ(
        addLocalNetwork("ra", "east", kService, "127.0.0.1", false, cost, false, err, sizeof err),
        ZOXQM_OK)
        << err;
  }

  // Runs f inside an entry of "ra" with the east slot and its state.
  template <typename F>
  void inEntry(F f) {
    RouterInstance* instance = nullptr;
    ASSERT_TRUE(rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__));
    const zoxqm_u32 slot = findLocalSlot(instance, "east");
    ASSERT_NE(slot, 0u);
    f(instance, slot, localNetworkOf(instance, slot));
    releaseInstance(__FILE__, __LINE__);
  }

  // Hands a protocol message to the router as if it came from "east".
  void deliver(zoxqmMsg m) {
    inEntry([m](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      receiveFromLocalNetwork(instance, slot, m);
    });
    zoxqmMsg_Destroy(m);
  }

  // Another router's hello on "east": node name from its daemon address.
 public:
  struct Peer {
    std::string name;
    const char* address;  // dotted
    zoxqm_u32 prio = 10;
    bool claims = false;
    zoxqm_u32 inst = 5;
    zoxqm_f64 up = 1;
    // Bad-input variants: "" leaves the field out, other text replaces it.
    const char* lname = nullptr;
    const char* sid = nullptr;
    bool noPrio = false;
    zoxqm_u32 vmaj = 8, vmin = 4;
  };

 protected:
  static std::string nodeOf(const char* address, const char* lan = "east") {
    return localNodeName(inet_addr(address), lan);
  }
  static zoxqmMsg hello(const Peer& p) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    const std::string lname = nodeOf(p.address);
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QMRD.P"));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "rtype", "hello", 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "name", p.name.c_str(), 0));
    EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "inst", p.inst, 0));
    EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "vmaj", p.vmaj, 0));
    EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "vmin", p.vmin, 0));
    EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "vupd", 5, 0));
    EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "up", p.up, 0));
    if (!p.noPrio) EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "prio", p.prio, 0));
    if (p.claims) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dr", lname.c_str(), 0));
    if (p.lname == nullptr || p.lname[0] != '\0')
      EXPECT_QM_OK(
          zoxqmMsg_AddStringEx(m, "lname", p.lname != nullptr ? p.lname : lname.c_str(), 0));
    if (p.sid == nullptr || p.sid[0] != '\0')
      EXPECT_QM_OK(
          zoxqmMsg_AddIPAddr32Ex(m, "sid", inet_addr(p.sid != nullptr ? p.sid : p.address), 0));
    return m;
  }

  // The designated router's node name ("" none), the peers' router names.
  std::string designated() {
    std::string out;
    inEntry([&](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
      out = lan->designated != nullptr ? lan->designated->nodeName : "";
    });
    return out;
  }
  std::vector<std::string> peers() {
    std::vector<std::string> out;
    inEntry([&](RouterInstance*, zoxqm_u32, LocalNetwork* lan) {
      for (auto& p : lan->peers)
        if (!p->self) out.push_back(p->routerName);
    });
    return out;
  }

  // What the router sent into the local network, of one kind (copies).
  std::vector<zoxqmMsg> sentOf(const char* rtype) {
    std::lock_guard<std::mutex> hold(sentLock());
    std::vector<zoxqmMsg> out;
    for (zoxqmMsg m : sent()) {
      const char* t = nullptr;
      if (zoxqmMsg_GetStringEx(m, "rtype", &t, 0) == ZOXQM_OK && t != nullptr &&
          strcmp(t, rtype) == 0)
        out.push_back(m);
    }
    return out;
  }
  void forgetSent() {
    std::lock_guard<std::mutex> hold(sentLock());
    for (auto& s : sent()) zoxqmMsg_Destroy(s);
    sent().clear();
  }
  static std::string text(zoxqmMsg m, const char* field) {
    const char* v = nullptr;
    return zoxqmMsg_GetStringEx(m, field, &v, 0) == ZOXQM_OK && v != nullptr ? v : "";
  }

  static std::mutex& sentLock() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<zoxqmMsg>& sent() {
    static std::vector<zoxqmMsg> list;
    return list;
  }
  static void onSend(RouterInstance*, zoxqm_u32, zoxqmMsg m) {
    zoxqmMsg copy = nullptr;
    if (zoxqmMsg_CreateCopy(m, &copy) != ZOXQM_OK) return;
    std::lock_guard<std::mutex> hold(sentLock());
    sent().push_back(copy);
  }

  VirtualRouterDaemon daemon_;
};
