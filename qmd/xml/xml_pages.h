// The configuration document in the administration: "xml_config" shows
// the current document in an editable text area, "xml_config_set" applies
// the posted field "xml_config". Both are configuration pages behind the
// administration's guard (HTTPS, the peer and origin rules, the log-in).
//
// The SSL builds' start installs xmlConfigAdminParts() with
// setAdminSslParts: the certificate holder's parts, plus these pages.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "qmd/admin/http_admin.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

// The library's set-up, the program's template and its blocks: the
// security block always, the secure-daemon block with `secureDaemon`.
// Start-up, before the administration starts.
void xmlConfigStart(bool secureDaemon);
// The blocks forgotten and the library cleaned up (after the page thread
// ended).
void xmlConfigStop();

const AdminSslParts* xmlConfigAdminParts();

ZOXQM_NODISCARD zoxqm_status xmlConfigRegisterPages(zoxqm_u16 serverPort, zoxqmQueue queue);
void xmlConfigFreePages();

// The pages' handlers, as registered.
void onXmlConfigPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onXmlConfigSetPage(zoxqmEvent event, zoxqmMsg request, void* closure);
