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

// The services and fault-tolerance changes of the forms and the XML
// document: blank values (empty, "NULL", a blank) mean empty; the
// fault-tolerance form's defaults for blank or out-of-range numbers.
// ZOXQM_OK with the OK page's text in *text, else the status and the
// error text. Values are checked before anything is stored or left.
ZOXQM_NODISCARD zoxqm_status cacheChangeServices(std::string (&values)[3], std::string* text);
ZOXQM_NODISCARD zoxqm_status cacheChangeFaultTolerance(bool on, std::string (&values)[6],
                                                       std::string* text);
