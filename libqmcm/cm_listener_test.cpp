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
#include <mutex>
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
      {"201 bytes of wire form", false, false, at201.c_str(), false, false, ZOXQM_INVALID_SUBJECT},
      {"not a subject", false, false, "a..b", false, false, ZOXQM_INVALID_SUBJECT},
      {"bad queue", false, false, "a.b", true, false, ZOXQM_INVALID_QUEUE},
      {"bad transport", false, false, "a.b", false, true, ZOXQM_INVALID_TRANSPORT},
      {"_QMX is no reserved element", false, false, "_QMX.y", false, false, ZOXQM_OK},
      {"200 bytes of wire form", false, false, at200.c_str(), false, false, ZOXQM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zoxqmcmEvent ev = 0;
    const zoxqm_status s =
        zoxqmcmEvent_CreateListener(c.nullOut ? nullptr : &ev, c.badQueue ? 999999 : queue_,
                                    c.nullCallback ? nullptr : Deliveries::OnMessage,
                                    c.badTransport ? 999999 : cm_.id, c.subject, &d);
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
    const char* advisory;       // "CERTIFIED", "UNAVAILABLE" or ""
    zoxqm_u64 nakLow, nakHigh;  // 0: no NAK
    bool immediateAck;
  } cases[] = {
      {"new record", 0, 0, 0, 1000, 5, 9, -1, 1000, 5, 4, 4, 9, "CERTIFIED", 5, 9, false},
      {"new record, nothing sent yet", 0, 0, 0, 1000, 1, 0, -1, 1000, 1, 0, 0, 0, "CERTIFIED", 0, 0,
       false},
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
       {{K::Dat, 1},
        {K::WaitDelivered, 1},
        {K::Dat, 3},
        {K::WaitNak, 1},
        {K::Dat, 2},
        {K::WaitDelivered, 3}},
       {1, 2, 3},
       {{2, 2}},
       1,
       false},
      {"3 twice",
       1,
       0,
       {{K::Dat, 1},
        {K::WaitDelivered, 1},
        {K::Dat, 3},
        {K::WaitNak, 1},
        {K::Dat, 3},
        {K::Dat, 2},
        {K::WaitDelivered, 3},
        {K::Dat, 3},
        {K::Dat, 4},
        {K::WaitDelivered, 4}},
       {1, 2, 3, 4},
       {{2, 2}},
       1,
       false},
      {"older than the registration point",
       5,
       7,
       {{K::Dat, 7},
        {K::WaitNak, 1},
        {K::Dat, 3},
        {K::WaitDelivered, 1},
        {K::Dat, 5},
        {K::Dat, 6},
        {K::WaitDelivered, 4}},
       {3, 5, 6, 7},
       {{5, 6}},
       2,
       false},
      {"DUN across a gap",
       1,
       0,
       {{K::Dat, 1},
        {K::WaitDelivered, 1},
        {K::Dat, 4},
        {K::WaitNak, 1},
        {K::Dun, 2, 3},
        {K::WaitDelivered, 2}},
       {1, 4},
       {{2, 3}},
       0,
       true},
      {"RAK above the last taken",
       1,
       0,
       {{K::Dat, 1},
        {K::WaitDelivered, 1},
        {K::Rak, 3},
        {K::WaitNak, 1},
        {K::Dat, 2},
        {K::Dat, 3},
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

// Above 4 MiB the green room takes only a newer message, in the newest's
// place, and refuses a lower one; the gap is still filled afterwards.
TEST_F(CmListenerTest, GreenRoomBound) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.big");
  Deliveries d;
  listen("big.x", &d);
  ASSERT_QM_OK(pub.sendData("big.x", 1));
  ASSERT_TRUE(d.waitFor(1));
  ScriptedPublisher::Data big;
  big.payloadBytes = 1100 * 1024;
  for (zoxqm_u64 n : {3, 4, 5, 6}) ASSERT_QM_OK(pub.sendData("big.x", n, big));
  ASSERT_TRUE(WaitFor([&] { return pubView("big.x", pub.name()).greenRoom.size() == 4; }));
  ASSERT_QM_OK(pub.sendData("big.x", 8, big));  // replaces 6
  ASSERT_QM_OK(pub.sendData("big.x", 7, big));  // refused: not above 8
  ASSERT_QM_OK(pub.sendData("big.x", 2));
  ASSERT_TRUE(d.waitFor(5));
  PubView v = pubView("big.x", pub.name());
  EXPECT_EQ(v.greenRoom, (std::vector<zoxqm_u64>{8}));
  EXPECT_EQ(v.greenRoomSize, v.greenRoomSum);
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 3, 4, 5}));
  // 6 and 7 are asked for again and come.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : pub.peer().received())
      if (r.code == "NAK" && r.seql == 6 && r.seqh == 7) return true;
    return false;
  }));
  ASSERT_QM_OK(pub.sendData("big.x", 6));
  ASSERT_QM_OK(pub.sendData("big.x", 7));
  ASSERT_TRUE(d.waitFor(8));
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pubView("big.x", pub.name()).greenRoomSize, 0u);
}

// A long gap filled at once drains in batches: a timer on the listener's
// queue runs in between, and every number comes once, in order.
TEST_F(CmListenerTest, DrainInterleavesWithOtherEvents) {
  const zoxqm_u64 gap = kInstrumented ? 2000 : 10000;
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.drain");
  Deliveries d;
  listen("drain.x", &d);
  ASSERT_QM_OK(pub.sendData("drain.x", 1));
  ASSERT_TRUE(d.waitFor(1));
  for (zoxqm_u64 n = 3; n < gap + 3; ++n) ASSERT_QM_OK(pub.sendData("drain.x", n));
  ASSERT_TRUE(WaitFor([&] { return pubView("drain.x", pub.name()).greenRoom.size() == gap; }, 60));
  EXPECT_EQ(pub.peer().count("NAK"), 1u);
  struct Ticks {
    Deliveries* d;
    std::atomic<size_t> during{0};
    size_t total;
    std::atomic<bool> stopped{false};
  } ticks{&d, {0}, static_cast<size_t>(gap + 2)};
  // A tick may be running on the dispatcher when the timer is destroyed:
  // the ticks and the deliveries outlive it (its completion says when),
  // also when an assertion ends the test early.
  struct StopTimer {
    zoxqmEvent timer;
    Ticks* t;
    ~StopTimer() {
      if (timer == 0) return;
      (void)zoxqmEvent_DestroyEx(
          timer, [](zoxqmEvent, void* c) { static_cast<Ticks*>(c)->stopped = true; });
      (void)WaitFor([this] { return t->stopped.load(); });
    }
  } stop{0, &ticks};
  zoxqmEvent& timer = stop.timer;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(
      &timer, queue_,
      [](zoxqmEvent, zoxqmMsg, void* c) {
        auto* t = static_cast<Ticks*>(c);
        const size_t n = t->d->size();
        if (n > 2 && n < t->total) ++t->during;
      },
      0.0, &ticks));
  ASSERT_QM_OK(pub.sendData("drain.x", 2));
  ASSERT_TRUE(d.waitFor(gap + 2, 120));
  EXPECT_GT(ticks.during.load(), 0u);
  const std::vector<zoxqm_u64> got = d.numbers();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1);
}

TEST_F(CmListenerTest, UnansweredRegistrationGivesUpAfterFiveTries) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.silent");
  pub.stayQuiet();
  Deliveries d;
  listen("silent.x", &d);
  ASSERT_QM_OK(pub.sendData("silent.x", 1));
  const std::string noResponse = advisory("WARN", "REGISTRATION", "NO_RESPONSE", "silent.x");
  ASSERT_TRUE(adv_.waitFor(noResponse, 5, 60));
  ASSERT_TRUE(WaitFor([&] { return !pubView("silent.x", pub.name()).exists; }));
  EXPECT_EQ(pub.peer().count("RRQ"), 5u);
  EXPECT_EQ(adv_.count(noResponse), 5u);
  EXPECT_EQ(d.size(), 0u);
  // The requests came a registration time-out apart. Their arrival times
  // carry the delivery's delay: one request late at the peer makes its
  // gap to the next look short, so each gap is held to half a time-out
  // and the four together to four.
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& r : pub.peer().received())
    if (r.code == "RRQ") at.push_back(r.at);
  ASSERT_EQ(at.size(), 5u);
  const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(seconds(at[i] - at[i - 1]), 30 * kScale * 0.5);
  EXPECT_GE(seconds(at.back() - at.front()), 4 * 30 * kScale * 0.9);

  // A record that holds a number keeps it and waits in cpsRestored.
  ASSERT_QM_OK(pub.sendControl("RAK", "silent.x", {}, cmInbox()));
  ASSERT_TRUE(pub.peer().waitForCount("RRQ", 6));
  ASSERT_TRUE(withPub("silent.x", pub.name(), [](_zoxqmcmPub p) { p->seqno = 7; }));
  ASSERT_TRUE(adv_.waitFor(noResponse, 10, 60));
  ASSERT_TRUE(waitState("silent.x", pub.name(), cpsRestored));
  EXPECT_EQ(pubView("silent.x", pub.name()).seqno, 7u);
}

TEST_F(CmListenerTest, CancelsRefusalsAndUnknownSubjects) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.cancel");
  Deliveries d;
  listen("can.x", &d);
  ASSERT_QM_OK(pub.sendData("can.x", 1));
  ASSERT_QM_OK(pub.sendData("can.x", 2));
  ASSERT_TRUE(d.waitFor(2));
  const std::string notCertified = advisory("WARN", "REGISTRATION", "NOT_CERTIFIED", "can.x");

  // Allowed again: registers from 0, so 1 comes again.
  ASSERT_QM_OK(pub.sendControl("CAN", "can.x", {{"cmalwd", 1}}));
  ASSERT_TRUE(adv_.waitFor(notCertified, 1));
  ASSERT_TRUE(pub.peer().waitForCount("RRQ", 2));
  ASSERT_TRUE(waitState("can.x", pub.name(), cpsInSync));
  ASSERT_QM_OK(pub.sendData("can.x", 1));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 1}));

  // Refused: the record goes and the publisher's data comes uncertified.
  ASSERT_QM_OK(pub.sendControl("CAN", "can.x", {{"cmalwd", 0}}));
  ASSERT_TRUE(adv_.waitFor(notCertified, 2));
  ASSERT_TRUE(WaitFor([&] { return !pubView("can.x", pub.name()).exists; }));
  ASSERT_QM_OK(pub.sendData("can.x", 2));
  ASSERT_TRUE(d.waitFor(4));
  EXPECT_EQ(d.all()[3].seqStatus, ZOXQM_NOT_FOUND);
  EXPECT_EQ(pub.peer().count("RRQ"), 2u);

  // The invitation lifts the refusal.
  ASSERT_QM_OK(pub.sendControl("INV", ""));
  ASSERT_TRUE(WaitFor([&] {
    Locked cm(cm_.id);
    return _zoxqmcmPeer_FindByName(cm.get(), pub.name().c_str()) == nullptr;
  }));
  ScriptedPublisher::Accept again;
  again.seql = 3;
  pub.setAccept(again);
  ASSERT_QM_OK(pub.sendData("can.x", 3));
  ASSERT_TRUE(d.waitFor(5));
  EXPECT_EQ(d.all()[4].seqStatus, ZOXQM_OK);
  // The scripted publisher counts a request after answering it.
  ASSERT_TRUE(pub.peer().waitForCount("RRQ", 3));
  EXPECT_EQ(pub.peer().count("RRQ"), 3u);

  // The subject unknown to the publisher: the record goes, with the
  // advisory only when no request was pending.
  ASSERT_QM_OK(pub.sendControl("SUN", "can.x"));
  ASSERT_TRUE(adv_.waitFor(notCertified, 3));
  ASSERT_TRUE(WaitFor([&] { return !pubView("can.x", pub.name()).exists; }));
  pub.stayQuiet();
  ASSERT_QM_OK(pub.sendData("can.x", 4));
  ASSERT_TRUE(pub.peer().waitForCount("RRQ", 4));
  ASSERT_QM_OK(pub.sendControl("SUN", "can.x"));
  ASSERT_TRUE(WaitFor([&] { return !pubView("can.x", pub.name()).exists; }));
  EXPECT_EQ(adv_.count(notCertified), 3u);
}

TEST_F(CmListenerTest, ExplicitConfirmation) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.confirm");
  Deliveries d;
  d.keep = true;
  zoxqmcmEvent ev = listen("conf.x", &d);
  ASSERT_QM_OK(zoxqmcmEvent_SetExplicitConfirm(ev));
  for (zoxqm_u64 n : {1, 2, 3}) ASSERT_QM_OK(pub.sendData("conf.x", n));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(pub.peer().count("ACK"), 0u);
  ASSERT_QM_OK(zoxqmcmEvent_ConfirmMsg(ev, d.kept(2)));
  // Twice before the lower ones: the number is in the ack map.
  EXPECT_QM_STATUS(zoxqmcmEvent_ConfirmMsg(ev, d.kept(2)), ZOXQM_NOT_PERMITTED);
  ASSERT_QM_OK(zoxqmcmEvent_ConfirmMsg(ev, d.kept(1)));
  EXPECT_EQ(pub.peer().count("ACK"), 0u);
  ASSERT_QM_OK(zoxqmcmEvent_ConfirmMsg(ev, d.kept(0)));
  ASSERT_TRUE(pub.peer().waitForCount("ACK", 1));
  // Twice after the acknowledgement: at or below the confirmed number.
  EXPECT_QM_STATUS(zoxqmcmEvent_ConfirmMsg(ev, d.kept(0)), ZOXQM_NOT_PERMITTED);
  // One acknowledgement covers all three; then the idle timer stops.
  ASSERT_TRUE(WaitFor([&] { return !pubView("conf.x", pub.name()).ackTimer; }));
  size_t acks = 0;
  for (const auto& r : pub.peer().received()) {
    if (r.code != "ACK") continue;
    ++acks;
    EXPECT_EQ(r.seql, 3u);
  }
  EXPECT_EQ(acks, 1u);
  // Not certified, or not a message.
  zoxqmMsg plain = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain));
  EXPECT_QM_STATUS(zoxqmcmEvent_ConfirmMsg(ev, plain), ZOXQM_INVALID_MSG);
  zoxqmMsg_Destroy(plain);
  EXPECT_QM_STATUS(zoxqmcmEvent_ConfirmMsg(999999, d.kept(0)), ZOXQM_INVALID_EVENT);
}

class CmListenerSlowAckTest : public ListenerFixture {
 protected:
  CmListenerSlowAckTest() { scale_ = 100; }  // acknowledgements every 25 s
};

// A destroy that cancels sends the due acknowledgement before RDS.
TEST_F(CmListenerSlowAckTest, DestroySendsTheDueAckFirst) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.dueack");
  Deliveries d;
  zoxqmcmEvent ev = listen("due.x", &d);
  ASSERT_QM_OK(pub.sendData("due.x", 1));
  ASSERT_TRUE(d.waitFor(1));
  ASSERT_TRUE(WaitFor([&] { return pubView("due.x", pub.name()).ackTimer; }));
  EXPECT_EQ(pub.peer().count("ACK"), 0u);
  ASSERT_QM_OK(unlisten(ev, true));
  ASSERT_TRUE(pub.peer().waitForCount("RDS", 1));
  const auto got = pub.peer().received();
  std::vector<std::string> codes;
  for (const auto& r : got)
    if (r.code == "ACK" || r.code == "RDS") codes.push_back(r.code + std::to_string(r.seql));
  EXPECT_EQ(codes, (std::vector<std::string>{"ACK1", "RDS0"}));
}

// A fast stream is confirmed by runs of 1024 as well as by the timer: the
// publisher does not hold a whole tick's worth. What follows the last full
// run waits for the tick (or, here, the destroy).
TEST_F(CmListenerSlowAckTest, LongRunsAreConfirmedWithoutWaitingForTheTick) {
  constexpr zoxqm_u64 kRun = 1024;
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.runs");
  Deliveries d;
  zoxqmcmEvent ev = listen("runs.x", &d);
  for (zoxqm_u64 n = 1; n <= 2 * kRun + 10; ++n) ASSERT_QM_OK(pub.sendData("runs.x", n));
  ASSERT_TRUE(d.waitFor(2 * kRun + 10));
  ASSERT_TRUE(WaitFor([&] { return pubView("runs.x", pub.name()).ackSeqno == 2 * kRun + 10; }));
  ASSERT_TRUE(pub.peer().waitForCount("ACK", 2));
  auto acks = [&] {
    std::vector<zoxqm_u64> out;
    for (const auto& r : pub.peer().received())
      if (r.code == "ACK") out.push_back(r.seql);
    return out;
  };
  EXPECT_EQ(acks(), (std::vector<zoxqm_u64>{kRun, 2 * kRun}));
  ASSERT_QM_OK(unlisten(ev, true));
  ASSERT_TRUE(pub.peer().waitForCount("RDS", 1));
  EXPECT_EQ(acks(), (std::vector<zoxqm_u64>{kRun, 2 * kRun, 2 * kRun + 10}));
}

TEST_F(CmListenerTest, DestroyWithAndWithoutCancelling) {
  ScriptedPublisher one(ZOXQM_PROCESS_TRANSPORT, "pub.d1"), two(ZOXQM_PROCESS_TRANSPORT, "pub.d2");
  Deliveries d;
  zoxqmcmEvent ev = listen("dk.x", &d);
  for (zoxqm_u64 n : {1, 2, 3}) ASSERT_QM_OK(one.sendData("dk.x", n));
  ASSERT_QM_OK(two.sendData("dk.x", 1));
  ASSERT_TRUE(d.waitFor(4));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : one.peer().received())
      if (r.code == "ACK" && r.seql == 3) return true;
    return false;
  }));
  // Kept: a placeholder holds the positions, and a new listener resumes.
  ASSERT_QM_OK(unlisten(ev, false));
  EXPECT_EQ(subscriptions(), 1u);
  EXPECT_EQ(one.peer().count("RDS"), 0u);
  ScriptedPublisher::Accept resume;
  resume.seql = 3;
  resume.resum = 1;
  one.setAccept(resume);
  Deliveries again;
  ev = listen("dk.x", &again);
  ASSERT_TRUE(one.peer().waitForCount("RRQ", 2));
  ASSERT_TRUE(two.peer().waitForCount("RRQ", 2));
  ASSERT_TRUE(waitState("dk.x", one.name(), cpsInSync));
  EXPECT_EQ(pubView("dk.x", one.name()).seqno, 3u);
  ASSERT_QM_OK(one.sendData("dk.x", 3));  // seen before: dropped
  ASSERT_QM_OK(one.sendData("dk.x", 4));
  ASSERT_TRUE(again.waitFor(1));
  EXPECT_EQ(again.numbers(), (std::vector<zoxqm_u64>{4}));
  // Cancelled: every publisher hears RDS; the handle is gone.
  ASSERT_QM_OK(unlisten(ev, true));
  ASSERT_TRUE(one.peer().waitForCount("RDS", 1));
  ASSERT_TRUE(two.peer().waitForCount("RDS", 1));
  EXPECT_EQ(subscriptions(), 0u);
  EXPECT_QM_STATUS(zoxqmcmEvent_DestroyEx(ev, ZOXQM_TRUE, nullptr), ZOXQM_INVALID_ARG);

  // After its transport went nothing is left to cancel.
  cmtest::CmTransport other;
  ASSERT_QM_OK(other.create(ZOXQM_PROCESS_TRANSPORT, "sub.other"));
  zoxqmcmEvent orphan = 0;
  ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&orphan, queue_, Deliveries::OnMessage, other.id,
                                           "orphan.x", &d));
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(other.id));
  other.id = 0;
  EXPECT_QM_STATUS(zoxqmcmEvent_DestroyEx(orphan, ZOXQM_TRUE, nullptr), ZOXQM_NOT_PERMITTED);
}

TEST_F(CmListenerTest, WildcardListenerWithChildren) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.wild");
  Deliveries d;
  zoxqmcmEvent ev = listen("wc.*", &d);
  for (const char* s : {"wc.a", "wc.b", "wc.c"}) ASSERT_QM_OK(pub.sendData(s, 1));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(subscriptions(), 4u);
  std::set<std::string> subjects;
  for (const auto& dl : d.all()) subjects.insert(dl.subject);
  EXPECT_EQ(subjects, (std::set<std::string>{"wc.a", "wc.b", "wc.c"}));
  // Kept in three placeholders, which the next wildcard listener adopts.
  ASSERT_QM_OK(unlisten(ev, false));
  EXPECT_EQ(subscriptions(), 3u);
  ev = listen("wc.*", &d);
  EXPECT_EQ(subscriptions(), 4u);
  ASSERT_TRUE(pub.peer().waitForCount("RRQ", 6));
  for (const char* s : {"wc.a", "wc.b", "wc.c"}) ASSERT_TRUE(waitState(s, pub.name(), cpsInSync));
  ASSERT_QM_OK(pub.sendData("wc.b", 2));
  ASSERT_TRUE(d.waitFor(4));
  EXPECT_EQ(d.all()[3].subject, "wc.b");
  ASSERT_QM_OK(unlisten(ev, true));
  ASSERT_TRUE(pub.peer().waitForCount("RDS", 3));
  EXPECT_EQ(subscriptions(), 0u);
}

// The completion of a listener's destroy waits for a callback running on
// another thread.
TEST_F(CmListenerTest, DestroyWithCompletionWhileCallbackRuns) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.busy");
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> returned{false};
  } gate;
  static std::atomic<int> completions{0};
  static std::atomic<bool> completedAfterReturn{false};
  static Gate* g = nullptr;
  g = &gate;
  completions = 0;
  zoxqmcmEvent ev = 0;
  ASSERT_QM_OK(zoxqmcmEvent_CreateListener(
      &ev, queue_,
      [](zoxqmcmEvent, zoxqmMsg, void* c) {
        auto* gt = static_cast<Gate*>(c);
        std::unique_lock<std::mutex> l(gt->mu);
        gt->entered = true;
        gt->cv.notify_all();
        gt->cv.wait(l, [&] { return gt->release; });
        gt->returned = true;
      },
      cm_.id, "busy.x", &gate));
  ASSERT_QM_OK(pub.sendData("busy.x", 1));
  {
    std::unique_lock<std::mutex> l(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.entered; }));
  }
  ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(ev, ZOXQM_FALSE, [](zoxqmEvent, void* closure) {
    // The listener's closure: what its owner frees here.
    completedAfterReturn = closure == g && g->returned.load();
    ++completions;
  }));
  EXPECT_EQ(completions.load(), 0);
  {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.release = true;
  }
  gate.cv.notify_all();
  ASSERT_TRUE(WaitFor([] { return completions.load() == 1; }));
  EXPECT_TRUE(completedAfterReturn.load());
}

TEST_F(CmListenerTest, SilentPublishersAreDiscarded) {
  EXPECT_QM_STATUS(zoxqmcmTransport_SetPublisherInactivityDiscardInterval(cm_.id, -1),
                   ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmcmTransport_SetPublisherInactivityDiscardInterval(999999, 2),
                   ZOXQM_INVALID_TRANSPORT);
  ScriptedPublisher quiet(ZOXQM_PROCESS_TRANSPORT, "pub.quiet"),
      live(ZOXQM_PROCESS_TRANSPORT, "pub.live");
  Deliveries d;
  listen("ia.x", &d);
  ASSERT_QM_OK(quiet.sendData("ia.x", 1));
  ASSERT_QM_OK(live.sendData("ia.x", 1));
  ASSERT_TRUE(d.waitFor(2));
  ASSERT_QM_OK(zoxqmcmTransport_SetPublisherInactivityDiscardInterval(cm_.id, 2));
  zoxqm_u64 n = 2;
  ASSERT_TRUE(WaitFor(
      [&] {
        const size_t before = d.size();
        EXPECT_QM_OK(live.sendData("ia.x", n++));
        EXPECT_TRUE(d.waitFor(before + 1));
        return !pubView("ia.x", quiet.name()).exists;
      },
      30));
  EXPECT_TRUE(pubView("ia.x", live.name()).exists);
  ASSERT_QM_OK(zoxqmcmTransport_SetPublisherInactivityDiscardInterval(cm_.id, 0));
}

// A DUN from another inbox than the publisher's moves the publisher (and
// registers again) but skips nothing.
TEST_F(CmListenerTest, ForgedUnavailableSkipsNothing) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.real");
  qmtest::CmPeer forger(ZOXQM_PROCESS_TRANSPORT, "pub.forger");
  Deliveries d;
  listen("forge.x", &d);
  ASSERT_QM_OK(pub.sendData("forge.x", 1));
  ASSERT_TRUE(d.waitFor(1));
  ASSERT_QM_OK(pub.sendData("forge.x", 3));
  ASSERT_TRUE(pub.peer().waitForCount("NAK", 1));
  ScriptedPublisher::Accept accept;
  accept.seqh = 3;
  pub.setAccept(accept);
  ASSERT_QM_OK(pub.sendControl("DUN", "forge.x", {{"seql", 2}, {"seqh", 3}}, "", forger.inbox()));
  ASSERT_TRUE(forger.waitForCount("RRQ", 1));  // the move's re-registration
  ASSERT_QM_OK(pub.sendData("forge.x", 2));    // the publisher moves back
  // The real publisher's accept asks for what the move dropped.
  const auto askedFor3 = [&] {
    for (const auto& r : pub.peer().received())
      if (r.code == "NAK" && r.seql <= 3 && r.seqh >= 3 && r.seql > 2) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(askedFor3));
  ASSERT_QM_OK(pub.sendData("forge.x", 3));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 3}));
  EXPECT_EQ(adv_.count(advisory("ERROR", "DELIVERY", "UNAVAILABLE", "forge.x")), 0u);
}

// The data path tells a publisher at its address by comparing "cmret" in
// wire form with the peer's inbox as text: an address that differs only
// by a character or a token more or less, or that the known one is a
// prefix of, is a move (registration there), and the publisher's next
// message from its own inbox moves it back (registration again).
TEST_F(CmListenerTest, NearlyTheSameReturnSubjectIsAMove) {
  const struct {
    const char* what;
    std::string (*address)(const std::string& inbox);
  } cases[] = {
      {"a character more", [](const std::string& in) { return in + "x"; }},
      {"a token more", [](const std::string& in) { return in + ".x"; }},
      {"a character less",
       [](const std::string& in) {
         std::string out = in;
         out.erase(out.rfind('.') - 1, 1);  // the last but one token ends a character sooner
         return out;
       }},
      {"the last token less", [](const std::string& in) { return in.substr(0, in.rfind('.')); }},
      {"the dot a character",
       [](const std::string& in) {
         std::string out = in;
         out[out.rfind('.')] = '_';
         return out;
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "near.x" + std::to_string(++round);
    ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.near" + std::to_string(round));
    const std::string elsewhere = c.address(pub.inbox());
    ASSERT_NE(elsewhere, pub.inbox());
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, elsewhere.c_str()), 0) << elsewhere;
    Deliveries d;
    listen(subject.c_str(), &d);
    ASSERT_QM_OK(pub.sendData(subject, 1));
    ASSERT_TRUE(d.waitFor(1));
    ASSERT_TRUE(pub.peer().waitForCount("RRQ", 1));
    zoxqmMsg moved = qmtest::cmwire::BuildData(pub.name(), elsewhere, subject, subject, 2,
                                               ScriptedPublisher::Data{});
    ASSERT_NE(moved, nullptr);
    ASSERT_QM_OK(pub.peer().send(moved));
    ASSERT_QM_OK(pub.sendData(subject, 2));  // from its own inbox again
    ASSERT_TRUE(pub.peer().waitForCount("RRQ", 2));
    ASSERT_TRUE(d.waitFor(2));
    EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2}));
  }
}

// A publisher known at its inbox still has every message's "cmret" read
// in full: one that is no subject, or none at all, makes that message a
// plain one, which neither takes the publisher's next number nor stops the
// certified message of that number from being delivered after it.
TEST_F(CmListenerTest, KnownPublishersGarbledReturnSubjectIsUncertified) {
  const struct {
    const char* what;
    bool withReturn, returnAsString;
  } cases[] = {
      {"the inbox as a STRING", true, true},
      {"no cmret", false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "garbled.x" + std::to_string(++round);
    ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.garbled" + std::to_string(round));
    Deliveries d;
    listen(subject.c_str(), &d);
    ASSERT_QM_OK(pub.sendData(subject, 1));
    ASSERT_TRUE(d.waitFor(1));
    ASSERT_TRUE(pub.peer().waitForCount("RRQ", 1));
    // Several, so that the envelope's kept form has seen the good one.
    ASSERT_QM_OK(pub.sendData(subject, 2));
    ASSERT_TRUE(d.waitFor(2));
    ScriptedPublisher::Data bad;
    bad.withReturn = c.withReturn;
    bad.returnAsString = c.returnAsString;
    ASSERT_QM_OK(pub.sendData(subject, 3, bad));
    ASSERT_TRUE(d.waitFor(3));
    ASSERT_QM_OK(pub.sendData(subject, 3));
    ASSERT_TRUE(d.waitFor(4));
    EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 3, 3}));
    EXPECT_EQ(pub.peer().count("RRQ"), 1u);  // no move
  }
}

// "dqsn" numbers every data message once, across listener queues that
// four threads dispatch.
TEST_F(CmListenerTest, DqsnIsUniqueAcrossQueues) {
  const int perQueue = kInstrumented ? 50 : 300;
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.dqsn");
  struct Side {
    zoxqmQueue q = 0;
    zoxqmDispatcher disp = 0;
    zoxqmcmEvent ev = 0;
    Deliveries d;
  } sides[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_QM_OK(zoxqmQueue_Create(&sides[i].q));
    ASSERT_QM_OK(zoxqmDispatcher_Create(&sides[i].disp, sides[i].q));
    const std::string subject = "dq." + std::to_string(i);
    ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&sides[i].ev, sides[i].q, Deliveries::OnMessage,
                                             cm_.id, subject.c_str(), &sides[i].d));
  }
  for (int n = 1; n <= perQueue; ++n)
    for (int i = 0; i < 4; ++i) ASSERT_QM_OK(pub.sendData("dq." + std::to_string(i), n));
  std::set<zoxqm_u32> seen;
  size_t total = 0;
  for (auto& s : sides) {
    ASSERT_TRUE(s.d.waitFor(static_cast<size_t>(perQueue), 60));
    for (const auto& dl : s.d.all()) {
      seen.insert(dl.dqsn);
      ++total;
    }
  }
  EXPECT_EQ(seen.size(), total);
  for (auto& s : sides) {
    zoxqmcmEvent_DestroyEx(s.ev, ZOXQM_FALSE, nullptr);
    zoxqmDispatcher_Destroy(s.disp);
    zoxqmQueue_Destroy(s.q);
  }
}

// The number a message gets is there for whoever reads its envelope, in
// the callback or later from a message kept: for one delivered at once,
// and for one that waited in the green room and was numbered again as it
// left (1, 3, 2: delivered 1, 2, 3, numbered in that order). A kept
// message forwarded on sends no number of this process along.
TEST_F(CmListenerTest, EachDeliveredMessageCarriesItsNumberForLaterReaders) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.numbered");
  Deliveries d;
  d.keep = true;
  listen("numbered.x", &d);
  ASSERT_QM_OK(pub.sendData("numbered.x", 1));
  ASSERT_TRUE(d.waitFor(1));
  ASSERT_QM_OK(pub.sendData("numbered.x", 3));
  ASSERT_TRUE(pub.peer().waitForCount("NAK", 1));
  ASSERT_QM_OK(pub.sendData("numbered.x", 2));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 3}));
  const auto all = d.all();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "message " << all[i].seqno);
    zoxqmMsgField f;
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(d.kept(i), "dqsn", &f));
    EXPECT_EQ(f.type, ZOXQMMSG_TYPE_U32);
    EXPECT_EQ(f.data.u32, all[i].dqsn) << "the number read in the callback, read again later";
    if (i > 0) {
      EXPECT_GT(all[i].dqsn, all[i - 1].dqsn) << "numbered in the order delivered";
    }
  }

  // What a plain listener finds in the envelope of the message forwarded.
  struct Forwarded {
    std::atomic<int> got{0};
    std::atomic<bool> numbered{false};
    static void OnMessage(zoxqmEvent, zoxqmMsg m, void* c) {
      auto* self = static_cast<Forwarded*>(c);
      zoxqmMsgField f;
      self->numbered = _zoxqmMsg_GetEnvelopeField(m, "dqsn", &f) == ZOXQM_OK;
      self->got.fetch_add(1);
    }
  } fwd;
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, queue_, Forwarded::OnMessage, ZOXQM_PROCESS_TRANSPORT,
                                         "numbered.copy", &fwd));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(d.kept(2), "numbered.copy"));
  ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, d.kept(2)));
  ASSERT_TRUE(WaitFor([&] { return fwd.got.load() >= 1; }, 20));
  EXPECT_FALSE(fwd.numbered.load()) << "an envelope field of this process stays here";
  zoxqmEvent_Destroy(ev);
}

// What the receiver writes in the envelope replaces what arrives there: a
// "dqsn" a message comes with (an application forwarding a delivered
// message, or a forgery) gives way to this process's number, and the
// sender's own time limit ("uttl") is gone, beside or without the other.
TEST_F(CmListenerTest, TheReceiversEnvelopeFieldsReplaceArrivingOnes) {
  constexpr zoxqm_u32 kArriving = 0xFFFFFFF0u;
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.stamp");
  Deliveries d;
  d.keep = true;
  listen("stamp.x", &d);
  const struct {
    const char* what;
    bool withDqsn, withLimit;
  } cases[] = {
      {"neither", false, false},
      {"dqsn", true, false},
      {"uttl", false, true},
      {"both", true, true},
  };
  zoxqm_u64 n = 0;
  for (const auto& c : cases) {
    zoxqmMsg m = pub.data("stamp.x", ++n);
    zoxqmMsgField f{};
    f.name = "dqsn";
    f.type = ZOXQMMSG_TYPE_U32;
    f.size = 4;
    f.count = 1;
    f.data.u32 = kArriving;
    if (c.withDqsn) ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
    if (c.withLimit) ASSERT_QM_OK(zoxqmMsg_SetCMTimeLimit(m, 5000));
    _zoxqmMsg_ClearEnvelopeCheck(m);  // the fields go out as they are, as the builder's do
    ASSERT_QM_OK(pub.peer().send(m));
  }
  ASSERT_TRUE(d.waitFor(std::size(cases)));
  const auto all = d.all();
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{1, 2, 3, 4}));
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(all[i].sender, "pub.stamp") << "delivered as certified";
    EXPECT_NE(all[i].dqsn, kArriving);
    if (i > 0) {
      EXPECT_GT(all[i].dqsn, all[i - 1].dqsn) << "numbered in the order taken";
    }
    zoxqm_f64 limit = -1;
    ASSERT_QM_OK(zoxqmMsg_GetCMTimeLimit(d.kept(i), &limit));
    EXPECT_EQ(limit, 0) << "what is left (\"cmttl\"), not the sender's own limit";
  }
}

// Data messages that miss or garble their certified fields are delivered
// as plain messages and make no publisher record.
TEST_F(CmListenerTest, IncompleteDataIsUncertified) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.plain");
  const struct {
    const char* what;
    bool withSeql, withName, withReturn, seqlAsString;
    zoxqm_status seqStatus;
    const char* name = "";  // "cmnam" other than the publisher's
  } cases[] = {
      {"no seql", false, true, true, false, ZOXQM_NOT_FOUND},
      {"no cmnam", true, false, true, false, ZOXQM_OK},
      {"no cmret", true, true, false, false, ZOXQM_OK},
      {"seql as STRING", true, true, true, true, ZOXQM_CONVERSION_FAILED},
      // Names no transport could have, never heard before.
      {"cmnam with a wildcard", true, true, true, false, ZOXQM_OK, "pub.*"},
      {"cmnam with a reserved prefix", true, true, true, false, ZOXQM_OK, "_INBOX.pub"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "plain." + std::to_string(row++);
    Deliveries d;
    listen(subject.c_str(), &d);
    ScriptedPublisher::Data data;
    data.withSeql = c.withSeql;
    data.withName = c.withName;
    data.withReturn = c.withReturn;
    data.seqlAsString = c.seqlAsString;
    data.name = c.name;
    ASSERT_QM_OK(pub.sendData(subject, 5, data));
    ASSERT_TRUE(d.waitFor(1));
    EXPECT_EQ(d.all()[0].seqStatus, c.seqStatus);
    EXPECT_EQ(d.all()[0].subject, subject);
    EXPECT_FALSE(pubView(subject.c_str(), pub.name()).exists);
    if (*c.name != '\0') {
      EXPECT_FALSE(pubView(subject.c_str(), c.name).exists);
    }
  }
  EXPECT_EQ(pub.peer().count("RRQ"), 0u);
}

// What a queue member's data path hands its queue layer with a message it
// does not certify: the message's number beside it (nothing put on the
// message), and the task's fields as its walk found them only while the
// message is unchanged since (a point-to-point copy's send subject is
// rewritten to the one in "cmssub": the walk's fields are stale then).
struct QueueHanded {
  bool fields = false, numbered = false, deferred = false, seqh = false, cmssub = false;
  zoxqm_u32 dqsn = 0;
  std::string subject;
};
std::mutex gHandedMu;
std::vector<QueueHanded> gHanded;

zoxqm_status recordHanded(__zoxqmcmTransport*, __zoxqmcmPub* pub, zoxqmMsg msg,
                          const _zoxqmcmQRead* read) {
  QueueHanded h;
  if (pub != nullptr || read == nullptr) return ZOXQM_OK;
  h.fields = read->fields != nullptr;
  h.numbered = read->numbered != ZOXQM_FALSE;
  h.dqsn = read->dqsn;
  h.deferred = msg->env_deferred != 0;
  if (h.fields) {
    h.seqh = read->fields[ZOXQMCM_QF_SEQH].name != nullptr &&
             read->fields[ZOXQMCM_QF_SEQH].data.u64 == 77;
    h.cmssub = read->fields[ZOXQMCM_QF_CMSSUB].name != nullptr;
  }
  const char* to = nullptr;
  if (zoxqmMsg_GetSendSubject(msg, &to) == ZOXQM_OK && to != nullptr) h.subject = to;
  std::lock_guard<std::mutex> g(gHandedMu);
  gHanded.push_back(h);
  return ZOXQM_OK;
}

TEST_F(CmListenerTest, AQueueMemberHandsUncertifiedMessagesOnWithTheirRead) {
  Deliveries d;
  listen("dq.x", &d);
  {
    Locked cm(cm_.id);
    cm->flags |= ZOXQMCM_FLAG_QUEUE;
    cm->qDelivery = recordHanded;
  }
  const auto sent = [] {
    std::lock_guard<std::mutex> g(gHandedMu);
    return gHanded.size();
  };
  qmtest::CmData plain;
  plain.withSeql = false;
  zoxqmMsg m = qmtest::cmwire::BuildData("pub.q", "_INBOX.pub.q", "dq.x", "dq.x", 5, plain);
  zoxqmMsgField seqh{};
  seqh.name = "seqh";
  seqh.type = ZOXQMMSG_TYPE_U64;
  seqh.count = 1;
  seqh.size = 8;
  seqh.data.u64 = 77;
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &seqh));
  _zoxqmMsg_ClearEnvelopeCheck(m);  // sent with its envelope, as a member's peer sends it
  ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
  zoxqmMsg_Destroy(m);
  ASSERT_TRUE(WaitFor([&] { return sent() == 1; }));
  qmtest::CmData p2p = plain;
  p2p.pointToPoint = true;
  m = qmtest::cmwire::BuildData("pub.q", "_INBOX.pub.q", cmInbox(), "dq.x", 6, p2p);
  ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
  zoxqmMsg_Destroy(m);
  ASSERT_TRUE(WaitFor([&] { return sent() == 2; }));
  {
    Locked cm(cm_.id);
    cm->flags &= ~ZOXQMCM_FLAG_QUEUE;
    cm->qDelivery = nullptr;
  }
  std::lock_guard<std::mutex> g(gHandedMu);
  ASSERT_EQ(gHanded.size(), 2u);
  const QueueHanded& published = gHanded[0];
  EXPECT_TRUE(published.fields);
  EXPECT_TRUE(published.seqh) << "the walk's \"seqh\"";
  EXPECT_FALSE(published.cmssub);
  const QueueHanded& copy = gHanded[1];
  EXPECT_FALSE(copy.fields) << "its envelope changed after the walk";
  EXPECT_EQ(copy.subject, "dq.x");
  for (const QueueHanded& h : gHanded) {
    EXPECT_TRUE(h.numbered);
    EXPECT_FALSE(h.deferred) << "the number is beside the message, not on it";
  }
  EXPECT_NE(published.dqsn, copy.dqsn);
  EXPECT_EQ(d.size(), 0u) << "a member's messages go to its queue layer, not the callback";
  gHanded.clear();
}

TEST_F(CmListenerTest, OutsideInputKeepsTheListenerWorking) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.odd");
  Deliveries d;
  listen("odd.x", &d);
  // Numbers above 2^32 travel as U64.
  const zoxqm_u64 big = (1ull << 32) + 5;
  ScriptedPublisher::Accept accept;
  accept.seql = big;
  pub.setAccept(accept);
  ScriptedPublisher::Data wide;
  wide.seqlAsU64 = true;
  ASSERT_QM_OK(pub.sendData("odd.x", big, wide));
  ASSERT_TRUE(d.waitFor(1));
  EXPECT_EQ(d.all()[0].seqno, big);
  // Another creation than the publisher's: dropped, and the next one comes.
  ScriptedPublisher::Data stranger;
  stranger.crt = 999;
  ASSERT_QM_OK(pub.sendData("odd.x", big + 1, stranger));
  ASSERT_QM_OK(pub.sendData("odd.x", big + 1));
  ASSERT_TRUE(d.waitFor(2));
  // A point-to-point copy whose "cmssub" is no subject: dropped.
  ScriptedPublisher::Data garbled;
  garbled.pointToPoint = true;
  garbled.cmssub = "odd.x";
  ASSERT_QM_OK(pub.sendData("odd.x", big + 2, garbled));
  // DUN below the last taken, and DUN without "seql": nothing skipped.
  ASSERT_QM_OK(pub.sendControl("DUN", "odd.x", {{"seql", 1}, {"seqh", big}}));
  ASSERT_QM_OK(pub.sendControl("DUN", "odd.x", {{"seqh", big + 5}}));
  ASSERT_QM_OK(pub.sendData("odd.x", big + 2));
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(d.numbers(), (std::vector<zoxqm_u64>{big, big + 1, big + 2}));
  EXPECT_EQ(adv_.count(advisory("ERROR", "DELIVERY", "UNAVAILABLE", "odd.x")), 0u);
  // A gap of 2^40: one NAK, one entry.
  const zoxqm_u64 far = big + (1ull << 40);
  ASSERT_QM_OK(pub.sendData("odd.x", far));
  ASSERT_TRUE(pub.peer().waitForCount("NAK", 1));
  const auto got = pub.peer().received();
  for (const auto& r : got) {
    if (r.code != "NAK") continue;
    EXPECT_EQ(r.seql, big + 3);
    EXPECT_EQ(r.seqh, far - 1);
  }
  EXPECT_EQ(pubView("odd.x", pub.name()).greenRoom, (std::vector<zoxqm_u64>{far}));
}

TEST_F(CmListenerTest, AcceptsAndPendingDataForOtherSubjects) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.pending");
  Deliveries d;
  listen("mine.x", &d);
  listen("wild.*", &d);
  ASSERT_EQ(subscriptions(), 2u);
  // An accept for a subject nobody listens to makes nothing; one under a
  // wildcard listener makes its child.
  ASSERT_QM_OK(
      pub.sendControl("RAC", "nobody.x", {{"crt", 1000}, {"inc", 1}, {"seql", 1}}, cmInbox()));
  ASSERT_QM_OK(
      pub.sendControl("RAC", "wild.y", {{"crt", 1000}, {"inc", 1}, {"seql", 1}}, cmInbox()));
  ASSERT_TRUE(WaitFor([&] { return subscriptions() == 3u; }));
  ASSERT_TRUE(waitState("wild.y", pub.name(), cpsInSync));
  // Pending data for many subjects nobody listens to: placeholders, which
  // go with their publisher records.
  const int many = kInstrumented ? 2000 : 10000;
  zoxqmMsg dap = pub.control("DAP", "", {}, cmInbox());
  for (int i = 0; i < many; ++i) {
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    const std::string s = "pending." + std::to_string(i);
    ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, s.c_str()), 0);
    ASSERT_QM_OK(zoxqmMsg_AddSubjectEx(dap, "cmsub", wire, 0));
  }
  ASSERT_QM_OK(pub.peer().send(dap));
  ASSERT_TRUE(WaitFor([&] { return subscriptions() == 3u + many; }, 60));
  EXPECT_EQ(pub.peer().count("RRQ"), 0u);  // placeholders do not register
  ASSERT_QM_OK(zoxqmcmTransport_SetPublisherInactivityDiscardInterval(cm_.id, 1));
  ASSERT_TRUE(WaitFor([&] { return subscriptions() == 2u; }, 60));
}

// Many publisher names heard once each: their records go with the
// registration give-up, and so do their peers.
TEST_F(CmListenerTest, ManyForgedPublisherNamesAreBounded) {
  const int names = kInstrumented ? 200 : 1000;
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.forge");
  pub.stayQuiet();
  Deliveries d;
  listen("forged.x", &d);
  for (int i = 0; i < names; ++i) {
    ScriptedPublisher::Data forged;
    forged.name = "forged." + std::to_string(i);
    ASSERT_QM_OK(pub.sendData("forged.x", 1, forged));
  }
  const auto records = [&] {
    Locked cm(cm_.id);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    (void)_zoxqmSubject_InitFromString(wire, sizeof wire, "forged.x");
    _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm.get(), wire);
    return sub != nullptr ? sub->cpSet.size() : 0u;
  };
  ASSERT_TRUE(WaitFor([&] { return records() == static_cast<size_t>(names); }, 60));
  ASSERT_TRUE(WaitFor([&] { return records() == 0u; }, 120));
  EXPECT_EQ(pub.peer().count("RRQ"), 5u * names);
  Locked cm(cm_.id);
  EXPECT_EQ(_zoxqmcmPeer_FindByName(cm.get(), "forged.0"), nullptr);
  EXPECT_EQ(d.size(), 0u);
}

}  // namespace
