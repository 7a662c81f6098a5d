/*
 * Keeps one set of session tables per router instance and slot in step with what the local daemons
 * report. Inbound, smAdvisory finds the slot's Monitor, decodes the advisory or reply and hands
 * plain values to its SessionTables. Outbound, the tables act through the SmHooks overrides:
 * queries on the protocol transport, timers, local interest and log lines. smInit must have run
 * for a slot first; without a Monitor the other entry points do nothing or return null. Hosts are
 * identified throughout by a 64-bit key made of address and comm id.
 */
#include "qmd/router/session_monitor.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/session_tables.h"
#include "qmd/router/subscriptions.h"

namespace {

// While set, this takes the place of the router's own setLocalInterest; null brings that back.
std::atomic<LocalInterestSink> gSink{nullptr};
std::atomic<MonitorQueryObserver> gQueryObserver{nullptr};

// One local network's monitor: the tables and the router's side of their
// hooks (queries on the protocol transport, router timers, the log).
struct Monitor final : SmHooks {
  RouterInstance* instance = nullptr;
  zoxqm_u32 slot = 0;
  std::unique_ptr<SessionTables> tables;
  RouterTimer* resyncTimer = nullptr;
  RouterTimer* removalTimer = nullptr;
  // Closure of one pending delayed resync. It lives on the heap so that the address given to the
  // timer stays valid while the map changes.
  struct Delayed {
    Monitor* monitor;
    zoxqm_u64 key;
    RouterTimer* timer = nullptr;
  };
  std::map<zoxqm_u64, std::unique_ptr<Delayed>> delayed;

  void sendQuery(zoxqm_u64 key, const char* what, const std::string& session,
                 const std::string& reply) override {
    char hex[16];
    snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(ntohl(smKeyAddress(key))));
    const std::string to = std::string("_INBOX.") + hex + ".DAEMON";
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return;
    zoxqm_status s = zoxqmMsg_SetSendSubject(m, to.c_str());
    if (s == ZOXQM_OK) s = zoxqmMsg_SetReplySubject(m, reply.c_str());
    // The message's comm id is in host order; the key's in network order.
    if (s == ZOXQM_OK && smKeyId(key) != 0) s = zoxqmMsg_SetSourcePort(m, ntohs(smKeyId(key)));
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "op", "get", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "what", what, 0);
    if (s == ZOXQM_OK && !session.empty())
      s = zoxqmMsg_AddStringEx(m, "session", session.c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU8Ex(m, "locl", 1, 0);
    if (s == ZOXQM_OK) {
      // The observer sees the finished query before the transport is checked, so it is called even
      // when the slot has no transport and nothing is sent.
      const MonitorQueryObserver observer = gQueryObserver.load();
      if (observer != nullptr) observer(instance, slot, m);
      const zoxqmTransport t = instance->slots[slot].protocolTransport;
      if (t != 0) (void)zoxqmTransport_Send(t, m);
    }
    zoxqmMsg_Destroy(m);
  }

  // The leading :: on the fallback call is needed: without it the name would resolve to this
  // member instead of the router's function.
  void setLocalInterest(const std::string& subject, bool wanted) override {
    const LocalInterestSink sink = gSink.load();
    if (sink != nullptr)
      sink(instance, slot, subject.c_str(), wanted);
    else
      (void)::setLocalInterest(instance, subject, wanted, slot, static_cast<int>(slot), 0);
  }

  static void onResyncTimeout(void* closure) {
    auto* m = static_cast<Monitor*>(closure);
    // Stopped before the tables run, so that a resync timer they start from within resyncTimeout
    // is not cancelled here.
    stopTimer(&m->resyncTimer, __FILE__, __LINE__);
    m->tables->resyncTimeout();
  }
  // Each call starts the 15 seconds afresh; an idle router ends up with no timer at all.
  void startResyncTimer() override {
    stopTimer(&resyncTimer, __FILE__, __LINE__);
    if (!routerIdle()) startTimer(&resyncTimer, onResyncTimeout, this, __FILE__, __LINE__, 15.0);
  }
  void stopResyncTimer() override { stopTimer(&resyncTimer, __FILE__, __LINE__); }

  // The entry is removed before the tables are told, so they can arm a new wait for the same key
  // from within the call.
  static void onDelayed(void* closure) {
    auto* d = static_cast<Delayed*>(closure);
    Monitor* m = d->monitor;
    const zoxqm_u64 key = d->key;
    m->cancelDelayedResync(key);  // d is gone after this
    m->tables->delayedResyncDue(key);
  }
  // At most one wait exists per key: a repeated request drops the old one and waits the full 180
  // seconds again. When idle, the old wait is still cancelled but none replaces it.
  void startDelayedResync(zoxqm_u64 key) override {
    cancelDelayedResync(key);
    if (routerIdle()) return;
    auto d = std::make_unique<Delayed>(Delayed{this, key});
    startTimer(&d->timer, onDelayed, d.get(), __FILE__, __LINE__, 180.0);
    // Moving the unique_ptr leaves the Delayed where it is, so the closure and timer address
    // passed to startTimer stay good.
    delayed[key] = std::move(d);
  }
  void cancelDelayedResync(zoxqm_u64 key) override {
    auto it = delayed.find(key);
    if (it == delayed.end()) return;
    // The timer goes first, because its closure points into the entry that is erased next.
    stopTimer(&it->second->timer, __FILE__, __LINE__);
    delayed.erase(it);
  }

  static void onRemovalRun(void* closure) {
    auto* m = static_cast<Monitor*>(closure);
    stopTimer(&m->removalTimer, __FILE__, __LINE__);
    m->tables->removalRun();
  }
  // A new request replaces a pending one, so one removal run at most is outstanding. With pause it
  // is due after 20 ms, otherwise with no delay.
  void scheduleRemovalRun(bool pause) override {
    stopTimer(&removalTimer, __FILE__, __LINE__);
    if (routerIdle()) return;
    startTimer(&removalTimer, onRemovalRun, this, __FILE__, __LINE__, pause ? 0.02 : 0.0);
  }

  void log(zoxqm_u32 bit, const std::string& line) override {
    // Bit 0 marks lines that are logged whatever the debug flags. The "%s" keeps percent signs in
    // the line from being read as a format.
    if (bit == 0 || routerDebug(static_cast<int>(bit))) routerLog("%s", line.c_str());
  }

  // The timers hold raw pointers to this Monitor or to its Delayed entries, so all of them must be
  // stopped before the members go.
  ~Monitor() override {
    stopTimer(&resyncTimer, __FILE__, __LINE__);
    stopTimer(&removalTimer, __FILE__, __LINE__);
    for (auto& [key, d] : delayed) stopTimer(&d->timer, __FILE__, __LINE__);
  }
};

// Monitors by instance and slot; every access is under the manager's lock.
std::map<std::pair<RouterInstance*, zoxqm_u32>, std::unique_ptr<Monitor>>& monitors() {
  // Allocated once and never deleted, so monitors still registered at process exit are not torn
  // down during static destruction.
  static auto* all = new std::map<std::pair<RouterInstance*, zoxqm_u32>, std::unique_ptr<Monitor>>;
  return *all;
}

Monitor* monitorOf(RouterInstance* instance, zoxqm_u32 slot) {
  auto it = monitors().find({instance, slot});
  return it == monitors().end() ? nullptr : it->second.get();
}

bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The element after `prefix` up to the next dot.
std::string eventOf(const char* subject, const char* prefix) {
  const char* p = subject + strlen(prefix);
  return std::string(p, strcspn(p, "."));
}

// Advisories a router passed on (their envelope carries "src" or "ro")
// describe another network's sessions.
bool relayed(zoxqmMsg message) {
  zoxqmMsg envelope = nullptr;
  // A message without an envelope counts as local. For the two fields only their presence matters,
  // not their values.
  if (zoxqmMsg_GetEnvelope(message, &envelope) != ZOXQM_OK || envelope == nullptr) return false;
  zoxqmMsgField field;
  zoxqm_ipaddr32 ro = 0;
  const bool out = zoxqmMsg_GetFieldEx(envelope, "src", &field, 0) == ZOXQM_OK ||
                   zoxqmMsg_GetIPAddr32Ex(envelope, "ro", &ro, 0) == ZOXQM_OK;
  zoxqmMsg_Destroy(envelope);
  return out;
}

// A missing id becomes 0, and sendQuery sets no source port for a key with id 0.
zoxqm_u16 advisoryId(zoxqmMsg message) {
  zoxqm_u16 cid = 0;
  if (zoxqmMsg_GetU16Ex(message, "cid", &cid, 0) != ZOXQM_OK) cid = 0;
  return cid;
}

// An empty result stands for a field that cannot be read as a subject.
std::string subjectText(const zoxqmMsgField& field) {
  if (field.data.buf == nullptr || field.size < 2) return "";
  char text[512];
  if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(field.data.buf)) ==
      nullptr)
    return "";
  return text;
}

// A reply read as the daemons write it: non-empty strings are session
// names; "pfx" sets the prefix of the unnamed SUBJECT fields after it.
SmReply readReply(zoxqmMsg message) {
  SmReply out;
  zoxqm_u32 count = 0;
  if (zoxqmMsg_GetNumFields(message, &count) != ZOXQM_OK) return out;
  std::string prefix;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField f;
    // An unreadable field is skipped and the rest of the reply still counts.
    if (zoxqmMsg_GetFieldByIndex(message, &f, i) != ZOXQM_OK) continue;
    const char* name = f.name != nullptr ? f.name : "";
    if (strcmp(name, "end") == 0) {
      out.end = true;
    } else if (strcmp(name, "not-active") == 0) {
      out.notActive = true;
    } else if (f.type == ZOXQMMSG_TYPE_STRING) {
      // The terminator must lie within the field's size before the data is used as a C string.
      if (f.data.str != nullptr && f.size > 0 && memchr(f.data.str, '\0', f.size) != nullptr &&
          f.data.str[0] != '\0')
        out.strings.emplace_back(f.data.str);
    } else if (f.type == ZOXQMMSG_TYPE_SUBJECT) {
      const std::string text = subjectText(f);
      // Field order matters: after pfx "A.B" an unnamed "C" is stored as "A.B.C", until another
      // pfx replaces it. An empty or unreadable pfx clears the prefix.
      if (strcmp(name, "pfx") == 0)
        prefix = text;
      else if (name[0] == '\0' && !text.empty())
        out.subjects.push_back(prefix.empty() ? text : prefix + "." + text);
    }
  }
  // Done after the loop so that "not-active" discards the subjects wherever it stands in the
  // message; the strings and the end mark are kept.
  if (out.notActive) out.subjects.clear();
  return out;
}

void listenAdvisory(SessionTables& t, const char* subject, zoxqmMsg message) {
  const std::string event = eventOf(subject, "_QM.INFO.SYSTEM.LISTEN.");
  if (event != "START" && event != "STOP") return;
  zoxqmMsgField field;
  // Here "src" is looked for in the message itself, in addition to the envelope test made by
  // relayed.
  if (zoxqmMsg_GetFieldEx(message, "src", &field, 0) == ZOXQM_OK) return;
  const char* id = nullptr;
  const char* sub = nullptr;
  zoxqm_u32 refcnt = 0;
  // All three fields are required for START as well, although refcnt is only passed on for STOP.
  if (zoxqmMsg_GetStringEx(message, "id", &id, 0) != ZOXQM_OK || id == nullptr ||
      zoxqmMsg_GetStringEx(message, "sub", &sub, 0) != ZOXQM_OK || sub == nullptr ||
      zoxqmMsg_GetU32Ex(message, "refcnt", &refcnt, 0) != ZOXQM_OK)
    return;
  const std::string session = id;
  if (!smValidSubject(session) || !smValidSubject(sub)) return;
  const zoxqm_u64 key = smHostKeyHostOrderId(smSessionAddress(session), advisoryId(message));
  if (event == "START")
    t.listenStart(session, sub, key);
  else
    t.listenStop(session, sub, refcnt, key);
}

void hostAdvisory(SessionTables& t, const char* subject, zoxqmMsg message) {
  const std::string event = eventOf(subject, "_QM.INFO.SYSTEM.HOST.");
  zoxqm_ipaddr32 address = 0;
  // Without a host address no key can be formed, so the advisory is dropped.
  if (zoxqmMsg_GetIPAddr32Ex(message, "hostaddr", &address, 0) != ZOXQM_OK) return;
  const zoxqm_u64 key = smHostKeyHostOrderId(address, advisoryId(message));
  if (event == "START")
    t.hostStart(key);
  else if (event == "STATUS")
    t.hostStatus(key);
  else if (event == "STOP")
    t.hostStop(key);
}

}  // namespace

void setLocalInterestSink(LocalInterestSink sink) { gSink.store(sink); }
void setMonitorQueryObserver(MonitorQueryObserver observer) { gQueryObserver.store(observer); }

void smInit(RouterInstance* instance, zoxqm_u32 slot) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  // Returns before smStop, so a call for a slot without a local network leaves an existing monitor
  // as it was.
  if (lan == nullptr) return;
  smStop(instance, slot);
  auto m = std::make_unique<Monitor>();
  m->instance = instance;
  m->slot = slot;
  // Replies come back through the daemon the protocol transport talks to,
  // where the local network listens for them.
  const std::string base =
      "_INBOX." + lan->inboxPart + ".DAEMON." + std::to_string(static_cast<unsigned>(slot));
  // The slot number ends the reply base, for example ".DAEMON.3" for slot 3, which keeps the reply
  // subjects of different slots apart.
  m->tables = std::make_unique<SessionTables>(*m, instance->slots[slot].name, base);
  zoxqm_u16 port = 0;
  const zoxqmTransport t = instance->slots[slot].protocolTransport;
  if (t != 0 && _zoxqmTransport_GetCommId(t, &port) != ZOXQM_OK) port = 0;
  Monitor* raw = m.get();
  // Registered before start, and also when idle or without a transport, so smTables then returns
  // tables that were never started.
  monitors()[{instance, slot}] = std::move(m);
  // Without a daemon there is nobody to ask (-idle).
  if (routerIdle() || t == 0) return;
  // The port goes into the key unconverted, whereas ids from advisories are in host order and go
  // through smHostKeyHostOrderId.
  raw->tables->start(smHostKey(lan->daemonAddress, port));
}

// Erasing destroys the Monitor, which stops its timers; table pointers obtained earlier for this
// slot dangle afterwards. An unknown slot is a no-op.
void smStop(RouterInstance* instance, zoxqm_u32 slot) { monitors().erase({instance, slot}); }

void smDaemonRestarted(RouterInstance* instance, zoxqm_u32 slot, zoxqm_ipaddr32 host,
                       zoxqm_u16 cid) {
  Monitor* m = monitorOf(instance, slot);
  // A restart is handled as a stop of that host; address 0 is ignored.
  if (m != nullptr && host != 0) m->tables->hostStop(smHostKeyHostOrderId(host, cid));
}

void smDataLoss(RouterInstance* instance, zoxqm_u32 slot, zoxqm_ipaddr32 host, zoxqm_u16 cid) {
  Monitor* m = monitorOf(instance, slot);
  if (m != nullptr && host != 0) m->tables->dataLoss(smHostKeyHostOrderId(host, cid));
}

void smAdvisory(RouterInstance* instance, zoxqm_u32 slot, const char* subject, zoxqmMsg message) {
  Monitor* m = monitorOf(instance, slot);
  if (m == nullptr || subject == nullptr) return;
  SessionTables& t = *m->tables;
  // Replies are taken before the relayed test, so an envelope with "src" or "ro" does not discard
  // them.
  if (startsWith(subject, "_INBOX.")) {
    t.reply(subject, readReply(message));
    return;
  }
  if (relayed(message)) return;
  if (startsWith(subject, "_QM.INFO.SYSTEM.LISTEN.")) {
    listenAdvisory(t, subject, message);
  } else if (startsWith(subject, "_QM.INFO.SYSTEM.SESSION.")) {
    // Of the session events only STOP is acted on.
    if (eventOf(subject, "_QM.INFO.SYSTEM.SESSION.") != "STOP") return;
    const char* id = nullptr;
    if (zoxqmMsg_GetStringEx(message, "id", &id, 0) == ZOXQM_OK && id != nullptr) t.sessionStop(id);
  } else if (startsWith(subject, "_QM.INFO.SYSTEM.HOST.")) {
    hostAdvisory(t, subject, message);
  }
}

// The pointer is borrowed: it is valid until smStop or the next successful smInit for the slot,
// and null without a monitor.
const SessionTables* smTables(RouterInstance* instance, zoxqm_u32 slot) {
  Monitor* m = monitorOf(instance, slot);
  return m != nullptr ? m->tables.get() : nullptr;
}

// Same lookup and lifetime as smTables, but the caller may change the tables.
SessionTables* smPageTables(RouterInstance* instance, zoxqm_u32 slot) {
  Monitor* m = monitorOf(instance, slot);
  return m != nullptr ? m->tables.get() : nullptr;
}
