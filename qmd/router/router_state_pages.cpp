// The routers' live state: "neighbors_state" (the connected neighbours),
// "local_networks_state" (the local networks and the other routers seen on
// them), "router_connection_state" and "reset_router_connection_state"
// (one neighbour link's statistics, behind the log-in) and "local_subs"
// (the subjects a local network forwards, 37 at a time).
//
// Each page copies what it shows inside a router-manager entry (or under
// the manager's lock), leaves it, and renders and sends with no lock held.
// The connection page takes a reference to the link's stream there and
// reads its counters (the stream's relaxed atomics, its socket's figures
// under the socket's lock) after leaving.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_page_text.h"
#include "qmd/admin/admin_status_pages.h"
#include "qmd/router/border_state.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_dump.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_page_handlers.h"
#include "qmd/router/router_page_kit.h"
#include "qmd/router/session_monitor.h"
#include "qmd/router/session_tables.h"

namespace {

// The limit is tested against the running number of a subject, so a first page ends at 37 and the
// next covers 38 to 74.
constexpr zoxqm_u32 kLinesPerPage = 37;

// "http://host:port/" (or https) of an address a peer announced, when it
// is a plain web address; empty otherwise, and the name then shows as text.
std::string announcedBase(const std::string& host, zoxqm_ipport16 port, bool https) {
  // The port is in network order, but 0 is the same in either order and means that none was
  // announced. A host without a port, or a port without a host, gives no link.
  if (host.empty() || port == 0) return std::string();
  const std::string url =
      std::string(https ? "https://" : "http://") + host + ":" + std::to_string(ntohs(port)) + "/";
  // announcedLink puts the result into an href without escaping it, so only a string that passes
  // isWebAddress may be returned.
  return isWebAddress(url) ? url : std::string();
}

// A peer's name, linked to its announced administration (HTTP first).
std::string announcedLink(const std::string& name, const std::string& httpHost,
                          zoxqm_ipport16 httpPort, const std::string& httpsHost,
                          zoxqm_ipport16 httpsPort) {
  std::string base = announcedBase(httpHost, httpPort, false);
  if (base.empty()) base = announcedBase(httpsHost, httpsPort, true);
  // Escaped before the choice below, so the name can stand in a table cell both as a link text and
  // on its own.
  const std::string text = adminEscape(name);
  if (base.empty()) return text;
  return "<a href=\"" + base + "\">" + text + "</a>";
}

// The border router's instance while border routing is on, else NULL.
RouterInstance* borderInstance(RouterManager* m) {
  // Callers hold the manager's lock, which must last as long as they use the returned pointer. The
  // result can also be null when the border state has no instance yet.
  if (!m->borderRouting || m->border == nullptr) return nullptr;
  return m->border->borderInstance;
}

// ---- neighbors_state ------------------------------------------------------

struct NeighborRow {
  std::string name;
  std::string httpHost, httpsHost;
  // Both ports stay in network order, since announcedBase converts them.
  zoxqm_ipport16 httpPort = 0, httpsPort = 0;
  std::string linkRouter;  // the router name of the statistics link
  // A slot number in the instance named by linkRouter. It is 0 when the border router's instance
  // has no neighbour of that name.
  zoxqm_u32 interfaceId = 0;
  zoxqm_u64 peakBacklog = 0;
};
// The connected neighbours of one instance. A group without rows is never added, so the rowspan
// made from its size is at least 1.
struct NeighborGroup {
  std::string instance;
  std::vector<NeighborRow> rows;
};

// Gathers the rows for the neighbours page. Everything is copied by value, so nothing in the
// result points into the manager once the lock is gone. Without a manager the list is empty.
std::vector<NeighborGroup> connectedNeighbors() {
  std::vector<NeighborGroup> groups;
  RouterManager* m = routerManager();
  if (m == nullptr) return groups;
  // Keeps the instances and their slots in place for the whole walk, and also covers the border
  // instance fetched next.
  std::lock_guard<std::recursive_mutex> hold(m->lock);
  RouterInstance* border = borderInstance(m);
  for (const auto& [name, instance] : m->instances) {
    if (instance == nullptr || !instance->valid) continue;
    NeighborGroup group;
    group.instance = name;
    // Slots count from 1, as 0 stands for no slot. The highest slot and the size of the vector are
    // separate values, so both bound the index.
    for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
      const PeerSlot& s = instance->slots[i];
      if (!s.inUse || s.state != kSlotConnected) continue;
      NeighborRow r;
      r.name = s.name;
      r.httpHost = s.peerHttpHost, r.httpPort = s.peerHttpPort;
      r.httpsHost = s.peerHttpsHost, r.httpsPort = s.peerHttpsPort;
      r.linkRouter = name;
      r.interfaceId = i;
      // An interface instance's neighbour is named by its slot in the
      // border router's own instance.
      if (border != nullptr && brIsInterfaceInstance(instance)) {
        r.linkRouter = border->name;
        // The slot number differs between the two instances, so the neighbour is looked up again
        // by name. If it is missing the link carries id 0, which linkSlot refuses.
        r.interfaceId = findNeighborSlot(border, s.name.c_str());
      }
      r.peakBacklog = _zoxqmIPQ_GetPeakBacklog(s.ipq);
      group.rows.push_back(std::move(r));
    }
    if (!group.rows.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

// A failed conversion gives an empty string. The neighbours page shows N/A for it, the connection
// page an empty cell.
std::string byteText(zoxqm_u64 bytes) {
  char text[64];
  return _zoxqm_Bytes2String(bytes, text, sizeof text) == ZOXQM_OK ? std::string(text)
                                                                   : std::string();
}

}  // namespace

void onNeighborsStatePage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "neighbors_state", AdminPageKind::kStatus) != 0) return;
  const std::vector<NeighborGroup> groups = connectedNeighbors();
  std::string rows;
  for (const NeighborGroup& g : groups) {
    bool first = true;
    for (const NeighborRow& r : g.rows) {
      rows += "<tr class=\"neighbor\">";
      // Only the first row of a group has the router cell, which spans the rest. With three
      // neighbours the first row has four cells with rowspan 3, and the next two have three cells
      // each.
      if (first)
        rows += "<td rowspan=\"" + std::to_string(g.rows.size()) + "\">" + adminEscape(g.instance) +
                "</td>";
      first = false;
      const std::string id = std::to_string(r.interfaceId);
      const std::string bytes = byteText(r.peakBacklog);
      rows += "<td>" + announcedLink(r.name, r.httpHost, r.httpPort, r.httpsHost, r.httpsPort) +
              "</td><td><a href=\"/router_connection_state?" + urlName(r.linkRouter) + ":" + id +
              "\">" + adminEscape(r.linkRouter) + "[" + id + "]</a></td><td>" +
              (bytes.empty() ? std::string("<a>N/A</a>") : "<a>" + bytes + "Bytes</a>") +
              "</td></tr>\n";
    }
  }
  // With no rows at all, one cell across the four columns keeps the table well formed.
  if (rows.empty()) rows = "<tr><td colspan=\"4\">No connected neighbor</td></tr>\n";
  const std::string body =
      "<table class=\"list\" id=\"neighbors\" cellspacing=\"0\" border=\"1\">\n"
      "<tr><th>Router</th><th>Neighbor</th><th>Statistics</th><th>Pending data</th></tr>\n" +
      rows + "</table>\n";
  adminSendStatusPage(request, "Connected Neighbors", body);
}

namespace {

// ---- local_networks_state ------------------------------------------------

struct SeenRouter {
  std::string name;
  std::string httpHost, httpsHost;
  zoxqm_ipport16 httpPort = 0, httpsPort = 0;
  zoxqm_ipaddr32 address = 0;
  zoxqm_u32 major = 0, minor = 0, update = 0;
};
struct LocalRow {
  std::string instance;
  // The name the instance answers to: a border router's interface
  // instance is listed under its own entry but carries the border
  // router's name, which "local_subs" checks.
  std::string router;
  // Any of these may be empty, and the page then fills the cell with a space.
  std::string name, service, network;
  zoxqm_u16 port = 0;  // host order
  size_t subjects = 0;
  size_t routers = 0;  // known on the network, this one included
  std::vector<SeenRouter> others;
};

// Copies every local network of the valid instances under the manager's lock, so the page can be
// rendered after the lock is released.
std::vector<LocalRow> localNetworks() {
  std::vector<LocalRow> out;
  RouterManager* m = routerManager();
  if (m == nullptr) return out;
  std::lock_guard<std::recursive_mutex> hold(m->lock);
  for (const auto& [name, instance] : m->instances) {
    if (instance == nullptr || !instance->valid) continue;
    // An interface instance's first slot is its internal interface.
    const zoxqm_u32 first = m->borderRouting && brIsInterfaceInstance(instance) ? 2 : 1;
    // For an interface instance under border routing the walk begins at slot 2; otherwise slot 1
    // is an ordinary one and is included.
    for (zoxqm_u32 i = first; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
      // localBits tells local networks from neighbours in the shared slot numbering. A slot beyond
      // its end counts as not local.
      if (i >= instance->localBits.size() || !instance->localBits[i]) continue;
      const PeerSlot& s = instance->slots[i];
      LocalRow r;
      r.instance = name;
      r.router = instance->name;
      r.name = s.lanName;
      r.service = s.service;
      r.network = s.network;
      r.port = ntohs(s.servicePort);
      // Without session tables for the slot the count stays 0.
      if (const SessionTables* t = smTables(instance, i)) r.subjects = t->subscriptions().size();
      if (s.lan != nullptr) {
        r.routers = s.lan->peers.size();
        // The first peer is this router itself, so it counts in routers but is not listed among
        // the others.
        for (size_t p = 1; p < s.lan->peers.size(); ++p) {
          const LocalPeer& peer = *s.lan->peers[p];
          SeenRouter seen;
          seen.name = peer.routerName;
          seen.httpHost = peer.httpHost, seen.httpPort = peer.httpPort;
          seen.httpsHost = peer.httpsHost, seen.httpsPort = peer.httpsPort;
          seen.address = peer.address;
          seen.major = peer.major, seen.minor = peer.minor, seen.update = peer.update;
          r.others.push_back(std::move(seen));
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Versions 6.0 to 6.6 are shown as one group, so 6.5.1 gives pre-6.7 while 6.7.2 gives 6.7.2.
// Three numbers of up to ten digits with two dots need 33 bytes, which fit in the buffer.
std::string routerVersionText(zoxqm_u32 major, zoxqm_u32 minor, zoxqm_u32 update) {
  if (major == 6 && minor < 7) return "pre-6.7";
  char text[48];
  snprintf(text, sizeof text, "%u.%u.%u", major, minor, update);
  return text;
}

std::string cell(const std::string& text) { return text.empty() ? "&nbsp;" : adminEscape(text); }

}  // namespace

void onLocalNetworksStatePage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "local_networks_state", AdminPageKind::kStatus) != 0) return;
  const std::vector<LocalRow> lans = localNetworks();
  std::string rows;
  for (const LocalRow& l : lans) {
    // The router cell must span exactly the rows written below: six rows of details, one heading
    // and the other routers, or one blank row when there are none. With three routers that is 7 +
    // 2 = 9, the same as 3 + 6; with none or one it is 8.
    const size_t span = l.routers < 2 ? 8 : l.routers + 6;
    const std::string port = std::to_string(l.port);
    // The link carries the port because the subjects page finds the instance by its service port
    // and then compares the router name, which is why l.router is used and not l.instance.
    const std::string subs = "/local_subs?" + urlName(l.router) + ":" + port;
    rows += "<tr class=\"lan\"><td rowspan=\"" + std::to_string(span) + "\">" +
            adminEscape(l.instance) + "</td><td><b>Local network:</b></td><td colspan=\"2\">" +
            cell(l.name) + "</td></tr>\n";
    rows += "<tr><td><b>Service:</b></td><td colspan=\"2\">" + cell(l.service) + "</td></tr>\n";
    rows += "<tr><td><b>Network:</b></td><td colspan=\"2\">" + cell(l.network) + "</td></tr>\n";
    rows += "<tr><td><b>Router:</b></td><td colspan=\"2\"><a href=\"" + subs + "\">" +
            adminEscape(l.router) + "</a></td></tr>\n";
    rows += "<tr><td><b>Service port:</b></td><td colspan=\"2\"><a href=\"" + subs + "\">" + port +
            "</a></td></tr>\n";
    rows += "<tr><td><b>Subjects:</b></td><td colspan=\"2\" class=\"count\">" +
            std::to_string(l.subjects) + "</td></tr>\n";
    rows += "<tr><th>Other routers</th><th>Address</th><th>Version</th></tr>\n";
    for (const SeenRouter& r : l.others)
      rows += "<tr class=\"seen\"><td>" +
              announcedLink(r.name, r.httpHost, r.httpPort, r.httpsHost, r.httpsPort) +
              "</td><td>" + adminDotted(r.address) + "</td><td>" +
              routerVersionText(r.major, r.minor, r.update) + "</td></tr>\n";
    if (l.others.empty()) rows += "<tr><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr>\n";
  }
  // The heading row is put in front only when there is a network to list, so the test on rows has
  // to come before it is added.
  if (rows.empty()) {
    rows = "<tr><td colspan=\"4\">No local network</td></tr>\n";
  } else {
    rows = "<tr><th>Router</th><th colspan=\"3\">Local network</th></tr>\n" + rows;
  }
  const std::string body =
      "<table class=\"list\" id=\"local-networks\" cellspacing=\"0\" border=\"1\">\n" + rows +
      "</table>\n";
  adminSendStatusPage(request, "Local Networks", body);
}

namespace {

// ---- router_connection_state and its reset ------------------------------

// "<router>:<interface id>" of the connection pages. The id: decimal, no
// sign, at most 10 digits (`ok`); `negative` for "-" and digits, which
// names no slot either.
struct ConnectionArgs {
  bool ok = false;
  bool negative = false;
  std::string router;
  zoxqm_u32 id = 0;
};

// Splits and checks the arguments without looking at any instance. For example ra:12 gives id 12
// with ok set, ra:-3 sets negative and leaves ok false, and ra:1x sets neither.
ConnectionArgs connectionArgs(const RouterPageRequest& r) {
  ConnectionArgs a;
  std::string id;
  if (!r.hasArgs() || !r.splitArgs(&a.router, &id) || a.router.empty()) return a;
  std::string digits = id;
  if (!id.empty() && id[0] == '-') {
    a.negative = true;
    digits = id.substr(1);
  }
  // Ten digits hold any 32-bit number and keep the 64-bit sum below from overflowing. The range is
  // checked afterwards: 4294967295 passes and 4294967296 is refused.
  if (digits.empty() || digits.size() > 10) return a;
  zoxqm_u64 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return a;
    v = v * 10 + static_cast<zoxqm_u64>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return a;
  a.id = static_cast<zoxqm_u32>(v);
  a.ok = !a.negative;
  return a;
}

// The instance and slot whose link the pages show: the named instance's
// slot, or, with border routing on and the border router named, slot 2 of
// the interface instance of the neighbour in that slot. Inside the entry.
bool linkSlot(RouterInstance* named, zoxqm_u32 id, RouterInstance** instance, zoxqm_u32* slot,
              bool* known) {
  // Each failure clears *known and returns false, and the two outputs may then be unset, so
  // callers use them only after true.
  RouterManager* m = routerManager();
  *known = true;
  if (m->borderRouting && named->borderLevel == 1 && m->border != nullptr) {
    // All three bounds come before the slot is read, because the id is taken straight from the
    // request.
    if (id == 0 || id > named->highestSlot || id >= named->slots.size() ||
        !named->slots[id].inUse) {
      *known = false;
      return false;
    }
    // The interfaces are keyed by neighbour name, so the border router's slot serves only to get
    // that name. An interface may exist without an instance, which counts as unknown.
    const auto it = m->border->interfaces.find(named->slots[id].name);
    if (it == m->border->interfaces.end() || it->second->instance == nullptr) {
      *known = false;
      return false;
    }
    *instance = it->second->instance;
    *slot = 2;
  } else {
    *instance = named;
    *slot = id;
  }
  // Checks the result of both branches: the caller's id has not been tested yet in the plain case,
  // and an interface instance may not have a slot 2.
  if (*slot == 0 || *slot > (*instance)->highestSlot || *slot >= (*instance)->slots.size()) {
    *known = false;
    return false;
  }
  return true;
}

// What the connection page shows, filled in two steps: the slot's settings inside the entry, then
// the link's counters after leaving it. The ports are in host order and are printed as they are.
struct ConnectionFigures {
  std::string neighbor;
  zoxqm_u16 localPort = 0, remotePort = 0;
  zoxqm_u32 cost = 0;
  bool ssl = false, compression = false;
  zoxqm_u32 backlogLimit = 0;
  zoxqm_u32 inMsg = 0, outMsg = 0;
  zoxqm_u64 inBytes = 0, outBytes = 0, inRate = 0, outRate = 0, inCompr = 0, outCompr = 0;
  zoxqm_u64 peakBacklog = 0, backlog = 0, totalIn = 0, totalOut = 0;
  zoxqm_u32 reconnects = 0;
};

// The link's counters and socket figures, read with no manager lock held:
// they take the stream's and the socket's locks, which the IO thread holds
// while it writes the link's traffic, and the routing thread would wait for
// the manager's lock meanwhile. The caller's reference keeps the stream.
void readLinkFigures(_zoxqmIPQ q, ConnectionFigures* f) {
  f->inMsg = _zoxqmIPQ_GetInMsg(q);
  f->outMsg = _zoxqmIPQ_GetOutMsg(q);
  f->inBytes = _zoxqmIPQ_GetSocketStats(q, ZOXQMTCPSOCKET_INBYTES);
  f->outBytes = _zoxqmIPQ_GetSocketStats(q, ZOXQMTCPSOCKET_OUTBYTES);
  f->inRate = _zoxqmIPQ_GetSocketStats(q, ZOXQMTCPSOCKET_INRATE);
  f->outRate = _zoxqmIPQ_GetSocketStats(q, ZOXQMTCPSOCKET_OUTRATE);
  f->inCompr = _zoxqmIPQ_GetSocketStats(q, ZOXQMTCPSOCKET_COMPRIN);
  f->outCompr = _zoxqmIPQ_GetSocketStats(q, ZOXQMTCPSOCKET_COMPROUT);
  f->peakBacklog = _zoxqmIPQ_GetPeakBacklog(q);
  f->backlog = _zoxqmIPQ_CalcPending(q);
  f->totalIn = _zoxqmIPQ_GetTotalIn(q);
  f->totalOut = _zoxqmIPQ_GetTotalOut(q);
}

// The outcome as the page answers it: figures, a not-found answer or a server error.
enum class Found { kYes, kNotFound, kServerError };

// Looks up the link inside an entry, takes a reference to it, leaves, and only then reads the
// counters. *f is filled only for kYes.
Found readConnection(const ConnectionArgs& a, ConnectionFigures* f) {
  if (!a.ok && !a.negative) return Found::kNotFound;
  RouterInstance* named = nullptr;
  // A successful call enters the manager and must be matched by releaseInstance. The branches
  // below therefore set result and run on to the one release instead of returning.
  if (!rmanAcquireInstance(&named, 0, a.router.c_str(), __FILE__, __LINE__))
    return Found::kNotFound;
  Found result = Found::kYes;
  _zoxqmIPQ link = nullptr;
  RouterInstance* instance = nullptr;
  zoxqm_u32 slot = 0;
  bool known = true;
  if (a.negative || !a.ok) {
    // A border router's ids name its own slots, and no slot is negative:
    // unknown there, as any id without an interface.
    const bool border = routerManager()->borderRouting && named->borderLevel == 1;
    result = border ? Found::kNotFound : Found::kServerError;
  } else if (!linkSlot(named, a.id, &instance, &slot, &known)) {
    // An id that leads to no slot is a server error while border routing is off, and not found
    // while it is on.
    result = known || !routerManager()->borderRouting ? Found::kServerError : Found::kNotFound;
  } else {
    const PeerSlot& s = instance->slots[slot];
    if (!s.inUse || s.state != kSlotConnected || s.ipq == nullptr) {
      result = Found::kServerError;
    } else {
      f->neighbor = s.name;
      f->localPort = s.localPort, f->remotePort = s.remotePort;
      f->cost = s.cost;
      f->ssl = s.ssl, f->compression = s.compression;
      f->backlogLimit = instance->neighborBufferLimit;
      // The first connection is not a reconnect, so a count of 4 shows 3. The test keeps a count
      // of 0 from wrapping round to a huge unsigned number.
      f->reconnects = s.connectCount > 0 ? s.connectCount - 1 : 0;
      link = s.ipq;
      // Taken while the slot still holds the link. Without it the link could be freed between
      // leaving the entry and reading its figures.
      _zoxqmIPQ_Retain(link);
    }
  }
  releaseInstance(__FILE__, __LINE__);
  if (link != nullptr) {
    readLinkFigures(link, f);
    // The last reference of a link that went meanwhile: its completion
    // enters the manager by itself.
    _zoxqmIPQ_Release(link);
  }
  return result;
}

// Compressed bytes per byte, so 512 of 2048 gives 0.250. A link without traffic divides by 1 and
// shows 0.000.
std::string ratio(zoxqm_u64 compressed, zoxqm_u64 bytes) {
  char text[32];
  snprintf(text, sizeof text, "%0.3f",
           static_cast<double>(compressed) / static_cast<double>(bytes != 0 ? bytes : 1));
  return text;
}

// The value goes into the cell as it is, so a caller must escape text such as names first. The id
// is the element's id in the page.
std::string row(const char* label, const char* id, const std::string& value) {
  return std::string("<tr><td><b>") + label + "</b></td><td id=\"" + id + "\">" + value +
         "</td></tr>\n";
}

// Port 0 means that the slot has no fixed port on that side.
std::string portText(zoxqm_u16 port) {
  return port == 0 ? std::string("Not applicable") : std::to_string(port);
}

// The loop variable is unsigned because isprint is undefined for negative values other than EOF,
// which a plain char above 127 could become. An empty subject counts as printable.
bool printable(const std::string& subject) {
  for (unsigned char c : subject)
    if (!isprint(c)) return false;
  return true;
}

}  // namespace

void onRouterConnectionStatePage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "router_connection_state", AdminPageKind::kStatusLogin) != 0)
    return;
  const RouterPageRequest r(request);
  const ConnectionArgs a = connectionArgs(r);
  ConnectionFigures f;
  // Both failures are answered here, so f is complete in everything that follows.
  switch (readConnection(a, &f)) {
    case Found::kNotFound:
      sendAdminNotFound(request);
      return;
    case Found::kServerError:
      sendAdminServerError(request);
      return;
    case Found::kYes:
      break;
  }
  // The router name is needed in two forms: escaped as HTML for the text, and encoded by urlName
  // for the address of the reset form.
  const std::string router = adminEscape(a.router), id = std::to_string(a.id);
  const std::string target = urlName(a.router) + ":" + id;
  const std::string na = "N/A";
  std::string info = "<table class=\"info\" id=\"connection\" cellspacing=\"0\" border=\"0\">\n";
  info += row("Router:", "router", router);
  info += row("Interface:", "ifid", id);
  info += row("Neighbor:", "neighbor", adminEscape(f.neighbor));
  info += row("Local port:", "lport", portText(f.localPort));
  info += row("Remote port:", "rport", portText(f.remotePort));
  info += row("Cost:", "cost", std::to_string(f.cost));
  info += row("SSL:", "sslconn", f.ssl ? "YES" : "");
  info += row("Compression:", "compression", f.compression ? "YES" : "");
  info += row("Backlog limit:", "bllimit",
              f.backlogLimit != 0 ? std::to_string(f.backlogLimit) + " K" : "Disabled");
  info +=
      "</table>\n<h3>Statistics</h3>\n"
      "<table class=\"info\" id=\"statistics\" cellspacing=\"0\" border=\"0\">\n";
  info += row("Messages in:", "inmsg", std::to_string(f.inMsg));
  info += row("Messages out:", "outmsg", std::to_string(f.outMsg));
  info += row("Bytes in:", "inbytes", std::to_string(f.inBytes));
  info += row("Bytes out:", "outbytes", std::to_string(f.outBytes));
  info += row("Rate in (bytes/s):", "inrate", std::to_string(f.inRate));
  info += row("Rate out (bytes/s):", "outrate", std::to_string(f.outRate));
  // On an SSL link the four compression lines show N/A instead of figures.
  info += row("Compressed bytes in:", "incompr", f.ssl ? na : std::to_string(f.inCompr));
  info += row("Compressed bytes out:", "outcompr", f.ssl ? na : std::to_string(f.outCompr));
  info += row("Compression ratio in:", "incomprratio", f.ssl ? na : ratio(f.inCompr, f.inBytes));
  info +=
      row("Compression ratio out:", "outcomprratio", f.ssl ? na : ratio(f.outCompr, f.outBytes));
  info += row("Peak backlog:", "peakbl", byteText(f.peakBacklog));
  info += row("Backlog:", "backlog", byteText(f.backlog));
  info += row("Total in:", "tin", byteText(f.totalIn));
  info += row("Total out:", "tout", byteText(f.totalOut));
  info += row("Reconnects:", "reconnect", std::to_string(f.reconnects));
  info +=
      "</table>\n"
      "<form method=\"post\" action=\"/reset_router_connection_state?" +
      target +
      "\" id=\"reset-form\">\n"
      "<input type=\"submit\" id=\"reset\" value=\" Reset Statistics \">\n</form>\n";
  adminSendStatusPage(request, "Neighbor Connection Statistics",
                      adminTopic("Connection " + router + "[" + id + "]", info), true, nullptr, 20);
}

void onResetRouterConnectionStatePage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "reset_router_connection_state", AdminPageKind::kStatusLogin,
                 true) != 0)
    return;
  const RouterPageRequest r(request);
  const ConnectionArgs a = connectionArgs(r);
  // Only arguments that could not be parsed stop here. A negative id goes on to the instance
  // lookup and ends as not found below.
  if (a.router.empty() || (!a.ok && !a.negative)) {
    sendAdminNotFound(request);
    return;
  }
  RouterInstance* named = nullptr;
  if (!rmanAcquireInstance(&named, 0, a.router.c_str(), __FILE__, __LINE__)) {
    sendAdminServerError(request);
    return;
  }
  RouterInstance* instance = nullptr;
  zoxqm_u32 slot = 0;
  bool known = true;
  // linkSlot is called only for a valid id, and its outputs are used only when found is true. Why
  // a slot is unknown makes no difference here, so known is not read.
  const bool found = a.ok && linkSlot(named, a.id, &instance, &slot, &known);
  if (found) {
    PeerSlot& s = instance->slots[slot];
    if (s.ipq != nullptr) _zoxqmIPQ_ResetStats(s.ipq);
    // A connected slot restarts at 1, since its present connection counts, and readConnection then
    // shows 0 reconnects. A slot that is not connected restarts at 0.
    if (s.inUse) s.connectCount = s.state == kSlotConnected ? 1 : 0;
  }
  releaseInstance(__FILE__, __LINE__);
  // The answer waits until the entry has been left, so no request is served while the manager is
  // held. found was saved for this.
  if (!found) {
    sendAdminNotFound(request);
    return;
  }
  // Sends the browser back to the statistics page with the router and id of the request, not with
  // the interface instance they were resolved to.
  sendRouterRedirect(request, "router_connection_state",
                     urlName(a.router) + ":" + std::to_string(a.id));
}

// ---- local_subs -------------------------------------------------------------

void onLocalSubsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "local_subs", AdminPageKind::kStatus) != 0) return;
  const RouterPageRequest r(request);
  std::string router, portText;
  zoxqm_u16 port = 0;
  if (!r.hasArgs() || !r.splitArgs(&router, &portText) || !adminParsePort(portText, &port)) {
    sendAdminNotFound(request);
    return;
  }
  const char* type = r.field("type");
  // Only the Next button continues the listing. A plain visit or any other value starts from the
  // beginning.
  const bool next = type != nullptr && strcmp(type, "Next") == 0;
  RouterInstance* instance = nullptr;
  // The instance is looked up by service port alone, in network order. Its name is compared with
  // the requested one afterwards.
  if (!rmanAcquireInstance(&instance, htons(port), nullptr, __FILE__, __LINE__)) {
    sendAdminNotFound(request);
    return;
  }
  bool found = false;
  std::string lines;
  zoxqm_u32 listed = 0;
  // If the port belongs to an instance of another name, found stays false and the answer is not
  // found, the same as for an unused port.
  if (instance->name == router) {
    const auto at = instance->servicePorts.find(htons(port));
    // Slot 0 marks a port without an entry. The slot must also be a local network and lie within
    // localBits before its tables are asked for.
    const zoxqm_u32 slot = at != instance->servicePorts.end() ? at->second : 0;
    found = slot != 0 && slot < instance->localBits.size() && instance->localBits[slot];
    SessionTables* t = found ? smPageTables(instance, slot) : nullptr;
    if (t != nullptr) {
      if (!next) t->pageRestart();
      // Numbering goes on from the previous page: after a first page of 37 the next subject is
      // number 38. The position and the count live in the tables, so they are used only inside the
      // entry.
      zoxqm_u32 count = t->pageCount();
      while (const std::string* subject = t->pageNext()) {
        // A skipped subject takes no number and no line, so the numbers on the page have no gaps.
        if (!printable(*subject)) continue;
        lines += adminSubjectLine(*subject, ++count, false);
        ++listed;
        // Tested after the line is added, so the page ends with number 37, 74 and so on, and the
        // next request goes on with the following subject.
        if (count % kLinesPerPage == 0) break;
      }
      // Saved even when the subjects ran out before the page was full, so a later Next still
      // numbers from the right place.
      t->setPageCount(count);
    }
  }
  releaseInstance(__FILE__, __LINE__);
  if (!found) {
    sendAdminNotFound(request);
    return;
  }
  // Covers a network without subjects or tables, and also a Next after the last page, when the
  // network was found but nothing was left to list.
  if (listed == 0) lines = "No subscriptions.\n";
  const std::string spec =
      "[router " + adminEscape(router) + ", service " + std::to_string(port) + "]";
  // The form posts to this same page with the same router and port, and its submit button supplies
  // the type field read above.
  const std::string body = "<form action=\"/local_subs?" + urlName(router) + ":" +
                           std::to_string(port) +
                           "\" method=\"post\" name=\"subs\" id=\"subs-form\">\n"
                           "<p id=\"note\"></p>\n<p id=\"selection\">Local " +
                           spec + "</p>\n<div id=\"subs\">\n" + lines +
                           "</div>\n"
                           "<input type=\"submit\" name=\"type\" value=\"Next\" id=\"next\">\n"
                           "</form>\n";
  adminSendStatusPage(request, "Local Subscription List " + spec, body);
}
