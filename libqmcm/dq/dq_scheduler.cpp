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
  m->matchKnown = false;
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
  const size_t len = (static_cast<size_t>(subject[0]) << 8) | subject[1];
  if (m->matchKnown && m->matched.size() == len && memcmp(m->matched.data(), subject, len) == 0)
    return m->matchListens;
  _zoxqmDpa hit = _zoxqmSublist_Get(m->subs, subject);
  m->matchListens = hit != nullptr && hit->nU > 0;
  m->matched.assign(reinterpret_cast<const char*>(subject), len);
  m->matchKnown = true;
  return m->matchListens;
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

constexpr const char* kDqsnName = "dqsn";

// `count` entries of `bytes` in all hold b (one more, or fewer).
void pinRun(_zoxqmcmqScheduler s, _zoxqmBuffer b, zoxqm_u32 count, zoxqm_u64 bytes) {
  if (b == nullptr) return;
  auto [it, fresh] = s->pins.try_emplace(b);
  _zoxqmcmqPin& p = it->second;
  s->pinnedExcess -= p.excess();
  if (fresh) {
    p.capacity = _zoxqmBuffer_Capacity(b);
    s->pinnedBytes += p.capacity;
  }
  p.entries += count;
  p.bytes += bytes;
  s->pinnedExcess += p.excess();
}

void unpinRun(_zoxqmcmqScheduler s, _zoxqmBuffer b, zoxqm_u32 count, zoxqm_u64 bytes) {
  auto it = s->pins.find(b);
  if (it == s->pins.end()) return;
  _zoxqmcmqPin& p = it->second;
  s->pinnedExcess -= p.excess();
  p.bytes -= std::min<zoxqm_u64>(p.bytes, bytes);
  p.entries -= std::min(p.entries, count);
  if (p.entries == 0) {
    s->pinnedBytes -= p.capacity;
    s->pins.erase(it);
    return;
  }
  s->pinnedExcess += p.excess();
}

void pin(_zoxqmcmqScheduler s, _zoxqmBuffer b, zoxqm_u32 size) { pinRun(s, b, 1, size); }

void unpin(_zoxqmcmqScheduler s, _zoxqmBuffer b, zoxqm_u32 size) { unpinRun(s, b, 1, size); }

// A waiting message's bytes moved into a copy of their own.
void copyOut(_zoxqmcmqScheduler s, _zoxqmcmqWaitEntry& e) {
  _zoxqmBuffer was = e.held.wire;
  zoxqmMsg own = nullptr;
  if (_zoxqmMsg_FromHeld(&own, &e.held) != ZOXQM_OK) return;
  unpin(s, was, e.size);
  // Copied or not (out of memory: the shared bytes stay), the record's
  // bytes are held again; holding writes nothing, as nothing waits on it.
  (void)_zoxqmMsg_CopyBuffer(own, 0);
  (void)_zoxqmMsg_Hold(own, &e.held);
  _zoxqmMsg_Release(own);
  pin(s, e.held.wire, e.size);
}

// Entries [from, to) of the wait queue, whose bytes lie in one buffer with
// an excess, moved together into one buffer of their own: one copy of a
// read's waiting messages instead of a record, a buffer and a copy each.
// Where they cannot be gathered, each is copied out alone.
void gatherOut(_zoxqmcmqScheduler s, size_t from, size_t to) {
  _zoxqmMsgHeld* run[256];
  while (from < to) {
    const size_t n = std::min<size_t>(to - from, sizeof run / sizeof run[0]);
    _zoxqmBuffer was = s->wait[from].held.wire;
    for (size_t i = 0; i < n; ++i) run[i] = &s->wait[from + i].held;
    if (n > 1 && _zoxqmMsg_GatherHeld(run, static_cast<zoxqm_u32>(n)) == ZOXQM_OK) {
      zoxqm_u64 bytes = 0;
      for (size_t i = 0; i < n; ++i) bytes += s->wait[from + i].size;
      unpinRun(s, was, static_cast<zoxqm_u32>(n), bytes);
      pinRun(s, run[0]->wire, static_cast<zoxqm_u32>(n), bytes);
    } else {
      for (size_t i = 0; i < n; ++i) copyOut(s, s->wait[from + i]);
    }
    from += n;
  }
}

// After a message joined the tail: when the buffers held have too much
// excess, the messages of those with an excess are copied out, looking
// only where one may be: the entries that came since the last look, and
// the read at the head, which assignments thin out. A read's messages
// wait next to each other: each run of them goes out in one copy.
void boundPins(_zoxqmcmqScheduler s) {
  ++s->unexamined;
  if (s->pinnedExcess <= kZoxqmcmqPinSlack || s->wait.empty()) return;
  _zoxqmBuffer tail = s->wait.back().held.wire;
  auto hasExcess = [s, tail](_zoxqmBuffer b) {
    if (b == tail) return false;
    auto it = s->pins.find(b);
    return it != s->pins.end() && it->second.excess() > 0;
  };
  // Runs of entries sharing a buffer with an excess, in [from, to).
  auto examine = [s, &hasExcess](size_t from, size_t to) {
    while (from < to) {
      _zoxqmBuffer b = s->wait[from].held.wire;
      size_t end = from + 1;
      while (end < to && s->wait[end].held.wire == b) ++end;
      if (hasExcess(b)) gatherOut(s, from, end);
      from = end;
    }
  };
  _zoxqmBuffer head = s->wait.front().held.wire;
  size_t headRun = 0;
  while (headRun < s->wait.size() && s->wait[headRun].held.wire == head) ++headRun;
  examine(0, headRun);
  const size_t from = std::max(headRun, s->wait.size() - std::min(s->unexamined, s->wait.size()));
  examine(from, s->wait.size());
  // The last read's messages are looked at again with the next.
  s->unexamined = 0;
  for (size_t i = s->wait.size(); i > 0 && s->wait[i - 1].held.wire == tail; --i) ++s->unexamined;
}

// A number given to a message before it came here and not written yet
// goes back to the stamp, so that holding its bytes writes nothing into
// them.
void takeBack(zoxqmMsg msg, _zoxqmcmqTaskStamp* stamp) {
  if (stamp != nullptr) (void)_zoxqmcmqScheduler_TakeDqsn(msg, stamp);
}

// Holds msg's bytes for a new entry of e->size bytes.
zoxqm_status holdPinned(_zoxqmcmqScheduler s, zoxqmMsg msg, _zoxqmcmqWaitEntry* e) {
  if (_zoxqmMsg_Hold(msg, &e->held) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  pin(s, e->held.wire, e->size);
  return ZOXQM_OK;
}

// Whether a read of a message's envelope found none of the task's fields.
bool bareRead(const _zoxqmcmqTaskFields& read) {
  return !read.hasSubject && !read.hasCmssubField && !read.hasCmsub && !read.hasSeqh &&
         read.publisher[0] == '\0' && read.seqno == 0 && read.dqsn == 0;
}

// The caller's message is its own to destroy: the queue holds its bytes.
// `read`: its envelope as read (t as completed from the stamp).
zoxqm_status queue(_zoxqmcmqScheduler s, zoxqmMsg msg, zoxqm_u32 size, const _zoxqmcmqTaskFields& t,
                   _zoxqmcmqTaskStamp* stamp, const _zoxqmcmqTaskFields& read) {
  _zoxqmcmqWaitEntry e;
  takeBack(msg, stamp);
  e.size = size;
  if (holdPinned(s, msg, &e) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  e.certified = t.seqno != 0 && t.publisher[0] != '\0';
  e.bare = bareRead(read);
  if (stamp != nullptr) e.stamp = *stamp;
  s->wait.push_back(e);
  s->waitCurrentBytes += size;
  boundPins(s);
  ++s->blockedGreenRoom;
  return ZOXQM_OK;
}

// What a message as it was received would read as once stamped.
void completeFields(zoxqmMsg msg, const _zoxqmcmqTaskStamp* stamp, _zoxqmcmqTaskFields* t) {
  if (stamp == nullptr) return;
  if (stamp->hasDqsn) t->dqsn = stamp->dqsn;
  if (!stamp->prepare || t->hasSubject) return;
  const zoxqm_u8* sent = nullptr;
  if (_zoxqmMsg_SendSubject(msg, &sent) != ZOXQM_OK || sent == nullptr) return;
  const size_t len = (static_cast<size_t>(sent[0]) << 8) | sent[1];
  if (len < 3 || len > ZOXQMCMQ_SUBJECT_BUF) return;
  // The send subject is a checked one (_zoxqmMsg_SendSubject refuses
  // another).
  memcpy(t->subject, sent, len);
  t->hasSubject = ZOXQM_TRUE;
}

// Writes what the message lacked; stamp then says what is still to write.
zoxqm_status writeStamp(zoxqmMsg msg, _zoxqmcmqTaskStamp* stamp) {
  if (stamp->hasDqsn) {
    zoxqm_status st = _zoxqmMsg_DeferEnvelopeU32(msg, kDqsnName, stamp->dqsn);
    if (st != ZOXQM_OK) {
      // Not in the view the number waits in: added as any field.
      zoxqmMsgField f{};
      f.name = kDqsnName;
      f.type = ZOXQMMSG_TYPE_U32;
      f.size = 4;
      f.count = 1;
      f.data.u32 = stamp->dqsn;
      st = _zoxqmMsg_SetEnvelopeField(msg, &f);
      if (st != ZOXQM_OK) return st;
    }
    stamp->hasDqsn = false;
  }
  if (stamp->prepare) {
    // One walk of the envelope and "cmssub" written in front of "data",
    // where the preparation field by field switches views three times.
    _zoxqmcmqTaskFields unused;
    const zoxqm_status st = _zoxqmcmq_PrepareTaskRead(msg, &unused);
    if (st != ZOXQM_OK) {
      takeBack(msg, stamp);
      return st;
    }
    stamp->prepare = false;
  }
  const zoxqm_status st = _zoxqmMsg_WriteDeferredEnvelope(msg);
  if (st != ZOXQM_OK) takeBack(msg, stamp);
  return st;
}

// What the task lacks and its address, written in one edit where the
// message allows it (a copy of shared bytes, or one move of private ones),
// else field by field: the number, "cmssub" (and "cmsub" taken out), the
// send subject and "seqh" each switch the message's views or move it.
// `read` holds the fields as read from the message, `t` as completed.
zoxqm_status stampAndAddress(zoxqmMsg msg, _zoxqmcmqMember m, const _zoxqmcmqTaskFields& read,
                             const _zoxqmcmqTaskFields& t, _zoxqmcmqTaskStamp* stamp,
                             zoxqm_u64 seqh) {
  const bool prepare = stamp != nullptr && stamp->prepare;
  // The one edit adds fields only: "cmsub" to take out, "seqh" to change
  // or a "cmssub" of another type to refuse take the general way.
  const bool oneEdit = !m->inbox.empty() && !(seqh > 0 && read.hasSeqh) &&
                       !(prepare && (read.hasCmsub || (read.hasCmssubField && !read.hasSubject)));
  if (oneEdit) {
    _zoxqmcmqAssignment a{};
    a.inbox = m->inbox.data();
    if (stamp != nullptr && stamp->hasDqsn) {
      a.hasDqsn = ZOXQM_TRUE;
      a.dqsn = stamp->dqsn;
    }
    if (prepare && !read.hasCmssubField) a.cmssub = t.subject;  // the send subject
    a.seqh = seqh;
    const zoxqm_status st = _zoxqmcmq_AssignInOneEdit(msg, &a);
    if (st == ZOXQM_OK && stamp != nullptr) {
      stamp->hasDqsn = false;
      stamp->prepare = false;
    }
    if (st != ZOXQM_NOT_FOUND && st != ZOXQM_NOT_PERMITTED) return st;
  }
  zoxqm_status st = stamp != nullptr ? writeStamp(msg, stamp) : ZOXQM_OK;
  if (st == ZOXQM_OK) st = _zoxqmcmq_AddressTask(msg, m->name.c_str(), seqh);
  return st;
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
                           const _zoxqmcmqTaskFields& t, _zoxqmcmqTaskStamp* stamp,
                           const _zoxqmcmqTaskFields& read) {
  if (atLimit) return refuse(s, t);
  return queue(s, msg, size, t, stamp, read);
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
    zoxqm_u8 inbox[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    const zoxqm_u32 len = _zoxqmcmq_InboxWire(st.key, inbox);
    made->inbox.assign(inbox, inbox + len);
    made->subs = _zoxqmSublist_Create();
    if (made->subs == nullptr) return nullptr;
    made->maxTasks = st.max;
    made->weight = st.weight;
    // What the worker holds already is not given again: a worker given up
    // and back (or late with its reports) would otherwise hold its former
    // tasks and a full capacity of new ones.
    const zoxqm_u32 free = st.hasTasks ? std::min(st.tasks, st.max) : st.max;
    made->untracked = st.max - free;
    _zoxqmcmqMember m = made.get();
    s->members.emplace(m->name, std::move(made));
    s->io->watch(m->name.c_str());
    applySubs(m, st.subs);
    _zoxqmcmqScheduler_UpdateMember(m, free, st.weight);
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
  if (s->lastReporter == m) s->lastReporter = nullptr;
  s->members.erase(found);
}

zoxqm_status _zoxqmcmqScheduler_AssignMsg(_zoxqmcmqScheduler s, zoxqmMsg msg, bool flushing,
                                          zoxqm_u32 size, _zoxqmcmqTaskStamp* stamp,
                                          const _zoxqmcmqTaskFields* known) {
  if (s == nullptr || msg == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmcmqTaskFields read;
  if (known == nullptr) _zoxqmcmq_ReadTask(msg, &read);
  const _zoxqmcmqTaskFields& t0 = known != nullptr ? *known : read;
  _zoxqmcmqTaskFields t = t0;
  completeFields(msg, stamp, &t);
  // One without a subject to give it would block the head of the queue.
  if (stamp != nullptr && !t.hasSubject) return ZOXQM_INVALID_MSG;
  // A new message's size counts only against a byte limit or in the wait
  // queue: measured when one of them needs it, without building the index
  // of its data's fields (the scheduler never reads them, and a message
  // given at once to a worker was never walked either).
  bool sized = flushing;
  auto measured = [&] {
    if (!sized) {
      size = _zoxqmMsg_DataByteSize(msg);
      sized = size != 0;
    }
    return sized;
  };
  if (s->byteLimitSet != 0 && !measured()) return ZOXQM_INVALID_ARG;
  const bool atLimit = byteLimitReached(s, size) || msgLimitReached(s);
  auto waitOrRefuse = [&] {
    return measured() ? queueOrRefuse(s, msg, size, atLimit, t, stamp, t0) : ZOXQM_INVALID_ARG;
  };
  if (flushing && s->readyQ.empty()) return ZOXQM_INVALID_ARG;
  if (!flushing) {
    if (s->io->destroying()) {
      // Nobody will assign it any more: kept while there is room.
      if (atLimit) {
        (void)refuse(s, t);
        return ZOXQM_OK;
      }
      return measured() ? queue(s, msg, size, t, stamp, t0) : ZOXQM_INVALID_ARG;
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
  zoxqm_status st = stampAndAddress(msg, m, t0, t, stamp, seqh);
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
    _zoxqmBuffer was = head.held.wire;
    if (_zoxqmMsg_FromHeld(&msg, &head.held) != ZOXQM_OK) break;
    unpin(s, was, head.size);
    _zoxqmMsg_DisableDestroy(msg);
    static const _zoxqmcmqTaskFields kBare{};  // what a read finds in a bare envelope
    if (_zoxqmcmqScheduler_AssignMsg(s, msg, true, head.size, &head.stamp,
                                     head.bare ? &kBare : nullptr) != ZOXQM_OK) {
      // It waits on, as the attempt left it (a valid record is always held),
      // read afresh next time.
      head.bare = false;
      takeBack(msg, &head.stamp);
      (void)_zoxqmMsg_Hold(msg, &head.held);
      pin(s, head.held.wire, head.size);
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
  // Swapped with the vector of the write before, so that neither gives its
  // memory back: a batch a wake-up of the dispatcher.
  std::vector<zoxqmMsg>& batch = s->sending;
  batch.clear();
  batch.swap(s->batch);
  const zoxqm_u32 n = static_cast<zoxqm_u32>(batch.size());
  const zoxqm_u32 sent = std::min(s->io->sendTasks(batch.data(), n), n);
  for (zoxqm_u32 i = 0; i < sent; ++i) _zoxqmMsg_Release(batch[i]);
  if (sent < n) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Could not send %u of %u assigned tasks: they wait again", n - sent,
                n);
    for (zoxqm_u32 i = n; i > sent; --i) unsent(s, batch[i - 1]);
  }
  batch.clear();
}

void _zoxqmcmqScheduler_ClearActive(_zoxqmcmqScheduler s) {
  for (_zoxqmcmqWaitEntry& e : s->wait) _zoxqmMsg_ReleaseHeld(&e.held);
  s->wait.clear();
  s->pins.clear();
  s->pinnedBytes = 0;
  s->pinnedExcess = 0;
  s->unexamined = 0;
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

zoxqm_status _zoxqmcmqScheduler_WaitingTask(const _zoxqmcmqWaitEntry& e, zoxqmMsg* msg) {
  const zoxqm_status st = _zoxqmcmqScheduler_WaitingMsg(e, msg);
  if (st != ZOXQM_OK || (!e.stamp.hasDqsn && !e.stamp.prepare)) return st;
  _zoxqmcmqTaskStamp stamp = e.stamp;
  if (writeStamp(*msg, &stamp) != ZOXQM_OK) {
    _zoxqmMsg_Release(*msg);
    *msg = nullptr;
    return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

bool _zoxqmcmqScheduler_TakeDqsn(zoxqmMsg msg, _zoxqmcmqTaskStamp* stamp) {
  // The value waits in the record; the message layer drops it unwritten.
  if (!ZOXQMMSG_VALID(msg) || stamp == nullptr || msg->env_deferred == 0) return false;
  const zoxqm_u32 dqsn = msg->env_deferred_value;
  if (!_zoxqmMsg_DropDeferredEnvelopeU32(msg, kDqsnName)) return false;
  stamp->dqsn = dqsn;
  stamp->hasDqsn = true;
  return true;
}

zoxqm_status _zoxqmcmqScheduler_StampNow(zoxqmMsg msg, _zoxqmcmqTaskStamp* stamp) {
  if (msg == nullptr || stamp == nullptr) return ZOXQM_INVALID_ARG;
  return writeStamp(msg, stamp) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

bool _zoxqmcmqScheduler_PopWaiting(_zoxqmcmqScheduler s, _zoxqmcmqWaitEntry* e) {
  if (s->wait.empty()) return false;
  *e = s->wait.front();
  s->wait.pop_front();
  s->waitCurrentBytes -= e->size;
  unpin(s, e->held.wire, e->size);
  return true;
}

zoxqm_status _zoxqmcmqScheduler_WaitAtHead(_zoxqmcmqScheduler s, zoxqmMsg msg) {
  _zoxqmcmqWaitEntry e;
  if (zoxqmMsg_GetByteSize(msg, &e.size) != ZOXQM_OK) e.size = 0;
  _zoxqmcmqTaskFields t;
  _zoxqmcmq_ReadTask(msg, &t);
  e.certified = t.seqno != 0 && t.publisher[0] != '\0';
  if (holdPinned(s, msg, &e) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  s->wait.push_front(e);
  s->waitCurrentBytes += e.size;
  return ZOXQM_OK;
}
