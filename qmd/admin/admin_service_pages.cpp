// The pages of services, their groups and the hosts heard on them.
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_page_text.h"
#include "qmd/admin/admin_status_pages.h"

namespace {

// Builds the HTML of four status pages and hands each finished body to adminSendStatusPage. A
// handler first calls adminGuard and returns at once on a nonzero result, then reads the port, and
// an address where one is given, from the session arguments. It copies the daemon's records into
// local structs through adminReads() and renders from those copies alone, so nothing is kept
// between two requests. The pages lead to one another: the service list links to a service's
// detail, which links to its hosts, clients and subscriptions. The detail pages of a service and
// of a group share the same counter table.
constexpr zoxqm_i64 kRecentAlert = 300;

// The kind is the index into the table, so the order of the texts is part of the meaning: a text
// inserted in the middle would shift the later ones and also upset the kinds that alertIsLoss
// names by number.
const char* alertText(zoxqm_u32 kind) {
  static const char* const kTexts[] = {
      "Corrupt message detected.",
      "Rejected retransmission requests from remote daemon.",
      "Inbound data loss, sequence falls outside window.",
      "Inbound data loss has occurred.",
      "Outbound point to point data loss has occurred.",
      "Inbound point to point data loss has occurred.",
      "Outbound retransmission sent.",
      "Inbound data packets missed.",
      "Detected a remote daemon restart.",
      "Ignored retransmission request due to excessive loss.",
      "Suppressed retransmission request due to excessive loss.",
      "Multicast destination address missing from NGDP packet.",
      "Multicast destination unexpectedly present in NGDP packet.",
      "Multicast destination address missing from retransmission request packet.",
      "Multicast destination unexpectedly present in retransmission request packet.",
  };
  // The bound comes from the table itself: with 15 texts, kinds 0 to 14 have one and a kind such
  // as 99 gets the fallback.
  return kind < sizeof kTexts / sizeof kTexts[0] ? kTexts[kind] : "Invalid alert type.";
}

// Losses show in dark red.
bool alertIsLoss(zoxqm_u32 kind) { return kind == 0 || kind == 2 || kind == 3 || kind == 5; }

// Label, id and value go into the markup as they are, which lets callers pass a link as the label.
// Text that came from outside must therefore be escaped by the caller first.
std::string row(const char* label, const char* id, const std::string& value) {
  return std::string("<tr><td><b>") + label + "</b></td><td id=\"" + id + "\">" + value +
         "</td></tr>\n";
}

std::string u64(zoxqm_u64 v) { return std::to_string(v); }

// The ids are fixed, so a page can hold this table only once without repeating them.
std::string counterRows(const AdminServiceCounters& c) {
  std::string out = "<table class=\"info\" id=\"statistics\" cellspacing=\"0\" border=\"0\">\n";
  out += row("Inbound messages/s:", "in_msg_rate", adminRate(c.inMsgRate));
  out += row("Inbound bytes/s:", "in_bytes_rate", adminRate(c.inBytesRate));
  out += row("Inbound packets/s:", "in_pkts_rate", adminRate(c.inPktsRate));
  out += row("Outbound messages/s:", "out_msg_rate", adminRate(c.outMsgRate));
  out += row("Outbound bytes/s:", "out_bytes_rate", adminRate(c.outBytesRate));
  out += row("Outbound packets/s:", "out_pkts_rate", adminRate(c.outPktsRate));
  out += row("Inbound messages:", "in_msgs", u64(c.inMsgs));
  out += row("Inbound bytes:", "in_bytes", u64(c.inBytes));
  out += row("Inbound packets:", "in_pkts", u64(c.inPkts));
  out += row("Packets missed:", "missed", u64(c.missed));
  out += row("Broadcast data lost:", "lost_bc", u64(c.lostBc));
  out += row("Point to point data lost:", "lost_ptp", u64(c.lostPtp));
  out += row("Outbound messages:", "out_msgs", u64(c.outMsgs));
  out += row("Outbound bytes:", "out_bytes", u64(c.outBytes));
  out += row("Outbound packets:", "out_pkts", u64(c.outPkts));
  out += row("Retransmissions:", "retrans", u64(c.retrans));
  out += row("Rejected requests:", "rejects", u64(c.rejects));
  out += row("Unreachable:", "unreachable", u64(c.unreachable));
  out += row("Shed requests:", "sheds", u64(c.sheds));
  out += row("Suppressed requests:", "suppressed", u64(c.suppressed));
  out += row("Bad packets:", "bad_pkts", u64(c.badPkts));
  out += row("Bad retransmission requests:", "bad_ret_req", u64(c.badRetReq));
  return out + "</table>\n";
}

// "port" or "port:address"; false for anything else.
bool parsePortAndAddress(const std::string& args, zoxqm_u16* port, zoxqm_ipaddr32* address,
                         bool* withAddress) {
  // The pieces are only views into args, but the results leave as numbers, so the caller may pass
  // a temporary string.
  std::string_view head, tail;
  *withAddress = adminSplitArgument(args, &head, &tail);
  // withAddress is already set here and stays set when parsing fails, so it means something only
  // after a true result.
  if (!adminParsePort(head, port)) return false;
  *address = 0;
  return !*withAddress || adminParseAddress(tail, address);
}

// Also the answer of the service detail page for a port it can't show, so it takes no arguments
// and sends the complete page itself.
void renderServices(zoxqmMsg request) {
  std::vector<AdminServiceRow> services;
  if (adminReads().services != nullptr) adminReads().services(&services);
  std::string rows;
  for (const AdminServiceRow& s : services) {
    const std::string port = std::to_string(s.port);
    rows += "<tr id=\"service-" + port + "\"><td id=\"port-" + port + "\">";
    // A mapped port is plain text and its network cell links to the subject map; otherwise the
    // port links to the service detail and the network cell shows the escaped specification.
    if (s.mapped) {
      rows += port + "</td><td id=\"network-" + port + "\">" +
              adminLink("/subjectmap_detail?" + port, "<i>Subject Map</i>");
    } else {
      rows += adminLink("/service_detail?" + port, port) + "</td><td id=\"network-" + port + "\">" +
              adminEscape(s.networkSpec, true, true);
    }
    rows += "</td><td id=\"hosts-" + port + "\">" + std::to_string(s.hostCount) +
            "</td><td id=\"clients-" + port + "\">" + std::to_string(s.clientCount) +
            "</td><td></td></tr>\n";
  }
  // Without a reader the vector stays empty too, so that case also ends here. The 5 matches the
  // five header cells below.
  if (services.empty()) rows = adminEmptyRow(5);
  const std::string body =
      "<table class=\"list\" id=\"services\" cellspacing=\"0\" border=\"1\">\n"
      "<tr><th>Port</th><th>Network</th><th>Hosts</th><th>Clients</th><th></th></tr>\n" +
      rows + "</table>\n";
  adminSendStatusPage(request, "Services", body, false, "out of memory generating services page.");
}

}  // namespace

// Doesn't sort: the cap keeps the first entries, which are the newest only because the caller
// passes them in that order. The tags nest as black font, bold, red font and must close in
// reverse.
std::string adminAlertLines(const std::vector<AdminAlert>& alerts, zoxqm_i64 now) {
  if (alerts.empty()) return "<center>none</center>";
  std::string out;
  size_t lines = 0;
  for (const AdminAlert& a : alerts) {
    // The counter is compared before it grows, so exactly kAdminAlertLines lines are written and
    // the next alert ends the loop.
    if (lines++ == kAdminAlertLines) break;
    // The comparison is strict: an alert 299 s old is bold, one of 300 s is not. A time ahead of
    // now gives a negative age and is bold as well.
    const bool bold = now - a.time < kRecentAlert;
    const time_t t = static_cast<time_t>(a.time);
    struct tm local {};
    localtime_r(&t, &local);
    char when[32];
    snprintf(when, sizeof when, "%02d:%02d:%02d : ", local.tm_hour, local.tm_min, local.tm_sec);
    out += "<font color=\"#000000\">";
    if (bold) out += "<b>";
    out += when;
    if (alertIsLoss(a.kind)) out += "<font color=\"#A00000\">";
    out += alertText(a.kind);
    // The red ends before the host list, so only the alert text is coloured, while bold runs on
    // over the hosts.
    if (alertIsLoss(a.kind)) out += "</font>";
    if (!a.hosts.empty()) {
      out += " (";
      for (size_t i = 0; i < a.hosts.size(); ++i)
        out += (i == 0 ? "" : ", ") + adminDotted(a.hosts[i]);
      out += ")";
    }
    if (bold) out += "</b>";
    out += "</font><br>\n";
  }
  return out;
}

std::string adminUptime(zoxqm_i32 startTime, zoxqm_i64 now) {
  // A start time of 0 means unknown and gives an uptime of zero instead of the whole time since
  // the epoch.
  zoxqm_i64 up = startTime != 0 ? now - startTime : 0;
  if (up < 0) up = 0;  // a host whose clock runs ahead
  char text[48];
  // Hours are not wrapped into days: 3661 s gives 01:01:01, and 360059 s gives 100:00:59.
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(up / 3600),
           static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
  return text;
}

void onServicesPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "services", AdminPageKind::kStatus) != 0) return;
  renderServices(request);
}

void onServiceDetailPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "service_detail", AdminPageKind::kStatus) != 0) return;
  zoxqm_u16 port = 0;
  zoxqm_ipaddr32 address = 0;
  bool withAddress = false;
  if (!parsePortAndAddress(adminSessionArgs(request), &port, &address, &withAddress)) {
    sendAdminNotFound(request);
    return;
  }
  AdminServiceDetail d;
  // The null check must come first, as the call goes through that pointer.
  if (adminReads().serviceDetail == nullptr || !adminReads().serviceDetail(port, &d)) {
    renderServices(request);  // a port without service: the list to choose from
    return;
  }
  const std::string p = std::to_string(port);
  std::string hostsArgs = p, subsArgs = p;
  if (d.perAddress && withAddress) {
    hostsArgs = p + ":" + adminDotted(address);
    subsArgs = p + ":0:" + adminDotted(address);
  }
  const std::string topic = "Service Information [" + p + "]";
  const time_t created = static_cast<time_t>(d.created);
  struct tm local {};
  localtime_r(&created, &local);
  char createdText[64];
  // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 print as 2030-01.
  snprintf(createdText, sizeof createdText, "%04d-%02d-%02d  (%02d:%02d:%02d)",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec);
  std::string info = "<table class=\"info\" cellspacing=\"0\" border=\"0\">\n";
  info += row("Port:", "port", p);
  info += row("Network:", "network",
              d.networkSpec.empty() ? adminDotted(d.networkAddress) : adminEscape(d.networkSpec));
  info += row("Reliability:", "reliability", adminRate(d.reliability));
  info += row("Created:", "created", createdText);
  // The temporary label lives until the end of the full statement, and row copies it before then,
  // so c_str() stays valid.
  info += row(("<a href=\"/clients?" + p + "\">Clients:</a>").c_str(), "clients",
              std::to_string(d.clientCount));
  info += row(("<a href=\"/subs?" + subsArgs + "\">Subscriptions:</a>").c_str(), "subscriptions",
              std::to_string(d.subscriptionCount));
  info += row(("<a href=\"/hosts?" + hostsArgs + "\">Hosts:</a>").c_str(), "hosts",
              std::to_string(d.hostCount));
  info += row("Communication id:", "commid", std::to_string(d.commId));
  info += "</table>\n<h3>Statistics</h3>\n" + counterRows(d.counters) +
          "<h3>Alerts</h3>\n<div id=\"alerts\">" + adminAlertLines(d.alerts, time(nullptr)) +
          "</div>\n";
  adminSendStatusPage(request, topic, adminTopic(topic, info), true);
}

void onGroupDetailPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "group_detail", AdminPageKind::kStatus) != 0) return;
  zoxqm_u16 port = 0;
  zoxqm_ipaddr32 group = 0;
  bool withAddress = false;
  // Unlike the service detail page, this one can't do without the address: "7500" alone is
  // answered as not found.
  if (!parsePortAndAddress(adminSessionArgs(request), &port, &group, &withAddress) ||
      !withAddress) {
    sendAdminNotFound(request);
    return;
  }
  AdminGroupDetail d;
  // Without a reader d keeps its defaults, and the page shows zeros.
  if (adminReads().groupDetail != nullptr) (void)adminReads().groupDetail(port, group, &d);
  const std::string p = std::to_string(port), g = adminDotted(group);
  const std::string topic = "Group Information [" + p + " MC " + g + "]";
  // The label is a link only when there is something to list. The 0 in the middle is the client
  // id, meaning none.
  const std::string subsLabel = d.subscriptions != 0
                                    ? adminLink("/subs?" + p + ":0:" + g, "subscriptions:")
                                    : std::string("subscriptions:");
  std::string info = "<table class=\"info\" cellspacing=\"0\" border=\"0\">\n";
  info += row("Port:", "port", p);
  info += row("Group:", "group", g);
  info += row("Clients:", "clients", std::to_string(d.listeners));
  info += "<tr><td><b>" + subsLabel + "</b></td><td id=\"subscriptions\">" + u64(d.subscriptions) +
          "</td></tr>\n";
  info += "</table>\n<h3>Statistics</h3>\n" + counterRows(d.counters);
  adminSendStatusPage(request, topic, adminTopic(topic, info), true);
}

void onHostsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "hosts", AdminPageKind::kStatus) != 0) return;
  const std::string args = adminSessionArgs(request);
  zoxqm_u16 port = 0;
  zoxqm_ipaddr32 address = 0;
  bool withAddress = false;
  std::vector<AdminHostRow> hosts;
  // The order matters: the port must be parsed before it is passed on, and the reader checked
  // before it is called. Only the port reaches the reader; the address just appears in the heading
  // and in the links.
  if (!parsePortAndAddress(args, &port, &address, &withAddress) || adminReads().hosts == nullptr ||
      !adminReads().hosts(port, &hosts)) {
    sendAdminNotFound(request);
    return;
  }
  // Taken once, so the uptimes of all rows refer to the same moment.
  const zoxqm_i64 now = time(nullptr);
  std::string rows;
  for (const AdminHostRow& h : hosts) {
    const std::string dotted = adminDotted(h.address);
    // The host's own administration, over HTTP when it announced it.
    std::string scheme, base;
    zoxqm_u16 webPort = 0;
    // HTTP wins when a host announced both. With neither, scheme stays empty, and that is the sign
    // below to write no links.
    if (h.httpAddress != 0) {
      scheme = "http://", base = adminDotted(h.httpAddress), webPort = h.httpPort;
    } else if (h.httpsAddress != 0) {
      scheme = "https://", base = adminDotted(h.httpsAddress), webPort = h.httpsPort;
    }
    // The request's own arguments are passed on, so the link opens the same service on the other
    // host, such as ":8080/service_detail?7500".
    const std::string suffix = ":" + std::to_string(webPort) + "/service_detail?" + args;
    const std::string ipLink = scheme.empty() ? dotted : adminLink(scheme + base + suffix, dotted);
    std::string name;
    if (h.name.empty()) {
      name = "[unresolved]";
    } else {
      const std::string url = scheme + h.name + suffix;
      // The name is text the host sent, so it becomes a link only if the whole URL passes
      // isWebAddress, which refuses quotes, blanks and angle brackets. Otherwise it is shown as
      // escaped text.
      name = !scheme.empty() && isWebAddress(url) ? adminLink(url, adminEscape(h.name))
                                                  : adminEscape(h.name);
    }
    rows += "<tr id=\"host-" + dotted + "\"><td id=\"ip-" + dotted + "\">" + ipLink +
            "</td><td id=\"name-" + dotted + "\">" + name + "</td><td id=\"version-" + dotted +
            "\">" + adminEscape(h.version) + "</td><td id=\"uptime-" + dotted + "\">" +
            adminUptime(h.startTime, now) + "</td></tr>\n";
  }
  // A known service without hosts still gets its page, with one row across the four columns.
  if (hosts.empty()) rows = adminEmptyRow(4);
  const std::string selection =
      withAddress ? "[service " + std::to_string(port) + " MC " + adminDotted(address) + "]"
                  : "[service " + std::to_string(port) + "]";
  const std::string body =
      "<table class=\"list\" id=\"hosts\" cellspacing=\"0\" border=\"1\">\n"
      "<tr><th>Address</th><th>Name</th><th>Version</th><th>Uptime</th></tr>\n" +
      rows + "</table>\n";
  adminSendStatusPage(request, "Host List " + selection, body);
}
