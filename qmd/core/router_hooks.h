// How the daemon core reaches the router manager. The core is linked into
// programs without a router, so it never calls router code directly: the
// routing programs install this table before the library opens, as the
// multicast module is installed, and every call site asks for it. Without a
// table (the plain builds) each call is skipped.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct RouterHooks {
  // Start-up, after the client listeners: the manager and the replay of its
  // store records. ZOXQM_OK or the first failing status.
  zoxqm_status (*init)();
  // Shutdown's first step: closes the store and removes every instance.
  void (*shutdown)();
  // Release: the manager's tables and lock.
  void (*free)();
  // On the distributing thread, after a batch of the service port (network
  // order) was delivered to the local clients.
  void (*drainPortQueue)(zoxqm_ipport16 port);
  // A host advisory that arrived point to point on the port. The message is
  // the caller's: the router reads it and never keeps it.
  void (*forwardServiceMessage)(zoxqmMsg message, zoxqm_ipport16 port);
  // What the neighbour links hold queued, for the memory dump.
  void (*neighborBacklogTotals)(zoxqm_u32* buffers, zoxqm_u64* messages, zoxqm_u64* bytes);
};

// Installs the table (kept by pointer; it must outlive the daemon), or
// removes it with NULL.
void installRouterHooks(const RouterHooks* hooks);
// The installed table, or NULL.
const RouterHooks* routerHooks();

// Hands a point-to-point host advisory of the port to the router: a copy
// goes to the timer queue and reaches forwardServiceMessage there, off the
// distributing thread; the copy is destroyed after the call. Nothing
// without a table.
void forwardHostMessageToRouter(zoxqmMsg message, zoxqm_ipport16 port);
