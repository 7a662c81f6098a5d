// The scheduler's task tracking (see dq_scheduler.hpp): what the workers
// report about their tasks, the task check, and taking tasks back from a
// worker that is given up. Like the assignment engine it holds no lock and
// reaches outside only through the member's `_zoxqmcmqSchedulerIo`.
#include <string.h>

#include <algorithm>

#include "libqm/msg/msg.h"
#include "libqm/trace.h"
#include "libqmcm/dq/dq_scheduler.hpp"

namespace {

// Checks a task may go unaccepted.
constexpr zoxqm_u32 kAcceptChecks = 10;

std::string wire(const zoxqm_u8* subject) {
  return std::string(reinterpret_cast<const char*>(subject),
                     (static_cast<size_t>(subject[0]) << 8) | subject[1]);
}

_zoxqmcmqMember findMember(_zoxqmcmqScheduler s, const char* key) {
  if (key == nullptr) return nullptr;
  if (s->lastReporter != nullptr && s->lastReporter->name == key) return s->lastReporter;
  auto it = s->members.find(key);
  if (it == s->members.end()) return nullptr;
  s->lastReporter = it->second.get();
  return s->lastReporter;
}

bool names(const _zoxqmcmqReportFields& r) {
  return r.hasSubject && r.publisher[0] != '\0' && r.seqno != 0;
}

// Removes the task {number, subject, publisher} from the worker's list;
// a report about a task it does not hold is ignored.
bool takeTask(_zoxqmcmqMember m, const _zoxqmcmqReportFields& r, const char* report) {
  const std::string sub = wire(r.subject);
  auto it = std::find_if(m->active.begin(), m->active.end(), [&](const _zoxqmcmqMemberTask& t) {
    return t.seq == r.seqno && t.sub == sub && t.pub == r.publisher;
  });
  if (it == m->active.end()) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ,
                "Ignoring %s for message dqsn=%u from member _INBOX.%s, because our state does "
                "not indicate this task was assigned to that member.",
                report, r.dqsn, m->name.c_str());
    return false;
  }
  m->active.erase(it);
  return true;
}

// The end of a task not held (takeTask found none): one of the tasks the
// worker held untracked when it came, whose slot comes back; false when
// it held none (a stale or repeated report, which changes nothing).
bool untrackedEnded(_zoxqmcmqMember m) {
  if (m->untracked == 0) return false;
  --m->untracked;
  return true;
}

// One free slot less for a task the worker took without this scheduler
// counting it at the assignment.
void takeSlot(_zoxqmcmqMember m) {
  if (m->tasks > 0)
    _zoxqmcmqScheduler_UpdateMember(m, static_cast<zoxqm_u32>(m->tasks) - 1, m->weight);
}

// One free slot more for the worker (not while it is being destroyed).
void slotBack(_zoxqmcmqMember m) {
  if (m->tasks < 0) return;
  _zoxqmcmqScheduler_UpdateMember(m, static_cast<zoxqm_u32>(m->tasks) + 1, m->weight);
}

void dropMaps(_zoxqmcmqScheduler s, std::map<std::string, _zoxqmcmqPubMaps>::iterator it) {
  if (it->second.msgMap.empty() && it->second.accMap.empty()) s->pubMaps.erase(it);
}

// The held message of a task goes back to the head of the wait queue.
bool putBack(_zoxqmcmqScheduler s, const std::string& key, zoxqm_u64 seq) {
  auto maps = s->pubMaps.find(key);
  if (maps == s->pubMaps.end()) return false;
  auto held = maps->second.msgMap.find(seq);
  if (held == maps->second.msgMap.end()) return false;
  zoxqmMsg msg = nullptr;
  _zoxqmcmqWaitEntry e;
  _zoxqmMsg_CopyHeld(&e.held, &held->second);
  if (_zoxqmMsg_FromHeld(&msg, &e.held) != ZOXQM_OK) {
    _zoxqmMsg_ReleaseHeld(&e.held);
    return false;
  }
  const zoxqm_status st = _zoxqmcmqScheduler_WaitAtHead(s, msg);
  _zoxqmMsg_Release(msg);
  return st == ZOXQM_OK;
}

void reassign(_zoxqmcmqScheduler s, const _zoxqmcmqMemberTask& t, zoxqm_u32 code) {
  const std::string key = t.sub + '\0' + t.pub;
  if (s->io->active() && putBack(s, key, t.seq)) {
    char text[ZOXQMCMQ_SUBJECT_BUF + 1] = "";
    (void)_zoxqmSubject_ToString(text, sizeof text,
                                 reinterpret_cast<const zoxqm_u8*>(t.sub.data()));
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Reassigning %s %llu of %s: %s", text,
                static_cast<unsigned long long>(t.seq), t.pub.c_str(),
                _zoxqmcmq_ReassignReason(code));
    s->io->reassigned({text, t.pub.c_str(), t.seq, code});
  }
  auto maps = s->pubMaps.find(key);
  if (maps != s->pubMaps.end()) {
    maps->second.accMap.erase(t.seq);
    dropMaps(s, maps);
  }
}

}  // namespace

std::string _zoxqmcmqScheduler_PubKey(const zoxqm_u8* subject, const char* publisher) {
  return wire(subject) + '\0' + publisher;
}

zoxqm_status _zoxqmcmqScheduler_Deliver(_zoxqmcmqScheduler s, zoxqmMsg msg,
                                        _zoxqmcmqTaskStamp* stamp,
                                        const _zoxqmcmqTaskFields* known) {
  if (s == nullptr || msg == nullptr) return ZOXQM_INVALID_ARG;
  // The caller's read where it has one: not copied.
  _zoxqmcmqTaskFields own;
  const _zoxqmcmqTaskFields* read = known;
  if (read == nullptr) {
    _zoxqmcmq_ReadTask(msg, &own);
    read = &own;
  }
  if (stamp != nullptr && read->publisher[0] != '\0' && read->seqno != 0) {
    // Numbered by a publisher all the same: its bytes are held while a
    // worker has it, stamped as the tracking sends them again.
    if (_zoxqmcmqScheduler_StampNow(msg, stamp) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    _zoxqmcmq_ReadTask(msg, &own);
    read = &own;
    stamp = nullptr;
  }
  const _zoxqmcmqTaskFields& t = *read;
  if (!t.hasSubject || t.publisher[0] == '\0' || t.seqno == 0)
    return _zoxqmcmqScheduler_AssignMsg(s, msg, false, 0, stamp, &t);
  const std::string key = _zoxqmcmqScheduler_PubKey(t.subject, t.publisher);
  _zoxqmcmqPubMaps& maps = s->pubMaps[key];
  bool stored = false;
  if (maps.msgMap.count(t.seqno) == 0) {
    _zoxqmMsgHeld held{};
    if (_zoxqmMsg_Hold(msg, &held) != ZOXQM_OK) {
      dropMaps(s, s->pubMaps.find(key));
      return ZOXQM_NO_MEMORY;
    }
    maps.msgMap.emplace(t.seqno, held);
    stored = true;
  }
  // A worker holds it already (the publisher sent it again after a
  // change of scheduler): it is that worker's to complete. The message is
  // kept all the same, so that it goes back if that worker is given up:
  // its publisher sends it only when asked again.
  if (maps.accMap.count(t.seqno) != 0) {
    s->io->taken(t.subject, t.publisher, msg);
    return ZOXQM_OK;
  }
  const zoxqm_status st = _zoxqmcmqScheduler_AssignMsg(s, msg, false, 0, nullptr, &t);
  if (st != ZOXQM_OK && stored) {
    auto it = s->pubMaps.find(key);
    auto held = it->second.msgMap.find(t.seqno);
    _zoxqmMsg_ReleaseHeld(&held->second);
    it->second.msgMap.erase(held);
    dropMaps(s, it);
  }
  return st;
}

void _zoxqmcmqScheduler_Accept(_zoxqmcmqScheduler s, const char* key,
                               const _zoxqmcmqReportFields& r) {
  _zoxqmcmqMember m = findMember(s, key);
  if (m == nullptr) return;
  const bool active = s->io->active();
  if (!names(r)) {
    // A standby counts the slot at the acceptance: it saw no assignment.
    if (!active) takeSlot(m);
    return;
  }
  const std::string sub = wire(r.subject);
  if (active) {
    for (_zoxqmcmqMemberTask& t : m->active) {
      if (t.seq == r.seqno && t.sub == sub && t.pub == r.publisher) {
        t.accepted = true;
        t.ticks = 0;
        return;
      }
    }
    auto maps = s->pubMaps.find(sub + '\0' + r.publisher);
    if (maps != s->pubMaps.end() && maps->second.msgMap.count(r.seqno) != 0) {
      // The message is here, waiting or with another worker: this worker
      // was given up since and its copy is stale. Noted as accepted, the
      // message would be taken for one in a worker's hands when its
      // publisher sends it again.
      ZOXQM_TRACE(ZOXQM_TRACE_DQ,
                  "Ignoring accept for message dqsn=%u from member _INBOX.%s, because the task "
                  "was taken back from it.",
                  r.dqsn, m->name.c_str());
      return;
    }
  }
  // A standby follows the acceptance; so does the active scheduler for a
  // task its predecessor assigned: then the completion finds the task and
  // reaches the publisher, and the worker's slot comes back.
  takeSlot(m);
  _zoxqmcmqMemberTask task;
  task.sub = sub;
  task.seq = r.seqno;
  task.pub = r.publisher;
  task.accepted = true;
  task.completeTime = s->completeTime;
  auto at = std::find_if(m->active.begin(), m->active.end(),
                         [&](const _zoxqmcmqMemberTask& a) { return a.seq < task.seq; });
  m->active.insert(at, std::move(task));
  // The acknowledged number travels with the task and is below its own
  // number: anything else is no acknowledgement of this publisher's.
  const zoxqm_u64 seqh = r.seqh < r.seqno ? r.seqh : 0;
  s->io->accepted(r.subject, r.publisher, seqh);
  s->pubMaps[sub + '\0' + r.publisher].accMap.insert(r.seqno);
}

void _zoxqmcmqScheduler_Complete(_zoxqmcmqScheduler s, const char* key,
                                 const _zoxqmcmqReportFields& r) {
  _zoxqmcmqMember m = findMember(s, key);
  if (m == nullptr) return;
  if (names(r)) {
    if (!takeTask(m, r, "complete")) {
      if (!untrackedEnded(m)) return;
    } else {
      s->io->ackPublisher(r.subject, r.publisher, r.seqno, r.creation);
      auto maps = s->pubMaps.find(_zoxqmcmqScheduler_PubKey(r.subject, r.publisher));
      if (maps != s->pubMaps.end()) {
        maps->second.accMap.erase(r.seqno);
        auto held = maps->second.msgMap.find(r.seqno);
        if (held != maps->second.msgMap.end()) {
          _zoxqmMsg_ReleaseHeld(&held->second);
          maps->second.msgMap.erase(held);
        }
        dropMaps(s, maps);
      }
    }
  }
  slotBack(m);
  if (!s->io->active()) return;
  if (s->wait.empty())
    s->io->unblocked();
  else
    _zoxqmcmqScheduler_FlushMsgs(s);
}

void _zoxqmcmqScheduler_Reject(_zoxqmcmqScheduler s, const char* key,
                               const _zoxqmcmqReportFields& r) {
  _zoxqmcmqMember m = findMember(s, key);
  if (m == nullptr) return;
  if (names(r)) {
    if (!takeTask(m, r, "reject")) {
      if (!untrackedEnded(m)) return;
    } else {
      _zoxqmcmqMemberTask t;
      t.sub = wire(r.subject);
      t.pub = r.publisher;
      t.seq = r.seqno;
      auto maps = s->pubMaps.find(t.sub + '\0' + t.pub);
      if (s->io->active() && maps != s->pubMaps.end() && maps->second.msgMap.count(t.seq) != 0) {
        reassign(s, t, rcRejected);
        s->io->sendSchedulerStatus();
      } else if (maps != s->pubMaps.end()) {
        // No worker holds it any more: a scheduler taking over must assign
        // it when its publisher sends it again, not take it for accepted.
        maps->second.accMap.erase(t.seq);
        dropMaps(s, maps);
      }
    }
  }
  slotBack(m);
  if (s->io->active() && !s->wait.empty()) _zoxqmcmqScheduler_FlushMsgs(s);
}

void _zoxqmcmqScheduler_CheckTasks(_zoxqmcmqScheduler s) {
  // Workers given up are collected first: giving one up changes the table
  // being walked.
  std::vector<std::pair<std::string, zoxqm_u32>> giveUp;
  for (auto& [name, m] : s->members) {
    for (_zoxqmcmqMemberTask& t : m->active) {
      ++t.ticks;
      if (!t.accepted && t.ticks > kAcceptChecks) {
        giveUp.emplace_back(name, rcAcceptTimeout);
        break;
      }
      if (t.completeTime > 0 && t.ticks > t.completeTime) {
        giveUp.emplace_back(name, rcCompleteTimeout);
        break;
      }
    }
  }
  for (const auto& [name, code] : giveUp) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Giving up member _INBOX.%s: %s", name.c_str(),
                _zoxqmcmq_ReassignReason(code));
    _zoxqmcmqScheduler_MemberGone(s, name.c_str(), code);
  }
}

void _zoxqmcmqScheduler_MemberGone(_zoxqmcmqScheduler s, const char* key, zoxqm_u32 code) {
  _zoxqmcmqMember m = findMember(s, key);
  if (m == nullptr) return;
  m->rcode = code;
  // The list is in descending order: each pushed to the head, the lowest
  // number ends first.
  for (const _zoxqmcmqMemberTask& t : m->active) reassign(s, t, code);
  m->active.clear();
  _zoxqmcmqScheduler_RemoveMember(s, key);
  if (s->io->active() && !s->wait.empty()) _zoxqmcmqScheduler_FlushMsgs(s);
}
