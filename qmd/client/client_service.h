// A session joins its service: the service and its networks are found or
// made from the session's texts, and the session becomes one of the
// service's clients and a sender of its send network.
#pragma once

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
// What a test does between a session's opening of its service and its
// attach, where another session of the service may end (NULL: nothing).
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
