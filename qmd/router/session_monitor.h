// The local session monitor of a local network: what the daemons of the
// local network tell the router about their sessions and listens
// (session_tables.h holds the tables). The local networks hand it their
// advisories and the replies to its queries. All run inside an entry of
// the router manager.
#pragma once

#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

class SessionTables;

// The monitor of a new local network (its own daemon is resynchronised at
// once), and its end (nothing reported).
void smInit(RouterInstance* instance, zoxqm_u32 slot);
void smStop(RouterInstance* instance, zoxqm_u32 slot);
// A daemon of the local network restarted, or a host lost data (address
// in network order; the advisory's "cid", host order, 0 without one:
// under -reuse-port it tells the daemons of one host apart).
void smDaemonRestarted(RouterInstance* instance, zoxqm_u32 slot, zoxqm_ipaddr32 host,
                       zoxqm_u16 cid);
void smDataLoss(RouterInstance* instance, zoxqm_u32 slot, zoxqm_ipaddr32 host, zoxqm_u16 cid);
// LISTEN, SESSION and HOST advisories, and replies to the monitor's queries
// (subjects starting "_INBOX.").
void smAdvisory(RouterInstance* instance, zoxqm_u32 slot, const char* subject, zoxqmMsg message);
// The tables of a local network's monitor (NULL when it has none): which
// subjects its sessions want.
const SessionTables* smTables(RouterInstance* instance, zoxqm_u32 slot);
// The same tables for the administration's subscription page, which keeps
// its position in them between requests.
SessionTables* smPageTables(RouterInstance* instance, zoxqm_u32 slot);

// Where the monitor reports that a local network started or stopped
// wanting a subject (subscription propagation; tests record it).
typedef void (*LocalInterestSink)(RouterInstance* instance, zoxqm_u32 slot, const char* subject,
                                  bool wanted);
void setLocalInterestSink(LocalInterestSink sink);
// Tests: sees every daemon query the monitor sends.
typedef void (*MonitorQueryObserver)(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg query);
void setMonitorQueryObserver(MonitorQueryObserver observer);
