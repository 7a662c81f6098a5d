// ctest-labels: unit
// Forwarding decisions: the reverse-path check with and without a second
// source, the stamp of data from a local network (no designated router,
// a message back at its own network, the hop limit), data from neighbours
// without src or hop, and the router data prefix.
#include "qmd/router/data_forwarding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libqm/msg/msg.h"
#include "qmd/router/envelope_kit.hpp"
#include "qmd/router/local_networks.h"
#include "tests/support/qm_test.hpp"

namespace {

// Checks the rules that decide whether routed data goes on, first as pure functions over flags and
// numbers, then on real messages whose envelope carries "src" and "hop". The table tests feed each
// row to one decision and name the row on failure. The message tests build a fresh message per
// row, let the router code edit its envelope, and read the result back through shared helpers,
// which also check that the data part kept its field count. The last test sets up a local network
// with its import table and checks under which subject data is published there.
TEST(DataForwarding, ReversePathAndSecondSource) {
  // The same -1 that firstHopToward returns for an unknown or unreachable node. The last row needs
  // it on both sides: arrival -1 equals hop -1, and the data must still be dropped.
  constexpr int kNone = -1;
  struct Row {
    const char* what;
    int arrival, hopToSource;
    // Without a second source forwardData passes -1 as its hop, as these rows do.
    bool hasOther;
    int hopToOther;
    // With arrival 3, hop 2 to the source and hop 3 to the other, only the other matches, so the
    // choice is kOther; forwardData then sends a copy that names the other as "src".
    SourceChoice expected;
  } rows[] = {
      {"on the reverse path", 2, 2, false, kNone, SourceChoice::kSource},
      {"off the reverse path", 3, 2, false, kNone, SourceChoice::kDrop},
      {"no route to the source", 3, kNone, false, kNone, SourceChoice::kDrop},
      {"a local network is a first hop too", 1, 1, false, kNone, SourceChoice::kSource},
      {"osrc: on both paths", 2, 2, true, 2, SourceChoice::kBoth},
      {"osrc: on the other's path only", 3, 2, true, 3, SourceChoice::kOther},
      {"osrc: on the source's path only", 2, 2, true, 3, SourceChoice::kSource},
      {"osrc: on neither", 4, 2, true, 3, SourceChoice::kDrop},
      {"osrc: unknown other, on the source's path", 2, 2, true, kNone, SourceChoice::kSource},
      {"osrc: both unknown", 2, kNone, true, kNone, SourceChoice::kDrop},
      {"no slot is no first hop", kNone, kNone, true, kNone, SourceChoice::kDrop},
  };
  for (const Row& r : rows)
    EXPECT_EQ(chooseSources(r.arrival, r.hopToSource, r.hasOther, r.hopToOther), r.expected)
        << r.what;
}

// Two cases, split by whether the message already has a source. Without one, only the designated
// router may stamp it. With one, designation no longer matters: a hop below the limit is required,
// and the network's own source passes at hop 1 but not at hop 2.
TEST(DataForwarding, DataFromALocalNetwork) {
  struct Row {
    const char* what;
    bool hasSource, srcIsThisNetwork, hasHop;
    // Means something only where hasHop is true; the other rows leave it 0.
    zoxqm_u32 hop;
    bool designated;
    StampVerdict expected;
  } rows[] = {
      {"a client's message is stamped", false, false, false, 0, true, StampVerdict::kStamp},
      {"no designated router, no forwarding", false, false, false, 0, false, StampVerdict::kDrop},
      {"routed data from elsewhere counts on", true, false, true, 3, true,
       StampVerdict::kIncrement},
      {"routed data needs no designated router", true, false, true, 3, false,
       StampVerdict::kIncrement},
      {"src without hop", true, false, false, 0, true, StampVerdict::kDrop},
      {"own network, first hop (a peer router's prefixed copy)", true, true, true, 1, true,
       StampVerdict::kIncrement},
      {"back at its own network", true, true, true, 2, true, StampVerdict::kDrop},
      {"just below the hop limit", true, false, true, kDataHopLimit - 1, true,
       StampVerdict::kIncrement},
      {"at the hop limit", true, false, true, kDataHopLimit, true, StampVerdict::kDrop},
      {"a u8 hop at its top", true, false, true, 255, true, StampVerdict::kDrop},
  };
  for (const Row& r : rows)
    EXPECT_EQ(stampVerdict(r.hasSource, r.srcIsThisNetwork, r.hasHop, r.hop, r.designated),
              r.expected)
        << r.what;
}

// Between neighbours a missing "src" or "hop" is refused, not filled in; stamping happens only
// where data enters from a local network.
TEST(DataForwarding, DataFromANeighbour) {
  EXPECT_TRUE(neighborDataAcceptable(true, true, 0));
  // The hop is compared before it is counted up, so limit - 1 still passes and the limit itself
  // does not.
  EXPECT_TRUE(neighborDataAcceptable(true, true, kDataHopLimit - 1));
  EXPECT_FALSE(neighborDataAcceptable(true, true, kDataHopLimit)) << "hop limit";
  EXPECT_FALSE(neighborDataAcceptable(false, true, 1)) << "no src";
  EXPECT_FALSE(neighborDataAcceptable(true, false, 0)) << "no hop";
}

// Both the long and the short prefix come off, but only as whole elements with something left
// behind them: "DX" is another element, and "_QM.QMRD.D." has an empty rest, so both stay as they
// are.
TEST(DataForwarding, RouterDataPrefix) {
  struct Row {
    const char* subject;
    const char* expected;
    bool stripped;
  } rows[] = {
      {"_QM.QMRD.D.east.prices.x", "east.prices.x", true},
      {"_QMRD.D.east.prices.x", "east.prices.x", true},
      {"east.prices.x", "east.prices.x", false},
      {"_QM.QMRD.DX.a", "_QM.QMRD.DX.a", false},
      {"_QM.QMRD.D", "_QM.QMRD.D", false},
      {"_QM.QMRD.D.", "_QM.QMRD.D.", false},
      {"_QM.QMRD.P", "_QM.QMRD.P", false},
  };
  for (const Row& r : rows) {
    // Starts as the opposite of what is expected, so the row fails unless the call writes the flag
    // in both cases.
    bool stripped = !r.stripped;
    EXPECT_EQ(stripRouterDataPrefix(r.subject, &stripped), r.expected) << r.subject;
    EXPECT_EQ(stripped, r.stripped) << r.subject;
  }
}

}  // namespace

namespace {

struct Message {
  zoxqmMsg m = nullptr;
  // A failed ASSERT returns from the test at once; the destructor still frees the message then.
  ~Message() {
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
};

// "-" for a dropped message, else "<src>/<hop>" after the stamp, read
// from the envelope; the data part must not have gained a field.
std::string fieldsOf(zoxqmMsg m) {
  // Fits only messages built with exactly one data field, such as "n" in the row loops.
  zoxqm_u32 fields = 0;
  EXPECT_QM_OK(zoxqmMsg_GetNumFields(m, &fields));
  EXPECT_EQ(fields, 1u) << "the application's message is left alone";
  std::string out = envelopeTextOf(m, "src");
  // A negative hop means none was found, and the text then ends after the source, which no
  // expected value matches.
  if (envelopeHopOf(m) >= 0) out += "/" + std::to_string(envelopeHopOf(m));
  return out;
}

TEST(DataForwarding, StampOnMessages) {
  const char* kNode = "0A000101/east";
  struct Row {
    const char* what;
    const char* src;  // NULL: none
    int hop;          // -1: none; -2: a U32 "hop"
    bool daemonMade;
    // An empty name stands for a network without a designated router.
    const char* node;
    const char* expected;
  } rows[] = {
      {"a client's message", nullptr, -1, false, kNode, "0A000101/east/1"},
      {"a daemon-made advisory", nullptr, -1, true, kNode, "-"},
      {"no designated router", nullptr, -1, false, "", "-"},
      {"routed data counts on", "0A000201/west.lan", 2, false, kNode, "0A000201/west.lan/3"},
      {"back at its own network", kNode, 2, false, kNode, "-"},
      {"src without hop", "0A000201/west.lan", -1, false, kNode, "-"},
      {"a hop of another type is no hop", "0A000201/west.lan", -2, false, kNode, "-"},
      {"a client's stray hop of another type gives way", nullptr, -2, false, kNode,
       "0A000101/east/1"},
      {"at the hop limit", "0A000201/west.lan", 64, false, kNode, "-"},
  };
  for (const Row& r : rows) {
    Message msg;
    ASSERT_QM_OK(zoxqmMsg_Create(&msg.m));
    ASSERT_QM_OK(zoxqmMsg_AddI32Ex(msg.m, "n", 1, 0));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(msg.m, "east.prices.x"));
    if (r.src != nullptr) putEnvelopeString(msg.m, "src", r.src);
    if (r.hop >= 0) putEnvelopeHop(msg.m, static_cast<zoxqm_u32>(r.hop));
    // The value 2 is well below the limit, so only the type can make the row with a source fail.
    if (r.hop == -2) putEnvelopeHop(msg.m, 2, ZOXQMMSG_TYPE_U32);
    if (r.daemonMade) _zoxqmMsg_SetDaemonMade(msg.m);
    // Must run before fieldsOf, since it writes the stamp into the envelope that is read back; a
    // dropped message is not read at all.
    const bool forward = stampSource(msg.m, r.node);
    EXPECT_EQ(forward ? fieldsOf(msg.m) : "-", r.expected) << r.what;
  }
  // Fields of those names in the data part are the application's own: the
  // message counts as a client's and is stamped in its envelope.
  Message msg;
  ASSERT_QM_OK(zoxqmMsg_Create(&msg.m));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(msg.m, "src", "0A000201/west.lan", 0));
  // 70 is past the hop limit and the source above is foreign: had the stamp looked at the data
  // part, the message would be dropped or keep that source, not become kNode with hop 1.
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(msg.m, "hop", 70, 0));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(msg.m, "east.prices.x"));
  ASSERT_TRUE(stampSource(msg.m, kNode));
  EXPECT_EQ(envelopeTextOf(msg.m, "src"), kNode);
  EXPECT_EQ(envelopeHopOf(msg.m), 1);
  const char* src = nullptr;
  // The application's own "src" must come through the stamping unchanged, next to the envelope
  // field of the same name.
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(msg.m, "src", &src, 0));
  EXPECT_STREQ(src, "0A000201/west.lan");
}

TEST(DataForwarding, NeighbourHopOnMessages) {
  struct Row {
    const char* what;
    bool src;
    int hop;
    bool forward;
  } rows[] = {
      {"counted up", true, 5, true},
      {"no src", false, 5, false},
      {"no hop", true, -1, false},
      {"at the limit", true, 64, false},
      {"the last hop allowed", true, 63, true},
  };
  for (const Row& r : rows) {
    Message msg;
    ASSERT_QM_OK(zoxqmMsg_Create(&msg.m));
    ASSERT_QM_OK(zoxqmMsg_AddI32Ex(msg.m, "n", 1, 0));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(msg.m, "east.prices.x"));
    if (r.src) putEnvelopeString(msg.m, "src", "0A000201/west.lan");
    if (r.hop >= 0) putEnvelopeHop(msg.m, static_cast<zoxqm_u32>(r.hop));
    // Called once per message, because success also raises the hop in the envelope; a second call
    // would count twice.
    EXPECT_EQ(countNeighborHop(msg.m), r.forward) << r.what;
    if (r.forward) {
      // The last row goes on with 63 raised to 64, a value the next router's check refuses.
      EXPECT_EQ(fieldsOf(msg.m), "0A000201/west.lan/" + std::to_string(r.hop + 1));
    }
  }
}

}  // namespace

namespace {

// One local network as the topic lists leave it: this router, a live and
// a dead peer, and who imports what.
struct Network {
  LocalNetwork lan;
  Network() {
    // The order matters: the line that marks a peer dead picks the third by index.
    for (const char* node : {"0A000201/west.lan", "0A000202/west.lan", "0A000203/west.lan"}) {
      auto peer = std::make_unique<LocalPeer>();
      peer->nodeName = node;
      lan.peers.push_back(std::move(peer));
    }
    lan.peers[2]->dead = true;
    lan.importTable["east.>"]["0A000201/west.lan"] = 1;    // this router
    lan.importTable["svc.*"]["0A000202/west.lan"] = 1;     // a live peer
    lan.importTable["gone.>"]["0A000203/west.lan"] = 1;    // a dead peer
    lan.importTable["other.>"]["0A000909/elsewhere"] = 1;  // no router here
  }
};

// The prefix is left out when a live router on the network, this one included, imports the
// subject. A dead peer or a node that is no peer here does not count, and "svc.*" covers
// "svc.time" but not "svc.time.more". Inbox and direct subjects stay plain although nobody imports
// them.
TEST(DataForwarding, PrefixWhenNoRouterOnTheNetworkImports) {
  Network n;
  struct Row {
    std::string subject;
    PublishAs expected;
    const char* published;  // for kPrefixed
  } rows[] = {
      {"east.prices.x", PublishAs::kPlain, nullptr},
      {"svc.time", PublishAs::kPlain, nullptr},
      {"svc.time.more", PublishAs::kPrefixed, "_QM.QMRD.D.svc.time.more"},
      {"gone.x", PublishAs::kPrefixed, "_QM.QMRD.D.gone.x"},
      {"other.x", PublishAs::kPrefixed, "_QM.QMRD.D.other.x"},
      {"_INBOX.0A000101.7", PublishAs::kPlain, nullptr},
      {"_DIRECT.0A000101.7", PublishAs::kPlain, nullptr},
      {std::string(245, 'a'), PublishAs::kTooLong, nullptr},
  };
  for (const Row& r : rows) {
    // The prefix adds 11 characters, so the subject of 245 would become 256 and leave no room for
    // the terminator. The starting text shows that the buffer is written only for kPrefixed.
    char out[256] = "untouched";
    EXPECT_EQ(publishSubject(n.lan, r.subject, out, sizeof out), r.expected) << r.subject;
    if (r.expected == PublishAs::kPrefixed) {
      EXPECT_STREQ(out, r.published);
      bool stripped = false;
      // Publishing and stripping must stay inverse, or receiving routers would forward the data
      // under a wrong subject.
      EXPECT_EQ(stripRouterDataPrefix(out, &stripped), r.subject) << "the receivers' strip";
    } else {
      EXPECT_STREQ(out, "untouched") << r.subject;
    }
  }
}

}  // namespace
