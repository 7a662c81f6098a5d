// "local_networks", "add_local_network" and "remove_local_networks".
#include <string.h>

#include <string>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_page_handlers.h"
#include "qmd/router/router_page_kit.h"

namespace {

// The marks between $_ and _$ are filled in by name. $_ROUTERLINK_$ stands here three times, in
// the neighbors link and in both form actions, and onLocalNetworksPage puts it three times to
// match; a new link needs a higher loop count there.
constexpr char kBody[] =
    "<p>Router <b id=\"router\">$_ROUTERNAME_$</b> &nbsp; "
    "<a href=\"/neighbors?$_ROUTERLINK_$:A\">Neighbors</a></p>\n"
    "<form method=\"post\" action=\"remove_local_networks?$_ROUTERLINK_$\" id=\"lan-list\">\n"
    "<table class=\"lans\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
    "<tr><th>Remove</th><th>Local network</th><th>Service</th><th>Network</th><th>Cost</th>"
    "<th>Subjects</th></tr>\n"
    "$_LOCALLIST_$"
    "</table>\n"
    "<input type=\"submit\" id=\"remove-lans\" value=\" Remove Selected Local Networks \">\n"
    "</form>\n"
    "<h3>Local Network</h3>\n"
    "<form method=\"post\" action=\"add_local_network?$_ROUTERLINK_$\" id=\"lan-form\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td>Name</td><td><input type=\"text\" name=\"network_name\" id=\"network_name\" "
    "maxlength=\"63\"></td></tr>\n"
    "<tr><td>Service</td><td><input type=\"text\" name=\"service\" id=\"service\"></td></tr>\n"
    "<tr><td>Network</td><td><input type=\"text\" name=\"network\" id=\"network\"></td></tr>\n"
    "<tr><td>Link cost</td><td><input type=\"text\" name=\"cost\" id=\"cost\" value=\"1\" "
    "size=\"4\"></td></tr>\n"
    "<tr><td>Through the -ha-daemon-spec daemon</td><td><input type=\"checkbox\" name=\"ha\" "
    "id=\"ha\" value=\"yes\"></td></tr>\n"
    "</table>\n"
    "<input type=\"submit\" id=\"add-lan\" value=\" Add Local Network \">\n"
    "</form>\n";

// The check box carries the router as its field name and the local network as its value. That pair
// is what onRemoveLocalNetworksPage passes to removeLocalNetwork, so neither may change alone.
constexpr char kRow[] =
    "<tr class=\"lan\"><td><input type=\"checkbox\" name=\"$_ROUTERKEY_$\" "
    "value=\"$_REMOVEKEY_$\"></td>"
    "<td class=\"name\">$_LOCALNAME_$</td><td class=\"service\">$_SERVICE_$</td>"
    "<td class=\"network\">$_NETWORK_$</td><td class=\"cost\">$_COST_$</td>"
    "<td class=\"subjects\">$_SUBJECTS_$</td></tr>\n";

// Stands in when the router has no local networks; its six cells match the six column headings of
// kBody.
constexpr char kEmptyRow[] =
    "<tr><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td>"
    "<td>&nbsp;</td></tr>\n";

// A copy of what one table line shows, taken while the instance is held, so that the page can be
// built after it is released.
struct Row {
  std::string name, service, network;
  zoxqm_u32 cost = 0;
  size_t imports = 0, exports = 0;
};

}  // namespace

void onLocalNetworksPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "local_networks", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  RouterInstance* instance = nullptr;
  if (r.args().empty() ||
      !rmanAcquireInstance(&instance, 0, r.args().c_str(), __FILE__, __LINE__)) {
    sendAdminServerError(request);
    return;
  }
  std::vector<Row> rows;
  // Slot 0 is left out, as localNetworkOf also never takes it for a local network. Both bounds are
  // tested, so a highestSlot beyond the vector does not read past its end.
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
    // A local network waiting for its removal is no longer listed, though it still has its slot.
    if (!instance->localBits[i] || instance->slots[i].pendingRemoval) continue;
    const PeerSlot& s = instance->slots[i];
    rows.push_back(
        Row{s.lanName, s.service, s.network, s.cost, s.imports.size(), s.exports.size()});
  }
  // From here on only the copies in rows may be used; the instance pointer is not ours any more.
  releaseInstance(__FILE__, __LINE__);

  const std::string& router = r.args();
  const std::string link = urlName(router);
  RouterPageText list(nullptr);
  RouterPageText row(kRow);
  for (const Row& n : rows) {
    row.reset();
    row.encoded("$_ROUTERKEY_$", router, kPageHtml);
    row.encoded("$_REMOVEKEY_$", n.name, kPageHtml);
    // This text brings in three further marks, so it has to be put before the lines that fill
    // $_ROUTERLINK_$, $_LANLINK_$ and $_LANNAME_$.
    row.put("$_LOCALNAME_$",
            "<a href=\"/subjects_exchange?$_ROUTERLINK_$:$_LANLINK_$\" title=\"Click here to "
            "configure subject gating for this local network.\">$_LANNAME_$</a>");
    row.put("$_ROUTERLINK_$", link);
    row.put("$_LANLINK_$", urlName(n.name));
    row.encoded("$_LANNAME_$", n.name, kPageHtmlNbsp);
    for (const auto& [placeholder, text] :
         {std::pair<const char*, const std::string*>{"$_SERVICE_$", &n.service},
          {"$_NETWORK_$", &n.network}}) {
      // An empty text becomes a hard space, put in as markup, while a real value goes through the
      // HTML encoding.
      if (text->empty())
        row.put(placeholder, "&nbsp;");
      else
        row.encoded(placeholder, *text, kPageHtmlNbsp);
    }
    row.number("$_COST_$", n.cost);
    // With two imports and no exports the cell reads "2 imported, 0 exported".
    row.put("$_SUBJECTS_$", std::to_string(n.imports) + "&nbsp;imported, " +
                                std::to_string(n.exports) + "&nbsp;exported");
    list.append(row);
  }
  if (rows.empty()) list.append(kEmptyRow);
  RouterPageText body(kBody);
  for (int i = 0; i < 3; ++i) body.put("$_ROUTERLINK_$", link);
  body.encoded("$_ROUTERNAME_$", router, kPageHtmlNbsp);
  body.put("$_LOCALLIST_$", list.text());
  if (!list.ok() || !row.ok()) {
    sendAdminServerError(request);
    return;
  }
  sendRouterPage(request, "Local Network Interfaces Configuration", body);
}

void onAddLocalNetworkPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "add_local_network", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  const char* name = r.text("network_name");
  // A request needs a router in its arguments, must be a POST and must have the name field;
  // anything else gets the server error page.
  if (r.args().empty() || !r.posted() || name == nullptr) {
    sendAdminServerError(request);
    return;
  }
  const char* ha = r.field("ha");
  // The browser sends no "ha" field for a box left unchecked, so null means the in-process kind.
  const bool outside = ha != nullptr && strcmp(ha, "yes") == 0;
  char error[kRouterPageErrorSize] = "";
  // Through the outside daemon the network field is dropped even if it was filled in. The fallback
  // cost of 1 equals the value the form is preset with.
  const zoxqm_status s = addLocalNetwork(r.args().c_str(), name, r.text("service"),
                                         outside ? nullptr : r.text("network"), outside,
                                         formNumber(r.field("cost"), 1), true, error, sizeof error);
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, error);
    return;
  }
  sendRouterRedirect(request, "local_networks", urlName(r.args()));
}

void onRemoveLocalNetworksPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "remove_local_networks", AdminPageKind::kConfiguration) != 0)
    return;
  const RouterPageRequest r(request);
  if (r.args().empty() || !r.posted()) {
    sendAdminServerError(request);
    return;
  }
  // Every field is a check box named by its router; the first failure stops.
  const char* field = nullptr;
  const char* value = nullptr;
  for (zoxqm_u32 i = 0; r.fieldAt(i, &field, &value); ++i) {
    // Removals done before a failure stay done: if the second of three fails, the first is gone
    // and the third is not tried.
    const zoxqm_status s = removeLocalNetwork(field, value);
    if (s != ZOXQM_OK) {
      const std::string text =
          "Could not remove local network '" + std::string(value) + "' of router '" + field + "'.";
      sendAdminStatusError(request, s, text.c_str());
      return;
    }
  }
  sendRouterRedirect(request, "local_networks", urlName(r.args()));
}
