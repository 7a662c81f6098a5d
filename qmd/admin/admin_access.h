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

#include "qmd/admin/http_admin.h"
#include "zoxqm/id.h"
#include "zoxqm/types.h"

enum class AdminPageKind {
  kStatus,         // served over HTTP, no log-in
  kStatusLogin,    // content of a status page, but behind the log-in
  kConfiguration,  // served over HTTPS behind the log-in
};

// What the guard knows of the daemon.
struct AdminGuardRules {
  bool administratorsInBuild = false;  // secure and routing builds
  bool httpOnly = false;               // -http-only, or no HTTPS listener
  bool httpsOnly = false;              // -https-only, or no HTTP listener
};
AdminGuardRules adminGuardRules();

enum class AdminRedirect { kNone, kToHttps, kToHttp, kServerError };
AdminRedirect adminRedirectFor(const AdminGuardRules& rules, AdminPageKind kind, bool overSsl,
                               bool isPost);

// NULL lets the request through, else the sentence that says why not.
// `hostIsThisHost` is adminHostIsThisHost of the request's "host".
const char* adminPeerRefusal(const AdminGuardRules& rules, bool administratorsExist,
                             zoxqm_ipaddr32 peer, bool hostIsThisHost);
// A "host" header (with or without its port) that names this host: a
// loopback address, "localhost", or one of the announced names.
bool adminHostIsThisHost(const char* host, const char* const* announced, size_t count);
// True when a request that changes state may go on: without "origin" and
// "referer"; else when the origin (of the referer's URL) is
// `scheme`://`host` or the origin of one of the announced URLs.
bool adminOriginAllowed(const char* origin, const char* referer, const char* scheme,
                        const char* host, const char* const* announcedUrls, size_t count);

// A "host" header fit to be put into a URL: [A-Za-z0-9.:[]-]{1,63}.
bool adminHostHeaderUsable(const char* host);

// "scheme://host:port/" for a page of this daemon, named as the client
// named it: the host of its usable "host" header (the name or address it
// reached the daemon by, which its own host name may not be from another
// host) with the port of the wanted scheme, or, when that scheme is the
// one the request came by, the header as it is. Ports in host order.
// Empty when the header is unusable, or the wanted scheme has no port and
// is not the request's.
std::string adminBaseUrl(const char* host, bool requestHttps, bool wantHttps,
                         zoxqm_ipport16 httpPort, zoxqm_ipport16 httpsPort);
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
