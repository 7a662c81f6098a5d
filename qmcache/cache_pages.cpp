// The cache's pages: main, state, services, security and a subject's
// stored message. Every page runs on the main thread; those that touch the
// entries, the parameters or the administrator take the cache mutex
// through the cache's own operations.
#include "qmcache/cache_pages.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <libxml/xmlmemory.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "qmcache/cache.h"
#include "qmcache/cache_http.h"
#include "qmcache/cache_xml.h"
#include "qmd/admin/http_encoding.h"
#include "zoxqm/msg.h"

namespace {

// The longest user name and password accepted, in bytes: 16 passes, 17 is refused. The form
// carries the same maxlength, but a post need not come from that form, so onSecurityConfigure
// tests it again.
constexpr size_t kFormFieldLimit = 16;
// With one more byte for the terminator this gives the 256-byte buffer into which onSendMsg
// decodes the subject of its link.
constexpr size_t kSubjectFormLimit = 255;
// A subject of 225 bytes is still handed to cacheAddSubject; one of 226 is answered with an error
// page before the cache is touched.
constexpr size_t kAddSubjectLimit = 225;
// An expanded subject lists up to 1000 learned subjects. With 1001 none of them is listed and a
// single line says there are too many.
constexpr size_t kMaxLearnedRows = 1000;

// Copies the escaped text into a string and frees the C buffer, so callers can use the result
// inside a long concatenation. A null result becomes empty text, because building a std::string
// from null is undefined. The default blank mode serves table cells; attribute values pass
// kHtmlBlankEntity and the XML text area passes kHtmlBlankKeep.
std::string esc(const std::string& text, int blankMode = kHtmlBlankNbsp) {
  char* e = httpHtmlEscapeForPage(text.c_str(), blankMode);
  if (e == nullptr) return std::string();
  std::string out = e;
  free(e);
  return out;
}

// Has the same ownership and null handling as esc. The result is made for a link's query part, and
// the pages still pass it through esc before it goes into an href attribute.
std::string urlEncoded(const std::string& text) {
  char* e = httpUrlEncode(text.c_str());
  if (e == nullptr) return std::string();
  std::string out = e;
  free(e);
  return out;
}

// The redirect check and the access rule of a page behind the log-in:
// false when the request was answered already.
bool allowed(HttpRequest* request, const char* page, CachePageKind kind) {
  // The order matters: when the redirect check has answered the request, the && skips the access
  // check, so the request is not answered a second time. A handler must return at once on false.
  return cacheCheckRedirect(request, page, kind) == 0 && cacheCheckAccess(request) == 0;
}

// `prefix` and the status's text, for an error page.
std::string withStatus(const char* prefix, zoxqm_status s) {
  return std::string(prefix) + zoxqmStatus_GetText(s);
}

// The end of an action: its error page, else the page it returns to.
void finishAction(HttpRequest* request, zoxqm_status s, const char* errorText, const char* page) {
  // The error text is read only when the status is a failure, so callers can pass a buffer that is
  // still empty after a success.
  if (s != ZOXQM_OK)
    cacheSendStatusError(request, s, errorText);
  else
    cacheSendRedirect(request, page);
}

// The request's form, or null (after the error page) without one.
zoxqmMsg formOf(HttpRequest* request, const char* missingText, const char* emptyText) {
  // Null means that an error page has been sent, so the caller must just return. Two cases are
  // told apart: absent post data is reported with the status's own text, and a form without fields
  // as ZOXQM_INVALID_MSG with emptyText. No caller destroys the form it gets.
  zoxqmMsg form = nullptr;
  const zoxqm_status s = zoxqmMsg_GetMsgEx(request, "post-data", &form, 0);
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s, withStatus(missingText, s).c_str());
    return nullptr;
  }
  zoxqm_u32 count = 0;
  if (zoxqmMsg_GetNumFields(form, &count) != ZOXQM_OK || count == 0) {
    cacheSendStatusError(request, ZOXQM_INVALID_MSG, emptyText);
    return nullptr;
  }
  return form;
}

// A form field's text: ZOXQM_NOT_FOUND when missing.
zoxqm_status formText(zoxqmMsg form, const char* name, std::string* out) {
  // On failure the output string keeps its old content, which lets onChangeServices treat a
  // missing field as empty. A field that is present with a null string gives empty text and
  // ZOXQM_OK.
  const char* v = nullptr;
  const zoxqm_status s = zoxqmMsg_GetStringEx(form, name, &v, 0);
  if (s == ZOXQM_OK) *out = v != nullptr ? v : "";
  return s;
}

// Blank in the services form: empty, "NULL" or a single blank.
bool blankValue(const std::string& v) { return v.empty() || v == "NULL" || v == " "; }

// Gives a snapshot: the mutex is released on return, so the answer is not held fixed for the
// caller's next step.
bool isIdle() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  return gCache.idle;
}

// Learned entries do not count, so a cache whose entries are all learned is still refused by
// onChangeState when it should start running.
bool hasConfiguredSubject() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  for (const auto& [name, e] : gCache.entries)
    if (e->configured) return true;
  return false;
}

// Looks up the host name for IPv4 only and shows the first address found. An empty name or a
// failed lookup leaves the preset 127.0.0.1. The lookup is synchronous and holds up the thread
// that serves the page.
std::string hostAddress() {
  const char* name = cacheHostName();
  char text[64] = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (name[0] != '\0' && getaddrinfo(name, nullptr, &hints, &found) == 0 && found != nullptr) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  }
  // A failed lookup leaves the pointer null, and freeaddrinfo is not required to accept null.
  if (found != nullptr) freeaddrinfo(found);
  return text;
}

// --- Main page --------------------------------------------------------------

void onMainPage(zoxqmEvent, zoxqmMsg request, void*) {
  // This page makes the redirect check alone and asks for no log-in, unlike the handlers that
  // start with allowed(). It also answers for the page name "ok".
  if (cacheCheckRedirect(request, "index.html", CachePageKind::kStatus) != 0) return;
  bool idle, ftOn, memoryOnly, deep;
  {
    // The flags are copied under one lock so that they belong together, and the mutex is free
    // again before hostAddress, which may wait for a name lookup.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    idle = gCache.idle;
    ftOn = gCache.params.ftEnabled();
    memoryOnly = gCache.memoryOnly;
    deep = gCache.deepMerge;
  }
  std::string ft = ftOn ? "enabled" : "not enabled";
  // The second half appears only while running: an idle cache with fault tolerance shows
  // "enabled", a running one "enabled/activated" or "enabled/deactivated".
  if (ftOn && !idle) ft += gCache.ftActive.load() ? "/activated" : "/deactivated";
  const std::string body =
      "<table cellpadding=4><font face=\"Helvetica,Arial\" size=2>\n"
      "<tr><td><b>Version</b></td><td>8.4.5</td></tr>\n"
      "<tr><td><b>Host</b></td><td>" +
      esc(cacheHostName()) + "</td></tr>\n<tr><td><b>Address</b></td><td>" + hostAddress() +
      "</td></tr>\n<tr><td><b>State</b></td><td>" +
      (idle ? "<font color=#C00000>idle<br><font color=#242424>" : "running<br>") +
      "</td></tr>\n<tr><td><b>Fault tolerance</b></td><td>" + ft +
      "</td></tr>\n<tr><td><b>Mode</b></td><td>" + (memoryOnly ? "memory only" : "store") +
      "</td></tr>\n<tr><td><b>Merge</b></td><td>" + (deep ? "deep" : "shallow") +
      "</td></tr>\n</font></table>";
  cacheSendPage(request, body, "Main");
}

// --- State ------------------------------------------------------------------

void sendStatePage(HttpRequest* request) {
  // The state is read once, so the sentence, the warning and the button agree: an idle cache gets
  // no warning and a button "Change to running".
  const bool idle = isIdle();
  std::string body = "<form method=post action=change_state><font face=\"Helvetica,Arial\" size=2>";
  body += idle ? "The cache is <b>idle</b>.<br>" : "The cache is <b>running</b>.<br>";
  if (!idle)
    body += "Warning: changing state to <b>idle</b> will disconnect all existing clients<br>";
  body += "<input id=change_state type=submit name=request_type value=\"Change to ";
  body += idle ? "running" : "idle";
  body += "\"></font></form>";
  cacheSendPage(request, body, "Change State");
}

void onStatePage(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "state", CachePageKind::kConfiguration)) return;
  sendStatePage(request);
}

// Switches between idle and running according to the state found now; the value of the pressed
// button is not read. A request without a method, or with one other than exactly "POST", gets the
// state page and changes nothing.
void onChangeState(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "change_state", CachePageKind::kAction)) return;
  const char* method = nullptr;
  if (zoxqmMsg_GetStringEx(request, "method", &method, 0) != ZOXQM_OK || method == nullptr ||
      strcmp(method, "POST") != 0) {
    // A link or a prefetch changes nothing: only the form's post does.
    sendStatePage(request);
    return;
  }
  // The way up has two hurdles: at least one configured subject, then a successful cacheGoRunning.
  // If either fails, its error page is the answer and the redirect at the end is not reached.
  if (isIdle()) {
    if (!hasConfiguredSubject()) {
      cacheSendStatusError(request, static_cast<zoxqm_status>(1),
                           "Subjects must be configured before running qmcache");
      return;
    }
    char err[512] = "";
    const zoxqm_status s = cacheGoRunning(err, sizeof err);
    if (s != ZOXQM_OK) {
      cacheSendStatusError(request, s, err);
      return;
    }
  } else {
    // The cache is stopped before this handler takes the mutex, and the idle flag is set
    // afterwards under it. cacheChangeServices stops the cache in the same order, so keep the two
    // alike.
    cacheGoIdle();
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    gCache.idle = true;
  }
  cacheSendRedirect(request, "state");
}

// --- Services -----------------------------------------------------------------

void onServicesPage(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "services", CachePageKind::kConfiguration)) return;
  std::string service, network, daemon;
  {
    // One lock covers the three reads, so the form cannot mix values from before and after a
    // change.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    service = gCache.params.text(CacheParams::kService);
    network = gCache.params.text(CacheParams::kNetwork);
    daemon = gCache.params.text(CacheParams::kDaemon);
  }
  // The stored texts stand inside double-quoted attributes and are therefore escaped. An empty
  // field stands for the default, and cacheChangeServices takes it back as such.
  const std::string body =
      "<form method=post action=change_services><font face=\"Helvetica,Arial\" size=2>"
      "<table><tr><td>Service</td><td><input name=Service size=40 value=\"" +
      esc(service, kHtmlBlankEntity) +
      "\"></td></tr><tr><td>Network</td><td><input name=Network size=40 value=\"" +
      esc(network, kHtmlBlankEntity) +
      "\"></td></tr><tr><td>Daemon</td><td><input name=Daemon size=40 value=\"" +
      esc(daemon, kHtmlBlankEntity) +
      "\"></td></tr></table>To use defaults values, leave fields blank.<br>"
      "<input type=submit name=request_type value=Apply></font></form>";
  cacheSendPage(request, body, "Services");
}

void onChangeServices(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "change_services", CachePageKind::kAction)) return;
  zoxqmMsg form =
      formOf(request, "Unable to get service message- ", "No data passed for changing services");
  if (form == nullptr) return;
  std::string values[3];
  const char* names[] = {"Service", "Network", "Daemon"};
  for (int i = 0; i < 3; ++i) {
    const zoxqm_status s = formText(form, names[i], &values[i]);
    // A missing field is tolerated here and stays empty, which means the default. The fault
    // tolerance form is stricter and needs all its fields.
    if (s != ZOXQM_OK && s != ZOXQM_NOT_FOUND) {
      cacheSendStatusError(request, s, "Unable to get service message- ");
      return;
    }
  }
  std::string text;
  // The text is filled on success as well as on failure, so it serves both the error page and the
  // confirmation.
  const zoxqm_status s = cacheChangeServices(values, &text);
  if (s != ZOXQM_OK)
    cacheSendStatusError(request, s, text.c_str());
  else
    cacheSendOk(request, text.c_str());
}

}  // namespace

// Takes service, network and daemon in that order, clears blank ones in place, and returns early
// if nothing differs. Otherwise it stops a running cache, stores and writes the values, and starts
// it again. The text is set on each way out.
zoxqm_status cacheChangeServices(std::string (&values)[3], std::string* text) {
  const char* names[] = {"Service", "Network", "Daemon"};
  for (int i = 0; i < 3; ++i) {
    // Clearing comes before the comparison with the stored values: "NULL" or a single blank posted
    // over an empty stored service counts as no change and causes no restart. The length test also
    // runs before anything is stopped, so a refused value leaves the cache as it was.
    if (blankValue(values[i])) values[i].clear();
    if (values[i].size() >= CacheParams::kText) {
      *text = std::string(names[i]) + " is longer than 127 characters";
      return ZOXQM_INVALID_ARG;
    }
  }
  *text = "Configuration Information Accepted";
  bool wasRunning;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    const CacheParams& p = gCache.params;
    // Applying the same values again succeeds at once, without disconnecting the clients of a
    // running cache.
    if (p.text(CacheParams::kService) == values[0] && p.text(CacheParams::kNetwork) == values[1] &&
        p.text(CacheParams::kDaemon) == values[2])
      return ZOXQM_OK;
    // Remembered because the flag is changed below; it later decides between a restart and merely
    // logging the parameters.
    wasRunning = !gCache.idle;
  }
  // The cache goes idle before the parameters change, so it is not running with the old values
  // while the new ones are stored. The mutex is not held here during the call.
  if (wasRunning) cacheGoIdle();
  zoxqm_status s;
  {
    // Setting the three texts and writing them out happen under one lock, so another holder of the
    // mutex sees either the old set or the new one, and the written set matches memory.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    if (wasRunning) gCache.idle = true;
    gCache.params.setText(CacheParams::kService, values[0]);
    gCache.params.setText(CacheParams::kNetwork, values[1]);
    gCache.params.setText(CacheParams::kDaemon, values[2]);
    s = cacheParamsWrite();
  }
  // A failed write ends the change here: the new values stay in memory, and a cache that was
  // running is not started again.
  if (s != ZOXQM_OK) {
    *text = "Failed to write out parameter information";
    return s;
  }
  if (wasRunning) {
    char err[512] = "";
    s = cacheGoRunning(err, sizeof err);
    if (s != ZOXQM_OK) {
      *text = err;
      return s;
    }
  } else {
    // A cache that was idle stays idle; the new parameters are only logged.
    cacheLogServiceParameters();
  }
  return ZOXQM_OK;
}

namespace {

// --- Fault tolerance ----------------------------------------------------------

void onFaultTolerancePage(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "fault_tolerance", CachePageKind::kConfiguration)) return;
  // The page works on its own copy. With fault tolerance off the copy comes from the defaults
  // rather than the stored settings, so the numbers shown are the default ones.
  CacheParams p;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    p = gCache.params.ftEnabled() ? gCache.params : gCache.defaults;
  }
  const bool on = p.ftEnabled();
  std::string group = on ? p.text(CacheParams::kFtGroup) : "";
  // The group name used for a blank field is shown as blank again. cacheChangeFaultTolerance turns
  // the blank back into "QMCACHE", so posting the form unchanged keeps the group.
  if (group == "QMCACHE") group.clear();
  char weight[16], heart[32], activate[32];
  snprintf(weight, sizeof weight, "%u", p.ftWeight());
  snprintf(heart, sizeof heart, "%.01f", p.heartbeat());
  snprintf(activate, sizeof activate, "%.01f", p.activation());
  // Only the value is escaped. Label and field name go into the page as they are, so pass fixed
  // texts, and keep the names equal to those onChangeFaultTolerance reads.
  auto row = [](const char* label, const char* name, const std::string& value) {
    return std::string("<tr><td>") + label + "</td><td><input name=" + name + " size=30 value=\"" +
           esc(value, kHtmlBlankEntity) + "\"></td></tr>";
  };
  const std::string body =
      "<form method=post action=change_fault_tolerance><font face=\"Helvetica,Arial\" size=2>"
      "<table><tr><td>Enable Fault Tolerance</td><td><input type=checkbox "
      "name=\"Enable Fault Tolerance\" " +
      std::string(on ? "checked" : "") + "></td></tr>" +
      row("Service", "Service", on ? p.text(CacheParams::kFtService) : "") +
      row("Network", "Network", on ? p.text(CacheParams::kFtNetwork) : "") +
      row("Group", "Group", group) + row("Weight", "Weight", weight) +
      row("Heartbeat", "Heartbeat", heart) + row("Activation", "Activation", activate) +
      "</table><input type=submit name=request_type value=Apply></font></form>";
  cacheSendPage(request, body, "Fault Tolerance");
}

// A positive finite number, else the default.
double intervalOr(const std::string& text, double otherwise) {
  if (blankValue(text)) return otherwise;
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // The whole text must be a number: "2.5" gives 2.5, while "3s", "0" and "-1" give the default.
  // Writing the test as !(v > 0) also catches NaN, for which every comparison is false, and the
  // upper bound catches infinity.
  if (end == text.c_str() || *end != '\0' || !(v > 0) || v > 1e9) return otherwise;
  return v;
}

zoxqm_u16 weightOr(const std::string& text) {
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  // Accepts 1 to 65535 and gives 10 for the rest: "50" gives 50, while "", "0", "5x" and "70000"
  // give 10. The range test must precede the cast, which would turn 65536 into 0. strtol clamps an
  // overflowing number, which then fails the range test too.
  if (blankValue(text) || end == text.c_str() || *end != '\0' || v < 1 || v > 65535) return 10;
  return static_cast<zoxqm_u16>(v);
}

void onChangeFaultTolerance(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "change_fault_tolerance", CachePageKind::kAction)) return;
  zoxqmMsg form = formOf(request, "Unable to get fault tolerance message- ",
                         "No data passed for changing fault tolerance");
  if (form == nullptr) return;
  std::string enable, values[6];
  // A browser sends a checkbox only when it is ticked, so the field's presence means on and its
  // text is not looked at.
  const bool on = formText(form, "Enable Fault Tolerance", &enable) == ZOXQM_OK;
  const char* names[] = {"Service", "Network", "Group", "Weight", "Heartbeat", "Activation"};
  for (int i = 0; i < 6; ++i) {
    // All six fields must be present, though they may be empty: a browser also sends text fields
    // that were left blank. The order of the names is the order cacheChangeFaultTolerance expects.
    const zoxqm_status s = formText(form, names[i], &values[i]);
    if (s != ZOXQM_OK) {
      cacheSendStatusError(request, s,
                           withStatus("Unable to get fault tolerance message- ", s).c_str());
      return;
    }
  }
  std::string text;
  const zoxqm_status s = cacheChangeFaultTolerance(on, values, &text);
  if (s != ZOXQM_OK)
    cacheSendStatusError(request, s, text.c_str());
  else
    cacheSendOk(request, text.c_str());
}

}  // namespace

// Builds the complete new settings in a copy, returns early when they change nothing, and checks
// them before it touches the live ones. Then it leaves the fault tolerance group if needed, stores
// the copy and joins again. The cache itself is not taken idle, unlike in cacheChangeServices.
zoxqm_status cacheChangeFaultTolerance(bool on, std::string (&values)[6], std::string* text) {
  const char* names[] = {"Service", "Network", "Group", "Weight", "Heartbeat", "Activation"};
  for (int i = 0; i < 6; ++i) {
    if (blankValue(values[i])) values[i].clear();
    if (values[i].size() >= CacheParams::kText) {
      *text = std::string(names[i]) + " is longer than 127 characters";
      return ZOXQM_INVALID_ARG;
    }
  }
  CacheParams next;
  bool wasRunning, joined;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    // Starting from the current parameters keeps the settings this form does not cover, since the
    // copy later replaces the whole set.
    next = gCache.params;
    wasRunning = !gCache.idle;
    joined = gCache.member != 0;
  }
  next.setFtEnabled(on);
  next.setText(CacheParams::kFtService, values[0]);
  next.setText(CacheParams::kFtNetwork, values[1]);
  // An empty group must not be stored as such: it becomes "QMCACHE" here, and the comparison below
  // uses this filled-in name.
  next.setText(CacheParams::kFtGroup, values[2].empty() ? "QMCACHE" : values[2]);
  // Unusable numbers are replaced silently instead of being reported. Blank fields give weight 10,
  // heartbeat 3.0 and activation 10.0, a pair that passes the interval check below.
  next.setFtWeight(weightOr(values[3]));
  next.setHeartbeat(intervalOr(values[4], 3.0));
  next.setActivation(intervalOr(values[5], 10.0));
  const char* done = on ? "Fault Tolerance Enabled" : "Fault Tolerance Not Enabled";
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    const CacheParams& p = gCache.params;
    // Off over off counts as unchanged whatever else was posted, so those fields are not stored.
    // With both on, every setting must match; group, weight and intervals are compared through the
    // copy, because there the defaults have been filled in.
    const bool same = (!on && !p.ftEnabled()) ||
                      (on && p.ftEnabled() && p.text(CacheParams::kFtService) == values[0] &&
                       p.text(CacheParams::kFtNetwork) == values[1] &&
                       p.text(CacheParams::kFtGroup) == next.text(CacheParams::kFtGroup) &&
                       p.ftWeight() == next.ftWeight() && p.heartbeat() == next.heartbeat() &&
                       p.activation() == next.activation());
    if (same) {
      *text = done;
      return ZOXQM_OK;
    }
  }
  // The member's own rule, checked before anything is stored or left: a
  // refused setting would otherwise stop every later start.
  if (on && !(next.heartbeat() < next.activation())) {
    *text = "The heartbeat interval must be shorter than the activation interval.";
    // A heartbeat of 12 with a blank activation is compared with the default 10.0 and refused
    // here; equal intervals are refused as well. When fault tolerance is being switched off the
    // intervals are not compared.
    return ZOXQM_INVALID_ARG;
  }
  // The old membership is given up while the old parameters are still in place. A cache that is
  // idle or has no member has nothing to leave.
  if (wasRunning && joined) cacheLeaveFaultTolerance();
  zoxqm_status s;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    gCache.params = next;
    s = cacheParamsWrite();
  }
  // The settings are logged before the result of the write is looked at, so a failed write is
  // logged too: memory already holds the new values.
  cacheLogFaultToleranceParameters();
  if (s != ZOXQM_OK) {
    *text = "Failed to write out parameter information";
    return s;
  }
  // Joining does not depend on an earlier membership, so switching fault tolerance on takes effect
  // in a running cache. An idle cache only stores the settings. If the join fails, the error is
  // reported but the new settings stay stored.
  if (wasRunning && on) {
    char err[512] = "";
    s = cacheJoinFaultTolerance(err, sizeof err);
    if (s != ZOXQM_OK) {
      *text = withStatus("Unable to start fault tolerance- ", s);
      return s;
    }
  }
  *text = done;
  return ZOXQM_OK;
}

namespace {

// --- Subjects ---------------------------------------------------------------------

void onSubjectsPage(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "subjects", CachePageKind::kConfiguration)) return;
  const char* args = nullptr;
  (void)zoxqmMsg_GetStringEx(request, "session-args", &args, 0);  // none: nothing expanded
  // Holds the one subject to show opened, in the encoded form the plus link carries. Opening
  // another subject closes this one, and the minus link passes no argument and so closes it.
  const std::string expanded = args != nullptr ? args : "";
  std::string rows;
  {
    // Held until all rows are built, because the learned list keeps plain pointers to entries in
    // the map.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    // Gives one row per configured subject and compares each with every entry, so the work grows
    // with configured subjects times all entries, all of it under the mutex.
    for (const auto& [name, e] : gCache.entries) {
      if (!e->configured) continue;
      std::vector<const CacheEntry*> learned;
      bool others = false;
      for (const auto& [otherName, o] : gCache.entries) {
        // A subject must not count as one of its own matches, or it would get a plus sign with
        // nothing else below it.
        if (o.get() == e.get()) continue;
        // The comparison uses the wire forms, and a result other than 1 counts as not contained.
        if (_zoxqmSubject_IsContainedBy(o->wire.data(), e->wire.data()) != 1) continue;
        others = true;
        // A contained subject that is itself configured has a row of its own, so it only
        // contributes to the plus sign and is not listed again below.
        if (!o->configured) learned.push_back(o.get());
      }
      const std::string encoded = urlEncoded(name);
      std::string plusMinus;
      // Both sides are compared in encoded form, so nothing is decoded here.
      const bool open = others && expanded == encoded;
      if (!others)
        plusMinus = "<img border=0 src=/images/blank_img>";
      else if (!open)
        plusMinus = "<a href=\"subjects?" + esc(encoded, kHtmlBlankEntity) +
                    "\"><img border=0 src=/images/plus_img></a>";
      else
        plusMinus = "<a href=\"subjects\"><img border=0 src=/images/minus_img></a>";
      // The checkbox carries the plain name, which onRemoveSubject uses as posted. The link
      // carries the URL-encoded name, which onSendMsg decodes.
      rows += "<tr><td>" + plusMinus + "</td><td><input type=checkbox name=Remove value=\"" +
              esc(name, kHtmlBlankEntity) + "\"></td><td><a href=\"sendmsg?" +
              esc(encoded, kHtmlBlankEntity) + "\">" + esc(name) + "</a></td><td>" +
              (e->mode == 1 ? "merge" : "replace") + "</td></tr>\n";
      if (!open) continue;
      if (learned.size() > kMaxLearnedRows) {
        rows += "<tr><td></td><td></td><td colspan=2>Too many subjects for display (max. " +
                std::to_string(kMaxLearnedRows) + ")</td></tr>\n";
        continue;
      }
      // The map walks in subject order already.
      for (const CacheEntry* l : learned)
        rows += "<tr><td></td><td><img border=0 src=/images/arrow_img></td><td><a href=\"sendmsg?" +
                esc(urlEncoded(l->subject), kHtmlBlankEntity) + "\">" + esc(l->subject) +
                "</a></td><td></td></tr>\n";
    }
  }
  if (rows.empty()) rows = "<tr><td colspan=4>(no subjects)</td></tr>\n";
  const std::string body =
      "<form method=post action=add_subject><font face=\"Helvetica,Arial\" size=2>Subject "
      "<input id=subject name=Subject size=60 maxlength=200> <input type=submit name=replace "
      "value=\"Add for Replace\"> <input id=add_merge type=submit name=merge value=\"Add for "
      "Merge\">"
      "</font></form>\n<form method=post action=remove_subject><table>\n" +
      rows +
      "</table><input type=submit name=request_type value=\"Remove Marked Items\"> <input "
      "type=reset></form>";
  cacheSendPage(request, body, "Subjects");
}

void onAddSubject(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "add_subject", CachePageKind::kAction)) return;
  zoxqmMsg form = formOf(request, "Unable to get add subject message - ",
                         "No data passed for changing subject");
  if (form == nullptr) return;
  std::string subject, ignored;
  zoxqm_status s = formText(form, "Subject", &subject);
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s, withStatus("Unable to get subject string - ", s).c_str());
    return;
  }
  if (subject.empty()) {
    cacheSendStatusError(request, ZOXQM_INVALID_SUBJECT, "No subject entry");
    return;
  }
  if (subject.size() > kAddSubjectLimit) {
    cacheSendStatusError(request, ZOXQM_INVALID_SUBJECT, "subject string too long");
    return;
  }
  // A browser sends only the submit button that was pressed, so the presence of "merge" tells the
  // two buttons apart. Without it the subject is added for replace.
  const bool merge = formText(form, "merge", &ignored) == ZOXQM_OK;
  char err[512] = "";
  s = cacheAddSubject(subject.c_str(), merge, err, sizeof err);
  finishAction(request, s, err, "subjects");
}

void onRemoveSubject(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "remove_subject", CachePageKind::kAction)) return;
  zoxqmMsg form = formOf(request, "Unable to get removal data message- ",
                         "No data passed for removing subjects.");
  if (form == nullptr) return;
  zoxqm_u32 count = 0;
  zoxqm_status s = zoxqmMsg_GetNumFields(form, &count);
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s, withStatus("Can't get number of subject fields- ", s).c_str());
    return;
  }
  // One failure does not stop the loop. If the second of three marked subjects fails, the third is
  // still tried and the error page shows the second's text; after several failures the last one is
  // shown.
  zoxqm_status last = ZOXQM_OK;
  char lastText[512] = "";
  // Each ticked box sends a field with the same name, "Remove", so the fields are walked by index.
  // With nothing ticked only the button's field arrives, and the loop removes nothing.
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField f;
    s = zoxqmMsg_GetFieldByIndex(form, &f, i);
    if (s != ZOXQM_OK) {
      last = s;
      snprintf(lastText, sizeof lastText, "Can't get individual subject fields- %s",
               zoxqmStatus_GetText(s));
      continue;
    }
    // The submit button's own field must be skipped, or its label would be taken for a subject.
    // Other string fields are taken as subjects without a look at their name.
    if (f.name != nullptr && strcmp(f.name, "request_type") == 0) continue;
    if (f.type != ZOXQMMSG_TYPE_STRING || f.data.str == nullptr) continue;
    char err[512] = "";
    s = cacheRemoveSubject(f.data.str, err, sizeof err);
    if (s != ZOXQM_OK) {
      last = s;
      snprintf(lastText, sizeof lastText, "%s", err);
    }
  }
  finishAction(request, last, lastText, "subjects");
}

// --- Security -------------------------------------------------------------------

void onSecurityPage(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "security", CachePageKind::kConfiguration)) return;
  std::string user, hash;
  bool present = false;
  // The hash comes along with the call but is not put into the page. Whether an administrator is
  // present decides between "Add" and "Modify" and whether the delete button appears.
  cacheUserGet(&user, &hash, &present);
  const std::string body =
      "<form method=post action=security-configure><font face=\"Helvetica,Arial\" size=2>"
      "<table><tr><td>User</td><td><input name=user size=16 maxlength=16 value=\"" +
      esc(user, kHtmlBlankEntity) +
      "\"></td></tr><tr><td>Password</td><td><input type=password name=pass1 size=16 "
      "maxlength=16></td></tr><tr><td>Password again</td><td><input type=password name=pass2 "
      "size=16 maxlength=16></td></tr></table><input type=submit name=\"type\" value=\"" +
      (present ? "Modify" : "Add") + "\"> " +
      (present ? "<input type=submit style=\"font-size: 8pt\" name=\"type\" value=\"Delete User\">"
               : "") +
      "</font></form>";
  cacheSendPage(request, body, "Security Configuration");
}

void sendSecurityUpdated(HttpRequest* request) {
  cacheSendSimplePage(request,
                      "<table border=1 cellpadding=6><tr><td bgcolor=#C00000><font "
                      "color=#FFFFFF face=\"Helvetica,Arial\"><b>Security Information "
                      "Updated!</b></font></td></tr><tr><td><font face=\"Helvetica,Arial\" "
                      "size=2>Security information has been succesfully updated.<br><a "
                      "href=index.html>Click here to return</a></font></td></tr></table>",
                      "Security Information");
}

void onSecurityConfigure(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "security-configure", CachePageKind::kAction)) return;
  zoxqmMsg form = nullptr;
  zoxqm_status s = zoxqmMsg_GetMsgEx(request, "post-data", &form, 0);
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s, withStatus("Unable to get security post data - ", s).c_str());
    return;
  }
  std::string type, user, pass1, pass2;
  // The chain keeps the first failure and skips the later reads. All four fields are needed even
  // for a deletion; the form sends them together whichever button is pressed.
  s = formText(form, "type", &type);
  if (s == ZOXQM_OK) s = formText(form, "user", &user);
  if (s == ZOXQM_OK) s = formText(form, "pass1", &pass1);
  if (s == ZOXQM_OK) s = formText(form, "pass2", &pass2);
  // Clears both passwords on every return below. It is declared after the strings, so it is
  // destroyed before them and still finds their memory. explicit_bzero is used because a plain
  // memset just before destruction may be optimized away.
  struct Wipe {
    std::string* a;
    std::string* b;
    ~Wipe() {
      explicit_bzero(a->data(), a->size());
      explicit_bzero(b->data(), b->size());
    }
  } wipe{&pass1, &pass2};
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s,
                         withStatus("Unable to get security information - ", s).c_str());
    return;
  }
  // Only this button text is special: "Add" and "Modify" take the same path below. Passwords are
  // not checked for a deletion.
  if (type == "Delete User") {
    s = cacheUserRemove();
    if (s != ZOXQM_OK) {
      cacheSendStatusError(request, s,
                           withStatus("Unable to remove security information - ", s).c_str());
      return;
    }
    // Done only after the change succeeded. Without it a remembered log-in of the old
    // administrator could still be accepted for the rest of its minute.
    cacheForgetVerifiedLogin();
    sendSecurityUpdated(request);
    return;
  }
  const std::string statusText = zoxqmStatus_GetText(ZOXQM_INVALID_ARG);
  // Computed before the tests, but used only after the empty and length tests, so those messages
  // come first. An empty name gives null here, which is why emptiness needs its own test.
  const char* problem = cacheUserNameProblem(user);
  std::string text;
  if (user.empty())
    text = "User field cannot be empty - " + statusText;
  else if (user.size() > kFormFieldLimit)
    text = "User field cannot be longer than 16 characters - " + statusText;
  else if (problem != nullptr)
    text = problem;
  else if (pass1.empty())
    text = "Password field cannot be empty - " + statusText;
  else if (pass1.size() > kFormFieldLimit)
    text = "Password cannot be longer than 16 characters - " + statusText;
  else if (pass1 != pass2)
    text = "Passwords do not match - " + statusText;
  if (!text.empty()) {
    cacheSendStatusError(request, ZOXQM_INVALID_ARG, text.c_str());
    return;
  }
  std::string joined = user + ":" + pass1;
  // Base64 turns each started group of 3 bytes into 4 characters, plus one byte for the
  // terminator. The longest pair is 16 + 1 + 16 = 33 bytes, giving 4 * 11 + 1 = 45; "admin:secret"
  // has 12 bytes and needs 17.
  std::string credential(4 * ((joined.size() + 2) / 3) + 1, '\0');
  s = httpBase64Encode(joined.c_str(), credential.data(), credential.size());
  explicit_bzero(joined.data(), joined.size());
  // The credential has the form a browser sends after "Basic " in its log-in header. The joined
  // text was cleared just before, and the encoded one is cleared right after this call, whether or
  // not it succeeded.
  if (s == ZOXQM_OK) s = cacheUserSet(user.c_str(), credential.c_str());
  explicit_bzero(credential.data(), credential.size());
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s, withStatus("Password update failed - ", s).c_str());
    return;
  }
  cacheForgetVerifiedLogin();
  sendSecurityUpdated(request);
}

// --- The XML document ------------------------------------------------------------

void sendXmlPage(HttpRequest* request) {
  // Serves both the page itself and the answer to a successful apply, which thus shows the
  // configuration as it is written out afterwards.
  char* text = nullptr;
  int length = 0;
  char err[512] = "";
  const zoxqm_status s = cacheWriteXmlConfig(&text, &length, err, sizeof err);
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s, err);
    return;
  }
  // Blanks are kept as they are, so the text area posts back the document's own spacing. The
  // escaped copy must be made before xmlFree, which releases the text in the way libxml2 expects.
  const std::string shown = esc(text, kHtmlBlankKeep);
  xmlFree(text);
  cacheSendPage(
      request,
      "<form method=post action=\"/xmlconfig_set\"><textarea id=xml_config name=xml_config rows=30 "
      "cols=100>" +
          shown +
          "</textarea><br><input id=xml_apply type=submit name=request_type value=Apply> <input "
          "type=reset></form>",
      "XML Configuration");
}

void onXmlPage(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "xmlconfig", CachePageKind::kConfiguration)) return;
  sendXmlPage(request);
}

void onXmlSet(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "xmlconfig_set", CachePageKind::kConfiguration)) return;
  zoxqmMsg form = nullptr;
  zoxqm_status s = zoxqmMsg_GetMsgEx(request, "post-data", &form, 0);
  const char* text = nullptr;
  if (s == ZOXQM_OK) s = zoxqmMsg_GetStringEx(form, "xml_config", &text, 0);
  if (s != ZOXQM_OK || text == nullptr) {
    // The field can be present with a null string while the status is still ZOXQM_OK; it is then
    // reported as not found, so that the error page does not show a success status.
    if (s == ZOXQM_OK) s = ZOXQM_NOT_FOUND;
    cacheSendStatusError(request, s, withStatus("Unable to get XML content - ", s).c_str());
    return;
  }
  XmlConfigSession session;
  // The buffer is filled as a C string, and the error page reads it through c_str(), so the unused
  // zero bytes behind the text are not shown.
  std::string err(6144, '\0');
  s = xmlConfigApply(text, strlen(text), cacheApplyXmlConfig, &session, err.data(), err.size());
  // This status is not treated as an error here: it gets the page saying that the security
  // information was updated.
  if (s == ZOXQM_USERPASS_MISMATCH) {
    sendSecurityUpdated(request);
  } else if (s == ZOXQM_OK) {
    sendXmlPage(request);
  } else {
    cacheSendStatusError(request, s, err.c_str());
  }
}

// --- A subject's stored message ----------------------------------------------

const char* typeName(const zoxqmMsgField& f, char* buffer, size_t size) {
  // Returns a fixed text for known types and uses the caller's buffer only for the rest, so the
  // result must be used before that buffer goes away. Type 130 gives "User-Type [130]", type 60
  // "Unknown type [60]".
  switch (f.type) {
    case 1:
      return "Submessage";
    case 3:
      return "Date Time";
    case 7:
      return "Opaque";
    case 8:
      return "String";
    case 9:
      return f.count <= 1 ? "Boolean" : "Boolean Array";
    case 14:
      return "I8";
    case 15:
      return "U8";
    case 16:
      return "I16";
    case 17:
      return "U16";
    case 18:
      return "I32";
    case 19:
      return "U32";
    case 20:
      return "I64";
    case 21:
      return "U64";
    case 24:
      return "F32";
    case 25:
      return "F64";
    case 26:
      return "IPPORT16";
    case 27:
      return "IPADDR32";
    case 34:
      return "I8 Array";
    case 35:
      return "U8 Array";
    case 36:
      return "I16 Array";
    case 37:
      return "U16 Array";
    case 38:
      return "I32 Array";
    case 39:
      return "U32 Array";
    case 40:
      return "I64 Array";
    case 41:
      return "U64 Array";
    case 44:
      return "F32 Array";
    case 45:
      return "F64 Array";
    case 48:
      return "String Array";
    case 49:
      return "Message Array";
    default:
      snprintf(buffer, size, f.type >= 128 ? "User-Type [%d]" : "Unknown type [%d]",
               static_cast<int>(f.type));
      return buffer;
  }
}

// The field's value as text: scalars in full; a submessage in its text
// form; others by their size.
std::string valueText(const zoxqmMsgField& f) {
  char text[64];
  switch (f.type) {
    case ZOXQMMSG_TYPE_STRING:
      return f.data.str != nullptr ? f.data.str : "";
    case ZOXQMMSG_TYPE_MSG: {
      const char* s = nullptr;
      // The text is copied into the returned string, and nothing is freed here.
      if (zoxqmMsg_ConvertToString(f.data.msg, &s) == ZOXQM_OK && s != nullptr) return s;
      return "";
    }
    case ZOXQMMSG_TYPE_BOOL:
      // A count of 0 or 1 is a single value, the same test typeName makes, so the type and value
      // columns agree.
      return f.count <= 1 ? (f.data.boolean ? "TRUE" : "FALSE") : "[array]";
    case ZOXQMMSG_TYPE_I8:
      snprintf(text, sizeof text, "%d", f.data.i8);
      return text;
    case ZOXQMMSG_TYPE_U8:
      snprintf(text, sizeof text, "%u", f.data.u8);
      return text;
    case ZOXQMMSG_TYPE_I16:
      snprintf(text, sizeof text, "%d", f.data.i16);
      return text;
    case ZOXQMMSG_TYPE_U16:
      snprintf(text, sizeof text, "%u", f.data.u16);
      return text;
    case ZOXQMMSG_TYPE_I32:
      snprintf(text, sizeof text, "%d", f.data.i32);
      return text;
    case ZOXQMMSG_TYPE_U32:
      snprintf(text, sizeof text, "%u", f.data.u32);
      return text;
    case ZOXQMMSG_TYPE_I64:
      // The casts make the argument match the PRId64 format whatever type the message library uses
      // for 64-bit fields. The longest result has 20 characters and fits the buffer.
      snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(f.data.i64));
      return text;
    case ZOXQMMSG_TYPE_U64:
      snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(f.data.u64));
      return text;
    case ZOXQMMSG_TYPE_F32:
      snprintf(text, sizeof text, "%g", f.data.f32);
      return text;
    case ZOXQMMSG_TYPE_F64:
      snprintf(text, sizeof text, "%g", f.data.f64);
      return text;
    default:
      // Arrays, opaque data, dates and user types end here, for example as "[12 bytes]".
      snprintf(text, sizeof text, "[%u bytes]", f.size);
      return text;
  }
}

// Builds one row per field. If a field cannot be read, the rows built so far are returned and the
// page is still sent.
std::string fieldTable(zoxqmMsg m) {
  std::string rows;
  zoxqm_u32 count = 0;
  if (zoxqmMsg_GetNumFields(m, &count) != ZOXQM_OK) return rows;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK) break;
    char buffer[32];
    // A null and an empty name look the same in the browser but differ in the page source; the
    // &nbsp; keeps the cell from being empty.
    std::string name = f.name == nullptr   ? "<!-- null -->&nbsp;"
                       : f.name[0] == '\0' ? "<!-- empty -->&nbsp;"
                                           : esc(f.name);
    rows += "<tr><td>" + name + "</td><td>" + std::to_string(f.id) + "</td><td>" +
            typeName(f, buffer, sizeof buffer) + "</td><td>" + esc(valueText(f)) + "</td></tr>\n";
  }
  return rows;
}

void onSendMsg(zoxqmEvent, zoxqmMsg request, void*) {
  if (!allowed(request, "sendmsg", CachePageKind::kConfiguration)) return;
  const char* args = nullptr;
  (void)zoxqmMsg_GetStringEx(request, "session-args", &args, 0);  // none: no subject
  char subject[kSubjectFormLimit + 1] = "";
  zoxqm_status s =
      args != nullptr ? httpUrlDecodeTo(args, subject, sizeof subject) : ZOXQM_INVALID_SUBJECT;
  std::array<zoxqm_u8, 256> wire{};
  // The wire form is built only to test that the decoded subject is well formed; the lookup below
  // uses the text. Missing arguments, a failed decoding and a malformed subject all end in the
  // same status.
  if (s != ZOXQM_OK || !cacheSubjectWire(subject, &wire)) s = ZOXQM_INVALID_SUBJECT;
  zoxqmMsg stored = nullptr;
  zoxqm_u32 size = 0;
  zoxqm_u64 updates = 0, initial = 0;
  bool merge = false;
  if (s == ZOXQM_OK) {
    // The entry pointer is used only while the mutex is held. The counters are copied and the
    // message is read out, so the page is built after the lock is released.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    CacheEntry* e = cacheFindEntry(subject);
    if (e == nullptr) {
      s = ZOXQM_INVALID_SUBJECT;
    } else {
      merge = e->mode == 1;
      updates = e->updates;
      initial = e->initialValues;
      // A failed read and a message no larger than kEmptyMessageSize both show as "no data
      // available" with size 0. A message may have been handed out in either case, so it is
      // destroyed before the pointer is cleared.
      if (!cacheReadEntry(e, &stored, &size) || size <= kEmptyMessageSize) {
        if (stored != nullptr) zoxqmMsg_Destroy(stored);
        stored = nullptr;
        size = 0;
      }
    }
  }
  if (s != ZOXQM_OK) {
    cacheSendStatusError(request, s, withStatus("Unable to determine subject- ", s).c_str());
    return;
  }
  std::string body =
      "<table cellpadding=4><font face=\"Helvetica,Arial\" size=2><tr><td><b>Subject</b></td><td>" +
      esc(subject) + "</td></tr><tr><td><b>Store</b></td><td>" + (merge ? "merge" : "replace") +
      "</td></tr><tr><td><b>Size</b></td><td>" + std::to_string(size) +
      "</td></tr><tr><td><b>Updates</b></td><td>" + std::to_string(updates) +
      "</td></tr><tr><td><b>Initial values</b></td><td>" + std::to_string(initial) +
      "</td></tr></font></table>\n<table border=1 cellpadding=3><tr><th>Name</th><th>Id</th>"
      "<th>Type</th><th>Value</th></tr>\n";
  if (stored == nullptr) {
    body +=
        "<tr><td colspan=4 valign=top align=center><font face=\"Helvetica,Arial\" size=2><b>no "
        "data available</b></td></tr>";
  } else {
    body += fieldTable(stored);
    // Destroyed only after the rows are built, since the fields are read from this message.
    zoxqmMsg_Destroy(stored);
  }
  body += "</table>";
  cacheSendPage(request, body, "Message Information");
}

}  // namespace

const char* cacheUserNameProblem(const std::string& user) {
  // No ':': "a:b" with password "c" and "a" with password "b:c" would have
  // the same Basic credentials.
  for (const char c : user) {
    // The ranges are spelled out instead of using isalnum, whose answer depends on the locale.
    // Bytes outside ASCII match none of them and are refused.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '-' || c == '.' || c == '_';
    if (!ok) return "User field can only contain letters, digits, '.', '-', '_' or spaces.";
  }
  return nullptr;
}

// Ties each page name to its handler. A name must match the one the handler passes to allowed()
// and the one used in links and form actions, so change them together.
zoxqm_status cacheRegisterPages() {
  struct Page {
    const char* name;
    void (*handler)(zoxqmEvent, zoxqmMsg, void*);
  };
  const Page pages[] = {
      {"index.html", onMainPage},
      {"ok", onMainPage},
      {"state", onStatePage},
      {"change_state", onChangeState},
      {"services", onServicesPage},
      {"change_services", onChangeServices},
      {"security", onSecurityPage},
      {"security-configure", onSecurityConfigure},
      {"sendmsg", onSendMsg},
      {"fault_tolerance", onFaultTolerancePage},
      {"change_fault_tolerance", onChangeFaultTolerance},
      {"subjects", onSubjectsPage},
      {"add_subject", onAddSubject},
      {"remove_subject", onRemoveSubject},
      {"xmlconfig", onXmlPage},
      {"xmlconfig_set", onXmlSet},
  };
  for (const Page& p : pages) {
    const zoxqm_status s = cacheRegisterPage(p.name, p.handler);
    // Stops at the first failure and does not take back the pages registered before it; cleaning
    // up is left to the caller.
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}
