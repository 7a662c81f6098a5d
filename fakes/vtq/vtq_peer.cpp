// vtq_peer: a VTQ program on the stand-in client library, driven by lines
// on standard input, for the bridge's tests.
//
//   vtq_peer <realm URL> [user password]
// Commands (each answered by one line once done):
//   sub <endpoint>                         -> "subscribed <endpoint>"
//   pub <endpoint> <format> <name>=<value>...  -> "published"
//   count <n> pub ...                      the same publish n times -> "published"
//   reply <endpoint> <format> <name>=<value>...  to the inbox of the last
//                                          message that carried one -> "replied"
//   request <endpoint> <format> <inbox field> <name>=<value>...
//                                          a publish whose inbox field holds
//                                          a new inbox subscriber's inbox; what
//                                          comes to it prints as "msg inbox ..."
//                                          -> "requested"
//   again <endpoint> <format> <inbox field> <name>=<value>...
//                                          the same request from the inbox of
//                                          the last request -> "requested"
//   name <text>                            the next request's inbox has
//                                          exactly this text, and it answers
//                                          and prints as after "prefix"
//                                          -> "named"
//   prefix [<text> [<length>]]             inboxes made from now on begin with
//                                          <text> (none without it), repeated or
//                                          cut to make inboxes of <length>
//                                          characters; a request then answers
//                                          "requested <inbox>" and its messages
//                                          print as "msg inbox:<inbox> ..."
//                                          -> "prefixed"
//   answer <endpoint> <times> <format> <name>=<value>...
//                                          from now on every message that
//                                          carries an inbox is answered <times>
//                                          times with this message, on the
//                                          dispatcher, and not printed
//                                          -> "answering"
//   answered                               -> "answered <messages answered>"
//   tally <endpoint>                       subscribes, and counts what comes
//                                          instead of printing it
//                                          -> "subscribed <endpoint>"
//   tallied                                -> "tallied <count> <msgs/s>", the
//                                          rate from the first to the last
//                                          message counted (0 below two)
//   quit
// Values are read by the field's kind: numbers, text, and for arrays
// comma-separated elements. Each message received is one line:
//   msg <endpoint> <format> <name>=<value> ...
// in the format's field order; arrays as [a,b], bytes in hex, date-times
// as seconds.nanoseconds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zox.h"
#include "zox_standin.h"

namespace {

std::mutex gOut;
std::mutex gLastLock;
zoxInbox gLastInbox = nullptr;  // copy, under gLastLock

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(gOut);
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

std::string valueText(zoxEx ex, zoxMessage m, zoxFieldRef f, int32_t kind) {
  std::ostringstream out;
  size_t n = 0;
  switch (kind) {
    case ZOX_FIELD_LONG:
      out << zoxMessage_GetLongByRef(ex, m, f);
      break;
    case ZOX_FIELD_DOUBLE:
      out << zoxMessage_GetDoubleByRef(ex, m, f);
      break;
    case ZOX_FIELD_STRING:
    case ZOX_FIELD_INBOX:
      out << zoxMessage_GetStringByRef(ex, m, f);
      break;
    case ZOX_FIELD_DATETIME: {
      zoxDateTime dt{};
      (void)zoxMessage_GetDateTimeByRef(ex, m, f, &dt);
      out << dt.seconds << "." << dt.nanoseconds;
      break;
    }
    case ZOX_FIELD_LONG_ARRAY:
    case ZOX_FIELD_DOUBLE_ARRAY:
    case ZOX_FIELD_STRING_ARRAY: {
      const void* a = zoxMessage_GetArrayByRef(ex, m, f, &n);
      out << "[";
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out << ",";
        if (kind == ZOX_FIELD_LONG_ARRAY) out << static_cast<const int64_t*>(a)[i];
        if (kind == ZOX_FIELD_DOUBLE_ARRAY) out << static_cast<const double*>(a)[i];
        if (kind == ZOX_FIELD_STRING_ARRAY) out << static_cast<const char* const*>(a)[i];
      }
      out << "]";
      break;
    }
    default: {
      const uint8_t* b = static_cast<const uint8_t*>(zoxMessage_GetOpaqueByRef(ex, m, f, &n));
      char hex[3];
      for (size_t i = 0; i < n; ++i) {
        snprintf(hex, sizeof hex, "%02x", b[i]);
        out << hex;
      }
    }
  }
  return out.str();
}

// The answer mode: what every message with an inbox gets, how often, and
// how many were answered. Set once before it is used on the dispatcher.
struct Answer {
  zoxPublisher publisher = nullptr;
  zoxMessage reply = nullptr;
  long times = 0;
  std::atomic<long> answered{0};
};
Answer gAnswer;
std::atomic<bool> gAnswering{false};

// Answers a message that carries an inbox; false when it carries none.
bool answer(zoxEx ex, zoxMessage m) {
  zoxMessageIterator it = zoxMessageIterator_Create(ex, m);
  zoxInbox inbox = nullptr;
  while (inbox == nullptr && zoxMessageIterator_HasNext(ex, it)) {
    zoxFieldRef f = zoxMessageIterator_GetNext(ex, it);
    if (zoxMessage_GetFieldTypeByRef(ex, m, f) == ZOX_FIELD_INBOX)
      inbox = zoxMessage_GetInbox(ex, m, zoxFieldRef_GetFieldName(ex, f));
  }
  zoxMessageIterator_Destroy(ex, it);
  if (inbox == nullptr) return false;
  for (long i = 0; i < gAnswer.times; ++i)
    (void)zoxPublisher_SendToInbox(ex, gAnswer.publisher, inbox, gAnswer.reply);
  gAnswer.answered.fetch_add(1);
  zoxEx_Clear(ex);
  return true;
}

// Messages of tally subscribers: counted on the dispatcher, read by the
// command loop. Their closure is this tag.
char gTallyTag[] = "tally";
std::atomic<long> gTallied{0};
std::atomic<int64_t> gTallyFirst{0}, gTallyLast{0};  // steady clock, ns

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void onMessages(int32_t count, zoxMessage* messages, void** closures) {
  zoxEx ex = zoxEx_Create();
  for (int32_t i = 0; i < count; ++i) {
    zoxMessage m = messages[i];
    if (closures[i] == gTallyTag) {
      const int64_t now = nowNs();
      if (gTallied.fetch_add(1) == 0) gTallyFirst.store(now);
      gTallyLast.store(now);
      continue;
    }
    if (gAnswering.load() && answer(ex, m)) continue;
    zoxFormat format = zoxMessage_GetFormat(ex, m);
    std::string line = std::string("msg ") + static_cast<const char*>(closures[i]) + " " +
                       zoxFormat_GetName(ex, format);
    zoxMessageIterator it = zoxMessageIterator_Create(ex, m);
    while (zoxMessageIterator_HasNext(ex, it)) {
      zoxFieldRef f = zoxMessageIterator_GetNext(ex, it);
      const char* name = zoxFieldRef_GetFieldName(ex, f);
      const int32_t kind = zoxMessage_GetFieldTypeByRef(ex, m, f);
      line += std::string(" ") + name + "=" + valueText(ex, m, f, kind);
      if (kind == ZOX_FIELD_INBOX) {
        std::lock_guard<std::mutex> hold(gLastLock);
        if (gLastInbox != nullptr) zoxInbox_Destroy(ex, gLastInbox);
        gLastInbox = zoxInbox_Copy(ex, zoxMessage_GetInbox(ex, m, name));
      }
    }
    zoxMessageIterator_Destroy(ex, it);
    zoxFormat_Destroy(ex, format);
    say(line);
  }
  zoxEx_Destroy(ex);
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, by)) out.push_back(item);
  return out;
}

// A message of the format with the name=value words; nullptr after saying why.
zoxMessage build(zoxEx ex, zoxRealm realm, const std::string& formatName,
                 const std::vector<std::string>& words) {
  zoxMessage m = zoxMessage_Create(ex, realm, formatName.c_str());
  if (m == nullptr) return nullptr;
  zoxFormat format = zoxMessage_GetFormat(ex, m);
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = w.substr(0, eq), value = w.substr(eq + 1);
    const int32_t kind = zoxFormat_GetFieldTypeByName(ex, format, name.c_str());
    std::vector<std::string> parts = split(value, ',');
    switch (kind) {
      case ZOX_FIELD_LONG:
        zoxMessage_SetLong(ex, m, name.c_str(), strtoll(value.c_str(), nullptr, 10));
        break;
      case ZOX_FIELD_DOUBLE:
        zoxMessage_SetDouble(ex, m, name.c_str(), strtod(value.c_str(), nullptr));
        break;
      case ZOX_FIELD_STRING:
        zoxMessage_SetString(ex, m, name.c_str(), value.c_str());
        break;
      case ZOX_FIELD_LONG_ARRAY: {
        std::vector<int64_t> a;
        for (auto& p : parts) a.push_back(strtoll(p.c_str(), nullptr, 10));
        zoxMessage_SetArray(ex, m, name.c_str(), ZOX_FIELD_LONG, a.data(), a.size());
        break;
      }
      case ZOX_FIELD_DOUBLE_ARRAY: {
        std::vector<double> a;
        for (auto& p : parts) a.push_back(strtod(p.c_str(), nullptr));
        zoxMessage_SetArray(ex, m, name.c_str(), ZOX_FIELD_DOUBLE, a.data(), a.size());
        break;
      }
      case ZOX_FIELD_STRING_ARRAY: {
        std::vector<const char*> a;
        for (auto& p : parts) a.push_back(p.c_str());
        zoxMessage_SetArray(ex, m, name.c_str(), ZOX_FIELD_STRING, a.data(), a.size());
        break;
      }
      case ZOX_FIELD_DATETIME: {
        zoxDateTime dt{strtoll(value.c_str(), nullptr, 10), 0};
        zoxMessage_SetDateTime(ex, m, name.c_str(), &dt);
        break;
      }
      default:
        zoxMessage_SetOpaque(ex, m, name.c_str(), value.data(), value.size());
    }
  }
  zoxFormat_Destroy(ex, format);
  if (zoxEx_GetErrorCode(ex) != 0) {
    zoxMessage_Destroy(ex, m);
    return nullptr;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: vtq_peer <realm URL> [user password]\n");
    return 2;
  }
  zoxEx ex = zoxEx_Create();
  zoxProperties props = zoxProperties_Create(ex);
  if (argc == 4) {
    zoxProperties_SetString(ex, props, "com.zoxco.vtq.client.username", argv[2]);
    zoxProperties_SetString(ex, props, "com.zoxco.vtq.client.userpassword", argv[3]);
  }
  zoxRealm realm = zoxRealm_Connect(ex, argv[1], "vtq_peer", props);
  zoxProperties_Destroy(ex, props);
  if (realm == nullptr) {
    say(std::string("error ") + zoxEx_GetSummaryString(ex));
    return 1;
  }
  zoxEventQueue queue = zoxEventQueue_Create(ex, realm, nullptr);
  std::thread dispatcher([queue] {
    zoxEx dex = zoxEx_Create();
    while (zoxEventQueue_Dispatch(dex, queue, -1)) {
    }
    zoxEx_Destroy(dex);
  });
  std::map<std::string, zoxPublisher> publishers;
  std::vector<zoxSubscriber> subscribers;
  std::vector<std::string*> names;
  bool prefixed = false;              // inbox subscribers print their inbox
  zoxSubscriber lastInbox = nullptr;  // the last request's inbox subscriber
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    zoxEx_Clear(ex);
    std::vector<std::string> words = split(line, ' ');
    if (words.empty()) continue;
    long times = 1;
    if (words[0] == "count" && words.size() > 2) {
      times = strtol(words[1].c_str(), nullptr, 10);
      words.erase(words.begin(), words.begin() + 2);
    }
    const std::string& cmd = words[0];
    if (cmd == "quit") break;
    if ((cmd == "sub" || cmd == "tally") && words.size() == 2) {
      zoxSubscriber s = zoxSubscriber_Create(ex, realm, words[1].c_str());
      names.push_back(new std::string(words[1]));
      void* closure = cmd == "tally" ? gTallyTag : names.back()->data();
      if (s != nullptr && zoxEventQueue_AddSubscriber(ex, queue, s, onMessages, closure)) {
        subscribers.push_back(s);
        say("subscribed " + words[1]);
      } else {
        if (s != nullptr) zoxSubscriber_Close(ex, s);
        say(std::string("error ") + zoxEx_GetSummaryString(ex));
      }
    } else if ((cmd == "request" || (cmd == "again" && lastInbox != nullptr)) &&
               words.size() >= 4) {
      zoxPublisher& p = publishers[words[1]];
      if (p == nullptr) p = zoxPublisher_Create(ex, realm, words[1].c_str());
      static std::string inboxName = "inbox";
      zoxSubscriber s = cmd == "again" ? lastInbox
                        : p != nullptr ? zoxSubscriber_CreateOnInbox(ex, realm, words[1].c_str())
                                       : nullptr;
      char* name = inboxName.data();
      char text[4096] = "";
      if (s != nullptr && prefixed)
        (void)zoxInbox_ToString(ex, zoxSubscriber_GetInbox(ex, s), text, sizeof text);
      bool ok = s != nullptr;
      if (ok && s != lastInbox) {
        if (prefixed) {
          names.push_back(new std::string(std::string("inbox:") + text));
          name = names.back()->data();
        }
        ok = zoxEventQueue_AddSubscriber(ex, queue, s, onMessages, name);
        subscribers.push_back(s);
        if (ok) lastInbox = s;
      }
      zoxMessage m = ok ? build(ex, realm, words[2], {words.begin() + 4, words.end()}) : nullptr;
      ok = m != nullptr &&
           zoxMessage_SetInbox(ex, m, words[3].c_str(), zoxSubscriber_GetInbox(ex, s)) &&
           zoxPublisher_Send(ex, p, m);
      if (m != nullptr) zoxMessage_Destroy(ex, m);
      say(ok ? (prefixed ? std::string("requested ") + text : std::string("requested"))
             : std::string("error ") + zoxEx_GetSummaryString(ex));
    } else if (cmd == "answer" && words.size() >= 4 && !gAnswering.load()) {
      gAnswer.publisher = zoxPublisher_Create(ex, realm, words[1].c_str());
      gAnswer.times = strtol(words[2].c_str(), nullptr, 10);
      gAnswer.reply = gAnswer.publisher != nullptr
                          ? build(ex, realm, words[3], {words.begin() + 4, words.end()})
                          : nullptr;
      const bool ok = gAnswer.reply != nullptr;
      gAnswering.store(ok);
      say(ok ? "answering" : std::string("error ") + zoxEx_GetSummaryString(ex));
    } else if (cmd == "tallied") {
      const long n = gTallied.load();
      const double seconds = (gTallyLast.load() - gTallyFirst.load()) / 1e9;
      const long rate = n > 1 && seconds > 0 ? static_cast<long>((n - 1) / seconds + 0.5) : 0;
      say("tallied " + std::to_string(n) + " " + std::to_string(rate));
    } else if (cmd == "answered") {
      say("answered " + std::to_string(gAnswer.answered.load()));
    } else if (cmd == "name" && words.size() == 2) {
      prefixed = true;
      zoxStandin_SetNextInboxText(words[1].c_str());
      say("named");
    } else if (cmd == "prefix" && words.size() <= 3) {
      prefixed = words.size() >= 2;
      zoxStandin_SetInboxPrefix(prefixed ? words[1].c_str() : nullptr,
                                words.size() == 3 ? strtoul(words[2].c_str(), nullptr, 10) : 0);
      say("prefixed");
    } else if ((cmd == "pub" || cmd == "reply") && words.size() >= 3) {
      zoxPublisher& p = publishers[words[1]];
      if (p == nullptr) p = zoxPublisher_Create(ex, realm, words[1].c_str());
      zoxMessage m =
          p != nullptr ? build(ex, realm, words[2], {words.begin() + 3, words.end()}) : nullptr;
      bool ok = m != nullptr;
      for (long i = 0; ok && i < times; ++i) {
        if (cmd == "pub") {
          ok = zoxPublisher_Send(ex, p, m);
        } else {
          std::lock_guard<std::mutex> hold(gLastLock);
          ok = gLastInbox != nullptr && zoxPublisher_SendToInbox(ex, p, gLastInbox, m);
        }
      }
      if (m != nullptr) zoxMessage_Destroy(ex, m);
      say(ok ? (cmd == "pub" ? "published" : "replied")
             : std::string("error ") + zoxEx_GetSummaryString(ex));
    } else {
      say("error unknown command");
    }
  }
  zoxEventQueue_Destroy(ex, queue);
  dispatcher.join();
  if (gAnswer.reply != nullptr) zoxMessage_Destroy(ex, gAnswer.reply);
  if (gAnswer.publisher != nullptr) zoxPublisher_Close(ex, gAnswer.publisher);
  for (zoxSubscriber s : subscribers) zoxSubscriber_Close(ex, s);
  for (auto& [n, p] : publishers) {
    (void)n;
    if (p != nullptr) zoxPublisher_Close(ex, p);
  }
  for (std::string* n : names) delete n;
  if (gLastInbox != nullptr) zoxInbox_Destroy(ex, gLastInbox);
  zoxRealm_Close(ex, realm);
  zoxEx_Destroy(ex);
  return 0;
}
