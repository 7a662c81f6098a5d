// ctest-labels: unit concurrency
// Sending on the process transport: statuses, vector sends, inbox names,
// listener checks, multiple-match switch, advisories and the queue limit
// advisory, request/reply.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.hpp"

namespace {

// Sends on the process transport and checks both the returned status and what listeners receive.
// In most tests nothing is delivered until the test calls Drain, which dispatches the queue on the
// test's own thread, so Record fills a Seen without a lock. The order is therefore fixed: create
// listeners, publish, drain, then compare. Request/reply differs, since the test thread blocks in
// the request while a dispatcher thread runs Echo.
struct Seen {
  std::vector<std::string> subjects;
  std::vector<std::string> texts;
};

// Copies both strings, because the pointers belong to the message. A null one becomes "", as
// building a std::string from null is undefined. The closure must point to a live Seen whenever a
// message is dispatched.
void Record(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* s = static_cast<Seen*>(closure);
  const char* subject = nullptr;
  const char* text = nullptr;
  zoxqmMsg_GetSendSubject(msg, &subject);
  zoxqmMsg_ConvertToString(msg, &text);
  s->subjects.push_back(subject != nullptr ? subject : "");
  s->texts.push_back(text != nullptr ? text : "");
}

// Dispatches the default queue until it is empty.
void Drain(zoxqmQueue q = ZOXQM_DEFAULT_QUEUE) {
  // The zero timeout means a dispatch never waits, so only events already queued are served,
  // including those that callbacks add meanwhile. A failing count, as for an invalid queue, also
  // ends the loop.
  zoxqm_u32 n = 0;
  while (zoxqmQueue_GetCount(q, &n) == ZOXQM_OK && n > 0) zoxqmQueue_TimedDispatch(q, 0);
}

using SendTest = OpenLibrary;

TEST_F(SendTest, SendStatuses) {
  zoxqmMsg noSubject = MakeMsg(nullptr);
  zoxqmMsg system = MakeMsg("_QM.INFO.SYSTEM.X");
  // The send subject is looked up under the field name "sub". A plain string there counts as an
  // invalid subject, not as a missing one.
  zoxqmMsg subField = MakeMsg(nullptr);
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(subField, "sub", "A.B", 0));  // not a subject field
  zoxqmMsg fine = MakeMsg("A.B");
  struct Case {
    const char* name;
    zoxqmTransport t;
    zoxqmMsg m;
    zoxqm_status want;
  };
  // Each case has one thing wrong. The message "fine" serves both the bad transport and the
  // success case, so only the handle can explain the refusal.
  const Case cases[] = {
      {"null message", ZOXQM_PROCESS_TRANSPORT, nullptr, ZOXQM_INVALID_MSG},
      {"no such transport", 4242, fine, ZOXQM_INVALID_TRANSPORT},
      {"system subject", ZOXQM_PROCESS_TRANSPORT, system, ZOXQM_INVALID_SUBJECT},
      {"no subject", ZOXQM_PROCESS_TRANSPORT, noSubject, ZOXQM_NOT_FOUND},
      {"sub field of another type", ZOXQM_PROCESS_TRANSPORT, subField, ZOXQM_INVALID_SUBJECT},
      {"nobody listens", ZOXQM_PROCESS_TRANSPORT, fine, ZOXQM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_QM_STATUS(zoxqmTransport_Send(c.t, c.m), c.want);
  }
  // Sending leaves ownership with the caller, so each message is destroyed here, once, after the
  // last case that uses it.
  for (zoxqmMsg m : {noSubject, system, subField, fine}) zoxqmMsg_Destroy(m);
  EXPECT_QM_STATUS(zoxqmTransport_Destroy(ZOXQM_PROCESS_TRANSPORT), ZOXQM_NOT_PERMITTED);
}

TEST_F(SendTest, VectorSendStopsAtTheFirstFailure) {
  Seen seen;
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, ZOXQM_DEFAULT_QUEUE, Record, ZOXQM_PROCESS_TRANSPORT,
                                         "V.>", &seen));
  // The null entry is skipped, while the message without a subject ends the send, so V.3 behind it
  // never goes out.
  zoxqmMsg msgs[] = {MakeMsg("V.1"), nullptr, MakeMsg("V.2"), MakeMsg(nullptr), MakeMsg("V.3")};
  EXPECT_QM_STATUS(zoxqmTransport_Sendv(ZOXQM_PROCESS_TRANSPORT, nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmTransport_Sendv(ZOXQM_PROCESS_TRANSPORT, msgs, 5), ZOXQM_NOT_FOUND);
  Drain();
  // V.2 shows that the null was passed over. What went out before the failure stays sent; nothing
  // is rolled back.
  EXPECT_EQ(seen.subjects, (std::vector<std::string>{"V.1", "V.2"}));
  for (zoxqmMsg m : msgs)
    if (m != nullptr) zoxqmMsg_Destroy(m);
}

TEST_F(SendTest, InboxNamesCountUpAndRespectTheLimit) {
  char a[64], b[64];
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, a, sizeof a));
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, b, sizeof b));
  ASSERT_EQ(std::strncmp(a, "_INBOX.", 7), 0) << a;
  // The prefix is 7 characters long and the rest must be a number, since stoull throws otherwise.
  // The comparison below needs the two names to be created back to back.
  const unsigned long long na = std::stoull(a + 7), nb = std::stoull(b + 7);
  EXPECT_EQ(nb, na + 1);
  // The next name is "_INBOX.<nb+1>": its length is not enough, one more is.
  const std::string next = "_INBOX." + std::to_string(nb + 1);
  char small[64];
  // A known filler makes a partial write by the refused call visible.
  std::memset(small, 'x', sizeof small);
  // The limit counts the terminating null. If nb were 2, the next name "_INBOX.3" has 8
  // characters, so 8 is refused and 9 would do.
  EXPECT_QM_STATUS(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, small,
                                              static_cast<zoxqm_u32>(next.size())),
                   ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[0], 'x');  // untouched
  // The refused number is used up all the same.
  const std::string after = "_INBOX." + std::to_string(nb + 2);
  // Exactly enough room: the name's length plus the terminating null.
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, small,
                                          static_cast<zoxqm_u32>(after.size() + 1)));
  EXPECT_EQ(std::string(small), after);
  EXPECT_QM_STATUS(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, nullptr, 10),
                   ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmTransport_CreateInbox(4242, a, sizeof a), ZOXQM_INVALID_TRANSPORT);
}

TEST_F(SendTest, ListenerChecks) {
  struct Case {
    const char* name;
    zoxqmQueue q;
    zoxqmTransport t;
    const char* subject;
    zoxqm_status want;
  };
  // A single token of plain letters, so only its length is at fault. It must outlive the table
  // below, which keeps its c_str pointer.
  const std::string tooLong(210, 'a');
  const Case cases[] = {
      {"null subject", ZOXQM_DEFAULT_QUEUE, ZOXQM_PROCESS_TRANSPORT, nullptr,
       ZOXQM_INVALID_SUBJECT},
      {"bad queue", 4242, ZOXQM_PROCESS_TRANSPORT, "A", ZOXQM_INVALID_QUEUE},
      {"bad transport", ZOXQM_DEFAULT_QUEUE, 4242, "A", ZOXQM_INVALID_TRANSPORT},
      {"not a subject", ZOXQM_DEFAULT_QUEUE, ZOXQM_PROCESS_TRANSPORT, "A..B",
       ZOXQM_INVALID_SUBJECT},
      {"over 200 bytes", ZOXQM_DEFAULT_QUEUE, ZOXQM_PROCESS_TRANSPORT, tooLong.c_str(),
       ZOXQM_INVALID_SUBJECT},
      {"inbox of three tokens", ZOXQM_DEFAULT_QUEUE, ZOXQM_PROCESS_TRANSPORT, "_INBOX.A.1",
       ZOXQM_INVALID_SUBJECT},
      {"wildcard inbox", ZOXQM_DEFAULT_QUEUE, ZOXQM_PROCESS_TRANSPORT, "_INBOX.*",
       ZOXQM_INVALID_SUBJECT},
      {"own inbox", ZOXQM_DEFAULT_QUEUE, ZOXQM_PROCESS_TRANSPORT, "_INBOX.77", ZOXQM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmEvent ev = 0;
    // The null closure is harmless only because this test publishes and drains nothing, so Record
    // never runs.
    EXPECT_QM_STATUS(zoxqmEvent_CreateListener(&ev, c.q, Record, c.t, c.subject, nullptr), c.want);
  }
}

TEST_F(SendTest, DisabledMultipleMatchDeliversOnce) {
  Seen seen;
  // All three subjects match "M.x", so the first publish gives the baseline of three deliveries.
  for (const char* s : {"M.x", "M.*", "M.>"}) {
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, ZOXQM_DEFAULT_QUEUE, Record,
                                           ZOXQM_PROCESS_TRANSPORT, s, &seen));
  }
  ASSERT_QM_OK(Publish("M.x"));
  Drain();
  EXPECT_EQ(seen.subjects.size(), 3u);
  // The switch also affects listeners that already exist. The test checks only that one of them is
  // served, not which.
  ASSERT_QM_OK(zoxqmTransport_DisableMultipleMatch(ZOXQM_PROCESS_TRANSPORT));
  seen.subjects.clear();
  ASSERT_QM_OK(Publish("M.x"));
  Drain();
  EXPECT_EQ(seen.subjects.size(), 1u);
}

TEST_F(SendTest, AdvisoryFormAndLimits) {
  Seen seen;
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, ZOXQM_DEFAULT_QUEUE, Record, ZOXQM_PROCESS_TRANSPORT,
                                         "_QM.>", &seen));
  // class + source + name + 11 must stay within 255.
  const std::string name244(244 - 4 - 6, 'n'), name245(245 - 4 - 6, 'n');
  struct Case {
    const char* name;
    const char* cls;
    const char* src;
    const char* adv;
    const char* desc;
    zoxqm_status want;
  };
  // The two accepted cases stand last, and their order decides which is seen[0] and seen[1] below.
  const Case cases[] = {
      {"dot in class", "WA.RN", "SYSTEM", "X", nullptr, ZOXQM_INVALID_ARG},
      {"null class", nullptr, "SYSTEM", "X", nullptr, ZOXQM_INVALID_ARG},
      {"null source", "WARN", nullptr, "X", nullptr, ZOXQM_INVALID_ARG},
      {"null name", "WARN", "SYSTEM", nullptr, nullptr, ZOXQM_INVALID_ARG},
      {"lengths 245", "WARN", "SYSTEM", name245.c_str(), nullptr, ZOXQM_INVALID_ARG},
      // Within the length rule, but longer than a send subject may be.
      {"lengths 244", "WARN", "SYSTEM", name244.c_str(), nullptr, ZOXQM_INVALID_SUBJECT},
      {"without description", "INFO", "SYSTEM", "A.B", nullptr, ZOXQM_OK},
      {"with description", "ERROR", "QMCM", "C", "broken", ZOXQM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_QM_STATUS(
        zoxqmTransport_SendAdvisory(ZOXQM_PROCESS_TRANSPORT, c.cls, c.src, c.adv, c.desc), c.want);
  }
  Drain();
  ASSERT_EQ(seen.subjects.size(), 2u);
  // The subject is "_QM.", class, source and name joined by dots. The name may itself contain a
  // dot, which the class may not.
  EXPECT_EQ(seen.subjects[0], "_QM.INFO.SYSTEM.A.B");
  // A null description leaves the ADV_DESC field out altogether.
  EXPECT_EQ(seen.texts[0], "{ADV_CLASS=\"INFO\" ADV_SOURCE=\"SYSTEM\" ADV_NAME=\"A.B\"}");
  EXPECT_EQ(seen.texts[1],
            "{ADV_CLASS=\"ERROR\" ADV_SOURCE=\"QMCM\" ADV_NAME=\"C\" ADV_DESC=\"broken\"}");
}

TEST_F(SendTest, QueueLimitAdvisoryReachesItsListener) {
  zoxqmQueue limited = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&limited));
  // The name matters: the advisory carries it as its description, which is checked at the end.
  ASSERT_QM_OK(zoxqmQueue_SetName(limited, "small queue"));
  ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(limited, ZOXQMQUEUE_DISCARD_NEW, 2, 1));
  Seen data, advisories;
  zoxqmEvent ev = 0, adv = 0;
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&ev, limited, Record, ZOXQM_PROCESS_TRANSPORT, "L.x", &data));
  // The advisory listener sits on another queue, so the full one cannot hold up or refuse the
  // advisory.
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&adv, ZOXQM_DEFAULT_QUEUE, Record, ZOXQM_PROCESS_TRANSPORT,
                                         "_QM.WARN.SYSTEM.QUEUE.LIMIT_EXCEEDED", &advisories));
  // All three are published before any dispatch. Draining in between would make room and the limit
  // of 2 would not be reached.
  for (zoxqm_u32 i = 0; i < 3; ++i) ASSERT_QM_OK(Publish("L.x", i));
  Drain(limited);
  Drain();
  EXPECT_EQ(data.subjects.size(), 2u);  // the third was refused
  ASSERT_EQ(advisories.texts.size(), 1u);
  EXPECT_NE(advisories.texts[0].find("ADV_DESC=\"small queue\""), std::string::npos)
      << advisories.texts[0];
}

// Answers on the dispatcher thread with n * 10 + i for each copy: n = 4 and two copies give 40 and
// 41. The reply has no subject of its own, as SendReply takes the address from the request.
void Echo(zoxqmEvent, zoxqmMsg request, void* closure) {
  const int copies = *static_cast<int*>(closure);
  zoxqm_u32 n = 0;
  zoxqmMsg_GetU32Ex(request, "n", &n, 0);
  for (int i = 0; i < copies; ++i) {
    zoxqmMsg reply = MakeMsg(nullptr, n * 10 + static_cast<zoxqm_u32>(i));
    zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, reply, request);
    zoxqmMsg_Destroy(reply);
  }
}

TEST_F(SendTest, RequestReplyAndTimeouts) {
  zoxqmQueue service = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&service));
  // The service needs its own thread, because the test thread is blocked inside SendRequest and
  // cannot dispatch.
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, service));
  int copies = 2;  // a second, late reply stays behind in the private queue
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&ev, service, Echo, ZOXQM_PROCESS_TRANSPORT, "svc.echo", &copies));
  zoxqmMsg request = MakeMsg("svc.echo", 4);
  zoxqmMsg reply = nullptr;
  ASSERT_QM_OK(zoxqmTransport_SendRequest(ZOXQM_PROCESS_TRANSPORT, request, &reply, 5.0));
  zoxqm_u32 n = 0;
  ASSERT_QM_OK(zoxqmMsg_GetU32Ex(reply, "n", &n, 0));
  // The first reply, 40, ends the request; 41 is the one left over.
  EXPECT_EQ(n, 40u);
  EXPECT_QM_OK(zoxqmMsg_Destroy(reply));  // the caller owns the reply
  const char* replyTo = nullptr;
  // SendRequest has put an inbox name into the caller's request as its reply subject.
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(request, &replyTo));
  EXPECT_EQ(std::strncmp(replyTo, "_INBOX.", 7), 0);

  // Nobody answers here: neither the late reply of the first request nor
  // anything else may satisfy this one, and it ends at its deadline.
  zoxqmMsg lonely = MakeMsg("svc.nobody", 1);
  // Clears the handle destroyed above, so the null check after the timeout means something.
  reply = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_QM_STATUS(zoxqmTransport_SendRequest(ZOXQM_PROCESS_TRANSPORT, lonely, &reply, 0.3),
                   ZOXQM_TIMEOUT);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(reply, nullptr);
  // The lower bound leaves a little slack for clock rounding, the upper one plenty for a busy
  // machine.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 2.0);

  // Pooled queues keep working for later requests.
  for (zoxqm_u32 i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    zoxqm_u32 got = 0;
    ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(request, "n", i, 0));
    ASSERT_QM_OK(zoxqmTransport_SendRequest(ZOXQM_PROCESS_TRANSPORT, request, &reply, 5.0));
    ASSERT_QM_OK(zoxqmMsg_GetU32Ex(reply, "n", &got, 0));
    // A leftover second reply would show here: round 3 expects 30, while round 2 left 21 behind.
    EXPECT_EQ(got, i * 10);
    zoxqmMsg_Destroy(reply);
  }
  EXPECT_QM_STATUS(zoxqmTransport_SendRequest(ZOXQM_PROCESS_TRANSPORT, request, nullptr, 1),
                   ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, nullptr, request),
                   ZOXQM_INVALID_MSG);
  zoxqmMsg_Destroy(lonely);
  zoxqmMsg_Destroy(request);
  // Ends the thread before "copies" goes out of scope, since Echo reads it through the closure.
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
}

}  // namespace
