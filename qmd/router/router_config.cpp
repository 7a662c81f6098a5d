/*
 * Changes the configuration of the routers held in the process-wide manager: instances,
 * neighbours, local networks, subject lists, border policies and limits. A change is checked,
 * written to the store when one is open, then applied to the running state; when the daemon is
 * idle the network side is left out. If a later step of adding a neighbour or local network fails,
 * the new record is deleted again. A call that enters an instance with acquireInstance or
 * rmanAcquireInstance has to leave it with releaseInstance on each way out. Neighbours and local
 * networks share one slot array per instance, where index 0 means not found.
 */
#include "qmd/router/router_config.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "libqm/platform/sd_time.h"
#include "libqm/subject/subject.h"
#include "qmd/admin/admin_users.h"
#include "qmd/core/service_text.h"
#include "qmd/log/daemon_log.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/border_state.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_records.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/subscriptions.h"
#include "zoxqm/msg.h"

namespace {

// Stands for an address that was given but not looked up, or whose lookup failed. It has to differ
// from 0, which means that no host or interface was given.
constexpr zoxqm_ipaddr32 kUnresolved = 0xFFFFFFFFu;
constexpr char kBorderUnsupported[] = "Border routing is not supported in this build.";

// A message the caller destroys; NULL without memory.
struct Record {
  // The status in s sticks: after the first failed step the remaining adds do nothing, so a caller
  // can add all its fields in a row and test s once at the end.
  zoxqmMsg m = nullptr;
  zoxqm_status s = ZOXQM_OK;
  Record() { s = zoxqmMsg_Create(&m); }
  ~Record() {
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
  // A copy would make two destructors destroy the same message.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  void text(const char* name, const char* value) {
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, name, value, 0);
  }
  void u32(const char* name, zoxqm_u32 value) {
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, name, value, 0);
  }
  void port(const char* name, zoxqm_u16 value) {
    // Callers pass the port in host byte order; the message field holds it in network byte order.
    if (s == ZOXQM_OK) s = zoxqmMsg_AddIPPort16Ex(m, name, htons(value), 0);
  }
  void flag(const char* name, bool value) {
    if (s == ZOXQM_OK) s = zoxqmMsg_AddBoolEx(m, name, value ? ZOXQM_TRUE : ZOXQM_FALSE, 0);
  }
};

// NULL and the empty string both count as not given, so callers may pass either for an optional
// argument.
bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

// Both ends of the range are allowed: 1 and kMaxLinkCost pass, 0 is refused. The reason goes into
// buf through reportRouterError.
bool checkCost(zoxqm_u32 cost, char* buf, size_t size) {
  if (cost >= 1 && cost <= kMaxLinkCost) return true;
  reportRouterError(buf, size,
                    "Invalid link cost of %u specified. Link cost must be in 1 to %u range.", cost,
                    kMaxLinkCost);
  return false;
}

// A dotted address as it is, else the host database; false when neither.
bool resolveHost(const char* text, zoxqm_ipaddr32* address, bool* dotted) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) == 1) {
    *address = a.s_addr;
    *dotted = true;
    return true;
  }
  *dotted = false;
  return _zoxqm_GetHostByName(text, address) != ZOXQM_FALSE;
}

// The listen socket of the port, when one exists, must have the wanted
// filter kind and interface.
zoxqm_status checkLocalPort(RouterInstance* instance, zoxqm_u16 port, int kind,
                            zoxqm_ipaddr32 address, char* buf, size_t size) {
  // A port nobody uses yet suits any kind and interface. Otherwise both must match exactly: a port
  // opened for plain neighbours (kind 0) cannot also take an SSL neighbour (kind 2) or a
  // compressed one (kind 4). This only checks; useLocalPort does the counting and does not compare
  // again, so the check has to come first.
  auto it = instance->listenSockets.find(port);
  if (it == instance->listenSockets.end()) return ZOXQM_OK;
  if (it->second.kind != kind) {
    reportRouterError(buf, size,
                      "The local port you specified is already specialized to handle a different "
                      "type of  connections. Please select another local port.");
    return ZOXQM_ARG_CONFLICT;
  }
  if (it->second.address != address) {
    reportRouterError(buf, size,
                      "The local port you specified is already bound to a different interface.");
    return ZOXQM_ARG_CONFLICT;
  }
  return ZOXQM_OK;
}

// One user more of a local port; the socket is opened for the first
// (never under -idle, where only the port's kind and interface are kept).
zoxqm_status useLocalPort(RouterInstance* instance, zoxqm_u16 port, int kind,
                          zoxqm_ipaddr32 address) {
  auto it = instance->listenSockets.find(port);
  if (it == instance->listenSockets.end()) {
    if (!routerIdle()) {
      // Opened before the entry is made, so a port that fails to open leaves no entry behind and a
      // later attempt starts afresh.
      const zoxqm_status s = openNeighborListener(instance, port, kind, address);
      if (s != ZOXQM_OK) return s;
    }
    ListenSocket l;
    l.kind = kind;
    l.address = address;
    it = instance->listenSockets.emplace(port, l).first;
  }
  // A new entry is counted here too, so the first user brings the count to 1. Each success needs
  // one dropLocalPort later.
  ++it->second.users;
  return ZOXQM_OK;
}

// Counterpart of useLocalPort: takes one user away and closes the socket with the last one. With
// two neighbours on a port, the first removal only lowers the count from 2 to 1; the second closes
// the listener and erases the entry. An unknown port is ignored.
void dropLocalPort(RouterInstance* instance, zoxqm_u16 port) {
  auto it = instance->listenSockets.find(port);
  if (it == instance->listenSockets.end()) return;
  if (it->second.users > 1) {
    --it->second.users;
    return;
  }
  if (!routerIdle()) closeNeighborListener(instance, port);
  instance->listenSockets.erase(it);
}

// The expected certificate of a neighbour: PEM that holds an X.509
// certificate.
bool looksLikePem(const char* pem) {
  // With length -1 OpenSSL measures the text up to its NUL, and the BIO reads the caller's memory
  // without copying it, so pem has to stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return false;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) {
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later, unrelated
    // TLS call could take them for its own.
    ERR_clear_error();
    return false;
  }
  X509_free(certificate);
  return true;
}

const char* onOff(zoxqm_u32 flags, zoxqm_u32 bit) { return (flags & bit) != 0 ? "On" : "Off"; }

// Rewrites the current instance's record 1000 with the settings given.
zoxqm_status rewriteInstance(RouterInstance* instance, const AcceptAny& acceptAny,
                             zoxqm_u32 limit) {
  // Without an open store there is nothing to write, and callers go on as after a successful
  // write. The settings are passed in rather than read from the instance, so callers can store the
  // new values first and take them over only once this has worked.
  if (!routerStoreOpen()) return ZOXQM_OK;
  zoxqmMsg record = nullptr;
  zoxqm_status s = buildRouterRecord(instance, acceptAny, limit, &record);
  zoxqm_u64 id = instance->recordId;
  if (s == ZOXQM_OK) s = writeRouterRecord(record, kRouterRecordType, &id);
  if (record != nullptr) zoxqmMsg_Destroy(record);
  // The write may change the id, so it works on a copy; the instance keeps its old id when the
  // write fails.
  if (s == ZOXQM_OK) instance->recordId = id;
  return s;
}

void removeLocalSlot(RouterInstance* instance, zoxqm_u32 index) {
  // What the network's clients and peers asked for is withdrawn in steps;
  // until then the slot index and the peers' ids stay taken.
  cancelLocalNetworkInterest(instance, index);
  takeDownLocalNetwork(instance, index);
  PeerSlot& slot = instance->slots[index];
  RouterManager* m = routerManager();
  // Port 0 means the network has no service port. The manager's table is shared by all instances,
  // so the port is unbound there only when the entry belongs to this instance.
  if (slot.servicePort != 0) {
    instance->servicePorts.erase(slot.servicePort);
    auto it = m->portTable.find(slot.servicePort);
    if (it != m->portTable.end() && it->second == instance) unbindServicePort(slot.servicePort);
  }
  char node[128];
  // Cut to 128 bytes like the name addLocalNetwork entered in ownNames, so the two compare equal.
  // It is copied out of the slot before freeSlot is called.
  snprintf(node, sizeof node, "%s", slot.name.c_str());
  auto own = std::find(instance->ownNames.begin(), instance->ownNames.end(), node);
  if (own != instance->ownNames.end()) instance->ownNames.erase(own);
  freeSlot(instance, index);
  localSlotFreed(instance, index);
}

// Takes down a configured neighbour. Its share of the local port goes first, then any connection
// attempt still under way, and last the connection and the slot.
void removeNeighborSlot(RouterInstance* instance, zoxqm_u32 index) {
  PeerSlot& slot = instance->slots[index];
  if (slot.localPort != 0) dropLocalPort(instance, slot.localPort);
  if (!routerIdle()) abandonConnect(instance, index);
  // Set before takeNeighborDown, so that the teardown already sees a neighbour that is no longer
  // configured and the reason for the disconnect.
  slot.configured = false;
  slot.disconnectReason = kReasonRemoved;
  takeNeighborDown(instance, index);
  // Looked at again through the index, so that a slot the teardown has already released is not
  // freed a second time.
  if (instance->slots[index].inUse) freeSlot(instance, index);
}

}  // namespace

// Creates a router instance, stores it, enters it in the manager's table and starts its routing.
// The manager's lock is held throughout, so the checks for a border router and for a duplicate
// name still hold when the entry is made. The lock is recursive, which lets the calls made below
// take it again on this thread.
zoxqm_status addRouter(const char* name, zoxqm_u32 borderLevel, char* buf, size_t size) {
  if (!checkRouterName(name, buf, size)) return ZOXQM_INVALID_ARG;
  RouterManager* m = routerManager();
  if (m == nullptr) return ZOXQM_NOT_FOUND;
  std::lock_guard<std::recursive_mutex> hold(m->lock);
  // Works in both directions: once border routing is on no other instance can be added, and a
  // border router cannot join existing instances. With an instance present, a borderLevel of 2
  // therefore ends here with ZOXQM_ALREADY_EXISTS and does not reach the level check.
  if (m->borderRouting || (borderLevel != 0 && !m->instances.empty())) {
    reportRouterError(buf, size, "Border router must be the only instance within a process.");
    return ZOXQM_ALREADY_EXISTS;
  }
  if (borderLevel > 1) {
    reportRouterError(buf, size, "Only one level of border routing is currently supported.");
    return ZOXQM_NOT_PERMITTED;
  }
  if (m->instances.count(name) != 0) {
    reportRouterError(buf, size,
                      "Router name '%s' could not be added because router names must be globally "
                      "unique.",
                      name);
    return ZOXQM_ALREADY_EXISTS;
  }
  RouterInstance* instance = newRouterInstance(name);
  instance->borderLevel = borderLevel;
  // Stored before the instance enters the table, so after a failed write only the instance itself
  // has to be freed.
  if (routerStoreOpen()) {
    Record r;
    r.text("inst", name);
    r.u32("blvl", borderLevel);
    zoxqm_u64 id = 0;
    zoxqm_status s = r.s;
    if (s == ZOXQM_OK) s = writeRouterRecord(r.m, kRouterRecordType, &id);
    if (s != ZOXQM_OK) {
      reportRouterError(buf, size, "Could not add instance '%s': %s.", name,
                        zoxqmStatus_GetText(s));
      freeRouterInstance(instance);
      return s;
    }
    instance->recordId = id;
  }
  m->instances[name] = instance;
  instance->valid = true;
  // acquireInstance takes the address of the pointer, so it is given a copy and instance keeps its
  // value.
  RouterInstance* entered = instance;
  if (!acquireInstance(&entered, 0, nullptr, buf, size, __FILE__, __LINE__)) return ZOXQM_OK;
  startRoutingState(instance);
  routerConfigLog("Defined.");
  if (routerDebug(kRouterDebugInstances))
    routerLog("Created instance %s (%s).", name, routerIdle() ? "idle" : "active");
  if (borderLevel == 1) {
    brInit(instance);
    routerConfigLog("Border Routing Enabled.");
    // During a replay of the stored configuration the start is left to others.
    if (!m->replaying) brStart();
  }
  releaseInstance(__FILE__, __LINE__);
  return ZOXQM_OK;
}

// Removes a router by name; a NULL name is treated as the empty name. A process that does border
// routing refuses, whatever the name.
zoxqm_status removeRouter(const char* name) {
  RouterManager* m = routerManager();
  if (m == nullptr) return ZOXQM_NOT_FOUND;
  if (m->borderRouting) return ZOXQM_INVALID_ARG;
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, name != nullptr ? name : "", __FILE__, __LINE__))
    return ZOXQM_NOT_FOUND;
  const bool storeOpen = routerStoreOpen();
  // Drops only the reference of the instance table. The one acquired above keeps the instance
  // usable for the log line, until releaseInstance.
  destroyRouterInstance(instance, instance->name);
  if (storeOpen) routerConfigLog("Removed.");
  releaseInstance(__FILE__, __LINE__);
  return ZOXQM_OK;
}

// Empties an instance and takes it out of the manager. The caller has to hold a reference of its
// own, because the table's is given up at the end and tableName may be the instance's own name, as
// in removeRouter. Ports and slots go before stopRoutingState, so they are taken down while the
// routing state still exists.
void destroyRouterInstance(RouterInstance* instance, const std::string& tableName) {
  RouterManager* m = routerManager();
  if (instance->acceptAny.enabled) dropLocalPort(instance, instance->acceptAny.port);
  instance->acceptAny = AcceptAny();
  // Starts at the highest slot, read once, so the walk does not depend on highestSlot staying put
  // while slots are freed. Slot 0 is never visited, and the unsigned index ends the loop when it
  // reaches 0.
  for (zoxqm_u32 i = instance->highestSlot; i >= 1; --i) {
    if (instance->localBits[i])
      removeLocalSlot(instance, i);
    else if (instance->slots[i].inUse)
      removeNeighborSlot(instance, i);
  }
  stopRoutingState(instance);
  if (instance->recordId != 0) deleteRouterRecord(instance->recordId);
  instance->recordId = 0;
  m->instances.erase(tableName);
  // The ports are gathered first, because unbinding one during the walk could change the table
  // being walked.
  std::vector<zoxqm_ipport16> bound;
  for (const auto& e : m->portTable)
    if (e.second == instance) bound.push_back(e.first);
  for (zoxqm_ipport16 port : bound) unbindServicePort(port);
  instance->valid = false;
  releaseInstanceRef(__FILE__, __LINE__);  // the instance table's
}

void anyNeighborName(const char* host, char* buf, size_t size) {
  // The host is cut to 512 characters, so the result needs at most 12 + 512 + 1 = 525 bytes and
  // fits the 600 that addNeighbor provides. Host "hub" gives "Any-name at hub"; a second any-name
  // neighbour with the same host thus gets the same name and is refused as a duplicate.
  snprintf(buf, size, "Any-name at %.512s", host != nullptr ? host : "");
}

namespace {

// An interface added from the pages: replies find their way back through
// the border router in both directions from the start.
void addBorderDefaults(const char* router, const char* iface) {
  char error[512] = "";
  // A failure is only logged: the interface has been added by now and stays, with whatever
  // policies were set before the error.
  const zoxqm_status s = addDefaultInboxPolicies(router, iface, error, sizeof error);
  if (s != ZOXQM_OK)
    routerLog("Default inbox policies of %s not set: %s %s", iface, zoxqmStatus_GetText(s), error);
}

}  // namespace

// Defines a neighbour. A NULL name makes an any-name neighbour, known only by its host, which is
// then required. With a name but no host the neighbour is passive: this side waits for it to
// connect. The record is written first, then the instance is entered, the slot filled and the port
// taken; each failure after the write deletes the record again.
zoxqm_status addNeighbor(const char* router, const char* name, const char* host,
                         zoxqm_u16 remotePort, const char* localInterface, zoxqm_u16 localPort,
                         zoxqm_u32 cost, bool ssl, const char* peerPem, bool compression,
                         bool borderDefaults, char* buf, size_t size) {
  if (buf != nullptr && size != 0) buf[0] = '\0';
  const bool anyName = name == nullptr;
  char display[600];
  if (!anyName) {
    if (!checkRouterName(name, buf, size)) return ZOXQM_INVALID_ARG;
    if (!checkCost(cost, buf, size)) return ZOXQM_INVALID_ARG;
  } else {
    if (!given(host)) return ZOXQM_INVALID_ARG;
    anyNeighborName(host, display, sizeof display);
    name = display;
    if (!checkCost(cost, buf, size)) return ZOXQM_INVALID_ARG;
    // An any-name neighbour has no listen port of its own, whatever was passed, so the port steps
    // further down are skipped for it.
    localPort = 0;
  }
  zoxqm_ipaddr32 hostAddress = kUnresolved;
  bool hostDotted = false;
  if (given(host)) {
    if (!checkRouterName(host, buf, size)) return ZOXQM_INVALID_ARG;
    // A host that cannot be resolved does not stop the neighbour from being defined: the name is
    // kept in the slot and the address marked unresolved. The local interface below is stricter,
    // since a port cannot be opened on an address that is not known.
    if (!routerIdle() && !resolveHost(host, &hostAddress, &hostDotted)) {
      hostAddress = kUnresolved;
      routerLog("Unable to resolve host specification '%s'.", host);
      if (buf != nullptr && size != 0) buf[0] = '\0';  // not a refusal
    }
  }
  zoxqm_ipaddr32 localAddress = 0;
  if (given(localInterface)) {
    if (!checkRouterName(localInterface, buf, size)) return ZOXQM_INVALID_ARG;
    bool dotted = false;
    if (!routerIdle() && !resolveHost(localInterface, &localAddress, &dotted)) {
      reportRouterError(buf, size, "Unable to resolve host specification '%s'.", localInterface);
      return ZOXQM_INVALID_ARG;
    }
    // Nothing is looked up while idle; the mark keeps an interface that was named apart from 0, no
    // interface. Two different names therefore count as the same interface when checkLocalPort
    // compares them in idle mode.
    if (routerIdle()) localAddress = kUnresolved;
  }
  RouterManager* m = routerManager();
  if (m == nullptr) return ZOXQM_NOT_FOUND;
  zoxqm_u64 recordId = 0;
  {
    // Held for the write only and given up before the instance is acquired.
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    if (routerStoreOpen()) {
      Record r;
      r.text("inst", router != nullptr ? router : "");
      r.text("nnam", name);
      if (anyName) r.u32("anyn", 1);
      if (given(host)) r.text("nadr", host);
      if (remotePort != 0) r.port("rprt", remotePort);
      if (given(localInterface)) r.text("ladr", localInterface);
      r.port("lprt", localPort);
      r.u32("cost", cost);
      r.flag("ssl", ssl);
      if (given(peerPem)) r.text("peer", peerPem);
      r.u32("compr", compression ? 1 : 0);
      // Any trouble in building the message is reported as lack of memory; errors of the write
      // itself keep their own status.
      zoxqm_status s = r.s != ZOXQM_OK ? ZOXQM_NO_MEMORY : ZOXQM_OK;
      if (s == ZOXQM_OK) s = writeRouterRecord(r.m, kNeighborRecordType, &recordId);
      if (s != ZOXQM_OK) {
        reportRouterError(buf, size, "Could not add neighbor '%s' to instance '%s': %s", name,
                          router != nullptr ? router : "", zoxqmStatus_GetText(s));
        return s;
      }
    }
  }
  RouterInstance* instance = nullptr;
  if (!acquireInstance(&instance, 0, router != nullptr ? router : "", buf, size, __FILE__,
                       __LINE__)) {
    deleteRouterRecord(recordId);
    return ZOXQM_NOT_FOUND;
  }
  zoxqm_status s = ZOXQM_OK;
  // The record is already stored at this point, so a duplicate name, a port conflict or a bad
  // certificate goes through the common exit below that deletes it.
  if (findNeighborSlot(instance, name) != 0) {
    reportRouterError(buf, size, "Neighbor '%s' already exists in instance '%s'.", name,
                      instance->name.c_str());
    s = ZOXQM_ALREADY_EXISTS;
  }
  // The filter kind of the listen port. SSL takes precedence: with ssl and compression both set
  // the kind is 2, not 4.
  const int kind = ssl ? 2 : (compression ? 4 : 0);
  if (s == ZOXQM_OK && localPort != 0)
    s = checkLocalPort(instance, localPort, kind, localAddress, buf, size);
  // The certificate is parsed only for an SSL neighbour. Without ssl it is stored and kept in the
  // slot unchecked.
  if (s == ZOXQM_OK && ssl && given(peerPem) && !looksLikePem(peerPem)) {
    routerLog("Could not add neighbor '%s' to instance '%s': Neighbor's PEM data is not valid.",
              name, instance->name.c_str());
    s = ZOXQM_INVALID_ARG;
  }
  if (s != ZOXQM_OK) {
    deleteRouterRecord(recordId);
    releaseInstance(__FILE__, __LINE__);
    return s;
  }
  const zoxqm_u32 index = allocateSlot(instance, false);
  nameNeighborSlot(instance, index, name);
  PeerSlot& slot = instance->slots[index];
  slot.state = kSlotDefined;
  slot.configured = true;
  slot.anyName = anyName;
  // A dotted address needs no name, since hostAddress holds it already; a real name is kept
  // alongside the address.
  slot.host = given(host) && !hostDotted ? host : "";
  if (given(host) && routerIdle()) slot.host = host;
  slot.hostAddress = given(host) ? hostAddress : 0;
  slot.remotePort = remotePort;
  slot.localInterface = given(localInterface) ? localInterface : "";
  slot.localAddress = localAddress;
  slot.localPort = localPort;
  slot.cost = cost;
  slot.ssl = ssl;
  slot.peerCertificate = given(peerPem) ? peerPem : "";
  slot.compression = compression;
  // The cast drops any fraction before one is added, so a time of 1000.7 gives 1001.
  slot.incarnation = static_cast<zoxqm_f64>(static_cast<zoxqm_i64>(routerNow())) + 1;
  if (localPort != 0) s = useLocalPort(instance, localPort, kind, localAddress);
  // Connecting out needs both a host and a remote port; lacking either, the slot just stays
  // defined.
  if (s == ZOXQM_OK && !routerIdle() && given(host) && remotePort != 0)
    connectNeighbor(instance, index);
  if (s != ZOXQM_OK) {
    if (s == ZOXQM_NO_MEMORY) routerLog("Out of memory adding neighbor.");
    freeSlot(instance, index);
    deleteRouterRecord(recordId);
    releaseInstance(__FILE__, __LINE__);
    return s;
  }
  // Entered only once nothing can fail any more; the failure path above deletes the record through
  // the local variable. The slot is fetched again by index, so nothing relies on the earlier
  // reference after connectNeighbor.
  instance->slots[index].recordId = recordId;
  const PeerSlot& done = instance->slots[index];
  const char* comprText = compression ? " Data compression enabled." : "";
  const char* sslText = ssl ? " Secure connection enabled." : "";
  std::string ifaceText;
  if (given(localInterface)) ifaceText = std::string("Local interface: ") + localInterface + ". ";
  char dotted[32] = "";
  // 0 means no host and kUnresolved one without a known address; in both cases the log shows the
  // text given, if any, instead of a number.
  const bool unresolved = done.hostAddress == kUnresolved || done.hostAddress == 0;
  if (!unresolved) {
    in_addr a;
    a.s_addr = done.hostAddress;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  }
  const char* hostKind = unresolved ? "host name" : "address";
  const char* hostText = unresolved ? (given(host) ? host : "") : dotted;
  if (!given(host)) {
    routerConfigLog("Neighbor %s defined. %sLocal port: %u. Link cost: %u. Passive connect.%s%s",
                    name, ifaceText.c_str(), localPort, cost, comprText, sslText);
  } else if (anyName) {
    routerConfigLog("Neighbor %s defined. Neighbor %s: %s. Neighbor port: %u. Link cost: %u.%s",
                    name, hostKind, hostText, remotePort, cost, comprText);
  } else {
    routerConfigLog(
        "Neighbor %s defined. Neighbor %s: %s. Neighbor port: %u. %sLocal port: %u. Link cost: "
        "%u.%s%s",
        name, hostKind, hostText, remotePort, ifaceText.c_str(), localPort, cost, comprText,
        sslText);
  }
  releaseInstance(__FILE__, __LINE__);
  // Done after the release because addDefaultInboxPolicies enters the instance itself. Any-name
  // neighbours are left out, as that function leaves them out among the existing interfaces too.
  if (borderDefaults && !anyName) addBorderDefaults(router, name);
  return ZOXQM_OK;
}

namespace {

// A removed interface of the border router takes its policies along.
void removePoliciesOf(const char* iface) {
  const zoxqm_status s = brRemovePolicies(iface);
  // Only logged: the interface is already gone and the removal still counts as done.
  if (s != ZOXQM_OK)
    routerLog("Could not remove the policies of interface %s: %s.", iface, zoxqmStatus_GetText(s));
}

}  // namespace

// Only an unknown router is an error. A NULL or unknown neighbour name changes nothing and returns
// ZOXQM_OK, so a removal can be repeated.
zoxqm_status removeNeighbor(const char* router, const char* name) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router != nullptr ? router : "", __FILE__, __LINE__))
    return ZOXQM_NOT_FOUND;
  const zoxqm_u32 index = name != nullptr ? findNeighborSlot(instance, name) : 0;
  if (index != 0) {
    removeNeighborSlot(instance, index);
    (void)brRemoveInterface(name);
    removePoliciesOf(name);
    routerConfigLog("Neighbor %s removed.", name);
  }
  releaseInstance(__FILE__, __LINE__);
  return ZOXQM_OK;
}

// Lets undeclared neighbours connect to one local port. The setting is stored, then the port is
// opened, and only then does the instance take it over, so acceptAny is enabled only while its
// port is counted in listenSockets.
zoxqm_status enableAcceptAny(const char* router, const char* localInterface, zoxqm_u16 localPort,
                             zoxqm_u32 cost, bool compression, char* buf, size_t size) {
  if (buf != nullptr && size != 0) buf[0] = '\0';
  RouterManager* m = routerManager();
  if (m != nullptr && m->borderRouting) {
    reportRouterError(buf, size, "Border routing does not support 'Accept Any' neighbors.");
    return ZOXQM_INVALID_ARG;
  }
  if (!checkCost(cost, buf, size)) return ZOXQM_INVALID_ARG;
  if (localPort == 0) {
    reportRouterError(buf, size, "Invalid local port %u specified. ", localPort);
    return ZOXQM_INVALID_ARG;
  }
  zoxqm_ipaddr32 address = 0;
  bool resolved = true;
  if (given(localInterface)) {
    if (!checkRouterName(localInterface, buf, size)) return ZOXQM_INVALID_ARG;
    bool dotted = false;
    if (routerIdle()) {
      address = kUnresolved;
      resolved = false;
    } else if (!resolveHost(localInterface, &address, &dotted)) {
      reportRouterError(buf, size, "Unable to resolve host specification '%s'.", localInterface);
      return ZOXQM_INVALID_ARG;
    }
  }
  RouterInstance* instance = nullptr;
  if (!acquireInstance(&instance, 0, router != nullptr ? router : "", buf, size, __FILE__,
                       __LINE__))
    return ZOXQM_NOT_FOUND;
  // Once enabled, the first settings stand: with port 7500 in use, a call for 7600 returns
  // ZOXQM_OK and 7500 remains. To change the port, disableAcceptAny has to come first.
  if (instance->acceptAny.enabled) {
    releaseInstance(__FILE__, __LINE__);
    return ZOXQM_OK;
  }
  const int kind = compression ? 4 : 0;
  zoxqm_status s = checkLocalPort(instance, localPort, kind, address, buf, size);
  AcceptAny wanted;
  wanted.enabled = true;
  wanted.localInterface = given(localInterface) ? localInterface : "";
  wanted.port = localPort;
  wanted.cost = cost;
  wanted.compression = compression;
  wanted.address = address;
  if (s == ZOXQM_OK) {
    s = rewriteInstance(instance, wanted, instance->neighborBufferLimit);
    if (s != ZOXQM_OK) routerLog("Could not enable any neighbor: %s.", zoxqmStatus_GetText(s));
  }
  if (s == ZOXQM_OK) {
    s = useLocalPort(instance, localPort, kind, address);
    if (s != ZOXQM_OK) {
      // The store already says enabled, so it is written once more with the setting off; otherwise
      // the next replay would turn on what failed here.
      AcceptAny without = wanted;
      without.port = 0;
      without.enabled = false;
      (void)rewriteInstance(instance, without, instance->neighborBufferLimit);
    }
  }
  if (s == ZOXQM_OK) {
    instance->acceptAny = wanted;
    std::string through;
    if (given(localInterface)) {
      char dotted[32] = "";
      if (resolved && address != 0) {
        in_addr a;
        a.s_addr = address;
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        through = std::string(" through local interface: ") + dotted;
      } else if (!resolved) {
        through = std::string(" through local interface: ") + localInterface;
      }
    }
    routerConfigLog("Any neighbor is allowed to connect to local port %u%s. Link cost: %u.",
                    localPort, through.c_str(), cost);
  }
  releaseInstance(__FILE__, __LINE__);
  return s;
}

// Stores the change before closing anything: when the write fails, the port stays open and the
// setting stays on, in line with the store. Calling it when nothing is enabled succeeds without a
// write.
zoxqm_status disableAcceptAny(const char* router) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router != nullptr ? router : "", __FILE__, __LINE__))
    return ZOXQM_NOT_FOUND;
  zoxqm_status s = ZOXQM_OK;
  if (instance->acceptAny.enabled) {
    s = rewriteInstance(instance, AcceptAny(), instance->neighborBufferLimit);
    if (s != ZOXQM_OK) {
      routerLog("Could not disable any neighbor: %s.", zoxqmStatus_GetText(s));
    } else {
      // The port has to be read before acceptAny is reset, which would lose it.
      dropLocalPort(instance, instance->acceptAny.port);
      instance->acceptAny = AcceptAny();
      routerConfigLog("Only defined neighbors are allowed to connect.");
    }
  }
  releaseInstance(__FILE__, __LINE__);
  return s;
}

// Sets the backlog, in Kbytes, at which a neighbour is disconnected. NULL or an empty text means
// 0, no limit. The new value is stored, then applied, and enters the instance last.
zoxqm_status setNeighborBufferLimit(const char* router, const char* limit, char* buf, size_t size) {
  if (buf != nullptr && size != 0) buf[0] = '\0';
  RouterInstance* instance = nullptr;
  if (!acquireInstance(&instance, 0, router != nullptr ? router : "", buf, size, __FILE__,
                       __LINE__))
    return ZOXQM_NOT_FOUND;
  zoxqm_status s = ZOXQM_OK;
  zoxqm_u32 wanted = 0;
  if (given(limit)) {
    // strtoull would skip leading blanks and accept a minus sign, turning "-1" into a huge value,
    // so the first character has to be a digit. Parsing stops at the first character that is no
    // digit: "64K" gives 64.
    if (limit[0] < '0' || limit[0] > '9') {
      routerLog("Per-neighbor buffer limit must a number.");
      s = ZOXQM_INVALID_ARG;
    } else {
      const unsigned long long value = strtoull(limit, nullptr, 10);
      // A number too large for the type comes back from strtoull as the largest value, so it is
      // refused here as well.
      if (value > kMaxNeighborBufferLimit) {
        routerLog("Per-neighbor buffer limit cannot exceed %u Kbytes.", kMaxNeighborBufferLimit);
        s = ZOXQM_INVALID_ARG;
      }
      wanted = static_cast<zoxqm_u32>(std::min<unsigned long long>(value, kMaxNeighborBufferLimit));
    }
  }
  if (s == ZOXQM_OK && wanted != instance->neighborBufferLimit) {
    const zoxqm_u32 old = instance->neighborBufferLimit;
    s = rewriteInstance(instance, instance->acceptAny, wanted);
    if (s != ZOXQM_OK) {
      // An unchanged limit does not get this far, so it costs no write. If the running state
      // refuses the new limit, the old one is written back, since the instance still works with
      // it.
      routerLog("Could not set per-neighbor buffer limit: %s.", zoxqmStatus_GetText(s));
    } else if (!routerIdle() && (s = applyNeighborLimit(instance, wanted)) != ZOXQM_OK) {
      (void)rewriteInstance(instance, instance->acceptAny, old);
    }
    if (s == ZOXQM_OK) {
      instance->neighborBufferLimit = wanted;
      if (wanted != 0)
        routerConfigLog("Per-neighbor backlog that causes disconnect is %u Kbytes.", wanted);
      else
        routerConfigLog("There is no per-neighbor backlog limit.");
    }
  }
  releaseInstance(__FILE__, __LINE__);
  return s;
}

// Defines a local network. The record is written and the network joined on a temporary slot,
// before any instance is entered; the finished slot is then copied into the instance. Until that
// copy, each failure goes through fail, which undoes both steps.
zoxqm_status addLocalNetwork(const char* router, const char* lan, const char* service,
                             const char* network, bool outside, zoxqm_u32 cost, bool borderDefaults,
                             char* buf, size_t size) {
  if (buf != nullptr && size != 0) buf[0] = '\0';
  if (!checkRouterName(lan, buf, size)) return ZOXQM_INVALID_ARG;
  if (!checkCost(cost, buf, size)) return ZOXQM_INVALID_ARG;
  RouterManager* m = routerManager();
  if (m == nullptr) return ZOXQM_NOT_FOUND;
  const char* routerName = router != nullptr ? router : "";
  zoxqm_u64 recordId = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    if (routerStoreOpen()) {
      Record r;
      r.text("inst", routerName);
      r.text("lan", lan);
      if (given(service)) r.text("serv", service);
      if (given(network)) r.text("net", network);
      r.u32("cost", cost);
      zoxqm_status s = r.s != ZOXQM_OK ? ZOXQM_NO_MEMORY : ZOXQM_OK;
      if (s == ZOXQM_OK) s = writeRouterRecord(r.m, kLocalNetworkRecordType, &recordId);
      if (s != ZOXQM_OK) {
        reportRouterError(buf, size, "Could not add local network '%s' to instance '%s': %s.", lan,
                          routerName, zoxqmStatus_GetText(s));
        return s;
      }
    }
  }
  PeerSlot made;
  made.lanName = lan;
  made.service = given(service) ? service : "";
  made.network = given(network) ? network : "";
  made.cost = cost;
  made.outsideDaemon = outside;
  zoxqm_ipport16 port = 0;
  zoxqm_status s = parseServiceSpec(service, &port);
  if (s != ZOXQM_OK && routerIdle()) {
    // Kept as given: the service is looked at when the daemon runs for real.
    s = ZOXQM_OK;
    port = 0;
  }
  made.servicePort = port;
  if (s == ZOXQM_OK && !routerIdle()) s = joinLocalNetwork(&made, outside);
  // Also called when the join itself failed, so leaveLocalNetwork has to cope with a slot that
  // joined nothing. A caller that has entered an instance releases it first.
  auto fail = [&](zoxqm_status status) {
    reportRouterError(buf, size, "Failure adding local '%s' to instance '%s': %s.", lan, routerName,
                      zoxqmStatus_GetText(status));
    deleteRouterRecord(recordId);
    if (!routerIdle()) leaveLocalNetwork(&made);
    return status;
  };
  if (s != ZOXQM_OK) return fail(s);
  RouterInstance* instance = nullptr;
  if (!acquireInstance(&instance, 0, routerName, buf, size, __FILE__, __LINE__))
    return fail(ZOXQM_NOT_FOUND);
  // A service port belongs to one local network in the whole process, so the manager's table is
  // asked, not just this instance. Port 0 is not compared: it is what idle mode uses for a service
  // it could not parse, and several networks may have it.
  if (findLocalSlot(instance, lan) != 0 || (port != 0 && m->portTable.count(port) != 0) ||
      brHasInterface(lan)) {
    releaseInstance(__FILE__, __LINE__);
    return fail(ZOXQM_ALREADY_EXISTS);
  }
  if (m->border != nullptr && instance == m->border->borderInstance) {
    // A border router's local network is slot 2 of an interface instance
    // of its own, entered for the rest of this call.
    RouterInstance* iface = brCreateInterface(lan);
    releaseInstance(__FILE__, __LINE__);
    instance = iface;
    if (!acquireInstance(&instance, 0, nullptr, buf, size, __FILE__, __LINE__))
      return fail(ZOXQM_NOT_FOUND);
  }
  char node[128];
  snprintf(node, sizeof node, "%08lX/%s", static_cast<unsigned long>(ntohl(gDaemon.hostAddress)),
           lan);
  const zoxqm_u32 index = allocateSlot(instance, true);
  PeerSlot& slot = instance->slots[index];
  // The assignment overwrites the whole slot, index included, so the index from allocateSlot is
  // saved and put back. What joinLocalNetwork left in the temporary slot comes along with the
  // copy.
  const zoxqm_u32 keep = slot.index;
  slot = made;
  slot.index = keep;
  slot.name = node;
  slot.state = kSlotConnected;
  slot.recordId = recordId;
  slot.incarnation = static_cast<zoxqm_f64>(static_cast<zoxqm_i64>(routerNow())) + 1;
  nameLocalSlot(instance, index, lan);
  instance->ownNames.push_back(node);
  // Both tables are filled before the network starts: servicePorts leads from the port to the
  // slot, the manager's table from the port to the instance. removeLocalSlot clears both again.
  if (port != 0) {
    instance->servicePorts[port] = index;
    bindServicePort(port, instance);
  }
  startLocalNetwork(instance, index);
  // The address of the daemon on that network (its interface there), not
  // that of the host's name, which is often a loopback address.
  const LocalNetwork* joined = localNetworkOf(instance, index);
  char address[32];
  in_addr a;
  a.s_addr =
      joined != nullptr && joined->daemonAddress != 0 ? joined->daemonAddress : gDaemon.hostAddress;
  inet_ntop(AF_INET, &a, address, sizeof address);
  routerConfigLog(
      "Local network %s defined. Interface: %s. Service %s port: %u, Service spec: %s, Network "
      "spec: %s. Link cost: %u.",
      lan, address, gPgmBuild ? "PGM" : "UDP", static_cast<unsigned>(ntohs(port)),
      made.service.c_str(), made.network.empty() ? "default" : made.network.c_str(), cost);
  releaseInstance(__FILE__, __LINE__);
  if (borderDefaults) addBorderDefaults(router, lan);
  return ZOXQM_OK;
}

// Removes a local network by name; a name that is not found still returns ZOXQM_OK. The network of
// a border router is not in the slots of the router itself, so it is looked for among the border
// interfaces as a second step.
zoxqm_status removeLocalNetwork(const char* router, const char* lan) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router != nullptr ? router : "", __FILE__, __LINE__))
    return ZOXQM_NOT_FOUND;
  const zoxqm_u32 index = lan != nullptr ? findLocalSlot(instance, lan) : 0;
  // A removal runs in steps and the slot stays taken meanwhile, so a second call must not start it
  // again.
  if (index != 0 && !instance->slots[index].pendingRemoval) {
    removeLocalSlot(instance, index);
    routerConfigLog("Local network %s removed.", lan);
  } else if (lan != nullptr && brIsLocalInterface(lan)) {
    (void)brRemoveInterface(lan);
    removePoliciesOf(lan);
    routerConfigLog("Local network %s removed.", lan);
  }
  releaseInstance(__FILE__, __LINE__);
  return ZOXQM_OK;
}

zoxqm_status addImportSubject(const char* router, const char* lan, const char* subject,
                              zoxqm_u32 weight, char* buf, size_t size) {
  return setLocalSubject(router, lan, subject, true, false, weight, buf, size);
}
zoxqm_status addExportSubject(const char* router, const char* lan, const char* subject, char* buf,
                              size_t size) {
  return setLocalSubject(router, lan, subject, false, false, 0, buf, size);
}
// The weight of 0 is fine here, because it is refused only when an import is added.
zoxqm_status removeImportSubject(const char* router, const char* lan, const char* subject) {
  return setLocalSubject(router, lan, subject, true, true, 0, nullptr, 0);
}
zoxqm_status removeExportSubject(const char* router, const char* lan, const char* subject) {
  return setLocalSubject(router, lan, subject, false, true, 0, nullptr, 0);
}

// Finds the local network and hands the change to changeLocalSubject. A network that is not found
// keeps index 0, which that function answers with ZOXQM_NOT_FOUND.
zoxqm_status setLocalSubject(const char* router, const char* lan, const char* subject, bool import,
                             bool remove, zoxqm_u32 weight, char* buf, size_t size) {
  if (buf != nullptr && size != 0) buf[0] = '\0';
  if (import && !remove && weight == 0) {
    reportRouterError(buf, size, "Subject import weight must be greater than 0.");
    return ZOXQM_INVALID_ARG;
  }
  RouterInstance* instance = nullptr;
  if (!acquireInstance(&instance, 0, router != nullptr ? router : "", buf, size, __FILE__,
                       __LINE__))
    return ZOXQM_NOT_FOUND;
  zoxqm_u32 index = lan != nullptr ? findLocalSlot(instance, lan) : 0;
  RouterInstance* target = instance;
  if (RouterInstance* iface = brLocalNetworkInstance(instance, lan);
      index == 0 && iface != nullptr) {
    target = iface;
    // addLocalNetwork puts the network of an interface instance in slot 2, so no search is needed.
    index = 2;
  }
  RouterManager* m = routerManager();
  // The change runs with the interface instance as the current one. The acquired instance has to
  // be put back before releaseInstance, which is not told which one to release.
  m->current = target;
  const zoxqm_status s = changeLocalSubject(target, index, subject, import, remove, weight);
  m->current = instance;
  if (s == ZOXQM_ALREADY_EXISTS)
    reportRouterError(buf, size, "Subject [%s] is already %s for local network %s.", subject,
                      import ? "imported" : "exported", lan);
  releaseInstance(__FILE__, __LINE__);
  return s;
}

// Adds or removes one import or export subject of a local network. In each direction the list
// holds the subjects and the map their positions, so that at[list[i]] == i; every change and every
// undo below has to keep that. Import weights are in a third table, by subject.
zoxqm_status changeLocalSubject(RouterInstance* instance, zoxqm_u32 index, const char* subject,
                                bool import, bool remove, zoxqm_u32 weight) {
  const char* lan = index < instance->slots.size() ? instance->slots[index].lanName.c_str() : "";
  zoxqm_u8 wire[256];
  zoxqm_status s = ZOXQM_OK;
  if (import && !remove && weight == 0) {
    routerLog("Subject import weight must be greater than 0.");
    return ZOXQM_INVALID_ARG;
  }
  if (index == 0 || index >= instance->slots.size() || !instance->localBits[index])
    return ZOXQM_NOT_FOUND;
  // The converted form in wire is not used further; the conversion only shows whether the subject
  // is well formed and fits.
  if (subject == nullptr ||
      _zoxqmSubject_InitFromString(wire, static_cast<zoxqm_i32>(sizeof wire), subject) < 0)
    return ZOXQM_INVALID_SUBJECT;
  PeerSlot& slot = instance->slots[index];
  // Only a warning: the entry is still added and stored.
  if (!remove && (strcmp(subject, "_QM") == 0 || strncmp(subject, "_QM.", 4) == 0))
    routerLog("Subject %s cannot be routed, this entry will have no effect.", subject);
  std::vector<std::string>& list = import ? slot.imports : slot.exports;
  std::unordered_map<std::string, size_t>& at = import ? slot.importAt : slot.exportAt;
  auto found = at.find(subject);
  // Removing an absent subject succeeds, so removals can be repeated. Adding a present one is
  // refused and leaves it as it was: importing again with another weight does not change the
  // weight.
  if (remove ? found == at.end() : found != at.end())
    return remove ? ZOXQM_OK : ZOXQM_ALREADY_EXISTS;
  // The change is made to the lists, written, and undone when the write
  // fails: nothing outside this entry sees the lists meanwhile, and the
  // engine and the peers hear of it only once it is stored.
  const size_t pos = remove ? found->second : list.size();
  zoxqm_u32 oldWeight = 0;
  if (remove) {
    // Kept for the undo, because the entry is erased below.
    if (import) oldWeight = slot.importWeights[subject];
    at.erase(found);
    // The last subject takes the place of the removed one, so nothing else moves. Removing A from
    // A, B, C gives C, B, and the map entry of C changes from 2 to 0. When the subject is the last
    // one already, the swap is not needed.
    if (pos + 1 != list.size()) {
      std::swap(list[pos], list.back());
      at[list[pos]] = pos;
    }
    list.pop_back();
    if (import) slot.importWeights.erase(subject);
  } else {
    list.push_back(subject);
    at[subject] = pos;
    if (import) slot.importWeights[subject] = weight;
  }
  if (routerStoreOpen()) {
    zoxqmMsg record = nullptr;
    // The record is built from the slot, so the lists must already contain the change at this
    // point.
    s = buildLocalNetworkRecord(instance->name.c_str(), slot, &record);
    zoxqm_u64 id = slot.recordId;
    if (s == ZOXQM_OK) s = writeRouterRecord(record, kLocalNetworkRecordType, &id);
    if (record != nullptr) zoxqmMsg_Destroy(record);
    if (s == ZOXQM_OK) slot.recordId = id;
    if (s != ZOXQM_OK) {
      if (remove) {
        // Runs the removal backwards: C, B becomes C, B, A and after the swap A, B, C, with C back
        // at 2 and A at 0. The order of the list is the same as before the call.
        list.push_back(subject);
        if (pos + 1 != list.size()) {
          std::swap(list[pos], list.back());
          at[list.back()] = list.size() - 1;
        }
        at[subject] = pos;
        if (import) slot.importWeights[subject] = oldWeight;
      } else {
        list.pop_back();
        at.erase(subject);
        if (import) slot.importWeights.erase(subject);
      }
      routerLog("Could not %s lan subject '%s'.", remove ? "remove" : "add",
                zoxqmStatus_GetText(s));
      return s;
    }
  }
  if (routerDebug(kRouterDebugSubjects))
    routerLog("%s subject %s for %s in lan %s.", remove ? "Removing" : "Adding", subject,
              import ? "import" : "export", lan);
  // Gets only the index, so it works from the lists as they now are; it must come after the change
  // and its write.
  if (!routerIdle()) applyLocalTopics(instance, index);
  if (!import)
    routerConfigLog("%s subject [%s] from local network %s.", remove ? "Stop exporting" : "Export",
                    subject, lan);
  else if (!remove)
    routerConfigLog("Import subject [%s] with weight %u for local network %s.", subject, weight,
                    lan);
  else
    routerConfigLog("Stop importing subject [%s] for local network %s.", subject, lan);
  return ZOXQM_OK;
}

// Allows or forbids forwarding of a subject from one interface to another, in that direction only.
// It works just for the border router's own instance; any other gets ZOXQM_NOT_PERMITTED.
// localOnly and recordId matter only when allowing.
zoxqm_status setBorderPolicy(const char* router, const char* from, const char* to,
                             const char* subject, bool allow, bool localOnly, zoxqm_u64 recordId,
                             char* buf, size_t size) {
  if (buf != nullptr && size != 0) buf[0] = '\0';
  if (from != nullptr && to != nullptr && strcmp(from, to) == 0) {
    reportRouterError(buf, size, "'From' and 'To' must be different.");
    return ZOXQM_INVALID_ARG;
  }
  RouterInstance* instance = nullptr;
  if (!acquireInstance(&instance, 0, router != nullptr ? router : "", buf, size, __FILE__,
                       __LINE__))
    return ZOXQM_NOT_FOUND;
  zoxqm_status s = ZOXQM_NOT_PERMITTED;
  BorderState* b = borderState();
  if (b == nullptr || b->borderInstance != instance)
    routerLog("%s", kBorderUnsupported);
  else if (allow)
    s = brAllowForwarding(from, to, subject, localOnly, recordId, buf, size);
  else
    s = brDisallowForwarding(from, to, subject, buf, size);
  releaseInstance(__FILE__, __LINE__);
  return s;
}

// Allows "_INBOX.>" between a new interface and each existing one. With A and B present and C new,
// four policies result: C to A, A to C, C to B and B to C. For a router that is not the border
// instance the list stays empty and nothing is set.
zoxqm_status addDefaultInboxPolicies(const char* router, const char* newInterface, char* buf,
                                     size_t size) {
  // Between the border router's interfaces only: every other configured
  // neighbour (with a name) and local network, both ways.
  std::vector<std::string> others;
  {
    // The names are copied while the instance is held and used after its release, since
    // setBorderPolicy enters the instance itself for each policy.
    RouterInstance* instance = nullptr;
    if (!acquireInstance(&instance, 0, router != nullptr ? router : "", buf, size, __FILE__,
                         __LINE__))
      return ZOXQM_NOT_FOUND;
    BorderState* b = borderState();
    if (b != nullptr && b->borderInstance == instance) {
      // The local networks live in their interface instances.
      for (const auto& e : b->interfaces)
        if (brIsLocalInterface(e.first.c_str()) && e.first.rfind("br:", 0) != 0)
          others.push_back(e.first);
      for (zoxqm_u32 k = 1; k < instance->slots.size(); ++k) {
        const PeerSlot& slot = instance->slots[k];
        if (slot.inUse && !instance->localBits[k] && slot.configured && !slot.anyName &&
            !slot.name.empty())
          others.push_back(slot.name);
      }
      // The new interface is usually in the list already; left there it would be paired with
      // itself, which setBorderPolicy refuses, and that error would end the loop below.
      others.erase(std::remove(others.begin(), others.end(), std::string(newInterface)),
                   others.end());
    }
    releaseInstance(__FILE__, __LINE__);
  }
  for (const std::string& other : others)
    for (const auto& [from, to] : {std::make_pair(std::string(newInterface), other),
                                   std::make_pair(other, std::string(newInterface))}) {
      const zoxqm_status s =
          setBorderPolicy(router, from.c_str(), to.c_str(), "_INBOX.>", true, false, 0, buf, size);
      // Policies that exist already are no error, so this can run again for the same interface.
      // Any other error stops at once, and the policies set until then remain.
      if (s != ZOXQM_OK && s != ZOXQM_ALREADY_EXISTS) return s;
    }
  return ZOXQM_OK;
}

zoxqm_status setLoggingFlags(zoxqm_u32 flags, char* buf, size_t size) {
  bool changed = false;
  const zoxqm_status s = changeAdminLoggingFlags(flags, &changed, buf, size);
  // The three lowest bits are logged by name: flags 5 is 1 + 4, so Connections and Subject Data
  // show On and Subject Interest Off. Setting the flags to what they already are logs nothing.
  if (s == ZOXQM_OK && changed)
    logConfigChange("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
                    onOff(flags, 1), onOff(flags, 2), onOff(flags, 4));
  return s;
}

zoxqm_u32 routerLoggingFlags() { return adminLoggingFlags(); }
