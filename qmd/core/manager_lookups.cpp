// The daemon manager's look-ups as the daemon core holds them.
#include "qmd/core/manager_lookups.h"

#include <mutex>

namespace {

std::mutex gLookupsMutex;            // a leaf
// Guarded only while the table is copied in or out. No look-up runs under the mutex, so a look-up
// may take its own locks or call back into these functions.
DaemonManagerLookups gLookups = {};  // under gLookupsMutex

}  // namespace

void installDaemonManagerLookups(const DaemonManagerLookups* l) {
  std::lock_guard<std::mutex> hold(gLookupsMutex);
  gLookups = l != nullptr ? *l : DaemonManagerLookups{};
}

// Returning by value lets callers test and call the same pointer even if another thread swaps the
// table in between. A copy taken before a removal can still be called after it, so the functions
// must stay callable.
DaemonManagerLookups daemonManagerLookups() {
  std::lock_guard<std::mutex> hold(gLookupsMutex);
  return gLookups;
}

bool isManagedPort(zoxqm_ipport16 port) {
  const DaemonManagerLookups l = daemonManagerLookups();
  return l.isManagedService != nullptr && l.isManagedService(port);
}

bool managedSystemEntry(zoxqm_ipport16 port, ManagedEntry* entry) {
  const DaemonManagerLookups l = daemonManagerLookups();
  // Without a look-up, `*entry` is left untouched, so callers must check the result before reading
  // it.
  return l.systemEntry != nullptr && l.systemEntry(port, entry);
}

bool managedMapReliability(zoxqm_ipport16 port, zoxqm_f64* seconds) {
  const DaemonManagerLookups l = daemonManagerLookups();
  return l.mapReliability != nullptr && l.mapReliability(port, seconds);
}

bool managedPortMap(zoxqm_ipport16 port, zoxqm_ipport16* mapped) {
  const DaemonManagerLookups l = daemonManagerLookups();
  return l.lookupPortMap != nullptr && l.lookupPortMap(port, mapped);
}

void reportManagerIncident(zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count) {
  const DaemonManagerLookups l = daemonManagerLookups();
  // With no look-up installed the count is dropped, not kept for a later install.
  if (l.reportIncident != nullptr) l.reportIncident(port, type, count);
}

void copyHostStatusToManager(zoxqmMsg message) {
  const DaemonManagerLookups l = daemonManagerLookups();
  if (l.hostStatus != nullptr) l.hostStatus(message);
}
