// A session joins its service: the service and its networks are found or
// made from the session's texts, and the session becomes one of the
// service's clients and a sender of its send network.
#pragma once

#include <functional>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "zoxqm/status.h"

struct DaemonService;

// Called without the session or any service lock; the session has its
// client id and texts. ZOXQM_OK (the session is attached: servicePort, hostAddress,
// sendAddress, groups and service are set, each side holds a reference to
// the other), or the service layer's status. A session that ended meanwhile
// is left unattached and gives ZOXQM_DAEMON_NOT_CONNECTED.
ZOXQM_NODISCARD zoxqm_status attachClientService(ClientSession* session);
// Opens a service for the session (`open`: a service-layer opening that
// leaves *service locked with a reference) and lets `join` add the session
// to it, unlocked and with a reference of its own. The service's last
// other session may end in between and shut it down: `join` then gives
// ZOXQM_DAEMON_NOT_FOUND and the service is opened again, a few times.
// The opening's failure comes back with *service NULL; else the join's
// status, with *service the service joined (or last tried) and a reference
// for the caller. No lock held.
using ServiceOpener = std::function<zoxqm_status(DaemonService** service)>;
using ServiceJoiner = std::function<zoxqm_status(DaemonService* service)>;
ZOXQM_NODISCARD zoxqm_status openAndJoinService(ClientSession* session, const ServiceOpener& open,
                                                const ServiceJoiner& join, DaemonService** service);
// What a test does between a session's opening of its service and its
// join (an attach or a move), where another session of the service may
// end (NULL: nothing).
typedef void (*ServiceOpenedObserver)(DaemonService* service, ClientSession* session);
void setServiceOpenedObserver(ServiceOpenedObserver observer);
// The second half, given the service found (not locked; the caller holds a
// reference): takes the session in. Same statuses.
ZOXQM_NODISCARD zoxqm_status attachClientToService(DaemonService* service, ClientSession* session);
// A service destroyed under its sessions (installed as the service layer's
// DetachServiceClientsFn): each session of the ids still attached to it
// loses its subscriptions and the service, and stays on without one (what
// it publishes or subscribes is dropped). No daemon, service or session
// lock held.
void detachServiceClients(DaemonService* service, const std::vector<zoxqm_u32>& clientIds);
