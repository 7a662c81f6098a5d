// A client for the routed-data tests: its transport, a queue the test
// dispatches, and what its listeners heard, kept as "subject n" lines (n
// is the message's "n" field; "subject" alone when it has none). It keeps
// the reply subject of every request it hears, and with `replies` set it
// answers each one with {time: "noon"}. How the transport is made (to a
// daemon's port or in process) is the test's.
#pragma once

#include <string>
#include <vector>

#include "qm_test.hpp"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace qmtest {

struct RecordingClient {
  zoxqmTransport transport = 0;
  zoxqmQueue queue = 0;
  std::vector<zoxqmEvent> listeners;
  std::vector<std::string> heard;
  std::vector<std::string> replySubjects;  // of what it heard
  bool replies = false;                    // answers every request it hears

  RecordingClient() = default;
  RecordingClient(const RecordingClient&) = delete;
  RecordingClient& operator=(const RecordingClient&) = delete;
  ~RecordingClient() {
    for (zoxqmEvent e : listeners) (void)zoxqmEvent_Destroy(e);
    if (transport != 0) (void)zoxqmTransport_Destroy(transport);
    if (queue != 0) (void)zoxqmQueue_Destroy(queue);
  }

  static void onMessage(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* c = static_cast<RecordingClient*>(closure);
    const char* subject = nullptr;
    (void)zoxqmMsg_GetSendSubject(m, &subject);
    zoxqm_u32 n = 0;
    const bool numbered = zoxqmMsg_GetU32Ex(m, "n", &n, 0) == ZOXQM_OK;
    c->heard.push_back(std::string(subject != nullptr ? subject : "-") +
                       (numbered ? " " + std::to_string(n) : ""));
    const char* reply = nullptr;
    if (zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr || reply[0] == '\0')
      return;
    c->replySubjects.push_back(reply);
    if (!c->replies) return;
    zoxqmMsg answer = nullptr;
    if (zoxqmMsg_Create(&answer) != ZOXQM_OK) return;
    (void)zoxqmMsg_AddStringEx(answer, "time", "noon", 0);
    EXPECT_QM_OK(zoxqmTransport_SendReply(c->transport, answer, m));
    zoxqmMsg_Destroy(answer);
  }

  // A client of the daemon on TCP `daemonPort` (loopback), on `service`.
  bool openTcp(int service, int daemonPort) {
    const std::string spec = "tcp:" + std::to_string(daemonPort);
    return zoxqmTransport_Create(&transport, std::to_string(service).c_str(), "127.0.0.1",
                                 spec.c_str()) == ZOXQM_OK &&
           zoxqmQueue_Create(&queue) == ZOXQM_OK;
  }

  // A listener on the client's queue (kept until the client goes).
  zoxqmEvent addListener(const char* subject) {
    zoxqmEvent e = 0;
    EXPECT_QM_OK(zoxqmEvent_CreateListener(&e, queue, onMessage, transport, subject, this));
    if (e != 0) listeners.push_back(e);
    return e;
  }
  void removeListener(zoxqmEvent e) {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if (*it != e) continue;
      EXPECT_QM_OK(zoxqmEvent_Destroy(e));
      listeners.erase(it);
      return;
    }
  }

  // A message numbered n (field "n") on subject, with a reply subject when
  // one is given.
  void publish(const char* subject, zoxqm_u32 n, const char* reply = nullptr) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    if (reply != nullptr) ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, reply));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "n", n, 0));
    EXPECT_QM_OK(zoxqmTransport_Send(transport, m));
    zoxqmMsg_Destroy(m);
  }

  // How many lines heard start with prefix.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& h : heard) n += h.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
};

}  // namespace qmtest
