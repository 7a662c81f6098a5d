// The cache's administration server, its guard and its page helpers.
#include "qmcache/cache_http.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_rand.h"
#include "qmcache/cache.h"
#include "qmcache/cache_pages.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_rules.h"
#include "qmd/admin/credential_hash.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/admin/http_server.h"
#include "qmd/admin/keyed_digest.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/cert_pages.h"
#include "qmd/secure/ssl_roles.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

// Sent with both login demands of cacheCheckAccess, so a refused peer and a wrong password see the
// same realm.
constexpr char kRealm[] = "Current Value Cache Administration";
constexpr char kVersion[] = "8.4.5";
// Counted from the last full check and not extended by use: a login verified at second 0 is hashed
// again from second 60 on, however many requests came in between.
constexpr auto kLoginMemory = std::chrono::seconds(60);

// One instance serves the whole process. cacheStartHttpAdmin fills it, the guard and page helpers
// read it, and cacheStopHttpAdmin clears the addresses, page events and remembered login but
// leaves options, host names and the digest key.
struct Admin {
  HttpServer* server = nullptr;
  CacheHttpOptions options;
  // Must be taken from the server before the first cacheRegisterPage, which registers on it.
  zoxqm_u16 pagePort = 0;
  std::vector<zoxqmEvent> pages;
  // Empty while the listener is not there; redirect relies on that to notice that it has no
  // address to fall back on.
  std::string httpUrl, httpsUrl;
  std::string httpHost, httpsHost;
  // Zero means that the listener is not available, which rules() turns into the "only" flags.
  zoxqm_ipport16 httpPort = 0, httpsPort = 0;  // host order
  std::string hostName;
  // The last verified "authorization" header, kept only as its keyed
  // digest under a random key of the process (the header is the password
  // in Base64), with the stored hash it was verified against and until
  // when it counts.
  bool verified = false;
  unsigned char verifiedDigest[kKeyedDigestSize] = {};
  // Kept beside the digest so that a changed password ends the remembered login at once instead of
  // when its time is up.
  std::string verifiedHash;
  std::chrono::steady_clock::time_point verifiedUntil;
  unsigned char digestKey[kKeyedDigestKeySize] = {};
  bool keyed = false;
};
Admin gAdmin;

// Folds every failed lookup into null, so callers need one test for a field they cannot use.
const char* field(zoxqmMsg m, const char* name) {
  const char* value = nullptr;
  return zoxqmMsg_GetStringEx(m, name, &value, 0) == ZOXQM_OK ? value : nullptr;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Only a difference in length ends early; the position of a differing byte does not affect
// the time.
bool sameInConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Null counts as empty text. If escaping fails the result is empty too, never the raw text, so a
// page loses a word but gains no markup. The helper's buffer is freed here once it has been
// copied.
std::string escaped(const char* text, int blankMode) {
  char* e = httpHtmlEscapeForPage(text != nullptr ? text : "", blankMode);
  if (e == nullptr) return std::string();
  std::string out = e;
  free(e);
  return out;
}

// Replies {"data", "content-type"}; a failed reply leaves the server to
// close the connection at its deadline.
void replyBytes(HttpRequest* request, const void* data, size_t length, const char* contentType) {
  // The steps are chained on the status, so a half-built answer is not sent, and the message is
  // destroyed at the end whichever step failed.
  zoxqmMsg answer = nullptr;
  if (zoxqmMsg_Create(&answer) != ZOXQM_OK) return;
  zoxqm_status s = zoxqmMsg_AddOpaqueEx(answer, "data", data, static_cast<zoxqm_u32>(length), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(answer, "content-type", contentType, 0);
  if (s == ZOXQM_OK) (void)zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, answer, request);
  (void)zoxqmMsg_Destroy(answer);
}

void reply(HttpRequest* request, const std::string& text, const char* contentType) {
  replyBytes(request, text.data(), text.size(), contentType);
}

// Local time, not UTC. The year counts from 1900 and the month from 0, so tm_year 124 and tm_mon 2
// print as 2024-03.
std::string dateNow(bool time) {
  const time_t now = ::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char text[32];
  if (time)
    snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  else
    snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

// A callback without a result can only log a failure. Start-up finds out about it separately, by
// asking sslRoleHttpsReady after registering this function.
void onHttpsCertificate(const void* pem, zoxqm_u32 length, const char* passPhrase, void*) {
  const int s = registerSslRoleHttps(pem, length, passPhrase);
  if (s != 0) _zoxqm_derror("Unable to use the HTTPS certificate (%d).", s);
}

// Worked out anew for each request from the options and the ports really open. With HTTP on 7581
// and no HTTPS port, httpOnly becomes true even if the option was not given.
AdminGuardRules rules() {
  AdminGuardRules r;
  r.administratorsInBuild = true;
  r.httpOnly = gAdmin.options.httpOnly || gAdmin.httpsPort == 0;
  r.httpsOnly = gAdmin.options.httpsOnly || gAdmin.httpPort == 0;
  return r;
}

// The defaults are the cautious reading: unknown origin, plain HTTP, no peer address, not a POST.
struct Facts {
  bool known = false;  // came through the server ("qm-meta")
  bool ssl = false;
  zoxqm_ipaddr32 peer = 0;
  bool post = false;
};

Facts factsOf(HttpRequest* request) {
  Facts f;
  zoxqmMsg meta = nullptr;
  // Without this part nothing else is read, and known stays false; the guard answers such requests
  // as not found.
  if (zoxqmMsg_GetMsgEx(request, "qm-meta", &meta, 0) != ZOXQM_OK) return f;
  f.known = true;
  zoxqm_bool ssl = ZOXQM_FALSE;
  (void)zoxqmMsg_GetBoolEx(meta, "ssl", &ssl, 0);
  f.ssl = ssl != ZOXQM_FALSE;
  (void)zoxqmMsg_GetIPAddr32Ex(meta, "peer", &f.peer, 0);
  const char* method = field(request, "method");
  // Unlike ssl and peer, the method is a field of the request itself. The comparison is exact, so
  // "post" in small letters does not count.
  f.post = method != nullptr && strcmp(method, "POST") == 0;
  return f;
}

// The redirect to `page` on the wanted scheme: by the request's validated
// host, else by the listener's own URL.
void redirect(HttpRequest* request, const char* page, bool toHttps) {
  std::string base = adminBaseUrl(field(request, "host"), factsOf(request).ssl, toHttps,
                                  gAdmin.httpPort, gAdmin.httpsPort);
  // The address from the request's host is preferred because the browser has just reached the
  // server by that name.
  if (base.empty()) base = toHttps ? gAdmin.httpsUrl : gAdmin.httpUrl;
  if (base.empty()) {
    // ZOXQM_OK stands for "no library error" here and leaves the status cell blank.
    cacheSendStatusError(request, ZOXQM_OK, "Unable to determine host for refreshing screen");
    return;
  }
  // The page name is joined on directly, so the base has to end in a slash already.
  std::string url = base + (page != nullptr && page[0] != '\0' ? page : "index.html");
  // Carries the query over, so that a page opened with arguments arrives on the other scheme with
  // the same ones.
  const char* args = field(request, "session-args");
  if (args != nullptr && args[0] != '\0') url += std::string("?") + args;
  // The move is made by the page itself, with a refresh after 0 seconds. The URL is partly the
  // client's text and sits inside a quoted attribute, so it must be escaped.
  reply(request,
        "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" +
            escaped(url.c_str(), kHtmlBlankEntity) + "\"></HEAD></HTML>",
        "text/html");
}

// Slots are names in double braces, known to layout(); a name it does not know disappears from the
// page without an error.
const char kFullLayout[] =
    "<html><head><title>ZOX/QM [qmcache]-{{HOST}}- {{SUBTITLE}}</title>"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head>\n"
    "<body bgcolor=#FFFFFF text=#242424>\n"
    "<table width=100%><tr><td><img src=/images/zoxqm_img alt=logo></td>"
    "<td align=right><font face=\"Helvetica,Arial\" size=2><b>[{{HOST}}]</b><br>qmcache "
    "{{VERSION}}</font></td></tr></table>\n"
    "<font face=\"Helvetica,Arial\" size=2><a href=index.html>Main</a> | "
    "<a href=state>State</a> | <a href=services>Services</a> | "
    "<a href=fault_tolerance>Fault Tolerance</a> | <a href=subjects>Subjects</a> | "
    "<a href=security>Security</a> | <a href=certificates>Certificates</a> | "
    "<a href=xmlconfig>XML</a></font>\n"
    "<h3><font face=\"Helvetica,Arial\">{{SUBTITLE}}</font></h3>\n"
    "{{BODY}}\n"
    "<hr><font face=\"Helvetica,Arial\" size=1>{{DATE}} {{TIME}}</font></body></html>\n";

// Has no navigation links; errors, the not-found page and confirmations use it.
const char kSimpleLayout[] =
    "<html><head><title>ZOX/QM [qmcache-{{HOST}}]- {{SUBTITLE}}</title>"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head>\n"
    "<body bgcolor=#FFFFFF text=#242424><font face=\"Helvetica,Arial\" size=2>"
    "<b>[{{HOST}}]</b> qmcache {{VERSION}}</font>\n"
    "<h3><font face=\"Helvetica,Arial\">{{SUBTITLE}}</font></h3>\n{{BODY}}\n"
    "<p><font face=\"Helvetica,Arial\" size=2>[{{HOST}}]</font></p></body></html>\n";

// The layout with its slots filled; the body goes in last, as it is.
std::string layout(const char* text, const std::string& body, const char* subtitle) {
  // One pass from left to right. Inserted text is not scanned again, so a body that happens to
  // contain {{HOST}} shows it literally.
  std::string out;
  for (const char* p = text; *p != '\0';) {
    // Two opening braces that are never closed are not a slot and are copied character by
    // character.
    const char* end = strncmp(p, "{{", 2) == 0 ? strstr(p + 2, "}}") : nullptr;
    if (end == nullptr) {
      out += *p++;
      continue;
    }
    // The name lies between the braces: for {{HOST}} it starts 2 past p and is 4 long.
    const std::string name(p + 2, static_cast<size_t>(end - p - 2));
    if (name == "HOST")
      out += escaped(gAdmin.hostName.c_str(), kHtmlBlankNbsp);
    else if (name == "SUBTITLE")
      out += escaped(subtitle, kHtmlBlankKeep);
    else if (name == "VERSION")
      out += kVersion;
    else if (name == "BODY")
      out += body;
    else if (name == "DATE")
      out += dateNow(false);
    else if (name == "TIME")
      out += dateNow(true);
    // Steps over the closing braces, also after an unknown name, so the loop always moves on.
    p = end + 2;
  }
  return out;
}

void onLogo(zoxqmEvent, zoxqmMsg request, void*) {
  replyBytes(request, kAdminLogoJpeg, kAdminLogoJpegSize, "image/jpeg");
}

// Registered as "_error.404"; the same answer serves the guard when it hides a page.
void onNotFoundPage(zoxqmEvent, zoxqmMsg request, void*) { cacheSendNotFound(request); }

}  // namespace

void cacheSendNotFound(HttpRequest* request) {
  cacheSendSimplePage(request,
                      "<h2>Error 404: File Not Found</h2>\n"
                      "<p>The information you requested was not found on this server.</p>\n"
                      "<p>The cache's pages are described in its README.</p>",
                      "Not Found");
}

// The body goes in as markup, so the caller must have escaped any data in it; the subtitle is
// escaped by the layout and must be passed as plain text.
void cacheSendPage(HttpRequest* request, const std::string& body, const char* subtitle) {
  reply(request, layout(kFullLayout, body, subtitle), "text/html");
}

void cacheSendSimplePage(HttpRequest* request, const std::string& body, const char* subtitle) {
  reply(request, layout(kSimpleLayout, body, subtitle), "text/html");
}

// A status of ZOXQM_OK prints as a blank, for refusals that have only a description.
void cacheSendStatusError(HttpRequest* request, zoxqm_status status, const char* description) {
  (void)sendAdminUserError(request, status == ZOXQM_OK ? " " : zoxqmStatus_GetText(status),
                           description);  // it always answers
}

// Takes plain text and escapes it here, unlike cacheSendSimplePage, whose body is markup.
void cacheSendOk(HttpRequest* request, const char* text) {
  cacheSendSimplePage(request,
                      "<p><font face=\"Helvetica,Arial\" size=2>" + escaped(text, kHtmlBlankNbsp) +
                          "</font></p><p><a href=index.html>Click here to return</a></p>",
                      "OK");
}

// Keeps the scheme the request came by; changing the scheme is left to cacheCheckRedirect.
void cacheSendRedirect(HttpRequest* request, const char* page) {
  redirect(request, page, factsOf(request).ssl);
}

// --- The guard -----------------------------------------------------------

int cacheCheckRedirect(HttpRequest* request, const char* pageName, CachePageKind kind) {
  // A result of 1 means that the request has been answered and the handler must stop; 0 means that
  // it may go on. cacheCheckAccess follows the same convention.
  const Facts f = factsOf(request);
  if (!f.known) {
    cacheSendNotFound(request);
    return 1;
  }
  const AdminGuardRules r = rules();
  if (kind == CachePageKind::kAction) {
    // Action pages take credentials and change things: never over plain
    // HTTP while HTTPS is there.
    if (!f.ssl && !r.httpOnly) {
      cacheSendNotFound(request);
      return 1;
    }
    return 0;
  }
  // Actions have returned by now, so what is left maps to one of two kinds.
  const AdminPageKind k =
      kind == CachePageKind::kStatus ? AdminPageKind::kStatus : AdminPageKind::kConfiguration;
  switch (adminRedirectFor(r, k, f.ssl, f.post)) {
    case AdminRedirect::kNone:
      return 0;
    case AdminRedirect::kServerError:
      cacheSendNotFound(request);
      return 1;
    case AdminRedirect::kToHttps:
    case AdminRedirect::kToHttp:
      // The direction follows from the kind of page: configuration goes to HTTPS, status to plain
      // HTTP.
      redirect(request, pageName, k != AdminPageKind::kStatus);
      return 1;
  }
  return 0;
}

// Checks run in a fixed order: came through the server, peer and host allowed, a POST's origin,
// and last the login. Each refusal sends its own answer and returns 1, so a later check never
// answers a second time.
int cacheCheckAccess(HttpRequest* request) {
  const Facts f = factsOf(request);
  if (!f.known) {
    cacheSendNotFound(request);
    return 1;
  }
  const AdminGuardRules r = rules();
  std::string user, hash;
  bool present = false;
  cacheUserGet(&user, &hash, &present);
  const char* host = field(request, "host");
  const char* names[] = {gAdmin.httpHost.c_str(), gAdmin.httpsHost.c_str()};
  // A null result means no objection. Whether a user is configured is passed in, because it bears
  // on which peers may come in.
  if (adminPeerRefusal(r, present, f.peer, adminHostIsThisHost(host, names, 2)) != nullptr) {
    httpReplyLoginDemand(request, kRealm);
    return 1;
  }
  // The origin is checked for POST only.
  if (f.post) {
    const char* urls[] = {gAdmin.httpUrl.c_str(), gAdmin.httpsUrl.c_str()};
    if (!adminOriginAllowed(field(request, "origin"), field(request, "referer"),
                            f.ssl ? "https" : "http", host, urls, 2)) {
      cacheSendStatusError(request, ZOXQM_NOT_PERMITTED,
                           "Request refused: it came from another site.");
      return 1;
    }
  }
  // With no user configured there is nothing to compare a login with, so the checks above decide
  // alone.
  if (!present) return 0;
  if (!cacheLoginMatches(field(request, "authorization"))) {
    httpReplyLoginDemand(request, kRealm);
    return 1;
  }
  return 0;
}

// explicit_bzero is used because the compiler may not drop it as a dead store. The key stays, so
// later headers are still digested under the same one.
void cacheForgetVerifiedLogin() {
  explicit_bzero(gAdmin.verifiedDigest, sizeof gAdmin.verifiedDigest);
  gAdmin.verified = false;
  gAdmin.verifiedHash.clear();
}

// The keyed digest of a header; false when no key could be drawn (then
// nothing is remembered and every check hashes).
bool headerDigest(const std::string& header, unsigned char out[kKeyedDigestSize]) {
  // The key is drawn at the first login check and then kept for the life of the process. A failed
  // draw leaves keyed false, so the next check tries again.
  if (!gAdmin.keyed) {
    if (_zoxqm_RandomBytes(gAdmin.digestKey, sizeof gAdmin.digestKey) != ZOXQM_OK) return false;
    gAdmin.keyed = true;
  }
  keyedDigest(gAdmin.digestKey, header.data(), header.size(), out);
  return true;
}

// Works in two stages: a header remembered from a recent success is accepted by its digest, and
// anything else is decoded, split, encoded again and hashed. Only a success of the second stage
// renews the memory.
bool cacheLoginMatches(const char* authorization) {
  std::string user, hash;
  bool present = false;
  cacheUserGet(&user, &hash, &present);
  if (!present || authorization == nullptr) return false;
  const char* blank = strchr(authorization, ' ');
  // The scheme name may be in either case. With the prefix matched, the first blank is at index 5,
  // so the token starts at index 6.
  if (blank == nullptr || strncasecmp(authorization, "Basic ", 6) != 0) return false;
  const std::string header = authorization;
  const auto now = std::chrono::steady_clock::now();
  unsigned char digest[kKeyedDigestSize] = {};
  const bool digested = headerDigest(header, digest);
  // All conditions must hold together; when one fails the login is not refused but goes through
  // the full check.
  if (digested && gAdmin.verified && gAdmin.verifiedHash == hash && now < gAdmin.verifiedUntil &&
      CRYPTO_memcmp(digest, gAdmin.verifiedDigest, kKeyedDigestSize) == 0)
    return true;
  const char* token = blank + 1;
  const size_t n = strlen(token);
  // Bounds the buffers and the hashing that a single request can cause.
  if (n == 0 || n > 1024) return false;
  std::string decoded(n + 1, '\0');
  size_t length = 0;
  // A decoded zero byte makes the two lengths differ and is refused, because the encoder below is
  // handed a C string and would see only the part before it.
  if (httpBase64Decode(token, decoded.data(), decoded.size(), &length) != ZOXQM_OK ||
      length != strlen(decoded.c_str()))
    return false;
  decoded.resize(length);
  // The user is the text before the first ':'; the stored hash is of the
  // canonical Base64 of "user:password".
  const size_t colon = decoded.find(':');
  bool ok =
      colon != std::string::npos && decoded.compare(0, colon, user) == 0 && colon == user.size();
  // Every 3 bytes begun take 4 characters, plus one for the terminator: length 5 gives 4 * 2 + 1 =
  // 9.
  std::string canonical(4 * ((length + 2) / 3) + 1, '\0');
  // A failure is only noted in ok, so that the hashing below still takes place.
  if (httpBase64Encode(decoded.c_str(), canonical.data(), canonical.size()) != ZOXQM_OK) ok = false;
  canonical.resize(strlen(canonical.c_str()));
  // The hash is computed whether or not the name matched: the time taken
  // does not tell.
  const std::string candidate = cryptText(canonical.c_str(), hash.c_str());
  // The comparison stands on the left of && so that it runs even when ok is already false.
  ok = sameInConstantTime(candidate, hash) && ok;
  // Both buffers hold the password in readable form; they are wiped before the result is used.
  explicit_bzero(decoded.data(), decoded.size());
  explicit_bzero(canonical.data(), canonical.size());
  // A failed attempt leaves an earlier remembered login as it was, so a wrong password from one
  // client does not cost another its fast check.
  if (ok && digested) {
    cacheForgetVerifiedLogin();
    memcpy(gAdmin.verifiedDigest, digest, kKeyedDigestSize);
    gAdmin.verified = true;
    gAdmin.verifiedHash = hash;
    gAdmin.verifiedUntil = now + kLoginMemory;
  }
  return ok;
}

// --- The certificate pages' hooks --------------------------------------------

int checkAdminRedirect(zoxqmEvent, HttpRequest* request, const char* pageName,
                       int configurationPage) {
  // Values other than 0 and 1 are let through here without a check or an answer.
  if (configurationPage != 0 && configurationPage != 1) return 0;
  return cacheCheckRedirect(
      request, pageName,
      configurationPage == 1 ? CachePageKind::kConfiguration : CachePageKind::kStatus);
}

int checkAdminAccess(HttpRequest* request) { return cacheCheckAccess(request); }

// Both texts are escaped here, so callers pass them plain. The result is ZOXQM_OK even if the
// reply could not be sent, since the page helpers report nothing back.
zoxqm_status sendAdminUserError(HttpRequest* request, const char* statusText,
                                const char* description) {
  cacheSendSimplePage(request,
                      "<table border=1 cellpadding=6><tr><td bgcolor=#C00000><font "
                      "color=#FFFFFF face=\"Helvetica,Arial\"><b>" +
                          escaped(statusText, kHtmlBlankKeep) +
                          "</b></font></td></tr><tr><td><font face=\"Helvetica,Arial\" size=2>" +
                          escaped(description, kHtmlBlankKeep) + "</font></td></tr></table>",
                      "User Error");
  return ZOXQM_OK;
}

// The body is put in as markup; null gives a page with an empty body.
zoxqm_status sendAdminCertificatesPage(HttpRequest* request, const char* body) {
  cacheSendPage(request, body != nullptr ? body : "", "Certificates Configuration");
  return ZOXQM_OK;
}

// --- Start and stop ---------------------------------------------------------

std::string cacheHttpUrl() { return gAdmin.httpUrl; }
std::string cacheHttpsUrl() { return gAdmin.httpsUrl; }

// Only a successful registration is remembered, so cacheStopHttpAdmin destroys just the events
// that exist.
zoxqm_status cacheRegisterPage(const char* name, void (*handler)(zoxqmEvent, zoxqmMsg, void*)) {
  zoxqmEvent e = 0;
  const zoxqm_status s =
      httpRegisterPage(gAdmin.pagePort, &e, ZOXQM_DEFAULT_QUEUE, handler, name, nullptr);
  if (s == ZOXQM_OK) gAdmin.pages.push_back(e);
  return s;
}

// The pointer leads into gAdmin.hostName and is not to be kept across another start, which may
// assign the name again.
const char* cacheHostName() { return gAdmin.hostName.c_str(); }

// The order is certificate, server, pages, addresses, and only then start. From page registration
// on, any failure skips the remaining steps and is undone in one place near the end.
zoxqm_status cacheStartHttpAdmin(const CacheHttpOptions& options, char* errBuf, size_t size) {
  gAdmin.options = options;
  // The buffer starts as all zeros and its last byte is kept out of the call, so a name cut short
  // is still terminated.
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) == 0) gAdmin.hostName = host;
  // Null means that this listener is not wanted, which differs from an empty text. Without options
  // HTTP gets "7581" and HTTPS the empty text.
  const char* httpSpec = options.httpsOnly ? nullptr : (options.http ? options.http : "7581");
  const char* httpsSpec = options.httpOnly ? nullptr : (options.https ? options.https : "");
  zoxqm_status s = certHolderRegisterUse(kCertUseHttps, "HTTPS (between daemon and Web browser)",
                                         options.httpOnly ? nullptr : onHttpsCertificate, nullptr);
  // Asked only after the registration above, which hands over the callback that installs the
  // certificate, and only if HTTPS is wanted.
  if (s == ZOXQM_OK && httpsSpec != nullptr && !sslRoleHttpsReady()) s = ZOXQM_INIT_FAILURE;
  if (s != ZOXQM_OK) {
    snprintf(errBuf, size, "the HTTPS certificate cannot be used (%s)", zoxqmStatus_GetText(s));
    return s;
  }
  s = httpServerCreate(&gAdmin.server, httpSpec, httpsSpec, options.http == nullptr);
  if (s != ZOXQM_OK) {
    gAdmin.server = nullptr;
    snprintf(errBuf, size, "%s", zoxqmStatus_GetText(s));
    return s;
  }
  gAdmin.pagePort = httpServerPagePort(gAdmin.server);
  s = ZOXQM_OK;
  s = cacheRegisterPage("images.zoxqm_img", onLogo);
  if (s == ZOXQM_OK) s = cacheRegisterPage("_error.404", onNotFoundPage);
  if (s == ZOXQM_OK) s = cacheRegisterPages();
  if (s == ZOXQM_OK) s = certHolderRegisterPages(gAdmin.pagePort, ZOXQM_DEFAULT_QUEUE);
  char text[128];
  zoxqm_ipport16 port = 0;
  if (s == ZOXQM_OK && httpSpec != nullptr) {
    s = httpServerGetUrl(gAdmin.server, text, sizeof text);
    if (s == ZOXQM_OK) gAdmin.httpUrl = text;
    if (s == ZOXQM_OK) s = httpServerGetHost(gAdmin.server, text, sizeof text);
    if (s == ZOXQM_OK) gAdmin.httpHost = text;
    if (s == ZOXQM_OK) s = httpServerGetPort(gAdmin.server, &port);
    // The server gives the port in network order. Unconverted, 7581 (0x1D9D) would read as 40221
    // (0x9D1D) on a little-endian host and spoil the redirects.
    gAdmin.httpPort = ntohs(port);
    if (s == ZOXQM_OK) _zoxqm_derror("Http interface - %s", gAdmin.httpUrl.c_str());
  }
  if (s == ZOXQM_OK && httpsSpec != nullptr) {
    s = httpServerGetSecureUrl(gAdmin.server, text, sizeof text);
    if (s == ZOXQM_OK) gAdmin.httpsUrl = text;
    if (s == ZOXQM_OK) s = httpServerGetSecureHost(gAdmin.server, text, sizeof text);
    if (s == ZOXQM_OK) gAdmin.httpsHost = text;
    if (s == ZOXQM_OK) s = httpServerGetSecurePort(gAdmin.server, &port);
    gAdmin.httpsPort = ntohs(port);
    if (s == ZOXQM_OK) _zoxqm_derror("Https interface - %s", gAdmin.httpsUrl.c_str());
  }
  // Last of all, so that the first request finds its pages registered and the names and ports that
  // the guard compares against in place.
  if (s == ZOXQM_OK) s = httpServerStart(gAdmin.server);
  if (s != ZOXQM_OK) {
    snprintf(errBuf, size, "%s", zoxqmStatus_GetText(s));
    // Also copes with a half-finished start, since it destroys only the server and page events
    // recorded so far.
    cacheStopHttpAdmin();
    return s;
  }
  if (options.httpOnly)
    _zoxqm_derror(
        "WARNING: without HTTPS, configuration and log-ins are accepted from this host only");
  return ZOXQM_OK;
}

// The server goes first, so that it is no longer passing on requests while the page events are
// destroyed.
void cacheStopHttpAdmin() {
  if (gAdmin.server != nullptr) (void)httpServerDestroy(gAdmin.server);  // going anyway
  gAdmin.server = nullptr;
  certHolderFreePages();
  for (zoxqmEvent e : gAdmin.pages) (void)zoxqmEvent_Destroy(e);  // a gone id needs nothing
  gAdmin.pages.clear();
  // A login remembered from this run must not count in the next one; the first request after a
  // restart is hashed in full.
  cacheForgetVerifiedLogin();
  gAdmin.httpUrl.clear();
  gAdmin.httpsUrl.clear();
  // Zero ports make rules() treat both listeners as absent until the next start sets them.
  gAdmin.httpPort = gAdmin.httpsPort = 0;
}
