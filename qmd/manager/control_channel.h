// The managed daemon's side of its conversation with the daemon manager:
// the control channel (an in-process network transport of the daemon on
// the -qmdm service), the protocol thread and its state machine, the
// timers, the maps the manager sends, incidents and exceptions.
//
// Lock order: the daemon mutex, the services and sessions, then the
// manager's state lock (a leaf for everyone else). The protocol thread
// never holds the state lock while it calls into the daemon; timers copy
// what they need under it and send without it; the protocol thread and the
// control dispatcher are joined with no lock held.
#pragma once

#include <string>

#include "libqm/platform/derror.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/manager/subject_map.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Start-up with -qmdm (after the client listeners): ZOXQM_OK, or the
// failure's status with "control-channel creation failed [%s]." logged.
ZOXQM_NODISCARD zoxqm_status createControlChannel();
// Shutdown: the closing notice to the manager, the protocol thread, the
// timers and the control transport. Safe when nothing was made.
void destroyControlChannel();
// Release: maps, lists, timers and texts freed, defaults back.
void qmdmResetState();

// What the administration shows: the manager's name and URL as it sent
// them (empty when it did not) and the control channel as
// "port:service;network" (empty while there is no control service). Takes
// the state lock only.
void qmdmPageDetails(std::string* name, std::string* url, std::string* control);
// What the status pages show of the maps: the current subject maps (the
// maps are never changed once made, so the copy shares them) and the port
// map, copied under the state lock. Empty while the manager is unknown.
void qmdmPageMaps(SubjectMapSet* maps, PortMap* portMap);

// Sends `format` as an exception (pmc 7 ut 4, code `code`) to `replySubject`
// and logs it as a warning.
void qmdmSendException(zoxqm_u8 code, const std::string& replySubject, const char* format, ...)
    ZOXQM_PRINTF(3, 4);
// Counts an incident (only while managed).
void qmdmReportIncident(zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count);

// The seam of the GO phase: every awaited GO message is in (or its timer
// ran out); the protocol thread then finishes the update.
void qmdmQueueMoveDone();

// What tests read: the protocol thread's state, the current subject-map
// version of a port (0: none) and the port-map version.
int qmdmCurrentState();
zoxqm_u32 qmdmMapVersion(zoxqm_ipport16 port);
zoxqm_u32 qmdmPortMapVersion();
