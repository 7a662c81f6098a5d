// The daemon's status pages: services, groups, clients, hosts,
// subscriptions, the daemon manager's maps, the current log and the
// copyright notice. Each reads its copy of the daemon's records through
// AdminDaemonInfo::statusReads, then renders and sends with no daemon lock
// held.
#pragma once

#include <string>
#include <vector>

#include "qmd/admin/admin_status_reads.h"
#include "zoxqm/id.h"

void onServicesPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onServiceDetailPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onGroupDetailPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onHostsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onClientsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onClientDetailPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onSubsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onSubjectMapsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onPortMapPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onSubjectMapDetailPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onCurrentLogPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onCopyrightPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// "current_log" as the pages that write to the log answer.
void adminAnswerCurrentLog(zoxqmMsg request);

// The alert lines of service_detail, newest first (the alerts come so),
// those younger than 300 s at `now` in bold; "<center>none</center>"
// without alerts.
std::string adminAlertLines(const std::vector<AdminAlert>& alerts, zoxqm_i64 now);
// One line of the subscription list: 20 blanks, the number (none for 0)
// padded with "&nbsp;" to a common width, the escaped subject, bold when
// asked.
std::string adminSubjectLine(const std::string& subject, zoxqm_u32 number, bool bold);
// "%02d:%02d:%02d" from the start time to now; zero for an unknown start
// or one in the future.
std::string adminUptime(zoxqm_i32 startTime, zoxqm_i64 now);
// The recent log text (ring bytes and the position of the oldest byte) in
// order, NUL bytes of a ring not yet full left out.
std::string adminRecentLogText(const char* ring, size_t size, size_t head);
