// The envelope: its bytes for messages built both ways, the subject limits,
// the switch between the views of received envelopes, whole-message
// writes, comm id and clearing; the text form and date-time texts.

// GCC 12 at -O2 warns falsely inside std::vector's copy of the one-byte
// initializer lists that build the expected bytes below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/platform/datetime.h"
#include "qm_test.hpp"

namespace {

using Bytes = std::vector<zoxqm_u8>;

// Holds one message so that it is destroyed even when an ASSERT ends the test early. The
// destructor skips a null handle, such as after a write that failed, and one that no longer passes
// ZOXQMMSG_VALID.
struct Owned {
  zoxqmMsg m = nullptr;
  ~Owned() {
    if (m && ZOXQMMSG_VALID(m)) zoxqmMsg_Destroy(m);
  }
};

// Copies the envelope out as a vector. The length comes from the message itself: its first four
// bytes are a big-endian count of the whole message, those four included.
Bytes envelope_bytes(zoxqmMsg m) {
  const void* p;
  EXPECT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(m, &p));
  const auto* b = static_cast<const zoxqm_u8*>(p);
  // b[0] is widened to unsigned first, because a byte of 0x80 or more shifted by 24 would not fit
  // a signed int. The bytes 00 00 00 39 give 57.
  const zoxqm_u32 n = (zoxqm_u32{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  return {b, b + n};
}

// Copies the data message out. Unlike envelope_bytes it takes the length from
// zoxqmMsg_GetByteSize, so a comparison with expected bytes also checks that call.
Bytes data_bytes(zoxqmMsg m) {
  const void* p;
  EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &p));
  zoxqm_u32 n;
  EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &n));
  const auto* b = static_cast<const zoxqm_u8*>(p);
  return {b, b + n};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The + 1 keeps the closing NUL, which string values carry on the wire.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }
// The big-endian order of the size at the head of a message and of the four-byte size after 0x7A.
Bytes u32be(zoxqm_u32 v) {
  return {static_cast<zoxqm_u8>(v >> 24), static_cast<zoxqm_u8>(v >> 16),
          static_cast<zoxqm_u8>(v >> 8), static_cast<zoxqm_u8>(v)};
}
// Follows the four size bytes of a message, so a message without fields is 8 bytes long.
const Bytes kMagic = {0x99, 0x55, 0xEE, 0xAA};
// "a.b" as a wire-form subject.
const Bytes kAB = {0x00, 0x09, 0x02, 0x03, 'a', 0, 0x03, 'b', 0};

// The null start value and the "<null>" fallback turn a failed conversion into a plain mismatch,
// where building a std::string from a null pointer would be undefined.
std::string text_form(zoxqmMsg m) {
  const char* t = nullptr;
  EXPECT_QM_OK(zoxqmMsg_ConvertToString(m, &t));
  return t ? t : "<null>";
}

// Both ways of building a message with a subject give the same envelope.
TEST(MsgEnvelope, BytesBuiltByWriteAndBySetSendSubject) {
  // Size 14 is 4 size bytes, 4 magic bytes and 6 for the field: name length 2 (the NUL counts),
  // 'n', NUL, type 11, value size 1, value 7.
  const Bytes data = cat({u32be(14), kMagic, {2, 'n', 0, 11, 1, 7}});
  // The 43 bytes around the data message are 8 for size and magic, 7 + 9 for "sub", 11 for "mtype"
  // and 8 for the head of "data". With the 14 data bytes the envelope is 57 bytes long.
  const Bytes want = cat({u32be(43 + 14),
                          kMagic,
                          {4, 's', 'u', 'b', 0, 2, 0x79},
                          kAB,
                          {6, 'm', 't', 'y', 'p', 'e', 0, 8, 2, 'D', 0},
                          {5, 'd', 'a', 't', 'a', 0, 1, 0x7A},
                          data});
  // The first way: build the data message field by field, then give it a subject.
  Owned set;
  ASSERT_QM_OK(zoxqmMsg_Create(&set.m));
  ASSERT_QM_OK(zoxqmMsg_AddI8Ex(set.m, "n", 7, 0));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(set.m, "a.b"));

  // The second way: hand the subject and an array of fields to one call, which creates the message
  // as well. The null argument means no reply subject.
  Owned written;
  zoxqmMsgField f{};
  f.name = "n";
  f.type = ZOXQMMSG_TYPE_I8;
  f.size = 1;
  f.count = 1;
  f.data.i8 = 7;
  ASSERT_QM_OK(zoxqmMsg_Write(&written.m, "a.b", nullptr, &f, 1));

  // Each message is read as envelope, as data, by subject and by field in turn, so asking for the
  // envelope bytes must not keep the later data reads from working.
  for (zoxqmMsg m : {set.m, written.m}) {
    SCOPED_TRACE(m == set.m ? "SetSendSubject" : "Write");
    EXPECT_EQ(envelope_bytes(m), want);
    EXPECT_EQ(data_bytes(m), data);
    const char* s;
    ASSERT_QM_OK(zoxqmMsg_GetSendSubject(m, &s));
    EXPECT_STREQ(s, "a.b");
    zoxqm_i8 v = 0;
    ASSERT_QM_OK(zoxqmMsg_GetI8Ex(m, "n", &v, 0));
    EXPECT_EQ(v, 7);
  }
  // A new message with only a subject: GetByteSize is the empty data message.
  Owned empty;
  ASSERT_QM_OK(zoxqmMsg_Create(&empty.m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(empty.m, "a.b"));
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetByteSize(empty.m, &n));
  // Four size bytes and four magic bytes. The "sub" and "mtype" fields of the envelope are not
  // counted.
  EXPECT_EQ(n, 8u);
  // Fields added after the subject land in the data message.
  ASSERT_QM_OK(zoxqmMsg_AddI8Ex(empty.m, "n", 7, 0));
  // The same 57 bytes again, though here the subject came before the field: the order of the two
  // calls leaves no trace in the envelope.
  EXPECT_EQ(envelope_bytes(empty.m), want);
}

// Takes one message through setting, replacing and clearing its envelope values, checking after
// the changes that the data field "k" is untouched. Later steps build on the state left by earlier
// ones, so their order matters.
TEST(MsgEnvelope, ReplySubjectAndTypeChanges) {
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "k", "v", 0));
  ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m.m, "_INBOX.x.1"));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "a.b"));
  // Setting a subject again replaces the first one, although "c.d.e" is longer on the wire than
  // "a.b". The reply subject, set before, has to survive the change.
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "c.d.e"));
  const char* s;
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(m.m, &s));
  EXPECT_STREQ(s, "_INBOX.x.1");
  ASSERT_QM_OK(zoxqmMsg_GetSendSubject(m.m, &s));
  EXPECT_STREQ(s, "c.d.e");
  ASSERT_QM_OK(_zoxqmMsg_SetCommId(m.m, 0x1234));
  zoxqm_u16 cid = 0;
  ASSERT_QM_OK(_zoxqmMsg_GetCommId(m.m, &cid));
  EXPECT_EQ(cid, 0x1234);
  // The source port and the comm id are one value: setting the port overwrites 0x1234, and the
  // comm id getter returns the port.
  ASSERT_QM_OK(zoxqmMsg_SetSourcePort(m.m, 0x4321));
  ASSERT_QM_OK(_zoxqmMsg_GetCommId(m.m, &cid));
  EXPECT_EQ(cid, 0x4321);
  EXPECT_EQ(text_form(m.m), "{k=\"v\"}");
  zoxqmMsg env;
  ASSERT_QM_OK(zoxqmMsg_GetEnvelope(m.m, &env));
  // cid prints in decimal: 0x4321 is 17185. The data message appears as a nested field, whereas
  // the text form of m itself shows only that inner part.
  EXPECT_EQ(text_form(env),
            "{return=\"_INBOX.x.1\" sub=[c.d.e] mtype=\"D\" cid=17185 data={k=\"v\"}}");
  // env is a handle of its own that the caller destroys, and m goes on being used afterwards.
  ASSERT_QM_OK(zoxqmMsg_Destroy(env));

  ASSERT_QM_OK(_zoxqmMsg_ClearEnvelope(m.m));
  EXPECT_QM_STATUS(_zoxqmMsg_GetCommId(m.m, &cid), ZOXQM_NOT_FOUND);
  // A null subject means removal, and it succeeds even though the envelope has just been cleared.
  ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m.m, nullptr));
  EXPECT_QM_STATUS(zoxqmMsg_GetReplySubject(m.m, &s), ZOXQM_NOT_FOUND);
  // The failing getter also sets its output to null, so s no longer points at the subject read
  // earlier.
  EXPECT_EQ(s, nullptr);
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, nullptr));
  EXPECT_QM_STATUS(zoxqmMsg_GetSendSubject(m.m, &s), ZOXQM_NOT_FOUND);
  EXPECT_EQ(text_form(m.m), "{k=\"v\"}");
  // Reset takes the envelope with the fields.
  ASSERT_QM_OK(zoxqmMsg_Reset(m.m));
  // Only size and magic are left: with no subject and no fields the envelope is an empty message
  // of 8 bytes.
  EXPECT_EQ(envelope_bytes(m.m), cat({u32be(8), kMagic}));
  // Clearing a message without envelope leaves its fields alone.
  ASSERT_QM_OK(zoxqmMsg_AddI8Ex(m.m, "foo", 1, 0));
  ASSERT_QM_OK(_zoxqmMsg_ClearEnvelope(m.m));
  EXPECT_EQ(text_form(m.m), "{foo=1}");
}

// Send subjects are limited by their wire length, with a higher limit for those beginning with
// "_INBOX."; reply subjects are limited by another sum. Each limit is tried at its last accepted
// length and one above it.
TEST(MsgEnvelope, SubjectLimits) {
  struct Case {
    std::string text;
    zoxqm_status want;
  };
  // Wire length: 3 + sum(chars + 2).
  const std::string w200 = std::string(100, 'x') + "." + std::string(93, 'x');  // 3+102+95
  // One character more: 3 + 102 + 96 = 201, which is refused unless "_INBOX." stands in front.
  const std::string w201 = std::string(100, 'x') + "." + std::string(94, 'x');
  // 3 for the head, 8 for "_INBOX", 117 and 127 for the other two tokens: 255, the longest
  // accepted here. The next string has one 'y' more and comes to 256.
  const std::string inbox255 = "_INBOX." + std::string(115, 'y') + "." + std::string(125, 'z');
  const std::string inbox256 = "_INBOX." + std::string(116, 'y') + "." + std::string(125, 'z');
  const Case cases[] = {
      {w200, ZOXQM_OK},
      {w201, ZOXQM_INVALID_SUBJECT},
      {"_INBOX." + w201, ZOXQM_OK},
      {inbox255, ZOXQM_OK},
      {inbox256, ZOXQM_INVALID_SUBJECT},
      {"a..b", ZOXQM_INVALID_SUBJECT},
      {"", ZOXQM_INVALID_SUBJECT},
  };
  for (const Case& c : cases) {
    // Names the failing case by length and first 12 characters, since the long subjects would
    // flood the output.
    SCOPED_TRACE(std::to_string(c.text.size()) + " characters: " + c.text.substr(0, 12));
    Owned m;
    ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
    EXPECT_QM_STATUS(zoxqmMsg_SetSendSubject(m.m, c.text.c_str()), c.want);
    const char* s = nullptr;
    if (c.want == ZOXQM_OK) {
      ASSERT_QM_OK(zoxqmMsg_GetSendSubject(m.m, &s));
      EXPECT_EQ(c.text, s);
    } else {
      // A refused subject must leave nothing behind: the message still has no send subject.
      EXPECT_QM_STATUS(zoxqmMsg_GetSendSubject(m.m, &s), ZOXQM_NOT_FOUND);
    }
  }
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, nullptr));  // nothing to remove
  // Null and empty differ: null asks for removal and succeeds, an empty text is taken as a subject
  // and refused.
  EXPECT_QM_STATUS(zoxqmMsg_SetReplySubject(m.m, ""), ZOXQM_INVALID_SUBJECT);
  // Reply limit: characters plus tokens.
  const std::string r200 = std::string(99, 'r') + "." + std::string(98, 'r');  // 198 + 2
  // 99 + 1 + 98 = 198 characters plus 2 tokens is 200 and passes. One more 'r' in the next line
  // makes 201.
  EXPECT_QM_OK(zoxqmMsg_SetReplySubject(m.m, r200.c_str()));
  EXPECT_QM_STATUS(zoxqmMsg_SetReplySubject(m.m, (r200 + "r").c_str()), ZOXQM_INVALID_SUBJECT);
  Owned w;
  // The write applies the same send limit as the setter, and when it refuses it leaves the handle
  // null, so no half-built message is left to destroy.
  EXPECT_QM_STATUS(zoxqmMsg_Write(&w.m, w201.c_str(), nullptr, nullptr, 0), ZOXQM_INVALID_SUBJECT);
  EXPECT_EQ(w.m, nullptr);
}

// Identifiers are compared directly for a few fields and through a table
// for many: both ways find a repeat wherever it stands, and fields without
// an identifier (0) never clash.
TEST(MsgEnvelope, WriteFindsARepeatedIdentifierAmongFewOrManyFields) {
  struct Case {
    zoxqm_u32 n;
    zoxqm_u32 first, second;  // positions given the same identifier
    bool repeat;
  };
  // Counts 32 and 33 are tried side by side with the repeat at the first and last position, the
  // widest gap a search has to bridge. Where first equals second only one field gets the
  // identifier 500, so the write must succeed.
  for (const Case c : {Case{3, 0, 2, true}, Case{32, 0, 31, true}, Case{33, 0, 32, true},
                       Case{200, 17, 199, true}, Case{33, 0, 0, false}, Case{200, 5, 5, false}}) {
    std::vector<zoxqmMsgField> f(c.n);
    for (zoxqm_u32 i = 0; i < c.n; ++i) {
      f[i].name = "x";
      f[i].type = ZOXQMMSG_TYPE_I32;
      f[i].size = 4;
      f[i].count = 1;
      f[i].data.i32 = 1;
      // Even positions get distinct identifiers from 1000 up, at most 1198 for 200 fields, so they
      // cannot meet the 500 planted below. The many zeros at odd positions must not count as
      // repeats.
      f[i].id = i % 2 == 0 ? static_cast<zoxqm_u16>(1000 + i) : 0;  // odd ones have none
    }
    // Overwrites whatever the loop put there, including the 0 of an odd position such as 17 or
    // 199.
    f[c.first].id = 500;
    f[c.second].id = 500;
    zoxqmMsg m = nullptr;
    const zoxqm_status s = zoxqmMsg_Write(&m, "a", nullptr, f.data(), c.n);
    EXPECT_EQ(s, c.repeat ? ZOXQM_ID_IN_USE : ZOXQM_OK) << c.n << " " << c.first << " " << c.second;
    // The handle is set only where the write succeeded; the cases with a repeat have nothing to
    // destroy.
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
}

// Shows which error wins when the arguments have several, and that a failed write leaves the
// handle null. It ends with opaque writes of no bytes and of many.
TEST(MsgEnvelope, WriteChecksEveryFieldFirst) {
  zoxqmMsgField f[3]{};
  for (int i = 0; i < 3; ++i) {
    f[i].name = "x";
    f[i].type = ZOXQMMSG_TYPE_I32;
    f[i].size = 4;
    f[i].count = 1;
  }
  f[0].id = 3;
  f[1].id = 3;
  f[2].id = 7;
  zoxqmMsg m = nullptr;
  EXPECT_QM_STATUS(zoxqmMsg_Write(&m, "a", nullptr, f, 2), ZOXQM_ID_IN_USE);
  // The third field is in order, but the clash between the first two still stops the write.
  EXPECT_QM_STATUS(zoxqmMsg_Write(&m, "a", nullptr, f, 3), ZOXQM_ID_IN_USE);
  // Now two things are wrong: the repeated identifier 3 and a count of 0 in the last field. The
  // count is reported, so the checks of the single fields come before the result of the identifier
  // comparison.
  f[2].count = 0;
  EXPECT_QM_STATUS(zoxqmMsg_Write(&m, "a", nullptr, f, 3), ZOXQM_INVALID_COUNT);
  // A null field array passes only with a count of 0, as in SubjectLimits; with a count of 1 it is
  // an invalid argument.
  EXPECT_QM_STATUS(zoxqmMsg_Write(&m, "a", nullptr, nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(m, nullptr);
  ASSERT_QM_OK(zoxqmMsg_WriteOpaque(&m, "a.b", "r.s", nullptr, 0));
  // A null buffer of length 0 still produces a field, 4 bytes long with a value size of 0. With
  // size and magic the message has 12 bytes.
  EXPECT_EQ(data_bytes(m), cat({u32be(12), kMagic, {1, 0, 7, 0}}));
  const char* s;
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(m, &s));
  EXPECT_STREQ(s, "r.s");
  zoxqmMsg_Destroy(m);
  // 40000 bytes cannot be described by a one-byte size, so this takes the write through a wider
  // size form, and reading it back must give the full length.
  const std::string big(40000, 'q');
  ASSERT_QM_OK(zoxqmMsg_WriteOpaque(&m, "a", nullptr, big.data(), 40000));
  const void* p;
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetOpaqueEx(m, "", &p, &n, 0));
  EXPECT_EQ(n, 40000u);
  zoxqmMsg_Destroy(m);
}

// A received envelope, switched to the data view: as it comes (read in one
// walk over its bytes) or with its field index built first (read through
// the index, the way that also reshapes envelopes).
struct Received {
  Owned msg;
  zoxqm_status status;
  // Wraps the fields in size and magic, creates the message and switches it to the data view. The
  // result is kept in status rather than asserted, because many cases expect it to fail.
  explicit Received(const Bytes& fields, bool indexFirst = false) {
    // The size counts itself and the magic, hence 8 more than the fields. The vector lives only
    // inside this constructor, so the message may not depend on it afterwards.
    const Bytes b = cat({u32be(static_cast<zoxqm_u32>(8 + fields.size())), kMagic, fields});
    EXPECT_QM_OK(zoxqmMsg_CreateFromBytes(&msg.m, b.data()));
    zoxqm_u32 n = 0;
    // Called for its effect of building the index; n is not used. The status is dropped since a
    // damaged envelope may already fail here, and the conversion below gives the verdict.
    if (indexFirst) (void)zoxqmMsg_GetNumFields(msg.m, &n);
    status = _zoxqmMsg_ConvertEnvelopeToData(msg.m);
  }
};

// Lays out one wire field without identifier: name length with its NUL, name, NUL, type byte,
// value. The caller's value must bring its own size, so wrong sizes can be written on purpose.
Bytes field(const char* name, zoxqm_u8 type, Bytes value) {
  Bytes f = {static_cast<zoxqm_u8>(std::strlen(name) + 1)};
  f.insert(f.end(), name, name + std::strlen(name) + 1);
  f.push_back(type);
  f.insert(f.end(), value.begin(), value.end());
  return f;
}
// For short texts only: the size, NUL included, goes into one byte, and in that place 0x79 and
// 0x7A announce the two-byte and four-byte forms. "hi" becomes 3, 'h', 'i', 0.
Bytes str_value(const std::string& s) {
  Bytes v = {static_cast<zoxqm_u8>(s.size() + 1)};
  v.insert(v.end(), s.begin(), s.end());
  v.push_back(0);
  return v;
}
// Type 1 holds a nested message. After 0x7A comes that message's own four-byte size, so the inner
// header doubles as the field's size.
Bytes data_field(const Bytes& inner_fields) {
  return field(
      "data", 1,
      cat({{0x7A}, u32be(static_cast<zoxqm_u32>(8 + inner_fields.size())), kMagic, inner_fields}));
}

// Runs hand-made envelopes through both ways of reading and compares status, data text, flags and
// recorded offsets. Afterwards one envelope with the known fields is read through the internal
// accessors in the data view and, switched back, in the envelope view.
TEST(MsgEnvelope, ReceivedEnvelopesSwitchToTheDataView) {
  const Bytes sub = field("sub", 2, cat({{0x79}, kAB}));
  const Bytes mtype = field("mtype", 8, str_value("D"));
  const Bytes x = field("x", 8, str_value("hi"));
  struct Case {
    const char* what;
    Bytes fields;
    zoxqm_status want;
    std::string data_text;
    zoxqm_u8 flags;
  };
  // In flags, 0x80 marks a field outside the known ones. "ro" and "src" add 0x01, "cmnam" adds
  // 0x02 and "qmtx" 0x04, so the last two together give 0x86. A two-byte size after 0x79 counts
  // itself: 254 characters, the NUL and 2 make 257, written 0x01 0x01. In the case with
  // identifiers the name length 5 covers 'c', 'n', NUL and the two identifier bytes 0, 7.
  const Case cases[] = {
      {"plain", cat({sub, mtype, data_field(x)}), ZOXQM_OK, "{x=\"hi\"}", 0},
      {"data in the middle", cat({sub, data_field(x), field("x", 8, str_value("env"))}), ZOXQM_OK,
       "{x=\"hi\"}", 0x80},
      {"no data", cat({sub, mtype}), ZOXQM_OK, "{}", 0},
      {"data is a string", cat({sub, field("data", 8, str_value("hi"))}), ZOXQM_OK,
       "{_data_=\"hi\"}", 0},
      {"foo", cat({field("foo", 9, {1, 1}), data_field({})}), ZOXQM_OK, "{}", 0x80},
      {"ro", cat({field("ro", 9, {1, 1}), data_field({})}), ZOXQM_OK, "{}", 0x81},
      {"cmnam and qmtx", cat({field("cmnam", 9, {1, 1}), field("qmtx", 9, {1, 1}), data_field({})}),
       ZOXQM_OK, "{}", 0x86},
      {"src", cat({field("src", 9, {1, 1}), data_field({})}), ZOXQM_OK, "{}", 0x81},
      // Names as long as the ones read, each a letter off: only marked.
      {"names like the known ones",
       cat({field("sux", 9, {1, 1}), field("cie", 9, {1, 1}), field("srd", 9, {1, 1}),
            field("returm", 9, {1, 1}), field("mtypf", 9, {1, 1}), field("cmnan", 9, {1, 1}),
            field("f", 9, {1, 1}), field("rp", 9, {1, 1}), field("qmty", 9, {1, 1}),
            data_field({})}),
       ZOXQM_OK, "{}", 0x80},
      {"a certified data message's fields",
       cat({sub, mtype, field("cmtyp", 8, str_value("DAT")), field("cmnam", 8, str_value("p")),
            field("cmret", 2, cat({{0x79}, kAB})), field("seql", 9, {1, 7}),
            field("cmttl", 9, {1, 0}), field("crt", 9, {1, 3}), data_field(x)}),
       ZOXQM_OK, "{x=\"hi\"}", 0x82},
      {"known fields only",
       cat({sub, mtype, field("return", 8, str_value("r")), field("cid", 12, {2, 0, 5}),
            field("e", 8, str_value("z")), data_field({})}),
       ZOXQM_OK, "{}", 0},
      {"return of 254 characters",
       cat({field("return", 8, cat({{0x79, 0x01, 0x01}, text(std::string(254, 'r').c_str())})),
            data_field({})}),
       ZOXQM_OK, "{}", 0},
      {"return of 255 characters",
       cat({field("return", 8, cat({{0x79, 0x01, 0x02}, text(std::string(255, 'r').c_str())})),
            data_field({})}),
       ZOXQM_CORRUPT_MSG, "", 0},
      {"return without NUL", cat({field("return", 8, {2, 'r', 'r'}), data_field({})}),
       ZOXQM_CORRUPT_MSG, "", 0},
      {"sub that is not a subject", cat({field("sub", 8, str_value("a.b")), data_field({})}),
       ZOXQM_CORRUPT_MSG, "", 0},
      {"mtype that is not a text", cat({sub, field("mtype", 9, {1, 'D'}), data_field(x)}), ZOXQM_OK,
       "{x=\"hi\"}", 0},
      // The data view's send subject is not checked again when read: a
      // malformed one never gets there.
      {"sub whose token runs past its end",
       cat({field("sub", 2, {0x79, 0x00, 0x06, 0x01, 0x04, 'a', 0}), data_field({})}),
       ZOXQM_CORRUPT_MSG, "", 0},
      {"sub with fewer tokens than counted",
       cat({field("sub", 2, {0x79, 0x00, 0x06, 0x02, 0x03, 'a', 0}), data_field({})}),
       ZOXQM_CORRUPT_MSG, "", 0},
      {"sub twice, the second no subject",
       cat({sub, field("sub", 9, {1, 1}), mtype, data_field(x)}), ZOXQM_CORRUPT_MSG, "", 0},
      {"fields with identifiers", cat({{5, 'c', 'n', 0, 0, 7, 9, 1, 1}, sub, data_field(x)}),
       ZOXQM_OK, "{x=\"hi\"}", 0x80},
      {"a field running past the end", cat({sub, field("z", 8, {0x70, 'a'}), data_field(x)}),
       ZOXQM_CORRUPT_MSG, "", 0},
      {"data not in the four-byte form",
       cat({sub, field("data", 1, cat({{0x79, 0, 8}, u32be(8), kMagic}))}), ZOXQM_CORRUPT_MSG, "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received r(c.fields);
    EXPECT_QM_STATUS(r.status, c.want);
    // Both ways of reading agree on everything they record.
    Received indexed(c.fields, true);
    EXPECT_QM_STATUS(indexed.status, r.status);
    // After a failed switch there is no data view to compare, only the matching status of both
    // ways.
    if (c.want != ZOXQM_OK) continue;
    EXPECT_EQ(text_form(r.msg.m), c.data_text);
    EXPECT_EQ(r.msg.m->e_flags, c.flags);
    EXPECT_EQ(text_form(indexed.msg.m), c.data_text);
    EXPECT_EQ(indexed.msg.m->e_flags, c.flags);
    const auto offsets = [](zoxqmMsg m) {
      return std::vector<zoxqm_u32>{m->data_off, m->subj_off, m->reply_off,
                                    m->type_off, m->did_off,  m->encoding_off};
    };
    // Offsets are positions in the bytes, and the indexed way may reshape the envelope. They can
    // only be expected to match while both messages still have identical bytes.
    if (envelope_bytes(r.msg.m) == envelope_bytes(indexed.msg.m)) {
      EXPECT_EQ(offsets(r.msg.m), offsets(indexed.msg.m));
    }
  }
  Received known(cat({sub, mtype, field("return", 8, str_value("r.s")), field("cid", 12, {2, 0, 5}),
                      data_field({})}));
  ASSERT_QM_OK(known.status);
  const char* s;
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(known.msg.m, &s));
  EXPECT_STREQ(s, "r.s");
  // Both subjects lent from the bytes in the data view.
  const char* lent = _zoxqmMsg_ReplySubjectInPlace(known.msg.m);
  ASSERT_NE(lent, nullptr);
  EXPECT_STREQ(lent, "r.s");
  EXPECT_NE(lent, s) << "the copy is the caller's, the lent text the message's";
  const zoxqm_u8* sent = nullptr;
  ASSERT_QM_OK(_zoxqmMsg_SendSubject(known.msg.m, &sent));
  ASSERT_NE(sent, nullptr);
  // The send subject is compared in wire form, all 9 bytes with size and token count, not as the
  // text "a.b".
  EXPECT_EQ(Bytes(sent, sent + kAB.size()), kAB);
  zoxqm_u16 cid;
  ASSERT_QM_OK(_zoxqmMsg_GetCommId(known.msg.m, &cid));
  EXPECT_EQ(cid, 5);
  // The subject without the index, in both views.
  const zoxqm_u8* light = _zoxqmMsg_GetSubjectLight(known.msg.m);
  EXPECT_EQ(light, nullptr);  // the data view has no "sub"
  // Back to the envelope view, where "sub" is a visible field again and the light lookup finds it.
  ASSERT_QM_OK(_zoxqmMsg_ConvertDataToEnvelope(known.msg.m));
  EXPECT_EQ(_zoxqmMsg_ReplySubjectInPlace(known.msg.m), nullptr) << "not in the data view";
  light = _zoxqmMsg_GetSubjectLight(known.msg.m);
  ASSERT_NE(light, nullptr);
  EXPECT_EQ(Bytes(light, light + kAB.size()), kAB);
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(known.msg.m, &n));  // index valid now
  // With the index built, the light lookup must return the same address as the walk over the bytes
  // did before.
  EXPECT_EQ(_zoxqmMsg_GetSubjectLight(known.msg.m), light);
}

// Prints one message holding several kinds of field, then repeats the call to see what the message
// keeps for each text. The expected text depends on the order in which the fields are added.
TEST(MsgText, TextForms) {
  Owned m, sub;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  EXPECT_EQ(text_form(m.m), "{}");
  ASSERT_QM_OK(zoxqmMsg_Create(&sub.m));
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(sub.m, "x", 2, 0));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "n", 7, 3));
  // A field without a name prints as NULL, while the identifier 3 of the field before it prints as
  // n[3].
  ASSERT_QM_OK(zoxqmMsg_AddBoolEx(m.m, nullptr, ZOXQM_TRUE, 0));
  ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m.m, "sub", sub.m, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "greeting", "hello", 0));
  ASSERT_QM_OK(zoxqmMsg_AddOpaqueEx(m.m, "o", "abc", 3, 0));
  // Type 200 needs handlers for the field to be added. They are taken away again before printing,
  // which leads to the text "[NO DECODER AVAILABLE]".
  ASSERT_QM_OK(zoxqmMsg_SetOpaqueHandlers(200));
  zoxqmMsgField f{};
  f.name = "u";
  f.type = 200;
  f.size = 1;
  f.count = 1;
  f.data.buf = "z";
  ASSERT_QM_OK(zoxqmMsg_AddField(m.m, &f));
  ASSERT_QM_OK(zoxqmMsg_SetHandlers(200, nullptr, nullptr, nullptr));
  const char* first;
  ASSERT_QM_OK(zoxqmMsg_ConvertToString(m.m, &first));
  EXPECT_STREQ(first,
               "{n[3]=7 NULL=true sub={x=2} greeting=\"hello\" o=[3 opaque bytes] "
               "u=[NO DECODER AVAILABLE]}");
  // A second text is another text, and the first stays readable.
  const zoxqm_u32 kept = m.m->mem_refs ? m.m->mem_refs->nU : 0;
  const zoxqm_u32 subs = m.m->submsg_refs ? m.m->submsg_refs->nU : 0;
  const char* second;
  ASSERT_QM_OK(zoxqmMsg_ConvertToString(m.m, &second));
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, second);
  EXPECT_EQ(m.m->mem_refs->nU, kept + 1);  // only the text is kept
  // Printing goes through the nested message "sub", but must not leave another reference to it on
  // the parent.
  EXPECT_EQ(m.m->submsg_refs ? m.m->submsg_refs->nU : 0, subs);
  EXPECT_QM_STATUS(zoxqmMsg_ConvertToString(m.m, nullptr), ZOXQM_INVALID_ARG);
  // The handlers are set by type alone, not per message, so type 200 gets them back after this
  // test removed them.
  ASSERT_QM_OK(zoxqmMsg_SetOpaqueHandlers(200));

  Owned none;
  ASSERT_QM_OK(zoxqmMsg_Create(&none.m));
  ASSERT_QM_OK(zoxqmMsg_AddNoneEx(none.m, nullptr, 0));
  EXPECT_EQ(text_form(none.m), "{NULL=[NONE]}");
  EXPECT_QM_OK(zoxqm_SetCodePages("latin1", "utf8"));
  EXPECT_QM_OK(zoxqmMsg_GetCurrentTimeString(nullptr, nullptr));
}

// Messages nested deeper than the text form follows print the rest as
// without a converter instead of running out of stack.
TEST(MsgText, DeepNestingStops) {
  zoxqmMsg inner;
  ASSERT_QM_OK(zoxqmMsg_Create(&inner));
  // Wraps the message 150 times. Each inner message is destroyed once the outer one has it, so
  // only the outermost handle remains for the end.
  for (int i = 0; i < 150; ++i) {
    zoxqmMsg outer;
    ASSERT_QM_OK(zoxqmMsg_Create(&outer));
    ASSERT_QM_OK(zoxqmMsg_AddMsgEx(outer, "m", inner, 0));
    zoxqmMsg_Destroy(inner);
    inner = outer;
  }
  const std::string t = text_form(inner);
  EXPECT_NE(t.find("m=[NO CONVERTER AVAILABLE]"), std::string::npos);
  // rfind with position 0 looks only at the start, so this tests for a prefix: the outer levels
  // are printed normally.
  EXPECT_EQ(t.rfind("{m={m={", 0), 0u);
  zoxqmMsg_Destroy(inner);
}

std::string datetime_text(zoxqm_i64 sec, zoxqm_u32 nsec) {
  char buf[ZOXQM_DATETIME_TEXT_SIZE];
  _zoxqmConvert_DateTimeFormat(sec, nsec, buf, sizeof buf);
  return buf;
}

// Fixed texts at the points where calendar arithmetic tends to slip: either side of the epoch,
// leap days, century years, the change of era and the largest second.
TEST(MsgDateTime, TextsOfTheEdges) {
  // 2^39 - 1 = 549755813887 seconds.
  const zoxqm_i64 kMax = (zoxqm_i64{1} << 39) - 1;
  struct Case {
    zoxqm_i64 sec;
    zoxqm_u32 nsec;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00Z"},
      {1, 500000000, "1970-01-01 00:00:01.500000000Z"},
      {1, 1, "1970-01-01 00:00:01.000000001Z"},
      {-1, 0, "1969-12-31 23:59:59Z"},
      {-86400, 0, "1969-12-31 00:00:00Z"},
      {951782400, 0, "2000-02-29 00:00:00Z"},  // leap day of a 400-year
      {951868800, 0, "2000-03-01 00:00:00Z"},
      {4107542400, 0, "2100-03-01 00:00:00Z"},  // 2100 has no 29 February
      {-2203891200, 0, "1900-03-01 00:00:00Z"},
      {-62135596800, 0, "0001-01-01 00:00:00Z"},
      {-62135596801, 0, "-001-12-31 23:59:59Z"},  // no year 0
      {kMax, 0, "19391-01-25 12:18:07Z"},         // the largest second on the wire
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec));
    EXPECT_EQ(datetime_text(c.sec, c.nsec), c.want);
  }
  // A DATETIME field prints the same text and keeps microseconds.
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  // 951825600 is 951782400 + 43200, noon on the leap day. Of the 123456789 nanoseconds the field
  // keeps 123456 microseconds, so the text ends in 123456000.
  const zoxqmMsgDateTime leap{951825600, 123456789};
  ASSERT_QM_OK(zoxqmMsg_AddDateTimeEx(m.m, "t", &leap, 0));
  EXPECT_EQ(text_form(m.m), "{t=2000-02-29 12:00:00.123456000Z}");
  const zoxqmMsgDateTime too_big{kMax + 1, 0};
  // One second above the largest is refused when the field is added, instead of being cut to fit.
  EXPECT_QM_STATUS(zoxqmMsg_AddDateTimeEx(m.m, "big", &too_big, 0), ZOXQM_INVALID_ARG);
}

// Against the system's own calendar from the year 1 (before it the two
// differ on purpose: there is no year 0 here, and leap years follow the
// shown year numbers) to the largest second the wire carries.
TEST(MsgDateTime, AgreesWithTheSystemCalendar) {
  const zoxqm_i64 kYear1 = -62135596800;
  const zoxqm_i64 kMax = (zoxqm_i64{1} << 39) - 1;
  zoxqm_u64 seed = 0x9E3779B97F4A7C15ull;
  std::vector<zoxqm_i64> secs = {kYear1, kMax, -1, 0, 951782399, 951868799, 4107542399};
  // Around every 29 February and 1 March of the years 1 to 2400.
  for (zoxqm_i64 y = 1; y <= 2400; ++y) {
    struct tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    const zoxqm_i64 march1 = static_cast<zoxqm_i64>(timegm(&tm));
    // Three seconds per year: the last one of February, the first of March and the last one a day
    // earlier. For 2000 these are 29 February 23:59:59, 1 March 00:00:00 and 28 February 23:59:59.
    secs.push_back(march1 - 1);
    secs.push_back(march1);
    secs.push_back(march1 - 86400 - 1);
  }
  for (int i = 0; i < 20000; ++i) {
    // A linear generator with a fixed start, so each run tests the same seconds; the unsigned
    // product wraps by design. The shift drops the weak low bits and leaves 44, more than the
    // range of about 6.1e11 needs.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    secs.push_back(kYear1 +
                   static_cast<zoxqm_i64>((seed >> 20) % static_cast<zoxqm_u64>(kMax - kYear1)));
  }
  SCOPED_TRACE("seed 0x9E3779B97F4A7C15");
  for (zoxqm_i64 s : secs) {
    const time_t t = static_cast<time_t>(s);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    zoxqm_i64 year;
    zoxqm_i32 mon, day, h, mi, se;
    _zoxqmConvert_DateTimeDecodeSeconds(s, &year, &mon, &day, &h, &mi, &se);
    const zoxqm_i64 astro = tm.tm_year + 1900LL;
    // With no year 0, the system's year 0 is shown as -1 and its -1 as -2; positive years stay as
    // they are.
    const zoxqm_i64 shown = astro > 0 ? astro : astro - 1;
    ASSERT_EQ(year, shown) << s;
    ASSERT_EQ(mon, tm.tm_mon + 1) << s;
    ASSERT_EQ(day, tm.tm_mday) << s;
    ASSERT_EQ(h, tm.tm_hour) << s;
    ASSERT_EQ(mi, tm.tm_min) << s;
    ASSERT_EQ(se, tm.tm_sec) << s;
    // Checks the reference too: the broken-down time must lead back to the second it came from.
    ASSERT_EQ(static_cast<zoxqm_i64>(timegm(&tm)), s);
  }
}

}  // namespace
