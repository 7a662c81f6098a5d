#include "qmd/admin/http_admin.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "qmd/process/options.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

HttpAdminAddresses gAddresses{};
bool gStarted = false;
AdminAnswerSink gSink = nullptr;
const AdminSslParts* gSslParts = nullptr;
zoxqmQueue gPageQueue = 0;
zoxqmDispatcher gPageDispatcher = 0;

// The address of "[address:]port" (0 for none), network order.
bool specAddress(const char* spec, zoxqm_ipaddr32* address) {
  *address = 0;
  const char* colon = strrchr(spec, ':');
  if (colon == nullptr) return true;
  std::string host(spec, static_cast<size_t>(colon - spec));
  if (host.empty()) return true;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  return _zoxqm_GetHostByName(host.c_str(), address) != ZOXQM_FALSE;
}

zoxqm_status hostNameOf(const char* spec, char* name, size_t size) {
  zoxqm_ipaddr32 address = 0;
  if (!specAddress(spec, &address)) return ZOXQM_INVALID_ARG;
  if (address == 0) {
    char host[256];
    if (!_zoxqm_GetHostName(host, sizeof host) || !_zoxqm_GetHostByName(host, &address))
      address = htonl(INADDR_LOOPBACK);
  }
  if (_zoxqm_GetHostByAddr(address, name, size)) return ZOXQM_OK;
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  snprintf(name, size, "%s", dotted);
  return ZOXQM_OK;
}

}  // namespace

HttpAdminAddresses httpAdminAddresses() { return gAddresses; }

void setAdminSslParts(const AdminSslParts* parts) { gSslParts = parts; }

zoxqm_status startHttpAdmin() {
  if (gDaemonOptions.httpOnly && gDaemonOptions.httpsOnly) {
    _zoxqm_derror("Conflict: -http-only and -https-only are mutually exclusive.");
    return ZOXQM_INIT_FAILURE;
  }
  gAddresses = HttpAdminAddresses{};
  gStarted = true;
  if (gSslParts != nullptr && gPageQueue == 0) {
    zoxqm_status s = zoxqmQueue_Create(&gPageQueue);
    if (s == ZOXQM_OK) s = zoxqmDispatcher_Create(&gPageDispatcher, gPageQueue);
    if (s == ZOXQM_OK)
      s = gSslParts->start(!gDaemonOptions.httpOnly, ntohs(gAddresses.httpPort), gPageQueue);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Unable to create http/https admin interface: %d (%s)", s,
                    zoxqmStatus_GetText(s));
      stopHttpAdmin();
      return s;
    }
  }
  return ZOXQM_OK;
}

void stopHttpAdmin() {
  if (gSslParts != nullptr) gSslParts->stop();
  if (gPageDispatcher != 0) (void)zoxqmDispatcher_Destroy(gPageDispatcher);
  if (gPageQueue != 0) (void)zoxqmQueue_Destroy(gPageQueue);
  gPageDispatcher = 0;
  gPageQueue = 0;
  gStarted = false;
  gAddresses = HttpAdminAddresses{};
}

int checkAdminRedirect(zoxqmEvent, HttpRequest*, const char*, int) { return 0; }
int checkAdminAccess(HttpRequest*) { return 0; }

void setAdminAnswerSink(AdminAnswerSink sink) { gSink = sink; }

zoxqm_status sendAdminUserError(HttpRequest* request, const char* statusText,
                                const char* description) {
  if (gSink != nullptr) {
    std::string body =
        std::string(statusText ? statusText : "") + ": " + (description ? description : "");
    gSink(request, "User Error", body.c_str());
  }
  return ZOXQM_OK;
}

zoxqm_status sendAdminCertificatesPage(HttpRequest* request, const char* body) {
  if (gSink != nullptr) gSink(request, "Certificates", body ? body : "");
  return ZOXQM_OK;
}

zoxqm_status httpRegisterPage(zoxqm_u16 serverPort, zoxqmEvent* event, zoxqmQueue queue,
                              void (*handler)(zoxqmEvent, zoxqmMsg, void*), const char* pageName,
                              void* closure) {
  if (pageName == nullptr || *pageName == '\0') return ZOXQM_INVALID_ARG;
  char subject[256];
  const int n = snprintf(subject, sizeof subject, "_HTTP.%u.%s", serverPort, pageName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof subject) return ZOXQM_INVALID_ARG;
  return zoxqmEvent_CreateListener(event, queue, handler, ZOXQM_PROCESS_TRANSPORT, subject,
                                   closure);
}

zoxqm_status httpResolveHostNames(const char* httpSpec, char* httpName, size_t httpSize,
                                  const char* httpsSpec, char* httpsName, size_t httpsSize) {
  if (httpSpec == nullptr && httpsSpec == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_status s = ZOXQM_OK;
  if (httpSpec != nullptr && httpName != nullptr) s = hostNameOf(httpSpec, httpName, httpSize);
  if (s == ZOXQM_OK && httpsSpec != nullptr && httpsName != nullptr)
    s = hostNameOf(httpsSpec, httpsName, httpsSize);
  return s;
}
