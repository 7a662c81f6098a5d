#include "qmd/client/admin_status_reads.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/subject/subject.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_table.h"
#include "qmd/core/host_status.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/mcast/mcast_errors.h"
#include "qmd/mcast/statistics.h"

namespace {

// A service found by its host-order port, locked with a reference while
// the holder lives; empty when there is none.
class HeldService {
 public:
  explicit HeldService(zoxqm_u16 port) {
    if (!acquireService(&service_, htons(port))) service_ = nullptr;
  }
  ~HeldService() { unlock(); }
  HeldService(const HeldService&) = delete;
  HeldService& operator=(const HeldService&) = delete;
  DaemonService* get() const { return service_; }
  explicit operator bool() const { return service_ != nullptr; }
  void unlock() {
    if (service_ != nullptr) unlockService(service_);
    service_ = nullptr;
  }

 private:
  DaemonService* service_ = nullptr;
};

// A client whose session is active and did not ask to be hidden.
bool visibleClient(zoxqm_u32 id, zoxqm_ipport16 servicePort) {
  ClientSession* s = findClient(id);
  if (s == nullptr) return false;
  bool visible = false;
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    visible = s->active && !s->hidden && (servicePort == 0 || s->servicePort == servicePort);
  }
  releaseClient(s);
  return visible;
}

// The visible clients of a service. The ids are copied with the service
// locked; the sessions are looked at after it is let go (the client table
// comes before the service mutex).
std::unordered_set<zoxqm_u32> visibleClients(const std::vector<zoxqm_u32>& ids,
                                             zoxqm_ipport16 port) {
  std::unordered_set<zoxqm_u32> out;
  for (zoxqm_u32 id : ids)
    if (visibleClient(id, port)) out.insert(id);
  return out;
}

// How many of them are visible: the services page shows only the number,
// so no set is built (a thousand clients were a thousand allocations a
// request).
size_t countVisibleClients(const std::vector<zoxqm_u32>& ids, zoxqm_ipport16 port) {
  size_t n = 0;
  for (zoxqm_u32 id : ids) n += visibleClient(id, port) ? 1 : 0;
  return n;
}

std::vector<zoxqm_u32> clientIdsOf(DaemonService* service) {
  std::vector<zoxqm_u32> ids;
  ids.reserve(service->clients.size());
  for (const auto& c : service->clients) ids.push_back(c.first);
  return ids;
}

// The subscription lists of a service in listing order, each with a
// reference: its listen network, then its point-to-point network. Service
// locked by the caller. With `allListens`, a service with one network per
// group address leaves its listen networks to `addPortListens`, which
// takes the daemon mutex and so runs after the service mutex is let go
// (the daemon mutex comes first in the lock order).
std::vector<DaemonNetwork*> listsOf(DaemonService* service, bool allListens) {
  std::vector<DaemonNetwork*> lists;
  if (allListens && service->perAddress) {
    // addPortListens, once the service is unlocked
  } else if (service->listenNetwork != nullptr) {
    retainNetwork(service->listenNetwork);
    lists.push_back(service->listenNetwork);
  }
  if (service->p2pNetwork != nullptr) {
    retainNetwork(service->p2pNetwork);
    lists.push_back(service->p2pNetwork);
  }
  return lists;
}

// Puts the listen networks of `port` (network order) first in `lists`, each
// with a reference. No service mutex may be held.
void addPortListens(zoxqm_ipport16 port, std::vector<DaemonNetwork*>* lists) {
  std::vector<DaemonNetwork*> listens = networksOfPort(port, NetworkKind::Listen);
  lists->insert(lists->begin(), listens.begin(), listens.end());
}

void releaseAll(const std::vector<DaemonNetwork*>& networks) {
  for (DaemonNetwork* n : networks) releaseNetwork(n);
}

// The subjects of a network (dotted) that a visible client holds, with
// whether `own` holds it; with `after`, only those after it. With `keep`,
// only the `keep` first in subject order are kept (a heap of them, largest
// on top, in no order): a page of a long list never copies the rest.
void visibleSubjects(DaemonNetwork* network, const std::unordered_set<zoxqm_u32>& visible,
                     zoxqm_u32 own, std::vector<std::pair<std::string, bool>>* out,
                     const std::string* after = nullptr, size_t keep = 0) {
  struct Walk {
    const std::unordered_set<zoxqm_u32>* visible;
    zoxqm_u32 own;
    std::vector<std::pair<std::string, bool>>* out;
    const std::string* after;
    size_t keep;
  } walk{&visible, own, out, after, keep};
  forEachSubscription(
      network,
      [](const zoxqm_u8* subject, const zoxqm_u32* ids, size_t count, void* c) {
        auto* w = static_cast<Walk*>(c);
        bool shown = false, mine = false;
        for (size_t i = 0; i < count && !(shown && (mine || w->own == 0)); ++i) {
          shown = shown || w->visible->count(ids[i]) != 0;
          mine = mine || (w->own != 0 && ids[i] == w->own);
        }
        if (!shown) return;
        char text[1024];
        if (_zoxqmSubject_ToString(text, sizeof text, subject) == nullptr) return;
        if (w->after != nullptr && !(*w->after < text)) return;
        if (w->keep == 0) {
          w->out->emplace_back(text, mine);
          return;
        }
        if (w->out->size() == w->keep) {
          if (!(text < w->out->front().first)) return;
          std::pop_heap(w->out->begin(), w->out->end());
          w->out->back() = {text, mine};
        } else {
          w->out->emplace_back(text, mine);
        }
        std::push_heap(w->out->begin(), w->out->end());
      },
      &walk);
}

// Subscriptions of a service as service_detail counts them: for a service
// with one network per group address the distinct subjects over its
// lists, else the entries of its two lists. Called with no lock held.
size_t subscriptionCount(const std::vector<DaemonNetwork*>& lists, bool perAddress,
                         const std::unordered_set<zoxqm_u32>& visible) {
  std::vector<std::pair<std::string, bool>> subjects;
  for (DaemonNetwork* n : lists) visibleSubjects(n, visible, 0, &subjects);
  if (!perAddress) return subjects.size();
  std::set<std::string> distinct;
  for (const auto& s : subjects) distinct.insert(s.first);
  return distinct.size();
}

zoxqm_u64 stat(const zoxqm_u64* values, int index) { return values[index]; }

void fillCounters(const zoxqm_u64* v, const zoxqm_f64* rates, AdminServiceCounters* c) {
  c->inMsgs = stat(v, STAT_MESSAGES_RECEIVED);
  c->inBytes = stat(v, STAT_BYTES_RECEIVED);
  c->inPkts = stat(v, STAT_PACKETS_RECEIVED);
  c->outMsgs = stat(v, STAT_MESSAGES_SENT);
  c->outBytes = stat(v, STAT_BYTES_SENT);
  c->outPkts = stat(v, STAT_PACKETS_SENT);
  c->missed = stat(v, NGDP_ERR_GAP_DETECTED);
  c->lostBc = stat(v, NGDP_ERR_REMOTE_TIMED_OUT) + stat(v, NGDP_ERR_RETRANSMISSION_NOT_SATISFIED);
  c->lostPtp = stat(v, NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED);
  c->retrans = stat(v, NGDP_ERR_RETRANSMISSION_SENT);
  c->rejects = stat(v, NGDP_ERR_RETRANSMISSION_AFTER_TIMEOUT);
  c->unreachable = stat(v, NGDP_ERR_PTP_NOT_ACKNOWLEDGED);
  c->sheds = stat(v, NGDP_ERR_RETRANSMISSION_IGNORED);
  c->suppressed = stat(v, NGDP_ERR_REQUESTS_SUPPRESSED);
  c->badPkts = stat(v, NGDP_ERR_UNINTERPRETABLE);
  c->badRetReq =
      stat(v, NGDP_ERR_REQUEST_GROUP_MISSING) + stat(v, NGDP_ERR_REQUEST_GROUP_UNEXPECTED);
  const auto rate = [rates](int index) { return rates[index - STAT_PACKETS_RECEIVED]; };
  c->inMsgRate = rate(STAT_MESSAGES_RECEIVED);
  c->inBytesRate = rate(STAT_BYTES_RECEIVED);
  c->inPktsRate = rate(STAT_PACKETS_RECEIVED);
  c->outMsgRate = rate(STAT_MESSAGES_SENT);
  c->outBytesRate = rate(STAT_BYTES_SENT);
  c->outPktsRate = rate(STAT_PACKETS_SENT);
}

std::string networkSpecOf(DaemonService* service) {
  char* spec = formatNetworkSpec(service->listenNetwork, service->sendNetwork);
  if (spec == nullptr) return std::string();
  std::string out = spec;
  free(spec);
  return out;
}

void readServices(std::vector<AdminServiceRow>* rows) {
  for (zoxqm_ipport16 port : servicePorts()) {
    AdminServiceRow row;
    std::vector<zoxqm_u32> ids;
    {
      HeldService s(ntohs(port));
      if (!s) continue;
      row.port = ntohs(port);
      row.mapped = s.get()->mapped;
      if (!row.mapped) row.networkSpec = networkSpecOf(s.get());
      row.hostCount = s.get()->hosts.size();
      ids = clientIdsOf(s.get());
    }
    row.clientCount = countVisibleClients(ids, port);
    rows->push_back(std::move(row));
  }
}

bool readServiceDetail(zoxqm_u16 port, AdminServiceDetail* d) {
  HeldService s(port);
  if (!s) return false;
  DaemonService* service = s.get();
  d->port = port;
  d->perAddress = service->perAddress;
  d->networkSpec = networkSpecOf(service);
  d->networkAddress = service->listenNetwork != nullptr ? service->listenNetwork->address[0] : 0;
  d->reliability = service->reliability.load();
  d->created = service->startTime;
  d->hostCount = service->hosts.size();
  d->commId = ntohs(service->sourcePort);
  const std::vector<zoxqm_u32> ids = clientIdsOf(service);
  zoxqm_u64 values[STAT_COUNT];
  for (int i = 0; i < STAT_COUNT; ++i) values[i] = service->statistics[i].load();
  fillCounters(values, service->rates, &d->counters);
  for (auto a = service->alerts.rbegin();
       a != service->alerts.rend() && d->alerts.size() < kAdminAlertLines; ++a)
    d->alerts.push_back(AdminAlert{a->time, a->kind, a->hosts});
  // The networks are read after the service mutex is let go.
  std::vector<DaemonNetwork*> lists = listsOf(service, true);
  const zoxqm_ipport16 servicePort = service->port;
  s.unlock();
  if (d->perAddress) addPortListens(servicePort, &lists);
  const std::unordered_set<zoxqm_u32> visible = visibleClients(ids, htons(port));
  d->clientCount = visible.size();
  d->subscriptionCount = subscriptionCount(lists, d->perAddress, visible);
  releaseAll(lists);
  return true;
}

// The last sample of each group's counters, for its rates (page thread
// only).
struct GroupSample {
  zoxqm_u64 values[STAT_COUNT] = {};
  zoxqm_f64 when = 0;
};
std::map<std::pair<zoxqm_u16, zoxqm_ipaddr32>, GroupSample> gGroupSamples;

bool readGroupDetail(zoxqm_u16 port, zoxqm_ipaddr32 group, AdminGroupDetail* d) {
  zoxqm_u64 values[STAT_COUNT] = {};
  DaemonNetwork* listen = nullptr;
  {
    HeldService s(port);
    if (!s) return false;
    {
      std::lock_guard<std::mutex> hold(s.get()->statisticsMutex);
      auto it = s.get()->addressStatistics.find(group);
      if (it != s.get()->addressStatistics.end())
        std::copy(it->second.begin(), it->second.end(), values);
    }
  }
  for (DaemonNetwork* n : networksOfPort(htons(port), NetworkKind::Listen)) {
    if (listen == nullptr && n->address[0] == group)
      listen = n;
    else
      releaseNetwork(n);
  }
  if (listen != nullptr) {
    struct Walk {
      zoxqm_u64 subscriptions = 0;
      std::unordered_set<zoxqm_u32> listeners;
    } walk;
    forEachSubscription(
        listen,
        [](const zoxqm_u8*, const zoxqm_u32* clientIds, size_t count, void* c) {
          auto* w = static_cast<Walk*>(c);
          w->subscriptions += count;
          w->listeners.insert(clientIds, clientIds + count);
        },
        &walk);
    releaseNetwork(listen);
    d->subscriptions = walk.subscriptions;
    d->listeners = walk.listeners.size();
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const zoxqm_f64 t =
      static_cast<zoxqm_f64>(now.tv_sec) + static_cast<zoxqm_f64>(now.tv_nsec) / 1e9;
  if (gGroupSamples.size() > 1024) gGroupSamples.clear();
  GroupSample& last = gGroupSamples[{port, group}];
  zoxqm_f64 rates[STAT_COUNT - STAT_PACKETS_RECEIVED] = {};
  if (last.when != 0 && t > last.when)
    for (int k = STAT_PACKETS_RECEIVED; k < STAT_COUNT; ++k)
      rates[k - STAT_PACKETS_RECEIVED] =
          static_cast<zoxqm_f64>(values[k] - last.values[k]) / (t - last.when);
  std::copy(values, values + STAT_COUNT, last.values);
  last.when = t;
  fillCounters(values, rates, &d->counters);
  return true;
}

bool serviceExists(zoxqm_u16 port) { return static_cast<bool>(HeldService(port)); }

bool readClients(zoxqm_u16 port, std::vector<AdminClientRow>* rows) {
  if (port != 0 && !serviceExists(port)) return false;
  for (ClientSession* s : clientsInTable()) {
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      if (s->active && !s->hidden && !s->session.empty() &&
          (port == 0 || ntohs(s->servicePort) == port) && s->servicePort != 0) {
        AdminClientRow row;
        row.port = ntohs(s->servicePort);
        row.clientId = s->clientId.load();
        row.description = s->descr;
        row.http = s->http;
        row.userId = s->userid;
        row.sessionName = s->session;
        rows->push_back(std::move(row));
      }
    }
    releaseClient(s);
  }
  std::sort(rows->begin(), rows->end(), [](const AdminClientRow& a, const AdminClientRow& b) {
    return std::make_pair(a.port, a.clientId) < std::make_pair(b.port, b.clientId);
  });
  return true;
}

bool readClientDetail(zoxqm_u16 port, zoxqm_u32 id, AdminClientDetail* d) {
  ClientSession* s = findClient(id);
  if (s == nullptr) return false;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    if (s->active && ntohs(s->servicePort) == port) {
      found = true;
      d->row.port = port;
      d->row.clientId = id;
      d->row.description = s->descr;
      d->row.http = s->http;
      d->row.userId = s->userid;
      d->row.sessionName = s->session;
      d->originalPort = ntohs(s->requestedPort);
      d->versionMajor = s->vmaj;
      d->versionMinor = s->vmin;
      d->versionUpdate = s->vupd;
      d->subscriptionCount = s->subscriptionCount;
      d->pid = s->pid;
      if (!s->internal && s->link != nullptr && s->link->tcpSocket != nullptr) {
        d->hasLink = true;
        d->localSocket = s->link->tcpSocket->isLocal != 0;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (!d->localSocket &&
            getpeername(s->link->tcpSocket->socket, reinterpret_cast<sockaddr*>(&peer), &length) ==
                0 &&
            peer.sin_family == AF_INET) {
          d->peerAddress = peer.sin_addr.s_addr;
          d->peerPort = ntohs(peer.sin_port);
        }
      }
    }
  }
  releaseClient(s);
  return found;
}

bool readHosts(zoxqm_u16 port, std::vector<AdminHostRow>* rows) {
  HeldService s(port);
  if (!s) return false;
  for (const auto& e : s.get()->hosts) {
    const HostInfo& h = e.second->info;
    AdminHostRow row;
    row.address = h.address;
    row.name = h.name;
    row.version = h.version;
    row.httpAddress = h.httpAddress;
    row.httpsAddress = h.httpsAddress;
    row.httpPort = ntohs(h.httpPort);
    row.httpsPort = ntohs(h.httpsPort);
    row.startTime = h.startTime;
    rows->push_back(std::move(row));
  }
  std::sort(rows->begin(), rows->end(), [](const AdminHostRow& a, const AdminHostRow& b) {
    return ntohl(a.address) < ntohl(b.address);
  });
  return true;
}

bool readSubscriptions(const AdminSubscriptionQuery& q, AdminSubscriptionListing* out) {
  zoxqm_ipport16 port = htons(q.port);
  if (q.clientOnly) {
    ClientSession* c = findClient(q.clientId);
    if (c == nullptr) return false;
    bool shown = false;
    {
      std::lock_guard<std::recursive_mutex> hold(c->mutex);
      shown = c->active && !c->hidden && c->servicePort != 0;
      port = c->servicePort;
      out->clientSession = c->session;
      out->clientDescription = c->descr;
    }
    releaseClient(c);
    if (!shown) return false;
    out->clientKnown = true;
  }
  std::vector<DaemonNetwork*> lists;
  std::vector<zoxqm_u32> ids;
  {
    HeldService s(ntohs(port));
    if (!s) return false;
    out->perAddress = s.get()->perAddress;
    ids = clientIdsOf(s.get());
    if (q.address == 0 || q.clientOnly) lists = listsOf(s.get(), q.clientOnly);
  }
  // The port's networks after the service mutex is let go: the daemon
  // mutex comes first in the lock order.
  if (q.clientOnly && out->perAddress) addPortListens(port, &lists);
  if (q.address != 0 && !q.clientOnly) {
    for (DaemonNetwork* n : networksOfPort(port, NetworkKind::Listen)) {
      if (lists.empty() && n->address[0] == q.address)
        lists.push_back(n);
      else
        releaseNetwork(n);
    }
    if (lists.empty()) return false;
  }
  // A client's own listing shows only its subscriptions: the service's
  // other sessions are not looked at.
  std::unordered_set<zoxqm_u32> visible;
  if (q.clientOnly) {
    visible = {q.clientId};
  } else {
    visible = visibleClients(ids, port);
  }
  if (!q.clientOnly && q.clientId != 0 && visible.count(q.clientId) != 0) {
    ClientSession* c = findClient(q.clientId);
    if (c != nullptr) {
      {
        std::lock_guard<std::recursive_mutex> hold(c->mutex);
        out->clientSession = c->session;
        out->clientDescription = c->descr;
      }
      releaseClient(c);
      out->clientKnown = true;
    }
  }
  const zoxqm_u32 own = out->clientKnown ? q.clientId : 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    const int list = static_cast<int>(i);
    if (q.after && list < q.afterList) continue;
    if (q.limit != 0 && out->lines.size() >= q.limit) break;
    std::vector<std::pair<std::string, bool>> subjects;
    // Only the first ones of the list are shown: only they are kept.
    const size_t room = q.limit != 0 ? q.limit - out->lines.size() : 0;
    if (room != 0) subjects.reserve(room);
    visibleSubjects(lists[i], visible, own, &subjects,
                    q.after && list == q.afterList ? &q.afterSubject : nullptr, room);
    std::sort(subjects.begin(), subjects.end());
    for (auto& s : subjects)
      out->lines.push_back(AdminSubscriptionLine{list, std::move(s.first), s.second});
  }
  releaseAll(lists);
  return true;
}

}  // namespace

AdminStatusReads clientStatusReads() {
  AdminStatusReads r;
  r.services = readServices;
  r.serviceDetail = readServiceDetail;
  r.groupDetail = readGroupDetail;
  r.clients = readClients;
  r.clientDetail = readClientDetail;
  r.hosts = readHosts;
  r.subscriptions = readSubscriptions;
  return r;
}
