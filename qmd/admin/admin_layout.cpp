#include "qmd/admin/admin_layout.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "libqm/msg/msg.h"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/admin_login.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/admin/http_server.h"
#include "qmd/log/daemon_log.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

constexpr char kDaemonVersion[] = "8.4.5";

// The head and header bar both layouts share; $_KIND_$ and $_PREFIX_$ are
// the build's, filled once when the template is made.
constexpr char kHead[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
    "<html>\n<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
    "<meta$_REFRESH_$>\n"
    "<title>ZOX/QM [$_PREFIX_$-$_HOSTNAME_$] $_SUBTITLE_$</title>\n"
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"/stylesheet.css\">\n"
    "</head>\n<body>\n"
    "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"4\" border=\"0\">\n"
    "<tr>\n"
    "<td class=\"title_background\" width=\"120\" rowspan=\"2\">"
    "<img src=\"/images/zoxqm_img\" alt=\"ZOX/QM\" width=\"96\" height=\"48\"></td>\n"
    "<td class=\"title_background\"><span class=\"font_1\">[$_PREFIX_$-$_HOSTNAME_$]</span></td>\n"
    "<td class=\"title_background\" align=\"right\"><span class=\"font_3\">"
    "$_DATENOW_$ $_TIMENOW_$</span></td>\n"
    "</tr>\n"
    "<tr><td class=\"header_background\" colspan=\"2\"><span class=\"font_2\">"
    "$_KIND_$ $_VERSION_$</span></td></tr>\n"
    "</table>\n";

constexpr char kGeneralBody[] =
    "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"6\" border=\"0\">\n<tr>\n"
    "<td class=\"gutter_background\" width=\"180\" valign=\"top\"><span class=\"font_4\">\n"
    "<b>State:</b><br><br>\n"
    "$_STATE_MENU_$"
    "$_ISMANAGED_$"
    "$_CONFIG_MENU_$"
    "<br><b>Miscellaneous:</b><br><br>\n"
    "$_LOGOUT_LINK_$"
    "$_MISC_MENU_$"
    "</span></td>\n"
    "<td class=\"table_background\" valign=\"top\">\n"
    "<h2><span class=\"font_5\">$_SUBTITLE_$</span></h2>\n"
    "$_BODY_$\n"
    "</td>\n</tr>\n</table>\n</body>\n</html>\n";

constexpr char kErrorBody[] =
    "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"6\" border=\"0\">\n<tr>\n"
    "<td class=\"table_background\" valign=\"top\">\n"
    "$_BODY_$\n"
    "</td>\n</tr>\n</table>\n</body>\n</html>\n";

// The menu's links, in their order; a link shows only when its page was
// registered, so the menu never leads to Not Found.
struct MenuLink {
  const char* page;
  const char* label;
  const char* id;  // nullptr: none
};
constexpr MenuLink kStateLinks[] = {
    {"index.html", "General Information", nullptr},
    {"clients", "Clients", nullptr},
    {"local_networks_state", "Local Networks", nullptr},
    {"neighbors_state", "Connected Neighbors", nullptr},
    {"services", "Services", nullptr},
};
constexpr MenuLink kConfigLinks[] = {
    {"daemon_parameters", "Daemon Parameters", nullptr},
    {"routers", "Routers", "routers-menu"},
    {"xml_config", "XML Configuration", nullptr},
    {"sd_edit_users", "Users", nullptr},
    {"sd_networks_services", "Networks and Services", nullptr},
    {"sd_subjects", "Subjects", nullptr},
    {"certificates", "Certificates", nullptr},
};
constexpr MenuLink kMiscLinks[] = {
    {"current_log", "Current Log", nullptr},
    {"copyright", "Copyright", nullptr},
};

// The registered links of one group, a blank line between them.
template <size_t N>
std::string menuLinks(const MenuLink (&links)[N]) {
  std::string out;
  for (const MenuLink& l : links) {
    if (!httpPageRegistered(l.page)) continue;
    if (!out.empty()) out += "<br>";
    out += std::string("<a href=\"") + l.page + "\"" +
           (l.id != nullptr ? std::string(" id=\"") + l.id + "\"" : std::string()) + ">" + l.label +
           "</a><br>\n";
  }
  return out;
}

constexpr char kManagedMenu[] =
    "<br><b>Daemon Manager:</b><br><br><a href=\"subjectmaps\">Subject Map</a><br><br>"
    "<a href=\"portmap\">Port Map</a><br><br>";

struct Layout {
  std::string generalTemplate;
  std::string errorTemplate;
  HttpPage* general = nullptr;
  HttpPage* error = nullptr;
  HttpPage* stylesheet = nullptr;
};
Layout gLayout;

// The last reply message, kept for the next: a long page (the clients of a
// busy daemon) is then written into memory already mapped, where a fresh
// message of a few hundred KiB costs its page faults on every request.
// It is reused only once the server has let go of its bytes.
constexpr size_t kKeptReplyMax = 4u << 20;
std::mutex gKeptReplyLock;
zoxqmMsg gKeptReply = nullptr;  // under gKeptReplyLock

// A message with room for `size` bytes: the kept one when it is free and
// large enough, else a new one. NULL without memory.
zoxqmMsg takeReplyMessage(size_t size) {
  zoxqmMsg kept = nullptr;
  {
    std::lock_guard<std::mutex> hold(gKeptReplyLock);
    kept = gKeptReply;
    gKeptReply = nullptr;
  }
  if (kept != nullptr) {
    if (!_zoxqmMsg_BytesShared(kept) && _zoxqmMsg_BytesCapacity(kept) >= size &&
        zoxqmMsg_Reset(kept) == ZOXQM_OK)
      return kept;
    (void)zoxqmMsg_Destroy(kept);  // a server still writing it frees the bytes after
  }
  zoxqmMsg fresh = nullptr;
  if (zoxqmMsg_CreateEx(&fresh, static_cast<zoxqm_u32>(size)) != ZOXQM_OK) return nullptr;
  return fresh;
}

// Keeps a sent reply for the next one (one is kept; a page past
// kKeptReplyMax is not, so one huge page does not hold its memory).
void keepReplyMessage(zoxqmMsg reply) {
  if (_zoxqmMsg_BytesCapacity(reply) <= kKeptReplyMax) {
    std::lock_guard<std::mutex> hold(gKeptReplyLock);
    if (gKeptReply == nullptr) {
      gKeptReply = reply;
      return;
    }
  }
  (void)zoxqmMsg_Destroy(reply);
}

// The shared head with the build's kind and prefix put in.
std::string headFor(const AdminDaemonInfo& info) {
  std::string head = kHead;
  for (const auto& [placeholder, value] :
       {std::pair<std::string, std::string>{"$_PREFIX_$", info.titlePrefix},
        {"$_KIND_$", info.kindName}}) {
    for (size_t at = head.find(placeholder); at != std::string::npos;
         at = head.find(placeholder, at + value.size()))
      head.replace(at, placeholder.size(), value);
  }
  return head;
}

zoxqm_status substituteHostName(HttpPage* page) {
  // The host name shows twice: title and header.
  for (int i = 0; i < 2; ++i) {
    const zoxqm_status s =
        httpPageSubstituteEncoded(page, "$_HOSTNAME_$", gDaemon.hostName, kPageHtml);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// Drops the refresh line unless the page filled its $_REFRESH_$. The line
// belongs to the head: only the head is searched, never a long body.
zoxqm_status dropRefreshLine(HttpPage* page) {
  static constexpr char kLine[] = "<meta$_REFRESH_$>\n";
  constexpr size_t kLineLength = sizeof kLine - 1;
  if (page == nullptr) return ZOXQM_INVALID_ARG;
  const size_t length = httpPageLength(page);
  if (length == 0) return ZOXQM_OK;
  char* text = page->text;
  const char* headEnd = strstr(text, "</head>");
  const size_t searched = headEnd != nullptr ? static_cast<size_t>(headEnd - text) : length;
  void* at = memmem(text, searched, kLine, kLineLength);
  if (at == nullptr) return ZOXQM_OK;
  char* base = static_cast<char*>(at);
  // The rest moves with its NUL.
  memmove(base, base + kLineLength, page->used - static_cast<size_t>(base - text) - kLineLength);
  page->used -= kLineLength;
  return ZOXQM_OK;
}

}  // namespace

const char* adminVersionText() {
  static const std::string text = [] {
    if (strchr(kDaemonVersion, 'B') == nullptr) return std::string(kDaemonVersion);
    unsigned major = 0, minor = 0, patch = 0;
    sscanf(kDaemonVersion, "%u.%u.%u", &major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
           " <i>beta</i>";
  }();
  return text.c_str();
}

zoxqm_status adminLayoutCreate() {
  adminLayoutFree();
  const std::string head = headFor(adminDaemonInfo());
  gLayout.generalTemplate = head + kGeneralBody;
  gLayout.errorTemplate = head + kErrorBody;
  zoxqm_status s = httpPageFromTemplate(&gLayout.general, gLayout.generalTemplate.c_str());
  if (s == ZOXQM_OK) s = httpPageFromTemplate(&gLayout.error, gLayout.errorTemplate.c_str());
  if (s == ZOXQM_OK) s = httpPageFromTemplate(&gLayout.stylesheet, kAdminStylesheet);
  if (s != ZOXQM_OK) adminLayoutFree();
  return s;
}

void adminLayoutFree() {
  for (HttpPage** page : {&gLayout.general, &gLayout.error, &gLayout.stylesheet}) {
    if (*page != nullptr) (void)httpPageFree(*page);
    *page = nullptr;
  }
  zoxqmMsg kept = nullptr;
  {
    std::lock_guard<std::mutex> hold(gKeptReplyLock);
    kept = gKeptReply;
    gKeptReply = nullptr;
  }
  if (kept != nullptr) (void)zoxqmMsg_Destroy(kept);
}

HttpPage* adminGeneralPage() { return gLayout.general; }

zoxqm_status fillGeneralPage(const char* subtitle, const char* body) {
  HttpPage* page = gLayout.general;
  if (page == nullptr) return ZOXQM_NO_MEMORY;
  char date[32], time[32];
  formatLogTime(date, sizeof date, time, sizeof time);
  zoxqm_status s = httpPageReset(page);
  if (s == ZOXQM_OK) s = substituteHostName(page);
  for (int i = 0; i < 2 && s == ZOXQM_OK; ++i)
    s = httpPageSubstitute(page, "$_SUBTITLE_$", subtitle);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_VERSION_$", adminVersionText());
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_DATENOW_$", date);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_TIMENOW_$", time);
  if (s == ZOXQM_OK)
    s = httpPageSubstitute(
        page, "$_ISMANAGED_$",
        gDaemonOptions.managed && httpPageRegistered("subjectmaps") ? kManagedMenu : "<br>\n");
  const AdminDaemonInfo& info = adminDaemonInfo();
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_STATE_MENU_$", menuLinks(kStateLinks).c_str());
  const std::string config = menuLinks(kConfigLinks);
  if (s == ZOXQM_OK)
    s = httpPageSubstitute(
        page, "$_CONFIG_MENU_$",
        config.empty() ? "" : ("<br><b>Configuration:</b><br><br>\n" + config).c_str());
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_MISC_MENU_$", menuLinks(kMiscLinks).c_str());
  const bool loggedIn = info.administrators && adminLoggedIn() != nullptr && adminUserCount() != 0;
  if (s == ZOXQM_OK)
    s = httpPageSubstitute(
        page, "$_LOGOUT_LINK_$",
        loggedIn ? "<a href=\"logout\" id=\"logout\">Log Out</a><br><br>\n" : "");
  // The body last: nothing after it searches the page's own text.
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_BODY_$", body);
  return s;
}

HttpPage* renderAdminErrorPage(const char* subtitle, const char* body) {
  HttpPage* page = gLayout.error;
  if (page == nullptr) return nullptr;
  zoxqm_status s = httpPageReset(page);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_SUBTITLE_$", subtitle);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_VERSION_$", adminVersionText());
  if (s == ZOXQM_OK) s = substituteHostName(page);
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_DATENOW_$", "");
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_TIMENOW_$", "");
  if (s == ZOXQM_OK) s = httpPageSubstitute(page, "$_BODY_$", body);
  return s == ZOXQM_OK ? page : nullptr;
}

void sendAdminReply(zoxqmMsg request, const char* text, size_t length, const char* contentType) {
  // Room for the page, its fields and the envelope the reply gets on its
  // way back: a long page is then never grown (and moved) as the reply
  // subject goes in front of it.
  constexpr size_t kEnvelopeRoom = 1024;
  if (length > 0xFFFFFFFFu - kEnvelopeRoom) return;
  zoxqmMsg reply = takeReplyMessage(length + kEnvelopeRoom);
  if (reply == nullptr) return;
  zoxqm_status s = zoxqmMsg_AddOpaqueEx(reply, "data", text, static_cast<zoxqm_u32>(length), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(reply, "content-type", contentType, 0);
  if (s == ZOXQM_OK) s = zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, reply, request);
  if (s == ZOXQM_OK)
    keepReplyMessage(reply);
  else
    (void)zoxqmMsg_Destroy(reply);
}

void sendAdminPage(zoxqmMsg request, HttpPage* page) {
  // A page that does not refresh itself loses the refresh line.
  if (page == nullptr || dropRefreshLine(page) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  sendAdminReply(request, httpPageText(page), httpPageLength(page), "text/html");
}

void sendAdminNotFound(zoxqmMsg request) {
  HttpPage* page =
      renderAdminErrorPage("Not Found",
                           "<h2>Error 404: File Not Found</h2>\n"
                           "<p>The information you requested was not found on this server.</p>");
  if (page != nullptr) sendAdminPage(request, page);
}

void sendAdminServerError(zoxqmMsg request) {
  HttpPage* page = renderAdminErrorPage(
      "Server Error",
      "<h2>Server error</h2>\n"
      "<p>The server encountered an internal error and was unable to continue.</p>");
  if (page == nullptr || dropRefreshLine(page) != ZOXQM_OK) return;
  sendAdminReply(request, httpPageText(page), httpPageLength(page), "text/html");
}

void onAdminStylesheet(zoxqmEvent, zoxqmMsg request, void*) {
  HttpPage* page = gLayout.stylesheet;
  if (page == nullptr || httpPageReset(page) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  sendAdminReply(request, httpPageText(page), httpPageLength(page), "text/css");
}

void onAdminLogo(zoxqmEvent, zoxqmMsg request, void*) {
  sendAdminReply(request, reinterpret_cast<const char*>(kAdminLogoJpeg), kAdminLogoJpegSize,
                 "image/jpeg");
}

void onAdminNotFound(zoxqmEvent, zoxqmMsg request, void*) { sendAdminNotFound(request); }
