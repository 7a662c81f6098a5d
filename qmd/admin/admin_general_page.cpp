/*
 * Renders the general information page from one template into a buffer kept between requests. The
 * buffer has to be created before the handler can serve anything; until then, and after it is
 * freed, requests are answered as not found. Each request passes the guard, puts the template
 * back, fills it from the daemon's state, the options and the hooks in AdminDaemonInfo, and is
 * then wrapped in the general layout. The substitutions form a chain on one status, so the first
 * failure skips the rest and no partly filled page is sent.
 */
#include "qmd/admin/admin_general_page.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>

#include "libqm/platform/derror.h"
#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_page_text.h"
#include "qmd/admin/http_page.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"

namespace {

// The managed state sits between comment markers so that programs can read
// it out of the page.
constexpr char kTemplate[] =
    "<table class=\"info\" cellspacing=\"0\" border=\"0\">\n"
    "<tr><td><b>Version:</b></td><td>$_VERSION_$</td></tr>\n"
    "<tr><td><b>Host:</b></td><td id=\"host\">$_HOSTNAME_$</td></tr>\n"
    "<tr><td><b>User:</b></td><td id=\"user\">$_USERNAME_$</td></tr>\n"
    "<tr><td><b>Address:</b></td><td id=\"address\">$_IPADDR_$</td></tr>\n"
    "<tr><td><b>Client port:</b></td><td id=\"port\">$_PORT_$</td></tr>\n"
    "<tr><td><b>Local socket:</b></td><td id=\"ipc\">$_IPC_PATHNAME_$</td></tr>\n"
    "<tr><td><b>Services:</b></td><td id=\"services\">$_NUMSERVICES_$</td></tr>\n"
    "<tr><td><b>Communication id:</b></td><td id=\"commid\">$_COMMID_$</td></tr>\n"
    "$_INDEXROWS_$"
    "<tr><td><b>Managed:</b></td><td id=\"managed\">$_ISMANAGED_$</td></tr>\n"
    "<tr><td><b>Control channel:</b></td><td id=\"control\">$_CONTROLCHAN_$</td></tr>\n"
    "<tr><td><b>Process id:</b></td><td id=\"pid\">$_PID_$</td></tr>\n"
    "</table>\n";

// Null means there is no page to serve. No lock is taken here around its use, so rendering and
// freeing must not overlap.
HttpPage* gPage = nullptr;

// The manager's name and link are appended after the closing marker, so a program reading between
// the markers gets a bare "yes".
constexpr char kManagedYes[] = "<!-- managed -->yes<!-- /managed -->";

// A long store path keeps its end, where the file's name is.
zoxqm_status substituteStoreFile(HttpPage* page) {
  const char* path = gDaemonOptions.storePath != nullptr ? gDaemonOptions.storePath : "";
  std::string shown = path;
  if (shown.size() > 64) {
    // Paths up to 64 bytes are shown whole. One of 100 bytes gives from = 40, so the dots and the
    // last 60 bytes make 63; if bytes 40 and 41 continue a character, from moves to 42 and 61
    // bytes are shown.
    size_t from = shown.size() - 60;
    // Never start inside a multi-byte character.
    while (from < shown.size() && (static_cast<unsigned char>(shown[from]) & 0xC0) == 0x80) ++from;
    shown = "..." + shown.substr(from);
  }
  return httpPageSubstituteEncoded(page, "$_STOREFILE_$", shown.c_str(), kPageHtmlNbsp);
}

zoxqm_status substituteManaged(HttpPage* page, const AdminDaemonInfo& info) {
  if (!gDaemonOptions.managed) {
    zoxqm_status s =
        httpPageSubstitute(page, "$_ISMANAGED_$", "<!-- managed -->no<!-- /managed -->");
    // "disabled" means the daemon is not managed at all; a managed daemon without a control
    // service shows "unavailable" below.
    if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_CONTROLCHAN_$", "disabled");
    return s;
  }
  std::string name, url, control;
  // Without the hook the three strings stay empty, which gives a plain "yes" and an unavailable
  // control channel.
  if (info.managerDetails != nullptr) info.managerDetails(&name, &url, &control);
  std::string managed = kManagedYes;
  // Only a web address becomes a link: the manager's text must not make
  // the administrator's browser run a script.
  if (!name.empty() && isWebAddress(url))
    managed += " (<a href=\"$_MANAGERURL_$\">$_MANAGERNAME_$</a>)";
  else if (!name.empty())
    managed += " ($_MANAGERNAME_$)";
  // Substituted in this order: the escaped values hold no '$', so no value
  // can be taken for a later placeholder.
  zoxqm_status s = httpPageSubstitute(page, "$_ISMANAGED_$", managed.c_str());
  if (s == ZOXQM_OK) s = httpPageSubstituteEncoded(page, "$_MANAGERURL_$", url.c_str(), kPageHtml);
  if (s == ZOXQM_OK)
    s = httpPageSubstituteEncoded(page, "$_MANAGERNAME_$", name.c_str(), kPageHtml);
  if (s == ZOXQM_OK)
    s = control.empty()
            ? httpPageSubstitute(page, "$_CONTROLCHAN_$", "unavailable")
            : httpPageSubstituteEncoded(page, "$_CONTROLCHAN_$", control.c_str(), kPageHtml);
  return s;
}

zoxqm_status render(HttpPage* page) {
  const AdminDaemonInfo& info = adminDaemonInfo();
  char address[INET_ADDRSTRLEN] = "N/A";
  inet_ntop(AF_INET, &gDaemon.hostAddress, address, sizeof address);
  // The port is kept in network byte order. Zero is the same in either order, so it can be tested
  // before the conversion.
  const std::string port =
      gDaemon.clientListenerPort != 0 ? std::to_string(ntohs(gDaemon.clientListenerPort)) : "N/A";
  const char* ipc = info.localSocketPath != nullptr ? info.localSocketPath() : nullptr;
  const size_t services = info.serviceCount != nullptr ? info.serviceCount() : 0;
  // The last request's values have replaced the placeholders, so the template must come back
  // before anything is filled in.
  zoxqm_status s = httpPageReset(page);
  // Goes in before the store file and router count, because these rows may bring the placeholders
  // for both. They are markup and therefore inserted unescaped.
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_INDEXROWS_$", info.indexRows);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_VERSION_$", adminVersionText());
  if (s == ZOXQM_OK)
    s = httpPageSubstituteEncoded(page, "$_HOSTNAME_$", gDaemon.hostName, kPageHtml);
  if (s == ZOXQM_OK)
    s = httpPageSubstituteEncoded(page, "$_USERNAME_$",
                                  gDaemon.userName != nullptr ? gDaemon.userName : "", kPageHtml);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_IPADDR_$", address);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_PORT_$", port.c_str());
  if (s == ZOXQM_OK)
    s = httpPageSubstituteEncoded(page, "$_IPC_PATHNAME_$",
                                  ipc != nullptr && *ipc != '\0' ? ipc : "N/A", kPageHtmlNbsp);
  if (s == ZOXQM_OK)
    s = httpPageSubstituteU64(page, "$_NUMSERVICES_$", static_cast<zoxqm_u64>(services));
  if (s == ZOXQM_OK)
    s = httpPageSubstituteUInt(page, "$_COMMID_$", ntohs(gDaemonOptions.reusePort));
  if (s == ZOXQM_OK) s = substituteStoreFile(page);
  // A build whose rows contain "$_NUMROUTENAMES_$" must also set routerCount, otherwise the
  // placeholder stays visible in the page.
  if (s == ZOXQM_OK && info.routerCount != nullptr)
    s = httpPageSubstituteU64(page, "$_NUMROUTENAMES_$",
                              static_cast<zoxqm_u64>(info.routerCount()));
  if (s == ZOXQM_OK) s = substituteManaged(page, info);
  if (s == ZOXQM_OK) s = httpPageSubstituteUInt(page, "$_PID_$", gDaemon.processId);
  return s;
}

}  // namespace

zoxqm_status adminGeneralPageCreate() {
  // Frees an earlier buffer first, so calling this again does not leak it.
  adminGeneralPageFree();
  return httpPageFromTemplate(&gPage, kTemplate);
}

void adminGeneralPageFree() {
  if (gPage != nullptr) (void)httpPageFree(gPage);
  // Clearing the pointer makes a second call harmless and lets the handler notice that the page is
  // gone.
  gPage = nullptr;
}

void onAdminGeneralPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "index.html", AdminPageKind::kStatus) != 0) return;
  // Evaluated left to right: the layout is filled only from a fully rendered page, and
  // adminGeneralPage() below is sent only after that filling succeeded.
  if (gPage == nullptr || render(gPage) != ZOXQM_OK ||
      fillGeneralPage("General Information", httpPageText(gPage)) != ZOXQM_OK) {
    _zoxqm_derror("out of memory generating main page.");
    sendAdminNotFound(request);
    return;
  }
  sendAdminPage(request, adminGeneralPage());
}
