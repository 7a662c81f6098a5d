// The daemon's administration as the daemon core uses it: start and stop
// of the web server and its pages, the addresses it listens on, the access
// checks of its pages, and the answers the certificate pages send.
//
// startHttpAdmin chooses the listeners from -http, -https, -http-only and
// -https-only, makes the page queue, the server on it (whose one
// dispatcher thread runs the pages too) and the page buffers, and
// registers the pages. Builds without
// HTTPS, and the SSL builds until a certificate holder serves it, start
// HTTP alone. Owners of more pages (the certificate holder) register them
// with httpRegisterPage on adminPagePort() and adminPageQueue() between
// start and stop.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/http_page.h"
#include "qmd/admin/http_server.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The addresses and ports (network order) of the HTTP and HTTPS listeners;
// 0 when that listener does not exist. Written by startHttpAdmin.
struct HttpAdminAddresses {
  zoxqm_ipaddr32 httpAddress;
  zoxqm_ipport16 httpPort;
  zoxqm_ipaddr32 httpsAddress;
  zoxqm_ipport16 httpsPort;
};
HttpAdminAddresses httpAdminAddresses();

// What startHttpAdmin fills and other components read: host names (empty),
// addresses and ports (0) and URLs (empty) of the two listeners.
struct AdminEndpoints {
  char httpHost[64];
  zoxqm_ipaddr32 httpAddress;
  zoxqm_ipport16 httpPort;
  char httpUrl[96];
  char httpsHost[64];
  zoxqm_ipaddr32 httpsAddress;
  zoxqm_ipport16 httpsPort;
  char httpsUrl[96];
};
AdminEndpoints adminEndpoints();
// The same for the pages, without the lock: written before the page thread
// starts and cleared after it ended, so that thread reads it as it is
// while a stop waits for the thread under the lock.
const AdminEndpoints& adminPageEndpoints();

// ZOXQM_OK; ZOXQM_INIT_FAILURE with "Conflict: -http-only and -https-only
// are mutually exclusive."; the server's status after "Unable to create
// http/https admin interface: %d (%s)"; or what a later step returned
// (everything made is taken down again). Logs "Http interface - <url>".
ZOXQM_NODISCARD zoxqm_status startHttpAdmin();
// Takes down what startHttpAdmin made; safe when it never ran, and twice.
void stopHttpAdmin();

// The page port (for httpRegisterPage) and the page queue while started;
// 0 otherwise.
zoxqm_u16 adminPagePort();
zoxqmQueue adminPageQueue();

// The SSL builds' part of the administration, which their start-up
// installs (the certificate holder sits above this piece): startHttpAdmin
// calls registerUse before it makes the server (certificate use 1, with
// the HTTPS role as its callback unless -http-only; *httpsReady tells
// whether the role now has the certificate, so the HTTPS listener can
// be opened), and start once the server and the page queue exist (the
// certificate pages for the page port on the queue); stopHttpAdmin calls
// stop after the page thread has ended and before it takes the queue down.
struct AdminSslParts {
  zoxqm_status (*registerUse)(bool httpsCallback, bool* httpsReady);
  zoxqm_status (*start)(zoxqm_u16 pagePort, zoxqmQueue pageQueue);
  void (*stop)();
};
void setAdminSslParts(const AdminSslParts* parts);

// The names of the pages a build registers (tests and diagnostics).
std::vector<std::string> adminPageNames(const AdminDaemonInfo& info);

// A page request as a page handler receives it: the request message.
typedef struct __zoxqmMsg HttpRequest;

// The guard's two halves for pages outside this piece (the certificate
// pages). Non-zero when the administration answered the request itself (a
// redirect or Server Error page); flag 1 is a configuration page, 0 a
// status page, any other value lets the request through.
int checkAdminRedirect(zoxqmEvent pageEvent, HttpRequest* request, const char* pageName,
                       int configurationPage);
// The peer rule, the origin rule and the log-in of a configuration page:
// 0 lets the request through, else it was answered.
int checkAdminAccess(HttpRequest* request);
// The "User Error" page with the status text and the description (both
// HTML-escaped here).
ZOXQM_NODISCARD zoxqm_status sendAdminUserError(HttpRequest* request, const char* statusText,
                                                const char* description);
// The general page, subtitle "Certificates", around `body`.
ZOXQM_NODISCARD zoxqm_status sendAdminCertificatesPage(HttpRequest* request, const char* body);
