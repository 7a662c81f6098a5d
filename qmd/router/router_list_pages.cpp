// "routers" (the list, and one router's parameters), "add_router",
// "remove_routers", "config_mem_limit" and "border_config".
#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/router/border_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_page_handlers.h"
#include "qmd/router/router_page_kit.h"

namespace {

// Builds the administration pages that list, add and remove routers, set a router's backlog limit
// and edit border policies. Each page handler first passes adminGuard, then reads the request
// through RouterPageRequest. Changes go through the router configuration calls, and the router and
// backlog forms answer with a redirect, while the border page applies its change and draws itself
// again. Pages are HTML templates whose placeholders are filled in template order, one call per
// occurrence. Router state is shared with other threads, so it is read under the manager's lock or
// inside an instance entry, and the page is sent after that ends.
constexpr char kListForm[] =
    "<form method=\"post\" action=\"remove_routers\" id=\"router-list\">\n"
    "<table class=\"routers\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
    "<tr><th>Remove</th><th>Router</th><th>Local networks</th><th>Neighbors</th></tr>\n"
    "$_ROUTERLIST_$"
    "</table>\n"
    "<input type=\"submit\" id=\"remove-routers\" value=\" Remove Selected Routers \" "
    "$_DISABLED_$>\n"
    "</form>\n"
    "<form method=\"post\" action=\"add_router\" id=\"router-add\">\n"
    "Router name <input type=\"text\" name=\"router_name\" id=\"router_name\" maxlength=\"63\" "
    "$_DISABLED_$>\n"
    "<input type=\"submit\" name=\"type\" id=\"add-router\" value=\" Add Router \" $_DISABLED_$>\n"
    "<input type=\"submit\" name=\"type\" id=\"add-border-router\" "
    "value=\" Add Border Router \">\n"
    "</form>\n";

// The name appears in three encodings: plain HTML in the check box, since the form posts it back
// as the name to remove, URL form in the links, and HTML with fixed spaces for display.
constexpr char kRouterRow[] =
    "<tr class=\"router\"><td><input type=\"checkbox\" name=\"remove\" "
    "value=\"$_REMOVEKEY_$\"></td>"
    "<td><a href=\"/routers?$_ROUTERLINK_$\">$_ROUTERNAME_$</a></td>"
    "<td>$_NUMLOCALNETS_$</td><td>$_NUMNEIGHBORS_$ $_BORDER_REF_$</td></tr>\n";

constexpr char kEmptyRow[] =
    "<tr><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr>\n";

constexpr char kParametersForm[] =
    "<form method=\"post\" action=\"config_mem_limit?$_ROUTERLINK_$\" id=\"limit-form\">\n"
    "<p>Router <b id=\"router\">$_ROUTERNAME_$</b></p>\n"
    "<p><input type=\"checkbox\" name=\"memory_limit\" id=\"memory_limit\" "
    "$_HAVE_LIMIT_$> Disconnect a neighbor whose backlog exceeds\n"
    "<input type=\"text\" name=\"limit_value\" id=\"limit_value\" value=\"$_LIMIT_VALUE_$\" "
    "size=\"10\"> KB</p>\n"
    "<input type=\"submit\" id=\"set-limit\" value=\" Apply \">\n"
    "</form>\n"
    "<p><a href=\"/neighbors?$_ROUTERLINK_$:A\">Neighbors</a> &nbsp; "
    "<a href=\"/local_networks?$_ROUTERLINK_$\">Local networks</a></p>\n";

// A browser submits just the button that was pressed, so the handler tells the three actions apart
// by whether a field named remove or add is present. The row check boxes are therefore named
// remove_subject, not remove.
constexpr char kBorderForm[] =
    "<form method=\"post\" action=\"border_config?$_INSTANCENAME_$\" id=\"border-config\">\n"
    "<p>Border router $_INSTANCENAME_$: data allowed from "
    "<select name=\"exporter\" id=\"exporter\">$_EXPORTER_LIST_$</select> to "
    "<select name=\"importer\" id=\"importer\">$_IMPORTER_LIST_$</select>\n"
    "<input type=\"submit\" name=\"show\" id=\"show\" value=\" Show \"></p>\n"
    "<table class=\"policies\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
    "<tr><th>Remove</th><th>Subjects allowed from $_EXPORTER_$ to $_IMPORTER_$</th>"
    "<th>Only before a border</th></tr>\n"
    "$_SUBJECT_LIST_$"
    "</table>\n"
    "<input type=\"submit\" name=\"remove\" id=\"remove\" "
    "value=\" Remove Allowed Subject \">\n"
    "<p>Subject <input type=\"text\" name=\"add_subject\" id=\"add_subject\" "
    "maxlength=\"255\">\n"
    "<input type=\"checkbox\" name=\"local_only\" id=\"local_only\"> only before a border\n"
    "<input type=\"submit\" name=\"add\" id=\"add\" value=\" Add Allowed Subject \"></p>\n"
    "</form>\n";
constexpr char kBorderOption[] =
    "<option $_SELECTED_$ value=\"$_NEIGHBORNAME_$\">$_NEIGHBORNAME_$</option>";
// The check box here is disabled: it displays the policy's flag and is not submitted with the
// form.
constexpr char kBorderSubjectRow[] =
    "<tr class=\"policy\"><td><input type=\"checkbox\" name=\"remove_subject\" "
    "value=\"$_REMOVEKEY_$\"></td><td>$_SUBJECT_$</td>"
    "<td><input type=\"checkbox\" disabled $_CHECKED_$></td></tr>\n";
constexpr char kBorderNoSubjects[] = "<tr><td colspan=\"3\">No allowed subjects</td></tr>\n";

// The interfaces of every active instance: each configured, named
// neighbour and each local network (the internal interfaces excepted).
std::vector<std::string> borderPageInterfaces() {
  // The order is that of the instance map, then of the slot index. It matters because the border
  // page takes the first two names as its default exporter and importer.
  std::vector<std::string> names;
  RouterManager* m = routerManager();
  std::lock_guard<std::recursive_mutex> hold(m->lock);
  for (const auto& [name, instance] : m->instances) {
    if (instance == nullptr || !instance->valid) continue;
    const bool inside = brIsInterfaceInstance(instance);
    // Slot 0 holds the router's own name, so the walk starts at 1. The second bound keeps the
    // index inside the slot array.
    for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
      const PeerSlot& slot = instance->slots[i];
      if (instance->localBits[i]) {
        // An internal interface instance contributes its local networks but not its slot 1, and
        // none of its neighbors. A slot waiting for removal is not offered as a choice.
        if (!(inside && i == 1) && !slot.pendingRemoval) names.push_back(slot.lanName);
      } else if (!inside && slot.inUse && slot.configured && !slot.anyName && !slot.name.empty()) {
        names.push_back(slot.name);
      }
    }
  }
  return names;
}

// The border router's link to its policies, once it has two interfaces.
std::string borderReference(RouterInstance* instance) {
  // Reads slots and border state without locking, so the caller must hold the manager's lock, as
  // listRouters does.
  BorderState* b = borderState();
  if (b == nullptr || b->borderInstance != instance) return "";
  // Adds the local networks that border routing reports for this instance to its configured
  // neighbors. A neighbor slot accepted under any name is not counted.
  zoxqm_u32 count = static_cast<zoxqm_u32>(brLocalNetworkSlots(instance).size());
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i)
    if (!instance->localBits[i] && instance->slots[i].inUse && instance->slots[i].configured &&
        !instance->slots[i].anyName)
      ++count;
  // A policy needs one interface to export and another to import. With one network and no neighbor
  // the count is 1 and plain text is shown; one neighbor more makes it 2 and gives the link.
  if (count < 2) return "(border policy)";
  return "(<a href=\"/border_config?" + urlName(instance->name) + "\">border policy</a>)";
}

void listRouters(zoxqmMsg request) {
  RouterPageText rows(nullptr);
  RouterPageText row(kRouterRow);
  RouterManager* m = routerManager();
  if (m != nullptr) {
    // Held for the whole walk, since other threads may add or remove instances and slots. The rows
    // are copied into text, so nothing of an instance is used after the lock is released.
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    for (const auto& [name, instance] : m->instances) {
      // Internal interface instances get no row of their own; brLocalNetworkSlots below supplies
      // the border router's networks instead.
      if (instance == nullptr || !instance->valid || brIsInterfaceInstance(instance)) continue;
      zoxqm_u32 lans = static_cast<zoxqm_u32>(brLocalNetworkSlots(instance).size());
      zoxqm_u32 neighbors = 0;
      for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
        if (instance->localBits[i])
          ++lans;
        else if (instance->slots[i].inUse && instance->slots[i].configured)
          ++neighbors;
      }
      // Accepting any neighbor counts as one more neighbor. With three configured neighbor slots
      // and this setting on, the row shows 4.
      if (instance->acceptAny.enabled) ++neighbors;
      const std::string link = urlName(name);
      row.reset();
      row.encoded("$_REMOVEKEY_$", name, kPageHtml);
      row.put("$_ROUTERLINK_$", link);
      row.encoded("$_ROUTERNAME_$", name, kPageHtmlNbsp);
      row.put("$_NUMLOCALNETS_$", "<a href=\"/local_networks?" + link + "\">&nbsp;&nbsp;" +
                                      std::to_string(lans) + "&nbsp;&nbsp;</a>");
      row.put("$_NUMNEIGHBORS_$", "<a href=\"/neighbors?" + link + ":A\">&nbsp;&nbsp;" +
                                      std::to_string(neighbors) + "&nbsp;&nbsp;</a>");
      row.put("$_BORDER_REF_$", borderReference(instance));
      rows.append(row);
    }
  }
  // Empty text means that no row was appended, either because there is no router or because there
  // is no manager yet.
  if (rows.ok() && rows.text()[0] == '\0') rows.append(kEmptyRow);
  RouterPageText body(kListForm);
  body.put("$_ROUTERLIST_$", rows.text());
  // The template has this placeholder three times, and each call fills one. The empty text leaves
  // the controls enabled.
  for (int i = 0; i < 3; ++i) body.put("$_DISABLED_$", "");
  if (!rows.ok() || !row.ok()) {
    sendAdminServerError(request);
    return;
  }
  sendRouterPage(request, "Routers Configuration", body);
}

void routerParameters(zoxqmMsg request, const std::string& name) {
  RouterInstance* instance = nullptr;
  // Fails when the manager is not enabled or no valid instance has this name. On success this
  // thread holds the manager's lock and a reference until releaseInstance, so the two calls must
  // stay paired.
  if (!rmanAcquireInstance(&instance, 0, name.c_str(), __FILE__, __LINE__)) {
    sendAdminServerError(request);
    return;
  }
  // The limit is copied out so that the entry can end before the page is built and sent.
  const zoxqm_u32 limit = instance->neighborBufferLimit;
  releaseInstance(__FILE__, __LINE__);
  RouterPageText body(kParametersForm);
  const std::string link = urlName(name);
  body.put("$_ROUTERLINK_$", link);
  body.encoded("$_ROUTERNAME_$", name, kPageHtmlNbsp);
  // Zero means that no limit is configured: the box is then unchecked and the value field shows 0.
  body.put("$_HAVE_LIMIT_$", limit != 0 ? " checked " : " ");
  body.number("$_LIMIT_VALUE_$", limit);
  body.put("$_ROUTERLINK_$", link);
  body.put("$_ROUTERLINK_$", link);
  sendRouterPage(request, "Router Parameters Configuration", body);
}

}  // namespace

void onRoutersPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "routers", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  // A query string names one router and selects its parameters page; without one, or with an empty
  // one, the list is shown.
  if (r.hasArgs() && !r.args().empty())
    routerParameters(request, r.args());
  else
    listRouters(request);
}

void onAddRouterPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "add_router", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  // Only a posted form may change the configuration; other requests get a server error.
  if (!r.posted()) {
    sendAdminServerError(request);
    return;
  }
  const char* name = r.text("router_name");
  if (name == nullptr) {
    sendAdminStatusError(request, ZOXQM_INVALID_ARG,
                         "Unable to determine router name during addition");
    return;
  }
  const char* type = r.field("type");
  // The comparison is with the button's full label, spaces included, so the label in kListForm and
  // this text must change together. A missing or different type makes an ordinary router, level 0.
  const zoxqm_u32 level = type != nullptr && strcmp(type, " Add Border Router ") == 0 ? 1 : 0;
  char error[kRouterPageErrorSize] = "";
  const zoxqm_status s = addRouter(name, level, error, sizeof error);
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, error);
    return;
  }
  sendRouterRedirect(request, "routers", "");
}

void onRemoveRoutersPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "remove_routers", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  if (!r.posted()) {
    sendAdminServerError(request);
    return;
  }
  bool failed = false;
  const char* name = nullptr;
  const char* value = nullptr;
  // Each checked box arrives as its own remove field, so fields are walked by position. A failure
  // does not stop the loop: if a, b and c are checked and b fails, a and c are still removed and
  // the answer is an error. With no box checked, nothing is removed and the list returns.
  for (zoxqm_u32 i = 0; r.fieldAt(i, &name, &value); ++i)
    if (strcmp(name, "remove") == 0 && removeRouter(value) != ZOXQM_OK) failed = true;
  if (failed) {
    sendAdminServerError(request);
    return;
  }
  sendRouterRedirect(request, "routers", "");
}

void onConfigMemLimitPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "config_mem_limit", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  // The router's name comes from the query string in the form's action, not from a form field.
  if (!r.posted() || r.args().empty()) {
    sendAdminServerError(request);
    return;
  }
  // Without the check box, no limit.
  const char* limit = r.field("memory_limit") != nullptr ? r.field("limit_value") : nullptr;
  char error[kRouterPageErrorSize] = "";
  const zoxqm_status s = setNeighborBufferLimit(r.args().c_str(), limit, error, sizeof error);
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, error);
    return;
  }
  // The name in the query brings the browser back to this router's parameters page, not to the
  // list.
  sendRouterRedirect(request, "routers", urlName(r.args()));
}

void onBorderConfigPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "border_config", AdminPageKind::kConfiguration) != 0) return;
  RouterManager* m = routerManager();
  // Border routing stays on once it is: its state goes only at daemon free.
  if (m == nullptr || !m->borderRouting || m->border == nullptr) {
    sendAdminStatusError(request, ZOXQM_INVALID_ARG, "Border routing is not enabled.");
    return;
  }
  const RouterPageRequest r(request);
  const std::string router = r.args();
  // A copy of the names, taken under the lock inside the call, so it stays usable while other
  // threads change the slots.
  const std::vector<std::string> interfaces = borderPageInterfaces();
  if (interfaces.size() < 2) {
    sendAdminStatusError(request, ZOXQM_INVALID_ARG,
                         "Border Routing configuration requires at least two neighbors/local "
                         "networks.");
    return;
  }
  const char* postedExporter = r.field("exporter");
  const char* postedImporter = r.field("importer");
  // The first visit posts no selection. With interfaces A, B and C the page then opens on exporter
  // A and importer B; later posts carry the user's choice.
  const std::string exporter = postedExporter != nullptr ? postedExporter : interfaces[0];
  const std::string importer = postedImporter != nullptr ? postedImporter : interfaces[1];
  char error[kRouterPageErrorSize] = "";
  zoxqm_status s = ZOXQM_OK;
  // Show, or a plain visit, matches neither branch: the status stays OK and the page is just drawn
  // for the selected pair.
  if (r.field("remove") != nullptr) {
    const char* name = nullptr;
    const char* value = nullptr;
    // The loop ends at the first failure, and the subjects removed before it stay removed.
    for (zoxqm_u32 i = 0; s == ZOXQM_OK && r.fieldAt(i, &name, &value); ++i)
      if (strcmp(name, "remove_subject") == 0)
        s = setBorderPolicy(router.c_str(), exporter.c_str(), importer.c_str(), value, false, false,
                            0, error, sizeof error);
  } else if (r.field("add") != nullptr) {
    const char* subject = r.field("add_subject");
    if (subject == nullptr || subject[0] == '\0') {
      sendAdminStatusError(request, ZOXQM_NOT_FOUND, "");
      return;
    }
    s = setBorderPolicy(router.c_str(), exporter.c_str(), importer.c_str(), subject, true,
                        r.field("local_only") != nullptr, 0, error, sizeof error);
  }
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, error);
    return;
  }
  // The page is drawn after any change has been applied, so the table below already reflects it.
  RouterPageText exporters(nullptr), importers(nullptr), option(kBorderOption);
  for (const std::string& iface : interfaces)
    for (auto [list, chosen] :
         {std::make_pair(&exporters, &exporter), std::make_pair(&importers, &importer)}) {
      // One option template serves both lists, so it is reset before each use. Each interface goes
      // into both, marked as selected where it equals that list's choice.
      option.reset();
      option.put("$_SELECTED_$", iface == *chosen ? "selected" : "");
      option.encoded("$_NEIGHBORNAME_$", iface, kPageHtml);
      option.encoded("$_NEIGHBORNAME_$", iface, kPageHtml);
      list->append(option);
    }
  RouterPageText rows(nullptr), row(kBorderSubjectRow);
  {
    // Policies can change on other threads, so the rows are built under the lock; the page itself
    // is sent later without it.
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    const BorderState* b = m->border;
    const auto bySubject = b->policies.find(exporter);
    if (bySubject != b->policies.end())
      for (const auto& [subject, policy] : bySubject->second)
        for (size_t i = 0; i < policy.targets.size(); ++i) {
          // Policies are found by exporter, then subject, and each lists its importers as targets.
          // The flag set holds positions in that list, not names: with targets B and C and the set
          // holding 1, choosing importer C matches at position 1 and shows the box checked, while
          // B shows it unchecked.
          if (policy.targets[i] != importer) continue;
          row.reset();
          row.encoded("$_REMOVEKEY_$", subject, kPageHtml);
          row.encoded("$_SUBJECT_$", subject, kPageHtmlNbsp);
          row.put("$_CHECKED_$", policy.beforeBorder.count(i) != 0 ? "checked" : "");
          rows.append(row);
        }
  }
  if (rows.ok() && rows.text()[0] == '\0') rows.append(kBorderNoSubjects);
  RouterPageText body(kBorderForm);
  for (int i = 0; i < 2; ++i) body.encoded("$_INSTANCENAME_$", router, kPageHtml);
  // The lists are finished HTML whose names were encoded when each option was made, so they go in
  // as they are; encoding them again would show the tags as text.
  body.put("$_EXPORTER_LIST_$", exporters.text());
  body.put("$_IMPORTER_LIST_$", importers.text());
  body.encoded("$_EXPORTER_$", exporter, kPageHtml);
  body.encoded("$_IMPORTER_$", importer, kPageHtml);
  body.put("$_SUBJECT_LIST_$", rows.text());
  // A failure in any of these texts gives an error instead of an incomplete page. A policy change
  // made above is not undone by it.
  if (!body.ok() || !rows.ok() || !exporters.ok() || !importers.ok()) {
    sendAdminServerError(request);
    return;
  }
  sendRouterPage(request, "Border Selection", body);
}
