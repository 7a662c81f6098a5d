// Sending: the check every outgoing message passes, routing by transport
// kind, vector sends, and request/reply over private queues.
//
// The caller keeps its message: a send holds its own reference for the
// call (the caller's serves a process send without hooks), and process
// delivery hands listeners shell copies over the same bytes (copy-on-write
// protects them from later changes by the sender).
// A thread's sends resolve the transport it used last without the id table
// and read the record without its lock, in a read section (send_gate.hpp);
// otherwise, and whenever send hooks run, the transport lock is held for
// the checks and given up around hooks, delivery and the daemon link.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/containers/pool.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/platform/sd_time.h"
#include "libqm/subject/subject.hpp"
#include "libqm/trace.h"
#include "libqm/transport/hooks.h"
#include "libqm/transport/send_gate.hpp"
#include "libqm/transport/transport.h"
#include "libqm/transport/transport.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"

namespace sj = zoxqm::subject;
using zoxqm::transport::TransportRef;

namespace {

bool IsSystemSubject(const zoxqm_u8* s) {
  if (sj::Count(s) < 1) return false;
  const sj::Token first = sj::First(s);
  return first.Chars() == 3 && memcmp(first.Text(), "_QM", 3) == 0;
}

// The checks of every message on every path; on success *out holds a
// reference the caller drops (the message itself, or a clean copy). With
// `borrow` the message itself comes without a reference of its own (the
// caller's serves for a send that is done with it on return) and
// *subject, when given, is its checked send subject.
zoxqm_status Prepare(_zoxqmTransport t, zoxqmMsg msg, zoxqmMsg* out, bool borrow = false,
                     const zoxqm_u8** subject = nullptr) {
  // A circuit carries only an envelope's send subject.
  if (t->type == ZOXQM_TRANSPORT_VC && (msg->data_off == 0 || msg->subj_off == 0))
    return ZOXQM_INVALID_SUBJECT;
  const zoxqm_u8* subj = nullptr;
  const zoxqm_status s = _zoxqmMsg_SendSubject(msg, &subj);
  if (s != ZOXQM_OK) return s;
  if (!t->suppressQMSubjSendVerify && IsSystemSubject(subj)) return ZOXQM_INVALID_SUBJECT;
  if (!_zoxqmMsg_EnvelopeCheck(msg)) {
    if (!borrow) _zoxqmMsg_Retain(msg);
    *out = msg;
    if (subject != nullptr) *subject = subj;
    return ZOXQM_OK;
  }
  // Envelope fields this library does not know must not travel on: send a
  // copy carrying only the subjects and the data. The copy is made from
  // the whole message, envelope included (a copy of the data alone would
  // have lost the subjects too).
  const void* bytes = nullptr;
  zoxqmMsg copy = nullptr;
  if (zoxqmMsg_GetAsEnvelopeBytes(msg, &bytes) != ZOXQM_OK ||
      zoxqmMsg_CreateFromBytes(&copy, bytes) != ZOXQM_OK)
    return ZOXQM_NO_MEMORY;
  if (_zoxqmMsg_ConvertEnvelopeToData(copy) != ZOXQM_OK ||
      _zoxqmMsg_ClearEnvelope(copy) != ZOXQM_OK) {
    zoxqmMsg_Destroy(copy);
    return ZOXQM_NO_MEMORY;
  }
  *out = copy;
  return ZOXQM_OK;
}

// One prepared message along the transport's route, transport unlocked.
zoxqm_status Route(_zoxqmTransport t, zoxqmMsg msg) {
  switch (t->type) {
    case ZOXQM_TRANSPORT_PROCESS:
      return _zoxqmProcess_Send(t, msg);
    case ZOXQM_TRANSPORT_NETWORK: {
      const _zoxqmNetworkOps* ops = _zoxqmTransport_NetworkOps();
      if (ops == nullptr || ops->send == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
      return ops->send(t, msg);
    }
    case ZOXQM_TRANSPORT_VC:
      return _zoxqmTransport_VcSend(t, msg);
    default:
      return ZOXQM_INVALID_TRANSPORT;
  }
}

// Transport locked: checks, send hooks. On success *out is the message to
// route (a reference the caller drops).
zoxqm_status PrepareAndHook(_zoxqmTransport t, zoxqmMsg msg, zoxqmMsg* out) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = Prepare(t, msg, &m);
  if (s != ZOXQM_OK) return s;
  if (t->sendHooks != nullptr && t->sendHooks->nU > 0) {
    s = zoxqmTransportHook_RunHooks(t, t->sendHooks, &m);
    if (s != ZOXQM_OK || m == nullptr) {
      if (m != nullptr) _zoxqmMsg_Release(m);
      return s != ZOXQM_OK ? s : ZOXQM_INVALID_MSG;
    }
  }
  *out = m;
  return ZOXQM_OK;
}

// A send on a record resolved without the id table, inside the read
// section c holds. False when it must take the locked way: send hooks are
// application code, which no read section runs. The process transport
// delivers with the section held until the listeners are found; a network
// transport takes a reference for the link, which may wait for room.
bool SendUnlocked(zoxqm::transport::CachedTransport& c, zoxqmMsg message, zoxqm_status* status) {
  _zoxqmTransport t = c.Get();
  if (t->sendHooks != nullptr && t->sendHooks->nU > 0) return false;
  // Process delivery copies what it hands on before it returns: the
  // caller's reference keeps the message for the call.
  const bool process = t->type == ZOXQM_TRANSPORT_PROCESS;
  zoxqmMsg m = nullptr;
  const zoxqm_u8* subj = nullptr;
  zoxqm_status s = Prepare(t, message, &m, process, &subj);
  const bool own = s == ZOXQM_OK && (!process || m != message);
  if (s == ZOXQM_OK && t->destroyPending) {
    if (own) _zoxqmMsg_Release(m);
    s = ZOXQM_INVALID_TRANSPORT;
  }
  if (s != ZOXQM_OK) {
    *status = s;
    return true;
  }
  if (process) {
    s = zoxqm::transport::ProcessSendInSection(t, m, c.Section(), m == message ? subj : nullptr);
  } else {
    _zoxqmObjectId_Retain(t);
    c.Section().Leave();
    s = Route(t, m);
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
  }
  if (own) _zoxqmMsg_Release(m);
  *status = s;
  return true;
}

struct ReplyState {
  zoxqmMsg reply = nullptr;
};

void OnReply(zoxqmEvent, zoxqmMsg m, void* closure) {
  auto* st = static_cast<ReplyState*>(closure);
  if (st->reply != nullptr) return;  // only the first reply counts
  if (zoxqmMsg_Detach(m) == ZOXQM_OK) st->reply = m;
}

zoxqmQueue QueueOf(void* p) { return static_cast<zoxqmQueue>(reinterpret_cast<uintptr_t>(p)); }

// Transport locked: a private queue for one request, pooled or new.
zoxqm_status TakeRequestQueue(_zoxqmTransport t, zoxqmQueue* out) {
  _zoxqmDpa pool = t->sendRequestQueues;
  while (pool->nU > 0) {
    const zoxqmQueue q = QueueOf(pool->a[pool->nU - 1]);
    _zoxqmDpa_Remove(pool, pool->a[pool->nU - 1]);
    zoxqm_u32 count = 0;
    if (zoxqmQueue_GetCount(q, &count) != ZOXQM_OK) continue;  // gone meanwhile
    // Firings left over from an earlier request (a late reply) belong to
    // a listener that no longer exists: dispatching drops them.
    for (zoxqm_u32 i = 0; i < count && zoxqmQueue_GetCount(q, &count) == ZOXQM_OK && count > 0; ++i)
      zoxqmQueue_TimedDispatch(q, 0);
    *out = q;
    return ZOXQM_OK;
  }
  return zoxqmQueue_Create(out);
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmTransport_SendSubject(zoxqmMsg msg, const zoxqm_u8** subject) {
  return _zoxqmMsg_SendSubject(msg, subject);
}

zoxqm_status zoxqmTransport_Send(zoxqmTransport transport, zoxqmMsg message) {
  if (ZOXQM_TRACING())
    _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_Send(%u, %p)", transport,
                      static_cast<void*>(message));
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  // Delivery takes and gives back pooled records and buffers on this
  // thread: without a cache of its own every one would take a pool lock.
  _zoxqmPool_EnsureThreadCache();
  {
    zoxqm::transport::CachedTransport c(transport);
    zoxqm_status s = ZOXQM_OK;
    if (c.Get() != nullptr && SendUnlocked(c, message, &s)) return s;
  }
  const zoxqm_u32 generation = zoxqm::transport::CachedTransport::Generation();
  TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  zoxqm::transport::CachedTransport::Remember(transport, t.get(), generation);
  zoxqmMsg m = nullptr;
  zoxqm_status s = PrepareAndHook(t.get(), message, &m);
  if (s != ZOXQM_OK) return s;
  // A transport destroyed while the hooks ran sends nothing, and says so.
  if (t->destroyPending || _zoxqmObjectId_IsInvalid(t.get())) {
    _zoxqmMsg_Release(m);
    return ZOXQM_INVALID_TRANSPORT;
  }
  t.unlock();
  s = Route(t.get(), m);
  _zoxqmMsg_Release(m);
  return s;
}

// Vector send over any message source: the process transport delivers each
// message at once; a network transport collects them for one batched write.
static zoxqm_status SendMany(zoxqmTransport transport, zoxqmMsg* msgs, zoxqm_u32 n) {
  TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  _zoxqmPool_EnsureThreadCache();
  const bool network = t->type == ZOXQM_TRANSPORT_NETWORK;
  _zoxqmDpa collected = network ? _zoxqmDpa_Create(n > 0 ? n : 1) : nullptr;
  zoxqm_status s = network && collected == nullptr ? ZOXQM_NO_MEMORY : ZOXQM_OK;
  for (zoxqm_u32 i = 0; s == ZOXQM_OK && i < n; ++i) {
    if (msgs[i] == nullptr) continue;
    if (!ZOXQMMSG_VALID(msgs[i])) {
      s = ZOXQM_INVALID_MSG;
      break;
    }
    zoxqmMsg m = nullptr;
    s = PrepareAndHook(t.get(), msgs[i], &m);
    if (s != ZOXQM_OK) break;
    if (t->destroyPending) {
      _zoxqmMsg_Release(m);
      s = ZOXQM_INVALID_TRANSPORT;
      break;
    }
    if (network) {
      if (!_zoxqmDpa_Add(collected, m)) {
        _zoxqmMsg_Release(m);
        s = ZOXQM_NO_MEMORY;
      }
      continue;
    }
    _zoxqmObjectId_Unlock(t.get());
    s = Route(t.get(), m);
    _zoxqmMsg_Release(m);
    _zoxqmObjectId_Lock(t.get());
  }
  t.unlock();
  if (collected != nullptr) {
    if (s == ZOXQM_OK && collected->nU > 0) {
      const _zoxqmNetworkOps* ops = _zoxqmTransport_NetworkOps();
      s = ops != nullptr && ops->sendDpa != nullptr ? ops->sendDpa(t.get(), collected)
                                                    : ZOXQM_DAEMON_NOT_CONNECTED;
    }
    for (zoxqm_u32 i = 0; i < collected->nU; ++i)
      _zoxqmMsg_Release(static_cast<zoxqmMsg>(collected->a[i]));
    _zoxqmDpa_Destroy(collected);
  }
  return s;
}

zoxqm_status zoxqmTransport_Sendv(zoxqmTransport transport, zoxqmMsg* messages, zoxqm_u32 count) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_Sendv(%u, %p, %u)", transport,
                    static_cast<void*>(messages), count);
  if (messages == nullptr) return ZOXQM_INVALID_ARG;
  return SendMany(transport, messages, count);
}

zoxqm_status _zoxqmTransport_SendProcessRun(zoxqmTransport transport, zoxqmMsg* messages,
                                            zoxqm_u32 count) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "_zoxqmTransport_SendProcessRun(%u, %p, %u)", transport,
                    static_cast<void*>(messages), count);
  if (messages == nullptr) return ZOXQM_INVALID_ARG;
  TransportRef t(transport, true);
  if (!t || t->type != ZOXQM_TRANSPORT_PROCESS) return ZOXQM_INVALID_TRANSPORT;
  _zoxqmPool_EnsureThreadCache();
  // Prepared under the transport's lock as one send would be; a run this
  // long is written in pieces, each matched and posted together.
  constexpr zoxqm_u32 kPiece = 64;
  zoxqmMsg prepared[kPiece];
  zoxqm_status last = ZOXQM_OK;
  for (zoxqm_u32 i = 0; i < count;) {
    zoxqm_u32 n = 0;
    for (; i < count && n < kPiece; ++i) {
      if (messages[i] == nullptr) continue;
      if (!ZOXQMMSG_VALID(messages[i])) {
        last = ZOXQM_INVALID_MSG;
        continue;
      }
      zoxqmMsg m = nullptr;
      const zoxqm_status s = PrepareAndHook(t.get(), messages[i], &m);
      if (s != ZOXQM_OK) {
        last = s;
        continue;
      }
      prepared[n++] = m;
    }
    if (t->destroyPending || _zoxqmObjectId_IsInvalid(t.get())) {
      // A transport destroyed while the hooks ran sends nothing more.
      for (zoxqm_u32 k = 0; k < n; ++k) _zoxqmMsg_Release(prepared[k]);
      return ZOXQM_INVALID_TRANSPORT;
    }
    _zoxqmObjectId_Unlock(t.get());
    const zoxqm_status s = _zoxqmProcess_SendRun(t.get(), prepared, n);
    for (zoxqm_u32 k = 0; k < n; ++k) _zoxqmMsg_Release(prepared[k]);
    _zoxqmObjectId_Lock(t.get());
    if (s != ZOXQM_OK) last = s;
  }
  return last;
}

zoxqm_status _zoxqmTransport_SendDpa(zoxqmTransport transport, _zoxqmDpa msgs) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_Sendv(%u, %p)", transport,
                    static_cast<void*>(msgs));
  if (msgs == nullptr) return ZOXQM_INVALID_ARG;
  return SendMany(transport, reinterpret_cast<zoxqmMsg*>(msgs->a), msgs->nU);
}

zoxqm_status zoxqmTransport_SendRequest(zoxqmTransport transport, zoxqmMsg message, zoxqmMsg* reply,
                                        zoxqm_f64 timeout) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SendRequest(%u, %p, %p, %f)", transport,
                    static_cast<void*>(message), static_cast<void*>(reply), timeout);
  if (reply == nullptr) return ZOXQM_INVALID_ARG;
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  if (t->destroyPending || (t->type == ZOXQM_TRANSPORT_NETWORK && t->connection == nullptr))
    return ZOXQM_INVALID_TRANSPORT;
  zoxqmQueue q = 0;
  zoxqm_status s = TakeRequestQueue(t.get(), &q);
  if (s != ZOXQM_OK) return s;
  ReplyState state;
  zoxqmEvent listener = 0;
  char inbox[ZOXQM_INBOX_PREFIX_SIZE + 24];
  s = _zoxqmTransport_AddInboxListener(t.get(), q, OnReply, &state, &listener, inbox, sizeof inbox);
  if (s == ZOXQM_OK &&
      _zoxqmU32Hash_Set(t->inUseSendRequestQueues, q,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(q))) != ZOXQM_OK)
    s = ZOXQM_NO_MEMORY;
  t.unlock();

  if (s == ZOXQM_OK) s = zoxqmMsg_SetReplySubject(message, inbox);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(transport, message);
  if (s == ZOXQM_OK) {
    // One deadline for the whole wait: every round gets what is left.
    zoxqm_f64 now = 0;
    _zoxqm_GetMonotonicTime(&now);
    const zoxqm_f64 deadline = now + timeout;
    while (state.reply == nullptr) {
      zoxqm_f64 wait = -1;
      if (timeout >= 0) {
        _zoxqm_GetMonotonicTime(&now);
        wait = deadline - now;
        if (wait <= 0) {
          s = ZOXQM_TIMEOUT;
          break;
        }
      }
      const zoxqm_status ds = zoxqmQueue_TimedDispatch(q, wait);
      if (ds != ZOXQM_OK && state.reply == nullptr) {
        s = ds == ZOXQM_TIMEOUT ? ZOXQM_TIMEOUT : ZOXQM_INVALID_TRANSPORT;
        break;
      }
    }
  }

  // The listener goes first, so nothing more arrives for this request.
  if (listener != 0) zoxqmEvent_Destroy(listener);
  _zoxqmObjectId_Lock(t.get());
  _zoxqmU32Hash_Remove(t->inUseSendRequestQueues, q, nullptr);
  const bool keep =
      !t->destroyPending && t->sendRequestQueues->nU < ZOXQM_MAX_POOLED_REQUEST_QUEUES &&
      _zoxqmDpa_Add(t->sendRequestQueues, reinterpret_cast<void*>(static_cast<uintptr_t>(q)));
  _zoxqmObjectId_Unlock(t.get());
  t.reset();
  if (!keep) zoxqmQueue_Destroy(q);
  if (s == ZOXQM_OK && state.reply != nullptr) {
    *reply = state.reply;
    return ZOXQM_OK;
  }
  if (state.reply != nullptr) zoxqmMsg_Destroy(state.reply);
  return s;
}

zoxqm_status zoxqmTransport_SendReply(zoxqmTransport transport, zoxqmMsg reply, zoxqmMsg request) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_SendReply(%u, %p, %p)", transport,
                    static_cast<void*>(reply), static_cast<void*>(request));
  if (!ZOXQMMSG_VALID(reply) || !ZOXQMMSG_VALID(request)) return ZOXQM_INVALID_MSG;
  if (_zoxqmObjectId_Verify(transport, ZOXQM_OBJ_TRANSPORT) != ZOXQM_OK)
    return ZOXQM_INVALID_TRANSPORT;
  const char* to = nullptr;
  if (zoxqmMsg_GetReplySubject(request, &to) == ZOXQM_OK && to != nullptr) {
    const zoxqm_status s = zoxqmMsg_SetSendSubject(reply, to);
    if (s != ZOXQM_OK) return s;
  }
  return zoxqmTransport_Send(transport, reply);
}

}  // extern "C"
