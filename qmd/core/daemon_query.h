// Daemon queries: messages that other daemons (and the routing daemon)
// send to a service's daemon inbox "_INBOX.<hex address>.DAEMON", answered
// with one reply point-to-point to the querying daemon (forms in
// docs/protocols.md), and "status", which asks every daemon on the service
// for its HOST.STATUS.
//
// The clients and their subject interest belong to the client sessions,
// which describe them through a QueryDirectory; without one a service has
// no sessions and no subscriptions to report.
#pragma once

#include <stddef.h>

#include "zoxqm/id.h"
#include "zoxqm/types.h"

struct DaemonService;
struct DaemonNetwork;

// A client of a service as the queries see it.
struct QueryClient {
  zoxqm_u32 clientId;
  const char* sessionId;  // "" when it has none
  int linkMajor;          // major version of its link protocol
  bool hidden;            // its subscriptions are never reported
  const char* user;
};

typedef void (*QueryClientVisit)(const QueryClient& client, void* closure);
typedef void (*QueryInterestVisit)(const char* subject, const zoxqm_u32* clientIds, size_t count,
                                   void* closure);

struct QueryDirectory {
  // Every client attached to the service; called with the service locked.
  void (*forEachClient)(DaemonService* service, QueryClientVisit visit, void* closure);
  // Every subject of the network's subject-interest tree with the clients
  // interested in it; called with the service locked.
  void (*forEachInterest)(DaemonNetwork* network, QueryInterestVisit visit, void* closure);
};

// Installs the client sessions' directory (a copy); NULL removes it.
void installQueryDirectory(const QueryDirectory* directory);

// A message delivered on the service's daemon inbox: "get" with "what" is
// answered, "status" publishes HOST.STATUS with "slct", other ops are
// ignored. Called without locks.
void handleDaemonQuery(DaemonService* service, zoxqmMsg message);
// The reply of a "get" ("sessions", "subscriptions", "host-list"): none
// when the reply subject does not name a daemon, the query is bad or the
// reply cannot be made ("unable to send session list: %s."). Service locked
// once.
void answerDaemonQuery(DaemonService* service, const char* what, zoxqmMsg message);
