// The scheduler's assignment engine (see dq_scheduler.hpp).
#include "libqmcm/dq/dq_scheduler.hpp"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "libqm/msg/msg.h"
#include "libqm/trace.h"

namespace {

// Free slots are counted in an i32 (-1 marks a worker being destroyed): a
// capacity beyond it counts as the largest count.
zoxqm_i32 slots(zoxqm_u32 n) {
  return n > static_cast<zoxqm_u32>(INT32_MAX) ? INT32_MAX : static_cast<zoxqm_i32>(n);
}

// The list is in ascending weight and a worker's weight changes only while
// it is out of it: the search starts among its equals (a thousand ready
// workers are otherwise walked for every assignment and report).
void removeReady(_zoxqmcmqScheduler s, _zoxqmcmqMember m) {
  auto it = std::lower_bound(s->readyQ.begin(), s->readyQ.end(), m->weight,
                             [](_zoxqmcmqMember a, zoxqm_u32 w) { return a->weight < w; });
  while (it != s->readyQ.end() && (*it)->weight == m->weight && *it != m) ++it;
  if (it == s->readyQ.end() || *it != m) it = std::find(s->readyQ.begin(), s->readyQ.end(), m);
  if (it != s->readyQ.end()) s->readyQ.erase(it);
}

// Before the first of equal weight: ascending weight, newcomers first.
void insertReady(_zoxqmcmqScheduler s, _zoxqmcmqMember m) {
  auto it = std::lower_bound(s->readyQ.begin(), s->readyQ.end(), m->weight,
                             [](_zoxqmcmqMember a, zoxqm_u32 w) { return a->weight < w; });
  s->readyQ.insert(it, m);
}

struct SubsUpdate {
  _zoxqmcmqMember m;
};

void applySub(const zoxqm_u8* subject, zoxqm_u8 value, void* closure) {
  _zoxqmcmqMember m = static_cast<SubsUpdate*>(closure)->m;
  switch (value) {
    case ZOXQMCMQ_SUB_CREATED:
      (void)_zoxqmSublist_Insert(m->subs, subject, m);
      break;
    case ZOXQMCMQ_SUB_DESTROYED:
      (void)_zoxqmSublist_Remove(m->subs, subject, m);
      break;
    default:
      if (_zoxqmSublist_GetLiteral(m->subs, subject) == nullptr)
        (void)_zoxqmSublist_Insert(m->subs, subject, m);
      break;
  }
}

void applySubs(_zoxqmcmqMember m, zoxqmMsg subs) {
  SubsUpdate u{m};
  (void)_zoxqmcmq_ForEachSub(subs, applySub, &u);
}

bool listens(_zoxqmcmqMember m, const zoxqm_u8* subject) {
  _zoxqmDpa hit = _zoxqmSublist_Get(m->subs, subject);
  return hit != nullptr && hit->nU > 0;
}

bool byteLimitReached(_zoxqmcmqScheduler s, zoxqm_u32 size) {
  return s->byteLimitSet != 0 && s->waitMaxBytes > 0 &&
         s->waitMaxBytes < size + s->waitCurrentBytes;
}

bool msgLimitReached(_zoxqmcmqScheduler s) {
  return s->msgLimitSet != 0 && s->waitMaxMessages > 0 && s->waitMaxMessages < s->wait.size() + 1;
}

// Below every limit that is set: room for more.
bool belowLimits(_zoxqmcmqScheduler s) {
  if (s->byteLimitSet != 0 && s->waitMaxBytes > 0 && s->waitCurrentBytes >= s->waitMaxBytes)
    return false;
  if (s->msgLimitSet != 0 && s->waitMaxMessages > 0 && s->wait.size() >= s->waitMaxMessages)
    return false;
  return true;
}

// The caller's message is its own to destroy: the queue holds its bytes.
zoxqm_status queue(_zoxqmcmqScheduler s, zoxqmMsg msg, zoxqm_u32 size,
                   const _zoxqmcmqTaskFields& t) {
  _zoxqmcmqWaitEntry e;
  if (_zoxqmMsg_Hold(msg, &e.held) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  e.size = size;
  e.certified = t.seqno != 0 && t.publisher[0] != '\0';
  s->wait.push_back(e);
  s->waitCurrentBytes += size;
  ++s->blockedGreenRoom;
  return ZOXQM_OK;
}

zoxqm_status refuse(_zoxqmcmqScheduler s, const _zoxqmcmqTaskFields& t) {
  char text[ZOXQMCMQ_SUBJECT_BUF + 1] = "";
  if (t.hasSubject) (void)_zoxqmSubject_ToString(text, sizeof text, t.subject);
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Task backlog limit reached: refused dqsn=%u", t.dqsn);
  s->io->overflow({text, t.publisher, t.seqno, 0});
  return ZOXQM_INSUFFICIENT_BUFFER;
}

// A new message no worker takes now: queued, or refused at a limit.
zoxqm_status queueOrRefuse(_zoxqmcmqScheduler s, zoxqmMsg msg, zoxqm_u32 size, bool atLimit,
                           const _zoxqmcmqTaskFields& t) {
  if (atLimit) return refuse(s, t);
  return queue(s, msg, size, t);
}

}  // namespace

__zoxqmcmqScheduler::~__zoxqmcmqScheduler() { _zoxqmcmqScheduler_ClearActive(this); }

zoxqm_status _zoxqmcmqScheduler_SetByteLimit(_zoxqmcmqScheduler s, zoxqm_u32 bytes) {
  if (s->limitsSet != 0 || s->byteLimitSet != 0) return ZOXQM_NOT_PERMITTED;
  s->waitMaxBytes = bytes;
  s->byteLimitSet = 1;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmcmqScheduler_SetMessageLimit(_zoxqmcmqScheduler s, zoxqm_u32 messages) {
  if (s->limitsSet != 0 || s->msgLimitSet != 0) return ZOXQM_NOT_PERMITTED;
  s->waitMaxMessages = messages;
  s->msgLimitSet = 1;
  return ZOXQM_OK;
}

void _zoxqmcmqScheduler_UpdateMember(_zoxqmcmqMember m, zoxqm_u32 tasks, zoxqm_u32 weight) {
  _zoxqmcmqScheduler s = m->sched;
  if (tasks > m->maxTasks) {
    // Cut to the capacity, weight and place kept; but a worker that had no
    // free slot enters the ready list, or it would never be given a task
    // again.
    const bool wasReady = m->tasks > 0;
    m->tasks = slots(m->maxTasks);
    if (!wasReady && m->tasks > 0) insertReady(s, m);
    if (wasReady && m->tasks <= 0) removeReady(s, m);
    return;
  }
  if (m->tasks > 0) removeReady(s, m);
  m->weight = weight;
  m->tasks = slots(tasks);
  if (m->tasks > 0) insertReady(s, m);
}

_zoxqmcmqMember _zoxqmcmqScheduler_Status(_zoxqmcmqScheduler s, const _zoxqmcmqWorkerStatus& st) {
  if (st.key == nullptr || st.leaving) return nullptr;
  auto found = s->members.find(st.key);
  if (found == s->members.end()) {
    auto made = std::make_unique<__zoxqmcmqMember>();
    made->sched = s;
    made->name = st.key;
    made->subs = _zoxqmSublist_Create();
    if (made->subs == nullptr) return nullptr;
    made->maxTasks = st.max;
    made->weight = st.weight;
    _zoxqmcmqMember m = made.get();
    s->members.emplace(m->name, std::move(made));
    s->io->watch(m->name.c_str());
    applySubs(m, st.subs);
    _zoxqmcmqScheduler_UpdateMember(m, st.max, st.weight);
    _zoxqmcmqScheduler_FlushMsgs(s);
    return m;
  }
  _zoxqmcmqMember m = found->second.get();
  if (st.max != m->maxTasks) {
    const zoxqm_i64 now = static_cast<zoxqm_i64>(m->tasks) + st.max - m->maxTasks;
    m->maxTasks = st.max;
    applySubs(m, st.subs);
    _zoxqmcmqScheduler_UpdateMember(m, now > 0 ? static_cast<zoxqm_u32>(now) : 0, st.weight);
    _zoxqmcmqScheduler_FlushMsgs(s);
    return m;
  }
  applySubs(m, st.subs);
  if (st.weight != m->weight) {
    _zoxqmcmqScheduler_UpdateMember(m, m->tasks > 0 ? static_cast<zoxqm_u32>(m->tasks) : 0,
                                    st.weight);
    _zoxqmcmqScheduler_FlushMsgs(s);
  } else if (m->tasks > 0) {
    _zoxqmcmqScheduler_FlushMsgs(s);
  } else if (!m->lonely) {
    m->lonely = true;
  } else if (st.hasTasks && slots(st.tasks) != m->tasks) {
    // Twice without a free slot and nothing sent meanwhile: the worker's
    // own count is believed (a completion report may have been lost).
    _zoxqmcmqScheduler_UpdateMember(m, st.tasks, st.weight);
    _zoxqmcmqScheduler_FlushMsgs(s);
  }
  return m;
}

void _zoxqmcmqScheduler_RemoveMember(_zoxqmcmqScheduler s, const char* name) {
  if (name == nullptr) return;
  auto found = s->members.find(name);
  if (found == s->members.end()) return;
  _zoxqmcmqMember m = found->second.get();
  removeReady(s, m);
  m->tasks = -1;
  s->io->unwatch(m->name.c_str());
  s->members.erase(found);
}

zoxqm_status _zoxqmcmqScheduler_AssignMsg(_zoxqmcmqScheduler s, zoxqmMsg msg, bool flushing,
                                          zoxqm_u32 size, const _zoxqmcmqTaskFields* read) {
  if (s == nullptr || msg == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmcmqTaskFields own;
  if (read == nullptr) _zoxqmcmq_ReadTask(msg, &own);
  const _zoxqmcmqTaskFields& t = read != nullptr ? *read : own;
  // A new message's size counts only against a byte limit or in the wait
  // queue: measured when one of them needs it.
  bool sized = flushing;
  auto measured = [&] {
    if (!sized) sized = zoxqmMsg_GetByteSize(msg, &size) == ZOXQM_OK;
    return sized;
  };
  if (s->byteLimitSet != 0 && !measured()) return ZOXQM_INVALID_ARG;
  const bool atLimit = byteLimitReached(s, size) || msgLimitReached(s);
  auto waitOrRefuse = [&] {
    return measured() ? queueOrRefuse(s, msg, size, atLimit, t) : ZOXQM_INVALID_ARG;
  };
  if (flushing && s->readyQ.empty()) return ZOXQM_INVALID_ARG;
  if (!flushing) {
    if (s->io->destroying()) {
      // Nobody will assign it any more: kept while there is room.
      if (atLimit) {
        (void)refuse(s, t);
        return ZOXQM_OK;
      }
      return measured() ? queue(s, msg, size, t) : ZOXQM_INVALID_ARG;
    }
    if (s->readyQ.empty()) return waitOrRefuse();
  }
  if (!t.hasSubject) return ZOXQM_INVALID_MSG;
  _zoxqmcmqMember m = nullptr;
  for (auto it = s->readyQ.rbegin(); it != s->readyQ.rend(); ++it) {
    if (listens(*it, t.subject)) {
      m = *it;
      break;
    }
  }
  if (m == nullptr) return flushing ? ZOXQM_NOT_PERMITTED : waitOrRefuse();
  // Only a certified message carries its publisher's acknowledged number.
  const bool certified = t.seqno != 0 && t.publisher[0] != '\0';
  const zoxqm_u64 seqh = certified ? s->io->ackedSeqno(t.subject, t.publisher) : zoxqm_u64{0};
  zoxqm_status st = _zoxqmcmq_AddressTask(msg, m->name.c_str(), seqh);
  m->lonely = false;
  if (st == ZOXQM_OK && flushing && s->batching) {
    // A waiting message: its wait entry goes once this returns, the
    // batch keeps a reference of its own until the write.
    _zoxqmMsg_Retain(msg);
    s->batch.push_back(msg);
  } else if (st == ZOXQM_OK) {
    st = s->io->sendTask(msg);
  }
  if (st != ZOXQM_OK) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Could not send dqsn=%u to _INBOX.%s: %s", t.dqsn, m->name.c_str(),
                zoxqmStatus_GetText(st));
    return flushing ? st : waitOrRefuse();
  }
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Assigned message dqsn=%u to member _INBOX.%s", t.dqsn,
              m->name.c_str());
  // Out of the ready list and back in before its equals while it has a
  // free slot: equal workers take turns.
  _zoxqmcmqScheduler_UpdateMember(m, static_cast<zoxqm_u32>(m->tasks - 1), m->weight);
  if (certified) {
    _zoxqmcmqMemberTask task;
    task.sub.assign(reinterpret_cast<const char*>(t.subject),
                    (static_cast<size_t>(t.subject[0]) << 8) | t.subject[1]);
    task.seq = t.seqno;
    task.pub = t.publisher;
    task.completeTime = s->completeTime;
    auto at = std::find_if(m->active.begin(), m->active.end(),
                           [&](const _zoxqmcmqMemberTask& a) { return a.seq < task.seq; });
    m->active.insert(at, std::move(task));
    s->io->taken(t.subject, t.publisher, msg);
  }
  return ZOXQM_OK;
}

void _zoxqmcmqScheduler_FlushMsgs(_zoxqmcmqScheduler s) {
  const zoxqm_u32 blocked = s->blockedGreenRoom;
  bool room = false;
  while (!s->wait.empty() && !s->readyQ.empty()) {
    _zoxqmcmqWaitEntry& head = s->wait.front();
    // The entry's reference on the bytes passes to the record: with
    // nothing else holding them, addressing edits them where they are.
    zoxqmMsg msg = nullptr;
    if (_zoxqmMsg_FromHeld(&msg, &head.held) != ZOXQM_OK) break;
    _zoxqmMsg_DisableDestroy(msg);
    if (_zoxqmcmqScheduler_AssignMsg(s, msg, true, head.size) != ZOXQM_OK) {
      // It waits on, as the attempt left it (a valid record is always held).
      (void)_zoxqmMsg_Hold(msg, &head.held);
      _zoxqmMsg_Release(msg);
      break;
    }
    s->waitCurrentBytes -= head.size;
    s->wait.pop_front();
    _zoxqmMsg_Release(msg);
    if (!room) room = belowLimits(s);
  }
  if (blocked > 0 && room) {
    s->io->unblocked();
    s->blockedGreenRoom = 0;
  }
}

void _zoxqmcmqScheduler_BeginBatch(_zoxqmcmqScheduler s) { s->batching = true; }

namespace {

// A task of a batch that was not written: back at the head of the wait
// queue (the batch's reference goes to the entry), its worker's slot and
// task record undone.
void unsent(_zoxqmcmqScheduler s, zoxqmMsg msg) {
  const char* to = nullptr;
  _zoxqmcmqTaskFields t;
  _zoxqmcmq_ReadTask(msg, &t);
  if (zoxqmMsg_GetSendSubject(msg, &to) == ZOXQM_OK && to != nullptr &&
      strncmp(to, "_INBOX.", 7) == 0) {
    auto found = s->members.find(to + 7);
    if (found != s->members.end() && found->second->tasks >= 0) {
      _zoxqmcmqMember m = found->second.get();
      if (t.hasSubject && t.seqno != 0 && t.publisher[0] != '\0') {
        const std::string sub(reinterpret_cast<const char*>(t.subject),
                              (static_cast<size_t>(t.subject[0]) << 8) | t.subject[1]);
        auto task =
            std::find_if(m->active.begin(), m->active.end(), [&](const _zoxqmcmqMemberTask& a) {
              return a.seq == t.seqno && a.sub == sub && a.pub == t.publisher;
            });
        if (task != m->active.end()) m->active.erase(task);
      }
      _zoxqmcmqScheduler_UpdateMember(m, static_cast<zoxqm_u32>(m->tasks) + 1, m->weight);
    }
  }
  if (_zoxqmcmqScheduler_WaitAtHead(s, msg) != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Unsent dqsn=%u dropped: out of memory", t.dqsn);
  _zoxqmMsg_Release(msg);  // the batch's
}

}  // namespace

void _zoxqmcmqScheduler_EndBatch(_zoxqmcmqScheduler s) {
  s->batching = false;
  if (s->batch.empty()) return;
  std::vector<zoxqmMsg> batch;
  batch.swap(s->batch);
  const zoxqm_u32 n = static_cast<zoxqm_u32>(batch.size());
  const zoxqm_u32 sent = std::min(s->io->sendTasks(batch.data(), n), n);
  for (zoxqm_u32 i = 0; i < sent; ++i) _zoxqmMsg_Release(batch[i]);
  if (sent == n) return;
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Could not send %u of %u assigned tasks: they wait again", n - sent,
              n);
  for (zoxqm_u32 i = n; i > sent; --i) unsent(s, batch[i - 1]);
}

void _zoxqmcmqScheduler_ClearActive(_zoxqmcmqScheduler s) {
  for (_zoxqmcmqWaitEntry& e : s->wait) _zoxqmMsg_ReleaseHeld(&e.held);
  s->wait.clear();
  // The publishers send what is not acknowledged again to whoever is
  // active next; what workers accepted stays known.
  for (auto it = s->pubMaps.begin(); it != s->pubMaps.end();) {
    for (auto& [seq, held] : it->second.msgMap) _zoxqmMsg_ReleaseHeld(&held);
    it->second.msgMap.clear();
    it = it->second.accMap.empty() ? s->pubMaps.erase(it) : std::next(it);
  }
  s->waitCurrentBytes = 0;
  s->blockedGreenRoom = 0;
}

zoxqm_status _zoxqmcmqScheduler_WaitingMsg(const _zoxqmcmqWaitEntry& e, zoxqmMsg* msg) {
  _zoxqmMsgHeld own;
  _zoxqmMsg_CopyHeld(&own, &e.held);
  const zoxqm_status st = _zoxqmMsg_FromHeld(msg, &own);
  if (st != ZOXQM_OK) {
    _zoxqmMsg_ReleaseHeld(&own);
    return st;
  }
  _zoxqmMsg_DisableDestroy(*msg);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmcmqScheduler_WaitAtHead(_zoxqmcmqScheduler s, zoxqmMsg msg) {
  _zoxqmcmqWaitEntry e;
  if (zoxqmMsg_GetByteSize(msg, &e.size) != ZOXQM_OK) e.size = 0;
  _zoxqmcmqTaskFields t;
  _zoxqmcmq_ReadTask(msg, &t);
  e.certified = t.seqno != 0 && t.publisher[0] != '\0';
  if (_zoxqmMsg_Hold(msg, &e.held) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  s->wait.push_front(e);
  s->waitCurrentBytes += e.size;
  return ZOXQM_OK;
}
