// A client program for multi-process tests, on the public API only. It
// holds one transport and takes commands on standard input, one a line;
// it answers and reports events on standard output, one a line:
//
//   qm_probe <service> <network> <daemon>
//
//   listen <subject> loud|quiet|paced
//                                -> "listening <subject>" once the daemon
//                                   has the subscription; loud listeners
//                                   print "msg <subject> <text>" per message,
//                                   paced ones sleep 1 ms per 1,000 messages
//   unlisten <subject>           -> "unlistened <subject>" once the daemon
//                                   has the cancel
//   sync <tag>                   -> "sync <tag>" after a round trip through
//                                   the daemon, "sync-failed <status>"
//   send <subject> <from> <count> <pad bytes>
//                                -> "sent <sent> <status>": messages with
//                                   "n" = from, from+1, ...; the first
//                                   failing send ends the run
//   count <subject>              -> "count <subject> <messages> <last n>
//                                   <gaps> <backwards>"
//   inbox                        -> "inbox <name>": a new inbox of the
//                                   transport (not listened to)
//   serve <subject> [loud]       -> "serving <subject>" once the daemon has
//                                   the subscription; each request on it
//                                   gets a reply with the request's "n";
//                                   a loud server prints "request <subject>
//                                   <reply subject>" per request first
//   request <subject> <count> <timeout s>
//                                -> "replied <replies> <status>": requests
//                                   one after the other; the first failure
//                                   ends the run
//   publish <subject> [<name>=<text> ...]
//                                -> "published <status>": one message of
//                                   STRING fields (daemon queries, ...)
//   query <subject> <seconds> [<name>=<text> ...]
//                                -> "reply <subject> <message as text>", or
//                                   "request-failed <status>"
//   snapshot <subject> <wait s> [<expected>]
//                                -> "snap <message as text>" per reply to a
//                                   request on _SNAP.<subject> (an inbox of
//                                   its own as reply subject), then
//                                   "snapped <replies>" once <expected>
//                                   replies came or the wait is over
//   quit
//
// Events: "ready" after the transport is made, "connected" for each
// QMD.CONNECTED and "disconnected" for each QMD.DISCONNECTED advisory.
//
// Built with ZOXQM_PROBE_SECURE (qm_probe_secure, linked with
// libzoxqmsd64) it takes a credential and a pin after the daemon, before
// the transport is made:
//   -user <name> -password-file <file>   a user name and the password in
//                                        the file (never on the command line)
//   -cert <file> [-passphrase <text>]    PEM text or PKCS#12 bytes
//   -pin <file>                          the daemon certificate (PEM) for
//                                        every daemon; "-pin any" accepts any
//   -tries <n>                           makes the transport up to n times
//                                        (log-in attempts one after another)
// and a transport it cannot make prints "start-failed <status>" (each time).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"
#if defined(ZOXQM_PROBE_SECURE)
#include "zoxqm/secure.h"
#endif

namespace {

std::mutex gOut;

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(gOut);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

struct Listener {
  std::string subject;
  bool loud = false;
  bool paced = false;
  std::mutex mu;
  long count = 0, last = -1, gaps = 0, backwards = 0;
  zoxqmEvent event = 0;
};

std::mutex gSyncMu;
std::condition_variable gSyncCv;
std::vector<std::string> gSynced;

void onData(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* l = static_cast<Listener*>(closure);
  zoxqm_i32 n = -1;
  const bool numbered = zoxqmMsg_GetI32Ex(msg, "n", &n, 0) == ZOXQM_OK;
  bool nap = false;
  {
    std::lock_guard<std::mutex> hold(l->mu);
    ++l->count;
    nap = l->paced && l->count % 1000 == 0;
    if (numbered) {
      if (l->last >= 0 && n != l->last + 1) ++l->gaps;
      if (l->last >= 0 && n <= l->last) ++l->backwards;
      l->last = n;
    }
  }
  if (nap) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (l->loud) {
    const char* subject = nullptr;
    const char* text = nullptr;
    zoxqmMsg_GetSendSubject(msg, &subject);
    zoxqmMsg_ConvertToString(msg, &text);
    say(std::string("msg ") + (subject ? subject : "?") + " " + (text ? text : ""));
  }
}

void onSync(zoxqmEvent, zoxqmMsg msg, void*) {
  const char* tag = nullptr;
  if (zoxqmMsg_GetStringEx(msg, "tag", &tag, 0) != ZOXQM_OK || tag == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(gSyncMu);
    gSynced.push_back(tag);
  }
  gSyncCv.notify_all();
}

// The replies to one snapshot request.
struct Snapshot {
  std::mutex mu;
  std::condition_variable cv;
  long replies = 0;
};

void onSnapshotReply(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* snap = static_cast<Snapshot*>(closure);
  const char* text = nullptr;
  zoxqmMsg_ConvertToString(msg, &text);
  say(std::string("snap ") + (text ? text : ""));
  {
    std::lock_guard<std::mutex> hold(snap->mu);
    ++snap->replies;
  }
  snap->cv.notify_all();
}

void onAdvisory(zoxqmEvent, zoxqmMsg, void* closure) { say(static_cast<const char*>(closure)); }

// What a server answers on.
struct Server {
  zoxqmTransport t = 0;
  bool loud = false;
};

// Answers a request with its "n" (closure: the Server).
void onRequest(zoxqmEvent, zoxqmMsg request, void* closure) {
  const auto* server = static_cast<const Server*>(closure);
  const zoxqmTransport t = server->t;
  if (server->loud) {
    const char* subject = nullptr;
    const char* reply = nullptr;
    zoxqmMsg_GetSendSubject(request, &subject);
    zoxqmMsg_GetReplySubject(request, &reply);
    say(std::string("request ") + (subject ? subject : "?") + " " + (reply ? reply : "-"));
  }
  zoxqm_i32 n = -1;
  (void)zoxqmMsg_GetI32Ex(request, "n", &n, 0);
  zoxqmMsg reply = nullptr;
  if (zoxqmMsg_Create(&reply) != ZOXQM_OK) return;
  zoxqm_status st = zoxqmMsg_AddI32Ex(reply, "n", n, 0);
  if (st == ZOXQM_OK) st = zoxqmTransport_SendReply(t, reply, request);
  if (st != ZOXQM_OK) say("reply-failed " + std::to_string(st));
  zoxqmMsg_Destroy(reply);
}

// A message to `subject` with the "<name>=<text>" words of `in` as STRING
// fields.
zoxqm_status fieldMessage(const std::string& subject, std::istringstream& in, zoxqmMsg* out) {
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st != ZOXQM_OK) return st;
  st = zoxqmMsg_SetSendSubject(m, subject.c_str());
  std::string word;
  while (st == ZOXQM_OK && in >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      st = ZOXQM_INVALID_ARG;
      break;
    }
    st = zoxqmMsg_AddStringEx(m, word.substr(0, eq).c_str(), word.c_str() + eq + 1, 0);
  }
  if (st != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return st;
  }
  *out = m;
  return ZOXQM_OK;
}

zoxqm_status sendSync(zoxqmTransport t, const char* inbox, const std::string& tag) {
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st != ZOXQM_OK) return st;
  st = zoxqmMsg_SetSendSubject(m, inbox);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "tag", tag.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmTransport_Send(t, m);
  zoxqmMsg_Destroy(m);
  return st;
}

bool waitSynced(const std::string& tag) {
  std::unique_lock<std::mutex> hold(gSyncMu);
  return gSyncCv.wait_for(hold, std::chrono::seconds(60), [&] {
    for (const auto& s : gSynced)
      if (s == tag) return true;
    return false;
  });
}

#if defined(ZOXQM_PROBE_SECURE)
constexpr bool kSecureProbe = true;
std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int gTries = 1;

// The credential and pin options (see the top).
zoxqm_status setCredentials(int argc, char** argv) {
  const char* user = nullptr;
  std::string password, cert, passPhrase;
  zoxqm_status st = ZOXQM_OK;
  for (int i = 0; st == ZOXQM_OK && i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "-user") {
      user = value;
    } else if (option == "-password-file") {
      password = fileText(value);
    } else if (option == "-cert") {
      cert = fileText(value);
    } else if (option == "-passphrase") {
      passPhrase = value;
    } else if (option == "-tries") {
      gTries = atoi(value);
    } else if (option == "-pin") {
      const std::string pem = strcmp(value, "any") == 0 ? "" : fileText(value);
      st = zoxqmSecureDaemon_SetDaemonCert(nullptr, pem.empty() ? nullptr : pem.c_str());
    } else {
      st = ZOXQM_INVALID_ARG;
    }
  }
  if (st == ZOXQM_OK && user != nullptr)
    st = zoxqmSecureDaemon_SetUserNameWithPassword(user, password.c_str());
  if (st == ZOXQM_OK && !cert.empty())
    st = zoxqmSecureDaemon_SetUserCertWithKeyBin(cert.data(), static_cast<zoxqm_u32>(cert.size()),
                                                 passPhrase.empty() ? nullptr : passPhrase.c_str());
  return st;
}
#else
constexpr bool kSecureProbe = false;
constexpr int gTries = 1;
zoxqm_status setCredentials(int, char**) { return ZOXQM_OK; }
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (!kSecureProbe && argc != 4)) {
    fprintf(stderr, "usage: %s <service> <network> <daemon>\n", argv[0]);
    return 2;
  }
  zoxqm_status st = zoxqm_Open();
  if (st == ZOXQM_OK) st = setCredentials(argc - 4, argv + 4);
  zoxqmTransport t = 0;
  for (int tries = gTries; st == ZOXQM_OK && tries > 1; --tries) {
    const zoxqm_status attempt = zoxqmTransport_Create(&t, argv[1], argv[2], argv[3]);
    if (attempt == ZOXQM_OK) break;
    say("start-failed " + std::to_string(attempt));
  }
  if (st == ZOXQM_OK && t == 0) st = zoxqmTransport_Create(&t, argv[1], argv[2], argv[3]);
  if (st != ZOXQM_OK) {
    fprintf(stderr, "start: %s\n", zoxqmStatus_GetText(st));
    say("start-failed " + std::to_string(st));
    return 1;
  }
  static char kConnected[] = "connected", kDisconnected[] = "disconnected";
  zoxqmEvent connected = 0, disconnected = 0, sync = 0;
  char inbox[256];
  zoxqmDispatcher dispatcher = 0;
  st = zoxqmEvent_CreateListener(&connected, ZOXQM_DEFAULT_QUEUE, onAdvisory, t,
                                 "_QM.INFO.SYSTEM.QMD.CONNECTED", kConnected);
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&disconnected, ZOXQM_DEFAULT_QUEUE, onAdvisory, t,
                                   "_QM.WARN.SYSTEM.QMD.DISCONNECTED", kDisconnected);
  if (st == ZOXQM_OK) st = zoxqmTransport_CreateInbox(t, inbox, sizeof inbox);
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&sync, ZOXQM_DEFAULT_QUEUE, onSync, t, inbox, nullptr);
  if (st == ZOXQM_OK) st = zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE);
  if (st != ZOXQM_OK) {
    fprintf(stderr, "setup: %s\n", zoxqmStatus_GetText(st));
    return 1;
  }
  say("ready");

  std::map<std::string, std::unique_ptr<Listener>> listeners;
  std::vector<std::unique_ptr<Listener>> retired;    // listeners taken down
  std::vector<std::unique_ptr<Server>> servers;      // closures of the servers
  std::vector<std::unique_ptr<Snapshot>> snapshots;  // closures of snapshot replies
  long syncs = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "listen") {
      std::string subject, mode;
      in >> subject >> mode;
      auto l = std::make_unique<Listener>();
      l->subject = subject;
      l->loud = mode == "loud";
      l->paced = mode == "paced";
      st = zoxqmEvent_CreateListener(&l->event, ZOXQM_DEFAULT_QUEUE, onData, t, subject.c_str(),
                                     l.get());
      if (st != ZOXQM_OK) {
        say("listen-failed " + std::to_string(st));
        continue;
      }
      listeners[subject] = std::move(l);
      // The daemon takes a client's messages in order: once this comes
      // back, the subscription is in place.
      const std::string tag = "listen" + std::to_string(++syncs);
      st = sendSync(t, inbox, tag);
      if (st != ZOXQM_OK || !waitSynced(tag)) {
        say("listen-unsynced " + std::to_string(st));
        continue;
      }
      say("listening " + subject);
    } else if (cmd == "unlisten") {
      std::string subject;
      in >> subject;
      auto found = listeners.find(subject);
      if (found == listeners.end()) {
        say("unlisten-failed " + std::to_string(ZOXQM_NOT_FOUND));
        continue;
      }
      st = zoxqmEvent_Destroy(found->second->event);
      // A callback under way may still read the record: it stays.
      retired.push_back(std::move(found->second));
      listeners.erase(found);
      const std::string tag = "unlisten" + std::to_string(++syncs);
      if (st == ZOXQM_OK) st = sendSync(t, inbox, tag);
      if (st != ZOXQM_OK || !waitSynced(tag)) {
        say("unlisten-failed " + std::to_string(st));
        continue;
      }
      say("unlistened " + subject);
    } else if (cmd == "serve") {
      std::string subject, mode;
      in >> subject >> mode;
      auto l = std::make_unique<Listener>();
      servers.push_back(std::make_unique<Server>(Server{t, mode == "loud"}));
      st = zoxqmEvent_CreateListener(&l->event, ZOXQM_DEFAULT_QUEUE, onRequest, t, subject.c_str(),
                                     servers.back().get());
      const std::string tag = "serve" + std::to_string(++syncs);
      if (st == ZOXQM_OK) st = sendSync(t, inbox, tag);
      if (st != ZOXQM_OK || !waitSynced(tag)) {
        say("serve-failed " + std::to_string(st));
        continue;
      }
      listeners[subject] = std::move(l);
      say("serving " + subject);
    } else if (cmd == "request") {
      std::string subject;
      long count = 0;
      double timeout = 10;
      in >> subject >> count >> timeout;
      long replies = 0;
      st = ZOXQM_OK;
      for (long i = 0; i < count && st == ZOXQM_OK; ++i) {
        zoxqmMsg m = nullptr, reply = nullptr;
        st = zoxqmMsg_Create(&m);
        if (st != ZOXQM_OK) break;
        st = zoxqmMsg_SetSendSubject(m, subject.c_str());
        if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "n", static_cast<zoxqm_i32>(i), 0);
        if (st == ZOXQM_OK) st = zoxqmTransport_SendRequest(t, m, &reply, timeout);
        zoxqm_i32 n = -1;
        if (st == ZOXQM_OK && (zoxqmMsg_GetI32Ex(reply, "n", &n, 0) != ZOXQM_OK || n != i))
          st = ZOXQM_INVALID_MSG;
        if (st == ZOXQM_OK) ++replies;
        if (reply != nullptr) zoxqmMsg_Destroy(reply);
        zoxqmMsg_Destroy(m);
      }
      say("replied " + std::to_string(replies) + " " + std::to_string(st));
    } else if (cmd == "snapshot") {
      std::string subject;
      double wait = 5;
      long expected = -1;
      in >> subject >> wait;
      if (!(in >> expected)) expected = -1;
      auto snap = std::make_unique<Snapshot>();
      char reply[256];
      zoxqmEvent replies = 0;
      zoxqmMsg m = nullptr;
      st = zoxqmTransport_CreateInbox(t, reply, sizeof reply);
      if (st == ZOXQM_OK)
        st = zoxqmEvent_CreateListener(&replies, ZOXQM_DEFAULT_QUEUE, onSnapshotReply, t, reply,
                                       snap.get());
      if (st == ZOXQM_OK) st = zoxqmMsg_Create(&m);
      if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, ("_SNAP." + subject).c_str());
      if (st == ZOXQM_OK) st = zoxqmMsg_SetReplySubject(m, reply);
      if (st == ZOXQM_OK) st = zoxqmTransport_Send(t, m);
      if (m != nullptr) zoxqmMsg_Destroy(m);
      if (st != ZOXQM_OK) {
        if (replies != 0) (void)zoxqmEvent_Destroy(replies);
        say("snapshot-failed " + std::to_string(st));
        continue;
      }
      long got = 0;
      {
        std::unique_lock<std::mutex> hold(snap->mu);
        snap->cv.wait_for(hold, std::chrono::duration<double>(wait),
                          [&] { return expected >= 0 && snap->replies >= expected; });
        got = snap->replies;
      }
      (void)zoxqmEvent_Destroy(replies);
      // A reply under way may still read the record: it stays.
      snapshots.push_back(std::move(snap));
      say("snapped " + std::to_string(got));
    } else if (cmd == "inbox") {
      char name[256];
      st = zoxqmTransport_CreateInbox(t, name, sizeof name);
      say(st == ZOXQM_OK ? std::string("inbox ") + name : "inbox-failed " + std::to_string(st));
    } else if (cmd == "sync") {
      std::string tag;
      in >> tag;
      st = sendSync(t, inbox, tag);
      if (st != ZOXQM_OK) {
        say("sync-failed " + std::to_string(st));
        continue;
      }
      if (waitSynced(tag)) say("sync " + tag);
    } else if (cmd == "send") {
      std::string subject;
      long from = 0, count = 0, pad = 0;
      in >> subject >> from >> count >> pad;
      std::vector<char> bytes(static_cast<size_t>(pad > 0 ? pad : 0), 'x');
      long sent = 0;
      st = ZOXQM_OK;
      for (long i = 0; i < count && st == ZOXQM_OK; ++i) {
        zoxqmMsg m = nullptr;
        st = zoxqmMsg_Create(&m);
        if (st != ZOXQM_OK) break;
        st = zoxqmMsg_SetSendSubject(m, subject.c_str());
        if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "n", static_cast<zoxqm_i32>(from + i), 0);
        if (st == ZOXQM_OK && pad > 0)
          st = zoxqmMsg_AddOpaqueEx(m, "pad", bytes.data(), static_cast<zoxqm_u32>(pad), 0);
        if (st == ZOXQM_OK) st = zoxqmTransport_Send(t, m);
        if (st == ZOXQM_OK) ++sent;
        zoxqmMsg_Destroy(m);
      }
      say("sent " + std::to_string(sent) + " " + std::to_string(st));
    } else if (cmd == "publish") {
      std::string subject;
      in >> subject;
      zoxqmMsg m = nullptr;
      st = fieldMessage(subject, in, &m);
      if (st == ZOXQM_OK) {
        st = zoxqmTransport_Send(t, m);
        zoxqmMsg_Destroy(m);
      }
      say("published " + std::to_string(st));
    } else if (cmd == "query") {
      std::string subject;
      double seconds = 0;
      in >> subject >> seconds;
      zoxqmMsg m = nullptr, reply = nullptr;
      st = fieldMessage(subject, in, &m);
      if (st == ZOXQM_OK) {
        st = zoxqmTransport_SendRequest(t, m, &reply, seconds);
        zoxqmMsg_Destroy(m);
      }
      if (st != ZOXQM_OK) {
        say("request-failed " + std::to_string(st));
        continue;
      }
      const char* replySubject = nullptr;
      const char* text = nullptr;
      zoxqmMsg_GetSendSubject(reply, &replySubject);
      zoxqmMsg_ConvertToString(reply, &text);
      say(std::string("reply ") + (replySubject ? replySubject : "?") + " " + (text ? text : ""));
      zoxqmMsg_Destroy(reply);
    } else if (cmd == "count") {
      std::string subject;
      in >> subject;
      auto it = listeners.find(subject);
      if (it == listeners.end()) {
        say("count " + subject + " none");
        continue;
      }
      Listener& l = *it->second;
      std::lock_guard<std::mutex> hold(l.mu);
      say("count " + subject + " " + std::to_string(l.count) + " " + std::to_string(l.last) + " " +
          std::to_string(l.gaps) + " " + std::to_string(l.backwards));
    } else if (!cmd.empty()) {
      say("unknown " + cmd);
    }
  }
  (void)zoxqmDispatcher_Destroy(dispatcher);
  for (auto& l : listeners) (void)zoxqmEvent_Destroy(l.second->event);
  (void)zoxqmEvent_Destroy(sync);
  (void)zoxqmEvent_Destroy(connected);
  (void)zoxqmEvent_Destroy(disconnected);
  (void)zoxqmTransport_Destroy(t);
  zoxqm_Close();
  return 0;
}
