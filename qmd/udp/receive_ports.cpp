// The receive side of the UDP port layer: one listener per service port,
// with its memberships and receive thread.
#include "qmd/udp/receive_ports.h"

#include <mutex>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "qmd/process/options.h"
#include "qmd/udp/send_sockets.h"
#include "qmd/udp/udp_port_tables.h"
#include "zoxqm/status.h"

// Keeps a table with one listener per service port, shared by its networks through a count and
// looked up or changed under the port table's lock. The settings have to be filled in before the
// first start, since a new listener is handed their address. A start either raises the count of
// the listener it finds or makes one and requests its thread; group joins and leaves then work on
// that listener's memberships. The last release takes the listener out of the table before
// stopping its thread.
std::atomic<bool> gSocketsEnabled{true};

Ports& ports() {
  static Ports p;
  return p;
}

// With the port table locked.
void startThreadLocked(PortListener* l) {
  const zoxqm_status s = startReceiveThread(l);
  if (s != ZOXQM_OK)
    _zoxqm_derror("error creating new receive thread: %s.", zoxqmStatus_GetText(s));
}

namespace {

// Call with the port table locked, and use the result only while it stays locked:
// releasePortListener can free the listener afterwards. A miss adds no entry to the table.
PortListener* findListener(zoxqm_ipport16 port) {
  auto it = ports().listeners.find(port);
  return it != ports().listeners.end() ? it->second : nullptr;
}

}  // namespace

void configureUdpPorts() {
  Ports& p = ports();
  std::lock_guard<std::mutex> hold(p.lock);
  const DaemonOptions& o = gDaemonOptions;
  ReceiveSettings& s = p.settings;
  s.socketOptions.reusePort = o.reusePort != 0;
  s.socketOptions.ipMulticastAll = o.ipMulticastAll;
  s.socketOptions.ttl = static_cast<int>(o.udpTtl);
  s.socketOptions.traceOptionFailures = anyDebugBit();
  s.traceUdp = debugBit(kDebugUdpPackets);
  s.ownSendPort = o.reusePort != 0 ? sendSocketPort : nullptr;
  // The memberships are changed under the port table's lock, so code that sees only the settings
  // gets that same lock through this pointer.
  s.membershipLock = &p.lock;
  {
    std::lock_guard<std::mutex> loss(p.loss.lock);
    p.loss.percent = o.simulatedLoss;
    p.loss.lostSeconds = o.lostSeconds;
    // Both flags are cleared so that configuring again does not carry on a loss period from
    // earlier settings.
    p.loss.armed = false;
    p.loss.inLossPeriod = false;
  }
  {
    std::lock_guard<std::mutex> blackout(p.blackout.lock);
    p.blackout.start = o.startBlackout;
  }
  // A zero option leaves a null pointer here, and likewise for the blackout below.
  s.loss = o.simulatedLoss != 0 ? &p.loss : nullptr;
  s.blackout = o.startBlackout != 0 ? &p.blackout : nullptr;
  s.reliability = o.reliability;
  zoxqm_f64 now = 0;
  (void)_zoxqm_GetMonotonicTime(&now);
  s.startTime = now;
}

ReceiveSettings& udpPortSettings() { return ports().settings; }
PacketLoss& udpPortLoss() { return ports().loss; }
StartBlackout& udpPortBlackout() { return ports().blackout; }

zoxqm_status startPortListener(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress) {
  if (!gSocketsEnabled.load()) return ZOXQM_OK;
  Ports& p = ports();
  std::lock_guard<std::mutex> hold(p.lock);
  if (PortListener* l = findListener(port)) {
    // The refusal comes before the count is raised, so a refused caller holds no share and must
    // not release one.
    if (l->interfaceAddress != interfaceAddress) return ZOXQM_INIT_FAILURE;
    ++l->networkCount;
    return ZOXQM_OK;
  }
  PortListener* l = newPortListener(port, interfaceAddress, &p.settings);
  if (l == nullptr) {
    _zoxqm_derror("unable to start network listen: %s.", zoxqmStatus_GetText(ZOXQM_INIT_FAILURE));
    return ZOXQM_INIT_FAILURE;
  }
  // Entered before the thread is requested and under the same lock, so a release always finds the
  // listener together with its pending request.
  p.listeners[port] = l;
  startRaisedLocked(p.requests, l, startThreadLocked);
  return ZOXQM_OK;
}

void releasePortListener(zoxqm_ipport16 port) {
  Ports& p = ports();
  PortListener* l;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    l = findListener(port);
    // With a count of 2 the release leaves 1 and returns; with 1 it reaches 0 and goes on to the
    // teardown. An unknown port, as after a start with sockets disabled, is ignored.
    if (l == nullptr || --l->networkCount > 0) return;
    p.listeners.erase(port);
    // A request left in the queue would make the priority listener start a thread on a freed
    // listener.
    forgetRequestLocked(p.requests, l);
  }
  // Out of the table, the listener is this caller's alone; its thread is
  // stopped with no lock held.
  stopReceiveThread(l);
  // Freed only after the stop, as the receive thread works on this listener.
  freePortListener(l);
}

zoxqm_status joinGroup(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 group) {
  if (!gSocketsEnabled.load()) return ZOXQM_OK;
  std::lock_guard<std::mutex> hold(ports().lock);
  PortListener* l = findListener(port);
  if (l == nullptr) return ZOXQM_INIT_FAILURE;
  return addMembership(l->memberships, l->socket.load(), interfaceAddress, group);
}

zoxqm_status dropMembership(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                            zoxqm_ipaddr32 group) {
  if (!gSocketsEnabled.load()) return ZOXQM_OK;
  std::lock_guard<std::mutex> hold(ports().lock);
  PortListener* l = findListener(port);
  if (l == nullptr) return ZOXQM_INIT_FAILURE;
  return leaveMembership(l->memberships, l->socket.load(), interfaceAddress, group);
}

void setUdpSocketsEnabled(bool enabled) { gSocketsEnabled.store(enabled); }

zoxqm_u32 portMembershipCount(zoxqm_ipport16 port, zoxqm_ipaddr32 group) {
  std::lock_guard<std::mutex> hold(ports().lock);
  PortListener* l = findListener(port);
  // 0 can mean either no listener or no users of the group; hasPortListener tells them apart.
  return l != nullptr ? membershipCount(l->memberships, group) : 0;
}

bool hasPortListener(zoxqm_ipport16 port) {
  std::lock_guard<std::mutex> hold(ports().lock);
  return findListener(port) != nullptr;
}

zoxqm_ipport16 boundPort(zoxqm_ipport16 port) {
  std::lock_guard<std::mutex> hold(ports().lock);
  PortListener* l = findListener(port);
  return l != nullptr ? l->port : 0;
}

bool closePortSocketForTesting(zoxqm_ipport16 port) {
  std::lock_guard<std::mutex> hold(ports().lock);
  PortListener* l = findListener(port);
  // The lock is held through the close, so the listener cannot be released and freed in between.
  if (l == nullptr || !l->running.load()) return false;
  closeSocketForTesting(l);
  return true;
}
