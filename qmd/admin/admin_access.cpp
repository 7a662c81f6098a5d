// The guard of the administration's pages.
#include "qmd/admin/admin_access.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_login.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/admin/http_server.h"
#include "qmd/log/log_limit.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

constexpr char kRealm[] = "QM Daemon Administration";

// Any status other than ZOXQM_OK gives null, so callers cover an absent header with a single null
// check.
const char* field(zoxqmMsg m, const char* name) {
  const char* value = nullptr;
  return zoxqmMsg_GetStringEx(m, name, &value, 0) == ZOXQM_OK ? value : nullptr;
}

// Built on first use and then shared by the requests of the whole process, so the limit holds
// across them and not per request.
LogLimiter& crossSiteLog() {
  static LogLimiter limiter(16);
  return limiter;
}

// When the refusal page can't be sent, the plain Server Error page is tried instead. The caller
// must still return 1, because the request has been dealt with here.
void refuse(zoxqmMsg request, const char* why) {
  if (sendAdminTextError(request, zoxqmStatus_GetText(ZOXQM_NOT_PERMITTED), why) != ZOXQM_OK)
    sendAdminServerError(request);
}

}  // namespace

AdminGuardRules adminGuardRules() {
  const AdminEndpoints& e = adminPageEndpoints();
  AdminGuardRules r;
  r.administratorsInBuild = adminDaemonInfo().administrators;
  // A port of 0 means that listener doesn't exist, so it counts like the option itself; otherwise
  // pages could be redirected to a scheme nobody serves.
  r.httpOnly = gDaemonOptions.httpOnly || e.httpsPort == 0;
  r.httpsOnly = gDaemonOptions.httpsOnly || e.httpPort == 0;
  return r;
}

std::string adminRequestBaseUrl(HttpRequest* request, bool wantHttps) {
  zoxqmMsg meta = nullptr;
  // Stays false when the request has no "qm-meta", which then counts as plain HTTP.
  zoxqm_bool ssl = ZOXQM_FALSE;
  if (zoxqmMsg_GetMsgEx(request, "qm-meta", &meta, 0) == ZOXQM_OK)
    (void)zoxqmMsg_GetBoolEx(meta, "ssl", &ssl, 0);
  const AdminEndpoints& e = adminPageEndpoints();
  // The endpoints hold their ports in network byte order, while the URL needs them in host order.
  return adminBaseUrl(field(request, "host"), ssl != ZOXQM_FALSE, wantHttps, ntohs(e.httpPort),
                      ntohs(e.httpsPort));
}

void sendAdminRedirect(HttpRequest* request, const char* target, bool toHttps) {
  // The address the client used, not the daemon's own name for itself: a
  // host name that resolves to a loopback address here would send a
  // remote browser to itself.
  std::string base = adminRequestBaseUrl(request, toHttps);
  // No base comes back for an unusable header or when the wanted scheme has no port. The raw
  // header is then tried with its own port, but only after the check, since it becomes part of the
  // URL.
  if (base.empty()) {
    const char* host = field(request, "host");
    if (!adminHostHeaderUsable(host)) {
      sendAdminServerError(request);
      return;
    }
    base = std::string(toHttps ? "https://" : "http://") + host + "/";
  }
  std::string url = base + (target != nullptr && target[0] != '\0' ? target : "index.html");
  // Joined with '?', so `target` must not carry a query of its own: "index.html" with "a=1" gives
  // "index.html?a=1".
  const char* args = field(request, "session-args");
  if (args != nullptr && args[0] != '\0') url += std::string("?") + args;
  // The URL holds text from the request and lands inside a quoted attribute. The result is heap
  // memory, freed once the page has copied it.
  char* escaped = httpHtmlEscape(url.c_str(), kHtmlBlankEntity);
  if (escaped == nullptr) {
    sendAdminStatusError(request, ZOXQM_NO_MEMORY, "");
    return;
  }
  const std::string page =
      std::string("<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=") + escaped +
      "\"></HEAD></HTML>";
  free(escaped);
  sendAdminReply(request, page.data(), page.size(), "text/html");
}

namespace {

struct RequestFacts {
  bool ssl = false;
  zoxqm_ipaddr32 peer = 0;
  bool isPost = false;
};

// False (after the Server Error page) for a request that did not come
// through the server.
bool readFacts(HttpRequest* request, RequestFacts* facts) {
  zoxqmMsg meta = nullptr;
  if (zoxqmMsg_GetMsgEx(request, "qm-meta", &meta, 0) != ZOXQM_OK) {
    sendAdminServerError(request);
    return false;
  }
  zoxqm_bool ssl = ZOXQM_FALSE;
  (void)zoxqmMsg_GetBoolEx(meta, "ssl", &ssl, 0);
  facts->ssl = ssl != ZOXQM_FALSE;
  (void)zoxqmMsg_GetIPAddr32Ex(meta, "peer", &facts->peer, 0);
  const char* method = field(request, "method");
  // The comparison is case-sensitive, as HTTP methods are; a missing method counts as not a POST.
  facts->isPost = method != nullptr && strcmp(method, "POST") == 0;
  return true;
}

}  // namespace

int adminGuardRedirect(HttpRequest* request, const char* pageName, AdminPageKind kind) {
  RequestFacts f;
  if (!readFacts(request, &f)) return 1;
  // With both listeners, a configuration GET over HTTP is sent to HTTPS, but a POST gets the
  // Server Error page: the refresh page would not carry its body along.
  switch (adminRedirectFor(adminGuardRules(), kind, f.ssl, f.isPost)) {
    case AdminRedirect::kNone:
      break;
    case AdminRedirect::kServerError:
      sendAdminServerError(request);
      return 1;
    case AdminRedirect::kToHttps:
    case AdminRedirect::kToHttp:
      // Only kStatus belongs on HTTP; kStatusLogin goes to HTTPS like kConfiguration.
      sendAdminRedirect(request, pageName, kind != AdminPageKind::kStatus);
      return 1;
  }
  return 0;
}

int adminGuardAccess(HttpRequest* request, AdminPageKind kind, bool changesState) {
  if (kind == AdminPageKind::kStatus) return 0;
  RequestFacts f;
  if (!readFacts(request, &f)) return 1;
  const zoxqm_ipaddr32 peer = f.peer;
  const bool isPost = f.isPost;
  const AdminGuardRules rules = adminGuardRules();
  const AdminEndpoints& e = adminPageEndpoints();
  const char* host = field(request, "host");
  const char* names[] = {e.httpHost, e.httpsHost};
  // Read once and used for both the peer rule and the log-in skip below. If it were read again and
  // the last administrator had just been deleted, a remote peer let through to the log-in would
  // get in without one.
  const bool administratorsExist = rules.administratorsInBuild && adminUserCount() != 0;
  const char* why =
      adminPeerRefusal(rules, administratorsExist, peer, adminHostIsThisHost(host, names, 2));
  if (why != nullptr) {
    refuse(request, why);
    return 1;
  }
  // A POST is checked whatever the page declared; the flag adds GET pages with side effects.
  if (isPost || changesState) {
    const char* urls[] = {e.httpUrl, e.httpsUrl};
    if (!adminOriginAllowed(field(request, "origin"), field(request, "referer"),
                            f.ssl ? "https" : "http", host, urls, 2)) {
      crossSiteLog().log("cross-site",
                         "Administration request refused: it came from another site.");
      refuse(request, "Request refused: it came from another site.");
      return 1;
    }
  }
  // Without administrators there is nobody to log in as; the peer rule above has already limited
  // such requests to this host.
  if (!administratorsExist) return 0;
  char other[64] = {};
  switch (adminLogin(field(request, "authorization"), peer, other, sizeof other)) {
    case AdminLoginResult::kAccepted:
      return 0;
    // Also the normal first visit: a request without an "authorization" header ends here, and the
    // demand makes the browser ask for a name and password.
    case AdminLoginResult::kAskAgain:
      httpReplyLoginDemand(request, kRealm);
      return 1;
    case AdminLoginResult::kOtherLoggedIn: {
      const std::string text =
          "User '" + std::string(other) + "' is currently logged in, please try later";
      sendAdminStatusError(request, ZOXQM_INVALID_ARG, text.c_str());
      return 1;
    }
  }
  // A result outside the cases above must not open the page.
  return 1;
}

// The redirect check comes first so that, where HTTPS is served, the password is asked for there
// and not over HTTP. A non-zero first half has already answered, so the second must not run and
// answer again.
int adminGuard(zoxqmEvent, HttpRequest* request, const char* pageName, AdminPageKind kind,
               bool changesState) {
  if (adminGuardRedirect(request, pageName, kind) != 0) return 1;
  return adminGuardAccess(request, kind, changesState);
}
