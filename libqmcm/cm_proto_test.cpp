// ctest-labels: unit concurrency
// ctest-timeout: 120
//
// The certified catalogue: codes both ways, the sequence-number width rule,
// the fields of control messages and announcements as decoded from the
// wire, the advisory names and when the delivery advisories are raised.
#include "libqmcm/cm_proto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "libqm/trace.h"
#include "libqmcm/cm_testkit.hpp"

namespace {

using cmtest::AdvisoryLog;
using cmtest::CmTransport;
using cmtest::Locked;
using cmtest::OpenLibrary;

// Checks the code table, the sequence-number helpers, the message builders and the advisories
// against expected values. The CmCatalogue tests call the free functions without a transport; the
// CmBuilders tests use a certified transport named "pub.alpha" on the process transport and hold
// its lock through Locked while they call the builders. Field types are mostly checked with
// wireType, which sends a message through its bytes, so that what a receiver would decode is
// compared and not the sender's own record. Advisories are caught by AdvisoryLog listeners, which
// must exist before the advisory is raised.
TEST(CmCatalogue, CodesMapBothWaysForEveryRow) {
  const struct {
    const char* code;
    zoxqm_u32 type;
  } rows[] = {{"UNK", 0},  {"ANN", 1},  {"SAM", 2},  {"ANR", 3},  {"RRQ", 4},  {"RAC", 10},
              {"CAN", 11}, {"RUN", 12}, {"INV", 9},  {"RDS", 5},  {"ACC", 6},  {"ACK", 7},
              {"NAK", 8},  {"RAK", 13}, {"DAT", 14}, {"DAP", 15}, {"DUN", 16}, {"SUN", 17},
              {"CON", 18}, {"DCN", 19}, {"STT", 20}, {"LSN", 21}, {"CLS", 22}};
  ASSERT_EQ(std::size(rows), ZOXQMCM_MSG_TYPE_COUNT);
  // Each row is checked by position and in both directions. A row moved in MapProtoMsg fails the
  // first check even though both lookups would still find it.
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].code);
    EXPECT_STREQ(MapProtoMsg[i].code, rows[i].code);  // the table's own order
    EXPECT_EQ(static_cast<zoxqm_u32>(MapProtoMsg[i].type), rows[i].type);
    EXPECT_STREQ(_zoxqmcmMsgType_Map(rows[i].type), rows[i].code);
    EXPECT_EQ(static_cast<zoxqm_u32>(_zoxqmcmMsgTypeString_GetType(rows[i].code)), rows[i].type);
  }
  // Near misses: wrong case, one letter short, one letter long, and empty. They would pass if the
  // lookup compared prefixes or ignored case.
  for (const char* unknown : {"XYZ", "ann", "AN", "ANNN", ""})
    EXPECT_EQ(_zoxqmcmMsgTypeString_GetType(unknown), pmtUnknown) << unknown;
  EXPECT_EQ(_zoxqmcmMsgTypeString_GetType(nullptr), pmtUnknown);
  // Types run from 0 to 22, so 23 is the first number outside the table.
  EXPECT_EQ(_zoxqmcmMsgType_Map(23), nullptr);
}

// The field's wire type after a round trip through bytes.
zoxqm_u8 wireType(zoxqmMsg m, const char* name) {
  // Gives 0 both when the message cannot be encoded or decoded and when the field is missing, so a
  // comparison with an expected type fails in each case.
  const void* bytes = nullptr;
  zoxqmMsg copy = nullptr;
  zoxqmMsgField f{};
  if (zoxqmMsg_GetAsBytes(m, &bytes) != ZOXQM_OK ||
      zoxqmMsg_CreateFromBytes(&copy, bytes) != ZOXQM_OK)
    return 0;
  // The type is taken out as a plain number before the copy is destroyed, since f may refer to
  // memory of the copy.
  const zoxqm_u8 t = zoxqmMsg_GetFieldEx(copy, name, &f, 0) == ZOXQM_OK ? f.type : 0;
  zoxqmMsg_Destroy(copy);
  return t;
}

// Tests the two values around the bound, 4294967295 and 4294967296, and updates that cross it in
// both directions or stay below it.
TEST(CmCatalogue, SequenceNumbersTakeU64OnlyFrom2To32) {
  const struct {
    zoxqm_u64 first;
    zoxqm_u64 update;  // 0: no update
    zoxqm_u8 type;
  } cases[] = {
      {4294967295ull, 0, ZOXQMMSG_TYPE_U32},
      {4294967296ull, 0, ZOXQMMSG_TYPE_U64},
      {7, 4294967296ull, ZOXQMMSG_TYPE_U64},  // U32 grows into U64
      {4294967296ull, 5, ZOXQMMSG_TYPE_U32},  // and back
      {4294967295ull, 4294967295ull, ZOXQMMSG_TYPE_U32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.update));
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(_zoxqmcm_AddSeqno(m, "seql", c.first));
    // An update of 0 stands for no update in the table, so an update to the number 0 is not
    // covered by these rows.
    if (c.update != 0) ASSERT_QM_OK(_zoxqmcm_UpdateSeqno(m, "seql", c.update));
    const zoxqm_u64 want = c.update != 0 ? c.update : c.first;
    EXPECT_EQ(wireType(m, "seql"), c.type);
    zoxqm_u32 fields = 0;
    ASSERT_QM_OK(zoxqmMsg_GetNumFields(m, &fields));
    // A change of width must replace the field. If the U64 were added beside the old U32 the count
    // would be 2, and a reader might find the outdated number.
    EXPECT_EQ(fields, 1u) << "one seql field";
    zoxqm_u64 got = 0;
    ASSERT_QM_OK(_zoxqmcm_GetSeqno(m, "seql", &got));
    EXPECT_EQ(got, want);
    zoxqmMsg_Destroy(m);
  }
  EXPECT_EQ(_zoxqmcm_AddSeqno(nullptr, "seql", 1), ZOXQM_INVALID_MSG);
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_EQ(_zoxqmcm_AddSeqno(m, nullptr, 1), ZOXQM_INVALID_ARG);
  // "seql" and "seqh" only together; a STRING is no sequence number.
  zoxqm_u64 lo = 0, hi = 0;
  ASSERT_QM_OK(_zoxqmcm_AddSeqno(m, "seql", 3));
  // Only "seql" is present, so the pair must be refused although one half is readable.
  EXPECT_FALSE(_zoxqmcm_GetSeqLHFromMsg(m, &lo, &hi));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "seqh", "9", 0));
  // Now "seqh" exists but is the text "9", which _zoxqmcm_GetSeqno rejects by type and does not
  // convert.
  EXPECT_FALSE(_zoxqmcm_GetSeqLHFromMsg(m, &lo, &hi));
  ASSERT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "seqh", 0));
  // Above 2^32, so the pair has a U32 "seql" and a U64 "seqh"; the two widths need not agree.
  ASSERT_QM_OK(_zoxqmcm_AddSeqno(m, "seqh", 5000000000ull));
  EXPECT_TRUE(_zoxqmcm_GetSeqLHFromMsg(m, &lo, &hi));
  EXPECT_EQ(lo, 3u);
  EXPECT_EQ(hi, 5000000000ull);
  zoxqmMsg_Destroy(m);
}

// Gives each test a fresh certified transport. The order of the members matters: lib_ is
// constructed before cm_ and destroyed after it, so the library object outlives the transport that
// depends on it.
class CmBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.opened);
    // The name given here is the one the tests expect back in "cmnam".
    ASSERT_QM_OK(cm_.create(ZOXQM_PROCESS_TRANSPORT, "pub.alpha", true));
  }
  OpenLibrary lib_;
  CmTransport cm_;
};

// Builds one NAK for each side and reads back subjects, envelope and body, then tries arguments
// that must be refused.
TEST_F(CmBuilders, ControlMessageCarriesItsFieldsOnTheWire) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, "orders.eu"), 0);
  for (const bool publisher : {true, false}) {
    SCOPED_TRACE(publisher ? "publisher side" : "listener side");
    // Held for one round of the loop and released at its end; the error cases below take the lock
    // again.
    Locked cm(cm_.id);
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(_zoxqmcm_BuildControlMessage(cm.get(), pmtNAK, cm->cmName, "_INBOX.0a000001.s.7",
                                              wire, cm->inbox, publisher ? ZOXQM_TRUE : ZOXQM_FALSE,
                                              &m));
    // Checked first: reading the envelope marks its unknown fields again.
    EXPECT_FALSE(_zoxqmMsg_EnvelopeCheck(m)) << "the link must keep the envelope field";
    const char* s = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetSendSubject(m, &s));
    EXPECT_STREQ(s, "_INBOX.0a000001.s.7");
    ASSERT_QM_OK(zoxqmMsg_GetReplySubject(m, &s));
    EXPECT_STREQ(s, cm->inbox);
    zoxqmMsgField f{};
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(m, publisher ? "cmssub" : "cmlsub", &f));
    EXPECT_EQ(f.type, ZOXQMMSG_TYPE_SUBJECT);
    // The envelope must name one side only: a publisher's message has "cmssub" and no "cmlsub", a
    // listener's the reverse.
    EXPECT_EQ(_zoxqmMsg_GetEnvelopeField(m, publisher ? "cmlsub" : "cmssub", &f), ZOXQM_NOT_FOUND);
    // The body, decoded from its bytes.
    EXPECT_EQ(wireType(m, "cmtyp"), ZOXQMMSG_TYPE_STRING);
    EXPECT_EQ(wireType(m, "cmnam"), ZOXQMMSG_TYPE_STRING);
    EXPECT_EQ(wireType(m, "cmsub"), ZOXQMMSG_TYPE_SUBJECT);
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "cmtyp", &s, 0));
    EXPECT_STREQ(s, "NAK");
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "cmnam", &s, 0));
    EXPECT_STREQ(s, "pub.alpha");
    zoxqm_u32 n = 0;
    ASSERT_QM_OK(zoxqmMsg_GetNumFields(m, &n));
    // Three body fields and no more: the envelope's subject field must not be counted in the body.
    EXPECT_EQ(n, 3u);
    zoxqmMsg_Destroy(m);
  }
  Locked cm(cm_.id);
  zoxqmMsg m = nullptr;
  // In these three calls *out is not written, so m stays null and there is nothing to destroy.
  EXPECT_EQ(_zoxqmcm_BuildControlMessage(cm.get(), pmtACK, nullptr, "_INBOX.x.y.1", wire, nullptr,
                                         ZOXQM_FALSE, &m),
            ZOXQM_INVALID_ARG);
  EXPECT_EQ(
      _zoxqmcm_BuildControlMessage(cm.get(), pmtACK, "n", nullptr, wire, nullptr, ZOXQM_FALSE, &m),
      ZOXQM_INVALID_ARG);
  // "a..b" has an empty element between its dots, so the arguments pass the null checks and the
  // failure comes from the addressing step.
  EXPECT_EQ(
      _zoxqmcm_BuildControlMessage(cm.get(), pmtACK, "n", "a..b", wire, nullptr, ZOXQM_FALSE, &m),
      ZOXQM_INVALID_SUBJECT);
}

// The one-piece builder must give the receiver exactly what the general
// builder plus one field call per field gives: the same bytes on the wire,
// the same marker bits and the same view of the envelope, and the same
// status where it cannot build.
TEST_F(CmBuilders, OnePieceControlMessageHasTheGeneralBuildersBytes) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, "orders.eu.>"), 0);
  // 16 characters of prefix and 230 of filler make 246; the plain subject below has 8 + 210 = 218.
  // Both exceed the 200 bytes of the application's setter, so the general builder has to go
  // through the addressed copy.
  const std::string longInbox = "_INBOX.0a000001." + std::string(230, 'q');
  const std::string longPlain = "replies." + std::string(210, 'r');
  const zoxqmMsgField nak[] = {_zoxqmcm_SeqnoField("seql", 7), _zoxqmcm_SeqnoField("seqh", 9)};
  // One message with both widths: 4294967295 is the largest U32, while 2^40 needs a U64.
  const zoxqmMsgField wide[] = {_zoxqmcm_SeqnoField("seql", 4294967295ull),
                                _zoxqmcm_SeqnoField("seqh", 1ull << 40)};
  // Five fields are the most the one-piece form takes, so this row fills its body array to the
  // end.
  const zoxqmMsgField rrq[] = {_zoxqmcm_U32Field("cmflg", 5), _zoxqmcm_U32Field("crt", 1000),
                               _zoxqmcm_U32Field("inc", 2), _zoxqmcm_U32Field("lcrt", 3000),
                               _zoxqmcm_U32Field("linc", 1)};
  // n may be smaller than the array behind extra: the rows with n = 1 send just "seql" from nak.
  struct Row {
    const char* what;
    zoxqm_u32 type;
    const char* destination;
    bool publisher;
    const zoxqmMsgField* extra;
    zoxqm_u32 n;
  } rows[] = {
      {"NAK of small numbers", pmtNAK, "_INBOX.0a000001.s.7", false, nak, 2},
      {"NAK across the 32-bit bound", pmtNAK, "_INBOX.0a000001.s.7", false, wide, 2},
      {"RRQ with five fields", pmtRegRequest, "_INBOX.0a000001.s.7", false, rrq, 5},
      {"publisher side, no field", pmtDataUnavailable, "_INBOX.0a000001.s.7", true, nullptr, 0},
      {"an inbox of 250 bytes", pmtACK, longInbox.c_str(), false, nak, 1},
      {"a plain subject over 200 bytes", pmtACK, longPlain.c_str(), false, nak, 1},
      {"a destination that is no subject", pmtACK, "a..b", false, nak, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Locked cm(cm_.id);
    const zoxqm_bool side = r.publisher ? ZOXQM_TRUE : ZOXQM_FALSE;
    zoxqmMsg general = nullptr, direct = nullptr;
    zoxqm_status gs = _zoxqmcm_BuildControlMessage(cm.get(), r.type, cm->cmName, r.destination,
                                                   wire, cm->inbox, side, &general);
    // Stops at the first failure, so gs is the status that the one-piece builder has to reproduce.
    for (zoxqm_u32 i = 0; i < r.n && gs == ZOXQM_OK; ++i)
      gs = zoxqmMsg_AddField(general, &r.extra[i]);
    const zoxqm_status ds = _zoxqmcm_WriteControlMessage(
        cm.get(), r.type, cm->cmName, r.destination, wire, cm->inbox, side, r.extra, r.n, &direct);
    // Fatal, because the lines below use both messages and one of them would be null if just one
    // builder had succeeded.
    ASSERT_EQ(ds, gs);
    if (gs != ZOXQM_OK) continue;
    // The marker bits are compared before the envelope is read, since reading it can set them
    // again and hide a difference.
    EXPECT_EQ(_zoxqmMsg_EnvelopeCheck(direct), _zoxqmMsg_EnvelopeCheck(general));
    EXPECT_EQ(_zoxqmMsg_EnvelopeQmcmCheck(direct), _zoxqmMsg_EnvelopeQmcmCheck(general));
    const char* a = nullptr;
    const char* b = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetReplySubject(direct, &a));
    ASSERT_QM_OK(zoxqmMsg_GetReplySubject(general, &b));
    EXPECT_STREQ(a, b);
    ASSERT_QM_OK(zoxqmMsg_GetSendSubject(direct, &a));
    ASSERT_QM_OK(zoxqmMsg_GetSendSubject(general, &b));
    EXPECT_STREQ(a, b);
    zoxqmMsgField f{};
    EXPECT_QM_OK(_zoxqmMsg_GetEnvelopeField(direct, r.publisher ? "cmssub" : "cmlsub", &f));
    // The whole envelope as it travels; its length word leads, in network
    // order.
    const void* gb = nullptr;
    const void* db = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(general, &gb));
    ASSERT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(direct, &db));
    // Takes the length from the first four bytes, high byte first, and copies that many bytes with
    // the length word included: 00 00 00 5A gives 90 bytes. Widening to zoxqm_u32 before the shift
    // keeps a high byte of 0x80 or more from overflowing a signed int.
    auto bytes = [](const void* p) {
      const auto* q = static_cast<const char*>(p);
      const auto* u = static_cast<const zoxqm_u8*>(p);
      return std::string(
          q, zoxqm_u32{u[0]} << 24 | zoxqm_u32{u[1]} << 16 | zoxqm_u32{u[2]} << 8 | u[3]);
    };
    // The strings carry their length, so NUL bytes inside the envelope are compared as well.
    EXPECT_EQ(bytes(db), bytes(gb));
    zoxqmMsg_Destroy(general);
    zoxqmMsg_Destroy(direct);
  }
}

// Runs the announcement body for ANN, SAM and ANR on one transport, with two ledger flags set that
// the mask must remove.
TEST_F(CmBuilders, AnnouncementsCarryIdentityAndMaskedFlags) {
  Locked cm(cm_.id);
  cm->flags |= ZOXQMCM_FLAG_SYNC_LEDGER | ZOXQMCM_FLAG_LEDGER;  // must not be announced
  for (const zoxqm_u32 type : {1u, 2u, 3u}) {
    SCOPED_TRACE(_zoxqmcmMsgType_Map(type));
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    // The searched name is passed for each type on purpose; it may show up as "cmdes" only in the
    // ANR.
    ASSERT_QM_OK(_zoxqmcm_BuildAnnounce(cm.get(), type, "sub.beta", m));
    const char* s = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "cmtyp", &s, 0));
    EXPECT_STREQ(s, _zoxqmcmMsgType_Map(type));
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "cmnam", &s, 0));
    EXPECT_STREQ(s, "pub.alpha");
    zoxqm_u32 v = 0;
    ASSERT_QM_OK(zoxqmMsg_GetU32Ex(m, "crt", &v, 0));
    EXPECT_EQ(v, cm->creation);
    ASSERT_QM_OK(zoxqmMsg_GetU32Ex(m, "inc", &v, 0));
    EXPECT_EQ(v, 1u);
    ASSERT_QM_OK(zoxqmMsg_GetU32Ex(m, "cmflg", &v, 0));
    // Exactly this flag must remain. A ledger flag that slipped through the mask would make the
    // value differ.
    EXPECT_EQ(v, ZOXQMCM_FLAG_REQUEST_OLD);
    EXPECT_EQ(wireType(m, "crt"), ZOXQMMSG_TYPE_U32);
    EXPECT_EQ(wireType(m, "cmflg"), ZOXQMMSG_TYPE_U32);
    // The status is kept and judged afterwards, because a missing field is right for ANN and SAM
    // and wrong for ANR.
    const zoxqm_status des = zoxqmMsg_GetStringEx(m, "cmdes", &s, 0);
    if (type == pmtAnnounceRequest) {
      ASSERT_QM_OK(des);
      EXPECT_STREQ(s, "sub.beta");
    } else {
      EXPECT_EQ(des, ZOXQM_NOT_FOUND);
    }
    zoxqmMsg_Destroy(m);
  }
  // Cleared while the lock is still held, so that the teardown does not act on ledger flags that
  // this test set by hand.
  cm->flags &= ~(ZOXQMCM_FLAG_SYNC_LEDGER | ZOXQMCM_FLAG_LEDGER);
}

// Covers digits in both cases, an inbox inside another inbox, and texts that end before, at or
// after the separator.
TEST(CmCatalogue, ConflictingInboxAddressIsReadOnlyFromEightHexDigits) {
  const struct {
    const char* inbox;
    bool found;
    const char* dotted;
  } cases[] = {
      {"_INBOX.0a000001.1234.5", true, "10.0.0.1"},
      {"_INBOX.C0A80102.s.1", true, "192.168.1.2"},
      {"_INBOX.0a000001.ROUTED._INBOX.7f000001.x.1", true, "127.0.0.1"},  // the last one
      {"_INBOX.42", false, ""},                                           // too short
      {"_INBOX.0a00000g.s.1", false, ""},                                 // not hexadecimal
      {"_INBOX", false, ""},                                              // at the very end
      {"_INBOX.", false, ""},
      {"no.inbox.here", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbox);
    zoxqm_ipaddr32 a = 0;
    // Compared before the address is used: a is written only on success, and rows without an
    // address leave the loop right after this.
    ASSERT_EQ(static_cast<bool>(_zoxqmcm_InboxAddress(c.inbox, &a)), c.found);
    if (!c.found) continue;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    EXPECT_STREQ(dotted, c.dotted);
  }
  EXPECT_FALSE(_zoxqmcm_InboxAddress(nullptr, nullptr));
}

// Raises eight advisories, one of which must fail, and compares the seven received with the order
// of the calls.
TEST_F(CmBuilders, AdvisoriesAreNamedGroupTypeLastAndStayWithin255Bytes) {
  // Listens before the first advisory is raised; one raised earlier would be missing and shift the
  // indexes below.
  AdvisoryLog log(ZOXQM_PROCESS_TRANSPORT);
  ASSERT_TRUE(log.ok());
  Locked cm(cm_.id);
  // "_QM.ERROR.QMCM.REGISTRATION.COLLISION." is 38 characters; a last
  // element of 217 makes 255, one more passes the limit.
  const std::string fits = std::string(100, 'a') + "." + std::string(94, 'b');
  // 120 + 1 + 120 = 241 characters, with the 38 in front 279, well over the limit. The name above
  // has 195 and comes to 233.
  const std::string tooLong = std::string(120, 'a') + "." + std::string(120, 'b');
  EXPECT_QM_OK(_zoxqmcm_GenRegAdv3(cm.get(), "peer.one", "MOVED", "INFO"));
  EXPECT_QM_OK(
      _zoxqmcm_GenRegAdv1(cm.get(), "orders.eu", "NO_RESPONSE", "WARN", "pub.x", "sender"));
  EXPECT_QM_OK(
      _zoxqmcm_GenRegAdv0(cm.get(), "orders.eu", "CERTIFIED", "INFO", "pub.x", 7, ZOXQM_FALSE));
  EXPECT_QM_OK(_zoxqmcm_GenRegAdv2(cm.get(), "orders.eu", "CLOSED", "INFO", "sub.y", 9, 8));
  EXPECT_QM_OK(_zoxqmcm_GenRelayAdv(cm.get(), "relay.one", "CONNECTED"));
  EXPECT_QM_OK(_zoxqmcm_GenRegCollisionAdv(cm.get(), fits.c_str(), "_INBOX.0a000001.s.1"));
  // Only the failure is checked, not which status it has.
  EXPECT_NE(_zoxqmcm_GenRegCollisionAdv(cm.get(), tooLong.c_str(), "_INBOX.0a000001.s.1"),
            ZOXQM_OK);
  EXPECT_QM_OK(_zoxqmcm_GenRegCollisionAdv(cm.get(), "pub.alpha", "_INBOX.42"));
  // Delivery to the log may lag behind the calls, so the test waits for the seventh advisory
  // before it takes the list.
  ASSERT_TRUE(WaitFor([&] { return log.size() >= 7; }));
  const auto seen = log.all();
  // Fatal, because the lines below index up to seen[6]. An eighth entry here would mean that the
  // overlong advisory was raised after all.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].subject, "_QM.INFO.QMCM.REGISTRATION.MOVED.peer.one");
  EXPECT_EQ(seen[0].name, "peer.one");
  EXPECT_EQ(seen[1].subject, "_QM.WARN.QMCM.REGISTRATION.NO_RESPONSE.orders.eu");
  EXPECT_EQ(seen[2].subject, "_QM.INFO.QMCM.REGISTRATION.CERTIFIED.orders.eu");
  EXPECT_EQ(seen[3].subject, "_QM.INFO.QMCM.REGISTRATION.CLOSED.orders.eu");
  EXPECT_EQ(seen[4].subject, "_QM.INFO.QMCM.RELAY.CONNECTED.relay.one");
  EXPECT_EQ(seen[5].subject, "_QM.ERROR.QMCM.REGISTRATION.COLLISION." + fits);
  EXPECT_TRUE(seen[5].hasAddress);
  EXPECT_EQ(seen[5].inbox, "_INBOX.0a000001.s.1");
  EXPECT_EQ(seen[6].subject, "_QM.ERROR.QMCM.REGISTRATION.COLLISION.pub.alpha");
  EXPECT_FALSE(seen[6].hasAddress) << "no address in an inbox without eight digits";
}

// Raises the delivery advisories with no matching listener, then with one for COMPLETE, then with
// tracing and no listener. The calls return ZOXQM_OK even when nothing is raised, so the listeners
// and the trace have to show the difference.
TEST_F(CmBuilders, DeliveryAdvisoriesOnlyWhenSomeoneListensOrTraced) {
  Locked cm(cm_.id);
  {
    // A listener on another advisory does not count.
    AdvisoryLog other(ZOXQM_PROCESS_TRANSPORT, "_QM.INFO.QMCM.REGISTRATION.>");
    ASSERT_TRUE(other.ok());
    EXPECT_QM_OK(_zoxqmcm_GenDeliveryAdv(cm.get(), "orders.eu", "COMPLETE", nullptr, 3));
    EXPECT_QM_OK(_zoxqmcm_GenDeliveryAdv(cm.get(), "orders.eu", "CONFIRM", "sub.y", 3));
    // Subscribed after the first two calls, so only those with number 4 can reach it, and of these
    // the CONFIRM does not match its subject.
    AdvisoryLog complete(ZOXQM_PROCESS_TRANSPORT, "_QM.INFO.QMCM.DELIVERY.COMPLETE.>");
    ASSERT_TRUE(complete.ok());
    EXPECT_QM_OK(_zoxqmcm_GenDeliveryAdv(cm.get(), "orders.eu", "COMPLETE", nullptr, 4));
    EXPECT_QM_OK(_zoxqmcm_GenDeliveryAdv(cm.get(), "orders.eu", "CONFIRM", "sub.y", 4));
    ASSERT_TRUE(complete.waitFor("_QM.INFO.QMCM.DELIVERY.COMPLETE.orders.eu"));
    // One entry: the COMPLETE with number 4. A second one would mean that CONFIRM had been
    // delivered to a listener for COMPLETE.
    EXPECT_EQ(complete.size(), 1u);
  }
  // With trace module ADV on they are raised for nobody. Nothing receives
  // them then, so the trace of the distribution (module TPORT) shows it.
  const std::string file = ::testing::TempDir() + "cm_adv_trace.txt";
  // Raises one advisory under the given trace modules and tells whether the trace shows a
  // distribution. The file is removed first, so that text left from an earlier run cannot count as
  // a hit.
  const auto distributions = [&](const char* modules) {
    std::remove(file.c_str());
    EXPECT_QM_OK(_zoxqmTrace_Init(modules, file.c_str(), nullptr));
    EXPECT_QM_OK(_zoxqmcm_GenDeliveryAdv(cm.get(), "traced.eu", "COMPLETE", nullptr, 6));
    _zoxqmTrace_DisableModules();
    // The trace is stopped before the file is opened, so that the search runs over a finished
    // file.
    _zoxqmTrace_Stop();
    std::ifstream f(file);
    const std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    return out.find("zoxqmTransport_Distribute(") != std::string::npos;
  };
  // Both listeners ended with the block above, so the two runs differ only in module ADV: without
  // it no distribution may appear, with it one must.
  EXPECT_FALSE(distributions("TPORT"));
  EXPECT_TRUE(distributions("ADV,TPORT"));
}

}  // namespace
