// The daemon's administration as the daemon core uses it: start and stop,
// the addresses it listens on, the access checks of its pages, and the page
// texts that pages are built from.
//
// No HTTP server exists yet: startHttpAdmin makes the one check it owns and
// records no listener (address and port 0), so no request can reach a page
// from outside. The checks then let everything through, and the answers of
// the certificate pages go to a seam that tests read.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "qmd/admin/http_page.h"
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

// ZOXQM_OK, or ZOXQM_INIT_FAILURE with "Conflict: -http-only and -https-only
// are mutually exclusive." on the log.
ZOXQM_NODISCARD zoxqm_status startHttpAdmin();
// Takes down what startHttpAdmin made; safe when it never ran.
void stopHttpAdmin();

// The SSL builds' part of the administration, which their start-up
// installs (the certificate holder sits above this piece): startHttpAdmin
// makes the page queue with its dispatcher and calls start (registering
// certificate use 1, with the HTTPS role as its callback unless
// -http-only, and the certificate pages for the page port on the queue);
// stopHttpAdmin calls stop before it takes the queue down.
struct AdminSslParts {
  zoxqm_status (*start)(bool httpsCallback, zoxqm_u16 pagePort, zoxqmQueue pageQueue);
  void (*stop)();
};
void setAdminSslParts(const AdminSslParts* parts);

// A request of a page; opaque to the daemon core.
struct HttpRequest;

// Non-zero when the administration answered the request itself (a
// redirect); none exists without a server: 0.
int checkAdminRedirect(zoxqmEvent pageEvent, HttpRequest* request, const char* pageName,
                       int configurationPage);
// 0 lets the request through.
int checkAdminAccess(HttpRequest* request);
ZOXQM_NODISCARD zoxqm_status sendAdminUserError(HttpRequest* request, const char* statusText,
                                                const char* description);
ZOXQM_NODISCARD zoxqm_status sendAdminCertificatesPage(HttpRequest* request, const char* body);
// The seam the two answers go to while there is no server (tests).
using AdminAnswerSink = void (*)(HttpRequest* request, const char* title, const char* body);
void setAdminAnswerSink(AdminAnswerSink sink);

// Registers a page: a listener on the process transport for
// "_HTTP.<server port>.<page>" on `queue`. ZOXQM_INVALID_ARG for a missing
// name or a subject too long; the listener's status.
ZOXQM_NODISCARD zoxqm_status httpRegisterPage(zoxqm_u16 serverPort, zoxqmEvent* event,
                                              zoxqmQueue queue,
                                              void (*handler)(zoxqmEvent, zoxqmMsg, void*),
                                              const char* pageName, void* closure);

// The host names the two listen specifications announce ("[address:]port";
// no address or 0 is this host, 127.0.0.1 when its name does not resolve):
// the name by reverse lookup, else the dotted address. Either may be NULL;
// ZOXQM_INVALID_ARG when both are.
ZOXQM_NODISCARD zoxqm_status httpResolveHostNames(const char* httpSpec, char* httpName,
                                                  size_t httpSize, const char* httpsSpec,
                                                  char* httpsName, size_t httpsSize);
