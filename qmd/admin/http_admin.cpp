/*
 * Starts and stops the daemon's administration web server and answers what other parts ask about
 * it. startHttpAdmin picks the listeners from the options, makes the page queue, the server and
 * the page buffers, registers the pages, and only then lets the server run. Once the queue exists,
 * a failing step ends in stopLocked, which also does the normal stop. The handles live in gState
 * under gMutex, and the listeners' addresses are copied to gDaemon after a successful start and
 * zeroed by a stop. Which pages exist comes from two tables, filtered by what the build offers,
 * plus the daemon's own extra pages.
 */
#include "qmd/admin/http_admin.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_general_page.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_login.h"
#include "qmd/admin/admin_maintenance_pages.h"
#include "qmd/admin/admin_security_pages.h"
#include "qmd/admin/admin_status_pages.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"

namespace {

constexpr char kDefaultHttpSpec[] = "7580";

// Null, 0 and false mean "not made"; stopLocked relies on them to take down just the parts that
// exist.
struct AdminState {
  HttpServer* server = nullptr;
  zoxqmQueue pageQueue = 0;  // the pages' and the server's: its one thread runs both
  std::vector<zoxqmEvent> pages;
  bool sslPartsStarted = false;
  AdminEndpoints endpoints{};
};

// Start and stop come from the client listener's threads (its bind, its
// re-bind timer, its accept errors); the mutex keeps them apart.
std::mutex gMutex;
AdminState gState;  // under gMutex
const AdminSslParts* gSslParts = nullptr;

void publish(const AdminEndpoints& e) {
  gDaemon.httpAddress = e.httpAddress;
  gDaemon.httpPort = e.httpPort;
  gDaemon.httpsAddress = e.httpsAddress;
  gDaemon.httpsPort = e.httpsPort;
}

// Needs gMutex held. It accepts a half-made state, since startHttpAdmin calls it both before a new
// start and after a step that failed.
void stopLocked() {
  // The server's thread, which runs the pages, first: no page runs while
  // its buffers go.
  if (gState.server != nullptr) (void)httpServerDestroy(gState.server);
  gState.server = nullptr;
  if (gState.sslPartsStarted && gSslParts != nullptr) gSslParts->stop();
  gState.sslPartsStarted = false;
  // The events were registered on the page queue, so they go before it.
  for (zoxqmEvent e : gState.pages) (void)zoxqmEvent_Destroy(e);
  gState.pages.clear();
  if (gState.pageQueue != 0) (void)zoxqmQueue_Destroy(gState.pageQueue);
  gState.pageQueue = 0;
  adminGeneralPageFree();
  adminSecurityPagesFree();
  adminLayoutFree();
  adminForgetLogin();
  // Cleared only after the page thread has ended, because that thread reads the endpoints without
  // the lock.
  gState.endpoints = AdminEndpoints{};
  publish(gState.endpoints);
}

// When a host getter does not return ZOXQM_OK, that listener's half stays zero and empty, and its
// port 0 later tells startHttpAdmin that there is no such listener. A URL that cannot be had fails
// the whole start.
zoxqm_status fillEndpoints(HttpServer* server, AdminEndpoints* e) {
  *e = AdminEndpoints{};
  if (httpServerGetHost(server, e->httpHost, sizeof e->httpHost) == ZOXQM_OK) {
    (void)httpServerGetAddress(server, &e->httpAddress);
    (void)httpServerGetPort(server, &e->httpPort);
    if (httpServerGetUrl(server, e->httpUrl, sizeof e->httpUrl) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  }
  if (httpServerGetSecureHost(server, e->httpsHost, sizeof e->httpsHost) == ZOXQM_OK) {
    (void)httpServerGetSecureAddress(server, &e->httpsAddress);
    (void)httpServerGetSecurePort(server, &e->httpsPort);
    if (httpServerGetSecureUrl(server, e->httpsUrl, sizeof e->httpsUrl) != ZOXQM_OK)
      return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

// Needs the server and the page queue in gState. A registered event is kept in gState.pages, which
// is how stopLocked finds it; a failed one leaves nothing there.
zoxqm_status registerPage(const char* name, void (*handler)(zoxqmEvent, zoxqmMsg, void*)) {
  zoxqmEvent e = 0;
  const zoxqm_status s = httpRegisterPage(httpServerPagePort(gState.server), &e, gState.pageQueue,
                                          handler, name, nullptr);
  if (s == ZOXQM_OK) gState.pages.push_back(e);
  return s;
}

using PageHandler = void (*)(zoxqmEvent, zoxqmMsg, void*);

// The rows of the page table: which builds have the page. Pages that are
// not built yet have no row, so they answer Not Found.
struct PageRow {
  const char* name;
  PageHandler handler;
  bool administrators;   // only the builds with administrators
  bool routing = false;  // only the routing builds
};

// A flag in the row is a demand, and every demand must be met: "set_logging" sets both, so a build
// with administrators but no routing leaves it out, while a row with neither flag is in every
// build.
bool built(const PageRow& row, const AdminDaemonInfo& info) {
  return (!row.administrators || info.administrators) && (!row.routing || info.routing);
}
const PageRow kPageTable[] = {
    {"services", onServicesPage, false},
    {"service_detail", onServiceDetailPage, false},
    {"group_detail", onGroupDetailPage, false},
    {"hosts", onHostsPage, false},
    {"clients", onClientsPage, false},
    {"client_detail", onClientDetailPage, false},
    {"subs", onSubsPage, false},
    {"subjectmaps", onSubjectMapsPage, false},
    {"portmap", onPortMapPage, false},
    {"subjectmap_detail", onSubjectMapDetailPage, false},
    {"current_log", onCurrentLogPage, false},
    {"copyright", onCopyrightPage, false},
    {"daemon_parameters", onDaemonParametersPage, true},
    {"security-configure", onSecurityConfigurePage, true},
    {"logout", onLogoutPage, true},
    {"dump_pools", onDumpPoolsPage, false},
    {"profiling", onProfilingPage, false},
    {"set_profiling", onSetProfilingPage, false},
    {"set_logging", onSetLoggingPage, true, true},
};

// The fixed pages every build registers.
const PageRow kFixedPages[] = {
    {"images.zoxqm_img", onAdminLogo, false},
    {"stylesheet.css", onAdminStylesheet, false},
    {"_error.404", onAdminNotFound, false},
    {"index.html", onAdminGeneralPage, false},
};

// The first failure skips all later pages and is returned; the pages registered before it are left
// for the caller's stopLocked.
zoxqm_status registerPages(const AdminDaemonInfo& info) {
  zoxqm_status s = ZOXQM_OK;
  for (const PageRow& row : kFixedPages)
    if (s == ZOXQM_OK) s = registerPage(row.name, row.handler);
  for (const PageRow& row : kPageTable)
    if (s == ZOXQM_OK && built(row, info)) s = registerPage(row.name, row.handler);
  for (size_t i = 0; i < info.morePageCount && s == ZOXQM_OK; ++i)
    s = registerPage(info.morePages[i].name, info.morePages[i].handler);
  return s;
}

}  // namespace

// Walks the same tables with the same filter and order as registerPages without registering
// anything, so a change to one must be made in the other.
std::vector<std::string> adminPageNames(const AdminDaemonInfo& info) {
  std::vector<std::string> names;
  for (const PageRow& row : kFixedPages) names.push_back(row.name);
  for (const PageRow& row : kPageTable)
    if (built(row, info)) names.push_back(row.name);
  for (size_t i = 0; i < info.morePageCount; ++i) names.push_back(info.morePages[i].name);
  return names;
}

// Taking gMutex here could deadlock: a stop holds it while httpServerDestroy waits for the page
// thread, which may be in this very call.
const AdminEndpoints& adminPageEndpoints() { return gState.endpoints; }

HttpAdminAddresses httpAdminAddresses() {
  std::lock_guard<std::mutex> lock(gMutex);
  const AdminEndpoints& e = gState.endpoints;
  return HttpAdminAddresses{e.httpAddress, e.httpPort, e.httpsAddress, e.httpsPort};
}

AdminEndpoints adminEndpoints() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gState.endpoints;
}

zoxqm_status startHttpAdmin() {
  // Checked before stopLocked, so conflicting options leave a running server as it is.
  if (gDaemonOptions.httpOnly && gDaemonOptions.httpsOnly) {
    _zoxqm_derror("Conflict: -http-only and -https-only are mutually exclusive.");
    return ZOXQM_INIT_FAILURE;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  // A second start is a restart: the old listeners must be gone before new ones can take the same
  // ports.
  stopLocked();
  const AdminDaemonInfo& info = adminDaemonInfo();
  // The certificate first: the HTTPS listener needs its role.
  bool httpsReady = info.httpsReady;
  if (gSslParts != nullptr) {
    bool ready = false;
    const zoxqm_status u = gSslParts->registerUse(!gDaemonOptions.httpOnly, &ready);
    if (u != ZOXQM_OK) {
      _zoxqm_derror("Unable to create http/https admin interface: %d (%s)", u,
                    zoxqmStatus_GetText(u));
      return u;
    }
    httpsReady = httpsReady || ready;
  }
  // The listeners: HTTP unless -https-only, HTTPS unless -http-only; HTTPS
  // only in the builds that serve it and once its certificate holder does.
  const bool httpsPossible = info.ssl && httpsReady;
  // Logged only where HTTPS could be expected: in an SSL build or with -https-only, and not when
  // -http-only declined it.
  if (!httpsPossible && !gDaemonOptions.httpOnly && (info.ssl || gDaemonOptions.httpsOnly))
    _zoxqm_derror("HTTPS administration is unavailable: serving HTTP only.");
  // At least one listener is always wanted. With -https-only but no certificate ready, wantHttp is
  // true and wantHttps false, so HTTP serves after all; with the certificate ready it is the
  // reverse. With neither option and a certificate, both are true.
  const bool wantHttp = !gDaemonOptions.httpsOnly || !httpsPossible;
  const bool wantHttps = httpsPossible && !gDaemonOptions.httpOnly;
  const char* httpSpec =
      wantHttp ? (gDaemonOptions.httpSpec != nullptr ? gDaemonOptions.httpSpec : kDefaultHttpSpec)
               : nullptr;
  const char* httpsSpec =
      wantHttps ? (gDaemonOptions.httpsSpec != nullptr ? gDaemonOptions.httpsSpec : "") : nullptr;
  // Only the default port falls back to one the system chooses.
  const bool ephemeral = httpSpec != nullptr && gDaemonOptions.httpSpec == nullptr;

  // The pages run on the web server's own thread: a request and its
  // answer pass between the two as events of one queue, with no thread
  // hand-off either way.
  zoxqm_status s = zoxqmQueue_Create(&gState.pageQueue);
  if (s != ZOXQM_OK) {
    gState.pageQueue = 0;
    return s;
  }
  (void)zoxqmQueue_SetName(gState.pageQueue, "HTTP");
  HttpServerLimits limits;
  limits.logins = &adminLoginThrottle();
  limits.queue = gState.pageQueue;
  s = httpServerCreate(&gState.server, httpSpec, httpsSpec, ephemeral, &limits);
  if (s != ZOXQM_OK) {
    // Reset first, so that stopLocked does not destroy a server that was never made and only takes
    // down the queue.
    gState.server = nullptr;
    stopLocked();
    if (s == ZOXQM_PORT_BUSY)
      _zoxqm_derror(
          "Unable to create http/https admin interface: address in use (http %s, https %s).",
          httpSpec != nullptr ? httpSpec : "none", httpsSpec != nullptr ? httpsSpec : "none");
    else
      _zoxqm_derror("Unable to create http/https admin interface: %d (%s)", s,
                    zoxqmStatus_GetText(s));
    return s;
  }
  // From here each step runs only if all before it succeeded. httpServerStart comes last, so no
  // request meets a missing page, an unmade buffer or empty endpoints.
  s = fillEndpoints(gState.server, &gState.endpoints);
  if (s == ZOXQM_OK) s = adminLayoutCreate();
  if (s == ZOXQM_OK) s = adminGeneralPageCreate();
  if (s == ZOXQM_OK && info.administrators) s = adminSecurityPagesCreate();
  if (s == ZOXQM_OK) s = registerPages(info);
  if (s == ZOXQM_OK && gSslParts != nullptr) {
    s = gSslParts->start(httpServerPagePort(gState.server), gState.pageQueue);
    // Set only on success, so stopLocked does not call stop for parts that never started.
    gState.sslPartsStarted = s == ZOXQM_OK;
    if (s != ZOXQM_OK)
      _zoxqm_derror("Unable to create http/https admin interface: %d (%s)", s,
                    zoxqmStatus_GetText(s));
  }
  if (s == ZOXQM_OK) s = httpServerStart(gState.server);
  if (s != ZOXQM_OK) {
    stopLocked();
    return s;
  }
  publish(gState.endpoints);
  if (gState.endpoints.httpPort != 0)
    _zoxqm_derror("Http interface - %s", gState.endpoints.httpUrl);
  if (gState.endpoints.httpsPort != 0)
    _zoxqm_derror("Https interface - %s", gState.endpoints.httpsUrl);
  if (info.administrators) {
    if (gState.endpoints.httpsPort == 0)
      _zoxqm_derror(
          "Administration without HTTPS: configuration and log-ins are accepted from this host "
          "only (Basic credentials would cross the network in clear).");
    if (adminUserCount() == 0)
      _zoxqm_derror(
          "No administrator is set: configuration is accepted from this host only until one is "
          "added.");
  }
  return ZOXQM_OK;
}

void stopHttpAdmin() {
  std::lock_guard<std::mutex> lock(gMutex);
  stopLocked();
}

void setAdminSslParts(const AdminSslParts* parts) { gSslParts = parts; }

zoxqm_u16 adminPagePort() {
  std::lock_guard<std::mutex> lock(gMutex);
  return httpServerPagePort(gState.server);
}

zoxqmQueue adminPageQueue() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gState.pageQueue;
}

int checkAdminRedirect(zoxqmEvent, HttpRequest* request, const char* pageName,
                       int configurationPage) {
  if (configurationPage != 0 && configurationPage != 1) return 0;
  return adminGuardRedirect(
      request, pageName,
      configurationPage == 1 ? AdminPageKind::kConfiguration : AdminPageKind::kStatus);
}

int checkAdminAccess(HttpRequest* request) {
  return adminGuardAccess(request, AdminPageKind::kConfiguration, false);
}

zoxqm_status sendAdminUserError(HttpRequest* request, const char* statusText,
                                const char* description) {
  return sendAdminTextError(request, statusText, description);
}

// A null body gives a page with an empty content part. If filling the page fails, nothing is sent
// and the request is still the caller's to answer.
zoxqm_status sendAdminCertificatesPage(HttpRequest* request, const char* body) {
  const zoxqm_status s = fillGeneralPage("Certificates", body != nullptr ? body : "");
  if (s != ZOXQM_OK) return s;
  sendAdminPage(request, adminGeneralPage());
  return ZOXQM_OK;
}
