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
#include "qmd/log/log_limit.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

constexpr char kRealm[] = "QM Daemon Administration";

bool isLoopback(zoxqm_ipaddr32 peer) { return (ntohl(peer) >> 24) == 127; }

// The host part of a "host" header: without its port, and an IPv6
// literal without its brackets.
std::string hostPart(const char* host) {
  std::string h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t end = h.find(']');
    return end == std::string::npos ? std::string() : h.substr(1, end - 1);
  }
  const size_t colon = h.find(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

// "scheme://authority" of a URL, without path or trailing '/'.
std::string originOf(const char* url) {
  const char* sep = strstr(url, "://");
  if (sep == nullptr) return std::string();
  const char* end = strchr(sep + 3, '/');
  return end == nullptr ? std::string(url) : std::string(url, static_cast<size_t>(end - url));
}

const char* field(zoxqmMsg m, const char* name) {
  const char* value = nullptr;
  return zoxqmMsg_GetStringEx(m, name, &value, 0) == ZOXQM_OK ? value : nullptr;
}

LogLimiter& crossSiteLog() {
  static LogLimiter limiter(16);
  return limiter;
}

void sendLoginDemand(zoxqmMsg request) {
  zoxqmMsg reply = nullptr;
  if (zoxqmMsg_Create(&reply) != ZOXQM_OK) return;
  zoxqm_status s = zoxqmMsg_AddStringEx(reply, "auth-type", "Basic", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(reply, "realm", kRealm, 0);
  if (s == ZOXQM_OK) (void)zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, reply, request);
  (void)zoxqmMsg_Destroy(reply);
}

void refuse(zoxqmMsg request, const char* why) {
  if (sendAdminTextError(request, zoxqmStatus_GetText(ZOXQM_NOT_PERMITTED), why) != ZOXQM_OK)
    sendAdminServerError(request);
}

}  // namespace

AdminGuardRules adminGuardRules() {
  const AdminEndpoints& e = adminPageEndpoints();
  AdminGuardRules r;
  r.administratorsInBuild = adminDaemonInfo().administrators;
  r.httpOnly = gDaemonOptions.httpOnly || e.httpsPort == 0;
  r.httpsOnly = gDaemonOptions.httpsOnly || e.httpPort == 0;
  return r;
}

AdminRedirect adminRedirectFor(const AdminGuardRules& rules, AdminPageKind kind, bool overSsl,
                               bool isPost) {
  if (kind == AdminPageKind::kStatus) {
    if (!overSsl || rules.httpsOnly) return AdminRedirect::kNone;
    return AdminRedirect::kToHttp;
  }
  // Pages behind the log-in: Basic credentials cross only HTTPS. The
  // builds without administrators have no HTTPS to send them to.
  if (overSsl || rules.httpOnly || !rules.administratorsInBuild) return AdminRedirect::kNone;
  // A form post is never redirected: its data would be lost.
  return isPost ? AdminRedirect::kServerError : AdminRedirect::kToHttps;
}

const char* adminPeerRefusal(const AdminGuardRules& rules, bool administratorsExist,
                             zoxqm_ipaddr32 peer, bool hostIsThisHost) {
  const char* why = nullptr;
  bool loginAsked = false;
  if (!rules.administratorsInBuild)
    why = "This daemon has no administrators: configuration is accepted from this host only.";
  else if (!administratorsExist)
    why =
        "No administrator is set: configuration is accepted from this host only until one is "
        "added.";
  else if (rules.httpOnly) {
    why = "Without HTTPS, configuration and log-ins are accepted from this host only.";
    loginAsked = true;
  } else {
    return nullptr;
  }
  if (!isLoopback(peer)) return why;
  if (!loginAsked && !hostIsThisHost)
    return "The request does not name this host: configuration without a log-in is accepted "
           "only for this host's own names.";
  return nullptr;
}

bool adminHostIsThisHost(const char* host, const char* const* announced, size_t count) {
  if (host == nullptr) return false;
  const std::string h = hostPart(host);
  if (h.empty()) return false;
  if (strcasecmp(h.c_str(), "localhost") == 0 || h == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1 && isLoopback(a.s_addr)) return true;
  for (size_t i = 0; i < count; ++i)
    if (announced[i] != nullptr && announced[i][0] != '\0' &&
        strcasecmp(h.c_str(), announced[i]) == 0)
      return true;
  return false;
}

bool adminOriginAllowed(const char* origin, const char* referer, const char* scheme,
                        const char* host, const char* const* announcedUrls, size_t count) {
  std::string from;
  if (origin != nullptr)
    from = origin;
  else if (referer != nullptr)
    from = originOf(referer);
  else
    return true;
  if (from.empty()) return false;
  if (host != nullptr &&
      strcasecmp(from.c_str(), (std::string(scheme) + "://" + host).c_str()) == 0)
    return true;
  for (size_t i = 0; i < count; ++i) {
    if (announcedUrls[i] == nullptr || announcedUrls[i][0] == '\0') continue;
    if (strcasecmp(from.c_str(), originOf(announcedUrls[i]).c_str()) == 0) return true;
  }
  return false;
}

bool adminHostHeaderUsable(const char* host) {
  if (host == nullptr) return false;
  const size_t n = strlen(host);
  if (n == 0 || n > 63) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = host[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string adminBaseUrl(const char* host, bool requestHttps, bool wantHttps,
                         zoxqm_ipport16 httpPort, zoxqm_ipport16 httpsPort) {
  if (!adminHostHeaderUsable(host)) return std::string();
  const char* scheme = wantHttps ? "https://" : "http://";
  if (requestHttps == wantHttps) return scheme + std::string(host) + "/";
  const zoxqm_ipport16 port = wantHttps ? httpsPort : httpPort;
  if (port == 0) return std::string();
  std::string name = hostPart(host);
  if (name.empty()) return std::string();
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return scheme + name + ":" + std::to_string(port) + "/";
}

std::string adminRequestBaseUrl(HttpRequest* request, bool wantHttps) {
  zoxqmMsg meta = nullptr;
  zoxqm_bool ssl = ZOXQM_FALSE;
  if (zoxqmMsg_GetMsgEx(request, "qm-meta", &meta, 0) == ZOXQM_OK)
    (void)zoxqmMsg_GetBoolEx(meta, "ssl", &ssl, 0);
  const AdminEndpoints& e = adminPageEndpoints();
  return adminBaseUrl(field(request, "host"), ssl != ZOXQM_FALSE, wantHttps, ntohs(e.httpPort),
                      ntohs(e.httpsPort));
}

void sendAdminRedirect(HttpRequest* request, const char* target, bool toHttps) {
  // The address the client used, not the daemon's own name for itself: a
  // host name that resolves to a loopback address here would send a
  // remote browser to itself.
  std::string base = adminRequestBaseUrl(request, toHttps);
  if (base.empty()) {
    const char* host = field(request, "host");
    if (!adminHostHeaderUsable(host)) {
      sendAdminServerError(request);
      return;
    }
    base = std::string(toHttps ? "https://" : "http://") + host + "/";
  }
  std::string url = base + (target != nullptr && target[0] != '\0' ? target : "index.html");
  const char* args = field(request, "session-args");
  if (args != nullptr && args[0] != '\0') url += std::string("?") + args;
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
  facts->isPost = method != nullptr && strcmp(method, "POST") == 0;
  return true;
}

}  // namespace

int adminGuardRedirect(HttpRequest* request, const char* pageName, AdminPageKind kind) {
  RequestFacts f;
  if (!readFacts(request, &f)) return 1;
  switch (adminRedirectFor(adminGuardRules(), kind, f.ssl, f.isPost)) {
    case AdminRedirect::kNone:
      break;
    case AdminRedirect::kServerError:
      sendAdminServerError(request);
      return 1;
    case AdminRedirect::kToHttps:
    case AdminRedirect::kToHttp:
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
  const bool administratorsExist = rules.administratorsInBuild && adminUserCount() != 0;
  const char* why =
      adminPeerRefusal(rules, administratorsExist, peer, adminHostIsThisHost(host, names, 2));
  if (why != nullptr) {
    refuse(request, why);
    return 1;
  }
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
  if (!administratorsExist) return 0;
  char other[64] = {};
  switch (adminLogin(field(request, "authorization"), peer, other, sizeof other)) {
    case AdminLoginResult::kAccepted:
      return 0;
    case AdminLoginResult::kAskAgain:
      sendLoginDemand(request);
      return 1;
    case AdminLoginResult::kOtherLoggedIn: {
      const std::string text =
          "User '" + std::string(other) + "' is currently logged in, please try later";
      sendAdminStatusError(request, ZOXQM_INVALID_ARG, text.c_str());
      return 1;
    }
  }
  return 1;
}

int adminGuard(zoxqmEvent, HttpRequest* request, const char* pageName, AdminPageKind kind,
               bool changesState) {
  if (adminGuardRedirect(request, pageName, kind) != 0) return 1;
  return adminGuardAccess(request, kind, changesState);
}
