/*
 * Serves the current configuration document as an editable form and applies the text posted back.
 * Both ways need the template and blocks that xmlConfigStart registers, so it has to run first. A
 * fetch builds the document, encodes it into the form and sends it; a successful post ends in that
 * same path, so the reply shows the configuration as it now stands. The two page events are shared
 * state under one mutex, registered after the certificate parts start and destroyed before those
 * parts stop.
 */
#include "qmd/xml/xml_pages.h"

#include <libxml/xmlmemory.h>
#include <string.h>

#include <array>
#include <mutex>
#include <string>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_login.h"
#include "qmd/admin/admin_security_pages.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_page.h"
#include "qmd/admin/http_server.h"
#include "qmd/secure/cert_admin.h"
#include "qmd/xml/xml_config.h"
#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_secure_daemon_block.h"
#include "qmd/xml/xml_security_block.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

namespace {

constexpr size_t kErrorSize = 512;

// The action must match the page name registered for onXmlConfigSetPage, and the text area's name
// the field which that handler reads.
constexpr char kPageTemplate[] =
    "<form name=\"setconfig\" id=\"setconfig\" method=\"post\" action=\"xml_config_set\">\n"
    "<textarea name=\"xml_config\" id=\"xml_config\" rows=\"34\" cols=\"72\" wrap=\"off\" "
    "spellcheck=\"false\">$_XML_CONTENT_$</textarea><br>\n"
    "<input type=\"submit\" id=\"xml_configure\" value=\" XML Configure \">\n"
    "</form>\n";

// Guards gPageEvents, where 0 marks a slot without a registered page.
std::mutex gPagesMutex;
std::array<zoxqmEvent, 2> gPageEvents{};

// Where the document was fetched from, as the client named the daemon.
std::string documentUrl(zoxqmMsg request) {
  const AdminEndpoints& e = adminPageEndpoints();
  std::string url = adminRequestBaseUrl(request, e.httpPort == 0);
  // If the request yields no base URL, the HTTP address is preferred to the HTTPS one when both
  // ports are set. With neither, the empty result leaves the url attribute out of the document.
  if (!url.empty()) return url;
  if (e.httpPort != 0) return e.httpUrl;
  if (e.httpsPort != 0) return e.httpsUrl;
  return "";
}

void sendDocument(zoxqmMsg request) {
  XmlConfigSession session;
  session.administrator = adminLoggedIn();
  char err[kErrorSize] = {};
  char* text = nullptr;
  int length = 0;
  const zoxqm_status s =
      xmlConfigBuild(&text, &length, documentUrl(request), &session, err, sizeof err);
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, err);
    return;
  }
  HttpPage* page = nullptr;
  zoxqm_status p = httpPageFromTemplate(&page, kPageTemplate);
  // The encoded form is needed because the document is itself markup: a raw "</textarea>" in a
  // value would end the field early.
  if (p == ZOXQM_OK) p = httpPageSubstituteEncoded(page, "$_XML_CONTENT_$", text, 4);
  // Released before p is examined, so success and failure both free it.
  xmlFree(text);
  if (p == ZOXQM_OK) p = fillGeneralPage("XML Configuration", httpPageText(page));
  if (page != nullptr) (void)httpPageFree(page);
  if (p != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  sendAdminPage(request, adminGeneralPage());
}

// Start-up's parts: the certificate holder's, then these pages.
zoxqm_status registerUse(bool httpsCallback, bool* httpsReady) {
  return certAdminParts()->registerUse(httpsCallback, httpsReady);
}

zoxqm_status startParts(zoxqm_u16 pagePort, zoxqmQueue pageQueue) {
  zoxqm_status s = certAdminParts()->start(pagePort, pageQueue);
  if (s == ZOXQM_OK) s = xmlConfigRegisterPages(pagePort, pageQueue);
  return s;
}

// Undoes startParts in reverse order.
void stopParts() {
  xmlConfigFreePages();
  certAdminParts()->stop();
}

constexpr AdminSslParts kParts = {registerUse, startParts, stopParts};

}  // namespace

void xmlConfigStart(bool secureDaemon) {
  xmlConfigLibraryInit();
  // Empties the registry first, so a repeated start does not register the blocks twice.
  xmlConfigClearBlocks();
  xmlConfigSetTemplate(secureDaemon ? XmlConfigTemplate::kSecureDaemon
                                    : XmlConfigTemplate::kRouting);
  xmlConfigRegisterBlock(xmlSecurityBlock());
  if (secureDaemon) xmlConfigRegisterBlock(xmlSecureDaemonBlock());
}

void xmlConfigStop() {
  xmlConfigClearBlocks();
  xmlConfigLibraryCleanup();
}

const AdminSslParts* xmlConfigAdminParts() { return &kParts; }

void onXmlConfigPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "xml_config", AdminPageKind::kConfiguration) != 0) return;
  sendDocument(request);
}

void onXmlConfigSetPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "xml_config_set", AdminPageKind::kConfiguration) != 0) return;
  zoxqmMsg form = nullptr;
  const char* text = nullptr;
  if (zoxqmMsg_GetMsgEx(request, "post-data", &form, 0) != ZOXQM_OK || form == nullptr ||
      zoxqmMsg_GetStringEx(form, "xml_config", &text, 0) != ZOXQM_OK || text == nullptr) {
    sendAdminServerError(request);
    return;
  }
  XmlConfigSession session;
  session.administrator = adminLoggedIn();
  char err[kErrorSize] = {};
  // The result is not acted on until the log-in has been dealt with, since an apply that fails may
  // already have changed the list of administrators.
  const zoxqm_status s =
      xmlConfigApply(text, strlen(text), xmlConfigHandleElement, &session, err, sizeof err);
  // Whoever left the list, or a list now empty, has no log-in to keep.
  if (session.sessionEnded || adminUserCount() == 0) adminForgetLogin();
  if (s == ZOXQM_OK) {
    sendDocument(request);
    return;
  }
  // This status gets the page with the security-updated box instead of the error text, and the
  // document is not sent again.
  if (s == ZOXQM_USERPASS_MISMATCH) {
    HttpPage* page = renderAdminErrorPage("XML Configuration", kAdminSecurityUpdatedBox);
    if (page == nullptr)
      sendAdminServerError(request);
    else
      sendAdminPage(request, page);
    return;
  }
  sendAdminStatusError(request, s, err);
}

zoxqm_status xmlConfigRegisterPages(zoxqm_u16 serverPort, zoxqmQueue queue) {
  // Must come before the lock: xmlConfigFreePages takes the same mutex, which is not recursive,
  // and would deadlock under it.
  xmlConfigFreePages();
  std::lock_guard<std::mutex> hold(gPagesMutex);
  zoxqm_status s =
      httpRegisterPage(serverPort, &gPageEvents[0], queue, onXmlConfigPage, "xml_config", nullptr);
  if (s == ZOXQM_OK)
    s = httpRegisterPage(serverPort, &gPageEvents[1], queue, onXmlConfigSetPage, "xml_config_set",
                         nullptr);
  // Both pages or none: if the second registration fails, the first event is destroyed and its
  // slot returns to 0.
  if (s != ZOXQM_OK) {
    for (zoxqmEvent& e : gPageEvents) {
      if (e != 0) (void)zoxqmEvent_DestroyEx(e, nullptr);
      e = 0;
    }
  }
  return s;
}

// Zeroing the slots makes a second call harmless.
void xmlConfigFreePages() {
  std::lock_guard<std::mutex> hold(gPagesMutex);
  for (zoxqmEvent& e : gPageEvents) {
    if (e != 0) (void)zoxqmEvent_DestroyEx(e, nullptr);
    e = 0;
  }
}
