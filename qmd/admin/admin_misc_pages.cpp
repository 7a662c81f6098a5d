// The current log, the copyright notice and the daemon manager's maps.
#include <string>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_page_text.h"
#include "qmd/admin/admin_status_pages.h"
#include "qmd/process/options.h"

namespace {

constexpr char kCopyrightYears[] = "2001-2026";

// The map pages send this as an ordinary status page, both when the daemon is not managed and when
// the reader they need is not set.
constexpr char kNotManaged[] = "<h3 id=\"not-managed\">This Daemon Is Not Managed</h3>\n";

// The port travels as the page's argument, "/subjectmap_detail?7500", which onSubjectMapDetailPage
// parses back.
std::string mapLink(zoxqm_u16 port) {
  const std::string p = std::to_string(port);
  return adminLink("/subjectmap_detail?" + p, p);
}

std::string groupLink(zoxqm_u16 port, zoxqm_ipaddr32 group) {
  const std::string g = adminDotted(group);
  return adminLink("/group_detail?" + std::to_string(port) + ":" + g, g);
}

// Rank and subject go into the row as markup, so a caller must escape outside text first. The
// default rows rely on this to pass their own tags.
std::string entryRow(zoxqm_u16 port, const std::string& rank, const std::string& subject,
                     const AdminMapEntry& e) {
  std::string groups = groupLink(port, e.listenGroup);
  if (e.sendGroup != 0 && e.sendGroup != e.listenGroup)
    groups += ";" + groupLink(port, e.sendGroup);
  return "<tr><td>" + rank + "</td><td>" + subject + "</td><td>" + groups + "</td><td>" +
         std::to_string(e.listeners) + "</td></tr>\n";
}

}  // namespace

// Unrolls the ring into reading order, starting at head and wrapping at the end: "cdab" with head
// 2 gives "abcd". NUL bytes are dropped, so a ring not yet filled, "ab" and two NULs with head 2,
// gives "ab". With size 0 the loop never runs, so nothing is divided by zero.
std::string adminRecentLogText(const char* ring, size_t size, size_t head) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const char c = ring[(head + i) % size];
    if (c != '\0') text += c;
  }
  return text;
}

void onCurrentLogPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "current_log", AdminPageKind::kStatus) != 0) return;
  adminAnswerCurrentLog(request);
}

// Also the answer of "dump_pools", so it has no guard of its own; its callers run theirs first.
void adminAnswerCurrentLog(zoxqmMsg request) {
  // The copy is given a pointer and no size, so this buffer must hold the whole ring.
  std::vector<char> ring(ZOXQM_LOG_RING_SIZE);
  zoxqm_u32 head = 0;
  _zoxqmDerror_CopyLogBuffer(ring.data(), &head);
  const std::string text = adminRecentLogText(ring.data(), ring.size(), head % ring.size());
  // Log lines can hold outside text; unescaped, a "</textarea>" in one would end the field and the
  // rest would be read as markup.
  const std::string body =
      "<textarea name=\"current_log\" id=\"current_log\" rows=\"36\" cols=\"73\" wrap=\"off\" "
      "readonly>" +
      adminEscape(text) + "</textarea>\n";
  adminSendStatusPage(request, "Current Log", body);
}

void onCopyrightPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "copyright", AdminPageKind::kStatus) != 0) return;
  const std::string body = std::string("<p id=\"copyright\">Copyright &copy; ") + kCopyrightYears +
                           " the ZOX/Velmoranza authors. All rights reserved.</p>\n";
  adminSendStatusPage(request, "Copyright Information", body);
}

void onSubjectMapsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "subjectmaps", AdminPageKind::kStatus) != 0) return;
  if (!gDaemonOptions.managed || adminReads().subjectMaps == nullptr) {
    adminSendStatusPage(request, "Service Maps", kNotManaged);
    return;
  }
  std::vector<AdminSubjectMap> maps;
  adminReads().subjectMaps(&maps);
  std::string rows;
  // The row id carries the port, as "map-7500". The last cell is empty to match the fifth,
  // untitled heading.
  for (const AdminSubjectMap& m : maps)
    rows += "<tr id=\"map-" + std::to_string(m.port) + "\"><td>" + mapLink(m.port) + "</td><td>" +
            adminLocalTime(m.updated) + "</td><td>" + std::to_string(m.subscriptionCount) +
            "</td><td>" + std::to_string(m.clientCount) + "</td><td></td></tr>\n";
  // The number is the table's column count; change it together with the heading row.
  if (maps.empty()) rows = adminEmptyRow(5);
  adminSendStatusPage(request, "Service Maps",
                      "<table class=\"list\" id=\"maps\" cellspacing=\"0\" border=\"1\">\n"
                      "<tr><th>Port</th><th>Updated</th><th>Subscriptions</th><th>Clients</th>"
                      "<th></th></tr>\n" +
                          rows + "</table>\n");
}

void onPortMapPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "portmap", AdminPageKind::kStatus) != 0) return;
  if (!gDaemonOptions.managed || adminReads().portMap == nullptr) {
    adminSendStatusPage(request, "Port Maps", kNotManaged);
    return;
  }
  AdminPortMap map;
  adminReads().portMap(&map);
  std::string rows;
  // The effective port is a link only when it has a map; otherwise it is plain text, since the
  // detail page answers Not Found for a port without one.
  for (const AdminPortMapRow& r : map.rows)
    rows += "<tr id=\"portmap-" + std::to_string(r.originalPort) + "\"><td>" +
            std::to_string(r.originalPort) + "</td><td>" +
            (r.effectiveHasMap ? mapLink(r.effectivePort) : std::to_string(r.effectivePort)) +
            "</td><td>" + std::to_string(r.clientCount) + "</td><td></td></tr>\n";
  if (map.rows.empty()) rows = adminEmptyRow(4);
  // A disabled map shows "disabled" in place of its time, but rows it holds are still listed.
  adminSendStatusPage(
      request, "Port Maps",
      "<p>Last update: <span id=\"lastupdate\">" +
          (map.enabled ? adminLocalTime(map.updated) : std::string("disabled")) +
          "</span></p>\n<table class=\"list\" id=\"portmap\" cellspacing=\"0\" border=\"1\">\n"
          "<tr><th>Requested port</th><th>Port</th><th>Clients</th><th></th></tr>\n" +
          rows + "</table>\n");
}

void onSubjectMapDetailPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "subjectmap_detail", AdminPageKind::kStatus) != 0) return;
  zoxqm_u16 port = 0;
  // The argument is checked before the managed state, so a bad port gets Not Found even on a
  // daemon that is not managed.
  if (!adminParsePort(adminSessionArgs(request), &port)) {
    sendAdminNotFound(request);
    return;
  }
  if (!gDaemonOptions.managed || adminReads().subjectMap == nullptr) {
    adminSendStatusPage(request, "Subject Map", kNotManaged);
    return;
  }
  AdminSubjectMap m;
  // False from the reader means there is no map for this port, for example when an old link is
  // followed.
  if (!adminReads().subjectMap(port, &m)) {
    sendAdminNotFound(request);
    return;
  }
  const std::string p = std::to_string(port);
  const std::string topic = "Subject Map for Service " + p;
  std::string info = "<table class=\"info\" cellspacing=\"0\" border=\"0\">\n";
  info += "<tr><td><b>Port:</b></td><td id=\"port\">" + p + "</td></tr>\n";
  info += "<tr><td><b>Last update:</b></td><td id=\"lastupdate\">" + adminLocalTime(m.updated) +
          "</td></tr>\n";
  // The label links to the clients page for this port only when there are clients to show.
  info += "<tr><td><b>" +
          (m.clientCount != 0 ? adminLink("/clients?" + p, "clients:") : std::string("clients:")) +
          "</b></td><td id=\"clients\">" + std::to_string(m.clientCount) + "</td></tr>\n</table>\n";
  std::string rows;
  size_t rank = 0;
  // Ranks count from 1 in the order the reader delivered the entries. Subjects are escaped here
  // because entryRow does not do it.
  for (const AdminMapEntry& e : m.entries)
    rows += entryRow(port, std::to_string(++rank), adminEscape(e.subject), e);
  // The defaults follow the ranked entries and carry a blank instead of a number, so they don't
  // take part in the count.
  if (m.hasUserDefault)
    rows += entryRow(port, "&nbsp", "<i>Default User Groups</i>", m.userDefault);
  if (m.hasSystemDefault)
    rows += entryRow(port, "&nbsp", "<i>Default System Groups</i>", m.systemDefault);
  info +=
      "<table class=\"list\" id=\"entries\" cellspacing=\"0\" border=\"1\">\n"
      "<tr><th>Rank</th><th>Subject</th><th>Groups</th><th>Clients</th></tr>\n" +
      rows + "</table>\n";
  // The topic serves as page subtitle and as heading of the body; it holds only fixed words and
  // the port's digits, so it needs no escaping.
  adminSendStatusPage(request, topic, adminTopic(topic, info));
}
