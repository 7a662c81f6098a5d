// The client and gob tables.
#include "qmd/client/client_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "libqm/transport/tnet.h"
#include "libqm/transport/transport.hpp"
#include "qmd/client/client_steps.h"
#include "qmd/client/internal_client.h"
#include "qmd/core/service.h"
#include "qmd/process/daemon_state.h"

namespace {

// An entry in clients or gobs stands for one reference, given back when the entry goes. live holds
// bare pointers, so a session has to leave it before its record is freed.
struct ClientTables {
  std::recursive_mutex lock;  // the client-table lock
  std::unordered_map<zoxqm_u32, ClientSession*> clients;
  std::unordered_map<zoxqm_u64, ClientSession*> gobs;
  std::unordered_set<ClientSession*> live;
  zoxqm_u32 idCounter = 0;
  // This is the next value to hand out, whereas idCounter is the last one handed out; hence the
  // starts at 1 and 0.
  zoxqm_u64 gobCounter = 1;
};

// Built on first use, which C++ makes safe between threads.
ClientTables& tables() {
  static ClientTables t;
  return t;
}

}  // namespace

zoxqm_u32 nextClientId(zoxqm_u32* counter, const std::function<bool(zoxqm_u32)>& taken) {
  for (;;) {
    zoxqm_u32 id = ++*counter;
    // After 0xFFFFFFFF the increment gives 0, which means "no id" in a session, so counting goes
    // on at 1.
    if (id == 0) id = *counter = 1;
    if (!taken(id)) return id;
  }
}

zoxqm_u64 nextGob(zoxqm_u64* counter, const std::function<bool(zoxqm_u64)>& taken) {
  for (;;) {
    zoxqm_u64 gob = (*counter)++;
    if (gob > 0xFFFFFFFEull) {
      gob = 1;
      *counter = 2;
    } else if (gob == 0) {
      // The counter already stands at 1 here, so the next round or call offers 1 again and relies
      // on taken to refuse it.
      gob = 1;
    }
    if (!taken(gob)) return gob;
  }
}

zoxqm_status assignClientId(ClientSession* session) {
  ClientTables& t = tables();
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  // A second call keeps the id and adds no reference. Test, choice and insertion share one hold of
  // the lock, so two sessions cannot get the same id.
  if (session->clientId != 0) return ZOXQM_OK;
  const zoxqm_u32 id =
      nextClientId(&t.idCounter, [&](zoxqm_u32 v) { return t.clients.count(v) != 0; });
  auto placed = t.clients.emplace(id, session);
  if (!placed.second) return ZOXQM_NO_MEMORY;
  session->clientId = id;
  retainClient(session);
  return ZOXQM_OK;
}

// With start second 0x5F000000, a top byte of 0 and gob 0x1A the text is "5F000000001A".
void gobText(zoxqm_u64 gob, char* out, size_t size) {
  const zoxqm_u32 microseconds = gDaemon.startNanoseconds / 1000u;
  char text[64];
  snprintf(text, sizeof text, "%lX%.2X%llX", static_cast<unsigned long>(gDaemon.startSeconds),
           (microseconds >> 24) & 0xFFu, static_cast<unsigned long long>(gob));
  // Must come before the minimum below, where size - 1 would wrap for 0. A size of 8 leaves room
  // for 7 characters and the terminator.
  if (size == 0) return;
  const size_t n = std::min({strlen(text), size - 1, size_t{24}});
  memcpy(out, text, n);
  out[n] = '\0';
}

zoxqm_status allocateGob(ClientSession* session) {
  ClientTables& t = tables();
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  if (session->gob != 0) return ZOXQM_OK;
  const zoxqm_u64 gob = nextGob(&t.gobCounter, [&](zoxqm_u64 v) { return t.gobs.count(v) != 0; });
  if (!t.gobs.emplace(gob, session).second) return ZOXQM_NO_MEMORY;
  retainClient(session);
  session->gob = gob;
  gobText(gob, session->gobText, sizeof session->gobText);
  return ZOXQM_OK;
}

// Counts the entries it erases and drops that many references, so a repeated call releases
// nothing. The session keeps its clientId and gob values, so assignClientId and allocateGob will
// not enter it again.
void removeClientFromTables(ClientSession* session) {
  ClientTables& t = tables();
  int held = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(t.lock);
    auto c = t.clients.find(session->clientId);
    // The entry must point to this very session; otherwise a reference belonging to another one
    // would be dropped.
    if (session->clientId != 0 && c != t.clients.end() && c->second == session) {
      t.clients.erase(c);
      ++held;
    }
    auto g = t.gobs.find(session->gob);
    if (session->gob != 0 && g != t.gobs.end() && g->second == session) {
      t.gobs.erase(g);
      ++held;
    }
  }
  // Released outside the lock: the last release frees the record.
  while (held-- > 0) releaseClient(session);
}

ClientSession* findClient(zoxqm_u32 clientId) {
  ClientTables& t = tables();
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  auto c = t.clients.find(clientId);
  if (c == t.clients.end()) return nullptr;
  // Retained before the lock is let go, or a removal on another thread could free the record
  // first.
  retainClient(c->second);
  return c->second;
}

size_t clientTableSize() {
  ClientTables& t = tables();
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  return t.clients.size();
}

std::vector<ClientSession*> clientsInTable() {
  ClientTables& t = tables();
  std::vector<ClientSession*> all;
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  all.reserve(t.clients.size());
  for (auto& c : t.clients) {
    retainClient(c.second);
    all.push_back(c.second);
  }
  return all;
}

void enterLiveSession(ClientSession* session) {
  ClientTables& t = tables();
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  t.live.insert(session);
}

void leaveLiveSession(ClientSession* session) {
  ClientTables& t = tables();
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  t.live.erase(session);
}

std::vector<ClientSession*> liveSessions() {
  ClientTables& t = tables();
  std::vector<ClientSession*> all;
  std::lock_guard<std::recursive_mutex> hold(t.lock);
  all.reserve(t.live.size());
  for (ClientSession* s : t.live) {
    // The set owns nothing, so this is where the caller's hold on the session begins.
    retainClient(s);
    all.push_back(s);
  }
  return all;
}

ClientSession* clientOfTransport(zoxqmTransport transport) {
  if (transport == 0) return nullptr;
  const zoxqm::transport::TransportRef t(transport, true);
  if (!t) return nullptr;
  // Other transport types have no session here and give NULL, as does a connection that is not
  // inDaemon.
  _zoxqmNetwork net = t->type == ZOXQM_TRANSPORT_NETWORK ? t->connection : nullptr;
  return net != nullptr && net->inDaemon ? retainLinkSession(net) : nullptr;
}

zoxqm_status daemonIdOfTransport(zoxqmTransport transport, const char** id) {
  ClientSession* session = clientOfTransport(transport);
  if (session == nullptr) return ZOXQM_NOT_FOUND;
  zoxqm_ipport16 port = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    // Port 0 stands for a session without a service and ends in ZOXQM_NOT_FOUND below.
    if (session->service != nullptr) port = session->servicePort;
  }
  releaseClient(session);
  // The service is looked up again by port: its lock comes before the
  // session's, so it cannot be taken through the session.
  DaemonService* service = nullptr;
  if (port == 0 || !acquireService(&service, port)) return ZOXQM_NOT_FOUND;
  zoxqm_status st = ZOXQM_NOT_FOUND;
  if (service->name != nullptr) {
    // Copied while the service is locked, as the name belongs to it. *id is written only on
    // success.
    char* copy = strdup(service->name->name.c_str());
    st = copy != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
    if (copy != nullptr) *id = copy;
  }
  unlockService(service);
  return st;
}

void releaseClientTable() {
  ClientTables& t = tables();
  std::vector<ClientSession*> held;
  {
    std::lock_guard<std::recursive_mutex> hold(t.lock);
    // A session in both tables is collected twice, once for each reference. The releases wait
    // until the lock is gone, as in removeClientFromTables.
    for (auto& c : t.clients) held.push_back(c.second);
    for (auto& g : t.gobs) held.push_back(g.second);
    t.clients.clear();
    t.gobs.clear();
    t.idCounter = 0;
    t.gobCounter = 1;
  }
  for (ClientSession* s : held) releaseClient(s);
}
