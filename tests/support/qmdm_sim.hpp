// A stand-in daemon manager for the tests of managed daemons, written from
// the protocol's message records alone: a client of the daemons on their
// control service that answers announcements, sends statuses, digests and
// updates, and records everything the daemons send it.
//
//   qmtest::QmdmSimulator sim;
//   ASSERT_TRUE(sim.open("7611", "127.0.0.1", "tcp:127.0.0.1:" + port));
//   auto hello = sim.waitFor(qmtest::pmcIs(4));        // a daemon announced itself
//   sim.sendReady(hello->daemon());                    // pmc 10
//   sim.sendStatus(hello->daemon(), {map}, portMap);   // pmc 5
//   sim.sendDigest(hello->daemon(), {"7500:3"}, 0);    // pmc 3
//   auto gl = QmdmSimulator::goListOf(*ready);           // a ready answer's GO list
//   sim.sendMove(daemon, key, aggregate, 1);            // ut 6 with "agl", "aglv"
//
// Daemons are told apart by their "ui" (their control inbox, to which the
// simulator sends). The simulator turns the library's ready check off, so
// a managed daemon admits it while holding other clients; it must be the
// only client of its process that needs to be held.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace qmtest {

// A call of the simulator that must work (checked, not returned).
inline void simOk(zoxqm_status s) { EXPECT_EQ(s, ZOXQM_OK) << zoxqmStatus_GetText(s); }

// One subject-map entry and map as the simulator sends them.
struct SimEntry {
  std::string subject, listen, send;  // send "": none
  int priority = 0;
};
struct SimMap {
  int port = 0;
  unsigned version = 1;
  std::string dslg, dssg, dulg, dusg, wlg, wsg;  // "": left out
  double reliability = -2;                       // below -1: left out
  std::vector<SimEntry> entries;
};
struct SimPortMap {
  unsigned version = 0;
  std::vector<std::string> entries;  // "from:to"
};
// A "_GO" announcement as the GO lists carry it ("pn" host order here).
struct SimGoEntry {
  int port = 0;
  zoxqm_ipaddr32 group = 0, source = 0;  // network order
  bool mapped = false;
  zoxqm_u16 cid = 0;  // as on the wire
  int arrayPort = 0;  // the identifier of the array it came in (0: port)
  bool typed = true;  // every field there, with its type
};
using SimGoList = std::vector<SimGoEntry>;

// Timer settings in milliseconds (NAN: left out).
struct SimTimers {
  double atti = NAN, uti = NAN, utbo = NAN, it = NAN, itbo = NAN;
};

// A message a daemon sent, kept as a copy.
class SimMessage {
 public:
  explicit SimMessage(zoxqmMsg m) {
    if (zoxqmMsg_CreateCopy(m, &m_) != ZOXQM_OK) m_ = nullptr;
    const char* s = nullptr;
    if (zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr) subject_ = s;
    if (zoxqmMsg_GetReplySubject(m, &s) == ZOXQM_OK && s != nullptr) reply_ = s;
  }
  ~SimMessage() {
    if (m_ != nullptr) zoxqmMsg_Destroy(m_);
  }
  SimMessage(const SimMessage&) = delete;
  SimMessage& operator=(const SimMessage&) = delete;

  zoxqmMsg msg() const { return m_; }
  const std::string& subject() const { return subject_; }
  const std::string& reply() const { return reply_; }
  // The sending daemon's identity ("ui").
  std::string daemon() const { return text("ui"); }
  long number(const char* name, zoxqmMsg in = nullptr) const {
    zoxqm_i64 v = -1;
    if (zoxqmMsg_GetI64Ex(in != nullptr ? in : m_, name, &v, 0) != ZOXQM_OK) return -1;
    return static_cast<long>(v);
  }
  std::string text(const char* name, zoxqmMsg in = nullptr) const {
    const char* t = nullptr;
    if (zoxqmMsg_GetStringEx(in != nullptr ? in : m_, name, &t, 0) != ZOXQM_OK || t == nullptr)
      return "";
    return t;
  }
  zoxqmMsg sub(const char* name) const {
    zoxqmMsg s = nullptr;
    if (zoxqmMsg_GetMsgEx(m_, name, &s, 0) != ZOXQM_OK) return nullptr;
    return s;
  }
  std::vector<zoxqmMsg> array(const char* name) const {
    const zoxqmMsg* items = nullptr;
    zoxqm_u32 n = 0;
    if (zoxqmMsg_GetMsgArrayEx(m_, name, &items, &n, 0) != ZOXQM_OK) return {};
    return std::vector<zoxqmMsg>(items, items + n);
  }
  int pmc() const { return static_cast<int>(number("pmc")); }
  int ut() const { return static_cast<int>(number("ut")); }

 private:
  zoxqmMsg m_ = nullptr;
  std::string subject_, reply_;
};
using SimRecord = std::shared_ptr<const SimMessage>;
using SimMatch = std::function<bool(const SimMessage&)>;

inline SimMatch pmcIs(int pmc) {
  return [pmc](const SimMessage& m) { return m.pmc() == pmc; };
}
inline SimMatch updateIs(int ut) {
  return [ut](const SimMessage& m) { return m.pmc() == 7 && m.ut() == ut; };
}
// An exception or incident (pmc 7 ut 4) whose text holds `text`.
inline SimMatch exceptionSays(const std::string& text) {
  return [text](const SimMessage& m) {
    return m.pmc() == 7 && m.ut() == 4 && m.text("d").find(text) != std::string::npos;
  };
}

class QmdmSimulator {
 public:
  explicit QmdmSimulator(std::string uid = "qmdm-simulator-1") : uid_(std::move(uid)) {}
  ~QmdmSimulator() { close(); }
  QmdmSimulator(const QmdmSimulator&) = delete;
  QmdmSimulator& operator=(const QmdmSimulator&) = delete;

  // Connects to the daemon on its control service and listens to the
  // announcements and to its own inbox.
  bool open(const std::string& service, const std::string& network, const std::string& daemon) {
    if (zoxqm_Open() != ZOXQM_OK) return false;
    opened_ = true;
    zoxqm_DisableQMDMReadyCheck();
    char inbox[256] = {};
    if (zoxqmTransport_Create(&transport_, service.c_str(), network.c_str(), daemon.c_str()) !=
            ZOXQM_OK ||
        zoxqmTransport_CreateInbox(transport_, inbox, sizeof inbox) != ZOXQM_OK ||
        zoxqmQueue_Create(&queue_) != ZOXQM_OK)
      return false;
    inbox_ = inbox;
    return zoxqmEvent_CreateListener(&announcements_, queue_, onMessage, transport_, "_QMDM.>",
                                     this) == ZOXQM_OK &&
           zoxqmEvent_CreateListener(&replies_, queue_, onMessage, transport_, inbox_.c_str(),
                                     this) == ZOXQM_OK &&
           zoxqmDispatcher_Create(&dispatcher_, queue_) == ZOXQM_OK;
  }
  void close() {
    if (dispatcher_ != 0) (void)zoxqmDispatcher_Destroy(dispatcher_);
    if (announcements_ != 0) (void)zoxqmEvent_Destroy(announcements_);
    if (replies_ != 0) (void)zoxqmEvent_Destroy(replies_);
    if (queue_ != 0) (void)zoxqmQueue_Destroy(queue_);
    if (transport_ != 0) (void)zoxqmTransport_Destroy(transport_);
    dispatcher_ = announcements_ = replies_ = queue_ = transport_ = 0;
    if (opened_) zoxqm_Close();
    opened_ = false;
  }

  // What the statuses say of the manager ("n", "url"; empty: left out).
  void setIdentity(const std::string& name, const std::string& url) {
    name_ = name;
    url_ = url;
  }

  const std::string& inbox() const { return inbox_; }
  const std::string& uid() const { return uid_; }
  void setUid(const std::string& uid) { uid_ = uid; }

  // The first message recorded from `from` on (an index into everything
  // recorded) that matches; NULL after `seconds`.
  SimRecord waitFor(const SimMatch& match, double seconds = 60, size_t from = 0) {
    std::unique_lock<std::mutex> hold(mutex_);
    SimRecord found;
    cond_.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
      for (size_t i = from; i < got_.size(); ++i)
        if (match(*got_[i])) {
          found = got_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  // How many messages were recorded (the `from` of a later waitFor).
  size_t mark() {
    std::lock_guard<std::mutex> hold(mutex_);
    return got_.size();
  }
  size_t count(const SimMatch& match, size_t from = 0) {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (size_t i = from; i < got_.size(); ++i) n += match(*got_[i]) ? 1 : 0;
    return n;
  }

  // ---- What the simulator sends ----------------------------------------------
  // A message with "pv" 1, "ui" and "pmc"; the caller adds the rest.
  zoxqmMsg base(int pmc) const {
    zoxqmMsg m = nullptr;
    simOk(zoxqmMsg_Create(&m));
    simOk(zoxqmMsg_AddU8Ex(m, "pv", 1, 0));
    simOk(zoxqmMsg_AddStringEx(m, "ui", uid_.c_str(), 0));
    simOk(zoxqmMsg_AddU8Ex(m, "pmc", static_cast<zoxqm_u8>(pmc), 0));
    return m;
  }
  // Sends `m` (destroyed) to `to` with the simulator's inbox as reply.
  zoxqm_status send(const std::string& to, zoxqmMsg m) {
    zoxqm_status st = zoxqmMsg_SetSendSubject(m, to.c_str());
    if (st == ZOXQM_OK) st = zoxqmMsg_SetReplySubject(m, inbox_.c_str());
    if (st == ZOXQM_OK) st = zoxqmTransport_Send(transport_, m);
    zoxqmMsg_Destroy(m);
    return st;
  }
  zoxqm_status sendReady(const std::string& daemon) { return send(daemon, base(10)); }
  zoxqm_status sendStatus(const std::string& daemon, const std::vector<SimMap>& maps,
                          const SimPortMap& ports = {}, const SimTimers& timers = {}) {
    zoxqmMsg m = base(5);
    if (!name_.empty()) simOk(zoxqmMsg_AddStringEx(m, "n", name_.c_str(), 0));
    if (!url_.empty()) simOk(zoxqmMsg_AddStringEx(m, "url", url_.c_str(), 0));
    simOk(zoxqmMsg_AddU64Ex(m, "u", 1, 0));
    addTimers(m, "ro", timers);
    std::vector<zoxqmMsg> built;
    for (const SimMap& s : maps) built.push_back(mapMessage(s));
    if (!built.empty())
      simOk(zoxqmMsg_AddMsgArrayEx(m, "s", built.data(), static_cast<zoxqm_u32>(built.size()), 0));
    for (zoxqmMsg x : built) zoxqmMsg_Destroy(x);
    zoxqmMsg pm = portMapMessage(ports);
    simOk(zoxqmMsg_AddMsgEx(m, "pm", pm, 0));
    zoxqmMsg_Destroy(pm);
    return send(daemon, m);
  }
  // pmd < 0: left out.
  zoxqm_status sendDigest(const std::string& daemon, const std::vector<std::string>& ssd, long pmd,
                          const SimTimers& timers = {}) {
    zoxqmMsg m = base(3);
    std::vector<const char*> entries;
    for (const std::string& e : ssd) entries.push_back(e.c_str());
    if (!entries.empty())
      simOk(zoxqmMsg_AddStringArrayEx(m, "ssd", entries.data(),
                                      static_cast<zoxqm_u32>(entries.size()), 0));
    if (pmd >= 0) simOk(zoxqmMsg_AddU32Ex(m, "pmd", static_cast<zoxqm_u32>(pmd), 0));
    addTimers(m, "ro", timers);
    return send(daemon, m);
  }
  // An update (pmc 7) of type `ut` with key `key`; `more` adds the body.
  zoxqm_status sendUpdate(const std::string& daemon, int ut, unsigned key,
                          const std::function<void(zoxqmMsg)>& more = nullptr,
                          const SimTimers& timers = {}) {
    zoxqmMsg m = base(7);
    simOk(zoxqmMsg_AddU8Ex(m, "ut", static_cast<zoxqm_u8>(ut), 0));
    simOk(zoxqmMsg_AddU32Ex(m, "uk", key, 0));
    addTimers(m, nullptr, timers);
    if (more) more(m);
    return send(daemon, m);
  }
  zoxqm_status sendServiceUpdate(const std::string& daemon, unsigned key, const SimMap& map,
                                 const SimTimers& timers = {}) {
    return sendUpdate(
        daemon, 2, key,
        [&](zoxqmMsg m) {
          zoxqmMsg s = mapMessage(map);
          simOk(zoxqmMsg_AddMsgEx(m, "s", s, 0));
          zoxqmMsg_Destroy(s);
        },
        timers);
  }
  zoxqm_status sendPortMapUpdate(const std::string& daemon, unsigned key, const SimPortMap& ports) {
    return sendUpdate(daemon, 1, key, [&](zoxqmMsg m) {
      zoxqmMsg pm = portMapMessage(ports);
      simOk(zoxqmMsg_AddMsgEx(m, "pm", pm, 0));
      zoxqmMsg_Destroy(pm);
    });
  }
  // The move with an empty aggregate GO list.
  zoxqm_status sendMove(const std::string& daemon, unsigned key, unsigned aglv = 1) {
    return sendMove(daemon, key, SimGoList{}, aglv);
  }
  // The move with the aggregate GO list `agl`; aglv < 0: "aglv" left out.
  zoxqm_status sendMove(const std::string& daemon, unsigned key, const SimGoList& agl, long aglv) {
    return sendUpdate(daemon, 6, key, [&](zoxqmMsg m) {
      zoxqmMsg list = goListMessage(agl);
      simOk(zoxqmMsg_AddMsgEx(m, "agl", list, 0));
      zoxqmMsg_Destroy(list);
      if (aglv >= 0) simOk(zoxqmMsg_AddU32Ex(m, "aglv", static_cast<zoxqm_u32>(aglv), 0));
    });
  }
  // The GO list of a ready answer (ut 3): its "gl", one "pn" array per port
  // whose field identifier is the port. Entries whose fields are missing or
  // of another type are kept with `typed` false.
  static SimGoList goListOf(const SimMessage& ready) {
    SimGoList list;
    zoxqmMsg gl = ready.sub("gl");
    if (gl == nullptr) return list;
    zoxqmMsgField f;
    for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(gl, &f, i) == ZOXQM_OK; ++i) {
      if (f.name == nullptr || std::string(f.name) != "pn" || f.type != ZOXQMMSG_TYPE_MSGARRAY)
        continue;
      const zoxqmMsg* items = nullptr;
      zoxqm_u32 n = 0;
      const zoxqm_u16 port = f.id;
      if (zoxqmMsg_GetMsgArrayEx(gl, "pn", &items, &n, port) != ZOXQM_OK) continue;
      for (zoxqm_u32 k = 0; k < n; ++k) list.push_back(goEntryOf(items[k], port));
    }
    return list;
  }
  static SimGoEntry goEntryOf(zoxqmMsg e, zoxqm_u16 arrayPort) {
    SimGoEntry g;
    g.arrayPort = arrayPort;
    zoxqmMsgField f;
    auto typed = [&](const char* name, zoxqm_u8 type) {
      return zoxqmMsg_GetFieldEx(e, name, &f, 0) == ZOXQM_OK && f.type == type;
    };
    g.typed = typed("pn", ZOXQMMSG_TYPE_IPPORT16);
    if (g.typed) g.port = ntohs(f.data.ipport16);
    g.typed = typed("g", ZOXQMMSG_TYPE_IPADDR32) && g.typed;
    if (g.typed) g.group = f.data.ipaddr32;
    g.typed = typed("sid", ZOXQMMSG_TYPE_IPADDR32) && g.typed;
    if (g.typed) g.source = f.data.ipaddr32;
    g.typed = typed("m", ZOXQMMSG_TYPE_BOOL) && g.typed;
    if (g.typed) g.mapped = f.data.boolean != 0;
    g.typed = typed("cid", ZOXQMMSG_TYPE_U16) && g.typed;
    if (g.typed) g.cid = f.data.u16;
    return g;
  }
  // The aggregate form: one "pn" array per port (identifier: the port).
  static zoxqmMsg goListMessage(const SimGoList& list) {
    zoxqmMsg m = nullptr;
    simOk(zoxqmMsg_Create(&m));
    std::map<int, std::vector<zoxqmMsg>> byPort;
    for (const SimGoEntry& g : list) {
      zoxqmMsg e = nullptr;
      simOk(zoxqmMsg_Create(&e));
      simOk(zoxqmMsg_AddIPPort16Ex(e, "pn", htons(static_cast<zoxqm_u16>(g.port)), 0));
      simOk(zoxqmMsg_AddIPAddr32Ex(e, "g", g.group, 0));
      simOk(zoxqmMsg_AddIPAddr32Ex(e, "sid", g.source, 0));
      simOk(zoxqmMsg_AddBoolEx(e, "m", g.mapped ? ZOXQM_TRUE : ZOXQM_FALSE, 0));
      simOk(zoxqmMsg_AddU16Ex(e, "cid", g.cid, 0));
      byPort[g.arrayPort != 0 ? g.arrayPort : g.port].push_back(e);
    }
    for (auto& [port, items] : byPort) {
      simOk(zoxqmMsg_AddMsgArrayEx(m, "pn", items.data(), static_cast<zoxqm_u32>(items.size()),
                                   static_cast<zoxqm_u16>(port)));
      for (zoxqmMsg e : items) zoxqmMsg_Destroy(e);
    }
    return m;
  }

  static zoxqmMsg mapMessage(const SimMap& s) {
    zoxqmMsg m = nullptr;
    simOk(zoxqmMsg_Create(&m));
    simOk(zoxqmMsg_AddU16Ex(m, "pn", static_cast<zoxqm_u16>(s.port), 0));
    simOk(zoxqmMsg_AddU32Ex(m, "v", s.version, 0));
    const std::pair<const char*, const std::string*> texts[] = {
        {"dslg", &s.dslg}, {"dssg", &s.dssg}, {"dulg", &s.dulg},
        {"dusg", &s.dusg}, {"wlg", &s.wlg},   {"wsg", &s.wsg}};
    for (const auto& [name, value] : texts)
      if (!value->empty()) simOk(zoxqmMsg_AddStringEx(m, name, value->c_str(), 0));
    if (s.reliability >= -1) simOk(zoxqmMsg_AddF64Ex(m, "rli", s.reliability, 0));
    std::vector<zoxqmMsg> entries;
    for (const SimEntry& e : s.entries) {
      zoxqmMsg x = nullptr;
      simOk(zoxqmMsg_Create(&x));
      simOk(zoxqmMsg_AddStringEx(x, "s", e.subject.c_str(), 0));
      simOk(zoxqmMsg_AddStringEx(x, "lg", e.listen.c_str(), 0));
      if (!e.send.empty()) simOk(zoxqmMsg_AddStringEx(x, "sg", e.send.c_str(), 0));
      simOk(zoxqmMsg_AddI32Ex(x, "r", e.priority, 0));
      entries.push_back(x);
    }
    if (!entries.empty())
      simOk(zoxqmMsg_AddMsgArrayEx(m, "sm", entries.data(), static_cast<zoxqm_u32>(entries.size()),
                                   0));
    for (zoxqmMsg x : entries) zoxqmMsg_Destroy(x);
    return m;
  }
  static zoxqmMsg portMapMessage(const SimPortMap& p) {
    zoxqmMsg m = nullptr;
    simOk(zoxqmMsg_Create(&m));
    simOk(zoxqmMsg_AddU32Ex(m, "v", p.version, 0));
    std::vector<const char*> entries;
    for (const std::string& e : p.entries) entries.push_back(e.c_str());
    if (!entries.empty())
      simOk(zoxqmMsg_AddStringArrayEx(m, "pm", entries.data(),
                                      static_cast<zoxqm_u32>(entries.size()), 0));
    return m;
  }

 private:
  static void addTimers(zoxqmMsg m, const char* sub, const SimTimers& t) {
    zoxqmMsg holder = m;
    if (sub != nullptr) simOk(zoxqmMsg_Create(&holder));
    const std::pair<const char*, double> fields[] = {
        {"atti", t.atti}, {"uti", t.uti}, {"utbo", t.utbo}, {"it", t.it}, {"itbo", t.itbo}};
    bool any = false;
    for (const auto& [name, value] : fields) {
      if (std::isnan(value) && !nanFields_) continue;
      simOk(zoxqmMsg_AddF64Ex(holder, name, value, 0));
      any = true;
    }
    if (sub != nullptr) {
      if (any) simOk(zoxqmMsg_AddMsgEx(m, sub, holder, 0));
      zoxqmMsg_Destroy(holder);
    }
  }

 public:
  // With this set, NAN timer fields are sent as NAN instead of left out
  // (bad input for the daemon).
  static inline bool nanFields_ = false;

 private:
  static void onMessage(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<QmdmSimulator*>(closure);
    auto record = std::make_shared<const SimMessage>(m);
    // The daemon's own announcements are everyone's on "_QMDM.>"; the
    // simulator keeps everything and lets the tests pick.
    {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->got_.push_back(record);
    }
    self->cond_.notify_all();
  }

  std::string uid_, inbox_;
  std::string name_ = "simulator", url_ = "http://simulator.invalid/";
  bool opened_ = false;
  zoxqmTransport transport_ = 0;
  zoxqmQueue queue_ = 0;
  zoxqmEvent announcements_ = 0, replies_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<SimRecord> got_;
};

}  // namespace qmtest
