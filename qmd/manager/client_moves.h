// Moving the clients that are already connected when the daemon manager's
// maps change. An update is applied first: each affected client listens on
// its new networks as well as on its old ones. The commit then takes it off
// the old networks, marks it mapped or unmapped and tells it so; a rollback
// takes back what the apply added. A client whose own network text cannot
// be served without the map is defunct: it is told so and disconnected at
// the commit.
//
// Everything here runs on the manager's protocol thread with no lock held:
// each step takes the daemon's locks in their order (daemon mutex, service,
// session, network) and never the manager's state lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/manager/subject_map.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct ClientSession;
struct DaemonService;
struct DaemonNetwork;

// A session's update state (ClientSession::updateState).
constexpr zoxqm_u8 kUpdateIdle = 0;
constexpr zoxqm_u8 kUpdateDefunct = 1;
constexpr zoxqm_u8 kUpdateToMapped = 2;
constexpr zoxqm_u8 kUpdateToUnmapped = 3;
constexpr zoxqm_u8 kUpdateLeftMapped = 5;  // off the old networks, going mapped
constexpr zoxqm_u8 kUpdateLeftUnmapped = 6;
constexpr zoxqm_u8 kUpdateMapped = 8;  // committed
constexpr zoxqm_u8 kUpdateUnmapped = 9;

// A subscription the apply added: the network (one reference) and the
// subject (wire form).
struct AddedInterest {
  DaemonNetwork* network;
  std::string subject;
};

// One client an update moves.
struct UpdateRecord {
  int kind = 0;  // 0 none (defunct), 2 to mapped networks, 3 to unmapped networks
  SubjectMapRef newMap, oldMap;
  ClientSession* client = nullptr;   // one reference
  DaemonService* service = nullptr;  // one reference; the service moved to
  // A port map's move: the service the client leaves (one reference), which
  // the client already belongs to as well as `service` until the commit.
  DaemonService* from = nullptr;
  bool wasMapped = false;
  // The client's subjects (wire form) with their counts, as they were.
  std::vector<std::pair<std::string, zoxqm_u32>> subjects;
  std::vector<AddedInterest> added;
};
using AffectedClients = std::vector<UpdateRecord>;

// Applies `newMap` (NULL or version 0: the port goes unmapped) to the
// active, idle clients of the port's service, whose map so far is `oldMap`
// (NULL: none). Each gets a record in *affected, also when the apply fails
// part way (the caller then rolls back). ZOXQM_OK, or the first failure.
ZOXQM_NODISCARD zoxqm_status qmdmApplySubjectMap(zoxqm_ipport16 port, const SubjectMapRef& newMap,
                                                 const SubjectMapRef& oldMap,
                                                 AffectedClients* affected);
// Applies a port map to the active, idle clients of every service: a client
// whose asked port the map sends elsewhere (or no longer sends where it is)
// joins the service of the new port: by the new port's subject map in
// `maps` when there is one, else with its own network text (a conflict
// makes it defunct); `source` holds the maps it leaves. Its subscriptions, "_INBOX" ones on the new
// port's point-to-point network, are added there; the commit moves it.
ZOXQM_NODISCARD zoxqm_status qmdmApplyPortMap(const PortMap& ports, const SubjectMapSet& maps,
                                              const SubjectMapSet& source,
                                              AffectedClients* affected);
// The commit: every moved client leaves its old networks, takes its new
// state and hears of it; defunct clients are told and disconnected. The
// records are released. ZOXQM_OK, or the failure that left the records in
// place for rollbackUpdate.
ZOXQM_NODISCARD zoxqm_status finalizeUpdate(AffectedClients* affected);
// Takes back what a failed apply added (a failure logs "could not rollback
// port map update: %s." and the others go on), then releases the records.
void qmdmRollbackClients(AffectedClients* affected);
// Undoes the apply (and a commit that stopped part way) of every record,
// by the client's state, then releases the records.
void rollbackUpdate(AffectedClients* affected);
// Releases the records without touching the clients.
void releaseUpdateRecords(AffectedClients* affected);

// A network of the manager's groups that nobody listens on any more
// lingers (the service's own networks stay). No lock held.
void lingerWhenEmpty(DaemonService* service, DaemonNetwork* network);

// CLIENT.MANAGED, CLIENT.UNMANAGED (INFO) or CLIENT.DEFUNCT (ERROR) by the
// session's update state, to that session alone; nothing in other states.
// Session locked by the caller.
void qmdmSendTransitionAdvisory(ClientSession* session);
