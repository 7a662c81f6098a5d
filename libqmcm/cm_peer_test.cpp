// ctest-labels: unit concurrency
// ctest-timeout: 300
//
// Peers in one process over the process transport, against a scripted
// peer: addresses heard and moves, searches, goodbyes, refusals that
// outlive their users, name collisions, and announcements that are outside
// input (broken, hostile or in bulk).
#include "libqmcm/cm_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cm_peer.hpp"
#include "libqm/subject/subject.h"
#include "libqmcm/cm_testkit.hpp"

namespace {

using cmtest::AdvisoryLog;
using cmtest::CmTransport;
using cmtest::Locked;
using cmtest::OpenLibrary;
using qmtest::CmPeer;

class CmPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.opened);
    ASSERT_TRUE(adv_.ok());
    ASSERT_QM_OK(cm_.create(ZOXQM_PROCESS_TRANSPORT, "sub.one"));
  }
  // Makes the record of `name` without an address, as a listener does for
  // a publisher it hears of.
  _zoxqmcmPeer knowPeer(const char* name) {
    Locked cm(cm_.id);
    _zoxqmcmPeer p = nullptr;
    EXPECT_QM_OK(_zoxqmcmPeer_UpdateByName(cm.get(), name, nullptr, nullptr, &p));
    return p;
  }
  std::string peerInbox(const char* name) {
    Locked cm(cm_.id);
    _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), name);
    return p != nullptr && p->inbox != nullptr ? p->inbox : "";
  }
  // Whether a data message from `address` counts as coming from the
  // peer's inbox: the wire form kept with the inbox must follow it.
  bool atInbox(const char* name, const std::string& address) {
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (_zoxqmSubject_InitFromString(wire, sizeof wire, address.c_str()) < 0) return false;
    Locked cm(cm_.id);
    _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), name);
    return p != nullptr && _zoxqmcmPeer_IsAtInbox(p, wire);
  }
  size_t peerCount() {
    Locked cm(cm_.id);
    size_t n = 0;
    const char* key = nullptr;
    void* v = nullptr;
    _zoxqmStringHash_ResetIterator(cm->peers);
    while (_zoxqmStringHash_Next(cm->peers, &key, &v)) ++n;
    return n;
  }
  // Waits until the control thread handled everything sent so far: a
  // search from a scripted peer is answered last.
  void drain() {
    CmPeer probe(ZOXQM_PROCESS_TRANSPORT, "drain.probe");
    const size_t before = probe.count("ANN");
    ASSERT_QM_OK(probe.send(probe.announcement("ANR", "sub.one")));
    ASSERT_TRUE(probe.waitForCount("ANN", before + 1));
  }
  OpenLibrary lib_;
  AdvisoryLog adv_{ZOXQM_PROCESS_TRANSPORT};
  CmTransport cm_;
};

TEST_F(CmPeerTest, HeardAddressesAndMoves) {
  // (contact, inbox, old inbox) before, the address heard, and after:
  // moved, inbox, contact.
  const struct {
    const char* what;
    bool contact;
    const char* inbox;
    const char* old;
    const char* address;
    bool moved;
    const char* inboxAfter;
  } cases[] = {
      {"no address", true, "_INBOX.a.1", nullptr, nullptr, false, "_INBOX.a.1"},
      {"first contact keeps the inbox", false, "_INBOX.a.1", nullptr, "_INBOX.b.1", false,
       "_INBOX.a.1"},
      {"gone, back from elsewhere", true, nullptr, "_INBOX.a.1", "_INBOX.b.1", true, "_INBOX.b.1"},
      {"gone, back at the old inbox", true, nullptr, "_INBOX.a.1", "_INBOX.a.1", false,
       "_INBOX.a.1"},
      {"gone, no old inbox", true, nullptr, nullptr, "_INBOX.b.1", true, "_INBOX.b.1"},
      {"never reached, first address", false, nullptr, nullptr, "_INBOX.b.1", false, "_INBOX.b.1"},
      {"gone, other route to the same inbox", true, nullptr, "_INBOX.r1.ROUTED.x.9.1",
       "_INBOX.r2.ROUTED.x.9.1", false, "_INBOX.r2.ROUTED.x.9.1"},
      {"same inbox", true, "_INBOX.a.1", nullptr, "_INBOX.a.1", false, "_INBOX.a.1"},
      {"another inbox", true, "_INBOX.a.1", nullptr, "_INBOX.b.1", true, "_INBOX.b.1"},
      {"another route, same tail", true, "_INBOX.r1.ROUTED.x.9.1", nullptr,
       "_INBOX.r2.ROUTED.x.9.1", false, "_INBOX.r2.ROUTED.x.9.1"},
      {"another route, another tail", true, "_INBOX.r1.ROUTED.x.9.1", nullptr,
       "_INBOX.r1.ROUTED.x.9.2", true, "_INBOX.r1.ROUTED.x.9.2"},
  };
  int moves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Locked cm(cm_.id);
    _zoxqmcmPeer p = nullptr;
    ASSERT_QM_OK(_zoxqmcmPeer_Create(cm.get(), "pub.table", nullptr, &p));
    p->contactEstablished = c.contact ? ZOXQM_TRUE : ZOXQM_FALSE;
    p->inbox = c.inbox != nullptr ? strdup(c.inbox) : nullptr;
    p->old_inbox = c.old != nullptr ? strdup(c.old) : nullptr;
    zoxqm_bool moved = ZOXQM_FALSE;
    ASSERT_QM_OK(_zoxqmcmPeer_UpdateByName(cm.get(), "pub.table", c.address, &moved, nullptr));
    EXPECT_EQ(static_cast<bool>(moved), c.moved);
    ASSERT_NE(p->inbox, nullptr);
    EXPECT_STREQ(p->inbox, c.inboxAfter);
    EXPECT_EQ(static_cast<bool>(p->contactEstablished), c.contact || c.address != nullptr);
    moves += c.moved ? 1 : 0;
    _zoxqmcmPeer_Destroy(p);
  }
  ASSERT_TRUE(adv_.waitFor("_QM.INFO.QMCM.REGISTRATION.MOVED.pub.table", moves));
  drain();
  EXPECT_EQ(adv_.count("_QM.INFO.QMCM.REGISTRATION.MOVED.pub.table"), static_cast<size_t>(moves));
}

TEST_F(CmPeerTest, ARestartElsewhereRaisesMovedOnce) {
  knowPeer("pub.two");
  CmPeer first(ZOXQM_PROCESS_TRANSPORT, "pub.two");
  ASSERT_QM_OK(first.send(first.announcement("ANN")));
  ASSERT_TRUE(WaitFor([&] { return peerInbox("pub.two") == first.inbox(); }));
  EXPECT_TRUE(atInbox("pub.two", first.inbox()));
  // The same publisher from another inbox, announcing twice.
  CmPeer second(ZOXQM_PROCESS_TRANSPORT, "pub.two");
  ASSERT_QM_OK(second.send(second.announcement("ANN")));
  ASSERT_QM_OK(second.send(second.announcement("ANN")));
  ASSERT_TRUE(adv_.waitFor("_QM.INFO.QMCM.REGISTRATION.MOVED.pub.two"));
  drain();
  EXPECT_EQ(adv_.count("_QM.INFO.QMCM.REGISTRATION.MOVED.pub.two"), 1u);
  EXPECT_EQ(peerInbox("pub.two"), second.inbox());
  EXPECT_TRUE(atInbox("pub.two", second.inbox()));
  EXPECT_FALSE(atInbox("pub.two", first.inbox()));
  EXPECT_EQ(adv_.all()[0].name, "pub.two");
}

TEST_F(CmPeerTest, ASearchFromAKnownPeerIsAnsweredThenTakenAsAMove) {
  knowPeer("pub.three");
  CmPeer peer(ZOXQM_PROCESS_TRANSPORT, "pub.three");
  ASSERT_QM_OK(peer.send(peer.announcement("ANN")));
  ASSERT_TRUE(WaitFor([&] { return peerInbox("pub.three") == peer.inbox(); }));
  EXPECT_EQ(adv_.count("_QM.INFO.QMCM.REGISTRATION.MOVED.pub.three"), 0u);
  // It restarted at the same inbox and searches us: answered with ANN from
  // our own inbox, and whatever it had with us starts again.
  ASSERT_QM_OK(peer.send(peer.announcement("ANR", "sub.one", 2000)));
  ASSERT_TRUE(peer.waitForCount("ANN", 1));
  const auto got = peer.received();
  EXPECT_EQ(got[0].name, "sub.one");
  EXPECT_EQ(got[0].subject, peer.inbox());
  {
    Locked cm(cm_.id);
    EXPECT_EQ(got[0].reply, cm->inbox);
  }
  ASSERT_TRUE(adv_.waitFor("_QM.INFO.QMCM.REGISTRATION.MOVED.pub.three"));
  Locked cm(cm_.id);
  EXPECT_EQ(_zoxqmcmPeer_FindByName(cm.get(), "pub.three")->creation, 2000u);
}

TEST_F(CmPeerTest, GoodbyeMarksThePeerGoneAndKeepsContact) {
  knowPeer("pub.four");
  CmPeer peer(ZOXQM_PROCESS_TRANSPORT, "pub.four");
  ASSERT_QM_OK(peer.send(peer.announcement("ANN")));
  ASSERT_TRUE(WaitFor([&] { return peerInbox("pub.four") == peer.inbox(); }));
  ASSERT_QM_OK(peer.sendGoodbye());
  ASSERT_TRUE(WaitFor([&] { return peerInbox("pub.four").empty(); }));
  EXPECT_FALSE(atInbox("pub.four", peer.inbox()));
  {
    Locked cm(cm_.id);
    _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), "pub.four");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->contactEstablished);
    ASSERT_NE(p->old_inbox, nullptr);
    EXPECT_EQ(p->old_inbox, peer.inbox());
  }
  // Back at the same inbox: no move.
  ASSERT_QM_OK(peer.send(peer.announcement("ANN")));
  ASSERT_TRUE(WaitFor([&] { return peerInbox("pub.four") == peer.inbox(); }));
  EXPECT_TRUE(atInbox("pub.four", peer.inbox()));
  drain();
  EXPECT_EQ(adv_.count("_QM.INFO.QMCM.REGISTRATION.MOVED.pub.four"), 0u);
}

TEST_F(CmPeerTest, ARefusalOutlivesItsLastReference) {
  Locked cm(cm_.id);
  _zoxqmcmPeer refused = nullptr, plain = nullptr;
  ASSERT_QM_OK(_zoxqmcmPeer_Create(cm.get(), "pub.refused", nullptr, &refused));
  ASSERT_QM_OK(_zoxqmcmPeer_Create(cm.get(), "pub.plain", nullptr, &plain));
  refused->isAllowedToRegister = ZOXQM_FALSE;
  EXPECT_FALSE(_zoxqmcmPeer_IsIdle(refused));
  EXPECT_TRUE(_zoxqmcmPeer_IsIdle(plain));
  // A publisher record takes a reference and gives it back; then the
  // table's goes too.
  for (_zoxqmcmPeer p : {refused, plain}) {
    _zoxqmcmPeer_Retain(p);
    EXPECT_FALSE(_zoxqmcmPeer_IsIdle(p));
    _zoxqmcmPeer_Release(p);
    _zoxqmcmPeer_Release(p);
  }
  ASSERT_EQ(_zoxqmcmPeer_FindByName(cm.get(), "pub.refused"), refused);
  EXPECT_FALSE(refused->isAllowedToRegister);
  EXPECT_EQ(refused->references, 0);
  EXPECT_EQ(_zoxqmcmPeer_FindByName(cm.get(), "pub.plain"), nullptr);
  // Destroying it frees it (no reference to drop).
  _zoxqmcmPeer_Destroy(refused);
  EXPECT_EQ(_zoxqmcmPeer_FindByName(cm.get(), "pub.refused"), nullptr);
}

TEST_F(CmPeerTest, NamesThatCannotMakeTheirSubjectsLeaveNoRecord) {
  Locked cm(cm_.id);
  // Longer than any listener subject takes, a wildcard, a system name.
  const std::string tooLong = std::string(100, 'a') + "." + std::string(100, 'b');
  _zoxqmcmPeer p = nullptr;
  EXPECT_EQ(_zoxqmcmPeer_UpdateByName(cm.get(), tooLong.c_str(), "_INBOX.a.1", nullptr, &p),
            ZOXQM_INVALID_SUBJECT);
  EXPECT_EQ(_zoxqmcmPeer_FindByName(cm.get(), tooLong.c_str()), nullptr);
  EXPECT_EQ(_zoxqmcmPeer_UpdateByName(cm.get(), "a.*", nullptr, nullptr, &p),
            ZOXQM_INVALID_SUBJECT);
  EXPECT_EQ(_zoxqmcmPeer_FindByName(cm.get(), "a.*"), nullptr);
  EXPECT_EQ(_zoxqmcmPeer_UpdateByName(cm.get(), "_QM.INFO", nullptr, nullptr, &p),
            ZOXQM_INVALID_SUBJECT);
  EXPECT_EQ(_zoxqmcmPeer_FindByName(cm.get(), "_QM.INFO"), nullptr);
  EXPECT_EQ(_zoxqmcmPeer_UpdateByName(nullptr, "x", nullptr, nullptr, &p), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmcmPeer_UpdateByName(cm.get(), nullptr, nullptr, nullptr, &p), ZOXQM_INVALID_ARG);
}

// A message as the scripted peer builds it, with one change.
zoxqmMsg announcementWith(const CmPeer& peer, const std::function<void(zoxqmMsg)>& change) {
  zoxqmMsg m = peer.announcement("ANN");
  change(m);
  return m;
}

TEST_F(CmPeerTest, BrokenAnnouncementsOfTheOwnNameAreDropped) {
  // The scripted peer claims our name from its own inbox: well formed,
  // that is a collision. Each broken form must be dropped without one.
  CmPeer impostor(ZOXQM_PROCESS_TRANSPORT, "sub.one");
  const std::string longName(255, 'n');
  const struct {
    const char* what;
    std::function<void(zoxqmMsg)> change;
  } cases[] = {
      {"no reply subject", [](zoxqmMsg m) { zoxqmMsg_SetReplySubject(m, nullptr); }},
      {"no cmtyp", [](zoxqmMsg m) { zoxqmMsg_RemoveFieldEx(m, "cmtyp", 0); }},
      {"no cmnam", [](zoxqmMsg m) { zoxqmMsg_RemoveFieldEx(m, "cmnam", 0); }},
      {"no cmflg", [](zoxqmMsg m) { zoxqmMsg_RemoveFieldEx(m, "cmflg", 0); }},
      {"unknown code", [](zoxqmMsg m) { zoxqmMsg_UpdateStringEx(m, "cmtyp", "XYZ", 0); }},
      {"cmtyp not a STRING",
       [](zoxqmMsg m) {
         zoxqmMsg_RemoveFieldEx(m, "cmtyp", 0);
         zoxqmMsg_AddU32Ex(m, "cmtyp", 1, 0);
       }},
      {"cmnam not a STRING",
       [](zoxqmMsg m) {
         zoxqmMsg_RemoveFieldEx(m, "cmnam", 0);
         zoxqmMsg_AddOpaqueEx(m, "cmnam", "sub.one", 8, 0);
       }},
      {"cmnam of 255 bytes",
       [&](zoxqmMsg m) { zoxqmMsg_UpdateStringEx(m, "cmnam", longName.c_str(), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_QM_OK(impostor.send(announcementWith(impostor, c.change)));
  }
  // A wildcard subject reaches the handler only by direct delivery.
  zoxqmMsg wild = impostor.announcement("ANN");
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(wild, "_QMCM.ACTIVE.>"));
  ASSERT_QM_OK(zoxqmTransport_Distribute(ZOXQM_PROCESS_TRANSPORT, wild));
  // The same broken forms at the inbox.
  std::string inbox;
  {
    Locked cm(cm_.id);
    inbox = cm->inbox;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("at the inbox: ") + c.what);
    zoxqmMsg m = announcementWith(impostor, c.change);
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, inbox.c_str()));
    ASSERT_QM_OK(impostor.send(m));
  }
  zoxqmMsg plain = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(plain, inbox.c_str()));
  ASSERT_QM_OK(impostor.send(plain));  // plain: needs a relay agent, dropped
  drain();
  EXPECT_EQ(adv_.size(), 0u);
  EXPECT_EQ(peerCount(), 0u);
  EXPECT_EQ(impostor.count("SAM"), 0u);
  // The well-formed one last: the collision, and our SAM.
  ASSERT_QM_OK(impostor.send(impostor.announcement("ANN")));
  ASSERT_TRUE(adv_.waitFor("_QM.ERROR.QMCM.REGISTRATION.COLLISION.sub.one"));
  const auto seen = adv_.all();
  EXPECT_EQ(seen[0].inbox, impostor.inbox());
  EXPECT_FALSE(seen[0].hasAddress) << "the process transport's inboxes hold no address";
}

TEST_F(CmPeerTest, OddInstanceFieldsReadAsZero) {
  knowPeer("pub.five");
  CmPeer peer(ZOXQM_PROCESS_TRANSPORT, "pub.five");
  zoxqmMsg m = peer.announcement("ANN", "", 77, 5);
  ASSERT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "crt", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "crt", "77", 0));
  ASSERT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "inc", 0));
  ASSERT_QM_OK(zoxqmMsg_AddU64Ex(m, "inc", 5, 0));
  ASSERT_QM_OK(peer.send(m));
  ASSERT_TRUE(WaitFor([&] { return peerInbox("pub.five") == peer.inbox(); }));
  Locked cm(cm_.id);
  _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), "pub.five");
  EXPECT_EQ(p->creation, 0u);
  EXPECT_EQ(p->incarnation, 0u);
}

TEST_F(CmPeerTest, BulkAnnouncementsKeepTheTableBounded) {
  const int n = kInstrumented ? 10000 : 100000;
  std::string inbox;
  {
    Locked cm(cm_.id);
    inbox = cm->inbox;
  }
  // Unknown names, on our announcement subject and at our inbox: no record.
  for (int i = 0; i < n; ++i) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, i % 2 == 0 ? "_QMCM.ACTIVE.sub.one" : inbox.c_str()));
    ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, ("_INBOX.u" + std::to_string(i) + ".1").c_str()));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "cmtyp", "ANN", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "cmnam", ("stranger." + std::to_string(i)).c_str(), 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "cmflg", 0, 0));
    ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    zoxqmMsg_Destroy(m);
  }
  drain();
  EXPECT_EQ(peerCount(), 0u);
  // One known name searching us from ever new inboxes: one record, whose
  // inbox follows the last.
  knowPeer("pub.many");
  std::string last;
  for (int i = 0; i < n; ++i) {
    last = "_INBOX.m" + std::to_string(i) + ".1";
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QMCM.SEARCH.sub.one"));
    ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, last.c_str()));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "cmtyp", "ANR", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "cmnam", "pub.many", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "cmdes", "sub.one", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "cmflg", 0, 0));
    ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    zoxqmMsg_Destroy(m);
  }
  ASSERT_TRUE(WaitFor([&] { return peerInbox("pub.many") == last; }, 120));
  EXPECT_EQ(peerCount(), 1u);
}

TEST_F(CmPeerTest, TwoTransportsOfOneNameEachRaiseOneCollision) {
  AdvisoryLog collisions(ZOXQM_PROCESS_TRANSPORT, "_QM.ERROR.QMCM.REGISTRATION.COLLISION.>");
  ASSERT_TRUE(collisions.ok());
  CmPeer watcher(ZOXQM_PROCESS_TRANSPORT, "watcher");
  ASSERT_TRUE(watcher.record("_QMCM.ACTIVE.dup.name"));
  CmTransport first, second;
  ASSERT_QM_OK(first.create(ZOXQM_PROCESS_TRANSPORT, "dup.name"));
  ASSERT_QM_OK(second.create(ZOXQM_PROCESS_TRANSPORT, "dup.name"));
  ASSERT_TRUE(collisions.waitFor("_QM.ERROR.QMCM.REGISTRATION.COLLISION.dup.name", 2));
  // Two announcements and one SAM; a SAM draws no answer, so nothing more
  // comes however long one waits.
  ASSERT_TRUE(watcher.waitForCount("SAM", 1));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(watcher.count("ANN", "_QMCM.ACTIVE.dup.name"), 2u);
  EXPECT_EQ(watcher.count("SAM", "_QMCM.ACTIVE.dup.name"), 1u);
  EXPECT_EQ(collisions.count("_QM.ERROR.QMCM.REGISTRATION.COLLISION.dup.name"), 2u);
  // Each names the other's inbox.
  std::string firstInbox, secondInbox;
  {
    Locked a(first.id), b(second.id);
    firstInbox = a->inbox;
    secondInbox = b->inbox;
  }
  const auto seen = collisions.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].inbox, seen[1].inbox);
  for (const auto& s : seen) EXPECT_TRUE(s.inbox == firstInbox || s.inbox == secondInbox);
}

}  // namespace
