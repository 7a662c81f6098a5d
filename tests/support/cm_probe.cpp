// A certified client for multi-process tests, on the public API only,
// linking libzoxqmcm64 beside libzoxqm64 as an application does. It holds
// one transport and at most one certified transport, takes commands on
// standard input, one a line, and answers on standard output, one a line:
//
//   cm_probe <service> <network> <daemon>
//
//   create <name>|- [old|-request-old] [-ledger <file>] [-sync]
//          [-relay <agent>]   -> "created <name> <status>" (- : a generated
//                                name; requestOld; a ledger file,
//                                synchronised or not; a relay agent)
//   connect|disconnect        -> "connect|disconnect <status>" (the relay
//                                agent)
//   destroy                   -> "destroyed <status>"
//   destroy-ex                -> "completion <id>" from the completion,
//                                then "destroyed-ex <status>"
//   watch <subject>           -> "watching <subject>" once a marker sent on
//                                it came back through the daemon (its
//                                "cmtyp" is "MRK"); then "seen <subject>
//                                <cmtyp> <cmnam>" per message on it
//   listen <subject> [explicit] [quiet]
//                             -> "listening <subject> <status>": a certified
//                                listener, in force at the daemon; then "data <subject> <sender>
//                                <seqno>|- " per message it delivers (not
//                                when quiet). With explicit, it confirms only
//                                on "confirm" and keeps what it got.
//   count                     -> "count <delivered> <first> <last>
//                                <disorder>" of the last listener: messages,
//                                the first and last number, and how many came
//                                other than one above the one before
//   confirm <n>               -> "confirm <n> <status>": the last explicit
//                                listener confirms its message n (twice
//                                allowed)
//   confirm <from> <to>       -> "confirmed <to> <status>": it confirms the
//                                kept messages numbered from..to
//   respond <subject>         -> "responding <subject> <status>": a certified
//                                listener that answers every request with a
//                                certified reply {"re": its "n"}: "reply-to
//                                <n> <the request's reply subject>", then
//                                "replied <n> <status>"
//   request <subject> <n> <timeout>
//                             -> "reply <status> <re>|-": a certified request
//                                {"n": n}
//   ask <subject> <n>         -> "asked <status>": a certified message {"n": n}
//                                whose reply subject is one inbox of the
//                                probe for every ask, where a certified
//                                listener prints "answer <re> <seqno>" per
//                                reply
//   send <subject> <from> <count> <pad>
//                             -> "sent <subject> <count> <status>": count
//                                certified messages, field "n" from..,
//                                each with pad bytes (the first failure
//                                stops)
//   limit <seconds>           -> "limit <status>" (default time limit)
//   add|remove <name> <subject>, allow|disallow <name>
//                             -> "<command> <status>" (listener management)
//   review <subject>          -> "review <status> <subject> <total_msgs>
//                                <seqno_last_sent> <listener>:<confirmed>,..."
//                                per send subject matching, then "reviewed"
//   quiet                     -> "quiet": from now on only the registration,
//                                WARN and ERROR advisories are printed, and
//                                the delivery ones of class INFO are not
//                                even raised (nobody listens for them)
//   quit
//
// Every certified advisory on the transport is printed as "advisory
// <subject> <name> <confl_inbox>" ("-" for a missing field); one with a
// "seqno" also as "delivery <subject> <seqno> <listener>,..." ("-" for
// none); one with a "seqno_begin" also as "begins <its "subject"> <sender>
// <seqno_begin>".
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace {

std::mutex gOut;

// While a "listen" command makes sure its subscription is in force, what
// the new listener delivers meanwhile is held back, so that the answer
// "listening" still comes before its first "data" line.
bool gHolding = false;
std::vector<std::string> gHeld;

void print(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(gOut);
  if (gHolding)
    gHeld.push_back(line);
  else
    print(line);
}

void holdOutput() {
  std::lock_guard<std::mutex> g(gOut);
  gHolding = true;
}

// Says `first`, then what was held back.
void releaseOutput(const std::string& first) {
  std::lock_guard<std::mutex> g(gOut);
  print(first);
  for (const std::string& line : gHeld) print(line);
  gHeld.clear();
  gHolding = false;
}

std::string text(zoxqmMsg m, const char* field) {
  const char* s = nullptr;
  return zoxqmMsg_GetStringEx(m, field, &s, 0) == ZOXQM_OK && s != nullptr ? s : "-";
}

std::string subjectOf(zoxqmMsg m) {
  const char* s = nullptr;
  return zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr ? s : "-";
}

void onAdvisory(zoxqmEvent, zoxqmMsg m, void*) {
  say("advisory " + subjectOf(m) + " " + text(m, "name") + " " + text(m, "confl_inbox"));
  zoxqm_u64 seqno = 0;
  if (zoxqmMsg_GetU64Ex(m, "seqno_begin", &seqno, 0) == ZOXQM_OK)
    say("begins " + text(m, "subject") + " " + text(m, "sender") + " " + std::to_string(seqno));
  if (zoxqmMsg_GetU64Ex(m, "seqno", &seqno, 0) != ZOXQM_OK) return;
  std::string listeners;
  zoxqm_u32 n = 0;
  (void)zoxqmMsg_GetNumFields(m, &n);
  zoxqmMsgField f;
  for (zoxqm_u32 i = 0; i < n; ++i)
    if (zoxqmMsg_GetFieldByIndex(m, &f, i) == ZOXQM_OK && f.name != nullptr &&
        std::string(f.name) == "listener" && f.type == ZOXQMMSG_TYPE_STRING)
      listeners += (listeners.empty() ? "" : ",") + std::string(f.data.str);
  say("delivery " + subjectOf(m) + " " + std::to_string(seqno) + " " +
      (listeners.empty() ? "-" : listeners));
}

// count certified messages on subject, "n" = from.., pad bytes each.
zoxqm_status sendCertified(zoxqmcmTransport cm, const std::string& subject, long from, long count,
                           long pad) {
  const std::vector<char> bytes(static_cast<size_t>(pad > 0 ? pad : 0), 'p');
  for (long i = 0; i < count; ++i) {
    zoxqmMsg m = nullptr;
    zoxqm_status st = zoxqmMsg_Create(&m);
    if (st != ZOXQM_OK) return st;
    st = zoxqmMsg_SetSendSubject(m, subject.c_str());
    if (st == ZOXQM_OK) st = zoxqmMsg_AddI64Ex(m, "n", from + i, 0);
    if (st == ZOXQM_OK && !bytes.empty())
      st = zoxqmMsg_AddOpaqueEx(m, "pad", bytes.data(), static_cast<zoxqm_u32>(bytes.size()), 0);
    if (st == ZOXQM_OK) st = zoxqmcmTransport_Send(cm, m);
    zoxqmMsg_Destroy(m);
    if (st != ZOXQM_OK) return st;
  }
  return ZOXQM_OK;
}

std::atomic<bool> gMarked{false};

void onWatched(zoxqmEvent, zoxqmMsg m, void*) {
  if (text(m, "cmtyp") == "MRK") gMarked = true;
  say("seen " + subjectOf(m) + " " + text(m, "cmtyp") + " " + text(m, "cmnam"));
}

// Sends markers on the subject until one comes back: the daemon then has
// the subscription. A minute at most: a loaded machine may take seconds.
bool markUntilSeen(zoxqmTransport t, const std::string& subject) {
  gMarked = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gMarked && std::chrono::steady_clock::now() < end) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return false;
    (void)zoxqmMsg_SetSendSubject(m, subject.c_str());
    (void)zoxqmMsg_AddStringEx(m, "cmtyp", "MRK", 0);
    (void)zoxqmTransport_Send(t, m);
    zoxqmMsg_Destroy(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return gMarked;
}

void onRoundTrip(zoxqmEvent, zoxqmMsg, void*) { gMarked = true; }

// A round trip through the daemon on an inbox of the transport. The daemon
// takes a session's messages in order, so once a marker comes back every
// subscription made before is in force there: a publisher told to send after
// "listening" cannot overtake the listener's subscription.
bool roundTrip(zoxqmTransport t) {
  char inbox[256];
  if (zoxqmTransport_CreateInbox(t, inbox, sizeof inbox) != ZOXQM_OK) return false;
  zoxqmEvent e = 0;
  if (zoxqmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, onRoundTrip, t, inbox, nullptr) !=
      ZOXQM_OK)
    return false;
  const bool back = markUntilSeen(t, inbox);
  (void)zoxqmEvent_Destroy(e);
  return back;
}

void onComplete(zoxqmcmTransport cm, void*) { say("completion " + std::to_string(cm)); }

// What a certified listener got, for "count" and "confirm".
struct Received {
  std::mutex mu;
  zoxqmcmEvent event = 0;
  bool explicitConfirm = false;
  bool quiet = false;
  long delivered = 0;
  zoxqm_u64 first = 0, last = 0;
  long disorder = 0;
  std::map<zoxqm_u64, zoxqmMsg> kept;  // explicit: by number, for "confirm"
  ~Received() {
    for (auto& [n, m] : kept) zoxqmMsg_Destroy(m);
  }
};

void onCertified(zoxqmcmEvent, zoxqmMsg m, void* closure) {
  auto* r = static_cast<Received*>(closure);
  const char* sender = nullptr;
  zoxqm_u64 seqno = 0;
  const bool certified =
      zoxqmMsg_GetCMSequence(m, &seqno) == ZOXQM_OK && zoxqmMsg_GetCMSender(m, &sender) == ZOXQM_OK;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->delivered++ == 0) r->first = seqno;
    if (r->delivered > 1 && seqno != r->last + 1) ++r->disorder;
    r->last = seqno;
    if (r->explicitConfirm && certified && r->kept.count(seqno) == 0 &&
        zoxqmMsg_Detach(m) == ZOXQM_OK)
      r->kept[seqno] = m;
  }
  if (!r->quiet)
    say("data " + subjectOf(m) + " " + (certified ? std::string(sender) : "-") + " " +
        (certified ? std::to_string(seqno) : "-"));
}

zoxqmcmTransport gCm = 0;

// Answers each certified request with a certified reply carrying its "n".
void onRequest(zoxqmcmEvent, zoxqmMsg m, void*) {
  zoxqm_i64 n = 0;
  (void)zoxqmMsg_GetI64Ex(m, "n", &n, 0);
  zoxqmMsg reply = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&reply);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI64Ex(reply, "re", n, 0);
  if (st == ZOXQM_OK) st = zoxqmcmTransport_SendReply(gCm, reply, m);
  if (reply != nullptr) zoxqmMsg_Destroy(reply);
  const char* to = nullptr;
  if (zoxqmMsg_GetReplySubject(m, &to) == ZOXQM_OK && to != nullptr)
    say("reply-to " + std::to_string(n) + " " + to);
  say("replied " + std::to_string(n) + " " + std::to_string(st));
}

zoxqm_status request(zoxqmcmTransport cm, const std::string& subject, long n, double timeout,
                     std::string* re) {
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st != ZOXQM_OK) return st;
  zoxqmMsg reply = nullptr;
  st = zoxqmMsg_SetSendSubject(m, subject.c_str());
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI64Ex(m, "n", n, 0);
  if (st == ZOXQM_OK) st = zoxqmcmTransport_SendRequest(cm, m, &reply, timeout);
  zoxqmMsg_Destroy(m);
  zoxqm_i64 value = 0;
  if (reply != nullptr && zoxqmMsg_GetI64Ex(reply, "re", &value, 0) == ZOXQM_OK)
    *re = std::to_string(value);
  if (reply != nullptr) zoxqmMsg_Destroy(reply);
  return st;
}

void onAnswer(zoxqmcmEvent, zoxqmMsg m, void*) {
  zoxqm_i64 re = 0;
  zoxqm_u64 seqno = 0;
  (void)zoxqmMsg_GetI64Ex(m, "re", &re, 0);
  (void)zoxqmMsg_GetCMSequence(m, &seqno);
  say("answer " + std::to_string(re) + " " + std::to_string(seqno));
}

// A certified message {"n": n} on subject with reply subject `inbox`.
zoxqm_status ask(zoxqmcmTransport cm, const std::string& subject, long n,
                 const std::string& inbox) {
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st != ZOXQM_OK) return st;
  st = zoxqmMsg_SetSendSubject(m, subject.c_str());
  if (st == ZOXQM_OK) st = zoxqmMsg_SetReplySubject(m, inbox.c_str());
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI64Ex(m, "n", n, 0);
  if (st == ZOXQM_OK) st = zoxqmcmTransport_Send(cm, m);
  zoxqmMsg_Destroy(m);
  return st;
}

struct Review {
  std::vector<std::string> lines;
};

void* onReview(zoxqmcmTransport, const char* subject, zoxqmMsg summary, void* closure) {
  zoxqm_u32 total = 0;
  zoxqm_u64 last = 0;
  (void)zoxqmMsg_GetU32Ex(summary, "total_msgs", &total, 0);
  (void)zoxqmMsg_GetU64Ex(summary, "seqno_last_sent", &last, 0);
  std::string listeners;
  zoxqm_u32 n = 0;
  (void)zoxqmMsg_GetNumFields(summary, &n);
  zoxqmMsgField f;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    if (zoxqmMsg_GetFieldByIndex(summary, &f, i) != ZOXQM_OK || f.name == nullptr ||
        std::string(f.name) != "listener" || f.type != ZOXQMMSG_TYPE_MSG)
      continue;
    zoxqm_u64 confirmed = 0;
    (void)zoxqmMsg_GetU64Ex(f.data.msg, "last_confirmed", &confirmed, 0);
    listeners +=
        (listeners.empty() ? "" : ",") + text(f.data.msg, "name") + ":" + std::to_string(confirmed);
  }
  static_cast<Review*>(closure)->lines.push_back(
      std::string(subject) + " " + std::to_string(total) + " " + std::to_string(last) + " " +
      (listeners.empty() ? "-" : listeners));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <service> <network> <daemon>\n", argv[0]);
    return 2;
  }
  zoxqm_status st = zoxqm_Open();
  zoxqmTransport t = 0;
  if (st == ZOXQM_OK) st = zoxqmTransport_Create(&t, argv[1], argv[2], argv[3]);
  zoxqmEvent advisories = 0;
  zoxqmDispatcher dispatcher = 0;
  std::vector<std::unique_ptr<Received>> listeners;
  std::string answers;  // the inbox of "ask"'s replies, once made
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&advisories, ZOXQM_DEFAULT_QUEUE, onAdvisory, t, "_QM.*.QMCM.>",
                                   nullptr);
  if (st == ZOXQM_OK) st = zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE);
  if (st != ZOXQM_OK) {
    fprintf(stderr, "start: %s\n", zoxqmStatus_GetText(st));
    say("start-failed " + std::to_string(st));
    return 1;
  }
  say("ready");
  zoxqmcmTransport cm = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "quit") break;
    if (cmd == "create") {
      std::string opt, ledger, relay;
      bool sync = false, old = false;
      while (in >> opt) {
        if (opt == "-ledger") in >> ledger;
        if (opt == "-relay") in >> relay;
        sync = sync || opt == "-sync";
        old = old || opt == "old" || opt == "-request-old";
      }
      st = zoxqmcmTransport_Create(
          &cm, t, arg == "-" ? nullptr : arg.c_str(), old ? ZOXQM_TRUE : ZOXQM_FALSE,
          ledger.empty() ? nullptr : ledger.c_str(), sync ? ZOXQM_TRUE : ZOXQM_FALSE,
          relay.empty() ? nullptr : relay.c_str());
      gCm = cm;
      const char* name = nullptr;
      if (st == ZOXQM_OK) (void)zoxqmcmTransport_GetName(cm, &name);
      say("created " + std::string(name != nullptr ? name : "-") + " " + std::to_string(st));
    } else if (cmd == "connect" || cmd == "disconnect") {
      st = cmd == "connect" ? zoxqmcmTransport_ConnectToRelayAgent(cm)
                            : zoxqmcmTransport_DisconnectFromRelayAgent(cm);
      say(cmd + " " + std::to_string(st));
    } else if (cmd == "destroy") {
      st = zoxqmcmTransport_Destroy(cm);
      say("destroyed " + std::to_string(st));
    } else if (cmd == "destroy-ex") {
      st = zoxqmcmTransport_DestroyEx(cm, onComplete, nullptr);
      say("destroyed-ex " + std::to_string(st));
    } else if (cmd == "watch") {
      zoxqmEvent e = 0;
      st = zoxqmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, onWatched, t, arg.c_str(), nullptr);
      if (st == ZOXQM_OK && !markUntilSeen(t, arg)) st = ZOXQM_TIMEOUT;
      say(st == ZOXQM_OK ? "watching " + arg : "watch-failed " + std::to_string(st));
    } else if (cmd == "listen") {
      auto r = std::make_unique<Received>();
      for (std::string option; in >> option;) {
        r->explicitConfirm = r->explicitConfirm || option == "explicit";
        r->quiet = r->quiet || option == "quiet";
      }
      holdOutput();
      st = zoxqmcmEvent_CreateListener(&r->event, ZOXQM_DEFAULT_QUEUE, onCertified, cm, arg.c_str(),
                                       r.get());
      if (st == ZOXQM_OK && r->explicitConfirm) st = zoxqmcmEvent_SetExplicitConfirm(r->event);
      if (st == ZOXQM_OK && !roundTrip(t)) st = ZOXQM_TIMEOUT;
      listeners.push_back(std::move(r));
      releaseOutput("listening " + arg + " " + std::to_string(st));
    } else if (cmd == "count") {
      std::string answer = "count -1 0 0 0";
      if (!listeners.empty()) {
        Received& r = *listeners.back();
        std::lock_guard<std::mutex> g(r.mu);
        answer = "count " + std::to_string(r.delivered) + " " + std::to_string(r.first) + " " +
                 std::to_string(r.last) + " " + std::to_string(r.disorder);
      }
      say(answer);
    } else if (cmd == "confirm" && !(in >> std::ws).eof()) {
      // A range: every kept message numbered from..to, in order.
      zoxqm_u64 to = 0;
      in >> to;
      st = listeners.empty() ? ZOXQM_NOT_FOUND : ZOXQM_OK;
      if (!listeners.empty()) {
        Received& r = *listeners.back();
        std::lock_guard<std::mutex> g(r.mu);
        const zoxqm_u64 from = std::stoull(arg.empty() ? "0" : arg);
        for (auto it = r.kept.lower_bound(from); it != r.kept.end() && it->first <= to;) {
          st = zoxqmcmEvent_ConfirmMsg(r.event, it->second);
          if (st != ZOXQM_OK) break;
          zoxqmMsg_Destroy(it->second);
          it = r.kept.erase(it);
        }
      }
      say("confirmed " + std::to_string(to) + " " + std::to_string(st));
    } else if (cmd == "confirm") {
      st = ZOXQM_NOT_FOUND;
      if (!listeners.empty()) {
        Received& r = *listeners.back();
        zoxqmMsg m = nullptr;
        {
          std::lock_guard<std::mutex> g(r.mu);
          auto it = r.kept.find(std::stoull(arg));
          if (it != r.kept.end()) m = it->second;
        }
        if (m != nullptr) st = zoxqmcmEvent_ConfirmMsg(r.event, m);
      }
      say("confirm " + arg + " " + std::to_string(st));
    } else if (cmd == "respond") {
      zoxqmcmEvent e = 0;
      st =
          zoxqmcmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, onRequest, cm, arg.c_str(), nullptr);
      say("responding " + arg + " " + std::to_string(st));
    } else if (cmd == "request") {
      long n = 0;
      double timeout = 10;
      in >> n >> timeout;
      std::string re = "-";
      st = request(cm, arg, n, timeout, &re);
      say("reply " + std::to_string(st) + " " + re);
    } else if (cmd == "ask") {
      long n = 0;
      in >> n;
      st = ZOXQM_OK;
      if (answers.empty()) {
        char inbox[256];
        zoxqmcmEvent e = 0;
        st = zoxqmTransport_CreateInbox(t, inbox, sizeof inbox);
        if (st == ZOXQM_OK)
          st = zoxqmcmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, onAnswer, cm, inbox, nullptr);
        if (st == ZOXQM_OK && !roundTrip(t)) st = ZOXQM_TIMEOUT;
        if (st == ZOXQM_OK) answers = inbox;
      }
      if (st == ZOXQM_OK) st = ask(cm, arg, n, answers);
      say("asked " + std::to_string(st));
    } else if (cmd == "review") {
      Review review;
      st = zoxqmcmTransport_ReviewLedger(cm, onReview, arg.c_str(), &review);
      for (const std::string& l : review.lines) say("review " + std::to_string(st) + " " + l);
      say("reviewed " + std::to_string(st));
    } else if (cmd == "quiet") {
      // The INFO delivery advisories are raised only for a listener of
      // theirs: without one a long stream costs none.
      zoxqmEvent_Destroy(advisories);
      for (const char* pattern :
           {"_QM.*.QMCM.REGISTRATION.>", "_QM.WARN.QMCM.>", "_QM.ERROR.QMCM.>"}) {
        zoxqmEvent e = 0;
        (void)zoxqmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, onAdvisory, t, pattern, nullptr);
      }
      say("quiet");
    } else if (cmd == "send") {
      long from = 0, count = 0, pad = 0;
      in >> from >> count >> pad;
      st = sendCertified(cm, arg, from, count, pad);
      say("sent " + arg + " " + std::to_string(count) + " " + std::to_string(st));
    } else if (cmd == "limit") {
      st = zoxqmcmTransport_SetDefaultCMTimeLimit(cm, std::stod(arg.empty() ? "0" : arg));
      say("limit " + std::to_string(st));
    } else if (cmd == "add" || cmd == "remove") {
      std::string subject;
      in >> subject;
      st = cmd == "add" ? zoxqmcmTransport_AddListener(cm, arg.c_str(), subject.c_str())
                        : zoxqmcmTransport_RemoveListener(cm, arg.c_str(), subject.c_str());
      say(cmd + " " + std::to_string(st));
    } else if (cmd == "allow" || cmd == "disallow") {
      st = cmd == "allow" ? zoxqmcmTransport_AllowListener(cm, arg.c_str())
                          : zoxqmcmTransport_DisallowListener(cm, arg.c_str());
      say(cmd + " " + std::to_string(st));
    } else {
      say("unknown " + cmd);
    }
  }
  // A certified transport still there ends with its control thread.
  if (cm != 0) (void)zoxqmcmTransport_Destroy(cm);  // 3 when destroyed already
  zoxqmDispatcher_Destroy(dispatcher);
  listeners.clear();
  zoxqm_Close();
  return 0;
}
