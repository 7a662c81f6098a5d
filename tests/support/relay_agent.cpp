// A test fixture that stands in for a relay agent, which this project does
// not ship: it is not a relay agent, only enough of one for the certified
// transports' tests. It is a certified transport of the agent's name (with
// no relay agent of its own) on libzoxqmcm64, plus plain listeners:
//
//   relay_agent <service> <network> <daemon> <agent name>
//
// - its certified listener on "_QMCM.QMCMRA.STATE" takes CON, DCN, STT,
//   LSN, CLS and DAP; its ordinary registration and acknowledgements
//   complete the transports' handshakes. Each prints
//   "state <sender> <seqno> <type> <details>";
// - it learns peers' inboxes from "_QMCM.ACTIVE.>", from searches of its
//   name ("search <searcher> inc=<its incarnation>", heard even while
//   silent) and from announcements at its inbox, and answers a search (ANR)
//   for another peer at its inbox with that peer's announcement, sent to
//   the searcher with the peer's inbox as reply subject;
// - it forwards each DAT that names listeners in "cmlst" to each of them,
//   point to point ("forwarded <subject> <seqno> <listener>" unless quiet);
// - it answers a transport's keep-alive announcement with its own (and
//   counts them: "keepalives" -> "keepalives <n>");
// - every control message at its inbox prints "inbox <cmtyp> <cmnam>",
//   a DAT "inbox DAT <sender> <subject> <seqno> <cmlst,...>" (not quiet);
// - after a DCN, and at its goodbye, it cancels its state listener and
//   makes a new one, so that a transport connecting again may number from
//   1 (a real agent would tell by CON's incarnation). It cannot tell one
//   connection's state messages from the next one's: a test lets a
//   connect's messages land (its DAP) before the agent says goodbye, or a
//   late one would be numbered into the next connection.
//
// Commands on standard input, one a line:
//   quiet                       -> "quiet" (no "forwarded" or DAT lines)
//   forwarded                   -> "forwarded-count <n>"
//   forward <peer> <subject> [stranger|nosub]
//                               -> "forward <status>": one plain message
//                                  {"n": 1} at the peer's inbox, "cmssub"
//                                  the subject, reply the agent's inbox
//                                  (stranger: another inbox; nosub: no
//                                  "cmssub")
//   ranam <peer> same|other     -> "ranam <status>": the agent's report of
//                                  the peer's own name, with its creation
//                                  and incarnation or others
//   ack <peer> <n>              -> "ack <status>": ACK n of the state subject
//   impostor <peer>             -> "impostor <status>": an announcement of
//                                  the agent's name from another inbox
//   silent                      -> "silent": the certified transport goes
//                                  (no answers, no acknowledgements)
//   move                        -> "moved <status>": a new certified
//                                  transport of the name, at a new inbox
//   goodbye                     -> "goodbye <status>"
//   quit
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace {

std::mutex gOut;
// Guards the state listener's id: a DCN (on the dispatching thread) and a
// goodbye (on the command thread) both replace the listener.
std::mutex gStateMu;
std::atomic<bool> gQuiet{false};
std::atomic<long> gForwarded{0};
std::atomic<long> gKeepAlives{0};

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(gOut);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string text(zoxqmMsg m, const char* field) {
  const char* s = nullptr;
  return zoxqmMsg_GetStringEx(m, field, &s, 0) == ZOXQM_OK && s != nullptr ? s : "-";
}

zoxqm_u32 u32(zoxqmMsg m, const char* field) {
  zoxqm_u32 v = 0;
  (void)zoxqmMsg_GetU32Ex(m, field, &v, 0);
  return v;
}

std::string subjectText(const zoxqmMsgField& f) {
  char buf[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (f.type != ZOXQMMSG_TYPE_SUBJECT ||
      _zoxqmSubject_ToString(buf, sizeof buf, static_cast<const zoxqm_u8*>(f.data.buf)) == nullptr)
    return "?";
  return buf;
}

// Every field of that name, as text, joined by commas ("-" for none).
std::string all(zoxqmMsg m, const char* name) {
  std::string out;
  zoxqm_u32 n = 0;
  (void)zoxqmMsg_GetNumFields(m, &n);
  zoxqmMsgField f;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK || f.name == nullptr ||
        strcmp(f.name, name) != 0)
      continue;
    std::string v = f.type == ZOXQMMSG_TYPE_STRING ? std::string(f.data.str) : subjectText(f);
    out += (out.empty() ? "" : ",") + v;
  }
  return out.empty() ? "-" : out;
}

struct Peer {
  std::string inbox;
  zoxqm_u32 creation = 0, incarnation = 0, flags = 0;
};

struct Agent {
  std::string name;
  std::string searched;  // "_QMCM.SEARCH.<name>"
  zoxqmTransport t = 0;
  zoxqmcmTransport cm = 0;
  zoxqmcmEvent state = 0;
  zoxqmEvent tap = 0;
  std::mutex mu;  // guards what follows
  std::string inbox;
  std::map<std::string, Peer> peers;
};
Agent gAgent;
std::string gProbeInbox;

void learn(zoxqmMsg m) {
  const char* reply = nullptr;
  const std::string name = text(m, "cmnam");
  if (name == "-" || zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr) return;
  std::lock_guard<std::mutex> g(gAgent.mu);
  if (name == gAgent.name) {
    gAgent.inbox = reply;  // our own announcement: our inbox
    return;
  }
  Peer& p = gAgent.peers[name];
  p.inbox = reply;
  p.creation = u32(m, "crt");
  p.incarnation = u32(m, "inc");
  p.flags = u32(m, "cmflg");
}

bool peerOf(const std::string& name, Peer* out) {
  std::lock_guard<std::mutex> g(gAgent.mu);
  auto it = gAgent.peers.find(name);
  if (it == gAgent.peers.end()) return false;
  *out = it->second;
  return true;
}

std::string ownInbox() {
  std::lock_guard<std::mutex> g(gAgent.mu);
  return gAgent.inbox;
}

zoxqm_status sendTo(zoxqmMsg m, const std::string& to, const std::string& reply) {
  zoxqm_status s = zoxqmMsg_SetSendSubject(m, to.c_str());
  if (s == ZOXQM_OK && !reply.empty()) s = zoxqmMsg_SetReplySubject(m, reply.c_str());
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(gAgent.t, m);
  return s;
}

// An announcement {cmtyp ANN, cmnam, crt, inc, cmflg} to `to`.
zoxqm_status announce(const std::string& name, const Peer& as, const std::string& to,
                      const std::string& reply, const char* ranam = nullptr) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s != ZOXQM_OK) return s;
  s = zoxqmMsg_AddStringEx(m, "cmtyp", "ANN", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmnam", name.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "crt", as.creation, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "inc", as.incarnation, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "cmflg", as.flags, 0);
  if (s == ZOXQM_OK && ranam != nullptr) s = zoxqmMsg_AddStringEx(m, "ranam", ranam, 0);
  if (s == ZOXQM_OK) s = sendTo(m, to, reply);
  zoxqmMsg_Destroy(m);
  return s;
}

void onAnnouncement(zoxqmEvent, zoxqmMsg m, void*) {
  learn(m);
  const char* on = nullptr;
  if (text(m, "cmtyp") == "ANR" && zoxqmMsg_GetSendSubject(m, &on) == ZOXQM_OK && on != nullptr &&
      gAgent.searched == on)
    say("search " + text(m, "cmnam") + " inc=" + std::to_string(u32(m, "inc")));
}

// A DAT with "cmlst": a point-to-point copy to each listener named.
void forwardData(zoxqmMsg m) {
  const void* bytes = nullptr;
  zoxqmMsg env = nullptr;
  if (zoxqmMsg_GetAsEnvelopeBytes(m, &bytes) != ZOXQM_OK ||
      zoxqmMsg_CreateFromBytes(&env, bytes) != ZOXQM_OK)
    return;
  const std::string listeners = all(env, "cmlst");
  const std::string subject = [&] {
    zoxqmMsgField f;
    return zoxqmMsg_GetFieldEx(env, "cmssub", &f, 0) == ZOXQM_OK ? subjectText(f) : "-";
  }();
  zoxqm_u64 seqno = 0;
  (void)zoxqmMsg_GetCMSequence(m, &seqno);
  zoxqmMsg_Destroy(env);
  if (listeners == "-") return;
  std::istringstream names(listeners);
  for (std::string name; std::getline(names, name, ',');) {
    Peer p;
    if (!peerOf(name, &p)) {
      say("unknown-listener " + name);
      continue;
    }
    zoxqmMsg copy = nullptr;
    if (zoxqmMsg_CreateFromBytes(&copy, bytes) != ZOXQM_OK) continue;
    zoxqm_status s = _zoxqmMsg_ConvertEnvelopeToData(copy);
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(copy, p.inbox.c_str());
    _zoxqmMsg_ClearEnvelopeCheck(copy);
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(gAgent.t, copy);
    zoxqmMsg_Destroy(copy);
    ++gForwarded;
    if (!gQuiet || s != ZOXQM_OK)
      say("forwarded " + subject + " " + std::to_string(seqno) + " " + name + " " +
          std::to_string(s));
  }
}

// Everything at the certified transport's inbox also reaches this tap.
void onInbox(zoxqmEvent, zoxqmMsg m, void*) {
  // Certified data carries its sender in the envelope (its body may be
  // a state message with a "cmtyp" of its own).
  const char* sender = nullptr;
  std::string type = zoxqmMsg_GetCMSender(m, &sender) == ZOXQM_OK ? "DAT" : text(m, "cmtyp");
  if (type == "DAT") {
    if (!gQuiet) {
      const void* bytes = nullptr;
      zoxqmMsg env = nullptr;
      std::string subject = "-", listeners = "-";
      if (zoxqmMsg_GetAsEnvelopeBytes(m, &bytes) == ZOXQM_OK &&
          zoxqmMsg_CreateFromBytes(&env, bytes) == ZOXQM_OK) {
        zoxqmMsgField f;
        if (zoxqmMsg_GetFieldEx(env, "cmssub", &f, 0) == ZOXQM_OK) subject = subjectText(f);
        listeners = all(env, "cmlst");
        zoxqmMsg_Destroy(env);
      }
      zoxqm_u64 seqno = 0;
      (void)zoxqmMsg_GetCMSequence(m, &seqno);
      say("inbox DAT " + std::string(sender != nullptr ? sender : "-") + " " + subject + " " +
          std::to_string(seqno) + " " + listeners);
    }
    forwardData(m);
    return;
  }
  if (type == "ANN") {
    // A transport's keep-alive: the answer tells it the agent lives.
    ++gKeepAlives;
    learn(m);
    Peer p, me;
    if (peerOf(text(m, "cmnam"), &p)) (void)announce(gAgent.name, me, p.inbox, ownInbox());
    return;
  }
  say("inbox " + type + " " + text(m, "cmnam"));
  if (type != "ANR") return;
  learn(m);
  const std::string wanted = text(m, "cmdes");
  const char* reply = nullptr;
  Peer p;
  if (wanted == gAgent.name || !peerOf(wanted, &p) ||
      zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr)
    return;
  const zoxqm_status s = announce(wanted, p, reply, p.inbox);
  say("answered " + wanted + " " + std::to_string(s));
}

void forgetSenders();

void onState(zoxqmcmEvent event, zoxqmMsg m, void*) {
  // Confirmed here, before a DCN's reset below takes the listener away.
  (void)zoxqmcmEvent_ConfirmMsg(event, m);
  const char* sender = nullptr;
  zoxqm_u64 seqno = 0;
  (void)zoxqmMsg_GetCMSender(m, &sender);
  (void)zoxqmMsg_GetCMSequence(m, &seqno);
  const std::string type = text(m, "cmtyp");
  std::string details = "-";
  if (type == "CON")
    details = "resum=" + std::to_string(u32(m, "resum")) +
              ",cmro=" + std::to_string(u32(m, "cmro")) + ",inc=" + std::to_string(u32(m, "inc"));
  else if (type == "STT")
    details = all(m, "cmlsub");
  else if (type == "LSN" || type == "CLS")
    details = all(m, "cmsub");
  else if (type == "DAP") {
    details.clear();
    zoxqm_u32 n = 0;
    (void)zoxqmMsg_GetNumFields(m, &n);
    zoxqmMsgField f;
    for (zoxqm_u32 i = 0; i < n; ++i)
      if (zoxqmMsg_GetFieldByIndex(m, &f, i) == ZOXQM_OK && f.name != nullptr &&
          strcmp(f.name, "unack") == 0 && f.type == ZOXQMMSG_TYPE_MSG)
        details += (details.empty() ? "" : ";") + all(f.data.msg, "cmsub") + ":" +
                   all(f.data.msg, "cmlst");
    if (details.empty()) details = "-";
  }
  say("state " + std::string(sender != nullptr ? sender : "-") + " " + std::to_string(seqno) + " " +
      type + " " + details);
  if (type == "DCN") forgetSenders();
}

// A transport that connects again numbers its state messages from 1: the
// stand-in forgets every sender's numbering by cancelling its state
// listener and making a new one (a real agent reads CON's incarnation).
void forgetSenders() {
  std::lock_guard<std::mutex> g(gStateMu);
  zoxqmcmEvent old = gAgent.state;
  gAgent.state = 0;
  if (old != 0) (void)zoxqmcmEvent_DestroyEx(old, ZOXQM_TRUE, nullptr);
  zoxqm_status s = zoxqmcmEvent_CreateListener(&gAgent.state, ZOXQM_DEFAULT_QUEUE, onState,
                                               gAgent.cm, "_QMCM.QMCMRA.STATE", nullptr);
  if (s == ZOXQM_OK) s = zoxqmcmEvent_SetExplicitConfirm(gAgent.state);
  if (s != ZOXQM_OK) say("state-listener-failed " + std::to_string(s));
}

// The certified transport of the agent's name, its state listener and the
// tap on its inbox (learnt from its own announcement).
zoxqm_status start() {
  {
    std::lock_guard<std::mutex> g(gAgent.mu);
    gAgent.inbox.clear();
  }
  zoxqm_status s = zoxqmcmTransport_Create(&gAgent.cm, gAgent.t, gAgent.name.c_str(), ZOXQM_FALSE,
                                           nullptr, ZOXQM_FALSE, nullptr);
  if (s == ZOXQM_OK) {
    std::lock_guard<std::mutex> g(gStateMu);
    s = zoxqmcmEvent_CreateListener(&gAgent.state, ZOXQM_DEFAULT_QUEUE, onState, gAgent.cm,
                                    "_QMCM.QMCMRA.STATE", nullptr);
    if (s == ZOXQM_OK) s = zoxqmcmEvent_SetExplicitConfirm(gAgent.state);
  }
  // Our own search, answered at a plain inbox of ours, tells the inbox.
  for (int i = 0; s == ZOXQM_OK && i < 1200 && ownInbox().empty(); ++i) {
    if (i % 20 == 0) {
      Peer none;
      (void)announce("probe.of." + gAgent.name, none, "_QMCM.SEARCH." + gAgent.name, gProbeInbox);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::string inbox = ownInbox();
  if (s == ZOXQM_OK && inbox.empty()) s = ZOXQM_TIMEOUT;
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateListener(&gAgent.tap, ZOXQM_DEFAULT_QUEUE, onInbox, gAgent.t,
                                  inbox.c_str(), nullptr);
  return s;
}

void stop() {
  if (gAgent.tap != 0) (void)zoxqmEvent_Destroy(gAgent.tap);
  gAgent.tap = 0;
  {
    std::lock_guard<std::mutex> g(gStateMu);
    gAgent.state = 0;
  }
  if (gAgent.cm != 0) (void)zoxqmcmTransport_Destroy(gAgent.cm);
  gAgent.cm = 0;
}

zoxqm_status forwardPlain(const std::string& peer, const std::string& subject,
                          const std::string& how) {
  Peer p;
  if (!peerOf(peer, &p)) return ZOXQM_NOT_FOUND;
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s != ZOXQM_OK) return s;
  s = zoxqmMsg_AddI64Ex(m, "n", 1, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, p.inbox.c_str());
  if (s == ZOXQM_OK && how != "nosub") {
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    zoxqmMsgField f{};
    f.name = "cmssub";
    f.type = ZOXQMMSG_TYPE_SUBJECT;
    f.count = 1;
    if (_zoxqmSubject_InitFromString(wire, sizeof wire, subject.c_str()) <= 0) {
      zoxqmMsg_Destroy(m);
      return ZOXQM_INVALID_SUBJECT;
    }
    f.size = (static_cast<zoxqm_u32>(wire[0]) << 8) | wire[1];
    f.data.buf = wire;
    s = _zoxqmMsg_SetEnvelopeField(m, &f);
  }
  const std::string reply = how == "stranger" ? "_INBOX.stranger.1.2" : ownInbox();
  if (s == ZOXQM_OK) s = _zoxqmMsg_SetEnvelopeReply(m, reply.c_str());
  _zoxqmMsg_ClearEnvelopeCheck(m);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(gAgent.t, m);
  zoxqmMsg_Destroy(m);
  return s;
}

zoxqm_status ackState(const std::string& peer, zoxqm_u64 n) {
  Peer p;
  if (!peerOf(peer, &p)) return ZOXQM_NOT_FOUND;
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s != ZOXQM_OK) return s;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  (void)_zoxqmSubject_InitFromString(wire, sizeof wire, "_QMCM.QMCMRA.STATE");
  s = zoxqmMsg_AddStringEx(m, "cmtyp", "ACK", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmnam", gAgent.name.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddSubjectEx(m, "cmsub", wire, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seql", n, 0);
  if (s == ZOXQM_OK) s = sendTo(m, p.inbox, ownInbox());
  zoxqmMsg_Destroy(m);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <service> <network> <daemon> <agent name>\n", argv[0]);
    return 2;
  }
  gAgent.name = argv[4];
  zoxqm_status st = zoxqm_Open();
  if (st == ZOXQM_OK) st = zoxqmTransport_Create(&gAgent.t, argv[1], argv[2], argv[3]);
  zoxqmEvent active = 0, search = 0;
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&active, ZOXQM_DEFAULT_QUEUE, onAnnouncement, gAgent.t,
                                   "_QMCM.ACTIVE.>", nullptr);
  gAgent.searched = "_QMCM.SEARCH." + gAgent.name;
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&search, ZOXQM_DEFAULT_QUEUE, onAnnouncement, gAgent.t,
                                   gAgent.searched.c_str(), nullptr);
  zoxqmEvent probe = 0;
  char inbox[256];
  if (st == ZOXQM_OK) st = zoxqmTransport_CreateInbox(gAgent.t, inbox, sizeof inbox - 1);
  gProbeInbox = inbox;
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&probe, ZOXQM_DEFAULT_QUEUE, onAnnouncement, gAgent.t, inbox,
                                   nullptr);
  zoxqmDispatcher dispatcher = 0;
  if (st == ZOXQM_OK) st = zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE);
  if (st == ZOXQM_OK) st = start();
  if (st != ZOXQM_OK) {
    say("start-failed " + std::to_string(st));
    return 1;
  }
  say("ready " + ownInbox());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg, more;
    in >> cmd >> arg >> more;
    if (cmd == "quit") break;
    if (cmd == "quiet") {
      gQuiet = true;
      say("quiet");
    } else if (cmd == "keepalives") {
      say("keepalives " + std::to_string(gKeepAlives.load()));
    } else if (cmd == "forwarded") {
      say("forwarded-count " + std::to_string(gForwarded.load()));
    } else if (cmd == "forward") {
      std::string how;
      in >> how;
      say("forward " + std::to_string(forwardPlain(arg, more, how)));
    } else if (cmd == "ranam") {
      Peer p;
      st = peerOf(arg, &p) ? ZOXQM_OK : ZOXQM_NOT_FOUND;
      if (st == ZOXQM_OK) {
        Peer as = p;
        if (more == "other") ++as.incarnation;
        st = announce(arg, as, p.inbox, "_INBOX.relay.report.1", gAgent.name.c_str());
      }
      say("ranam " + std::to_string(st));
    } else if (cmd == "ack") {
      say("ack " + std::to_string(ackState(arg, std::stoull(more.empty() ? "0" : more))));
    } else if (cmd == "impostor") {
      Peer p, me;
      st = peerOf(arg, &p) ? announce(gAgent.name, me, p.inbox, "_INBOX.impostor.9.9")
                           : ZOXQM_NOT_FOUND;
      say("impostor " + std::to_string(st));
    } else if (cmd == "silent") {
      stop();
      say("silent");
    } else if (cmd == "move") {
      stop();
      st = start();
      say("moved " + std::to_string(st) + " " + ownInbox());
    } else if (cmd == "goodbye") {
      forgetSenders();  // as an agent that left and came back
      zoxqmMsg m = nullptr;
      st = zoxqmMsg_Create(&m);
      if (st == ZOXQM_OK) st = sendTo(m, "_QMCM.NOT_ACTIVE." + gAgent.name, "");
      if (m != nullptr) zoxqmMsg_Destroy(m);
      say("goodbye " + std::to_string(st));
    } else {
      say("unknown " + cmd);
    }
  }
  stop();
  zoxqmDispatcher_Destroy(dispatcher);
  zoxqm_Close();
  return 0;
}
