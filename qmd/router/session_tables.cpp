/*
 * Keeps the record of which sessions listen to which subjects by driving a queue of daemon queries
 * and applying advisories in between. nextHost takes a waiting host and asks for its session list,
 * reply feeds the names to nextSession, and that asks for one session's subjects at a time until
 * the host counts as synced. Advisories change the same maps meanwhile, so currentRec_ and
 * stoppedSubjects_ guard the session whose reply is still coming in. attach and detach keep the
 * per-subject counts and report the first and last holder. Removed sessions move to defunct_,
 * where removalRun empties them in batches.
 */
#include "qmd/router/session_tables.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <utility>

zoxqm_u64 smHostKey(zoxqm_ipaddr32 address, zoxqm_u16 idNetworkOrder) {
  return (static_cast<zoxqm_u64>(address) << 32) | idNetworkOrder;
}

// Converts first, so that a key built from an advisory's "cid" equals the one built from the
// transport's identifier for the same daemon.
zoxqm_u64 smHostKeyHostOrderId(zoxqm_ipaddr32 address, zoxqm_u16 idHostOrder) {
  return smHostKey(address, htons(idHostOrder));
}

zoxqm_ipaddr32 smKeyAddress(zoxqm_u64 key) { return static_cast<zoxqm_ipaddr32>(key >> 32); }
zoxqm_u16 smKeyId(zoxqm_u64 key) { return static_cast<zoxqm_u16>(key & 0xFFFF); }

std::string smKeyText(zoxqm_u64 key) {
  in_addr a;
  a.s_addr = smKeyAddress(key);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  char out[64];
  snprintf(out, sizeof out, "%s:%u", text, static_cast<unsigned>(ntohs(smKeyId(key))));
  return out;
}

zoxqm_ipaddr32 smSessionAddress(const std::string& session) {
  zoxqm_u32 value = 0;
  size_t i = 0;
  for (; i < session.size() && session[i] != '.'; ++i) {
    const char c = session[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return 0xFFFFFFFFu;
    // A ninth digit would shift the first one out of the 32-bit value.
    if (i >= 8) return 0xFFFFFFFFu;
    value = (value << 4) | static_cast<zoxqm_u32>(digit);
  }
  if (i != 8) return 0xFFFFFFFFu;
  return htonl(value);
}

// With no dot at either end, an empty element can only show up as two dots in a row. createSession
// applies the same test to session names.
bool smValidSubject(const std::string& subject) {
  if (subject.empty() || subject.size() > 255) return false;
  if (subject.front() == '.' || subject.back() == '.') return false;
  return subject.find("..") == std::string::npos;
}

namespace {

// The dot in the prefix matters: "_LOCAL.x" is local, but "_LOCALX" is not.
bool isLocalSubject(const std::string& subject) {
  return subject == "_LOCAL" || subject.compare(0, 7, "_LOCAL.") == 0;
}

// The element before the last one.
std::string nextToLastElement(const std::string& subject) {
  // For "a.SM.7" the dots at 4 and 1 give "SM". A sole dot at position 0 returns early, because
  // last - 1 would wrap round and search the whole string.
  const size_t last = subject.rfind('.');
  if (last == std::string::npos || last == 0) return "";
  const size_t before = subject.rfind('.', last - 1);
  const size_t from = before == std::string::npos ? 0 : before + 1;
  return subject.substr(from, last - from);
}

}  // namespace

SessionTables::SessionTables(SmHooks& hooks, std::string name, std::string replyBase)
    : hooks_(hooks), name_(std::move(name)), replyBase_(std::move(replyBase)) {}

bool SessionTables::pending(zoxqm_u64 key) const { return pending_.count(key) != 0; }

// The format takes the name, the key text and optionally the extra text, in that order; a format
// with two %s simply leaves the third argument unused. Longer lines are cut to the buffer.
void SessionTables::line(zoxqm_u32 bit, const char* format, zoxqm_u64 key,
                         const std::string& extra) {
  char out[512];
  snprintf(out, sizeof out, format, name_.c_str(), smKeyText(key).c_str(), extra.c_str());
  hooks_.log(bit, out);
}

std::vector<std::pair<std::string, std::string>> SessionTables::holdings() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, session] : sessions_)
    for (const auto& subject : session->subjects) out.emplace_back(name, subject);
  for (const auto& session : defunct_)
    for (const auto& subject : session->subjects) out.emplace_back(session->name, subject);
  return out;
}

void SessionTables::start(zoxqm_u64 ownKey) {
  if (pending_.insert(ownKey).second) pendingOrder_.push_back(ownKey);
  nextHost();
}

// --- Resync ------------------------------------------------------------------------

void SessionTables::finishCurrentSession() {
  if (currentRec_ != nullptr && currentRec_->removeWhenDone && smValidSubject(currentSession_)) {
    const std::string name = currentSession_;
    removeSession(name);
  }
  currentRec_ = nullptr;
}

// Drops whatever is left of the current resync and moves on to the next waiting host, or goes
// idle.
void SessionTables::nextHost() {
  sessionNames_.clear();
  stoppedSubjects_.reset();
  finishCurrentSession();
  replySubject_.clear();
  // hostStop takes a host out of pending_ only, so entries no longer in that set are stale and
  // skipped here. A host queued again after that may stand here twice; the first entry is used and
  // the second then skipped.
  while (!pendingOrder_.empty() && pending_.count(pendingOrder_.front()) == 0)
    pendingOrder_.pop_front();
  if (pendingOrder_.empty()) {
    state_ = kIdle;
    currentHost_ = 0;
    return;
  }
  currentHost_ = pendingOrder_.front();
  pendingOrder_.pop_front();
  // Once out of pending_, the host's own listen advisories are accepted by listenStart while it is
  // being queried.
  pending_.erase(currentHost_);
  sendQuery("sessions", "");
  state_ = kSessionList;
  hooks_.startResyncTimer();
}

void SessionTables::sendQuery(const char* what, const std::string& session) {
  line(kSmDebugResync, "%s: sending request to host %s.%s", currentHost_);
  const zoxqm_ipaddr32 address = smKeyAddress(currentHost_);
  // No query goes out for an unusable address, and the empty reply subject matches no reply. The
  // callers start the timer all the same, so resyncTimeout later moves on to the next host.
  if (currentHost_ == 0 || address == 0xFFFFFFFFu) {
    line(0, "%s: cannot synchronize with host %s.%s", currentHost_);
    replySubject_.clear();
    return;
  }
  // A fresh number for every query means that a late answer to an earlier one no longer matches in
  // reply.
  replySubject_ = replyBase_ + ".SM." + std::to_string(queryCounter_++);
  hooks_.sendQuery(currentHost_, what, session, replySubject_);
}

void SessionTables::nextSession() {
  // No names left, or an empty list from the start, completes the host: from here on its listen
  // advisories count in the idle state too.
  if (sessionNames_.empty()) {
    synced_.insert(currentHost_);
    nextHost();
    return;
  }
  finishCurrentSession();
  // Names are taken from the back, so a list of A, B, C is queried as C, B, A.
  currentSession_ = std::move(sessionNames_.back());
  sessionNames_.pop_back();
  sendQuery("subscriptions", currentSession_);
  state_ = kSubjects;
  hooks_.startResyncTimer();
}

void SessionTables::reply(const std::string& subject, const SmReply& reply) {
  if (state_ == kIdle) return;
  line(kSmDebugResync, "%s: received response from host %s.%s", currentHost_);
  if (replySubject_.empty() || subject != replySubject_ || nextToLastElement(subject) != "SM")
    return;
  if (state_ == kSessionList) {
    replySubject_.clear();
    hooks_.stopResyncTimer();
    for (const auto& name : reply.strings)
      if (!name.empty()) sessionNames_.push_back(name);
    nextSession();
    return;
  }
  hooks_.stopResyncTimer();
  if (!reply.notActive) {
    for (const auto& s : reply.subjects) {
      line(kSmDebugResync, "%s: host %s: resync subscription: %s", currentHost_, s);
      if (!smValidSubject(s) || isLocalSubject(s)) continue;
      // The record is looked up or made only at the first acceptable subject, so a session that
      // lists none gets no record from the resync. An advisory may already have created it.
      if (currentRec_ == nullptr) {
        Session* session = findSession(currentSession_);
        if (session == nullptr) session = createSession(currentSession_, currentHost_);
        if (session == nullptr) continue;
        stoppedSubjects_ = std::make_unique<std::set<std::string>>();
        currentRec_ = session;
      }
      // The daemon may have written this part before the listener stopped; adding the subject now
      // would bring back a listen that is gone.
      if (stoppedSubjects_ && stoppedSubjects_->count(s) != 0) continue;
      attach(currentRec_, s);
    }
  }
  // A subject list can come in several parts. Each part without "end" gives the next one a full
  // timer period and keeps the reply subject valid.
  if (!reply.end) {
    hooks_.startResyncTimer();
    return;
  }
  replySubject_.clear();
  nextSession();
}

// Gives up on the silent host and lets hostStop forget it. As it is not marked synced, a later
// hostStatus can queue it again.
void SessionTables::resyncTimeout() {
  line(kSmDebugResync, "%s: timeout resync'ing with %s.%s", currentHost_);
  hooks_.stopResyncTimer();
  hostStop(currentHost_);
}

// --- Hosts -------------------------------------------------------------------------

void SessionTables::hostStop(zoxqm_u64 key) {
  line(kSmDebugResync, "%s: host stop from %s.%s", key);
  // A host waiting out its data-loss delay only has that delay cancelled.
  if (delayed_.erase(key) != 0) {
    hooks_.cancelDelayedResync(key);
    return;
  }
  if (state_ != kIdle) {
    if (key == currentHost_) {
      hooks_.stopResyncTimer();
      nextHost();
    } else if (pending_.erase(key) != 0) {
      return;
    }
  }
  // Names are collected first, since removeSession erases from the map being walked.
  std::vector<std::string> gone;
  for (const auto& [name, session] : sessions_)
    if (session->key == key) gone.push_back(name);
  for (const auto& name : gone) removeSession(name);
  synced_.erase(key);
}

// Clears what was held for the host, then marks it synced without a query, so its subjects are
// learned from listen advisories alone.
void SessionTables::hostStart(zoxqm_u64 key) {
  hostStop(key);
  line(kSmDebugResync, "%s: host start from %s.%s", key);
  synced_.insert(key);
}

void SessionTables::hostStatus(zoxqm_u64 key) {
  line(kSmDebugResync, "%s: host status from %s.%s", key);
  if (synced_.count(key) || key == currentHost_ || pending_.count(key) || delayed_.count(key))
    return;
  pending_.insert(key);
  pendingOrder_.push_back(key);
  if (state_ == kIdle) nextHost();
}

// hostStop cancels a delay already running, so repeated losses start the wait afresh each time.
void SessionTables::dataLoss(zoxqm_u64 key) {
  hostStop(key);
  if (delayed_.insert(key).second) hooks_.startDelayedResync(key);
}

void SessionTables::delayedResyncDue(zoxqm_u64 key) {
  if (delayed_.erase(key) == 0) return;
  if (pending_.insert(key).second) {
    pendingOrder_.push_back(key);
    if (state_ == kIdle) nextHost();
  }
}

// --- Listens and sessions ------------------------------------------------------------

void SessionTables::listenStart(const std::string& session, const std::string& subject,
                                zoxqm_u64 key) {
  if (isLocalSubject(subject)) return;
  line(kSmDebugResync, "%s: host %s: listen start for %s.", key, subject);
  // Starts from a host whose resync is still to come are dropped, as its reply will list them.
  // When idle, only synced hosts are heard.
  if (state_ != kIdle) {
    if (pending_.count(key) || delayed_.count(key)) return;
  } else if (synced_.count(key) == 0) {
    return;
  }
  Session* s = findSession(session);
  if (s == nullptr) s = createSession(session, key);
  if (s == nullptr) return;
  attach(s, subject);
}

void SessionTables::listenStop(const std::string& session, const std::string& subject,
                               zoxqm_u32 refcnt, zoxqm_u64 key) {
  if (isLocalSubject(subject)) return;
  line(kSmDebugResync, "%s: host %s: listen stop for %s.", key, subject);
  if (state_ != kIdle) {
    if (key == currentHost_) {
      Session* s = findSession(session);
      if (s == nullptr) return;
      // The session's reply is still being read. A final stop is remembered as well as applied: if
      // part one brought "a.b" and it stops now, part two naming "a.b" must not add it again.
      if (s == currentRec_) {
        if (refcnt != 0) return;
        if (s->subjects.count(subject)) detach(s, subject);
        if (stoppedSubjects_) stoppedSubjects_->insert(subject);
        return;
      }
    } else if (pending_.count(key) || delayed_.count(key)) {
      return;
    }
  }
  Session* s = findSession(session);
  if (s == nullptr) return;
  if (s->subjects.count(subject)) {
    if (refcnt == 0) detach(s, subject);
    return;
  }
  if (refcnt == 0) return;
  // A stop that leaves listeners shows a start the monitor missed.
  listenStart(session, subject, key);
}

void SessionTables::sessionStop(const std::string& session) {
  Session* s = findSession(session);
  if (s == nullptr) return;
  // Removing it now would clear currentRec_, and the next part of the reply would create the
  // session anew.
  if (s == currentRec_) {
    s->removeWhenDone = true;
    return;
  }
  removeSession(session);
}

SessionTables::Session* SessionTables::findSession(const std::string& name) {
  auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Callers must have looked the name up first: for a name already present emplace would not store
// the new record, and the returned pointer would dangle.
SessionTables::Session* SessionTables::createSession(const std::string& name, zoxqm_u64 key) {
  if (!smValidSubject(name)) return nullptr;
  auto session = std::make_unique<Session>();
  session->name = name;
  session->key = key;
  Session* out = session.get();
  sessions_.emplace(name, std::move(session));
  return out;
}

void SessionTables::attach(Session* session, const std::string& subject) {
  if (!session->subjects.insert(subject).second) return;
  const auto it = subscriptions_.try_emplace(subject, 0).first;
  // Only the step from 0 to 1 is reported. With two sessions on "a.b" the second raises the count
  // to 2 silently, and detach reports only when the last one leaves.
  if (++it->second != 1) return;
  const zoxqm_u64 order = ++lastOrder_;
  // Both indexes refer to the key inside the subscriptions_ node, which stays in place when the
  // table grows.
  newest_.emplace(order, &it->first);
  order_.emplace(it->first, order);
  hooks_.setLocalInterest(subject, true);
}

void SessionTables::detach(Session* session, const std::string& subject) {
  if (session->subjects.erase(subject) == 0) return;
  auto it = subscriptions_.find(subject);
  if (it == subscriptions_.end()) return;
  if (--it->second == 0) {
    // The index entries go before the node, because order_ views the very string that the erase
    // below destroys.
    const auto at = order_.find(it->first);
    if (at != order_.end()) {
      newest_.erase(at->second);
      order_.erase(at);
    }
    subscriptions_.erase(it);
    hooks_.setLocalInterest(subject, false);
  }
}

void SessionTables::pageRestart() {
  pageCursor_ = newest_.empty() ? 0 : newest_.begin()->first;
  pageCount_ = 0;
}

const std::string* SessionTables::pageNext() {
  if (pageCursor_ == 0) return nullptr;
  // The first subject at or past the position: the one there, or the next
  // older one when it has gone.
  const auto it = newest_.lower_bound(pageCursor_);
  if (it == newest_.end()) {
    pageCursor_ = 0;
    return nullptr;
  }
  pageCursor_ = it->first - 1;
  return it->second;
}

void SessionTables::removeSession(const std::string& name) {
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return;
  std::unique_ptr<Session> session = std::move(it->second);
  // Out of the map at once, so a session of the same name can be created while the old one is
  // still being emptied.
  sessions_.erase(it);
  if (session.get() == currentRec_) currentRec_ = nullptr;
  retire(std::move(session));
}

// A session with subjects leaves through metered runs, so that a client
// with very many subjects does not hold the router for one long turn.
void SessionTables::retire(std::unique_ptr<Session> session) {
  if (session->subjects.empty()) return;
  defunct_.push_back(std::move(session));
  size_t count = 0;
  for (const auto& s : defunct_) count += s->subjects.size();
  char out[512];
  snprintf(out, sizeof out,
           "metered op: start REMOVE_SESSION: %s, subCount: %zu, inProgress: %d, "
           "defunctSessions: %zu.",
           name_.c_str(), count, removalRunning_ ? 1 : 0, defunct_.size());
  hooks_.log(kSmDebugMetered, out);
  // One chain of runs serves the whole queue; a second would double the work done per turn.
  if (removalRunning_) return;
  removalRunning_ = true;
  removalRuns_ = 0;
  hooks_.scheduleRemovalRun(false);
}

// The limit spans sessions: 250 subjects take runs of 100, 100 and 50, and the third one finishes
// the operation.
void SessionTables::removalRun() {
  if (!removalRunning_) return;
  size_t visited = 0;
  while (!defunct_.empty() && visited < kSmRemovalBatch) {
    Session* session = defunct_.front().get();
    while (!session->subjects.empty() && visited < kSmRemovalBatch) {
      // A copy is needed, since detach erases the set element and still uses the subject
      // afterwards.
      const std::string subject = *session->subjects.begin();
      detach(session, subject);
      ++visited;
    }
    if (session->subjects.empty()) defunct_.pop_front();
  }
  if (defunct_.empty()) {
    removalRunning_ = false;
    char out[512];
    snprintf(out, sizeof out, "metered op: finished REMOVE_SESSION: %s.", name_.c_str());
    hooks_.log(kSmDebugMetered, out);
    return;
  }
  ++removalRuns_;
  // The pause comes after every 50th unfinished run, which is 5000 subjects.
  hooks_.scheduleRemovalRun(removalRuns_ % kSmRemovalPauseEvery == 0);
}
