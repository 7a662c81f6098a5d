// "routers" (the list, and one router's parameters), "add_router",
// "remove_routers", "config_mem_limit" and "border_config".
#include <string.h>

#include <mutex>
#include <string>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/router/border_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_page_handlers.h"
#include "qmd/router/router_page_kit.h"

namespace {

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

void listRouters(zoxqmMsg request) {
  RouterPageText rows(nullptr);
  RouterPageText row(kRouterRow);
  RouterManager* m = routerManager();
  if (m != nullptr) {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    for (const auto& [name, instance] : m->instances) {
      if (instance == nullptr || !instance->valid || brIsInterfaceInstance(instance)) continue;
      zoxqm_u32 lans = static_cast<zoxqm_u32>(brLocalNetworkSlots(instance).size());
      zoxqm_u32 neighbors = 0;
      for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
        if (instance->localBits[i])
          ++lans;
        else if (instance->slots[i].inUse && instance->slots[i].configured)
          ++neighbors;
      }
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
      // Border routing does not exist in this build.
      row.put("$_BORDER_REF_$", "");
      rows.append(row);
    }
  }
  if (rows.ok() && rows.text()[0] == '\0') rows.append(kEmptyRow);
  RouterPageText body(kListForm);
  body.put("$_ROUTERLIST_$", rows.text());
  for (int i = 0; i < 3; ++i) body.put("$_DISABLED_$", "");
  if (!rows.ok() || !row.ok()) {
    sendAdminServerError(request);
    return;
  }
  sendRouterPage(request, "Routers Configuration", body);
}

void routerParameters(zoxqmMsg request, const std::string& name) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, name.c_str(), __FILE__, __LINE__)) {
    sendAdminServerError(request);
    return;
  }
  const zoxqm_u32 limit = instance->neighborBufferLimit;
  releaseInstance(__FILE__, __LINE__);
  RouterPageText body(kParametersForm);
  const std::string link = urlName(name);
  body.put("$_ROUTERLINK_$", link);
  body.encoded("$_ROUTERNAME_$", name, kPageHtmlNbsp);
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
  if (r.hasArgs() && !r.args().empty())
    routerParameters(request, r.args());
  else
    listRouters(request);
}

void onAddRouterPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "add_router", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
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
  sendRouterRedirect(request, "routers", urlName(r.args()));
}

void onBorderConfigPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "border_config", AdminPageKind::kConfiguration) != 0) return;
  // No build has border routing yet.
  sendAdminStatusError(request, ZOXQM_INVALID_ARG, "Border routing is not enabled.");
}
