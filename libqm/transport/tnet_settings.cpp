// The settings of a network transport that concern its daemon link: the
// texts it was made with, what the init message reports, the "S" messages
// that tell a running daemon about a change, the link stream's backlog
// settings and the batching calls.
//
// A setting is kept in the connection record first, so the next init
// message (after a reconnect) carries it; it is sent at once only to a
// daemon whose version knows it. Sends go out after the transport's lock is
// released.
#include <cstdlib>
#include <cstring>

#include "libqm/trace.h"
#include "libqm/transport/send_gate.hpp"
#include "libqm/transport/tnet.h"
#include "libqm/transport/transport.hpp"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using zoxqm::transport::TransportRef;

const char* OrNull(const char* s) { return s != nullptr ? s : "<NULL>"; }
const char* TrueFalse(zoxqm_bool b) { return b ? "true" : "false"; }

// Resolves a network transport with its record, locked. 2 for a bad id;
// `otherKind` for another kind or a network transport without record.
zoxqm_status Network(zoxqmTransport id, zoxqm_status otherKind, TransportRef* out) {
  TransportRef t(id, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  if (t->type != ZOXQM_TRANSPORT_NETWORK || t->connection == nullptr) return otherKind;
  *out = std::move(t);
  return ZOXQM_OK;
}

// Builds an "S" message; `add` puts the value in as "data".
template <typename Add>
zoxqmMsg Setting(const char* control, Add add) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  if (zoxqmMsg_AddStringEx(m, "mtype", "S", 0) != ZOXQM_OK ||
      zoxqmMsg_AddStringEx(m, "control", control, 0) != ZOXQM_OK || add(m) != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

// Unlocks the transport and sends the setting when there is one.
// A daemon that is not connected learns it from the next init message.
zoxqm_status Finish(TransportRef& t, zoxqmMsg setting, bool wanted) {
  t.unlock();
  zoxqm_status s = ZOXQM_OK;
  if (wanted && setting == nullptr) s = ZOXQM_NO_MEMORY;
  if (setting != nullptr) {
    const zoxqm_status sent = _zoxqmNetwork_Send(t.get(), setting);
    if (sent == ZOXQM_NO_MEMORY) s = sent;
    zoxqmMsg_Destroy(setting);
  }
  return s;
}

// One of the texts a network transport keeps; `call` names it in the trace.
zoxqm_status GetText(const char* call, zoxqmTransport id, const char** out, zoxqm_status otherKind,
                     char* __zoxqmNetwork::*field) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "%s(%u, %p)", call, id, static_cast<void*>(out));
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  TransportRef t;
  const zoxqm_status s = Network(id, otherKind, &t);
  if (s != ZOXQM_OK) return s;
  *out = t->connection->*field;
  return ZOXQM_OK;
}

// Keeps a copy of a text setting and tells daemons above major version 5
// with the "S" control `control`.
zoxqm_status SetText(zoxqmTransport id, const char* text, char* __zoxqmNetwork::*field,
                     const char* control) {
  TransportRef t;
  const zoxqm_status s = Network(id, ZOXQM_NOT_PERMITTED, &t);
  if (s != ZOXQM_OK) return s;
  _zoxqmNetwork net = t->connection;
  char* copy = strdup(text);
  if (copy == nullptr) return Finish(t, nullptr, true);
  free(net->*field);
  net->*field = copy;
  const bool send = _zoxqmNetwork_Above5(net);
  zoxqmMsg m =
      send ? Setting(control, [&](zoxqmMsg x) { return zoxqmMsg_AddStringEx(x, "data", copy, 0); })
           : nullptr;
  return Finish(t, m, send);
}

// A switch that daemons of 8.0.2 or later know: applied and sent as the
// "S" control `control` to them, left alone for older ones.
template <typename Apply>
zoxqm_status SetSwitch(zoxqmTransport id, zoxqm_bool on, const char* control, Apply apply) {
  TransportRef t;
  const zoxqm_status s = Network(id, ZOXQM_NOT_PERMITTED, &t);
  if (s != ZOXQM_OK) return s;
  const bool send = _zoxqmNetwork_AtLeast802(t->connection);
  zoxqmMsg m = nullptr;
  if (send) {
    {
      const zoxqm::transport::WriteSection change(t.get());  // sends read the switches unlocked
      apply(t.get());
    }
    m = Setting(control, [&](zoxqmMsg x) { return zoxqmMsg_AddBoolEx(x, "data", on, 0); });
  }
  return Finish(t, m, send);
}

// Runs fn on a connection record under its lock (the transport's released
// first).
template <typename Fn>
zoxqm_status UnderRecordLock(_zoxqmNetwork net, Fn fn) {
  _zoxqmMutex_Lock(net->lock);
  const zoxqm_status s = fn(net);
  _zoxqmMutex_Unlock(net->lock);
  return s;
}

// Runs fn on the connection record of a network transport: 27 other kinds.
template <typename Fn>
zoxqm_status OnRecord(zoxqmTransport id, Fn fn) {
  TransportRef t;
  const zoxqm_status s = Network(id, ZOXQM_NOT_PERMITTED, &t);
  if (s != ZOXQM_OK) return s;
  t.unlock();
  return UnderRecordLock(t->connection, fn);
}

// fn on the link stream of a record: 21 without link.
template <typename Fn>
auto LinkOf(Fn fn) {
  return [fn](_zoxqmNetwork net) {
    return net->daemonLink != nullptr ? fn(net->daemonLink) : ZOXQM_DAEMON_NOT_CONNECTED;
  };
}

// Runs fn on the link stream of a network transport: 27 other kinds, 21
// without link.
template <typename Fn>
zoxqm_status OnLink(zoxqmTransport id, Fn fn) {
  return OnRecord(id, LinkOf(fn));
}

// The same for the library's own callers, which hold the record already: 21
// without record or link.
template <typename Fn>
zoxqm_status OnOwnLink(_zoxqmTransport t, Fn fn) {
  if (t == nullptr || t->connection == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  return UnderRecordLock(t->connection, LinkOf(fn));
}

}  // namespace

extern "C" {

zoxqm_bool _zoxqmNetwork_Above5(const __zoxqmNetwork* n) {
  return n->daemonVersionMajor > 5 ? ZOXQM_TRUE : ZOXQM_FALSE;
}
zoxqm_bool _zoxqmNetwork_AtLeast802(const __zoxqmNetwork* n) {
  const bool yes =
      n->daemonVersionMajor > 8 ||
      (n->daemonVersionMajor == 8 && (n->daemonVersionMinor > 0 || n->daemonVersionUpdate > 1));
  return yes ? ZOXQM_TRUE : ZOXQM_FALSE;
}
zoxqm_bool _zoxqmNetwork_AtLeast82(const __zoxqmNetwork* n) {
  const bool yes =
      n->daemonVersionMajor > 8 || (n->daemonVersionMajor == 8 && n->daemonVersionMinor > 1);
  return yes ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_status zoxqmTransport_GetService(zoxqmTransport transport, const char** out) {
  return GetText("zoxqmTransport_GetService", transport, out, ZOXQM_INVALID_TRANSPORT,
                 &__zoxqmNetwork::serviceName);
}
zoxqm_status zoxqmTransport_GetNetwork(zoxqmTransport transport, const char** out) {
  return GetText("zoxqmTransport_GetNetwork", transport, out, ZOXQM_INVALID_TRANSPORT,
                 &__zoxqmNetwork::networkName);
}
zoxqm_status zoxqmTransport_GetDaemon(zoxqmTransport transport, const char** out) {
  return GetText("zoxqmTransport_GetDaemon", transport, out, ZOXQM_INVALID_TRANSPORT,
                 &__zoxqmNetwork::daemonName);
}
zoxqm_status zoxqmTransport_GetDescription(zoxqmTransport transport, const char** out) {
  return GetText("zoxqmTransport_GetDescription", transport, out, ZOXQM_NOT_PERMITTED,
                 &__zoxqmNetwork::description);
}

zoxqm_status zoxqmTransport_SetDescription(zoxqmTransport transport, const char* description) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SetDescription(%u, \"%s\")", transport,
                    OrNull(description));
  return SetText(transport, description != nullptr ? description : "", &__zoxqmNetwork::description,
                 "D");
}

zoxqm_status zoxqmTransport_SetHttpSpec(zoxqmTransport transport, const char* spec) {
  if (spec == nullptr) return ZOXQM_INVALID_ARG;
  return SetText(transport, spec, &__zoxqmNetwork::httpSpec, "H");
}

zoxqm_status _zoxqmTransport_SetHiddenSubscriptions(zoxqmTransport transport, zoxqm_bool on) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SetHidden(%u, \"%s\")", transport,
                    TrueFalse(on));
  return SetSwitch(transport, on, "C", [on](_zoxqmTransport t) {
    const zoxqm_u8 v = on ? 1 : 0;
    t->suppressQMSubjSendVerify = v;
    t->allowWildcardedInboxes = v;
    t->connection->hidden = on ? ZOXQM_TRUE : ZOXQM_FALSE;
  });
}

zoxqm_status zoxqmTransport_SetHidden(zoxqmTransport transport, zoxqm_bool on) {
  return _zoxqmTransport_SetHiddenSubscriptions(transport, on);
}

zoxqm_status zoxqmTransport_SetEcho(zoxqmTransport transport, zoxqm_bool on) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SetEcho(%u, \"%s\")", transport,
                    TrueFalse(on));
  return SetSwitch(transport, on, "E", [on](_zoxqmTransport t) {
    t->connection->echo = on ? ZOXQM_TRUE : ZOXQM_FALSE;
  });
}

zoxqm_status zoxqmTransport_RequestReliability(zoxqmTransport transport, zoxqm_f64 seconds) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_RequestReliability(%u, %f)", transport,
                    seconds);
  if (!(seconds > 0)) return ZOXQM_INVALID_ARG;
  TransportRef t;
  const zoxqm_status s = Network(transport, ZOXQM_NOT_PERMITTED, &t);
  if (s != ZOXQM_OK) return s;
  const bool send = _zoxqmNetwork_AtLeast82(t->connection);
  zoxqmMsg m = nullptr;
  if (send) {
    t->connection->reliability = seconds;
    m = Setting("R", [&](zoxqmMsg x) { return zoxqmMsg_AddF64Ex(x, "data", seconds, 0); });
  }
  return Finish(t, m, send);
}

// The window is the record's, also without link: each link stream of the
// transport gets it (tnet.cpp), so it outlives a reconnect.
zoxqm_status zoxqmTransport_SetSendingWaitLimit(zoxqmTransport transport, zoxqm_u32 bytes) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SetSendingWaitLimit(%u, %u)", transport,
                    bytes);
  return OnRecord(transport, [&](_zoxqmNetwork net) {
    net->sendingWaitLimit = bytes;
    if (_zoxqmIPQ q = net->daemonLink) {
      _zoxqmMutex_Lock(&q->lock);
      q->pending.window_size = bytes;
      _zoxqmMutex_Unlock(&q->lock);
    }
    return ZOXQM_OK;
  });
}

zoxqm_status zoxqmTransport_GetSendingWaitLimit(zoxqmTransport transport, zoxqm_u32* bytes) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_GetSendingWaitLimit(%u, %p)", transport,
                    static_cast<void*>(bytes));
  if (bytes == nullptr) return ZOXQM_INVALID_ARG;
  return OnRecord(transport, [&](_zoxqmNetwork net) {
    *bytes = net->sendingWaitLimit;
    return ZOXQM_OK;
  });
}

zoxqm_status zoxqmTransport_SetBlockingOnExcessiveBacklog(zoxqmTransport transport, zoxqm_bool on) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SetBlockingOnExcessiveBacklog(%u, \"%s\")",
                    transport, TrueFalse(on));
  return OnRecord(transport, [&](_zoxqmNetwork net) {
    // An in-process link has no stream whose backlog could block anyone.
    if (net->inDaemon) return ZOXQM_OK;
    if (net->daemonLink == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
    const zoxqm_status s = _zoxqmIPQ_SetBlockingOnExcessiveBacklog(net->daemonLink, on);
    // Kept for the streams of later reconnects too.
    if (s == ZOXQM_OK) net->blockOnBacklog = on ? ZOXQM_TRUE : ZOXQM_FALSE;
    return s;
  });
}

zoxqm_status _zoxqmTransport_GetSourceId(zoxqmTransport transport, zoxqm_ipaddr32* out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  const TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  zoxqm_status s = ZOXQM_OK;
  if (t->type == ZOXQM_TRANSPORT_NETWORK) {
    if (t->connection == nullptr)
      s = ZOXQM_INVALID_TRANSPORT;
    else
      *out = t->connection->ipAddress;
  }
  return s;
}

zoxqm_status _zoxqmTransport_GetGob(zoxqmTransport transport, char** out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  const TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  zoxqm_status s = ZOXQM_OK;
  if (t->type == ZOXQM_TRANSPORT_NETWORK) {
    if (t->connection == nullptr) {
      s = ZOXQM_INVALID_TRANSPORT;
    } else {
      *out = strdup(t->connection->gob != nullptr ? t->connection->gob : "");
      if (*out == nullptr) s = ZOXQM_NO_MEMORY;
    }
  }
  return s;
}

zoxqm_status zoxqmTransport_SetBatchMode(zoxqmTransport transport, zoxqm_u32 mode) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SetBatchMode(%u, %u)", transport, mode);
  return OnLink(transport, [&](_zoxqmIPQ q) { return _zoxqmIPQ_SetBatchMode(q, mode); });
}

zoxqm_status zoxqmTransport_Batch(zoxqmTransport transport) {
  const zoxqm_status s = OnLink(transport, [&](_zoxqmIPQ q) { return _zoxqmIPQ_Batch(q); });
  return s == ZOXQM_DAEMON_NOT_CONNECTED ? ZOXQM_OK : s;
}

zoxqm_status zoxqmTransport_FlushBatch(zoxqmTransport transport) {
  const zoxqm_status s = OnLink(transport, [&](_zoxqmIPQ q) { return _zoxqmIPQ_FlushBatch(q); });
  return s == ZOXQM_DAEMON_NOT_CONNECTED ? ZOXQM_OK : s;
}

zoxqm_status _zoxqmNetwork_SetBatchMode(_zoxqmTransport t, zoxqm_u32 mode) {
  return OnOwnLink(t, [&](_zoxqmIPQ q) { return _zoxqmIPQ_SetBatchMode(q, mode); });
}
zoxqm_status _zoxqmNetwork_Batch(_zoxqmTransport t) {
  return OnOwnLink(t, [&](_zoxqmIPQ q) { return _zoxqmIPQ_Batch(q); });
}
zoxqm_status _zoxqmNetwork_FlushBatch(_zoxqmTransport t) {
  return OnOwnLink(t, [&](_zoxqmIPQ q) { return _zoxqmIPQ_FlushBatch(q); });
}

}  // extern "C"
