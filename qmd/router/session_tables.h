// The local session monitor's tables and state machine, apart from the
// router: which client sessions of which daemons on one local network
// listen to which subjects. It learns from the daemons' advisories and from
// queries to one daemon at a time (a resync), and reports through its hooks
// when a subject gains its first listening session (wanted) or loses its
// last one. Messages, timers and log lines stay outside: the router's glue
// (session_monitor.cpp) parses advisories and replies into the calls below
// and turns the hooks into queries, router timers and log lines. One
// thread at a time (the router manager's lock).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zoxqm/types.h"

// A daemon on the network: its address in network order in the high 32
// bits and its reuse-port identifier (network order, 0 for none) in the
// low 16. Every key is made here: advisories carry the identifier in host
// order, the transport and the queries in network order.
zoxqm_u64 smHostKey(zoxqm_ipaddr32 address, zoxqm_u16 idNetworkOrder);
zoxqm_u64 smHostKeyHostOrderId(zoxqm_ipaddr32 address, zoxqm_u16 idHostOrder);
zoxqm_ipaddr32 smKeyAddress(zoxqm_u64 key);
zoxqm_u16 smKeyId(zoxqm_u64 key);  // network order
// "a.b.c.d:id" with the identifier in host order.
std::string smKeyText(zoxqm_u64 key);
// The host address a session name starts with (8 hexadecimal digits),
// network order; 255.255.255.255 when unreadable.
zoxqm_ipaddr32 smSessionAddress(const std::string& session);
// A subject the monitor accepts: 1 to 255 characters, no empty element.
bool smValidSubject(const std::string& subject);

// Debug bits of the monitor's lines.
constexpr zoxqm_u32 kSmDebugResync = 2;
constexpr zoxqm_u32 kSmDebugMetered = 16;
// Subjects a metered-removal run visits, and the runs between pauses.
constexpr size_t kSmRemovalBatch = 100;
constexpr zoxqm_u32 kSmRemovalPauseEvery = 50;

class SmHooks {
 public:
  virtual ~SmHooks() = default;
  // A daemon query to the host of `key`: "sessions", or "subscriptions"
  // of `session`, answered on `reply`.
  virtual void sendQuery(zoxqm_u64 key, const char* what, const std::string& session,
                         const std::string& reply) = 0;
  virtual void setLocalInterest(const std::string& subject, bool wanted) = 0;
  // The 15 s reply timer; starting a running one restarts it.
  virtual void startResyncTimer() = 0;
  virtual void stopResyncTimer() = 0;
  // The 180 s delay after data loss, per host.
  virtual void startDelayedResync(zoxqm_u64 key) = 0;
  virtual void cancelDelayedResync(zoxqm_u64 key) = 0;
  // The next metered-removal run: at once, or after a short pause.
  virtual void scheduleRemovalRun(bool pause) = 0;
  // A line; `debugBit` 0 always, else only with that debug bit.
  virtual void log(zoxqm_u32 debugBit, const std::string& line) = 0;
};

// A reply to a monitor query, already read from its message: the session
// names (session list), or the subjects of one part with the prefixes
// put in front, and whether "end" or "not-active" were present.
struct SmReply {
  std::vector<std::string> strings;
  std::vector<std::string> subjects;
  bool end = false;
  bool notActive = false;
};

class SessionTables {
 public:
  enum State { kIdle = 0, kSessionList = 1, kSubjects = 2 };

  // `replyBase` is the reply subject up to ".SM.<n>".
  SessionTables(SmHooks& hooks, std::string name, std::string replyBase);
  SessionTables(const SessionTables&) = delete;
  SessionTables& operator=(const SessionTables&) = delete;

  // The local network's own daemon is resynchronised first.
  void start(zoxqm_u64 ownKey);

  void listenStart(const std::string& session, const std::string& subject, zoxqm_u64 key);
  void listenStop(const std::string& session, const std::string& subject, zoxqm_u32 refcnt,
                  zoxqm_u64 key);
  void sessionStop(const std::string& session);
  void hostStart(zoxqm_u64 key);
  void hostStatus(zoxqm_u64 key);
  void hostStop(zoxqm_u64 key);
  void dataLoss(zoxqm_u64 key);
  void delayedResyncDue(zoxqm_u64 key);
  void resyncTimeout();
  // A reply on `subject`; foreign, stale and idle replies are ignored.
  void reply(const std::string& subject, const SmReply& reply);
  // One metered-removal run (at most kSmRemovalBatch subjects).
  void removalRun();

  // What the router reads.
  State state() const { return state_; }
  zoxqm_u64 currentHost() const { return currentHost_; }
  const std::string& replySubject() const { return replySubject_; }
  bool wanted(const std::string& subject) const { return subscriptions_.count(subject) != 0; }
  // Subject -> number of sessions holding it (defunct ones included).
  const std::unordered_map<std::string, zoxqm_u32>& subscriptions() const { return subscriptions_; }
  size_t sessionCount() const { return sessions_.size(); }
  size_t defunctSessions() const { return defunct_.size(); }
  bool synced(zoxqm_u64 key) const { return synced_.count(key) != 0; }
  bool pending(zoxqm_u64 key) const;
  bool delayed(zoxqm_u64 key) const { return delayed_.count(key) != 0; }
  // The administration's page of the subjects, newest first, 37 at a
  // time: pageRestart goes back to the newest with the running count 0;
  // pageNext gives the subject at the position and moves past it (NULL
  // after the oldest). A subject that goes moves the position on to the
  // next older one, so the walk survives any change between two pages.
  void pageRestart();
  const std::string* pageNext();
  zoxqm_u32 pageCount() const { return pageCount_; }
  void setPageCount(zoxqm_u32 count) { pageCount_ = count; }

  // Test aid: every (session, subject) the monitor holds, defunct included.
  std::vector<std::pair<std::string, std::string>> holdings() const;

 private:
  struct Session {
    std::string name;
    std::set<std::string> subjects;
    bool removeWhenDone = false;
    zoxqm_u64 key = 0;
  };

  void nextHost();
  void nextSession();
  void sendQuery(const char* what, const std::string& session);
  Session* findSession(const std::string& name);
  Session* createSession(const std::string& name, zoxqm_u64 key);
  void attach(Session* session, const std::string& subject);
  void detach(Session* session, const std::string& subject);
  void removeSession(const std::string& name);
  void retire(std::unique_ptr<Session> session);
  void finishCurrentSession();
  void line(zoxqm_u32 bit, const char* format, zoxqm_u64 key, const std::string& extra = "");

  SmHooks& hooks_;
  std::string name_;
  std::string replyBase_;
  State state_ = kIdle;
  std::deque<zoxqm_u64> pendingOrder_;
  std::unordered_set<zoxqm_u64> pending_;
  zoxqm_u64 currentHost_ = 0;
  std::unordered_set<zoxqm_u64> delayed_;
  std::unordered_set<zoxqm_u64> synced_;
  std::vector<std::string> sessionNames_;
  std::string currentSession_;
  Session* currentRec_ = nullptr;
  std::unique_ptr<std::set<std::string>> stoppedSubjects_;
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions_;
  std::unordered_map<std::string, zoxqm_u32> subscriptions_;
  // The subjects by their number in the order they came, newest first
  // (the keys of subscriptions_, whose nodes stay put), and each subject's
  // number; the page's position is the number it lists next (0: the end).
  std::map<zoxqm_u64, const std::string*, std::greater<zoxqm_u64>> newest_;
  std::unordered_map<std::string_view, zoxqm_u64> order_;
  zoxqm_u64 lastOrder_ = 0;
  zoxqm_u64 pageCursor_ = 0;
  zoxqm_u32 pageCount_ = 0;
  std::string replySubject_;
  zoxqm_u32 queryCounter_ = 0;
  std::deque<std::unique_ptr<Session>> defunct_;
  bool removalRunning_ = false;
  zoxqm_u32 removalRuns_ = 0;
};
