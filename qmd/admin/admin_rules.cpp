// The guard's decisions (admin_rules.h).
#include "qmd/admin/admin_rules.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

bool isLoopback(zoxqm_ipaddr32 peer) { return (ntohl(peer) >> 24) == 127; }

// The host part of a "host" header: without its port, and an IPv6
// literal without its brackets.
std::string hostPart(const char* host) {
  // "[::1]:8080" gives "::1" and "h:8080" gives "h". An unclosed bracket gives "", and so does a
  // bare "::1", which is cut at its first ':'; callers take "" as no usable host.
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

}  // namespace

AdminRedirect adminRedirectFor(const AdminGuardRules& rules, AdminPageKind kind, bool overSsl,
                               bool isPost) {
  if (kind == AdminPageKind::kStatus) {
    // Over HTTPS a status page is sent back to HTTP, except where no HTTP is served.
    if (!overSsl || rules.httpsOnly) return AdminRedirect::kNone;
    return AdminRedirect::kToHttp;
  }
  // Pages behind the log-in: Basic credentials cross only HTTPS. The
  // builds without administrators have no HTTPS to send them to.
  if (overSsl || rules.httpOnly || !rules.administratorsInBuild) return AdminRedirect::kNone;
  // A form post is never redirected: its data would be lost.
  return isPost ? AdminRedirect::kServerError : AdminRedirect::kToHttps;
}

// First picks the reason that would apply to another host, then decides whether it applies to this
// peer.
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
    // Administrators exist and log-ins still count here, so the log-in stands in for the host name
    // check below.
    loginAsked = true;
  } else {
    // With administrators and HTTPS the peer's address does not matter.
    return nullptr;
  }
  if (!isLoopback(peer)) return why;
  // A loopback peer alone is not enough: a browser on this host may have come by a foreign name
  // that resolves to it.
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
  // "origin" wins over "referer": when it is present and does not match, a matching referer does
  // not help.
  if (origin != nullptr)
    from = origin;
  else if (referer != nullptr)
    from = originOf(referer);
  else
    return true;
  // Without this, a referer lacking "://" would equal an announced URL that lacks it too, as both
  // give "".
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

// Checks characters and length only, not the shape; port and brackets count towards the 63.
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
  // Port 0 means the wanted scheme has no listener to point at.
  if (port == 0) return std::string();
  std::string name = hostPart(host);
  if (name.empty()) return std::string();
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return scheme + name + ":" + std::to_string(port) + "/";
}
