#include "qmd/client/admin_status_reads.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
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

using ClientSet = std::unordered_set<zoxqm_u32>;

// The generations a kept result was read at: the clients of services and
// whether they show, then the subscriptions and networks.
using Generations = std::pair<zoxqm_u64, zoxqm_u64>;

Generations currentGenerations() {
  // The clients' first: a listing built on these reads what came after.
  const zoxqm_u64 clients = serviceClientsGeneration();
  return {clients, subscriptionsGeneration()};
}

// What the pages read of the core, kept until the generations it was read
// at move: a page asked for again and again (the services list, a long
// subscription listing and its "Next") then reads the sessions and walks
// the subscription lists once per change instead of once per request.
// Results are shared and never changed once kept. At most `limit` are
// kept; more start the store again. Its lock is a leaf: nothing else is
// taken under it, and nothing is read from the core while it is held.
template <typename Key, typename Value>
class KeptReads {
 public:
  explicit KeptReads(size_t limit) : limit_(limit) {}

  // What was kept for `key` at exactly `at`; NULL when nothing was.
  std::shared_ptr<const Value> find(const Key& key, const Generations& at) {
    std::lock_guard<std::mutex> hold(lock_);
    if (at != at_) return nullptr;
    auto found = kept_.find(key);
    return found != kept_.end() ? found->second : nullptr;
  }

  // Keeps what was read at `at`. A reader that began before a later
  // change (older generations) keeps nothing: its result is stale.
  void keep(const Key& key, const Generations& at, std::shared_ptr<const Value> value) {
    std::lock_guard<std::mutex> hold(lock_);
    if (at != at_) {
      if (at.first < at_.first || at.second < at_.second) return;
      kept_.clear();
      at_ = at;
    }
    if (kept_.size() >= limit_ && kept_.count(key) == 0) kept_.clear();
    kept_[key] = std::move(value);
  }

 private:
  std::mutex lock_;
  Generations at_{0, 0};
  std::map<Key, std::shared_ptr<const Value>> kept_;
  const size_t limit_;
};

// The visible clients of each service (by port, network order). A daemon
// has few services; the limit only bounds a daemon that had very many.
KeptReads<zoxqm_ipport16, ClientSet>& keptVisibleClients() {
  static auto* kept = new KeptReads<zoxqm_ipport16, ClientSet>(1024);
  return *kept;
}

std::vector<zoxqm_u32> clientIdsOf(DaemonService* service) {
  std::vector<zoxqm_u32> ids;
  ids.reserve(service->clients.size());
  for (const auto& c : service->clients) ids.push_back(c.first);
  return ids;
}

// The visible clients of the service of `port` (host order) as of `at`
// (only its first number counts): kept, or read and kept. The ids are
// copied with the service locked; the sessions are looked at after it is
// let go (the client table comes before the service mutex). NULL without
// such a service.
std::shared_ptr<const ClientSet> visibleClientsOf(zoxqm_u16 port, zoxqm_u64 clientsGeneration) {
  const Generations at{clientsGeneration, 0};
  const zoxqm_ipport16 wirePort = htons(port);
  if (auto kept = keptVisibleClients().find(wirePort, at)) return kept;
  std::vector<zoxqm_u32> ids;
  {
    HeldService s(port);
    if (!s) return nullptr;
    ids = clientIdsOf(s.get());
  }
  auto visible = std::make_shared<ClientSet>();
  for (zoxqm_u32 id : ids)
    if (visibleClient(id, wirePort)) visible->insert(id);
  keptVisibleClients().keep(wirePort, at, visible);
  return visible;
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
// whether `own` holds it, as lines of list `list`.
void visibleSubjects(DaemonNetwork* network, int list, const ClientSet& visible, zoxqm_u32 own,
                     std::vector<AdminSubscriptionLine>* out) {
  struct Walk {
    const ClientSet* visible;
    zoxqm_u32 own;
    int list;
    std::vector<AdminSubscriptionLine>* out;
  } walk{&visible, own, list, out};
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
        w->out->push_back(AdminSubscriptionLine{w->list, text, mine});
      },
      &walk);
}

bool lineBefore(const AdminSubscriptionLine& a, const AdminSubscriptionLine& b) {
  return a.list != b.list ? a.list < b.list : a.subject < b.subject;
}

// What a listing shows: which lists, whose subscriptions, and whose are
// marked. Ports in host order.
struct ListingKey {
  zoxqm_u16 port = 0;
  zoxqm_ipaddr32 address = 0;  // one listen network of the port; 0: the service's lists
  zoxqm_u32 own = 0;           // the client whose lines are marked; 0: none
  bool clientOnly = false;     // only `own`'s subscriptions
  bool allListens = false;     // every listen network of a per-address service
  bool operator<(const ListingKey& o) const {
    return std::tie(port, address, own, clientOnly, allListens) <
           std::tie(o.port, o.address, o.own, o.clientOnly, o.allListens);
  }
};

// A whole listing, by list, then by subject.
struct Listing {
  bool perAddress = false;
  bool found = true;  // false: no listen network of the address asked for
  std::vector<AdminSubscriptionLine> lines;
  size_t distinctSubjects = 0;  // over every list
};

KeptReads<ListingKey, Listing>& keptListings() {
  static auto* kept = new KeptReads<ListingKey, Listing>(16);
  return *kept;
}

// Reads the listing of `key` from the core, as of `at`; NULL without the
// service. Called with no lock held.
std::shared_ptr<const Listing> readListing(const ListingKey& key, const Generations& at) {
  const zoxqm_ipport16 port = htons(key.port);
  std::shared_ptr<const ClientSet> visible;
  if (key.clientOnly) {
    visible = std::make_shared<ClientSet>(ClientSet{key.own});
  } else {
    visible = visibleClientsOf(key.port, at.first);
    if (visible == nullptr) return nullptr;
  }
  auto listing = std::make_shared<Listing>();
  std::vector<DaemonNetwork*> lists;
  {
    HeldService s(key.port);
    if (!s) return nullptr;
    listing->perAddress = s.get()->perAddress;
    if (key.address == 0) lists = listsOf(s.get(), key.allListens);
  }
  // The port's networks after the service mutex is let go: the daemon
  // mutex comes first in the lock order.
  if (key.allListens && listing->perAddress) addPortListens(port, &lists);
  if (key.address != 0) {
    for (DaemonNetwork* n : networksOfPort(port, NetworkKind::Listen)) {
      if (lists.empty() && n->address[0] == key.address)
        lists.push_back(n);
      else
        releaseNetwork(n);
    }
    listing->found = !lists.empty();
  }
  for (size_t i = 0; i < lists.size(); ++i)
    visibleSubjects(lists[i], static_cast<int>(i), *visible, key.own, &listing->lines);
  releaseAll(lists);
  std::sort(listing->lines.begin(), listing->lines.end(), lineBefore);
  std::unordered_set<std::string_view> distinct;
  for (const AdminSubscriptionLine& line : listing->lines) distinct.insert(line.subject);
  listing->distinctSubjects = distinct.size();
  return listing;
}

// The listing of `key`: kept, or read and kept.
std::shared_ptr<const Listing> listingOf(const ListingKey& key, const Generations& at) {
  if (auto kept = keptListings().find(key, at)) return kept;
  std::shared_ptr<const Listing> listing = readListing(key, at);
  if (listing != nullptr) keptListings().keep(key, at, listing);
  return listing;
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
  const zoxqm_u64 clients = serviceClientsGeneration();
  for (zoxqm_ipport16 port : servicePorts()) {
    AdminServiceRow row;
    {
      HeldService s(ntohs(port));
      if (!s) continue;
      row.port = ntohs(port);
      row.mapped = s.get()->mapped;
      if (!row.mapped) row.networkSpec = networkSpecOf(s.get());
      row.hostCount = s.get()->hosts.size();
    }
    const std::shared_ptr<const ClientSet> visible = visibleClientsOf(row.port, clients);
    if (visible == nullptr) continue;  // gone meanwhile
    row.clientCount = visible->size();
    rows->push_back(std::move(row));
  }
}

bool readServiceDetail(zoxqm_u16 port, AdminServiceDetail* d) {
  const Generations at = currentGenerations();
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
  zoxqm_u64 values[STAT_COUNT];
  for (int i = 0; i < STAT_COUNT; ++i) values[i] = service->statistics[i].load();
  fillCounters(values, service->rates, &d->counters);
  for (auto a = service->alerts.rbegin();
       a != service->alerts.rend() && d->alerts.size() < kAdminAlertLines; ++a)
    d->alerts.push_back(AdminAlert{a->time, a->kind, a->hosts});
  // The clients and networks are read after the service mutex is let go.
  s.unlock();
  // A service with one network per group address counts the distinct
  // subjects over its lists, others the entries of their two lists.
  ListingKey every;
  every.port = port;
  every.allListens = true;
  const std::shared_ptr<const ClientSet> visible = visibleClientsOf(port, at.first);
  const std::shared_ptr<const Listing> listing = listingOf(every, at);
  if (visible == nullptr || listing == nullptr) return false;  // gone meanwhile
  d->clientCount = visible->size();
  d->subscriptionCount = d->perAddress ? listing->distinctSubjects : listing->lines.size();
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

// By service, then client id. The keys are sorted and each row is moved
// once to its place (along the cycles of the order), instead of rows of
// four texts swapped all along a sort.
void sortClientRows(std::vector<AdminClientRow>* rows) {
  std::vector<std::pair<zoxqm_u64, size_t>> order(rows->size());
  for (size_t i = 0; i < rows->size(); ++i)
    order[i] = {static_cast<zoxqm_u64>((*rows)[i].port) << 32 | (*rows)[i].clientId, i};
  std::sort(order.begin(), order.end());
  // Row order[j].second belongs at j; a row in its place is marked by
  // order[j].second == j.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].second == i) continue;
    AdminClientRow first = std::move((*rows)[i]);
    size_t j = i;
    for (;;) {
      const size_t from = order[j].second;
      order[j].second = j;
      if (from == i) {
        (*rows)[j] = std::move(first);
        break;
      }
      (*rows)[j] = std::move((*rows)[from]);
      j = from;
    }
  }
}

// The rows of the clients page by port (host order; 0: every service),
// kept until a client joins, leaves, moves, hides or shows itself, or
// changes a text its row shows: a thousand sessions are then read once per
// change instead of once per request, and the page renders its rows again
// only when it is handed other ones.
KeptReads<zoxqm_u16, std::vector<AdminClientRow>>& keptClientRows() {
  static auto* kept = new KeptReads<zoxqm_u16, std::vector<AdminClientRow>>(1024);
  return *kept;
}

std::shared_ptr<const std::vector<AdminClientRow>> readClients(zoxqm_u16 port) {
  // Before anything is read: a change made meanwhile moves it past this.
  const Generations at{serviceClientsGeneration(), 0};
  // Asked every time: a service without clients may go without a change
  // of its clients.
  if (port != 0 && !serviceExists(port)) return nullptr;
  if (auto kept = keptClientRows().find(port, at)) return kept;
  auto rows = std::make_shared<std::vector<AdminClientRow>>();
  for (ClientSession* s : clientsInTable()) {
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      if (s->active && !s->hidden && !s->session.empty() &&
          (port == 0 || ntohs(s->servicePort) == port) && s->servicePort != 0) {
        AdminClientRow& row = rows->emplace_back();
        row.port = ntohs(s->servicePort);
        row.clientId = s->clientId.load();
        row.description = s->descr;
        row.http = s->http;
        row.userId = s->userid;
        row.sessionName = s->session;
      }
    }
    releaseClient(s);
  }
  sortClientRows(rows.get());
  keptClientRows().keep(port, at, rows);
  return rows;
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
  const Generations at = currentGenerations();
  zoxqm_u16 port = q.port;
  if (q.clientOnly) {
    ClientSession* c = findClient(q.clientId);
    if (c == nullptr) return false;
    bool shown = false;
    {
      std::lock_guard<std::recursive_mutex> hold(c->mutex);
      shown = c->active && !c->hidden && c->servicePort != 0;
      port = ntohs(c->servicePort);
      out->clientSession = c->session;
      out->clientDescription = c->descr;
    }
    releaseClient(c);
    if (!shown) return false;
    out->clientKnown = true;
  } else if (q.clientId != 0) {
    // The chosen client's lines are marked when it shows on the service.
    const std::shared_ptr<const ClientSet> visible = visibleClientsOf(port, at.first);
    if (visible == nullptr) return false;
    ClientSession* c = visible->count(q.clientId) != 0 ? findClient(q.clientId) : nullptr;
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
  ListingKey key;
  key.port = port;
  // A client's own listing covers all of its service's lists and shows
  // only its subscriptions: the service's other sessions are not looked at.
  key.clientOnly = q.clientOnly;
  key.allListens = q.clientOnly;
  key.address = q.clientOnly ? 0 : q.address;
  key.own = out->clientKnown ? q.clientId : 0;
  const std::shared_ptr<const Listing> listing = listingOf(key, at);
  if (listing == nullptr || !listing->found) return false;
  out->perAddress = listing->perAddress;
  // The first `limit` lines after the position: the listing is in that
  // order, so the position is looked up rather than walked to.
  auto from = listing->lines.begin();
  if (q.after) {
    const AdminSubscriptionLine position{q.afterList, q.afterSubject, false};
    from = std::upper_bound(listing->lines.begin(), listing->lines.end(), position, lineBefore);
  }
  const size_t left = static_cast<size_t>(listing->lines.end() - from);
  const size_t count = q.limit != 0 && q.limit < left ? q.limit : left;
  out->lines.assign(from, from + static_cast<std::ptrdiff_t>(count));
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
