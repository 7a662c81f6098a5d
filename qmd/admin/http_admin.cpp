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
#include "zoxqm/event.h"
#include "zoxqm/transport.h"

namespace {

HttpAdminAddresses gAddresses{};
bool gStarted = false;
AdminAnswerSink gSink = nullptr;

}  // namespace

HttpAdminAddresses httpAdminAddresses() { return gAddresses; }

zoxqm_status startHttpAdmin() {
  if (gDaemonOptions.httpOnly && gDaemonOptions.httpsOnly) {
    _zoxqm_derror("Conflict: -http-only and -https-only are mutually exclusive.");
    return ZOXQM_INIT_FAILURE;
  }
  gAddresses = HttpAdminAddresses{};
  gStarted = true;
  return ZOXQM_OK;
}

void stopHttpAdmin() {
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
