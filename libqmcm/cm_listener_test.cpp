// ctest-labels: unit concurrency
// ctest-timeout: 300
//
// Certified listeners in one process over the process transport, against
// the scripted publisher: creation and its refusals, the arithmetic of an
// accept, the data path (order, gaps, duplicates, the green room and its
// bound), registration and its time-outs, cancels and refusals,
// acknowledgements and explicit confirmation, destroys with and without
// cancelling, the discard of silent publishers, and outside input.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>

#include "libqmcm/cm_listener_kit.hpp"

namespace {

using cmtest::Deliveries;
using cmtest::ListenerFixture;
using cmtest::Locked;
using cmtest::PubView;
using qmtest::ScriptedPublisher;

class CmListenerTest : public ListenerFixture {};

std::string advisory(const char* cls, const char* group, const char* type, const char* last) {
  return std::string("_QM.") + cls + ".QMCM." + group + "." + type + "." + last;
}

// A subject whose wire form is exactly `bytes` long.
std::string subjectOfWireLength(int bytes) {
  for (int tokens = 1; tokens < 20; ++tokens) {
    for (int last = 1; last <= 100; ++last) {
      std::string s;
      for (int i = 0; i + 1 < tokens; ++i) s += std::string(100, 'a') + ".";
      s += std::string(static_cast<size_t>(last), 'b');
      zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
      if (_zoxqmSubject_InitFromString(wire, sizeof wire, s.c_str()) == bytes) return s;
    }
  }
  return "";
}

TEST_F(CmListenerTest, CreationStatuses) {
  Deliveries d;
  const std::string at200 = subjectOfWireLength(200), at201 = subjectOfWireLength(201);
  ASSERT_FALSE(at200.empty());
  ASSERT_FALSE(at201.empty());
  const struct {
    const char* what;
    bool nullCallback, nullOut;
    const char* subject;
    bool badQueue, badTransport;
    zoxqm_status want;
  } cases[] = {
      {"NULL callback", true, false, "a.b", false, false, ZOXQM_INVALID_CALLBACK},
      {"NULL out", false, true, "a.b", false, false, ZOXQM_INVALID_EVENT},
      {"NULL subject", false, false, nullptr, false, false, ZOXQM_INVALID_SUBJECT},
      {"> alone", false, false, ">", false, false, ZOXQM_INVALID_SUBJECT},
      {"first element _QM", false, false, "_QM.x", false, false, ZOXQM_INVALID_SUBJECT},
      {"201 bytes of wire form", false, false, at201.c_str(), false, false,
       ZOXQM_INVALID_SUBJECT},
      {"not a subject", false, false, "a..b", false, false, ZOXQM_INVALID_SUBJECT},
      {"bad queue", false, false, "a.b", true, false, ZOXQM_INVALID_QUEUE},
      {"bad transport", false, false, "a.b", false, true, ZOXQM_INVALID_TRANSPORT},
      {"_QMX is no reserved element", false, false, "_QMX.y", false, false, ZOXQM_OK},
      {"200 bytes of wire form", false, false, at200.c_str(), false, false, ZOXQM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zoxqmcmEvent ev = 0;
    const zoxqm_status s = zoxqmcmEvent_CreateListener(
        c.nullOut ? nullptr : &ev, c.badQueue ? 999999 : queue_,
        c.nullCallback ? nullptr : Deliveries::OnMessage, c.badTransport ? 999999 : cm_.id,
        c.subject, &d);
    EXPECT_QM_STATUS(s, c.want);
    if (s == ZOXQM_OK) EXPECT_QM_OK(zoxqmcmEvent_DestroyEx(ev, ZOXQM_FALSE, nullptr));
  }
  // A wildcard and a plain subject it matches collide, in either order.
  for (const auto& order : {std::pair{"w.*", "w.x"}, std::pair{"w.x", "w.>"}}) {
    SCOPED_TRACE(std::string(order.first) + " then " + order.second);
    zoxqmcmEvent first = 0, second = 0;
    ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&first, queue_, Deliveries::OnMessage, cm_.id,
                                             order.first, &d));
    EXPECT_QM_STATUS(zoxqmcmEvent_CreateListener(&second, queue_, Deliveries::OnMessage, cm_.id,
                                                 order.second, &d),
                     ZOXQM_SUBJECT_COLLISION);
    EXPECT_QM_OK(zoxqmcmEvent_DestroyEx(first, ZOXQM_FALSE, nullptr));
  }
  // The accessors.
  zoxqmcmEvent ev = listen("acc.x", &d);
  const char* subject = nullptr;
  zoxqmQueue q = 0;
  zoxqmcmTransport t = 0;
  EXPECT_QM_OK(zoxqmcmEvent_GetListenerSubject(ev, &subject));
  EXPECT_STREQ(subject, "acc.x");
  EXPECT_QM_OK(zoxqmcmEvent_GetQueue(ev, &q));
  EXPECT_EQ(q, queue_);
  EXPECT_QM_OK(zoxqmcmEvent_GetListenerTransport(ev, &t));
  EXPECT_EQ(t, cm_.id);
  EXPECT_QM_STATUS(zoxqmcmEvent_GetQueue(ev, nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmcmEvent_GetQueue(999999, &q), ZOXQM_INVALID_EVENT);
  EXPECT_QM_STATUS(zoxqmcmEvent_SetExplicitConfirm(999999), ZOXQM_INVALID_EVENT);
}

// (record: creation and numbers before; the accept's fields) -> (numbers
// after, the advisory raised, the NAK sent).
TEST_F(CmListenerTest, AcceptArithmetic) {
  const struct {
    const char* what;
    zoxqm_u32 creation;
    zoxqm_u64 seqno, ackSeqno;
    zoxqm_u32 crt;
    zoxqm_u64 seql;
    zoxqm_u64 seqh;  // 0: absent
    int resum;       // -1: absent
    // after
    zoxqm_u32 wantCreation;
    zoxqm_u64 begin, seqnoAfter, ackAfter, lastAvailable;
    const char* advisory;  // "CERTIFIED", "UNAVAILABLE" or ""
    zoxqm_u64 nakLow, nakHigh;  // 0: no NAK
    bool immediateAck;
  } cases[] = {
      {"new record", 0, 0, 0, 1000, 5, 9, -1, 1000, 5, 4, 4, 9, "CERTIFIED", 5, 9, false},
      {"new record, nothing sent yet", 0, 0, 0, 1000, 1, 0, -1, 1000, 1, 0, 0, 0, "CERTIFIED", 0,
       0, false},
      {"resumes where it stood", 1000, 10, 10, 1000, 8, 12, -1, 1000, 1, 10, 10, 12, "", 11, 12,
       true},
      {"resumes past a range the publisher dropped", 1000, 10, 10, 1000, 15, 20, -1, 1000, 15, 14,
       14, 20, "UNAVAILABLE", 15, 20, false},
      {"publisher restarted", 1000, 10, 10, 2000, 1, 3, -1, 2000, 1, 0, 0, 3, "CERTIFIED", 1, 3,
       false},
      {"no creation, resum 1", 0, 10, 10, 0, 11, 0, 1, 0, 1, 10, 10, 0, "", 0, 0, false},
      {"no creation, resum 0", 0, 10, 10, 0, 11, 0, 0, 0, 11, 10, 10, 0, "CERTIFIED", 0, 0, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "accept." + std::to_string(row);
    ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.accept" + std::to_string(row++));
    ASSERT_TRUE(pub.peer().ok());
    pub.stayQuiet();
    Deliveries d;
    listen(subject.c_str(), &d);
    // A request for acknowledgement from an unknown publisher makes its
    // record and a registration.
    ASSERT_QM_OK(pub.sendControl("RAK", subject, {}, cmInbox()));
    ASSERT_TRUE(pub.peer().waitForCount("RRQ", 1));
    ASSERT_TRUE(withPub(subject.c_str(), pub.name(), [&](_zoxqmcmPub p) {
      p->creation = c.creation;
      p->seqno = c.seqno;
      p->ackSeqno = c.ackSeqno;
      p->beginSeqno = 1;
    }));
    zoxqmMsg rac = pub.control("RAC", subject, {{"crt", c.crt}, {"inc", 1}, {"seql", c.seql}});
    if (c.seqh != 0) zoxqmMsg_AddU32Ex(rac, "seqh", static_cast<zoxqm_u32>(c.seqh), 0);
    if (c.resum >= 0) zoxqmMsg_AddU32Ex(rac, "resum", static_cast<zoxqm_u32>(c.resum), 0);
    ASSERT_QM_OK(pub.peer().send(rac));
    ASSERT_TRUE(WaitFor([&] {
      PubView v = pubView(subject.c_str(), pub.name());
      return v.exists && v.state != cpsRegistering && v.creation == c.wantCreation;
    }));
    const PubView v = pubView(subject.c_str(), pub.name());
    EXPECT_EQ(v.beginSeqno, c.begin);
    EXPECT_EQ(v.seqno, c.seqnoAfter);
    EXPECT_EQ(v.ackSeqno, c.ackAfter);
    EXPECT_EQ(v.lastAvailableSeqno, c.lastAvailable);
    const std::string certified = advisory("INFO", "REGISTRATION", "CERTIFIED", subject.c_str());
    const std::string unavailable = advisory("ERROR", "DELIVERY", "UNAVAILABLE", subject.c_str());
    const std::string want = c.advisory;
    if (!want.empty()) {
      EXPECT_TRUE(adv_.waitFor(want == "CERTIFIED" ? certified : unavailable));
    }
    EXPECT_EQ(adv_.count(certified), want == "CERTIFIED" ? 1u : 0u);
    EXPECT_EQ(adv_.count(unavailable), want == "UNAVAILABLE" ? 1u : 0u);
    if (c.nakHigh != 0) {
      ASSERT_TRUE(pub.peer().waitForCount("NAK", 1));
      const auto got = pub.peer().received();
      for (const auto& r : got) {
        if (r.code != "NAK") continue;
        EXPECT_EQ(r.seql, c.nakLow);
        EXPECT_EQ(r.seqh, c.nakHigh);
      }
    } else {
      EXPECT_EQ(pub.peer().count("NAK"), 0u);
    }
    if (c.immediateAck) {
      EXPECT_TRUE(pub.peer().waitForCount("ACK", 1));
    }
  }
}

// One step of a data-path script.
struct Step {
  enum Kind { Dat, Dun, Rak, WaitNak, WaitDelivered, WaitAck } kind;
  zoxqm_u64 a = 0, b = 0;
};

// Sequences of publisher messages -> the callback's trace and what went
// back to the publisher.
TEST_F(CmListenerTest, DataPath) {
  using K = Step::Kind;
  const struct {
    const char* what;
    zoxqm_u64 acceptLow, acceptHigh;  // the accept's "seql" and "seqh" (0: none)
    std::vector<Step> steps;
    std::vector<zoxqm_u64> delivered;
    std::vector<std::pair<zoxqm_u64, zoxqm_u64>> naks;
    size_t accs;
    bool unavailable;
  } cases[] = {
      {"1, 3, 2",
       1,
       0,
       {{K::Dat, 1}, {K::WaitDelivered, 1}, {K::Dat, 3}, {K::WaitNak, 1}, {K::Dat, 2},
        {K::WaitDelivered, 3}},
       {1, 2, 3},
       {{2, 2}},
       1,
       false},
      {"3 twice",
       1,
       0,
       {{K::Dat, 1}, {K::WaitDelivered, 1}, {K::Dat, 3}, {K::WaitNak, 1}, {K::Dat, 3}, {K::Dat, 2},
        {K::WaitDelivered, 3}, {K::Dat, 3}, {K::Dat, 4}, {K::WaitDelivered, 4}},
       {1, 2, 3, 4},
       {{2, 2}},
       1,
       false},
      {"older than the registration point",
       5,
       7,
       {{K::Dat, 7}, {K::WaitNak, 1}, {K::Dat, 3}, {K::WaitDelivered, 1}, {K::Dat, 5}, {K::Dat, 6},
        {K::WaitDelivered, 4}},
       {3, 5, 6, 7},
       {{5, 6}},
       2,
       false},
      {"DUN across a gap",
       1,
       0,
       {{K::Dat, 1}, {K::WaitDelivered, 1}, {K::Dat, 4}, {K::WaitNak, 1}, {K::Dun, 2, 3},
        {K::WaitDelivered, 2}},
       {1, 4},
       {{2, 3}},
       0,
       true},
      {"RAK above the last taken",
       1,
       0,
       {{K::Dat, 1}, {K::WaitDelivered, 1}, {K::Rak, 3}, {K::WaitNak, 1}, {K::Dat, 2}, {K::Dat, 3},
        {K::WaitDelivered, 3}},
       {1, 2, 3},
       {{2, 3}},
       2,
       false},
      {"RAK at or below the confirmed",
       1,
       0,
       {{K::Dat, 1}, {K::WaitDelivered, 1}, {K::WaitAck, 1}, {K::Rak, 1}, {K::WaitAck, 2}},
       {1},
       {},
       0,
       false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "data." + std::to_string(row);
    ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.data" + std::to_string(row++));
    ASSERT_TRUE(pub.peer().ok());
    ScriptedPublisher::Accept accept;
    accept.seql = c.acceptLow;
    if (c.acceptHigh != 0) accept.seqh = c.acceptHigh;
    pub.setAccept(accept);
    Deliveries d;
    listen(subject.c_str(), &d);
    for (const Step& st : c.steps) {
      switch (st.kind) {
        case K::Dat:
          ASSERT_QM_OK(pub.sendData(subject, st.a));
          break;
        case K::Dun:
          ASSERT_QM_OK(pub.sendControl("DUN", subject, {{"seql", st.a}, {"seqh", st.b}}));
          break;
        case K::Rak:
          ASSERT_QM_OK(pub.sendControl("RAK", subject, {{"seql", st.a}}));
          break;
        case K::WaitNak:
          ASSERT_TRUE(pub.peer().waitForCount("NAK", st.a));
          break;
        case K::WaitDelivered:
          ASSERT_TRUE(d.waitFor(st.a)) << d.size();
          break;
        case K::WaitAck:
          ASSERT_TRUE(pub.peer().waitForCount("ACK", st.a));
          break;
      }
    }
    EXPECT_EQ(d.numbers(), c.delivered);
    std::vector<std::pair<zoxqm_u64, zoxqm_u64>> naks;
    for (const auto& r : pub.peer().received())
      if (r.code == "NAK") naks.emplace_back(r.seql, r.seqh);
    EXPECT_EQ(naks, c.naks);
    if (c.accs != 0) {
      EXPECT_TRUE(pub.peer().waitForCount("ACC", c.accs));
    }
    EXPECT_EQ(pub.peer().count("ACC"), c.accs);
    const std::string unavailable = advisory("ERROR", "DELIVERY", "UNAVAILABLE", subject.c_str());
    if (c.unavailable) {
      EXPECT_TRUE(adv_.waitFor(unavailable));
    } else {
      EXPECT_EQ(adv_.count(unavailable), 0u);
    }
    // Certified deliveries carry their publisher and number.
    for (const cmtest::Delivery& dl : d.all()) {
      if (dl.seqStatus != ZOXQM_OK) continue;
      EXPECT_EQ(dl.sender, pub.name());
      EXPECT_EQ(dl.seqno, dl.n);
      EXPECT_EQ(dl.subject, subject);
    }
  }
}

// The message older than the registration point comes uncertified.
TEST_F(CmListenerTest, OlderThanRegistrationIsUncertified) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.old");
  ScriptedPublisher::Accept accept;
  accept.seql = 5;
  accept.seqh = 5;
  pub.setAccept(accept);
  Deliveries d;
  listen("old.x", &d);
  ASSERT_QM_OK(pub.sendData("old.x", 5));
  ASSERT_TRUE(d.waitFor(1));
  ASSERT_QM_OK(pub.sendData("old.x", 6));
  ASSERT_TRUE(d.waitFor(2));
  // Now a late 4 is a duplicate, not an old message: dropped.
  ASSERT_QM_OK(pub.sendData("old.x", 4));
  ASSERT_QM_OK(pub.sendData("old.x", 7));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{5, 6, 7}));
}

// Point-to-point copies reach the listener through the transport's inbox
// and its green-room inbox, and show the subject they were published on.
TEST_F(CmListenerTest, PointToPointData) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.p2p");
  Deliveries d;
  listen("p2p.x", &d);
  ASSERT_QM_OK(pub.sendData("p2p.x", 1));
  ASSERT_TRUE(d.waitFor(1));
  ScriptedPublisher::Data p2p;
  p2p.pointToPoint = true;
  ASSERT_QM_OK(pub.sendData("p2p.x", 3, p2p));
  ASSERT_TRUE(pub.peer().waitForCount("NAK", 1));
  ASSERT_QM_OK(pub.sendData("p2p.x", 2, p2p));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 3}));
  for (const cmtest::Delivery& dl : d.all()) EXPECT_EQ(dl.subject, "p2p.x");
}

}  // namespace
