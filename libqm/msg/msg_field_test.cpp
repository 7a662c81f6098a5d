// Field access: the order of checks, lookups by identifier, name and
// instance, updates that grow and shrink fields in place, removal, and the
// typed shorthands with their conversions.

#include <cstring>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"
#include "qm_test.hpp"

namespace {

// Drives the message calls on small messages and compares statuses, values read back, byte sizes
// and the text form. The fixture struct creates a message when it is built and destroys it at the
// end of the scope if the handle is still valid, so a failed ASSERT that leaves a test early does
// not leak it. Messages made from hand-written bytes are held as raw handles, which the tests
// destroy themselves. Within a test the steps build on each other: an expected count, size or text
// is the sum of the calls before it, so a step added or moved changes what follows.
struct Msg {
  zoxqmMsg m = nullptr;
  Msg() { EXPECT_QM_OK(zoxqmMsg_Create(&m)); }
  ~Msg() {
    if (m && ZOXQMMSG_VALID(m)) zoxqmMsg_Destroy(m);
  }
};

// Copies the bytes out, so the result can be compared or read after the message is edited again.
std::vector<zoxqm_u8> bytes_of(zoxqmMsg m) {
  const void* p;
  EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &p));
  zoxqm_u32 n;
  EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &n));
  const auto* b = static_cast<const zoxqm_u8*>(p);
  return {b, b + n};
}

// The text is copied into a string of its own, and a null pointer becomes a visible mark instead
// of undefined behaviour in std::string.
std::string text_of(zoxqmMsg m) {
  const char* t = nullptr;
  EXPECT_QM_OK(zoxqmMsg_ConvertToString(m, &t));
  return t ? t : "<null>";
}

// Which status wins when several things are wrong at once.
TEST(MsgFieldChecks, AddFieldStatusOrder) {
  Msg good;
  // 127 characters are one too many. The last row passes c_str() + 1, which skips one character
  // and gives the longest name the test expects to be accepted, 126.
  const std::string long_name(127, 'n');
  // A destroyed handle whose record is still held (as the library may).
  zoxqmMsg dead;
  ASSERT_QM_OK(zoxqmMsg_Create(&dead));
  _zoxqmMsg_Retain(dead);
  ASSERT_QM_OK(zoxqmMsg_Destroy(dead));
  // A message whose bytes are corrupt: its index cannot be built.
  const zoxqm_u8 corrupt_bytes[] = {0, 0, 0, 12, 0x99, 0x55, 0xEE, 0xAA, 5, 0, 0, 0};
  zoxqmMsg corrupt;
  ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&corrupt, corrupt_bytes));

  // One call of zoxqmMsg_AddField: null_field passes no record at all, null_data passes a record
  // whose data pointer is null.
  struct Case {
    const char* what;
    zoxqmMsg msg;
    bool null_field;
    const char* name;
    zoxqm_u16 id;
    zoxqm_u8 type;
    zoxqm_u32 count;
    zoxqm_u32 size;
    bool null_data;
    zoxqm_status want;
  };
  // Nearly every row breaks two rules at once and expects the status of the one checked first. For
  // example, id 5 without a name and with count 0 gives ZOXQM_NOT_PERMITTED, not
  // ZOXQM_INVALID_COUNT. The two size 0 rows break one rule each, and the last row breaks none. A
  // new check in the library belongs here as a row against its neighbour in the order.
  const Case cases[] = {
      {"dead message wins over a NULL field", dead, true, "a", 0, 18, 1, 4, false,
       ZOXQM_INVALID_MSG},
      {"NULL field wins over a corrupt message", corrupt, true, "a", 0, 18, 1, 4, false,
       ZOXQM_INVALID_FIELD},
      {"corrupt message wins over a bad type", corrupt, false, "a", 0, 5, 1, 4, false,
       ZOXQM_CORRUPT_MSG},
      {"type without encoder wins over id without name", good.m, false, nullptr, 3, 5, 0, 0, true,
       ZOXQM_INVALID_TYPE},
      {"id without name wins over count 0", good.m, false, nullptr, 5, 18, 0, 4, false,
       ZOXQM_NOT_PERMITTED},
      {"long name wins over count 0", good.m, false, long_name.c_str(), 0, 18, 0, 4, false,
       ZOXQM_INVALID_NAME},
      {"count 0 wins over NULL data", good.m, false, "a", 0, ZOXQMMSG_TYPE_OPAQUE, 0, 3, true,
       ZOXQM_INVALID_COUNT},
      {"NULL data wins over size 0", good.m, false, "a", 0, ZOXQMMSG_TYPE_I32ARRAY, 2, 0, true,
       ZOXQM_INVALID_ARG},
      {"size 0 of a scalar", good.m, false, "a", 0, ZOXQMMSG_TYPE_I32, 1, 0, false,
       ZOXQM_INVALID_SIZE},
      {"size 0 of XML", good.m, false, "a", 0, ZOXQMMSG_TYPE_XML, 1, 0, false, ZOXQM_INVALID_SIZE},
      {"126-character name is fine", good.m, false, long_name.c_str() + 1, 0, 18, 1, 4, false,
       ZOXQM_OK},
  };
  // The same pointer goes into the data union whatever the row's type is. Only the status is
  // compared, so the value that the accepted row stores does not matter.
  const zoxqm_i32 arr[2] = {1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed for each row, so nothing is carried over from the row before.
    zoxqmMsgField f{};
    f.name = c.name;
    f.id = c.id;
    f.type = c.type;
    f.count = c.count;
    f.size = c.size;
    f.data.array = c.null_data ? nullptr : arr;
    EXPECT_QM_STATUS(zoxqmMsg_AddField(c.msg, c.null_field ? nullptr : &f), c.want);
  }
  zoxqmMsg_Destroy(corrupt);
  // Gives back the reference taken by _zoxqmMsg_Retain above. It must come after the loop, since
  // the first row still passes this handle to the library.
  _zoxqmMsg_Release(dead);
}

TEST(MsgFieldChecks, SelfNestingAndIdentifiersInUse) {
  Msg m;
  EXPECT_QM_STATUS(zoxqmMsg_AddMsgEx(m.m, "self", m.m, 0), ZOXQM_NOT_PERMITTED);
  // The message itself stands second and a valid other message first, so the refusal shows that
  // the check goes past the first element.
  zoxqmMsg arr[2] = {nullptr, m.m};
  Msg other;
  arr[0] = other.m;
  EXPECT_QM_STATUS(zoxqmMsg_AddMsgArrayEx(m.m, "arr", arr, 2, 0), ZOXQM_NOT_PERMITTED);
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "a", 1, 7));
  // The name differs from the first field's, so the refusal can come from identifier 7 alone.
  EXPECT_QM_STATUS(zoxqmMsg_AddI32Ex(m.m, "b", 2, 7), ZOXQM_ID_IN_USE);
  const char* strs[2] = {"x", nullptr};
  EXPECT_QM_STATUS(zoxqmMsg_AddStringArrayEx(m.m, "s", strs, 2, 0), ZOXQM_INVALID_ARG);
  // The pointer's real type plays no part: count 0 is refused before the data matters.
  EXPECT_QM_STATUS(zoxqmMsg_AddI32ArrayEx(m.m, "n", reinterpret_cast<const zoxqm_i32*>(strs), 0, 0),
                   ZOXQM_INVALID_COUNT);
  // An empty OPAQUE is fine.
  EXPECT_QM_OK(zoxqmMsg_AddOpaqueEx(m.m, "o", "", 0, 0));
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(m.m, &n));
  // Only "a" and "o" were added, so every refused call above left no field behind.
  EXPECT_EQ(n, 2u);
}

// Four fields cover the cases: two with identifiers, one with a name only, and one with neither.
TEST(MsgFieldLookup, IdentifierWinsOverName) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "a", 10, 7));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "b", 20, 8));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "c", 30, 0));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, nullptr, 40, 0));
  struct Case {
    const char* name;
    zoxqm_u16 id;
    zoxqm_status want;
    zoxqm_i32 value;
  };
  const Case cases[] = {
      {"b", 7, ZOXQM_OK, 10},          // the map finds a whatever the name
      {nullptr, 8, ZOXQM_OK, 20},      // identifier alone
      {"a", 9, ZOXQM_ID_CONFLICT, 0},  // a carries 7
      {"c", 9, ZOXQM_OK, 30},          // c has no identifier: matches any
      {"x", 0, ZOXQM_NOT_FOUND, 0},   {nullptr, 0, ZOXQM_OK, 40},  // the first nameless field
      {"", 0, ZOXQM_NOT_FOUND, 0},                                 // "" is a name, not no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "<NULL>") + "/" + std::to_string(c.id));
    // Reset for each row: the rows that expect a failure also expect 0, which shows that a failed
    // get leaves the caller's variable as it was.
    zoxqm_i32 v = 0;
    EXPECT_QM_STATUS(zoxqmMsg_GetI32Ex(m.m, c.name, &v, c.id), c.want);
    EXPECT_EQ(v, c.value);
  }
  zoxqmMsgField f;
  ASSERT_QM_OK(zoxqmMsg_GetFieldEx(m.m, "b", &f, 7));
  // The record describes the field that was found by identifier 7, so its name is "a" although "b"
  // was asked for.
  EXPECT_STREQ(f.name, "a");
  EXPECT_EQ(f.id, 7);
  zoxqm_u64 it = 0;
  ASSERT_QM_OK(_zoxqmMsg_GetFieldIndexAndType(m.m, "c", &it, 0));
  // The result packs the field's type into the upper 32 bits and its index, counted from 0, into
  // the lower ones. "c" was added third, hence 2.
  EXPECT_EQ(it, (zoxqm_u64{ZOXQMMSG_TYPE_I32} << 32) | 2);
}

// The message holds a nameless field, yet asking for identifier 3 without a name must not fall
// back to it. The update must not add a field either, unlike an update by a name that is missing.
TEST(MsgFieldLookup, WithoutAnyIdentifierMapAnIdAloneFindsNothing) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, nullptr, 1, 0));
  zoxqm_i32 v;
  EXPECT_QM_STATUS(zoxqmMsg_GetI32Ex(m.m, nullptr, &v, 3), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(zoxqmMsg_UpdateI32Ex(m.m, nullptr, 2, 3), ZOXQM_NOT_FOUND);
}

TEST(MsgFieldLookup, InstancesAndPositions) {
  Msg m;
  for (zoxqm_i32 i = 1; i <= 3; ++i) ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "x", i, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, nullptr, "nameless", 0));
  zoxqmMsgField f;
  // Instances count from 1, so 0 is refused rather than read as the first. The get and the remove
  // report it with different statuses, as the call further down shows.
  EXPECT_QM_STATUS(zoxqmMsg_GetFieldInstance(m.m, "x", &f, 0), ZOXQM_INVALID_INSTANCE);
  ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(m.m, "x", &f, 3));
  EXPECT_EQ(f.data.i32, 3);
  EXPECT_QM_STATUS(zoxqmMsg_GetFieldInstance(m.m, "x", &f, 4), ZOXQM_NOT_FOUND);
  // A null name picks out the nameless fields, which have instances of their own: this one is the
  // first, though it is the fourth field of the message.
  ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(m.m, nullptr, &f, 1));
  EXPECT_STREQ(f.data.str, "nameless");
  // Positions count from 0, so with four fields 4 is the first one past the end.
  EXPECT_QM_STATUS(zoxqmMsg_GetFieldByIndex(m.m, &f, 4), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(zoxqmMsg_GetFieldByIndex(m.m, nullptr, 0), ZOXQM_INVALID_FIELD);
  EXPECT_QM_STATUS(zoxqmMsg_RemoveFieldInstance(m.m, "x", 0), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(zoxqmMsg_RemoveFieldInstance(m.m, "x", 2));
  EXPECT_EQ(text_of(m.m), "{x=1 x=3 NULL=\"nameless\"}");
}

// An update of a middle field moves the later fields; of the last field it
// writes in place up to the end of the allocation.
TEST(MsgFieldUpdate, GrowsAndShrinksMiddleAndLastFields) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "s", "short", 1));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "after", 42, 2));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "last", "x", 3));
  zoxqm_u32 before;
  ASSERT_QM_OK(zoxqmMsg_GetByteSize(m.m, &before));

  const std::string big(300, 'b');  // crosses into the three-byte size form
  struct Step {
    const char* field;
    std::string value;
    zoxqm_i64 delta;  // byte size change from the step before
  };
  // Deltas count characters plus any change in the size bytes. From "short" to 18 characters is 18
  // - 5 = 13. From 18 to 300 adds 282 and two more size bytes, 284, and going down to "t" gives
  // back 299 + 2. The last step leaves an empty string of 2 bytes, its size byte and its NUL,
  // where 301 + 3 stood, so the message shrinks by 302.
  const Step steps[] = {
      {"s", "a much longer text", 13}, {"s", big, static_cast<zoxqm_i64>(300 - 18) + 2},
      {"s", "t", -(300 - 1) - 2},      {"last", big, 299 + 2},
      {"last", "", -(301 + 3) + 2},
  };
  zoxqm_u32 size = before;
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.field) + " <- " + std::to_string(st.value.size()) + " chars");
    ASSERT_QM_OK(zoxqmMsg_UpdateStringEx(m.m, st.field, st.value.c_str(), 0));
    zoxqm_u32 now;
    ASSERT_QM_OK(zoxqmMsg_GetByteSize(m.m, &now));
    // Widened to a signed 64-bit value before subtracting, because a step that shrinks the field
    // has a negative delta.
    EXPECT_EQ(static_cast<zoxqm_i64>(now) - size, st.delta);
    size = now;
    const char* s;
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m.m, st.field, &s, 0));
    // A STRING may be handed out as a null pointer when it is empty, so null is compared as "".
    EXPECT_EQ(std::string(s ? s : ""), st.value);
    // The field after it reads by name and by identifier, and the bytes
    // read back the same from scratch.
    zoxqm_i32 v = 0;
    ASSERT_QM_OK(zoxqmMsg_GetI32Ex(m.m, nullptr, &v, 2));
    EXPECT_EQ(v, 42);
    zoxqmMsg copy;
    const auto b = bytes_of(m.m);
    // Parsing the bytes afresh builds a new index, so a wrong length or offset left in the bytes
    // would show here even if the edited message still read well through its own index. The vector
    // outlives the copy, which is destroyed before the step ends.
    ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&copy, b.data()));
    EXPECT_EQ(text_of(copy), text_of(m.m));
    zoxqmMsg_Destroy(copy);
  }
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(m.m, &n));
  // Still three: each update replaced its field and none was added.
  EXPECT_EQ(n, 3u);
}

TEST(MsgFieldUpdate, TypeMismatchAddsWhenMissingAndBoolBytes) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "s", "12", 0));
  EXPECT_QM_STATUS(zoxqmMsg_UpdateI32Ex(m.m, "s", 1, 0), ZOXQM_INVALID_TYPE);
  zoxqm_i32 v;
  // The refused update left the string alone: "12" is still there and converts to 12.
  ASSERT_QM_OK(zoxqmMsg_GetI32Ex(m.m, "s", &v, 0));
  EXPECT_EQ(v, 12);
  ASSERT_QM_OK(zoxqmMsg_UpdateI32Ex(m.m, "new", 5, 0));  // not there: added
  ASSERT_QM_OK(zoxqmMsg_UpdateI32Ex(m.m, "new", 6, 0));
  ASSERT_QM_OK(zoxqmMsg_GetI32Ex(m.m, "new", &v, 0));
  EXPECT_EQ(v, 6);
  Msg a, b;
  ASSERT_QM_OK(zoxqmMsg_AddBoolEx(a.m, "f", ZOXQM_TRUE, 0));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(a.m, "z", 0, 0));
  // Builds in the second message, by adding false and then changing it to true, what the first got
  // in one add. Equal bytes show that an update in front of another field encodes the value just
  // as an add does.
  ASSERT_QM_OK(zoxqmMsg_UpdateBoolEx(b.m, "f", ZOXQM_FALSE, 0));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(b.m, "z", 0, 0));
  ASSERT_QM_OK(zoxqmMsg_UpdateBoolEx(b.m, "f", ZOXQM_TRUE, 0));  // a middle field now
  EXPECT_EQ(bytes_of(a.m), bytes_of(b.m));
  EXPECT_QM_OK(zoxqmMsg_UpdateNoneEx(b.m, "nothing", 0));
  // The first call adds the field and the second finds it there, so both paths are run.
  EXPECT_QM_OK(zoxqmMsg_UpdateNoneEx(b.m, "nothing", 0));
}

TEST(MsgFieldRemove, FreesIdentifiersAndKeepsOtherFieldsReadable) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "a", 1, 1));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "b", 2, 2));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "c", 3, 3));
  ASSERT_QM_OK(zoxqmMsg_RemoveFieldEx(m.m, "c", 0));  // the last
  // Removing the last field must keep the index usable, without a rebuild on the next access.
  EXPECT_TRUE(m.m->fields_valid);
  // Identifier 3 was carried by the removed "c". If the removal had left it in the identifier map,
  // this add would fail with ZOXQM_ID_IN_USE.
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "c2", 4, 3));
  ASSERT_QM_OK(zoxqmMsg_RemoveFieldEx(m.m, nullptr, 1));  // a middle one, by id
  EXPECT_QM_STATUS(zoxqmMsg_RemoveFieldEx(m.m, "a", 0), ZOXQM_NOT_FOUND);
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "a2", 5, 1));
  ASSERT_QM_OK(zoxqmMsg_RemoveFieldInstance(m.m, "a2", 1));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "a3", 6, 1));
  // Fields added after a removal go to the end and do not fill the gap, so the reused identifier 1
  // comes last.
  EXPECT_EQ(text_of(m.m), "{b[2]=2 c2[3]=4 a3[1]=6}");
}

TEST(MsgFieldTyped, EveryTypeRoundTrips) {
  Msg m, sub;
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(sub.m, "x", 2, 0));
  const zoxqm_i16 i16s[] = {-1, 300};
  const zoxqm_f64 f64s[] = {0.5, -2};
  const char* strs[] = {"a", "b"};
  zoxqmMsg msgs[] = {sub.m, sub.m};
  // One second before the epoch plus 5000 nanoseconds: the nanoseconds count forward from the
  // second, which gives 23:59:59.000005 on the last day of 1969.
  const zoxqmMsgDateTime dt{-1, 5000};
  const char xml[] = "<a>hello hello hello</a>";
  ASSERT_QM_OK(zoxqmMsg_AddI8Ex(m.m, "i8", -5, 0));
  ASSERT_QM_OK(zoxqmMsg_AddU64Ex(m.m, "u64", 1ull << 40, 0));
  ASSERT_QM_OK(zoxqmMsg_AddF32Ex(m.m, "f32", 1.5f, 0));
  // The port is passed in network byte order. On a little-endian host 0x4C1D lies in memory as 1D
  // 4C, and 0x1D4C is 7500, the number that the text and the U16 read below expect.
  ASSERT_QM_OK(zoxqmMsg_AddIPPort16Ex(m.m, "port", 0x4C1D, 0));
  ASSERT_QM_OK(zoxqmMsg_AddDateTimeEx(m.m, "dt", &dt, 0));
  ASSERT_QM_OK(zoxqmMsg_AddI16ArrayEx(m.m, "i16s", i16s, 2, 0));
  ASSERT_QM_OK(zoxqmMsg_AddF64ArrayEx(m.m, "f64s", f64s, 2, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringArrayEx(m.m, "strs", strs, 2, 0));
  ASSERT_QM_OK(zoxqmMsg_AddMsgArrayEx(m.m, "msgs", msgs, 2, 0));
  // sizeof counts the NUL, so the document is 24 + 1 = 25 bytes and can be compared as a C string
  // after it is read back.
  ASSERT_QM_OK(zoxqmMsg_AddXmlEx(m.m, "xml", xml, sizeof xml, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(m.m, "subj", "a.b", 0));
  ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m.m, "sub", sub.m, 0));
  ASSERT_QM_OK(zoxqmMsg_AddNoneEx(m.m, "none", 0));
  EXPECT_EQ(text_of(m.m),
            "{i8=-5 u64=1099511627776 f32=1.5 port=7500 dt=1969-12-31 23:59:59.000005000Z "
            "i16s=[-1 300] f64s=[0.5 -2] strs=[\"a\" \"b\"] msgs=[{x=2} {x=2}] "
            "xml=[XML document: 25 bytes] subj=[a.b] sub={x=2} none=[NONE]}");

  zoxqmMsgDateTime got{};
  ASSERT_QM_OK(zoxqmMsg_GetDateTimeEx(m.m, "dt", &got, 0));
  EXPECT_EQ(got.sec, -1);
  EXPECT_EQ(got.nsec, 5000u);
  const zoxqm_i32* i32s;
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetI32ArrayEx(m.m, "i16s", &i32s, &n, 0));  // converted
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(i32s[1], 300);
  const char** gs;
  ASSERT_QM_OK(zoxqmMsg_GetStringArrayEx(m.m, "strs", &gs, &n, 0));
  EXPECT_STREQ(gs[1], "b");
  const zoxqmMsg* gm;
  ASSERT_QM_OK(zoxqmMsg_GetMsgArrayEx(m.m, "msgs", &gm, &n, 0));
  zoxqm_u8 x = 0;
  ASSERT_QM_OK(zoxqmMsg_GetU8Ex(gm[1], "x", &x, 0));
  EXPECT_EQ(x, 2);
  const void* doc;
  ASSERT_QM_OK(zoxqmMsg_GetXmlEx(m.m, "xml", &doc, &n, 0));
  EXPECT_STREQ(static_cast<const char*>(doc), xml);
  zoxqmMsg gsub;
  ASSERT_QM_OK(zoxqmMsg_GetMsgEx(m.m, "sub", &gsub, 0));
  // The nested message belongs to the message it was read from, so the caller may not destroy it.
  EXPECT_QM_STATUS(zoxqmMsg_Destroy(gsub), ZOXQM_NOT_PERMITTED);
  const zoxqm_u8* wire;
  ASSERT_QM_OK(zoxqmMsg_GetSubjectEx(m.m, "subj", &wire, 0));
  EXPECT_EQ(wire[1], 9);  // "a.b": 00 09 02 03 61 00 03 62 00
  EXPECT_QM_OK(zoxqmMsg_GetNoneEx(m.m, "none", 0));
  zoxqm_u16 port;
  ASSERT_QM_OK(zoxqmMsg_GetU16Ex(m.m, "port", &port, 0));
  EXPECT_EQ(port, 7500);

  // Conversions and refusals by the found type.
  zoxqm_i32 v;
  const void* p;
  // Asking a scalar for a string array gives ZOXQM_INVALID_ARG, while the other unsuitable targets
  // below give ZOXQM_CONVERSION_FAILED.
  EXPECT_QM_STATUS(zoxqmMsg_GetStringArrayEx(m.m, "i8", &gs, &n, 0), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmMsg_GetOpaqueEx(m.m, "i8", &p, &n, 0), ZOXQM_CONVERSION_FAILED);
  EXPECT_QM_STATUS(zoxqmMsg_GetMsgEx(m.m, "i8", &gsub, 0), ZOXQM_CONVERSION_FAILED);
  EXPECT_QM_STATUS(zoxqmMsg_GetNoneEx(m.m, "i8", 0), ZOXQM_CONVERSION_FAILED);
  EXPECT_QM_STATUS(zoxqmMsg_GetDateTimeEx(m.m, "strs", &got, 0), ZOXQM_CONVERSION_FAILED);
  EXPECT_QM_STATUS(zoxqmMsg_GetI32Ex(m.m, "i8", nullptr, 0), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(zoxqmMsg_GetI32Ex(m.m, "f32", &v, 0));
  // 1.5 loses its fraction on the way to an integer.
  EXPECT_EQ(v, 1);
  const char* s;
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(m.m, "sub", &s, 0));
  EXPECT_STREQ(s, "{x=2}");
}

TEST(MsgFieldTyped, StringsFromTheWire) {
  // "s" = 'h' 'i' without its NUL, then an empty STRING "e".
  const zoxqm_u8 bytes[] = {0, 0, 0, 20,  0x99, 0x55, 0xEE, 0xAA, 2, 's',
                            0, 8, 2, 'h', 'i',  2,    'e',  0,    8, 0};
  zoxqmMsg m;
  ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&m, bytes));
  const char* s = nullptr;
  // The byte after 'i' is the next field's name length, 2, and not a NUL. A bare pointer into the
  // bytes would therefore read on into "e".
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "s", &s, 0));
  EXPECT_STREQ(s, "hi");
  // Set to something other than null first, so the null below must have been written by the call.
  // A STRING of size 0 on the wire reads as null, though its text form is "".
  s = "not touched";
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "e", &s, 0));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(text_of(m), "{s=\"hi\" e=\"\"}");
  zoxqmMsg_Destroy(m);
}

// The generic field calls hand a STRING out terminated too, whatever came
// on the wire; its size then counts the NUL.
TEST(MsgFieldTyped, GenericCallsHandOutTerminatedStrings) {
  // "s" = 'h' 'i' 'x' without its NUL (the last field: nothing follows it).
  const zoxqm_u8 bytes[] = {0, 0, 0, 16, 0x99, 0x55, 0xEE, 0xAA, 2, 's', 0, 8, 3, 'h', 'i', 'x'};
  zoxqmMsg m;
  ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&m, bytes));
  struct Case {
    const char* name;
    zoxqm_status (*get)(zoxqmMsg, zoxqmMsgField*);
  };
  const Case cases[] = {
      {"GetFieldEx",
       [](zoxqmMsg msg, zoxqmMsgField* f) { return zoxqmMsg_GetFieldEx(msg, "s", f, 0); }},
      {"GetFieldInstance",
       [](zoxqmMsg msg, zoxqmMsgField* f) { return zoxqmMsg_GetFieldInstance(msg, "s", f, 1); }},
      {"GetFieldByIndex",
       [](zoxqmMsg msg, zoxqmMsgField* f) { return zoxqmMsg_GetFieldByIndex(msg, f, 0); }},
  };
  // All three calls read the same message in turn, so the size must be 4 every time and not grow
  // by one NUL per call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsgField f;
    ASSERT_QM_OK(c.get(m, &f));
    ASSERT_EQ(f.type, ZOXQMMSG_TYPE_STRING);
    // Three characters and the NUL. It is an ASSERT because the next line reads byte 3, which
    // exists only if the size is right.
    ASSERT_EQ(f.size, 4u);
    EXPECT_EQ(f.data.str[3], '\0');
    EXPECT_STREQ(f.data.str, "hix");
  }
  zoxqmMsg_Destroy(m);
}

}  // namespace
