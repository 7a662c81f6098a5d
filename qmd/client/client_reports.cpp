// The client sessions as the daemon's queries and reports see them.
#include "qmd/client/client_reports.h"

#include <mutex>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/subject/subject.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_table.h"
#include "qmd/core/client_backlog.h"
#include "qmd/core/daemon_query.h"
#include "qmd/core/service.h"

namespace {

// The service's attached clients. The service is locked by the caller; each
// session's lock comes after it.
void forEachClient(DaemonService* service, QueryClientVisit visit, void* closure) {
  std::vector<zoxqm_u32> ids;
  ids.reserve(service->clients.size());
  for (const auto& c : service->clients) ids.push_back(c.first);
  for (zoxqm_u32 id : ids) {
    ClientSession* s = findClient(id);
    if (s == nullptr) continue;
    std::string session, user;
    int major = 0;
    bool hidden = false, active = false;
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      active = s->active;
      session = s->session;
      user = s->userid;
      major = static_cast<int>(s->vmaj);
      hidden = s->hidden;
    }
    releaseClient(s);
    if (!active) continue;
    const QueryClient client{id, session.c_str(), major, hidden, user.c_str()};
    visit(client, closure);
  }
}

// The subjects of the network with their clients.
void forEachInterest(DaemonNetwork* network, QueryInterestVisit visit, void* closure) {
  struct Walk {
    QueryInterestVisit visit;
    void* closure;
  } walk{visit, closure};
  forEachSubscription(
      network,
      [](const zoxqm_u8* subject, const zoxqm_u32* ids, size_t count, void* c) {
        auto* w = static_cast<Walk*>(c);
        char text[1024];
        if (_zoxqmSubject_ToString(text, sizeof text, subject) == nullptr) return;
        w->visit(text, ids, count, w->closure);
      },
      &walk);
}

// Queued output over every client that has a stream (in-process clients
// have none).
void backlogTotals(zoxqm_u32* buffers, zoxqm_u64* memory, zoxqm_u64* bytes) {
  for (ClientSession* s : clientsInTable()) {
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      if (!s->internal && s->link != nullptr)
        *memory += _zoxqmIPQ_QueuedMemory(s->link, buffers, bytes);
    }
    releaseClient(s);
  }
}

}  // namespace

void installClientReports() {
  const QueryDirectory directory{forEachClient, forEachInterest};
  installQueryDirectory(&directory);
  installClientBacklogTotals(backlogTotals);
}

void releaseClientReports() {
  installClientBacklogTotals(nullptr);
  installQueryDirectory(nullptr);
}
