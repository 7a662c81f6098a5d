// The guard's decisions as plain functions of what they read, shared by
// the daemons' administration (admin_access.h) and the cache's pages, and
// driven by tests as tables. Nothing here reads a daemon's or a program's
// settings: the caller passes them in.
#pragma once

#include <stddef.h>

#include <string>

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
