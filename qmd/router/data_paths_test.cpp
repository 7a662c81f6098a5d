// ctest-labels: unit
// The data path of router instances in virtual time: data handed in as a
// neighbour link hands it over, the slots it leaves by and what it looks
// like there. Three routers in a triangle whose direct link ra-rc is dear,
// so ra reaches rc through rb: the reverse-path rule with and without a
// second source, the router data prefix, the hop limit, and routed inboxes
// toward a network nobody knows.
#include "qmd/router/data_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/envelope_kit.hpp"
#include "qmd/router/link_state_fixture.hpp"
#include "tests/support/qm_test.hpp"

namespace {

struct Sent {
  zoxqm_u32 slot;
  zoxqmMsg original;  // the very message handed to the send
  std::string subject, src, osrc;
  int hop;
  std::vector<zoxqm_u8> wire;  // the bytes a neighbour link writes of it
};

std::vector<Sent>& sent() {
  static std::vector<Sent> s;
  return s;
}

std::string text(zoxqmMsg m, const char* name) { return envelopeTextOf(m, name); }

void watchSend(RouterInstance*, zoxqm_u32 slot, zoxqmMsg m) {
  Sent s{slot, m, "", text(m, "src"), text(m, "osrc"), envelopeHopOf(m), {}};
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(m, &subject) == ZOXQM_OK && subject != nullptr) s.subject = subject;
  // As the link's writer takes it: the whole message from its buffer.
  const auto* at = static_cast<const zoxqm_u8*>(_zoxqmMsg_Buffer(m)->data) + m->wire_off;
  const zoxqm_u32 length =
      (zoxqm_u32{at[0]} << 24) | (zoxqm_u32{at[1]} << 16) | (zoxqm_u32{at[2]} << 8) | at[3];
  s.wire.assign(at, at + length);
  sent().push_back(s);
}

// What the link at the other end makes of those bytes.
zoxqmMsg received(const Sent& s) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_CreateFromBytes(&m, s.wire.data()));
  EXPECT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(m));
  return m;
}

// Every slot wants everything: the rules under test are the data path's.
void everySlot(RouterInstance* instance, std::string_view, std::string_view,
               std::vector<zoxqm_u32>* out) {
  for (zoxqm_u32 k = 1; k < instance->slots.size(); ++k) out->push_back(k);
}

class DataPathTest : public LinkStateMesh {
 protected:
  void SetUp() override {
    LinkStateMesh::SetUp();
    for (const char* r : {"ra", "rb", "rc"}) router(r);
    ab_ = neighbourSlot("ra", "rb", 1);
    ac_ = neighbourSlot("ra", "rc", 5);
    const zoxqm_u32 ba = neighbourSlot("rb", "ra", 1), bc = neighbourSlot("rb", "rc", 1);
    const zoxqm_u32 ca = neighbourSlot("rc", "ra", 5), cb = neighbourSlot("rc", "rb", 1);
    wires_[{"ra", ab_}] = {"rb", ba};
    wires_[{"rb", ba}] = {"ra", ab_};
    wires_[{"ra", ac_}] = {"rc", ca};
    wires_[{"rc", ca}] = {"ra", ac_};
    wires_[{"rb", bc}] = {"rc", cb};
    wires_[{"rc", cb}] = {"rb", bc};
    for (auto& w : wires_) connect(w.first.first, w.first.second);
    run(2);
    ASSERT_EQ(route("ra", "rc"), std::make_pair(std::string("rb"), 2u));
    ASSERT_EQ(route("ra", "rb"), std::make_pair(std::string("rb"), 1u));
    setDataInterest(everySlot);
    setDataSend(watchSend);
    sent().clear();
  }
  void TearDown() override {
    setDataInterest(nullptr);
    setDataSend(nullptr);
    sent().clear();
    LinkStateMesh::TearDown();
  }

  // A data message as a neighbour link hands it over.
  static zoxqmMsg data(const char* subject, const char* src, const char* osrc, int hop) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", 7, 0));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    if (src != nullptr) putEnvelopeString(m, "src", src);
    if (osrc != nullptr) putEnvelopeString(m, "osrc", osrc);
    if (hop >= 0) putEnvelopeHop(m, static_cast<zoxqm_u32>(hop));
    return m;
  }

  zoxqm_u32 ab_ = 0, ac_ = 0;
};

TEST_F(DataPathTest, NeighbourDataFollowsTheReversePathOfItsSources) {
  const char* kNone = nullptr;
  struct Row {
    const char* what;
    const char* subject;
    const char* src;
    const char* osrc;
    int hop;
    bool fromB;  // else it comes over the direct (dear) link from rc
    // Expected: out on the other link (to rc when from rb, to rb when from
    // rc), with this subject/src/osrc, and whether it is the message itself.
    bool forwarded;
    const char* outSubject;
    const char* outSrc;
    const char* outOsrc;
    bool shared;
  } rows[] = {
      {"on the reverse path", "east.x", "rc", kNone, 1, true, true, "east.x", "rc", "-", true},
      {"off the reverse path", "east.x", "rc", kNone, 1, false, false, "", "", "", false},
      {"source unknown", "east.x", "nowhere", kNone, 1, true, false, "", "", "", false},
      {"both sources on the path", "east.x", "rc", "rb", 1, true, true, "east.x", "rc", "rb", true},
      {"only the second on the path", "east.x", "nowhere", "rc", 1, true, true, "east.x", "rc", "-",
       false},
      {"only the first on the path", "east.x", "rc", "nowhere", 1, true, true, "east.x", "rc", "-",
       false},
      {"neither on the path", "east.x", "rc", "rb", 1, false, false, "", "", "", false},
      {"neither source known", "east.x", "nowhere", "elsewhere", 1, true, false, "", "", "", false},
      {"router prefix stripped", "_QM.QMRD.D.east.x", "rc", kNone, 1, true, true, "east.x", "rc",
       "-", false},
      {"short router prefix stripped", "_QMRD.D.east.x", "rc", kNone, 1, true, true, "east.x", "rc",
       "-", false},
      {"just below the hop limit", "east.x", "rc", kNone, 62, true, true, "east.x", "rc", "-",
       true},
      {"at the hop limit", "east.x", "rc", kNone, 64, true, false, "", "", "", false},
      {"no hop", "east.x", "rc", kNone, -1, true, false, "", "", "", false},
      {"no src", "east.x", kNone, kNone, 1, true, false, "", "", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sent().clear();
    zoxqmMsg m = data(r.subject, r.src, r.osrc, r.hop);
    const zoxqm_u32 arrival = r.fromB ? ab_ : ac_;
    in("ra", [&](RouterInstance* instance) { neighborData(instance, arrival, m); });
    if (!r.forwarded) {
      EXPECT_TRUE(sent().empty());
    } else {
      ASSERT_EQ(sent().size(), 1u);
      const Sent& s = sent()[0];
      EXPECT_EQ(s.slot, r.fromB ? ac_ : ab_);
      EXPECT_EQ(s.subject, r.outSubject);
      EXPECT_EQ(s.src, r.outSrc);
      EXPECT_EQ(s.osrc, r.outOsrc);
      EXPECT_EQ(s.hop, r.hop + 1);
      EXPECT_EQ(s.original == m, r.shared);
    }
    // The arrival's own message keeps what it had but the counted hop.
    EXPECT_EQ(text(m, "osrc"), r.osrc != nullptr ? r.osrc : "-");
    zoxqmMsg_Destroy(m);
  }
  DataDrops drops;
  in("ra", [&](RouterInstance* instance) { drops = instance->dataDrops; });
  EXPECT_EQ(drops.reversePath, 4u);
  EXPECT_EQ(drops.hopLimit, 3u);
}

TEST_F(DataPathTest, RoutedInboxesThatCannotBeFollowedAreDroppedAndCounted) {
  const struct {
    const char* what;
    const char* subject;
    bool badCount;  // else: a network nobody knows
  } rows[] = {
      {"a network nobody knows", "_INBOX.0A000001.ROUTED.2.west.lan._INBOX.0A000002.1.2", false},
      {"count 0", "_INBOX.0A000001.ROUTED.0.west.lan._INBOX.0A000002.1.2", true},
      {"count x", "_INBOX.0A000001.ROUTED.x.west.lan._INBOX.0A000002.1.2", true},
      {"count beyond any number", "_INBOX.0A000001.ROUTED.99999999999.west._INBOX.1", true},
      {"more elements than the subject has", "_INBOX.0A000001.ROUTED.5.west.lan._INBOX.1", true},
      {"the name and nothing after it", "_INBOX.0A000001.U1F90.ROUTED.2.west.lan", true},
  };
  DataDrops before;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    in("ra", [&](RouterInstance* instance) { before = instance->dataDrops; });
    zoxqmMsg m = data(r.subject, "rc", nullptr, 1);
    in("ra", [&](RouterInstance* instance) { neighborData(instance, ab_, m); });
    zoxqmMsg_Destroy(m);
    EXPECT_TRUE(sent().empty());
    in("ra", [&](RouterInstance* instance) {
      EXPECT_EQ(instance->dataDrops.badInbox - before.badInbox, r.badCount ? 1u : 0u);
      EXPECT_EQ(instance->dataDrops.noRoute - before.noRoute, r.badCount ? 0u : 1u);
    });
  }
}

// What wants a subject, by subject: the rows below set it.
std::vector<std::pair<std::string, zoxqm_u32>>& wants() {
  static std::vector<std::pair<std::string, zoxqm_u32>> w;
  return w;
}
void wantedSlots(RouterInstance*, std::string_view subject, std::string_view,
                 std::vector<zoxqm_u32>* out) {
  for (const auto& w : wants())
    if (w.first == subject) out->push_back(w.second);
}

// A border router's copy may name its zone's border routers as a second
// subject (sub2): a slot interested through it gets the copy under that
// subject with the true one in sub0, any other interested slot a copy
// without sub2, and the arriving message is never changed.
TEST_F(DataPathTest, ASecondSubjectGoesToTheSlotsInterestedThroughIt) {
  setDataInterest(wantedSlots);
  const std::string bd = "_QMRD.BD.1.1";
  const struct {
    const char* what;
    const char* subject;
    bool bySubject, bySecond;
    const char* outSubject;  // nullptr: nothing goes
    const char* outSub0;
  } rows[] = {
      {"interest through the subject only", "east.x", true, false, "east.x", "-"},
      {"interest through the second subject only", "east.x", false, true, "_QMRD.BD.1.1", "east.x"},
      {"interest through both", "east.x", true, true, "_QMRD.BD.1.1", "east.x"},
      {"the router prefix stripped first", "_QM.QMRD.D.east.x", false, true, "_QMRD.BD.1.1",
       "east.x"},
      {"no interest", "east.x", false, false, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sent().clear();
    wants().clear();
    if (r.bySubject) wants().emplace_back("east.x", ac_);
    if (r.bySecond) wants().emplace_back(bd, ac_);
    zoxqmMsg m = data(r.subject, "rc", nullptr, 1);
    zoxqm_status st = ZOXQM_OK;
    ASSERT_TRUE(setEnvelopeSubjectField(m, "sub2", bd.c_str(), &st)) << st;
    in("ra", [&](RouterInstance* instance) { neighborData(instance, ab_, m); });
    if (r.outSubject == nullptr) {
      EXPECT_TRUE(sent().empty());
    } else {
      ASSERT_EQ(sent().size(), 1u);
      EXPECT_EQ(sent()[0].slot, ac_);
      EXPECT_EQ(sent()[0].subject, r.outSubject);
      zoxqmMsg out = received(sent()[0]);
      EXPECT_EQ(envelopeSubjectOf(out, "sub0"), r.outSub0);
      EXPECT_EQ(envelopeSubjectOf(out, "sub2"), "-");
      EXPECT_EQ(envelopeTextOf(out, "src"), "rc");
      zoxqmMsg_Destroy(out);
    }
    EXPECT_EQ(envelopeSubjectOf(m, "sub2"), bd) << "the arriving message changed";
    zoxqmMsg_Destroy(m);
  }
  wants().clear();
}

// The router fields cross neighbour links in the bytes the links write:
// a message relayed rb -> rc -> ra arrives at each router with its
// source, its second source and its counted hop, and its data as sent.
TEST_F(DataPathTest, RouterFieldsArriveThroughTheBytesOfTheLinks) {
  zoxqm_u32 rbFromA = 0, rcFromB = 0;
  for (const auto& w : wires_) {
    if (w.first.first == "ra" && w.first.second == ab_) rbFromA = w.second.second;
    if (w.first.first == "rb" && w.second.first == "rc") rcFromB = w.second.second;
  }
  ASSERT_NE(rbFromA, 0u);
  ASSERT_NE(rcFromB, 0u);
  // From ra's side into rb, on to rc (the only other way out of rb).
  zoxqmMsg m = data("east.x", "ra", nullptr, 1);
  in("rb", [&](RouterInstance* instance) { neighborData(instance, rbFromA, m); });
  zoxqmMsg_Destroy(m);
  ASSERT_EQ(sent().size(), 1u);
  const Sent first = sent()[0];
  sent().clear();
  zoxqmMsg atC = received(first);
  EXPECT_EQ(envelopeTextOf(atC, "src"), "ra");
  EXPECT_EQ(envelopeHopOf(atC), 2);
  zoxqm_u32 fields = 0;
  EXPECT_QM_OK(zoxqmMsg_GetNumFields(atC, &fields));
  EXPECT_EQ(fields, 1u) << "nothing of the router's among the data";
  // rc reaches ra through rb: on the reverse path, so it goes on to ra
  // with both sources, the second one kept as it came.
  putEnvelopeString(atC, "osrc", "rb");
  in("rc", [&](RouterInstance* instance) { neighborData(instance, rcFromB, atC); });
  zoxqmMsg_Destroy(atC);
  ASSERT_EQ(sent().size(), 1u);
  zoxqmMsg atA = received(sent()[0]);
  EXPECT_EQ(envelopeTextOf(atA, "src"), "ra");
  EXPECT_EQ(envelopeTextOf(atA, "osrc"), "rb");
  EXPECT_EQ(envelopeHopOf(atA), 3);
  zoxqm_i32 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetI32Ex(atA, "n", &n, 0));
  EXPECT_EQ(n, 7);
  const char* subject = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetSendSubject(atA, &subject));
  EXPECT_STREQ(subject, "east.x");
  zoxqmMsg_Destroy(atA);
}

}  // namespace
