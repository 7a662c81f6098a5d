// ctest-labels: unit
// The session monitor's tables driven by event traces: the queries they
// send, and the interest they report.
#include "qmd/router/session_tables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const zoxqm_u64 kOwn = smHostKey(htonl(0x0A000001), 0);
const zoxqm_u64 kOther = smHostKey(htonl(0x0A000002), 0);
// The queries' reply subjects are this base, then ".SM." and a counter.
const char* const kBase = "_INBOX.0A000001.DAEMON.1";

// Records what the tables ask for, in order.
struct Recorder final : SmHooks {
  // Holds queries, interest reports and delays in one list, so a trace also checks their order
  // against one another. The resync timer and the removal runs leave no event, so a trace's
  // expected list doesn't mention them.
  std::vector<std::string> events;
  std::vector<std::string> lines;
  bool resyncRunning = false;
  int removalRuns = 0;
  int pauses = 0;
  std::vector<zoxqm_u64> delayed;

  void sendQuery(zoxqm_u64 key, const char* what, const std::string& session,
                 const std::string& reply) override {
    // A sessions query carries no session name, so the name and its space are left out then;
    // otherwise the text would hold two spaces and match no expected line.
    events.push_back(std::string("query ") + smKeyText(key) + " " + what +
                     (session.empty() ? "" : " " + session) + " " + reply);
  }
  void setLocalInterest(const std::string& subject, bool wanted) override {
    events.push_back((wanted ? "+" : "-") + subject);
  }
  void startResyncTimer() override { resyncRunning = true; }
  void stopResyncTimer() override { resyncRunning = false; }
  void startDelayedResync(zoxqm_u64 key) override {
    delayed.push_back(key);
    events.push_back("delay " + smKeyText(key));
  }
  void cancelDelayedResync(zoxqm_u64 key) override { events.push_back("cancel " + smKeyText(key)); }
  // Nothing is run from here: the tests call removalRun() themselves and so choose the moment at
  // which a stopped session's subjects are withdrawn.
  void scheduleRemovalRun(bool pause) override {
    ++removalRuns;
    if (pause) ++pauses;
  }
  // The bit goes in front as decimal text, which is why the metered removal test looks for lines
  // that begin with "16 ".
  void log(zoxqm_u32 bit, const std::string& line) override {
    lines.push_back(std::to_string(bit) + " " + line);
  }
};

// The counter runs on over both kinds of query and over later resyncs, so n is the number of
// queries sent before the one being answered.
std::string reply(zoxqm_u32 n) { return std::string(kBase) + ".SM." + std::to_string(n); }

// Leaves `end` at the default of SmReply; in the traces one such reply is enough for the monitor
// to go on to the subscription queries.
SmReply sessionsReply(std::vector<std::string> names) {
  SmReply r;
  r.strings = std::move(names);
  return r;
}

// With `end` false the query stays open, and the next part has to come under the same counter.
SmReply subjectsReply(std::vector<std::string> subjects, bool end = true) {
  SmReply r;
  r.subjects = std::move(subjects);
  r.end = end;
  return r;
}

// Own daemon synced with no sessions: the monitor is idle.
void syncEmpty(SessionTables& t) {
  // This uses up counter 0, so the first query after it carries ".SM.1".
  t.start(kOwn);
  t.reply(reply(0), sessionsReply({}));
}

// `expected` is the whole list of events, so an event too many fails a trace just as a missing one
// does.
struct Trace {
  const char* name;
  std::function<void(SessionTables&)> steps;
  std::vector<std::string> expected;
};

// The first eight hex digits are the host's address: 0A000001 puts kS1 and kS2 on the host of
// kOwn, and 0A000002 puts kR1 on that of kOther.
const std::string kS1 = "0A000001.5.S1";
const std::string kS2 = "0A000001.6.S2";
const std::string kR1 = "0A000002.7.R1";

TEST(SessionTables, TracesGiveTheirQueriesAndInterest) {
  const std::vector<Trace> traces = {
      {"first queries: sessions, then subscriptions per session, counters 0 1 2",
       [](SessionTables& t) {
         t.start(kOwn);
         // The session listed last is queried first: counter 1 goes to kS2, so "a.b" becomes its
         // subject, and "c" under counter 2 belongs to kS1.
         t.reply(reply(0), sessionsReply({kS1, kS2}));
         t.reply(reply(1), subjectsReply({"a.b"}));
         t.reply(reply(2), subjectsReply({"c"}));
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0",
        "query 10.0.0.1:0 subscriptions " + kS2 + " _INBOX.0A000001.DAEMON.1.SM.1", "+a.b",
        "query 10.0.0.1:0 subscriptions " + kS1 + " _INBOX.0A000001.DAEMON.1.SM.2", "+c"}},
      {"a reply in parts with prefix; foreign, stale and idle replies change nothing",
       [](SessionTables& t) {
         t.start(kOwn);
         t.reply(reply(0), sessionsReply({kS1}));
         // Counter 1 is already out, so a second reply under 0 is stale. The next one has the
         // right counter but another daemon's base. The last reply(1) of this trace comes after
         // the end part, when no query is open.
         t.reply(reply(0), subjectsReply({"stale"}));
         t.reply("_INBOX.0A000001.DAEMON.9.SM.1", subjectsReply({"foreign"}));
         t.reply(reply(1), subjectsReply({"p.x"}, false));
         t.reply(reply(1), subjectsReply({"p.y"}, true));
         t.reply(reply(1), subjectsReply({"idle"}));
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0",
        "query 10.0.0.1:0 subscriptions " + kS1 + " _INBOX.0A000001.DAEMON.1.SM.1", "+p.x",
        "+p.y"}},
      {"listen start while idle from a host never synchronised is ignored; its status "
       "queues it and the resync brings the subject",
       [](SessionTables& t) {
         syncEmpty(t);
         // No "+r.s" follows this call; the report comes only with reply(2), after the status has
         // started the sessions query under counter 1.
         t.listenStart(kR1, "r.s", kOther);
         t.hostStatus(kOther);
         t.reply(reply(1), sessionsReply({kR1}));
         t.reply(reply(2), subjectsReply({"r.s"}));
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0",
        "query 10.0.0.2:0 sessions _INBOX.0A000001.DAEMON.1.SM.1",
        "query 10.0.0.2:0 subscriptions " + kR1 + " _INBOX.0A000001.DAEMON.1.SM.2", "+r.s"}},
      {"a stop with refcnt above 0 for an unheld subject records a start; refcnt 0 removes",
       [](SessionTables& t) {
         syncEmpty(t);
         // Refcnt 0 for a subject the session doesn't hold gives no event. Later refcnt 2 stands
         // for a start that was missed and gives "+x", refcnt 1 for the subject now held changes
         // nothing, and refcnt 0 gives "-x".
         t.listenStop(kS1, "x", 0, kOwn);
         t.listenStart(kS1, "y", kOwn);
         t.listenStop(kS1, "x", 2, kOwn);
         t.listenStop(kS1, "x", 1, kOwn);
         t.listenStop(kS1, "x", 0, kOwn);
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0", "+y", "+x", "-x"}},
      {"a stop for the session being queried keeps its subject out of later parts",
       [](SessionTables& t) {
         t.start(kOwn);
         t.reply(reply(0), sessionsReply({kS1}));
         t.reply(reply(1), subjectsReply({"a"}, false));
         // "b" is stopped before any part has listed it and "a" after it was recorded. The last
         // part still names both, but it was put together without regard to these stops, so only
         // "c" may be added; taking "a" or "b" again would leave interest nobody withdraws.
         t.listenStop(kS1, "b", 0, kOwn);
         t.listenStop(kS1, "a", 0, kOwn);
         t.reply(reply(1), subjectsReply({"a", "b", "c"}, true));
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0",
        "query 10.0.0.1:0 subscriptions " + kS1 + " _INBOX.0A000001.DAEMON.1.SM.1", "+a", "-a",
        "+c"}},
      {"a session stop while queried removes it when the monitor moves on",
       [](SessionTables& t) {
         t.start(kOwn);
         t.reply(reply(0), sessionsReply({kS1}));
         t.reply(reply(1), subjectsReply({"a"}, false));
         // The stop gives no event by itself: the open query still takes in "b", and both subjects
         // are withdrawn by the removal run after the end part.
         t.sessionStop(kS1);
         t.reply(reply(1), subjectsReply({"b"}, true));
         t.removalRun();
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0",
        "query 10.0.0.1:0 subscriptions " + kS1 + " _INBOX.0A000001.DAEMON.1.SM.1", "+a", "+b",
        "-a", "-b"}},
      {"_LOCAL listens and resync subjects are never recorded",
       [](SessionTables& t) {
         t.start(kOwn);
         t.reply(reply(0), sessionsReply({kS1}));
         // Covers the bare "_LOCAL" as well as a subject below it. The listen start comes after
         // the resync has ended, so it tests the path for advisories too.
         t.reply(reply(1), subjectsReply({"_LOCAL.a", "_LOCAL"}));
         t.listenStart(kS1, "_LOCAL.b", kOwn);
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0",
        "query 10.0.0.1:0 subscriptions " + kS1 + " _INBOX.0A000001.DAEMON.1.SM.1"}},
      {"two sessions on one subject: one report, withdrawn with the second",
       [](SessionTables& t) {
         syncEmpty(t);
         // The number of holders goes 1, 2, 1, 0, and only the steps from 0 to 1 and from 1 to 0
         // are reported.
         t.listenStart(kS1, "a", kOwn);
         t.listenStart(kS2, "a", kOwn);
         t.listenStop(kS1, "a", 0, kOwn);
         t.listenStop(kS2, "a", 0, kOwn);
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0", "+a", "-a"}},
      {"data loss forgets the host at once and resyncs when the delay ends",
       [](SessionTables& t) {
         syncEmpty(t);
         t.listenStart(kS1, "a", kOwn);
         // The delay is asked for at once, while "-a" waits for the removal run. Until the resync
         // the host counts as not synchronised, so "lost" is ignored, and the sessions reply
         // brings kS1 back as a new session.
         t.dataLoss(kOwn);
         t.removalRun();
         t.listenStart(kS1, "lost", kOwn);
         t.delayedResyncDue(kOwn);
         t.reply(reply(1), sessionsReply({kS1}));
         t.reply(reply(2), subjectsReply({"a"}));
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0", "+a", "delay 10.0.0.1:0", "-a",
        "query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.1",
        "query 10.0.0.1:0 subscriptions " + kS1 + " _INBOX.0A000001.DAEMON.1.SM.2", "+a"}},
      {"a host stop within the delay cancels the resync",
       [](SessionTables& t) {
         syncEmpty(t);
         t.dataLoss(kOther);
         t.hostStop(kOther);
         // The timer may have fired just before it was cancelled; a due call for a host no longer
         // waiting must send no query.
         t.delayedResyncDue(kOther);
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0", "delay 10.0.0.2:0",
        "cancel 10.0.0.2:0"}},
      {"a daemon that never answers is treated as stopped; its next status queues it",
       [](SessionTables& t) {
         t.start(kOwn);
         t.reply(reply(0), sessionsReply({kS1}));
         t.reply(reply(1), subjectsReply({"a"}, false));
         // One time-out gives up the open query and the subject it had already brought. The late
         // part under counter 1 then finds no query, and the status starts afresh with counter 2
         // instead of using 1 again.
         t.resyncTimeout();
         t.removalRun();
         t.reply(reply(1), subjectsReply({"late"}, true));
         t.hostStatus(kOwn);
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0",
        "query 10.0.0.1:0 subscriptions " + kS1 + " _INBOX.0A000001.DAEMON.1.SM.1", "+a", "-a",
        "query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.2"}},
      {"a session name whose first element is no address is never queried",
       [](SessionTables& t) {
         syncEmpty(t);
         // "zz.1" yields the address 0xFFFFFFFF, and a status for that key must not add a second
         // query.
         t.hostStatus(smHostKey(smSessionAddress("zz.1"), 0));
       },
       {"query 10.0.0.1:0 sessions _INBOX.0A000001.DAEMON.1.SM.0"}},
  };
  for (const Trace& trace : traces) {
    // A fresh recorder and fresh tables for each trace start the counter at 0 again and keep
    // sessions from leaking into the next one.
    Recorder r;
    SessionTables t(r, "east", kBase);
    trace.steps(t);
    EXPECT_EQ(r.events, trace.expected) << trace.name;
  }
}

// With -reuse-port two daemons share an address: their keys differ by the
// identifier, which advisories carry in host order and the transport in
// network order; both must make the same key.
TEST(SessionTables, ReusePortKeysMatchAcrossByteOrders) {
  const zoxqm_ipaddr32 a = htonl(0x0A000001);
  // htons() gives the identifier as the transport has it; the other function takes the plain 7001.
  // On a big-endian machine the two forms are the same number.
  EXPECT_EQ(smHostKeyHostOrderId(a, 7001), smHostKey(a, htons(7001)));
  EXPECT_NE(smHostKeyHostOrderId(a, 7001), smHostKeyHostOrderId(a, 7002));
  EXPECT_EQ(smKeyText(smHostKeyHostOrderId(a, 7001)), "10.0.0.1:7001");

  Recorder r;
  SessionTables t(r, "east", kBase);
  const zoxqm_u64 own = smHostKey(a, htons(7001));
  t.start(own);
  // A listen start while the own daemon is being queried is left to the
  // resync, and one from the twin daemon on the same address is ignored
  // while idle (never synchronised).
  t.reply(reply(0), sessionsReply({}));
  EXPECT_TRUE(t.synced(own));
  // start() was given the key made from network order and this call the one made from host order,
  // so "mine" is recorded only if both are equal.
  t.listenStart(kS1, "mine", smHostKeyHostOrderId(a, 7001));
  t.listenStart(kS2, "twin", smHostKeyHostOrderId(a, 7002));
  EXPECT_TRUE(t.wanted("mine"));
  EXPECT_FALSE(t.wanted("twin"));
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events[0], "query 10.0.0.1:7001 sessions _INBOX.0A000001.DAEMON.1.SM.0");
}

TEST(SessionTables, SessionAddressAndSubjectChecks) {
  // The name must begin with exactly eight hex digits, in either case, followed by a dot or the
  // end. Seven digits, nine digits, a "G" or a leading dot give 0xFFFFFFFF.
  EXPECT_EQ(smSessionAddress("0A000001.x"), htonl(0x0A000001));
  EXPECT_EQ(smSessionAddress("0a0000ff"), htonl(0x0A0000FF));
  for (const char* bad : {"", "0A00001.x", "0A0000011.x", "G0000001.x", ".0A000001"})
    EXPECT_EQ(smSessionAddress(bad), 0xFFFFFFFFu) << bad;
  EXPECT_TRUE(smValidSubject("a.b"));
  for (const std::string& bad : {std::string(), std::string("a..b"), std::string(".a"),
                                 std::string("a."), std::string(256, 'x')})
    EXPECT_FALSE(smValidSubject(bad)) << bad;
}

// The administration's walk: newest first, resumed where it stopped; a
// subject that goes (the one at the position included) moves the position
// on, one that comes waits for the next walk from the head, and a subject
// that comes back is new again.
TEST(SessionTables, PageWalkSurvivesChangesBetweenPages) {
  Recorder r;
  SessionTables t(r, "east", kBase);
  syncEmpty(t);
  // Takes up to `most` subjects from the current position and adds "|end" when pageNext() returns
  // null, so a result without it means the walk was merely paused.
  const auto walk = [&](size_t most) {
    std::string out;
    for (size_t i = 0; i < most; ++i) {
      const std::string* s = t.pageNext();
      if (s == nullptr) return out + "|end";
      out += (out.empty() ? "" : " ") + *s;
    }
    return out;
  };
  t.pageRestart();
  EXPECT_EQ(walk(3), "|end");
  for (const char* s : {"a", "b", "c", "d", "e", "f"}) t.listenStart(kS1, s, kOwn);
  t.pageRestart();
  // Leaves the position at "d", the next subject to be given out.
  EXPECT_EQ(walk(2), "f e");
  // "d" (at the position) and "c" go, "g" comes: the walk goes on at "b".
  t.listenStop(kS1, "d", 0, kOwn);
  t.listenStop(kS1, "c", 0, kOwn);
  t.listenStart(kS1, "g", kOwn);
  // "g" is newer than the position and so lies behind the walk; it shows up after the next
  // pageRestart().
  EXPECT_EQ(walk(5), "b a|end");
  EXPECT_EQ(walk(1), "|end");
  // Coming back makes "f" the newest, ahead of "g", which gives "f g e b a".
  t.listenStop(kS1, "f", 0, kOwn);
  t.listenStart(kS1, "f", kOwn);
  t.pageRestart();
  EXPECT_EQ(walk(10), "f g e b a|end");
  // Every subject gone under a paused walk: it ends.
  t.pageRestart();
  EXPECT_EQ(walk(1), "f");
  for (const char* s : {"a", "b", "e", "f", "g"}) t.listenStop(kS1, s, 0, kOwn);
  EXPECT_EQ(walk(1), "|end");
}

// A session with many subjects leaves 100 subjects a run, pausing every
// 50th run, and sessions queued meanwhile join the running removal.
TEST(SessionTables, MeteredRemovalTakes100SubjectsARun) {
  Recorder r;
  SessionTables t(r, "east", kBase);
  syncEmpty(t);
  // 5050 subjects for kS1 and two for kS2 make 5052 holdings, but "s.0" is held by both, so there
  // are 5051 distinct subjects.
  for (int i = 0; i < 5050; ++i) t.listenStart(kS1, "s." + std::to_string(i), kOwn);
  t.listenStart(kS2, "s.0", kOwn);
  t.listenStart(kS2, "only2", kOwn);
  // Drops the "+" events, so the counts below are of withdrawals alone.
  r.events.clear();
  t.sessionStop(kS1);
  EXPECT_EQ(r.removalRuns, 1);
  EXPECT_EQ(t.subscriptions().size(), 5051u);
  t.removalRun();
  // 100 subjects visited; "s.0" stays wanted, the other session holds it.
  EXPECT_EQ(r.events.size(), 99u);
  EXPECT_TRUE(t.wanted("s.0"));
  t.sessionStop(kS2);  // joins the running removal
  EXPECT_EQ(r.removalRuns, 2);
  // Starts at 1 for the run already made above.
  int runs = 1;
  while (t.defunctSessions() != 0) {
    t.removalRun();
    ++runs;
    // Ends the test if the removal stops making progress, which would otherwise loop here for
    // good.
    ASSERT_LT(runs, 1000);
  }
  // 5052 holdings at 100 a run fill 50 runs and leave 52 for the 51st; the one pause belongs to
  // the 50th.
  EXPECT_EQ(runs, 51);  // 5052 subjects
  EXPECT_EQ(r.pauses, 1);
  EXPECT_TRUE(t.subscriptions().empty());
  EXPECT_EQ(r.events.size(), 5051u);  // each subject withdrawn once
  int started = 0, finished = 0;
  for (const auto& l : r.lines) {
    // The start line goes on after the queue's name, so only its beginning is compared. Both
    // sessions log a start, but the shared removal finishes once.
    if (l.rfind("16 metered op: start REMOVE_SESSION: east", 0) == 0) ++started;
    if (l == "16 metered op: finished REMOVE_SESSION: east.") ++finished;
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(finished, 1);
}

}  // namespace
