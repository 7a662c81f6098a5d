// "neighbors" (the list and the form of one kind: active, passive, seek
// any name, accept any), "add_neighbor", "config_any_neighbor" and
// "remove_neighbors".
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/router/peer_certificate_text.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_page_handlers.h"
#include "qmd/router/router_page_kit.h"

namespace {

// Shell of the list page, filled by onNeighborsPage. The table shows the configured neighbours of
// every kind whichever link was followed; the letters after the router's link (A, P, SA, AA) only
// choose the form put below it. $_ROUTERLINK_$ stands here four times, and the accept-any link and
// the form bring in more.
constexpr char kBody[] =
    "<p>Router <b id=\"router\">$_ROUTERNAME_$</b> &nbsp; "
    "<a href=\"/neighbors?$_ROUTERLINK_$:A\" id=\"kind-a\">Active</a> | "
    "<a href=\"/neighbors?$_ROUTERLINK_$:P\" id=\"kind-p\">Passive</a> | "
    "<a href=\"/neighbors?$_ROUTERLINK_$:SA\" id=\"kind-sa\">Seek Any Name</a> | "
    "$_ACCEPTMANY_$</p>\n"
    "<form method=\"post\" action=\"remove_neighbors?$_ROUTERLINK_$\" id=\"neighbor-list\">\n"
    "<table class=\"neighbors\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
    "<tr><th>Remove</th><th>Neighbor</th><th>Local interface</th><th>Remote</th>"
    "<th>Link</th></tr>\n"
    "$_NEIGHBORLIST_$"
    "</table>\n"
    "<input type=\"submit\" id=\"remove-neighbors\" value=\" Remove Selected Neighbors \">\n"
    "</form>\n"
    "$_CONFIGURATION_FORM_$";

// The check box carries the router as its name and the neighbour's key as its value, the pair that
// onRemoveNeighborsPage reads back. The key is kept apart from the visible name because a
// seek-any-name neighbour is shown as "Any" but can be removed only by its real name.
constexpr char kRow[] =
    "<tr class=\"neighbor\"><td><input type=\"checkbox\" name=\"$_ROUTERKEY_$\" "
    "value=\"$_REMOVEKEY_$\"></td>"
    "<td class=\"name\">$_NEIGHBORNAME_$ <small>(#$_IFID_$)</small></td>"
    "<td class=\"local\">$_LOCALHOST_$&nbsp;:&nbsp;$_LOCALPORT_$</td>"
    "<td class=\"remote\">$_HOSTNAME_$&nbsp;:&nbsp;$_REMOTEPORT_$</td>"
    "<td class=\"link\">Cost&nbsp;=&nbsp;$_COST_$$_SSL_$$_COMPRESSION_$</td></tr>\n";

// Stands in when there are no rows; its five cells match the five headings of the table in kBody.
constexpr char kEmptyRow[] =
    "<tr><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr>\n";

// Plain text in place of the link once accept-any is on or its form is the one already open.
constexpr char kAcceptAnyLabel[] = "<span class=\"font_5\"><b>Accept Any</b></span>";
constexpr char kAcceptAnyLink[] =
    "<a href=\"/neighbors?$_ROUTERLINK_$:AA\" id=\"kind-aa\" title=\"Configure this router to "
    "accept any router.\">Accept Any</a>";

// The fields of the forms, one row each.
constexpr char kNameField[] =
    "<tr><td>Neighbor name</td><td><input type=\"text\" name=\"neighbor_name\" "
    "id=\"neighbor_name\" maxlength=\"63\"></td></tr>\n";
constexpr char kHostField[] =
    "<tr><td>Neighbor host</td><td><input type=\"text\" name=\"host_name\" id=\"host_name\" "
    "maxlength=\"63\"></td></tr>\n";
constexpr char kRemotePortField[] =
    "<tr><td>Neighbor port</td><td><input type=\"text\" name=\"remote_port\" id=\"remote_port\" "
    "value=\"7501\" size=\"6\"></td></tr>\n";
// The browser posts the default back decoded, as <local_host>, and localInterface() compares with
// exactly that text. Change the two together, or the default would be taken for the name of an
// interface.
constexpr char kLocalHostField[] =
    "<tr><td>Local interface</td><td><input type=\"text\" name=\"local_host_name\" "
    "id=\"local_host_name\" value=\"&lt;local_host&gt;\" maxlength=\"63\"></td></tr>\n";
constexpr char kLocalPortField[] =
    "<tr><td>Local port</td><td><input type=\"text\" name=\"local_port\" id=\"local_port\" "
    "value=\"7501\" size=\"6\"></td></tr>\n";
// Named any_port, not local_port: onConfigAnyNeighborPage reads this name, while onAddNeighborPage
// reads local_port.
constexpr char kAnyPortField[] =
    "<tr><td>Local port</td><td><input type=\"text\" name=\"any_port\" id=\"any_port\" "
    "value=\"7501\" size=\"6\"></td></tr>\n";
constexpr char kCostField[] =
    "<tr><td>Link cost</td><td><input type=\"text\" name=\"cost\" id=\"cost\" value=\"1\" "
    "size=\"4\"></td></tr>\n";
// Offers no SSL: the seek-any-name path passes false for it, and enableAcceptAny is given no such
// setting.
constexpr char kPlainOrCompressed[] =
    "<tr><td>Connection</td><td>"
    "<input type=\"radio\" name=\"conn_type\" id=\"conn_norm\" value=\"NORM\" checked> Plain "
    "<input type=\"radio\" name=\"conn_type\" id=\"conn_compr\" value=\"COMPR\"> Compressed"
    "</td></tr>\n";
// One radio group, so SSL and compression exclude each other. NORM is compared with nowhere; it
// simply leaves both flags false. The certificate field must be filled exactly when SSL is chosen,
// which onAddNeighborPage checks.
constexpr char kAnyKind[] =
    "<tr><td>Connection</td><td>"
    "<input type=\"radio\" name=\"conn_type\" id=\"conn_norm\" value=\"NORM\" checked> Plain "
    "<input type=\"radio\" name=\"conn_type\" id=\"conn_compr\" value=\"COMPR\"> Compressed "
    "<input type=\"radio\" name=\"conn_type\" id=\"conn_ssl\" value=\"SSL\"> SSL"
    "</td></tr>\n"
    "<tr><td>Neighbor's certificate (PEM, for SSL)</td><td><textarea name=\"peer_certificate\" "
    "id=\"peer_certificate\" rows=\"6\" cols=\"64\"></textarea></td></tr>\n";

// Builds the form as page text that still holds $_ROUTERLINK_$, so it has to be put into the body
// before the links are filled in. The name of the submit button matters: for add_neighbor it is
// the only thing that tells the handler which kind was posted.
std::string form(const char* title, const char* action, const std::string& fields,
                 const char* submitName, const char* submitValue) {
  return std::string("<h3>") + title + "</h3>\n<form method=\"post\" action=\"" + action +
         "?$_ROUTERLINK_$\" id=\"neighbor-form\">\n<table border=\"0\" cellpadding=\"4\">\n" +
         fields + "</table>\n<input type=\"submit\" name=\"" + submitName +
         "\" id=\"add-neighbor\" value=\"" + submitValue + "\">\n</form>\n";
}

enum class Kind { kActive, kPassive, kSeekAny, kAcceptAny };

// The submit names "active", "passive", "any" and "any_neighbor" are looked up again by the
// handlers and must stay the same on both sides.
std::string formFor(Kind kind) {
  switch (kind) {
    case Kind::kActive:
      return form("Active Neighbor", "add_neighbor",
                  std::string(kNameField) + kHostField + kRemotePortField + kLocalHostField +
                      kLocalPortField + kCostField + kAnyKind,
                  "active", " Add Active Neighbor ");
    case Kind::kPassive:
      return form(
          "Passive Neighbor", "add_neighbor",
          std::string(kNameField) + kLocalHostField + kLocalPortField + kCostField + kAnyKind,
          "passive", " Add Passive Neighbor ");
    case Kind::kSeekAny:
      return form("Seek Any Name", "add_neighbor",
                  std::string(kHostField) + kRemotePortField + kCostField + kPlainOrCompressed,
                  "any", " Add Seek-Any-Name Neighbor ");
    // Leaves the switch for the return below it, so that the function also ends in a return for
    // the compiler.
    case Kind::kAcceptAny:
      break;
  }
  return form("Accept Any", "config_any_neighbor",
              std::string(kLocalHostField) + kAnyPortField + kCostField + kPlainOrCompressed,
              "any_neighbor", " Accept Any Neighbor ");
}

// An exact, case-sensitive match. On false *kind is left unset, so the caller may read it only
// after true.
bool kindOf(const std::string& text, Kind* kind) {
  if (text == "A")
    *kind = Kind::kActive;
  else if (text == "P")
    *kind = Kind::kPassive;
  else if (text == "SA")
    *kind = Kind::kSeekAny;
  else if (text == "AA")
    *kind = Kind::kAcceptAny;
  else
    return false;
  return true;
}

std::string dotted(zoxqm_ipaddr32 address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a;
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A host as the rows show it: its name, else its address, else `none`
// (page text). Names are escaped here.
std::string hostCell(const std::string& name, zoxqm_ipaddr32 address, const char* none) {
  // The name comes back as stored; rowsOf passes the result through escaped() before it becomes
  // page text.
  if (!name.empty()) return name;
  if (address != 0 && address != 0xFFFFFFFFu) return dotted(address);
  return none;
}

// One table line, copied out of the instance so that the page can be built after the instance is
// released. removeKey is raw and is encoded when the row is filled; name, host and localHost are
// already page text and must not be encoded a second time.
struct Row {
  std::string removeKey;
  zoxqm_u32 id = 0;
  std::string localHost;  // page text (escaped)
  std::string localPort, name, host, remotePort;
  zoxqm_u32 cost = 0;
  bool ssl = false, compression = false;
};

// Borrows the encoder of RouterPageText through a template that is nothing but one placeholder. A
// failure gives an empty cell, not an error page.
std::string escaped(const std::string& text) {
  RouterPageText t("$_X_$");
  t.encoded("$_X_$", text, kPageHtmlNbsp);
  return t.ok() ? t.text() : "";
}

// Port 0 means that no particular port is set; a seek-any-name neighbour, for example, is added
// with local port 0 and shows "Any" there.
std::string portCell(zoxqm_u16 port) { return port != 0 ? std::to_string(port) : "Any"; }

// The rows of the instance (inside an entry).
std::vector<Row> rowsOf(const RouterInstance* instance, bool* acceptAny) {
  std::vector<Row> rows;
  *acceptAny = instance->acceptAny.enabled;
  // Accept-any is a setting of the instance and not a slot, so it gets a row of its own, first in
  // the list. Its id 0 cannot clash with a neighbour's, since the slots below are counted from 1.
  if (instance->acceptAny.enabled) {
    const AcceptAny& a = instance->acceptAny;
    Row r;
    // The marker that onRemoveNeighborsPage compares with to switch accept-any off instead of
    // removing a neighbour.
    r.removeKey = "(Any)";
    r.id = 0;
    // The placeholder text is already escaped, so only the other branch goes through escaped().
    r.localHost = a.localInterface.empty() && (a.address == 0 || a.address == 0xFFFFFFFFu)
                      ? "&lt;local_host&gt;"
                      : escaped(hostCell(a.localInterface, a.address, ""));
    r.localPort = std::to_string(a.port);
    r.name = r.host = r.remotePort = "Any";
    r.cost = a.cost;
    r.compression = a.compression;
    rows.push_back(r);
  }
  // highestSlot is itself a valid index, hence <=, and the size check keeps the index inside the
  // vector as well.
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
    const PeerSlot& s = instance->slots[i];
    // Only configured neighbours are listed: free slots, slots with their local bit set and slots
    // not marked configured are passed over.
    if (instance->localBits[i] || !s.inUse || !s.configured) continue;
    Row r;
    // The stored name, even for a slot shown as "Any": removeNeighbor is later called with this
    // text.
    r.removeKey = s.name;
    r.id = i;
    const std::string local = hostCell(s.localInterface, s.localAddress, "");
    r.localHost = local.empty() ? "&lt;local_host&gt;" : escaped(local);
    r.localPort = portCell(s.localPort);
    r.name = s.anyName ? "Any" : escaped(s.name);
    r.host = escaped(hostCell(s.host, s.hostAddress, "Any"));
    r.remotePort = portCell(s.remotePort);
    r.cost = s.cost;
    r.ssl = s.ssl;
    r.compression = s.compression;
    rows.push_back(r);
  }
  return rows;
}

// "none" for an empty local interface or the form's default.
const char* localInterface(const RouterPageRequest& r) {
  // A null result stands for "no particular interface" and is handed on as such to addNeighbor and
  // enableAcceptAny. The pointer comes from the request object, so it is used only while that
  // object lives.
  const char* text = r.text("local_host_name");
  return text != nullptr && strcmp(text, "<local_host>") != 0 ? text : nullptr;
}

// Returns void so that a handler, itself void, can answer and leave in one statement: return
// invalid(...).
void invalid(zoxqmMsg request, const char* text) {
  sendAdminStatusError(request, ZOXQM_INVALID_ARG, text);
}

}  // namespace

// The instance is held only while rowsOf copies what the page needs; everything after the release
// works on the copies. When adminGuard returns non-zero the handler leaves without sending
// anything itself.
void onNeighborsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "neighbors", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  std::string router, kindText;
  if (!r.splitArgs(&router, &kindText)) {
    sendAdminNotFound(request);
    return;
  }
  Kind kind;
  RouterInstance* instance = nullptr;
  // The kind is checked first: with an unknown one the || stops before an instance is acquired, so
  // the error path has nothing to release.
  if (!kindOf(kindText, &kind) ||
      !rmanAcquireInstance(&instance, 0, router.c_str(), __FILE__, __LINE__)) {
    sendAdminServerError(request);
    return;
  }
  bool acceptAny = false;
  const std::vector<Row> rows = rowsOf(instance, &acceptAny);
  releaseInstance(__FILE__, __LINE__);

  // Kept from one request to the next (the pages run on one thread).
  static RouterPageText list(nullptr);
  // Being static, both texts still hold the previous request's content here. list is reset once
  // for each page and row once for each neighbour; without that, old rows would show up again.
  static RouterPageText row(kRow);
  list.reset();
  for (const Row& n : rows) {
    row.reset();
    row.encoded("$_ROUTERKEY_$", router, kPageHtml);
    row.encoded("$_REMOVEKEY_$", n.removeKey, kPageHtml);
    // put, not encoded: name and hosts were escaped in rowsOf, and encoding them again would show
    // the entities themselves. The two keys above are raw and do need encoding.
    row.put("$_NEIGHBORNAME_$", n.name);
    row.number("$_IFID_$", n.id);
    row.put("$_LOCALHOST_$", n.localHost);
    row.put("$_LOCALPORT_$", n.localPort);
    row.put("$_HOSTNAME_$", n.host);
    row.put("$_REMOTEPORT_$", n.remotePort);
    row.number("$_COST_$", n.cost);
    row.put("$_SSL_$", n.ssl ? "<br>SSL&nbsp;=&nbsp;yes" : "");
    row.put("$_COMPRESSION_$", n.compression ? "<br>Compression&nbsp;=&nbsp;yes" : "");
    list.append(row);
  }
  if (rows.empty()) list.append(kEmptyRow);
  const std::string link = urlName(router);
  RouterPageText body(kBody);
  // Page text holding the router's link first, then the link everywhere,
  // then the rows (escaped: they hold no placeholder).
  body.put("$_ACCEPTMANY_$",
           acceptAny || kind == Kind::kAcceptAny ? kAcceptAnyLabel : kAcceptAnyLink);
  // Must come before the loop below, because the form brings its own $_ROUTERLINK_$.
  body.put("$_CONFIGURATION_FORM_$", formFor(kind));
  // Six is the most the page can hold: four in kBody, one in the accept-any link and one in the
  // form. With the plain label in place of the link there are five.
  for (int i = 0; i < 6; ++i) body.put("$_ROUTERLINK_$", link);
  body.encoded("$_ROUTERNAME_$", router, kPageHtmlNbsp);
  body.put("$_NEIGHBORLIST_$", list.text());
  if (!list.ok() || !row.ok()) {
    sendAdminServerError(request);
    return;
  }
  sendRouterPage(request, "Neighbor Interfaces Configuration", body);
}

// Serves three forms. The submit button found in the request decides the kind, the kind decides
// which fields are required, and addNeighbor has the last word. Success leads back to the list
// with the active form open, whichever kind was added.
void onAddNeighborPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "add_neighbor", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  if (r.args().empty()) {
    invalid(request, "Adding a neighbor requires a router name.");
    return;
  }
  if (!r.posted()) {
    sendAdminServerError(request);
    return;
  }
  const std::string& router = r.args();
  const char* name = r.text("neighbor_name");
  const char* host = r.text("host_name");
  const char* local = localInterface(r);
  // A negative result marks a port that cannot be used. Both ports are read for every kind, but
  // each is checked only where that kind needs it.
  const int remotePort = formPort(r.field("remote_port"));
  const int localPort = formPort(r.field("local_port"));
  const zoxqm_u32 cost = formNumber(r.field("cost"), 1);
  const char* connType = r.field("conn_type");
  const bool ssl = connType != nullptr && strcmp(connType, "SSL") == 0;
  const bool compression = connType != nullptr && strcmp(connType, "COMPR") == 0;
  const char* certificate = r.text("peer_certificate");
  // At most one of the three is true: active wins over passive, and passive over any.
  const bool active = r.field("active") != nullptr;
  const bool passive = !active && r.field("passive") != nullptr;
  const bool seekAny = !active && !passive && r.field("any") != nullptr;
  if (active) {
    if (name == nullptr)
      return invalid(request, "Adding an active neighbor requires neighbor name.");
    if (host == nullptr)
      return invalid(request, "Adding an active neighbor requires host name or IP address.");
    if (localPort < 0)
      return invalid(request, "Adding an active neighbor requires a non-zero local port.");
    if (remotePort < 0)
      return invalid(request, "Adding an active neighbor requires a non-zero remote port.");
  } else if (passive) {
    if (name == nullptr)
      return invalid(request, "Adding a passive neighbor requires neighbor name.");
    if (localPort < 0)
      return invalid(request, "Adding a passive neighbor requires a non-zero local port.");
  } else if (seekAny) {
    if (host == nullptr)
      return invalid(request, "Adding a seek-any-name neighbor requires host name or IP address.");
    if (remotePort < 0)
      return invalid(request, "Adding a seek-any-name neighbor requires a non-zero remote port.");
  } else {
    // None of the known buttons was posted, so nothing is added and the list is shown again.
    sendRouterRedirect(request, "neighbors", urlName(router) + ":A");
    return;
  }
  // Seek-any-name is left out because its form has neither an SSL choice nor a certificate field.
  if (active || passive) {
    if (ssl && certificate == nullptr)
      return invalid(request,
                     "To enable SSL, a valid peer certificate in PEM format must be supplied.");
    if (!ssl && certificate != nullptr)
      return invalid(request, "To enable SSL, you must check the SSL checkbox.");
  }
  // The certificate alone: a key pasted with it is neither stored nor
  // shown again.
  std::string expected;
  // certificate then points into expected, which is declared outside the if so that it lives until
  // addNeighbor has returned. When no certificate can be extracted, the text goes on as posted.
  if (certificate != nullptr && peerCertificateOnly(certificate, &expected))
    certificate = expected.c_str();
  char error[kRouterPageErrorSize] = "";
  zoxqm_status s;
  if (seekAny) {
    // No name, and no local interface or port: such a neighbour is given only the remote end, cost
    // and compression.
    s = addNeighbor(router.c_str(), nullptr, host, static_cast<zoxqm_u16>(remotePort), nullptr, 0,
                    cost, false, "", compression, true, error, sizeof error);
  } else {
    // For a passive neighbour host and remote port are forced to null and 0, whatever was posted.
    // That also keeps a negative remotePort, unchecked for this kind, away from the cast.
    s = addNeighbor(router.c_str(), name, active ? host : nullptr,
                    active ? static_cast<zoxqm_u16>(remotePort) : 0, local,
                    static_cast<zoxqm_u16>(localPort), cost, ssl, certificate, compression, true,
                    error, sizeof error);
  }
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, error);
    return;
  }
  sendRouterRedirect(request, "neighbors", urlName(router) + ":A");
}

// Changes accept-any in up to three steps: copy the current settings, switch off if they differ,
// switch on with the posted ones.
void onConfigAnyNeighborPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "config_any_neighbor", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  if (r.args().empty() || !r.posted()) {
    sendAdminServerError(request);
    return;
  }
  if (r.field("any_neighbor") == nullptr) {
    sendAdminStatusError(request, ZOXQM_NOT_FOUND, "");
    return;
  }
  const int port = formPort(r.field("any_port"));
  if (port < 0)
    return invalid(request, "Enabling any neighbor to connect requires a non-zero local port.");
  const char* connType = r.field("conn_type");
  const bool compression = connType != nullptr && strcmp(connType, "COMPR") == 0;
  const char* local = localInterface(r);
  const zoxqm_u32 cost = formNumber(r.field("cost"), 1);
  // Accept-any already on with other settings: switched off and on again
  // with the new ones (turning it on again alone would change nothing and
  // still look done); the old settings come back when the new are refused.
  AcceptAny old;
  RouterInstance* instance = nullptr;
  // Only a copy is taken under the acquired instance, which is released before the calls below
  // look the router up by name themselves.
  if (rmanAcquireInstance(&instance, 0, r.args().c_str(), __FILE__, __LINE__)) {
    old = instance->acceptAny;
    releaseInstance(__FILE__, __LINE__);
  }
  // With accept-any on at port 7501 and cost 1, posting cost 5 makes this true and the setting is
  // replaced. Posting the same values again makes it false, and enableAcceptAny is called without
  // switching off first. A null local interface is compared as the empty string, the form in which
  // it is stored.
  const bool replace =
      old.enabled && (old.port != port || old.cost != cost || old.compression != compression ||
                      old.localInterface != (local != nullptr ? local : ""));
  zoxqm_status s = replace ? disableAcceptAny(r.args().c_str()) : ZOXQM_OK;
  char error[kRouterPageErrorSize] = "";
  if (s == ZOXQM_OK)
    s = enableAcceptAny(r.args().c_str(), local, static_cast<zoxqm_u16>(port), cost, compression,
                        error, sizeof error);
  // Also reached when switching off failed; the old settings are then requested again in the same
  // way.
  if (s != ZOXQM_OK) {
    if (replace) {
      // A separate buffer, and the status is dropped, so that the answer still gives the reason of
      // the first failure.
      char ignored[kRouterPageErrorSize] = "";
      (void)enableAcceptAny(r.args().c_str(),
                            old.localInterface.empty() ? nullptr : old.localInterface.c_str(),
                            old.port, old.cost, old.compression, ignored, sizeof ignored);
    }
    sendAdminStatusError(request, s, error);
    return;
  }
  sendRouterRedirect(request, "neighbors", urlName(r.args()) + ":A");
}

void onRemoveNeighborsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "remove_neighbors", AdminPageKind::kConfiguration) != 0) return;
  const RouterPageRequest r(request);
  if (r.args().empty() || !r.posted()) {
    sendAdminServerError(request);
    return;
  }
  // The list's submit button has no name: every field is a check box named
  // by its router, with the neighbour as value. The first failure stops.
  const char* field = nullptr;
  const char* value = nullptr;
  // With no box ticked the loop does not run and the list is simply shown again.
  for (zoxqm_u32 i = 0; r.fieldAt(i, &field, &value); ++i) {
    const bool any = strcmp(value, "(Any)") == 0;
    // Accept-any is switched off on the router in the page's argument, while a neighbour is
    // removed from the router named by its check box; the list page writes the same router in both
    // places.
    const zoxqm_status s = any ? disableAcceptAny(r.args().c_str()) : removeNeighbor(field, value);
    // Removals already made are not undone: if the second of three ticked neighbours fails, the
    // first is gone and the third is still configured.
    if (s != ZOXQM_OK) {
      const std::string text =
          any ? "Could not stop accepting any neighbor on router '" + r.args() + "'."
              : "Could not remove neighbor '" + std::string(value) + "' of router '" + field + "'.";
      sendAdminStatusError(request, s, text.c_str());
      return;
    }
  }
  sendRouterRedirect(request, "neighbors", urlName(r.args()) + ":A");
}
