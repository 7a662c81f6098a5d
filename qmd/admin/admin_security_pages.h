// The pages of the administrators' log-in: the administrator form on
// "daemon_parameters", the form's target "security-configure" (add, change
// the password of, or delete an administrator) and "logout". Page thread
// only; the pages of the secure and routing builds.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

ZOXQM_NODISCARD zoxqm_status adminSecurityPagesCreate();
void adminSecurityPagesFree();

void onDaemonParametersPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onSecurityConfigurePage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onLogoutPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// "daemon_parameters" as the pages that change its settings answer: the
// administrator form and, in the routing builds, the logging switches.
void adminAnswerDaemonParameters(zoxqmMsg request);

// The "Security Information Updated!" box the pages show once the
// administrators changed.
extern const char kAdminSecurityUpdatedBox[];

// The user field's check: NULL when the name may be an administrator's,
// else the text that says why not.
const char* adminUserNameProblem(const char* user);
