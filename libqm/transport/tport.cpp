// Transport objects: creation of the process and network transports,
// destroy, the record's free, inbox names and the small settings calls.
//
// Design: a transport is a registered record (zoxqmid, type 4) whose lock
// guards everything in it. Listeners live in its subscription tree
// (tport_listen.cpp); sends go by kind (tport_send.cpp): the process
// transport delivers to its own listeners, a network transport queues on
// its daemon link through _zoxqmNetworkOps, installed by the link layer.
// Destroy takes the id out at once, so later calls see
// ZOXQM_INVALID_TRANSPORT; the record goes with its last reference.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/lib_hooks.h"
#include "libqm/runtime/open_state.h"
#include "libqm/runtime/queue.h"
#include "libqm/trace.h"
#include "libqm/transport/hooks.h"
#include "libqm/transport/send_gate.hpp"
#include "libqm/transport/transport.h"
#include "libqm/transport/transport.hpp"
#include "libqm/transport/vtport.hpp"
#include "libqm/zoxqm.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"

namespace {

using zoxqm::transport::TransportRef;

const _zoxqmNetworkOps* g_networkOps = nullptr;

void* IdItem(zoxqm_u32 id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// Releases every listener still in the tree when the record goes (destroy
// removes them before; this covers a record freed on a failure path).
void* ReleaseItems(const zoxqm_u8*, _zoxqmDpa items, void*) {
  for (zoxqm_u32 i = 0; i < items->nU; ++i)
    if (items->a[i] != nullptr) _zoxqmObjectId_ReleaseEx(items->a[i], ZOXQM_FALSE);
  return nullptr;
}

void TransportFree(void* object) {
  auto* t = static_cast<_zoxqmTransport>(object);
  if (t->subs != nullptr) {
    _zoxqmSublist_Enumerate(t->subs, ReleaseItems, nullptr);
    _zoxqmSublist_Destroy(t->subs);
  }
  _zoxqmDpa_Destroy(t->local);
  _zoxqmDpa_Destroy(t->ptpList);
  if (t->connection != nullptr && g_networkOps != nullptr && g_networkOps->destroy != nullptr)
    g_networkOps->destroy(t->connection);
  if (t->sendRequestQueues != nullptr) {
    for (zoxqm_u32 i = 0; i < t->sendRequestQueues->nU; ++i)
      zoxqmQueue_Destroy(
          static_cast<zoxqmQueue>(reinterpret_cast<uintptr_t>(t->sendRequestQueues->a[i])));
    _zoxqmDpa_Destroy(t->sendRequestQueues);
  }
  _zoxqmU32Hash_Destroy(t->inUseSendRequestQueues);
  if (t->type == ZOXQM_TRANSPORT_VC) _zoxqmTransport_VcFree(t);
  _zoxqmTransportHook_FreeLists(t);
  free(t);
}

// The parts every kind has. False on any allocation failure (the free
// callback takes back what was made).
bool CreateCommon(_zoxqmTransport t) {
  t->local = _zoxqmDpa_Create(2);
  t->ptpList = _zoxqmDpa_Create(2);
  t->subs = _zoxqmSublist_Create();
  t->sendRequestQueues = _zoxqmDpa_Create(ZOXQM_MAX_POOLED_REQUEST_QUEUES);
  t->inUseSendRequestQueues = _zoxqmU32Hash_Create(ZOXQM_MAX_POOLED_REQUEST_QUEUES);
  t->lastReconnect = 0;
  t->numConnects = 1;
  return t->local != nullptr && t->ptpList != nullptr && t->subs != nullptr &&
         t->sendRequestQueues != nullptr && t->inUseSendRequestQueues != nullptr;
}

_zoxqmTransport NewRecord(_zoxqmTransportType type) {
  auto* t = static_cast<_zoxqmTransport>(malloc(sizeof(__zoxqmTransport)));
  if (t == nullptr) return nullptr;
  if (_zoxqmObjectId_CreateInBuffer(t, sizeof(*t), ZOXQM_OBJ_TRANSPORT, TransportFree) !=
      ZOXQM_OK) {
    free(t);
    return nullptr;
  }
  t->type = type;
  t->inbox_seq = 1;
  if (!CreateCommon(t)) {
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
    return nullptr;
  }
  return t;
}

void SetInboxPrefix(_zoxqmTransport t, const char* prefix) {
  const int n = snprintf(t->inboxPrefix, sizeof t->inboxPrefix, "%s", prefix);
  t->inboxPrefixLen = n < 0 ? 0
                      : static_cast<zoxqm_u32>(n) >= sizeof t->inboxPrefix
                          ? static_cast<zoxqm_u32>(sizeof t->inboxPrefix - 1)
                          : static_cast<zoxqm_u32>(n);
}

// Destroy without the check that keeps the process transport alive while
// the library is open (the last close destroys it too).
zoxqm_status DestroyImpl(zoxqmTransport id) {
  _zoxqmTransport t = nullptr;
  if (_zoxqmTransport_Get(id, ZOXQM_TRUE, &t) != ZOXQM_OK) return ZOXQM_INVALID_TRANSPORT;
  if (t->destroyPending || t->destroyStarted) {
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_TRUE);
    return ZOXQM_INVALID_TRANSPORT;
  }
  t->destroyStarted = ZOXQM_TRUE;
  // The hooks run while the transport still sends: their last words (a
  // certified transport's goodbye to its peers) go out on it.
  zoxqmMsg none = nullptr;
  zoxqmTransportHook_RunHooks(t, t->beforeDestroyHooks, &none);
  {
    const zoxqm::transport::WriteSection change(t);
    t->destroyPending = ZOXQM_TRUE;
  }

  if (t->type == ZOXQM_TRANSPORT_NETWORK && g_networkOps != nullptr &&
      g_networkOps->terminate != nullptr) {
    _zoxqmObjectId_Unlock(t);
    g_networkOps->terminate(t);
    _zoxqmObjectId_Lock(t);
  }
  if (t->type == ZOXQM_TRANSPORT_VC) _zoxqmTransport_VcDestroy(t);
  t->ptpEngine = nullptr;

  // Requests waiting on their private queues see them go and give up.
  _zoxqmDpa inUse = _zoxqmDpa_Create(4);
  if (inUse != nullptr) {
    _zoxqmU32HashIterator it;
    _zoxqmU32Hash_IteratorInit(t->inUseSendRequestQueues, &it);
    zoxqm_u32 key = 0;
    void* value = nullptr;
    while (_zoxqmU32Hash_Next(&it, &key, &value)) _zoxqmDpa_Add(inUse, IdItem(key));
  }
  // Listeners: a copy of the tree's items, since removal changes it.
  _zoxqmDpa all = _zoxqmSublist_All(t->subs);
  _zoxqmDpa listeners = all != nullptr ? _zoxqmDpa_Copy(all) : nullptr;
  if (listeners != nullptr)
    for (zoxqm_u32 i = 0; i < listeners->nU; ++i) _zoxqmObjectId_Retain(listeners->a[i]);
  _zoxqmObjectId_Unlock(t);

  if (inUse != nullptr) {
    for (zoxqm_u32 i = 0; i < inUse->nU; ++i)
      zoxqmQueue_Destroy(static_cast<zoxqmQueue>(reinterpret_cast<uintptr_t>(inUse->a[i])));
    _zoxqmDpa_Destroy(inUse);
  }
  if (listeners != nullptr) {
    for (zoxqm_u32 i = 0; i < listeners->nU; ++i) {
      auto* ev = static_cast<_zoxqmEvent>(listeners->a[i]);
      (void)_zoxqmTransport_RemoveListener(t, ev);  // t is alive: it is being destroyed here
      _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    }
    _zoxqmDpa_Destroy(listeners);
  }

  _zoxqmObjectId_Lock(t);
  const bool wasRegistered = _zoxqmObjectId_RemoveObject(t) == ZOXQM_OK;
  // Sends that resolved the record without the table are done with it
  // before its references go.
  zoxqm::transport::RetireTransport(t);
  zoxqmTransportHook_RunHooks(t, t->afterDestroyHooks, &none);
  _zoxqmObjectId_ReleaseEx(t, ZOXQM_TRUE);                      // the lookup's
  if (wasRegistered) _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);  // creation's
  return ZOXQM_OK;
}

const char* OrNull(const char* s) { return s != nullptr ? s : "<NULL>"; }

void CollectId(void* object, void* arg) {
  _zoxqmDpa_Add(static_cast<_zoxqmDpa>(arg), IdItem(_zoxqmObjectId_GetId(object)));
}

}  // namespace

_zoxqmTransport zoxqm::transport::NewTransportRecord(_zoxqmTransportType type) {
  return NewRecord(type);
}

extern "C" {

void _zoxqmTransport_SetNetworkOps(const _zoxqmNetworkOps* ops) {
  __atomic_store_n(&g_networkOps, ops, __ATOMIC_RELEASE);
}
const _zoxqmNetworkOps* _zoxqmTransport_NetworkOps(void) {
  return __atomic_load_n(&g_networkOps, __ATOMIC_ACQUIRE);
}

zoxqm_status _zoxqmTransport_Get(zoxqmTransport id, zoxqm_bool lock, _zoxqmTransport* out) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_TRANSPORT, &p, lock, 0) != ZOXQM_OK)
    return ZOXQM_INVALID_TRANSPORT;
  *out = static_cast<_zoxqmTransport>(p);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmTransport_CreateProcess(void) {
  _zoxqmTransport t = NewRecord(ZOXQM_TRANSPORT_PROCESS);
  if (t == nullptr) return ZOXQM_NO_MEMORY;
  SetInboxPrefix(t, "_INBOX.");
  if (_zoxqmObjectId_SetPrivileged(t, ZOXQM_PROCESS_TRANSPORT) != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

void _zoxqmTransport_DestroyAll(void) {
  _zoxqmDpa ids = _zoxqmDpa_Create(8);
  if (ids == nullptr) {
    DestroyImpl(ZOXQM_PROCESS_TRANSPORT);  // at least the fixed one
    return;
  }
  _zoxqmObjectIdHash_ForEach(__libzoxqmGlobal.tportHash, CollectId, ids);
  for (zoxqm_u32 i = 0; i < ids->nU; ++i)
    DestroyImpl(static_cast<zoxqmTransport>(reinterpret_cast<uintptr_t>(ids->a[i])));
  _zoxqmDpa_Destroy(ids);
}

}  // extern "C"

namespace {

zoxqm_status CreateNetwork(zoxqmTransport* transport, const char* service, const char* network,
                           const char* daemon, bool internal) {
  if (!_zoxqm_IsOpen()) return ZOXQM_NOT_INITIALIZED;
  if (transport == nullptr) return ZOXQM_INVALID_ARG;
  const _zoxqmNetworkOps* ops = _zoxqmTransport_NetworkOps();
  if (ops == nullptr || ops->create == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  _zoxqmTransport t = NewRecord(ZOXQM_TRANSPORT_NETWORK);
  if (t == nullptr) return ZOXQM_NO_MEMORY;
  t->internal = internal ? ZOXQM_TRUE : ZOXQM_FALSE;
  char session[ZOXQM_INBOX_PREFIX_SIZE - 8] = {0};  // "_INBOX.<session>." fits
  zoxqm_status s = ops->create(t, service, network, daemon, session, sizeof session);
  if (s == ZOXQM_OK) {
    char prefix[ZOXQM_INBOX_PREFIX_SIZE];
    snprintf(prefix, sizeof prefix, "%s.%s.", "_INBOX", session);
    zoxqmId id = 0;
    // Under the transport's lock: the link's threads read both under it.
    _zoxqmObjectId_Lock(t);
    SetInboxPrefix(t, prefix);
    s = _zoxqmObjectId_Set(t, &id);
    _zoxqmObjectId_Unlock(t);
    if (s == ZOXQM_OK) {
      *transport = id;
      _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_Create(%u, %s, %s, %s)", id,
                        OrNull(service), OrNull(network), OrNull(daemon));
      return ZOXQM_OK;
    }
    if (ops->terminate != nullptr) ops->terminate(t);  // the link holds the record
  }
  _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);  // frees the connection too
  return s;
}

}  // namespace

extern "C" {

zoxqm_status zoxqmTransport_Create(zoxqmTransport* transport, const char* service,
                                   const char* network, const char* daemon) {
  return CreateNetwork(transport, service, network, daemon, false);
}

zoxqm_status _zoxqmTransport_CreateInternal(zoxqmTransport* transport, const char* service,
                                            const char* network, const char* daemon) {
  // The daemon's own connections are never held for its manager's ready
  // check: the daemon itself would wait for them.
  zoxqm_DisableQMDMReadyCheck();
  const zoxqm_status s = CreateNetwork(transport, service, network, daemon, true);
  zoxqm_EnableQMDMReadyCheck();
  return s;
}

zoxqm_status zoxqmTransport_Destroy(zoxqmTransport transport) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_Destroy(%u)", transport);
  if (transport == ZOXQM_PROCESS_TRANSPORT && _zoxqm_IsOpen()) return ZOXQM_NOT_PERMITTED;
  return DestroyImpl(transport);
}

zoxqm_status zoxqmTransport_CreateInbox(zoxqmTransport transport, char* buffer,
                                        zoxqm_u32 subjectLimit) {
  if (buffer == nullptr) return ZOXQM_INVALID_ARG;
  char name[ZOXQM_INBOX_PREFIX_SIZE + 24];
  int len = 0;
  {
    const TransportRef t(transport, true);
    if (!t) return ZOXQM_INVALID_TRANSPORT;
    const zoxqm_u64 n = t->inbox_seq++;
    len = snprintf(name, sizeof name, "%s%" PRIu64, t->inboxPrefix, n);
  }
  ZOXQM_TRACE(ZOXQM_TRACE_TPORT, "zoxqmTransport_CreateInbox(%u, %s, %u)", transport, name,
              subjectLimit);
  if (len < 0 || static_cast<zoxqm_u32>(len) + 1 > subjectLimit) return ZOXQM_INSUFFICIENT_BUFFER;
  memcpy(buffer, name, static_cast<size_t>(len) + 1);
  return ZOXQM_OK;
}

zoxqm_status zoxqmTransport_DisableMultipleMatch(zoxqmTransport transport) {
  const TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  const zoxqm::transport::WriteSection change(t.get());
  t->noMultiMatch = 1;
  return ZOXQM_OK;
}

zoxqm_status zoxqmTransport_DisableErrorReports(zoxqmTransport transport) {
  const TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  const zoxqm::transport::WriteSection change(t.get());
  t->dontReportErrors = 1;
  return ZOXQM_OK;
}

zoxqm_status zoxqmTransport_SetBatchSize(zoxqmTransport, zoxqm_u32) { return ZOXQM_IPM_ONLY; }

zoxqm_status zoxqmTransport_GetDaemonId(zoxqmTransport transport, const char** id) {
  ZOXQM_TRACE(ZOXQM_TRACE_TPORT, "zoxqmTransport_GetDaemonId(%u)", transport);
  return _zoxqmTransport_GetDaemonId(transport, id);
}

zoxqm_status _zoxqmTransport_GetDaemonId(zoxqmTransport transport, const char** out) {
  // A daemon answers for its own transports; an application has none.
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks != nullptr && hooks->getDaemonId != nullptr) return hooks->getDaemonId(transport, out);
  if (out != nullptr) *out = nullptr;
  return ZOXQM_INVALID_TRANSPORT;
}

zoxqm_status _zoxqmTransport_GetCommId(zoxqmTransport transport, zoxqm_u16* out) {
  // Only a daemon knows the commIds its connections were given.
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks != nullptr && hooks->getCommId != nullptr) return hooks->getCommId(transport, out);
  if (out != nullptr) *out = 0;
  return ZOXQM_OK;
}

}  // extern "C"
