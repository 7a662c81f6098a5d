/*
 * Answers the status pages' questions about subject maps and the port map by joining map data with
 * live counts. The three readers take the maps with one qmdmPageMaps call, then fetch counts from
 * the client-side readers or walk the client table. The map sets are keyed in network order while
 * the page structures carry host order, so ports are converted here. addManagerStatusReads
 * installs the readers in the caller's table.
 */
#include "qmd/manager/manager_status_reads.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qmd/client/admin_status_reads.h"
#include "qmd/client/client_table.h"
#include "qmd/manager/control_channel.h"
#include "qmd/manager/subject_map.h"

namespace {

// Built at the first call and kept; C++ runs this initialisation once even when several threads
// arrive together.
const AdminStatusReads& coreReads() {
  static const AdminStatusReads reads = clientStatusReads();
  return reads;
}

// The subscription and client counts of a map's service (0 without one).
void serviceCounts(zoxqm_u16 port, size_t* subscriptions, size_t* clients) {
  AdminServiceDetail d;
  // With no service the outputs stay as the caller set them, so the 0 depends on the counters'
  // initial values.
  if (!coreReads().serviceDetail(port, &d)) return;
  *subscriptions = d.subscriptionCount;
  *clients = d.clientCount;
}

size_t listenersOf(zoxqm_u16 port, zoxqm_ipaddr32 group) {
  AdminGroupDetail d;
  return coreReads().groupDetail(port, group, &d) ? d.listeners : 0;
}

AdminMapEntry entryOf(zoxqm_u16 port, const std::string& subject, const ManagedEntry& e) {
  AdminMapEntry out;
  out.subject = subject;
  out.listenGroup = e.listenGroup;
  out.sendGroup = e.sendGroup;
  out.listeners = listenersOf(port, e.listenGroup);
  return out;
}

void readSubjectMaps(std::vector<AdminSubjectMap>* out) {
  SubjectMapSet maps;
  PortMap ports;
  qmdmPageMaps(&maps, &ports);
  for (const auto& [port, map] : maps) {
    if (map == nullptr) continue;
    AdminSubjectMap m;
    m.port = ntohs(port);
    m.updated = map->created;
    serviceCounts(m.port, &m.subscriptionCount, &m.clientCount);
    out->push_back(std::move(m));
  }
}

bool readSubjectMap(zoxqm_u16 port, AdminSubjectMap* m) {
  SubjectMapSet maps;
  PortMap ports;
  qmdmPageMaps(&maps, &ports);
  const auto found = maps.find(htons(port));
  // The argument is in host order, so it is converted before the look-up; a null map counts as not
  // found.
  if (found == maps.end() || found->second == nullptr) return false;
  const SubjectMap& map = *found->second;
  m->port = port;
  m->updated = map.created;
  serviceCounts(port, &m->subscriptionCount, &m->clientCount);
  for (const auto& [pattern, entry] : map.rankedEntries())
    m->entries.push_back(entryOf(port, pattern, entry));
  m->hasUserDefault = map.hasDefault;
  if (map.hasDefault) m->userDefault = entryOf(port, "", map.userDefault);
  m->hasSystemDefault = map.hasSystem;
  if (map.hasSystem) m->systemDefault = entryOf(port, "", map.system);
  return true;
}

void readPortMap(AdminPortMap* out) {
  SubjectMapSet maps;
  PortMap ports;
  qmdmPageMaps(&maps, &ports);
  out->enabled = ports.version != 0;
  out->updated = ports.created;
  // The clients by the port they asked for, counted under their locks.
  std::vector<zoxqm_ipport16> requested;
  for (ClientSession* s : clientsInTable()) {
    {
      // The inner block ends the lock before releaseClient, so the session's mutex is not held
      // while the session is given back.
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      if (s->active) requested.push_back(s->requestedPort);
    }
    releaseClient(s);
  }
  for (const auto& [from, to] : ports.ports) {
    AdminPortMapRow row;
    row.originalPort = ntohs(from);
    row.effectivePort = ntohs(to);
    row.effectiveHasMap = maps.count(to) != 0;
    // Matches the port the client asked for, so with 7500 mapped to 7600 a client counts on the
    // row when it requested 7500.
    for (zoxqm_ipport16 r : requested) row.clientCount += r == from ? 1 : 0;
    out->rows.push_back(row);
  }
}

}  // namespace

void addManagerStatusReads(AdminStatusReads* reads) {
  reads->subjectMaps = readSubjectMaps;
  reads->subjectMap = readSubjectMap;
  reads->portMap = readPortMap;
}
