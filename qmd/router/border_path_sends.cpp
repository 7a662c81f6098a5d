// Sending paths to border peers, and the path dumps.
//
// Each peer has, per kind, a queue of withdrawals and one of
// announcements, and the set of records it was last announced. Withdrawals
// go first and never wait; announcements wait until 30 s after the last
// withdrawal sent to any peer, so that a path that moved is withdrawn
// everywhere before its replacement spreads. At most 64 messages of a
// kind are unacknowledged per peer; an "fcack" lets more go.
#include <stdio.h>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/router/border_paths.h"
#include "qmd/router/border_state.h"
#include "qmd/router/router_timers.h"
#include "zoxqm/msg.h"

namespace {

// Returns a reference, so the increment in sendPaths changes the peer's own counter.
zoxqm_u32& unackedOf(BorderPeer* peer, int kind) {
  return kind == kNamePath ? peer->unackedNamePaths : peer->unackedGuidPaths;
}

// Declared early because the two sides need each other: sendPaths starts the timer whose callback
// calls sendPaths.
void sendPaths(BorderPeer* peer, int kind);

void onSendTimer(BorderPeer* peer, int kind) {
  // Stopped before sending, since sendPaths starts a new timer only while the queue's timer is
  // null.
  stopTimer(&peer->pathQueues[kind].timer, __FILE__, __LINE__);
  if (!peer->down) sendPaths(peer, kind);
}
// The closure carries only the peer, so each kind needs a callback of its own.
void onNameSendTimer(void* closure) { onSendTimer(static_cast<BorderPeer*>(closure), kNamePath); }
void onGuidSendTimer(void* closure) { onSendTimer(static_cast<BorderPeer*>(closure), kGuidPath); }

// Builds one path message, which the caller must destroy, or returns null after logging the
// failure. The first error is kept in s and skips each later step, so the cleanup at the end
// handles them all.
zoxqmMsg pathMessage(int kind, const PathRec& rec, bool withdraw) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  zoxqm_status s = zoxqmMsg_AddStringEx(m, "rtype", kind == kNamePath ? "npth" : "gpth", 0);
  // Bit 0 marks a withdrawal; the record's own flags fill the rest.
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "flgs", rec.flags | (withdraw ? 1u : 0u), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "prio", rec.priority, 0);
  BorderGuid guid;
  // Empty parts of the record are left out of the message, and so is a guid text that does not
  // parse.
  if (s == ZOXQM_OK && !rec.guid.empty() && guidFromText(rec.guid.c_str(), &guid)) {
    const zoxqm_u64 halves[2] = {guid.high, guid.low};
    s = zoxqmMsg_AddU64ArrayEx(m, "guid", halves, 2, 0);
  }
  if (s == ZOXQM_OK && !rec.name.empty()) s = zoxqmMsg_AddStringEx(m, "name", rec.name.c_str(), 0);
  if (s == ZOXQM_OK && !rec.context.empty())
    s = zoxqmMsg_AddStringEx(m, "ctxt", rec.context.c_str(), 0);
  if (s == ZOXQM_OK && !rec.subject.empty()) {
    zoxqmMsg subjects = nullptr;
    s = zoxqmMsg_Create(&subjects);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringAsSubjectEx(subjects, nullptr, rec.subject.c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(m, "subl", subjects, 0);
    // Destroyed on both paths: it may have been created even though a later step failed.
    if (subjects != nullptr) zoxqmMsg_Destroy(subjects);
  }
  zoxqmMsg list = nullptr;
  if (s == ZOXQM_OK) s = zoxqmMsg_Create(&list);
  // Name paths carry their list as strings, guid paths as pairs of halves. An entry that is not a
  // guid text is skipped without failing the message.
  for (size_t i = 0; i < rec.list.size() && s == ZOXQM_OK; ++i) {
    if (kind == kNamePath) {
      s = zoxqmMsg_AddStringEx(list, nullptr, rec.list[i].c_str(), 0);
    } else if (guidFromText(rec.list[i].c_str(), &guid)) {
      const zoxqm_u64 halves[2] = {guid.high, guid.low};
      s = zoxqmMsg_AddU64ArrayEx(list, nullptr, halves, 2, 0);
    }
  }
  if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(m, kind == kNamePath ? "nlst" : "glst", list, 0);
  if (list != nullptr) zoxqmMsg_Destroy(list);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "fctk", 1, 0);
  if (s != ZOXQM_OK) {
    routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

// Sends from one queue until it is empty, the peer's limit is reached or the hold-off applies.
// What stays behind goes out later, through the timer, brSendPendingPaths or brPathTokensBack.
void sendPaths(BorderPeer* peer, int kind) {
  BorderState* b = borderState();
  PathQueue& q = peer->pathQueues[kind];
  zoxqm_u32& unacked = unackedOf(peer, kind);
  bool announcedName = false;
  while (unacked < kPathSendLimit) {
    std::list<PathQueue::Item>* from = nullptr;
    // Looked at afresh in each round, so no announcement leaves while a withdrawal of this kind is
    // queued.
    if (!q.withdrawals.empty()) {
      from = &q.withdrawals;
    } else if (!q.announcements.empty()) {
      // With the last withdrawal at 100 s, a hold-off of 30 s and the time at 112 s, the wait is
      // 18 s. Withdrawals sent earlier in this same loop have just set that time, so announcements
      // behind them wait the full period.
      const zoxqm_f64 wait = b->paths.lastWithdrawal + kPathAnnounceHoldOff - routerNow();
      if (wait > 0) {
        if (q.timer == nullptr)
          startBorderTimer(&q.timer, kind == kNamePath ? onNameSendTimer : onGuidSendTimer, peer,
                           wait, __FILE__, __LINE__);
        // The queue still holds announcements, so the peer stays in pendingPeers. A timer that is
        // already set is left to run.
        return;
      }
      from = &q.announcements;
    } else {
      break;
    }
    // Copied, because pop_front destroys the element.
    const PathQueue::Item item = from->front();
    from->pop_front();
    // pending holds iterators into the lists. An entry left here would point at the removed
    // element, and brQueuePathToZone would follow it.
    q.pending.erase(item.rec->key);
    if (item.withdraw) {
      q.announced.erase(item.rec->key);
      // Shared by all peers and both kinds, so one withdrawal holds back announcements everywhere.
      b->paths.lastWithdrawal = routerNow();
    } else {
      q.announced[item.rec->key] = item.rec;
    }
    zoxqmMsg m = pathMessage(kind, *item.rec, item.withdraw);
    if (m == nullptr) continue;
    // A peer that is down has its queue drained without sending, and takes up none of the limit.
    if (!peer->down) {
      brSend(peer, m, false);
      ++unacked;
      announcedName = announcedName || (kind == kNamePath && !item.withdraw);
    }
    zoxqmMsg_Destroy(m);
  }
  // A BR of the zone now knows paths it may import worse than this one:
  // the importer choice waits for that (brImporterCheck), so it is made
  // again after the name-path check. A name-path walk already scheduled
  // ends with that choice: scheduling it again would restart its timer
  // with its first delay, and a walk that passes a path on in every run
  // would then take its first delay, not its pause, between nodes.
  if (announcedName && !b->checks[2].scheduled && !b->checks[3].scheduled) brScheduleCheck(3, 44);
  // Picks the other kind, which relies on the two kinds being 0 and 1. The peer leaves
  // pendingPeers only when all four of its queues are empty.
  const PathQueue& other = peer->pathQueues[1 - kind];
  if (q.withdrawals.empty() && q.announcements.empty() && other.withdrawals.empty() &&
      other.announcements.empty())
    b->paths.pendingPeers.erase(peer);
}

void dumpList(const PathRec& rec, bool guids) {
  // Starts at 1 because the callers print the first entry as the source in their heading.
  for (size_t i = 1; i < rec.list.size(); ++i) {
    if (!guids) {
      _zoxqm_derror("\t%s", rec.list[i].c_str());
      continue;
    }
    BorderGuid g;
    (void)guidFromText(rec.list[i].c_str(), &g);
    _zoxqm_derror("\t[%llu %llu]", static_cast<unsigned long long>(g.high),
                  static_cast<unsigned long long>(g.low));
  }
}

}  // namespace

// Queues a path for each identified peer of the zone and sends nothing itself; brSendPendingPaths
// does that. Comparing with what is queued and what was announced keeps at most one entry per key
// and kind for a peer.
void brQueuePathToZone(BorderZone* zone, int kind, const PathRecPtr& rec, bool withdraw) {
  BorderState* b = borderState();
  if (zone == nullptr || zone->down || rec == nullptr) return;
  for (auto& e : zone->peersByName) {
    BorderPeer* peer = e.second.get();
    if (peer->down || !peer->guidKnown) continue;
    PathQueue& q = peer->pathQueues[kind];
    auto pending = q.pending.find(rec->key);
    if (pending != q.pending.end()) {
      // Opposite requests cancel out: withdrawing a path whose announcement is still queued just
      // removes that entry, as the peer never heard of it. A repeated request leaves the queued
      // one in place.
      if (pending->second->withdraw != withdraw) {
        (pending->second->withdraw ? q.withdrawals : q.announcements).erase(pending->second);
        // Erased after the list element, since the iterator to that element is read from this
        // entry.
        q.pending.erase(pending);
      }
      continue;
    }
    const bool announced = q.announced.count(rec->key) != 0;
    // Only a path the peer was told of can be withdrawn, and only one it was not told of is
    // announced. The two flags must therefore be equal, and a needless request ends here.
    if (withdraw != announced) continue;
    auto& list = withdraw ? q.withdrawals : q.announcements;
    list.push_back(PathQueue::Item{rec, withdraw});
    // List iterators stay valid while other elements come and go, so this entry can later remove
    // its element directly.
    q.pending[rec->key] = std::prev(list.end());
    b->paths.pendingPeers[peer] = e.second;
  }
}

void brSendPendingPaths() {
  BorderState* b = borderState();
  if (b == nullptr) return;
  // Copied first, because sendPaths erases peers from pendingPeers, which would break a loop over
  // the map. The shared pointers also keep each peer alive meanwhile.
  std::vector<std::shared_ptr<BorderPeer>> peers;
  for (auto& e : b->paths.pendingPeers) peers.push_back(e.second);
  for (auto& peer : peers) {
    if (peer->down) {
      b->paths.pendingPeers.erase(peer.get());
      continue;
    }
    // A guid withdrawal sent here sets the hold-off time, so name announcements in the next call
    // wait for it too.
    sendPaths(peer.get(), kGuidPath);
    sendPaths(peer.get(), kNamePath);
  }
}

void brPathTokensBack(BorderPeer* peer, int kind) {
  if (peer->down) return;
  // The count is not lowered here: the caller must have done that already, or sendPaths finds the
  // limit still reached and sends nothing.
  sendPaths(peer, kind);
}

void brDumpNamePaths() {
  BorderState* b = borderState();
  if (b == nullptr) return;
  _zoxqm_derror("Name Path State:");
  for (auto& e : b->paths.byLength[kNamePath]) {
    const PathNode* node = e.second;
    // Nodes in other states are left out, so the dump shows accepted paths only.
    if (node->state != kPathAccepted) continue;
    const PathRec& rec = *node->rec;
    BorderGuid g;
    (void)guidFromText(rec.guid.c_str(), &g);
    _zoxqm_derror(
        "Received name path: source = %s, subject = [%s], guid = [%llu %llu], "
        "priority = %u from %s:",
        rec.list.front().c_str(), rec.subject.c_str(), static_cast<unsigned long long>(g.high),
        static_cast<unsigned long long>(g.low), rec.priority, node->peer->name.c_str());
    dumpList(rec, false);
  }
}

void brDumpGuidPaths() {
  BorderState* b = borderState();
  if (b == nullptr) return;
  _zoxqm_derror("Guid Path State:");
  for (auto& e : b->paths.byLength[kGuidPath]) {
    const PathNode* node = e.second;
    if (node->state != kPathAccepted) continue;
    const PathRec& rec = *node->rec;
    // Stays zero if the text does not parse, and the line then shows 0 0. Unlike the name dump,
    // the source guid comes from the list, not from the record's guid.
    BorderGuid g;
    (void)guidFromText(rec.list.front().c_str(), &g);
    _zoxqm_derror(
        "Received guid path: source = [%llu %llu], name = %s, context = %s, "
        "priority = %u from %s:",
        static_cast<unsigned long long>(g.high), static_cast<unsigned long long>(g.low),
        rec.name.c_str(), rec.context.c_str(), rec.priority, node->peer->name.c_str());
    dumpList(rec, true);
  }
}

void brDumpBorderRoutes() {
  BorderState* b = borderState();
  if (b == nullptr) return;
  for (auto& zone : b->zones) {
    if (zone->down) continue;
    _zoxqm_derror("1: Routing Table for zone %s:", zone->name.c_str());
    for (auto& origin : zone->namePaths)
      for (auto& subject : origin.second) {
        // A subject can remain in the map with no paths left, and front() needs at least one.
        if (subject.second.empty()) continue;
        // Only the first path is printed, and its list length is the count shown.
        const ZonePath& best = subject.second.front();
        _zoxqm_derror("\t[%s]: %20s: through %-20s: count %3zu: priority %5u.",
                      subject.first.c_str(), origin.first.c_str(), best.node->peer->name.c_str(),
                      best.rec->list.size(), best.rec->priority);
      }
    for (auto& [to, peer] : zone->localUnicasts)
      _zoxqm_derror("1: In zone %s local unicasts to zone %s go through %s.", zone->name.c_str(),
                    to.c_str(), peer->name.c_str());
    // Printed only when at least one counter is not zero, so a zone that dropped nothing adds no
    // line.
    if (zone->dataFromUnknownBr != 0 || zone->dataAtBorderHopLimit != 0 || zone->dataWithoutDr != 0)
      _zoxqm_derror(
          "1: Zone %s dropped data: %llu from unknown border routers, %llu at the border "
          "hop limit, %llu without a designated router.",
          zone->name.c_str(), static_cast<unsigned long long>(zone->dataFromUnknownBr),
          static_cast<unsigned long long>(zone->dataAtBorderHopLimit),
          static_cast<unsigned long long>(zone->dataWithoutDr));
  }
}
