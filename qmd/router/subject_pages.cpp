// "subjects_exchange" (the subjects a local network imports, with their
// weights, and exports), "add_subject" and "remove_subjects".
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_page_handlers.h"
#include "qmd/router/router_page_kit.h"

namespace {

// Both forms name the router and network in their action, which is why $_ROUTERANDLAN_$ stands
// here twice. The add form repeats them in hidden fields, and those are what onAddSubjectPage
// reads; the remove form has only the action. The three submit buttons share the name "type", so
// the value posted tells which one was pressed.
constexpr char kBody[] =
    "<p>Router <b id=\"router\">$_ROUTERNAME_$</b>, local network <b id=\"lan\">"
    "$_LOCALNETWORK_$</b> &nbsp; <a href=\"/local_networks?$_ROUTERLINK_$\">Local networks</a>"
    "</p>\n"
    "<form method=\"post\" action=\"remove_subjects?$_ROUTERANDLAN_$\" id=\"subject-list\">\n"
    "<table border=\"0\" cellpadding=\"8\"><tr><td valign=\"top\">\n"
    "<b>Imported</b>\n"
    "<table class=\"imports\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
    "<tr><th>Remove</th><th>Subject</th><th>Weight</th></tr>\n"
    "$_IMPORTLIST_$"
    "</table></td><td valign=\"top\">\n"
    "<b>Exported</b>\n"
    "<table class=\"exports\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
    "<tr><th>Remove</th><th>Subject</th></tr>\n"
    "$_EXPORTLIST_$"
    "</table></td></tr></table>\n"
    "<input type=\"submit\" id=\"remove-subjects\" value=\" Remove Selected Subjects \">\n"
    "</form>\n"
    "<h3>Subject</h3>\n"
    "<form method=\"post\" action=\"add_subject?$_ROUTERANDLAN_$\" id=\"subject-form\">\n"
    "<input type=\"hidden\" name=\"router\" value=\"$_ROUTERFIELD_$\">\n"
    "<input type=\"hidden\" name=\"network\" value=\"$_LANFIELD_$\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td>Subject</td><td><input type=\"text\" name=\"subject\" id=\"subject\" size=\"50\">"
    "</td></tr>\n"
    "<tr><td>Import weight</td><td><input type=\"text\" name=\"weight\" id=\"weight\" "
    "value=\"10\" size=\"6\"></td></tr>\n"
    "</table>\n"
    "<input type=\"submit\" name=\"type\" id=\"import-export\" value=\" Import and Export \">\n"
    "<input type=\"submit\" name=\"type\" id=\"import\" value=\" Import \">\n"
    "<input type=\"submit\" name=\"type\" id=\"export\" value=\" Export \">\n"
    "</form>\n";

// The checkbox carries the list in its name and the subject in its value. Browsers post only
// ticked boxes, so onRemoveSubjectsPage receives one field for each row to remove.
constexpr char kImportRow[] =
    "<tr class=\"import\"><td><input type=\"checkbox\" name=\"$_LISTTYPE_$\" "
    "value=\"$_REMOVEKEY_$\"></td><td class=\"subject\">$_SUBJECT_$</td>"
    "<td class=\"weight\">$_WEIGHT_$</td></tr>\n";
constexpr char kExportRow[] =
    "<tr class=\"export\"><td><input type=\"checkbox\" name=\"$_LISTTYPE_$\" "
    "value=\"$_REMOVEKEY_$\"></td><td class=\"subject\">$_SUBJECT_$</td></tr>\n";
// As many blank cells as the table has columns: three here, two for exports, which have no weight.
constexpr char kEmptyImport[] = "<tr><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr>\n";
constexpr char kEmptyExport[] = "<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\n";

// The subjects page of a router's local network; Server Error when either
// is not there.
void sendSubjects(zoxqmMsg request, const std::string& router, const std::string& lan) {
  RouterInstance* instance = nullptr;
  // Once this succeeds, each way out must call releaseInstance; a failed acquire has nothing to
  // release.
  if (!rmanAcquireInstance(&instance, 0, router.c_str(), __FILE__, __LINE__)) {
    sendAdminServerError(request);
    return;
  }
  const zoxqm_u32 index = findLocalSlot(instance, lan.c_str());
  // Index 0 means no such network. A slot waiting for its removal still has an index but is
  // treated as gone.
  if (index == 0 || instance->slots[index].pendingRemoval) {
    releaseInstance(__FILE__, __LINE__);
    sendAdminServerError(request);
    return;
  }
  // This reference points into the instance, so the lists are copied before the release and the
  // page is built from the copies alone.
  const PeerSlot& slot = instance->slots[index];
  std::vector<std::pair<std::string, zoxqm_u32>> imports;
  imports.reserve(slot.imports.size());
  for (const std::string& subject : slot.imports) {
    const auto w = slot.importWeights.find(subject);
    // An import without a stored weight is shown as 0, not as the form's default of 10.
    imports.emplace_back(subject, w != slot.importWeights.end() ? w->second : 0);
  }
  const std::vector<std::string> exports = slot.exports;
  releaseInstance(__FILE__, __LINE__);

  // Kept from one request to the next (the pages run on one thread): a
  // large list reuses its buffers instead of new ones each time.
  static RouterPageText importList(nullptr), exportList(nullptr);
  static RouterPageText importRow(kImportRow), exportRow(kExportRow);
  static RouterPageText body(kBody);
  // The static texts still hold the previous request's page, whichever way that request ended, so
  // they are cleared before anything is added.
  for (RouterPageText* t : {&importList, &exportList, &importRow, &exportRow, &body}) t->reset();
  for (const auto& [subject, weight] : imports) {
    importRow.reset();
    importRow.put("$_LISTTYPE_$", "import");
    // The value attribute is what the form posts back as the subject to remove, so it is encoded
    // differently from the cell that is only displayed.
    importRow.encoded("$_REMOVEKEY_$", subject, kPageHtml);
    importRow.encoded("$_SUBJECT_$", subject, kPageHtmlNbsp);
    importRow.number("$_WEIGHT_$", weight);
    importList.append(importRow);
  }
  if (imports.empty()) importList.append(kEmptyImport);
  for (const std::string& subject : exports) {
    exportRow.reset();
    exportRow.put("$_LISTTYPE_$", "export");
    exportRow.encoded("$_REMOVEKEY_$", subject, kPageHtml);
    exportRow.encoded("$_SUBJECT_$", subject, kPageHtmlNbsp);
    exportList.append(exportRow);
  }
  if (exports.empty()) exportList.append(kEmptyExport);

  // Router R1 and network LAB give "R1:LAB", the argument the handlers read back through
  // splitArgs. Each name is encoded by itself, before the colon joins them.
  const std::string both = urlName(router) + ":" + urlName(lan);
  body.put("$_ROUTERLINK_$", urlName(router));
  // One put for each of the two form actions.
  for (int i = 0; i < 2; ++i) body.put("$_ROUTERANDLAN_$", both);
  body.encoded("$_ROUTERFIELD_$", router, kPageHtml);
  body.encoded("$_LANFIELD_$", lan, kPageHtml);
  body.encoded("$_ROUTERNAME_$", router, kPageHtmlNbsp);
  body.encoded("$_LOCALNETWORK_$", lan, kPageHtmlNbsp);
  // The later placeholder first: the other is then found before the
  // long text of the first list.
  body.put("$_EXPORTLIST_$", exportList.text());
  body.put("$_IMPORTLIST_$", importList.text());
  // The calls above are not checked one by one. The rows and lists are asked here, while an error
  // page can still be sent instead.
  if (!importList.ok() || !exportList.ok() || !importRow.ok() || !exportRow.ok()) {
    sendAdminServerError(request);
    return;
  }
  sendRouterPage(request, "Subject Configuration", body);
}

}  // namespace

// Arguments that cannot be split give Not Found; well-formed names of a router or network that
// does not exist give Server Error, from sendSubjects.
void onSubjectsExchangePage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "subjects_exchange", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  std::string router, lan;
  if (!r.splitArgs(&router, &lan)) {
    sendAdminNotFound(request);
    return;
  }
  sendSubjects(request, router, lan);
}

// Adds one subject to the imports, the exports or both, then answers with the lists as they now
// stand.
void onAddSubjectPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "add_subject", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  const char* subject = r.text("subject");
  const char* router = r.text("router");
  const char* lan = r.text("network");
  // Only a post may change the lists, so a plain link to this page ends here.
  if (!r.posted() || subject == nullptr || router == nullptr || lan == nullptr) {
    sendAdminServerError(request);
    return;
  }
  // Used for an import only; the Export button posts the field too, and it is then ignored.
  const zoxqm_u32 weight = formNumber(r.field("weight"), kDefaultImportWeight);
  // The button's text, after an optional "Add for", names the lists.
  const char* type = r.field("type");
  // A form without a "type" field adds to both lists.
  bool import = true, exportToo = true;
  if (type != nullptr) {
    if (strncmp(type, "Add for", 7) == 0) type += 7;
    while (*type == ' ') ++type;
    // The longer text must be tested first, since "Import" is also its beginning. Comparing
    // beginnings lets the button's trailing blank pass: " Import " becomes "Import " and clears
    // exportToo.
    if (strncmp(type, "Import and Export", 17) == 0) {
    } else if (strncmp(type, "Import", 6) == 0) {
      exportToo = false;
    } else if (strncmp(type, "Export", 6) == 0) {
      import = false;
    } else {
      sendAdminServerError(request);
      return;
    }
  }
  // Empty from the start, so that it is a valid text for the error page even if a failing call
  // writes nothing.
  char error[kRouterPageErrorSize] = "";
  zoxqm_status s = ZOXQM_OK;
  // With both chosen, the import comes first and stays in place if the export then fails.
  if (import) s = addImportSubject(router, lan, subject, weight, error, sizeof error);
  // A failed import leaves the export untried.
  if (s == ZOXQM_OK && exportToo) s = addExportSubject(router, lan, subject, error, sizeof error);
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, error);
    return;
  }
  sendSubjects(request, router, lan);
}

// Unlike the add page, this one takes router and network from the URL's arguments, and checks them
// before the request method.
void onRemoveSubjectsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "remove_subjects", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  std::string router, lan;
  if (!r.splitArgs(&router, &lan)) {
    sendAdminNotFound(request);
    return;
  }
  if (!r.posted()) {
    sendAdminServerError(request);
    return;
  }
  const char* field = nullptr;
  const char* value = nullptr;
  // Fields are walked by index because ticked rows of one list share a name. Ticking import "a.b"
  // and export "c.d" makes one call to each remove function; other field names are passed over,
  // and with nothing ticked the page just comes back.
  for (zoxqm_u32 i = 0; r.fieldAt(i, &field, &value); ++i) {
    zoxqm_status s = ZOXQM_OK;
    if (strcmp(field, "import") == 0)
      s = removeImportSubject(router.c_str(), lan.c_str(), value);
    else if (strcmp(field, "export") == 0)
      s = removeExportSubject(router.c_str(), lan.c_str(), value);
    // The first failure ends the walk; subjects removed before it stay removed.
    if (s != ZOXQM_OK) {
      sendAdminStatusError(request, s, "");
      return;
    }
  }
  sendSubjects(request, router, lan);
}
