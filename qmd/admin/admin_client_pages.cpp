// The pages of the client sessions: the list and one client's detail.
#include <stdio.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_page_text.h"
#include "qmd/admin/admin_status_pages.h"

namespace {

// The description, a link to the address the client announced when that
// is a web address.
void appendDescription(std::string* out, const AdminClientRow& c) {
  const bool link = isWebAddress(c.http);
  if (link) {
    out->append("<a href=\"");
    adminAppendEscaped(out, c.http, false);
    out->append("\">");
  }
  adminAppendEscaped(out, c.description, true, true);
  if (link) out->append("</a>");
}

std::string description(const AdminClientRow& c) {
  std::string out;
  appendDescription(&out, c);
  return out;
}

std::string row(const char* label, const char* id, const std::string& value) {
  return std::string("<tr><td><b>") + label + "</b></td><td id=\"" + id + "\">" + value +
         "</td></tr>\n";
}

}  // namespace

void onClientsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "clients", AdminPageKind::kStatus) != 0) return;
  const std::string args = adminSessionArgs(request);
  zoxqm_u16 port = 0;
  std::shared_ptr<const std::vector<AdminClientRow>> clients;
  if ((!args.empty() && !adminParsePort(args, &port)) || adminReads().clients == nullptr ||
      (clients = adminReads().clients(port)) == nullptr) {
    sendAdminNotFound(request);
    return;
  }
  const std::string selection =
      port == 0 ? std::string("[All Services]") : "[service " + std::to_string(port) + "]";
  // The rows are handed out again, the same ones, until something they
  // show changes: the body built from them last time is sent again as it
  // is. Holding them keeps their address from naming other rows.
  static thread_local std::shared_ptr<const std::vector<AdminClientRow>> rendered;
  static thread_local zoxqm_u16 renderedPort = 0;
  // A thousand rows: appended in place into the body, never through
  // temporaries. The page thread keeps the body's buffer from one request
  // to the next: a long list is written into memory already mapped.
  static thread_local std::string body;
  if (clients != rendered || port != renderedPort) {
    rendered = nullptr;  // while the body is being built
    body.clear();
    body.reserve(256 + clients->size() * 400);
    body.append("<p id=\"selection\">").append(selection);
    body.append(
        "</p>\n<table class=\"list\" id=\"clients\" cellspacing=\"0\" border=\"1\">\n"
        "<tr><th>Description</th><th>User</th><th>Service</th><th>Session</th></tr>\n");
    for (const AdminClientRow& c : *clients) {
      char p[8] = {}, id[16] = {};  // to_chars leaves the NUL
      (void)std::to_chars(p, p + sizeof p - 1, c.port);
      (void)std::to_chars(id, id + sizeof id - 1, c.clientId);
      body.append("<tr id=\"client-").append(id).append("\"><td id=\"description-").append(id);
      body.append("\">");
      appendDescription(&body, c);
      body.append("</td><td id=\"user-").append(id).append("\">");
      adminAppendEscaped(&body, c.userId, true, true);
      body.append("</td><td id=\"port-").append(id).append("\">").append(p);
      body.append("</td><td id=\"session-").append(id).append("\"><a href=\"/client_detail?");
      body.append(p).append(":").append(id).append("\">");
      adminAppendEscaped(&body, c.sessionName, true, true);
      body.append("</a></td></tr>\n");
    }
    if (clients->empty()) body.append(adminEmptyRow(4));
    body.append("</table>\n");
    rendered = clients;
    renderedPort = port;
  }
  adminSendStatusPage(request, "Clients " + selection, body);
}

void onClientDetailPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "client_detail", AdminPageKind::kStatus) != 0) return;
  std::string_view head, tail;
  const std::string args = adminSessionArgs(request);
  zoxqm_u16 port = 0;
  zoxqm_u32 id = 0;
  AdminClientDetail d;
  if (!adminSplitArgument(args, &head, &tail) || !adminParsePort(head, &port) ||
      !adminParseClientId(tail, &id) || id == 0 || adminReads().clientDetail == nullptr ||
      !adminReads().clientDetail(port, id, &d)) {
    sendAdminNotFound(request);
    return;
  }
  char version[48];
  snprintf(version, sizeof version, "%u.%u.%u", d.versionMajor, d.versionMinor, d.versionUpdate);
  const std::string p = std::to_string(port);
  std::string info = "<table class=\"info\" cellspacing=\"0\" border=\"0\">\n";
  info += row("Service:", "port", adminLink("/service_detail?" + p, p));
  info += row("Client id:", "clientid", std::to_string(id));
  info += row("Description:", "description", description(d.row));
  info += row("User:", "user", adminEscape(d.row.userId, true, true));
  info += row("Requested service:", "oport", std::to_string(d.originalPort));
  info += row("Session:", "session", adminEscape(d.row.sessionName, true, true));
  info += row("Version:", "version", version);
  info += row(("<a href=\"/subs?" + p + ":" + std::to_string(id) + "\">Subscriptions:</a>").c_str(),
              "subscriptions", std::to_string(d.subscriptionCount));
  info += row("Address:", "ipaddr",
              !d.hasLink      ? std::string("unknown")
              : d.localSocket ? std::string("127.0.0.1")
                              : adminDotted(d.peerAddress));
  info += row("Port:", "ipport",
              !d.hasLink      ? std::string("unknown")
              : d.localSocket ? std::string("IPC")
                              : std::to_string(d.peerPort));
  info += row("Process id:", "pid", d.pid == 0 ? std::string("unknown") : std::to_string(d.pid));
  info += "</table>\n";
  adminSendStatusPage(request, "Client Information", adminTopic("Client Information", info));
}
