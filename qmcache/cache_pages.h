// The cache's pages (cache_pages.cpp) and the guard they call first
// (cache_http.cpp).
#pragma once

#include <string>

#include "qmd/admin/http_admin.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

enum class CachePageKind {
  kStatus,         // served over HTTP, no log-in
  kConfiguration,  // a form or view behind the log-in, served over HTTPS
  kAction,         // takes a form behind the log-in: HTTPS only (or -http-only)
};

// Non-zero when the request was answered (redirect, "Not Found").
int cacheCheckRedirect(HttpRequest* request, const char* pageName, CachePageKind kind);
// Non-zero when the request was answered (401 demand, cross-site refusal).
int cacheCheckAccess(HttpRequest* request);

void cacheSendNotFound(HttpRequest* request);
ZOXQM_NODISCARD zoxqm_status cacheRegisterPage(const char* name,
                                               void (*handler)(zoxqmEvent, zoxqmMsg, void*));
// Every page of the cache but the logo and "Not Found".
ZOXQM_NODISCARD zoxqm_status cacheRegisterPages();
const char* cacheHostName();

// A security form's user name problem (the daemons' texts), or nullptr.
const char* cacheUserNameProblem(const std::string& user);
