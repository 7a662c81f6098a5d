// Event traces fed into the session monitor's tables: advisories, replies
// (current, stale and foreign), time-outs, delayed resyncs and metered
// removal runs. After every step a subject must be reported wanted exactly
// while some session holds it, with its session count the number of
// sessions holding it.
//
// Input: a sequence of steps, each a tag byte followed by argument bytes
// that pick from small tables of sessions, subjects and host keys.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "qmd/router/session_tables.h"

namespace {

const char* const kSessions[] = {"0A000001.1.A", "0A000001.2.B", "0A000002.3.C", "0A000002.4.D",
                                 "ZZ.5.E"};
const char* const kSubjects[] = {"a", "a.b", "c.>", "_LOCAL.x", "d.*", "e"};
const zoxqm_u64 kKeys[] = {smHostKey(htonl(0x0A000001), 0), smHostKey(htonl(0x0A000002), 0),
                           smHostKeyHostOrderId(htonl(0x0A000001), 7001),
                           smHostKey(0xFFFFFFFFu, 0)};

struct Hooks final : SmHooks {
  std::set<std::string> reported;
  std::set<zoxqm_u64> delayed;
  bool resync = false;
  bool removal = false;
  void sendQuery(zoxqm_u64, const char*, const std::string&, const std::string&) override {}
  void setLocalInterest(const std::string& subject, bool wanted) override {
    // A report must change something: no double start, no stop unreported.
    if (wanted ? !reported.insert(subject).second : reported.erase(subject) == 0) abort();
  }
  void startResyncTimer() override { resync = true; }
  void stopResyncTimer() override { resync = false; }
  void startDelayedResync(zoxqm_u64 key) override { delayed.insert(key); }
  void cancelDelayedResync(zoxqm_u64 key) override { delayed.erase(key); }
  void scheduleRemovalRun(bool) override { removal = true; }
  void log(zoxqm_u32, const std::string&) override {}
};

void check(const SessionTables& t, const Hooks& h) {
  std::map<std::string, zoxqm_u32> held;
  for (const auto& [session, subject] : t.holdings()) ++held[subject];
  if (held.size() != h.reported.size() || held.size() != t.subscriptions().size()) abort();
  for (const auto& [subject, count] : held) {
    if (h.reported.count(subject) == 0) abort();
    auto it = t.subscriptions().find(subject);
    if (it == t.subscriptions().end() || it->second != count) abort();
    if (subject.compare(0, 6, "_LOCAL") == 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Hooks h;
  SessionTables t(h, "east", "_INBOX.0A000001.DAEMON.1");
  t.start(kKeys[0]);
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t tag = next();
    const char* session = kSessions[next() % 5];
    const char* subject = kSubjects[next() % 6];
    const zoxqm_u64 key = kKeys[next() % 4];
    switch (tag % 12) {
      case 0:
        t.listenStart(session, subject, smHostKey(smSessionAddress(session), smKeyId(key)));
        break;
      case 1:
        t.listenStop(session, subject, next() % 3,
                     smHostKey(smSessionAddress(session), smKeyId(key)));
        break;
      case 2:
        t.sessionStop(session);
        break;
      case 3:
        t.hostStart(key);
        break;
      case 4:
        t.hostStatus(key);
        break;
      case 5:
        t.hostStop(key);
        break;
      case 6:
        t.dataLoss(key);
        break;
      case 7:
        if (h.delayed.erase(key) != 0) t.delayedResyncDue(key);
        break;
      case 8:
        if (h.resync) {
          h.resync = false;
          t.resyncTimeout();
        }
        break;
      case 9:
      case 10: {
        const uint8_t how = next();
        SmReply r;
        r.end = (how & 1) != 0;
        r.notActive = (how & 2) != 0;
        const int n = (how >> 2) % 4;
        for (int k = 0; k < n; ++k) {
          r.strings.push_back(kSessions[next() % 5]);
          r.subjects.push_back(kSubjects[next() % 6]);
        }
        std::string reply = t.replySubject();
        if (how & 0x40) reply = "_INBOX.0A000001.DAEMON.1.SM.999";
        if (how & 0x80) reply = "_INBOX.0A000001.DAEMON.1.XX.0";
        t.reply(reply, r);
        break;
      }
      default:
        if (h.removal) {
          h.removal = false;
          t.removalRun();
        }
        break;
    }
    check(t, h);
  }
  // Every session gone and removed: nothing is wanted any more.
  for (int k = 0; k < 16 && t.state() != SessionTables::kIdle; ++k) t.resyncTimeout();
  for (const char* s : kSessions) t.sessionStop(s);
  for (int runs = 0; h.removal && runs < 1000; ++runs) {
    h.removal = false;
    t.removalRun();
  }
  check(t, h);
  if (!h.reported.empty() || t.sessionCount() != 0) abort();
  return 0;
}
