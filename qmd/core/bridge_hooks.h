// How the daemon core reaches the VTQ bridge. The core is linked into
// programs without a bridge, so it never calls bridge code directly: the
// bridge program installs this table before the library opens, and every
// call site asks for it. Without a table (every other build) each call is
// skipped after one pointer load.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct BridgeHooks {
  // Start-up, after the core's own steps and before the client listeners
  // open: ZOXQM_OK, or the status that ends the start.
  zoxqm_status (*start)();
  // A service (port, network order) was made active. Runs under the daemon
  // mutex and the service's lock; the bridge logs its own failures.
  void (*addService)(zoxqm_ipport16 port);
  // A message for the bridge: `subject` is its send subject in wire form,
  // `port` its service. With `inbox` it is a client's reply to a VTQ
  // request, which the daemon does not distribute itself. The message is
  // the caller's; the bridge takes its own reference when it keeps it.
  // Any thread; never blocks.
  void (*send)(zoxqmMsg message, const zoxqm_u8* subject, zoxqm_ipport16 port, bool inbox);
  // Shutdown, after the client listeners stopped and before the services
  // go: the bridge's threads end and its VTQ objects close.
  void (*stop)();
};

// Installs the table (kept by pointer; it must outlive the daemon), or
// removes it with NULL.
void installBridgeHooks(const BridgeHooks* hooks);
// The installed table, or NULL.
const BridgeHooks* bridgeHooks();
