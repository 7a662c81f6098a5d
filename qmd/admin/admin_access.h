// The one guard every configuration page (and every status page that needs
// a log-in) calls first. In order: the redirect check (configuration pages
// belong on HTTPS, status pages on HTTP), then, for pages that need a
// log-in, the peer rule, the origin rule and the Basic log-in.
//
// Peer rule: builds without administrators, builds with administrators
// while none is set, and those builds without HTTPS (-http-only) take such
// pages from loopback peers (127.0.0.0/8) only; while a page goes through
// without a log-in, its "host" header must also name this host (loopback,
// "localhost" or an announced host name), which stops DNS rebinding.
// Origin rule: a POST, or a GET that changes state, whose "origin" (else
// "referer") is not this request's own origin nor that of an announced URL
// is refused; requests with neither header pass.
//
// The decisions are plain functions of what they read, so tests can drive
// them as tables; adminGuard applies them to a request on the page thread.
#pragma once

#include <stddef.h>

#include <string>

#include "qmd/admin/admin_rules.h"
#include "qmd/admin/http_admin.h"
#include "zoxqm/id.h"
#include "zoxqm/types.h"

AdminGuardRules adminGuardRules();

// The same for a request of the administration (its "host" header and
// whether it came by HTTPS); empty without them.
std::string adminRequestBaseUrl(HttpRequest* request, bool wantHttps);

// The guard: 0 lets the page go on; non-zero when it answered the request
// itself (redirect, 401 demand, User Error or Server Error page).
// `changesState` marks GET pages that change state (the origin rule).
int adminGuard(zoxqmEvent event, HttpRequest* request, const char* pageName, AdminPageKind kind,
               bool changesState = false);

// The guard's two halves: the redirect check, and the peer rule, origin
// rule and log-in of the pages behind the log-in.
int adminGuardRedirect(HttpRequest* request, const char* pageName, AdminPageKind kind);
int adminGuardAccess(HttpRequest* request, AdminPageKind kind, bool changesState);

// Answers with a page that sends the browser to `target` (with its
// session arguments) on HTTPS (`toHttps`) or HTTP.
void sendAdminRedirect(HttpRequest* request, const char* target, bool toHttps);
