// Host status advisories, the host table and host-name look-ups.
#include "qmd/core/host_status.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qmd/core/distribution.h"
#include "qmd/core/manager_lookups.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/log/daemon_log.h"
#include "qmd/mcast/statistics.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

// Announces this host to other daemons and keeps a table of the hosts heard from. Outgoing
// messages start in buildHostMessage, and buildHostStatus adds the status fields. Incoming ones
// pass through handleHostMessage, where keepHost makes or refreshes a HostEntry and restarts its
// expiry timer. An expired entry is removed indirectly: onHostExpired publishes a local STOP,
// which handleHostMessage then treats like any other. The table and a running timer each hold a
// reference to the entry, and the table is used with the service locked.
constexpr zoxqm_u8 kOperatingSystem = 129;
constexpr char kVersion[] = "8.4.5";

// A field that is absent is fine; one of another type is not.
struct FieldCheck {
  zoxqm_status status = ZOXQM_OK;
  // Reads `name` when present and of `type` into *field: true. Absent:
  // false. Present with another type: false and ZOXQM_INVALID_TYPE.
  bool read(zoxqmMsg m, const char* name, zoxqm_u8 type, zoxqmMsgField* field) {
    if (zoxqmMsg_GetFieldEx(m, name, field, 0) != ZOXQM_OK) return false;
    if (field->type == type) return true;
    // The first type error stays; later reads still run but cannot clear it.
    if (status == ZOXQM_OK) status = ZOXQM_INVALID_TYPE;
    return false;
  }
};

zoxqmMsgDateTime now() {
  _zoxqmTimeValueRec t;
  _zoxqm_GetCurrentTime(&t);
  return zoxqmMsgDateTime{t.sec, t.nsec};
}

// Reads fixed positions of `c`, so the array must follow the numbering of the service's
// statistics. c[9] goes into the odl sum and is also sent alone as orrs, so a receiver must not
// add the two.
zoxqm_status addCounters(zoxqmMsg m, const zoxqm_u64* c) {
  const zoxqm_u64 idl = c[2] + c[3] + c[5] + c[11] + c[12];
  const zoxqm_u64 odl = c[9] + c[1] + c[4] + c[13] + c[14];
  const struct {
    const char* name;
    zoxqm_u64 value;
  } fields[] = {
      {"ms", c[STAT_MESSAGES_SENT]},
      {"bs", c[STAT_BYTES_SENT]},
      {"mr", c[STAT_MESSAGES_RECEIVED]},
      {"br", c[STAT_BYTES_RECEIVED]},
      {"ps", c[STAT_PACKETS_SENT]},
      {"pr", c[STAT_PACKETS_RECEIVED]},
      {"rx", c[6]},
      {"pm", c[7]},
      {"idl", idl},
      {"odl", odl},
      {"irrs", c[10]},
      {"orrs", c[9]},
  };
  zoxqm_status s = ZOXQM_OK;
  for (const auto& f : fields)
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, f.name, f.value, 0);
  return s;
}

// "na": one message per network address of a per-address service.
zoxqm_status addAddressCounters(DaemonService* service, zoxqmMsg m) {
  // Held over the whole walk, so no address can be added or removed under the iteration.
  std::lock_guard<std::mutex> hold(service->statisticsMutex);
  std::vector<zoxqmMsg> parts;
  zoxqm_status s = ZOXQM_OK;
  for (const auto& a : service->addressStatistics) {
    zoxqmMsg part = nullptr;
    s = zoxqmMsg_Create(&part);
    if (s != ZOXQM_OK) break;
    // Stored right after creation, so the loop at the end destroys it even when one of its fields
    // cannot be added.
    parts.push_back(part);
    const zoxqm_ipaddr32 address =
        IN_MULTICAST(ntohl(a.first)) ? a.first : service->interfaceAddress;
    s = zoxqmMsg_AddIPAddr32Ex(part, "addr", address, 0);
    if (s == ZOXQM_OK) s = addCounters(part, a.second.data());
    if (s != ZOXQM_OK) break;
  }
  // No "na" field at all when there are no addresses.
  if (s == ZOXQM_OK && !parts.empty())
    s = zoxqmMsg_AddMsgArrayEx(m, "na", parts.data(), static_cast<zoxqm_u32>(parts.size()), 0);
  for (zoxqmMsg part : parts) zoxqmMsg_Destroy(part);
  return s;
}

// The send subject's text in `out`; false when it has none.
bool subjectText(zoxqmMsg m, char* out, size_t size) {
  const zoxqm_u8* wire = nullptr;
  return _zoxqmTransport_SendSubject(m, &wire) == ZOXQM_OK && wire != nullptr &&
         _zoxqmSubject_ToString(out, static_cast<zoxqm_i32>(size), wire) != nullptr;
}

// Exactly 8 hex digits.
bool parseHexAddress(const char* text, size_t length, zoxqm_ipaddr32* out) {
  zoxqm_u32 value = 0;
  if (length != 8 || !parseHexWord(text, length, 8, &value)) return false;
  *out = htonl(value);
  return true;
}

// First word of "ver", " Beta" when it says so anywhere, bounded.
void versionOf(const char* ver, char* out, size_t size) {
  if (ver == nullptr) {
    snprintf(out, size, "pre 4.0.0");
    return;
  }
  // "8.4.5 Beta 2" becomes "8.4.5 Beta": the word ends at the first blank or tab and is cut at 64
  // characters, and snprintf cuts the whole to `size`.
  const size_t word = strcspn(ver, " \t");
  const int shown = static_cast<int>(word < 64 ? word : 64);
  snprintf(out, size, "%.*s%s", shown, ver, strstr(ver, "Beta") != nullptr ? " Beta" : "");
}

// Gives back one reference; the last one deletes the entry and then gives back the service
// reference taken in keepHost. The service is read first because the entry is gone after the
// delete.
void freeEntryReference(HostEntry* entry) {
  if (entry->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  DaemonService* service = entry->service;
  delete entry;
  if (service != nullptr) releaseService(service);
}

// Completion callback of the timer's destruction. Until then a timer callback may still be running
// with the entry as its closure, so the timer's reference is kept that long.
void releaseEntryOnComplete(zoxqmEvent, void* closure) {
  freeEntryReference(static_cast<HostEntry*>(closure));
}

void stopExpiryTimer(HostEntry* entry) {
  const zoxqmEvent id = entry->expiryTimer;
  if (id == 0) return;
  // Cleared before the destroy: a second stop then returns early and cannot give the reference
  // back twice, and a callback already waiting for the lock sees that its timer is no longer
  // current.
  entry->expiryTimer = 0;
  // When the destroy fails no completion is expected, so the reference is given back here.
  if (zoxqmEvent_DestroyEx(id, releaseEntryOnComplete) != ZOXQM_OK) freeEntryReference(entry);
}

zoxqm_status restartExpiryTimer(HostEntry* entry) {
  if (entry->expiryTimer != 0)
    return zoxqmEvent_ResetTimerInterval(entry->expiryTimer, kHostExpiryInterval);
  // Taken before the timer exists, because its callback may run on another thread before the
  // create call returns.
  entry->references.fetch_add(1, std::memory_order_relaxed);
  const zoxqm_status s = zoxqmEvent_CreateTimer(&entry->expiryTimer, ZOXQM_EVM_TIMER_QUEUE,
                                                onHostExpired, kHostExpiryInterval, entry);
  if (s != ZOXQM_OK) {
    entry->expiryTimer = 0;
    // A plain decrement is enough: the table's own reference remains, so this cannot be the last.
    entry->references.fetch_sub(1, std::memory_order_relaxed);
  }
  return s;
}

// The look-up dispatcher learns the entry's name.
void requestReverseLookup(DaemonService* service, const HostInfo& info) {
  const zoxqm_u64 key = hostKey(info.address, info.cid);
  // One request per host at a time. onHostLookup takes the key out again, and so does a failed
  // send below; otherwise the host could not be asked about again.
  if (!service->pendingLookups.insert(key).second) return;
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK) _zoxqmMsg_SetDaemonMade(m);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, "QMD.HOST.LOOKUP");
  if (s == ZOXQM_OK) s = zoxqmMsg_AddIPPort16Ex(m, "port", service->port, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddIPAddr32Ex(m, "ipaddr", info.address, 0);
  // The cid travels in host order and onHostLookup turns it back, so both sides build the same
  // hostKey. The port keeps network order in its own field type.
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU16Ex(m, "cid", ntohs(info.cid), 0);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
  if (m != nullptr) zoxqmMsg_Destroy(m);
  if (s != ZOXQM_OK) service->pendingLookups.erase(key);
}

// What a START or STATUS tells: checked before anything is kept.
struct Announcement {
  // Tells a missing "up" from an "up" of 0, a host that has just started.
  bool hasUp = false;
  zoxqm_u32 up = 0;
  // Not a copy: it points at the message's string and is good only while the message lives.
  // keepHost copies what it needs through versionOf.
  const char* ver = nullptr;
  zoxqm_ipaddr32 httpAddress = 0, httpsAddress = 0;
  zoxqm_ipport16 httpPort = 0, httpsPort = 0;
  bool routed = false;
  bool select = false;
};

zoxqm_status readAnnouncement(zoxqmMsg m, Announcement* a) {
  FieldCheck check;
  zoxqmMsgField f;
  if (check.read(m, "up", ZOXQMMSG_TYPE_U32, &f)) {
    a->hasUp = true;
    a->up = f.data.u32;
  }
  if (check.read(m, "ver", ZOXQMMSG_TYPE_STRING, &f)) {
    // The string functions in versionOf run to the terminating zero, so one must lie within the
    // field's size.
    if (f.size == 0 || f.data.str == nullptr || memchr(f.data.str, '\0', f.size) == nullptr)
      return ZOXQM_CORRUPT_MSG;
    a->ver = f.data.str;
  }
  if (check.read(m, "httpaddr", ZOXQMMSG_TYPE_IPADDR32, &f)) a->httpAddress = f.data.ipaddr32;
  if (check.read(m, "httpport", ZOXQMMSG_TYPE_IPPORT16, &f)) a->httpPort = f.data.ipport16;
  if (check.read(m, "hsaddr", ZOXQMMSG_TYPE_IPADDR32, &f)) a->httpsAddress = f.data.ipaddr32;
  if (check.read(m, "hsport", ZOXQMMSG_TYPE_IPPORT16, &f)) a->httpsPort = f.data.ipport16;
  // The field's presence alone counts, whatever its type or value.
  a->routed = zoxqmMsg_GetFieldEx(m, "ro", &f, 0) == ZOXQM_OK;
  if (check.read(m, "slct", ZOXQMMSG_TYPE_U8, &f)) a->select = f.data.u8 != 0;
  // Any wrong type fails the whole announcement, and the caller then keeps nothing of it.
  return check.status;
}

// START or STATUS from (address, cid): the entry made or brought up to
// date, its expiry restarted. Service locked.
zoxqm_status keepHost(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid,
                      const Announcement& a) {
  const zoxqm_u64 key = hostKey(address, cid);
  auto it = service->hosts.find(key);
  HostEntry* entry;
  // At time 1000000 an "up" of 3600 gives a start time of 996400. 0 means not known.
  const zoxqm_i32 startTime =
      a.hasUp ? static_cast<zoxqm_i32>(time(nullptr) - static_cast<time_t>(a.up)) : 0;
  if (it == service->hosts.end()) {
    entry = new (std::nothrow) HostEntry;
    if (entry == nullptr) return ZOXQM_NO_MEMORY;
    entry->info.address = address;
    entry->info.cid = cid;
    entry->info.startTime = startTime;
    entry->info.httpAddress = a.httpAddress;
    entry->info.httpPort = a.httpPort;
    entry->info.httpsAddress = a.httpsAddress;
    entry->info.httpsPort = a.httpsPort;
    versionOf(a.ver, entry->info.version, sizeof entry->info.version);
    // The entry keeps the service alive, because the timer callback reaches the service through
    // the entry.
    retainService(service);
    entry->service = service;
    service->hosts[key] = entry;
    // Names are looked up only while the HTTP side is enabled, and only when an entry is new.
    if (gDaemonOptions.httpEnabled) requestReverseLookup(service, entry->info);
  } else {
    entry = it->second;
    // The first known start time stays; recomputing it for each status could shift it by a second.
    // The version of a known host is not updated either.
    if (entry->info.startTime == 0) entry->info.startTime = startTime;
    // All four values are taken together, and only while neither port is known, so an address is
    // not paired with a port from another message.
    if (entry->info.httpPort == 0 && entry->info.httpsPort == 0) {
      entry->info.httpAddress = a.httpAddress;
      entry->info.httpPort = a.httpPort;
      entry->info.httpsAddress = a.httpsAddress;
      entry->info.httpsPort = a.httpsPort;
    }
  }
  // Each announcement pushes the expiry out by a full interval. If the timer cannot be set the
  // entry stays in the table and the error goes to the caller.
  return restartExpiryTimer(entry);
}

// This daemon's HOST.STATUS, point-to-point to the daemon that asked.
void answerStatusQuery(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid) {
  zoxqmMsg m = buildHostStatus(service, false);
  if (m == nullptr) return;
  // A nonzero cid is the asking daemon's reuse port and tells it from others on the same host.
  // Without one the service port is used. Both are in network order.
  m->dstPort = cid != 0 ? cid : service->port;
  m->destination = address;
  distributeMessage(service->p2pNetwork, m, Route::AnnounceRemote, Cast::PointToPoint);
}

}  // namespace

// Reads hex digits without prefix or sign: "1F" gives 1, then 1 * 16 + 15 = 31. More than 8 digits
// would not fit the 32-bit value. On failure *out is left as it was.
bool parseHexWord(const char* text, size_t length, size_t maxDigits, zoxqm_u32* out) {
  if (length == 0 || length > maxDigits || maxDigits > 8) return false;
  zoxqm_u32 value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return false;
    value = value << 4 | static_cast<zoxqm_u32>(digit);
  }
  *out = value;
  return true;
}

// Makes the part that START, STATUS and STOP share. The resulting subject, such as
// _QM.INFO.SYSTEM.HOST.STOP.0A01022C, is what handleHostMessage splits, so the kind must stay the
// fifth element and the address the sixth. The caller owns the message; a failure is logged and
// gives null.
zoxqmMsg buildHostMessage(DaemonService* service, const char* kind, zoxqm_ipaddr32 address,
                          zoxqm_u16 cid) {
  char name[32];
  snprintf(name, sizeof name, "HOST.%s.%08X", kind, ntohl(address));
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK) _zoxqmMsg_SetDaemonMade(m);
  if (s == ZOXQM_OK) s = _zoxqmTransport_BuildAdvisory(m, "INFO", "SYSTEM", name, nullptr);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddIPAddr32Ex(m, "hostaddr", address, 0);
  // An expired host's STOP carries its own cid, also when this daemon runs
  // without -reuse-port: the entry's key is found again by it.
  if (s == ZOXQM_OK && (gDaemonOptions.reusePort != 0 || cid != 0))
    s = zoxqmMsg_AddU16Ex(m, "cid", ntohs(cid), 0);
  if (s == ZOXQM_OK && gDaemonOptions.reusePort != 0)
    s = zoxqmMsg_AddU16Ex(m, "scid", ntohs(service->sourcePort), 0);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("failed to send HOST.%s: %s.", kind, zoxqmStatus_GetText(s));
    if (m != nullptr) zoxqmMsg_Destroy(m);
    return nullptr;
  }
  _zoxqmMsg_StampMagicAndLength(m);
  m->port = service->port;
  m->source = service->interfaceAddress;
  m->destination = service->sendAddress;
  // Meant for the wire by default; publishHostStop changes this for an expired host.
  m->localOnly = 0;
  return m;
}

namespace {

// An administration address other hosts can use: none without a port, and
// none on loopback (127.0.0.0/8: Debian gives the host name 127.0.1.1).
zoxqm_status addAdminAddress(zoxqmMsg m, const char* addressName, const char* portName,
                             zoxqm_ipaddr32 address, zoxqm_ipport16 port) {
  // Leaving the pair out counts as success, so the caller goes on with the next fields. A receiver
  // reads the missing ones as 0.
  if (port == 0 || (ntohl(address) >> 24) == 127) return ZOXQM_OK;
  zoxqm_status s = zoxqmMsg_AddIPAddr32Ex(m, addressName, address, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddIPPort16Ex(m, portName, port, 0);
  return s;
}

}  // namespace

// START carries only identity, version, administration addresses and times; STATUS adds counters,
// client count and the service's texts. Reads the client list, so the service must be locked.
zoxqmMsg buildHostStatus(DaemonService* service, bool start) {
  zoxqmMsg m = buildHostMessage(service, start ? "START" : "STATUS", service->interfaceAddress,
                                gDaemonOptions.reusePort);
  if (m == nullptr) return nullptr;
  const zoxqmMsgDateTime when = now();
  const zoxqm_u32 up = static_cast<zoxqm_u32>(when.sec - service->startTime);
  zoxqm_status s = zoxqmMsg_AddU8Ex(m, "os", kOperatingSystem, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "ver", kVersion, 0);
  if (s == ZOXQM_OK)
    s = addAdminAddress(m, "httpaddr", "httpport", gDaemon.httpAddress.load(),
                        gDaemon.httpPort.load());
  if (s == ZOXQM_OK)
    s = addAdminAddress(m, "hsaddr", "hsport", gDaemon.httpsAddress.load(),
                        gDaemon.httpsPort.load());
  if (s == ZOXQM_OK) s = zoxqmMsg_AddDateTimeEx(m, "time", &when, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "up", up, 0);
  if (s == ZOXQM_OK)
    s = zoxqmMsg_AddF64Ex(m, "rli", service->reliability.load(std::memory_order_relaxed), 0);
  if (!start) {
    zoxqm_u64 counters[STAT_COUNT];
    for (int i = 0; i < STAT_COUNT; ++i)
      counters[i] = service->statistics[i].load(std::memory_order_relaxed);
    if (s == ZOXQM_OK) s = addCounters(m, counters);
    // The daemon's internal clients are in the same list and are not reported.
    const zoxqm_u32 clients = static_cast<zoxqm_u32>(service->clients.size()) -
                              static_cast<zoxqm_u32>(service->internalClients);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "cc", clients, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddIPPort16Ex(m, "ipport", gDaemon.clientListenerPort, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "service", service->serviceText.c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "network", service->networkText.c_str(), 0);
    if (s == ZOXQM_OK && service->perAddress) s = addAddressCounters(service, m);
  }
  if (s != ZOXQM_OK) {
    _zoxqm_derror("failed to send HOST.%s: %s.", start ? "START" : "STATUS",
                  zoxqmStatus_GetText(s));
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  // Stamped again because fields were added after buildHostMessage stamped it.
  _zoxqmMsg_StampMagicAndLength(m);
  return m;
}

void startHostStatus(DaemonService* service, bool publishStart) {
  // Stopped first, so a repeated call restarts the interval and leaves one timer.
  stopServiceTimer(service, &service->hostStatusTimer);
  if (!startServiceTimer(service, &service->hostStatusTimer, onHostStatusTimer,
                         kHostStatusInterval))
    _zoxqm_derror("unable to set host status timer: %s.", zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
  if (!publishStart) return;
  zoxqmMsg m = buildHostStatus(service, true);
  if (m == nullptr) {
    _zoxqm_derror("out of memory starting host.");
    return;
  }
  // Copied before the message is handed to distributeMessage, after which it is not used here.
  copyHostStatusToManager(m);
  distributeMessage(service->sendNetwork, m, Route::Announce);
}

void onHostStatusTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  DaemonService* service = static_cast<DaemonService*>(closure);
  if (!acquireService(&service, service->port)) return;
  // Without clients nothing is announced, but the timer keeps running and announcing resumes when
  // one appears.
  if (service->hostStatusTimer == event && !service->clients.empty()) {
    zoxqmMsg m = buildHostStatus(service, false);
    // A managed daemon's manager gets a copy of every host status.
    if (m != nullptr) copyHostStatusToManager(m);
    if (m != nullptr) distributeMessage(service->sendNetwork, m, Route::Announce);
  }
  unlockService(service);
}

// An expired host's STOP tells only this daemon's side, since the host itself may still be alive
// for others; the daemon's own STOP goes to the wire.
void publishHostStop(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid, bool expired) {
  zoxqmMsg m = buildHostMessage(service, "STOP", address, cid);
  if (m == nullptr) return;
  if (expired) m->localOnly = 1;
  distributeMessage(service->sendNetwork, m,
                    expired ? Route::AnnounceLocal : Route::AnnounceRemote);
}

void endServiceHostStatus(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid,
                          bool expired, bool publish) {
  // The expiry of another host must not end this daemon's own status timer.
  if (!expired) stopServiceTimer(service, &service->hostStatusTimer);
  if (publish && service->sendNetwork != nullptr && service->listenNetwork != nullptr)
    publishHostStop(service, address, expired ? cid : gDaemonOptions.reusePort, expired);
}

void handleHostMessage(DaemonService* service, zoxqmMsg message, bool arrivedPointToPoint) {
  (void)arrivedPointToPoint;  // handed to a router only in routing builds
  if (service == nullptr || !acquireService(&service, service->port)) return;
  // The elements below point into this buffer and are not terminated, so each is used with its
  // length.
  char subject[256];
  const char* elements[7] = {};
  size_t lengths[7] = {};
  size_t count = 0;
  if (subjectText(message, subject, sizeof subject)) {
    // Splits at the dots without copying. For _QM.INFO.SYSTEM.HOST.STATUS.0A01022C element 4 is
    // STATUS and element 5 the address; at most 7 elements are recorded.
    for (const char* p = subject; count < 7;) {
      elements[count] = p;
      lengths[count] = strcspn(p, ".");
      ++count;
      if (p[lengths[count - 1]] == '\0') break;
      p += lengths[count - 1] + 1;
    }
  }
  zoxqm_status s = ZOXQM_OK;
  // Too short to name a kind and an address, or no readable subject: ignored without a log line.
  if (count < 6) {
    unlockService(service);
    return;
  }
  zoxqm_ipaddr32 address = 0;
  zoxqm_u16 cid = 0;
  FieldCheck check;
  zoxqmMsgField f;
  if (!parseHexAddress(elements[5], lengths[5], &address)) s = ZOXQM_INVALID_SUBJECT;
  // Back to network order, the order of reusePort and of the table keys. A message without a cid
  // counts as cid 0.
  if (s == ZOXQM_OK && check.read(message, "cid", ZOXQMMSG_TYPE_U16, &f)) cid = htons(f.data.u16);
  if (s == ZOXQM_OK) s = check.status;
  // This daemon's own announcements can arrive here too and must not enter the table. With a reuse
  // port the address is not enough, since several daemons may share it, so the cid must match as
  // well.
  const bool self = address == service->interfaceAddress &&
                    (gDaemonOptions.reusePort == 0 || cid == gDaemonOptions.reusePort);
  const char* kind = elements[4];
  const size_t kindLength = lengths[4];
  auto is = [&](const char* k) {
    return kindLength == strlen(k) && strncmp(kind, k, kindLength) == 0;
  };
  if (s == ZOXQM_OK && !self) {
    if (is("STOP")) {
      // Serves both a STOP from another host and the local one made by onHostExpired. A STOP for
      // an unknown host does nothing.
      auto it = service->hosts.find(hostKey(address, cid));
      if (it != service->hosts.end()) dropHostEntry(it->second, true);
    } else if (is("START") || is("STATUS")) {
      Announcement a;
      s = readAnnouncement(message, &a);
      // A routed announcement is checked but not kept; it can still be answered below.
      if (s == ZOXQM_OK && !a.routed) s = keepHost(service, address, cid, a);
      // The reply carries no "slct" field, so two daemons do not keep answering each other.
      if (s == ZOXQM_OK && a.select && !service->clients.empty())
        answerStatusQuery(service, address, cid);
    }
  }
  if (s != ZOXQM_OK) _zoxqm_derror("failure processing host message: %s.", zoxqmStatus_GetText(s));
  unlockService(service);
}

void onHostExpired(zoxqmEvent event, zoxqmMsg, void* closure) {
  HostEntry* entry = static_cast<HostEntry*>(closure);
  // Read before the lock is held: the timer's reference keeps the entry alive, and the entry's
  // reference keeps the service.
  DaemonService* service = entry->service;
  if (!acquireService(&service, service->port)) return;
  // Differs when the timer was stopped or replaced while this callback waited for the lock. When
  // it matches, the table still holds the entry, so it can be used after its timer is stopped.
  if (entry->expiryTimer == event) {
    // Once: the local HOST.STOP comes back through delivery and removes
    // the entry; a new advisory meanwhile starts a new timer.
    stopExpiryTimer(entry);
    if (service->sendNetwork != nullptr && service->listenNetwork != nullptr)
      publishHostStop(service, entry->info.address, entry->info.cid, true);
  }
  unlockService(service);
}

// Gives up the table's reference, so the caller must not use the entry afterwards. A timer
// callback still running keeps it alive until the timer's destruction completes. Pass false when
// the entry has already been taken out of the table.
void dropHostEntry(HostEntry* entry, bool removeFromTable) {
  if (removeFromTable) entry->service->hosts.erase(hostKey(entry->info.address, entry->info.cid));
  stopExpiryTimer(entry);
  freeEntryReference(entry);
}

void dropEveryHostEntry(DaemonService* service) {
  std::unordered_map<zoxqm_u64, HostEntry*> all;
  // Emptied by the swap first, so dropping entries does not change the map being walked. Each
  // freed entry gives back a service reference, so the caller needs its own for the line after the
  // loop.
  all.swap(service->hosts);
  for (auto& e : all) dropHostEntry(e.second, false);
  service->pendingLookups.clear();
}

bool findHostEntry(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid, HostInfo* out) {
  // Takes the lock itself and hands out a copy, which stays valid when the entry is dropped later.
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  auto it = service->hosts.find(hostKey(address, cid));
  if (it == service->hosts.end()) return false;
  *out = it->second->info;
  return true;
}

// Handles two requests: without an address it resolves "host" and sends an answer; with one it
// finds the name and stores it in the host table. Both look-ups may block, so no service lock is
// held during them.
void onHostLookup(zoxqmEvent, zoxqmMsg message, void*) {
  const bool trace = debugBit(kDebugConnections);
  zoxqm_ipaddr32 address = 0;
  if (zoxqmMsg_GetIPAddr32Ex(message, "ipaddr", &address, 0) != ZOXQM_OK || address == 0) {
    // A name to resolve: the answer is the same message with its address.
    const char* host = nullptr;
    if (zoxqmMsg_GetStringEx(message, "host", &host, 0) != ZOXQM_OK || host == nullptr) return;
    if (trace) _zoxqm_derror("Request resolution of %s.", host);
    zoxqm_ipaddr32 resolved = 0;
    // A name that cannot be resolved gets no answer.
    if (!_zoxqm_GetHostByName(host, &resolved)) return;
    zoxqmMsg answer = nullptr;
    // A copy keeps the request's other fields in the answer, so the asker can match the two.
    zoxqm_status s = zoxqmMsg_CreateCopy(message, &answer);
    if (s == ZOXQM_OK) s = zoxqmMsg_UpdateIPAddr32Ex(answer, "ipaddr", resolved, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(answer, "QMD.HOST.RESPONSE");
    if (s == ZOXQM_OK && trace)
      _zoxqm_derror("Resolution of %s yields %s.", host, formatAddress(resolved));
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, answer);
    if (answer != nullptr) zoxqmMsg_Destroy(answer);
    return;
  }
  zoxqm_ipport16 port = 0;
  if (zoxqmMsg_GetIPPort16Ex(message, "port", &port, 0) != ZOXQM_OK) return;
  zoxqm_u16 cid = 0;
  if (zoxqmMsg_GetU16Ex(message, "cid", &cid, 0) == ZOXQM_OK) cid = htons(cid);
  if (trace) _zoxqm_derror("Reverse lookup %s.", formatAddress(address));
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  char name[64] = "";
  // NI_NAMEREQD makes a host without a name fail instead of giving its address as text; the name
  // is then empty.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0)
    name[0] = '\0';
  if (trace) _zoxqm_derror("Reverse lookup of %s yields %s.", formatAddress(address), name);
  DaemonService* service = nullptr;
  // Only now is the service locked. It may have closed during the look-up, and then the result is
  // dropped.
  if (!acquireService(&service, port)) return;
  const zoxqm_u64 key = hostKey(address, cid);
  service->pendingLookups.erase(key);
  // Looked up by key again, because the entry may have been removed or made anew while the name
  // was being resolved.
  auto it = service->hosts.find(key);
  if (it != service->hosts.end())
    snprintf(it->second->info.name, sizeof it->second->info.name, "%s", name);
  unlockService(service);
}
