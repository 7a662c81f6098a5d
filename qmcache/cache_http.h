// The cache's administration pages: one HTTP engine (qmd/admin) with an
// HTTP and an HTTPS listener, its pages registered on the default queue,
// which the main thread dispatches.
//
// Access (the daemons' rules, admin_rules.h): configuration pages belong
// on HTTPS and status pages on HTTP (a redirect), and a form posted over
// the wrong scheme gets "Not Found". Configuration and action pages take
// loopback peers only while no administrator is stored (or without HTTPS),
// refuse a POST from another site, and once an administrator is stored
// ask for a Basic log-in that is verified against the stored hash (a
// verified header is remembered for a minute, until the administrator
// changes). A state change needs a POST.
#pragma once

#include <stddef.h>

#include <string>

#include "libqm/platform/qm_attr.h"
#include "qmd/admin/http_admin.h"
#include "zoxqm/status.h"

struct CacheHttpOptions {
  const char* http = nullptr;   // -http (nullptr: "7581", which may fall back)
  const char* https = nullptr;  // -https (nullptr: a port the system chooses)
  bool httpOnly = false;
  bool httpsOnly = false;
};

// Starts the server and its pages, logging "Http interface - %s" and
// "Https interface - %s". On failure nothing is left running and errBuf
// holds the text for "Unable to create http admin interface".
ZOXQM_NODISCARD zoxqm_status cacheStartHttpAdmin(const CacheHttpOptions& options, char* errBuf,
                                                 size_t size);
void cacheStopHttpAdmin();
// "http://host:port/" of the HTTP listener; empty without one.
std::string cacheHttpUrl();
// "https://host:port/" of the HTTPS listener; empty without one.
std::string cacheHttpsUrl();

// Forgets the remembered log-in (the administrator changed).
void cacheForgetVerifiedLogin();
// True when `authorization` ("Basic <base64>") carries the stored
// administrator's credential; always false without one (tests call it).
bool cacheLoginMatches(const char* authorization);

// The page helpers.
void cacheSendPage(HttpRequest* request, const std::string& body, const char* subtitle);
void cacheSendSimplePage(HttpRequest* request, const std::string& body, const char* subtitle);
void cacheSendStatusError(HttpRequest* request, zoxqm_status status, const char* description);
void cacheSendOk(HttpRequest* request, const char* text);
void cacheSendRedirect(HttpRequest* request, const char* page);
