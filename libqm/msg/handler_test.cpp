// Byte layouts of every built-in codec, the size encoding at its form
// boundaries, and the decoders' refusals of malformed data.

#include "libqm/msg/handler.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libqm/msg/msgdata.hpp"
#include "qm_test.hpp"

namespace {

using Bytes = std::vector<zoxqm_u8>;

// Gives two uppercase digits per byte with one space between bytes, so {0x0B, 0x01} becomes "0B
// 01"; an empty vector gives an empty string.
std::string hex(const Bytes& b) {
  std::string s;
  // Two digits, the space and the NUL fill the four bytes exactly.
  char t[4];
  for (auto c : b) {
    std::snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// Inverse of hex. Spaces are optional, but digits must come in pairs: p moves on by two and the
// loop looks for the NUL only where p lands.
Bytes from_hex(const char* h) {
  Bytes b;
  for (const char* p = h; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<zoxqm_u8>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return b;
}

// Runs the encoder on f after a type byte and returns the type byte as the
// encoder left it followed by what it wrote.
Bytes encode(zoxqmMsgData_Encoder enc, const zoxqmMsgField& f, zoxqm_status* st = nullptr,
             zoxqm_u32 room = 1 << 16) {
  // The type byte is not part of the room, hence one byte more. The filler is not zero, so a byte
  // the encoder skipped would show up as EE in the comparison.
  Bytes buf(room + 1, 0xEE);
  buf[0] = f.type;
  // The type byte stays directly in front of the cursor, because an encoder may rewrite it: an I8
  // field goes out under type byte 0B.
  zoxqm_u8* cur = buf.data() + 1;
  zoxqm_status s = enc(&cur, room, &f);
  if (st) *st = s;
  // A refused field gives an empty vector, so callers that expect a failure look only at the
  // status.
  if (s != ZOXQM_OK) return {};
  buf.resize(static_cast<size_t>(cur - buf.data()));
  return buf;
}

// A field with count 1 and zeroed data, so its pointers are NULL until the caller sets them.
zoxqmMsgField field(zoxqm_u8 type, zoxqm_u32 size) {
  zoxqmMsgField f{};
  f.type = type;
  f.size = size;
  f.count = 1;
  return f;
}

// Decodes wire bytes (type byte first) with the table's decoder.
zoxqm_status decode(const Bytes& wire, zoxqmMsgField& out, zoxqmMsgDataType& dt) {
  out = zoxqmMsgField{};
  out.type = wire[0];
  // Decoders set dt only when they hand out an allocation or a reference. The byte array decoder,
  // for one, leaves it alone, so it needs a starting value.
  dt = zoxqmMsgData_Primitive;
  const zoxqm_u8* cur = wire.data() + 1;
  zoxqmMsgData_Decoder dec = _decoders[wire[0]];
  if (dec == nullptr) return ZOXQM_INVALID_TYPE;
  // Pointers in out may lead into wire, which must then outlive out. The advanced cursor is local
  // and dropped here.
  return dec(&cur, &out, &dt);
}

// One row of the scalar table: the field is encoded, compared with want, then decoded again from
// the encoded bytes.
struct ScalarCase {
  const char* name;
  zoxqmMsgField in;
  const char* want;    // type byte and data, hex
  zoxqm_u8 read_type;  // the type reported back
};

zoxqmMsgField scalar(zoxqm_u8 type, zoxqm_u32 size, zoxqmLocalData d) {
  zoxqmMsgField f = field(type, size);
  f.data = d;
  return f;
}

TEST(HandlerEncode, ScalarLayoutsAndRoundTrip) {
  zoxqmLocalData d;
  std::vector<ScalarCase> cases;
  // Each case starts from a cleared d, so that no value or pointer from the case before leaks into
  // it.
  d = {};
  d.i8 = -2;
  // All signed widths share type byte 0B and all unsigned ones 0C. Only the size byte tells them
  // apart, which is how 0B 01 comes back as I8 and 0B 08 as I64.
  cases.push_back({"I8", scalar(ZOXQMMSG_TYPE_I8, 1, d), "0B 01 FE", ZOXQMMSG_TYPE_I8});
  d = {};
  d.u8 = 200;
  cases.push_back({"U8", scalar(ZOXQMMSG_TYPE_U8, 1, d), "0C 01 C8", ZOXQMMSG_TYPE_U8});
  d = {};
  // -300 is 65536 - 300 = 0xFED4 in two's complement, written high byte first.
  d.i16 = -300;
  cases.push_back({"I16", scalar(ZOXQMMSG_TYPE_I16, 2, d), "0B 02 FE D4", ZOXQMMSG_TYPE_I16});
  d = {};
  d.u16 = 0xABCD;
  cases.push_back({"U16", scalar(ZOXQMMSG_TYPE_U16, 2, d), "0C 02 AB CD", ZOXQMMSG_TYPE_U16});
  d = {};
  d.i32 = 1;
  cases.push_back({"I32", scalar(ZOXQMMSG_TYPE_I32, 4, d), "0B 04 00 00 00 01", ZOXQMMSG_TYPE_I32});
  d = {};
  d.u32 = 0xDEADBEEF;
  cases.push_back({"U32", scalar(ZOXQMMSG_TYPE_U32, 4, d), "0C 04 DE AD BE EF", ZOXQMMSG_TYPE_U32});
  d = {};
  d.i64 = -1;
  cases.push_back(
      {"I64", scalar(ZOXQMMSG_TYPE_I64, 8, d), "0B 08 FF FF FF FF FF FF FF FF", ZOXQMMSG_TYPE_I64});
  d = {};
  d.u64 = 0x0102030405060708ull;
  cases.push_back(
      {"U64", scalar(ZOXQMMSG_TYPE_U64, 8, d), "0C 08 01 02 03 04 05 06 07 08", ZOXQMMSG_TYPE_U64});
  d = {};
  d.f32 = 1.5f;
  cases.push_back({"F32", scalar(ZOXQMMSG_TYPE_F32, 4, d), "0D 04 3F C0 00 00", ZOXQMMSG_TYPE_F32});
  d = {};
  d.f64 = -2.0;
  cases.push_back(
      {"F64", scalar(ZOXQMMSG_TYPE_F64, 8, d), "0D 08 C0 00 00 00 00 00 00 00", ZOXQMMSG_TYPE_F64});
  d = {};
  // Addresses and ports are set as raw bytes because they already hold wire order in memory: the
  // encoder must copy them unswapped, unlike the integers above.
  std::memcpy(&d.ipport16, "\x1D\x4C", 2);
  cases.push_back(
      {"IPPORT16", scalar(ZOXQMMSG_TYPE_IPPORT16, 2, d), "0A 02 1D 4C", ZOXQMMSG_TYPE_IPPORT16});
  d = {};
  std::memcpy(&d.ipaddr32, "\x0A\x00\x00\x01", 4);
  cases.push_back({"IPADDR32", scalar(ZOXQMMSG_TYPE_IPADDR32, 4, d), "0A 04 0A 00 00 01",
                   ZOXQMMSG_TYPE_IPADDR32});
  d = {};
  d.boolean = ZOXQM_TRUE;
  cases.push_back({"BOOL true", scalar(ZOXQMMSG_TYPE_BOOL, 1, d), "09 01 01", ZOXQMMSG_TYPE_BOOL});
  d = {};
  d.boolean = ZOXQM_FALSE;
  // A field size of 4 is accepted besides 1, as 4 is what the decoder reports for a BOOL. The wire
  // still carries a single byte.
  cases.push_back({"BOOL false, update size", scalar(ZOXQMMSG_TYPE_BOOL, 4, d), "09 01 00",
                   ZOXQMMSG_TYPE_BOOL});
  d = {};
  cases.push_back({"NONE", scalar(ZOXQMMSG_TYPE_NONE, 0, d), "16 00", ZOXQMMSG_TYPE_NONE});
  d = {};
  d.date = {-1, 0};
  cases.push_back({"DATETIME -1 s", scalar(ZOXQMMSG_TYPE_DATETIME, 12, d),
                   "03 08 FF FF FF FF FF 00 00 00", ZOXQMMSG_TYPE_DATETIME});
  d = {};
  // Shows the split of the eight bytes: the low 32 bits of the seconds come first, then their top
  // 8 bits (7F), then 24 bits of microseconds. 999999999 ns is cut to 999999 us, which is 0F 42
  // 3F.
  d.date = {(zoxqm_i64{1} << 39) - 1, 999999999};
  cases.push_back({"DATETIME max", scalar(ZOXQMMSG_TYPE_DATETIME, 12, d),
                   "03 08 FF FF FF FF 7F 0F 42 3F", ZOXQMMSG_TYPE_DATETIME});
  d = {};
  d.str = "hi";
  cases.push_back({"STRING size 0 takes strlen+1", scalar(ZOXQMMSG_TYPE_STRING, 0, d),
                   "08 03 68 69 00", ZOXQMMSG_TYPE_STRING});
  // Clearing d matters here: the string pointer must be NULL, or size 0 would again mean strlen +
  // 1 and write "hi".
  d = {};
  cases.push_back(
      {"STRING empty value", scalar(ZOXQMMSG_TYPE_STRING, 0, d), "08 00", ZOXQMMSG_TYPE_STRING});
  d = {};
  d.buf = "\x01\x02\x03";
  cases.push_back(
      {"OPAQUE", scalar(ZOXQMMSG_TYPE_OPAQUE, 3, d), "07 03 01 02 03", ZOXQMMSG_TYPE_OPAQUE});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqm_status st;
    // The encoder is chosen by the field's own type, whereas decode below chooses by the type byte
    // that was written. The two differ for the wire types such as 0B.
    Bytes got = encode(_encoders[c.in.type], c.in, &st);
    ASSERT_QM_OK(st);
    EXPECT_EQ(hex(got), hex(from_hex(c.want)));

    zoxqmMsgField out;
    zoxqmMsgDataType dt;
    ASSERT_QM_OK(decode(got, out, dt));
    EXPECT_EQ(out.type, c.read_type);
    EXPECT_EQ(out.count, 1u);
    switch (c.read_type) {
      case ZOXQMMSG_TYPE_STRING:
      case ZOXQMMSG_TYPE_OPAQUE:
        // The two bytes taken off are the type byte and a one-byte size form, which holds since
        // these values are all shorter than 120 bytes.
        EXPECT_EQ(out.size, got.size() - 2);
        // An empty value may come back with a NULL pointer, which memcmp must not be given.
        if (out.size) {
          EXPECT_EQ(std::memcmp(out.data.buf, got.data() + 2, out.size), 0);
        }
        break;
      case ZOXQMMSG_TYPE_DATETIME:
        EXPECT_EQ(out.data.date.sec, c.in.data.date.sec);
        // The wire keeps whole microseconds, so 999999999 ns reads back as 999999000.
        EXPECT_EQ(out.data.date.nsec, c.in.data.date.nsec / 1000 * 1000);
        break;
      case ZOXQMMSG_TYPE_BOOL:
        // The size is not compared: it reads back as 4 even where the field was written with size
        // 1.
        EXPECT_EQ(out.data.boolean, c.in.data.boolean);
        break;
      case ZOXQMMSG_TYPE_NONE:
        break;
      default:
        EXPECT_EQ(out.size, c.in.size);
        // Compares host memory, so a value that was swapped for the wire must have been swapped
        // back.
        EXPECT_EQ(std::memcmp(&out.data, &c.in.data, c.in.size), 0);
    }
  }
}

// 256 and 0x80000000 have a zero low byte: an encoder that merely copied that byte would write
// them as false.
TEST(HandlerEncode, BoolWritesOneForAnyTrueValue) {
  for (zoxqm_u32 v : {1u, 2u, 256u, 0x80000000u}) {
    SCOPED_TRACE(v);
    zoxqmMsgField f = field(ZOXQMMSG_TYPE_BOOL, 1);
    f.data.boolean = static_cast<zoxqm_bool>(v);
    EXPECT_EQ(hex(encode(_encoders[ZOXQMMSG_TYPE_BOOL], f)), "09 01 01");
  }
  // A peer's byte 2 reads back as it is (and converts as true).
  zoxqmMsgField out;
  zoxqmMsgDataType dt;
  ASSERT_QM_OK(decode(from_hex("09 01 02"), out, dt));
  EXPECT_EQ(static_cast<zoxqm_u32>(out.data.boolean), 2u);
  // The size describes the decoded value, not the single byte on the wire.
  EXPECT_EQ(out.size, 4u);
}

// Fields that an encoder must turn down instead of writing something that cannot be read back. A
// bad value or pointer gives INVALID_ARG, and a size that does not fit a number's type gives
// INVALID_SIZE.
TEST(HandlerEncode, Refusals) {
  struct Case {
    const char* name;
    zoxqmMsgField f;
    zoxqm_status want;
  };
  zoxqmLocalData d{};
  std::vector<Case> cases;
  d = {};
  // Seconds travel as a signed 40-bit number, so the range is -2^39 to 2^39 - 1. This case and the
  // next lie one step outside at either end.
  d.date = {zoxqm_i64{1} << 39, 0};
  cases.push_back(
      {"seconds above 2^39-1", scalar(ZOXQMMSG_TYPE_DATETIME, 12, d), ZOXQM_INVALID_ARG});
  d = {};
  d.date = {-(zoxqm_i64{1} << 39) - 1, 0};
  cases.push_back(
      {"seconds below -2^39", scalar(ZOXQMMSG_TYPE_DATETIME, 12, d), ZOXQM_INVALID_ARG});
  d = {};
  d.date = {0, 1000000000};
  cases.push_back({"nanoseconds 10^9", scalar(ZOXQMMSG_TYPE_DATETIME, 12, d), ZOXQM_INVALID_ARG});
  d = {};
  // The size has to be that of the field's value, 12. The 8 used here is the length on the wire.
  cases.push_back({"date-time size 8", scalar(ZOXQMMSG_TYPE_DATETIME, 8, d), ZOXQM_INVALID_ARG});
  d = {};
  // A NULL string is the valid empty value only with size 0; with size 3 there is nothing to copy
  // the bytes from.
  cases.push_back({"string NULL with size", scalar(ZOXQMMSG_TYPE_STRING, 3, d), ZOXQM_INVALID_ARG});
  d = {};
  cases.push_back({"opaque NULL with size", scalar(ZOXQMMSG_TYPE_OPAQUE, 3, d), ZOXQM_INVALID_ARG});
  d = {};
  cases.push_back({"I32 of size 2", scalar(ZOXQMMSG_TYPE_I32, 2, d), ZOXQM_INVALID_SIZE});
  d = {};
  cases.push_back({"F64 of size 4", scalar(ZOXQMMSG_TYPE_F64, 4, d), ZOXQM_INVALID_SIZE});
  d = {};
  cases.push_back({"IPPORT16 of size 4", scalar(ZOXQMMSG_TYPE_IPPORT16, 4, d), ZOXQM_INVALID_SIZE});
  d = {};
  cases.push_back({"XML NULL", scalar(ZOXQMMSG_TYPE_XML, 4, d), ZOXQM_INVALID_ARG});
  d = {};
  // The pointer must be set, since the XML encoder checks for NULL first and would answer
  // INVALID_ARG before it looks at the size.
  d.buf = "x";
  cases.push_back({"XML empty", scalar(ZOXQMMSG_TYPE_XML, 0, d), ZOXQM_INVALID_SIZE});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqm_status st;
    encode(_encoders[c.f.type], c.f, &st);
    EXPECT_QM_STATUS(st, c.want);
  }
}

// The room has to cover the size byte as well as the data. "hello" with its NUL takes 1 + 6 = 7
// bytes, so 6 is refused and 7 is just enough; the later cases are each one byte short.
TEST(HandlerEncode, TooLittleRoomAsksForMore) {
  zoxqmLocalData d{};
  d.str = "hello";
  const zoxqmMsgField s = scalar(ZOXQMMSG_TYPE_STRING, 6, d);
  zoxqm_status st;
  encode(_encoders[ZOXQMMSG_TYPE_STRING], s, &st, 6);
  EXPECT_QM_STATUS(st, ZOXQM_NO_MEMORY);
  EXPECT_EQ(hex(encode(_encoders[ZOXQMMSG_TYPE_STRING], s, &st, 7)), "08 06 68 65 6C 6C 6F 00");

  d = {};
  d.i64 = 5;
  encode(_encoders[ZOXQMMSG_TYPE_I64], scalar(ZOXQMMSG_TYPE_I64, 8, d), &st, 8);
  EXPECT_QM_STATUS(st, ZOXQM_NO_MEMORY);
  encode(_encoders[ZOXQMMSG_TYPE_BOOL], scalar(ZOXQMMSG_TYPE_BOOL, 1, d), &st, 1);
  EXPECT_QM_STATUS(st, ZOXQM_NO_MEMORY);
  encode(_encoders[ZOXQMMSG_TYPE_NONE], scalar(ZOXQMMSG_TYPE_NONE, 0, d), &st, 0);
  EXPECT_QM_STATUS(st, ZOXQM_NO_MEMORY);
}

// Sizes up to 119 are a single byte. From 120 the byte 79 leads a two-byte word, and from 30000
// the byte 7A leads a four-byte word. The word counts itself: 120 is stored as 122 (00 7A) and
// 30000 as 30004 (75 34). The largest size is therefore 0xFFFFFFFB, whose word is all ones.
TEST(HandlerSize, FormBoundaries) {
  struct Case {
    zoxqm_u32 size;
    const char* want;
  } cases[] = {{0, "00"},
               {119, "77"},
               {120, "79 00 7A"},
               {29999, "79 75 31"},
               {30000, "7A 00 00 75 34"},
               {0xFFFFFFFB, "7A FF FF FF FF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes b(5);
    zoxqm_u8* cur = b.data();
    ASSERT_QM_OK(zoxqmMsgData_SetSize(&cur, c.size));
    b.resize(static_cast<size_t>(cur - b.data()));
    EXPECT_EQ(hex(b), c.want);
    // ByteSize counts prefix and data together, so the difference is the prefix alone: 1, 3 or 5
    // bytes.
    EXPECT_EQ(zoxqmMsgData_ByteSize(c.size) - c.size, b.size());
    const zoxqm_u8* rd = b.data();
    zoxqm_u32 back = 0;
    ASSERT_QM_OK(zoxqmMsgData_GetSize(&rd, &back));
    EXPECT_EQ(back, c.size);
    // Reading a size leaves the cursor on the first data byte.
    EXPECT_EQ(rd, b.data() + b.size());
  }
  zoxqm_u8 one[1];
  zoxqm_u8* cur = one;
  // Adding 4 to this size would wrap the length word to 0. The refusal has to come before any
  // write, as the buffer holds only one byte.
  EXPECT_QM_STATUS(zoxqmMsgData_SetSize(&cur, 0xFFFFFFFC), ZOXQM_INVALID_SIZE);
  EXPECT_QM_STATUS(zoxqmMsgData_SetSize(nullptr, 1), ZOXQM_INVALID_ARG);
}

// 78 and everything from 7B up start no size form. A length word counts itself, so it cannot be
// below 2 after 79 or below 4 after 7A. Exactly 2 or 4 means size 0, which is accepted although a
// shorter form exists.
TEST(HandlerSize, InvalidEncodingsAreRefused) {
  struct Case {
    const char* bytes;
    zoxqm_status want;
    zoxqm_u32 size;
  } cases[] = {
      {"78", ZOXQM_INVALID_SIZE, 0},
      {"7B", ZOXQM_INVALID_SIZE, 0},
      {"FF", ZOXQM_INVALID_SIZE, 0},
      {"79 00 01", ZOXQM_INVALID_SIZE, 0},
      {"7A 00 00 00 03", ZOXQM_INVALID_SIZE, 0},
      {"79 00 02", ZOXQM_OK, 0},
      {"7A 00 00 00 04", ZOXQM_OK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes b = from_hex(c.bytes);
    // Padding to the longest form keeps a reader that looks at a whole prefix inside the vector.
    b.resize(5, 0);
    const zoxqm_u8* cur = b.data();
    // 99 is no expected result, so a size that was never stored would be noticed.
    zoxqm_u32 size = 99;
    EXPECT_QM_STATUS(zoxqmMsgData_GetSize(&cur, &size), c.want);
    if (c.want == ZOXQM_OK) {
      EXPECT_EQ(size, c.size);
    }
  }
  const zoxqm_u8* src;
  zoxqm_u32 len;
  Bytes b = from_hex("03 61 62 63");
  const zoxqm_u8* cur = b.data();
  ASSERT_QM_OK(zoxqmMsgData_GetBytes(&cur, &src, &len));
  EXPECT_EQ(len, 3u);
  // GetBytes copies nothing: it returns a pointer behind the size byte and moves the cursor past
  // the data.
  EXPECT_EQ(src, b.data() + 1);
  EXPECT_EQ(cur, b.data() + 4);
}

// The field's size is the width of one element, but the size on the wire is the whole array in
// bytes: two I16 elements give 04, with -2 as FF FE.
TEST(HandlerArray, NumericArraysRoundTrip) {
  const zoxqm_i16 i16[] = {1, -2};
  const zoxqm_u32 u32[] = {0x01020304u};
  const zoxqm_i64 i64[] = {-1};
  const zoxqm_f64 f64[] = {1.0};
  const zoxqm_u8 u8[] = {0xFF, 0x00, 0x7F};
  struct Case {
    zoxqm_u8 type;
    zoxqm_u32 width, count;
    const void* data;
    const char* want;
  } cases[] = {
      {ZOXQMMSG_TYPE_U8ARRAY, 1, 3, u8, "23 03 FF 00 7F"},
      {ZOXQMMSG_TYPE_I16ARRAY, 2, 2, i16, "24 04 00 01 FF FE"},
      {ZOXQMMSG_TYPE_U32ARRAY, 4, 1, u32, "27 04 01 02 03 04"},
      {ZOXQMMSG_TYPE_I64ARRAY, 8, 1, i64, "28 08 FF FF FF FF FF FF FF FF"},
      {ZOXQMMSG_TYPE_F64ARRAY, 8, 1, f64, "2D 08 3F F0 00 00 00 00 00 00"},
      {ZOXQMMSG_TYPE_I32ARRAY, 4, 0, nullptr, "26 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    zoxqmMsgField f = field(c.type, c.width);
    f.count = c.count;
    // The row with count 0 passes NULL, which is allowed because there are no elements to read.
    f.data.array = c.data;
    zoxqm_status st;
    Bytes got = encode(_encoders[c.type], f, &st);
    ASSERT_QM_OK(st);
    EXPECT_EQ(hex(got), c.want);
    zoxqmMsgField out;
    zoxqmMsgDataType dt;
    ASSERT_QM_OK(decode(got, out, dt));
    EXPECT_EQ(out.count, c.count);
    EXPECT_EQ(out.size, c.width);
    if (c.count) {
      EXPECT_EQ(std::memcmp(out.data.array, c.data, c.width * c.count), 0);
      // Wider elements need swapping, so the decoder returns an allocated copy that the caller
      // frees. One-byte elements point into got and must not be freed.
      if (c.width > 1) {
        EXPECT_EQ(dt, zoxqmMsgData_MallocBlock);
        std::free(const_cast<void*>(out.data.array));
      } else {
        EXPECT_EQ(out.data.array, got.data() + 2);  // the wire's own bytes
      }
    } else {
      EXPECT_EQ(out.data.array, nullptr);
    }
  }
}

// Five bytes of two-byte elements make 5 / 2 = 2 elements, and the trailing 09 is dropped. The
// encoder is stricter: the field's size must be exactly the width that belongs to the array type.
TEST(HandlerArray, RemainderOfOddSizeIsIgnoredAndWrongWidthRefused) {
  zoxqmMsgField out;
  zoxqmMsgDataType dt;
  ASSERT_QM_OK(decode(from_hex("24 05 00 01 00 02 09"), out, dt));
  EXPECT_EQ(out.count, 2u);
  EXPECT_EQ(static_cast<const zoxqm_i16*>(out.data.array)[1], 2);
  std::free(const_cast<void*>(out.data.array));

  const zoxqm_i32 v[] = {1};
  zoxqmMsgField f = field(ZOXQMMSG_TYPE_I32ARRAY, 8);
  f.data.array = v;
  zoxqm_status st;
  encode(_encoders[ZOXQMMSG_TYPE_I32ARRAY], f, &st);
  EXPECT_QM_STATUS(st, ZOXQM_INVALID_SIZE);
  // With the width now right, the check for a NULL array is reached; field() left the count at 1.
  f.size = 4;
  f.data.array = nullptr;
  encode(_encoders[ZOXQMMSG_TYPE_I32ARRAY], f, &st);
  EXPECT_QM_STATUS(st, ZOXQM_INVALID_ARG);
}

// The document is 3 + 200 * 11 + 4 = 2207 bytes and repeats itself, so compression must make it
// smaller.
TEST(HandlerXml, CompressedRoundTripAndStoredForm) {
  std::string doc = "<a>";
  for (int i = 0; i < 200; ++i) doc += "<b>text</b>";
  doc += "</a>";
  zoxqmMsgField f = field(ZOXQMMSG_TYPE_XML, static_cast<zoxqm_u32>(doc.size()));
  f.data.buf = doc.data();
  zoxqm_status st;
  Bytes got = encode(_encoders[ZOXQMMSG_TYPE_XML], f, &st);
  ASSERT_QM_OK(st);
  EXPECT_LT(got.size(), doc.size());
  // The outer size counts the inner encoding (3 bytes for 2207) and the
  // zlib stream, which is what compress() makes of the document.
  std::vector<Bytef> z(compressBound(doc.size()));
  uLongf zl = z.size();
  ASSERT_EQ(compress(z.data(), &zl, reinterpret_cast<const Bytef*>(doc.data()), doc.size()), Z_OK);
  {
    // Starts behind the type byte. The two GetSize calls step over the outer and the inner size,
    // which leaves cur on the zlib stream.
    const zoxqm_u8* cur = got.data() + 1;
    zoxqm_u32 outer, inner;
    ASSERT_QM_OK(zoxqmMsgData_GetSize(&cur, &outer));
    ASSERT_QM_OK(zoxqmMsgData_GetSize(&cur, &inner));
    EXPECT_EQ(inner, doc.size());
    EXPECT_EQ(outer, 3 + zl);
    EXPECT_EQ(std::memcmp(cur, z.data(), zl), 0);
  }
  zoxqmMsgField out;
  zoxqmMsgDataType dt;
  ASSERT_QM_OK(decode(got, out, dt));
  EXPECT_EQ(dt, zoxqmMsgData_MallocBlock);
  ASSERT_EQ(out.size, doc.size());
  EXPECT_EQ(std::string(static_cast<const char*>(out.data.buf), out.size), doc);
  std::free(const_cast<void*>(out.data.buf));

  // Inner size 0: the bytes after it are the document itself.
  ASSERT_QM_OK(decode(from_hex("2F 04 00 61 62 63"), out, dt));
  EXPECT_EQ(out.size, 3u);
  EXPECT_EQ(std::string(static_cast<const char*>(out.data.buf), 3), "abc");
  // Even an uncompressed document is copied by the decoder. It therefore outlives the temporary
  // wire bytes and has to be freed.
  std::free(const_cast<void*>(out.data.buf));
}

TEST(HandlerXml, MalformedDocumentsAreCorrupt) {
  // A stream of "abc" that claims 4 bytes, one that claims 2.
  Bytef z[64];
  uLongf zl = sizeof z;
  ASSERT_EQ(compress(z, &zl, reinterpret_cast<const Bytef*>("abc"), 3), Z_OK);
  // Builds an XML field around the first stream_len bytes of z. The outer size is the stream plus
  // 1 for the claimed size, and both sizes must stay below 120 to fit their single byte.
  auto xml = [&](zoxqm_u8 claimed, size_t stream_len) {
    Bytes b = {ZOXQMMSG_TYPE_XML, static_cast<zoxqm_u8>(1 + stream_len), claimed};
    b.insert(b.end(), z, z + stream_len);
    return b;
  };
  struct Case {
    const char* name;
    Bytes wire;
    zoxqm_status want;
  } cases[] = {
      {"inflates short", xml(4, zl), ZOXQM_CORRUPT_MSG},
      {"inflates long", xml(2, zl), ZOXQM_CORRUPT_MSG},
      {"truncated stream", xml(3, zl - 2), ZOXQM_CORRUPT_MSG},
      {"outer size 0", from_hex("2F 00"), ZOXQM_CORRUPT_MSG},
      {"inner form longer than outer", from_hex("2F 01 79"), ZOXQM_CORRUPT_MSG},
      {"inner size byte 120", from_hex("2F 02 78 00"), ZOXQM_INVALID_SIZE},
      // 4 GB claimed from 5 stream bytes: refused before any allocation.
      {"impossible ratio", from_hex("2F 0A 7A FF FF FF F0 01 02 03 04 05"), ZOXQM_CORRUPT_MSG},
  };
  // In the last row 5 stream bytes allow at most 5 * 1032 + 64 = 5224 bytes of document, far below
  // the claim. No row leaves anything to free, because the decoder releases its buffer when
  // inflating fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsgField out;
    zoxqmMsgDataType dt;
    EXPECT_QM_STATUS(decode(c.wire, out, dt), c.want);
  }
}

TEST(HandlerStringArray, LayoutAndReadingRules) {
  const char* strs[] = {"a", "", "bc"};
  // The size covers the count word (4) and each string with its NUL: "a" takes 2, the empty string
  // 1 and "bc" 3, together 10.
  zoxqmMsgField f = field(ZOXQMMSG_TYPE_STRINGARRAY, 4 + 2 + 1 + 3);
  f.count = 3;
  f.data.array = strs;
  zoxqm_status st;
  Bytes got = encode(_encoders[ZOXQMMSG_TYPE_STRINGARRAY], f, &st);
  ASSERT_QM_OK(st);
  EXPECT_EQ(hex(got), "30 0A 00 00 00 03 61 00 00 62 63 00");
  zoxqmMsgField out;
  zoxqmMsgDataType dt;
  ASSERT_QM_OK(decode(got, out, dt));
  EXPECT_EQ(dt, zoxqmMsgData_WireReference);
  ASSERT_EQ(out.count, 3u);
  auto* back = static_cast<const char* const*>(out.data.array);
  EXPECT_STREQ(back[0], "a");
  EXPECT_STREQ(back[1], "");
  EXPECT_STREQ(back[2], "bc");
  // WireReference covers the strings, which stay in got. The table of pointers to them is a
  // separate allocation that the caller must free.
  std::free(const_cast<void*>(out.data.array));

  // The size must match the strings, or the field could not be read back.
  f.size = 11;
  encode(_encoders[ZOXQMMSG_TYPE_STRINGARRAY], f, &st);
  EXPECT_QM_STATUS(st, ZOXQM_INVALID_SIZE);
  // The NULL entry is met while the lengths are added up, before the total is compared with the
  // size, hence INVALID_ARG.
  strs[1] = nullptr;
  f.size = 10;
  encode(_encoders[ZOXQMMSG_TYPE_STRINGARRAY], f, &st);
  EXPECT_QM_STATUS(st, ZOXQM_INVALID_ARG);

  // The count has to agree with the NULs in the body. A count above the body's length is refused
  // before a pointer table is allocated, and a last byte that is not NUL is refused because strlen
  // would run past the field.
  struct Case {
    const char* name;
    const char* wire;
    zoxqm_status want;
  } cases[] = {
      {"empty", "30 04 00 00 00 00", ZOXQM_OK},
      {"size below 4", "30 03 00 00 00", ZOXQM_CORRUPT_MSG},
      {"count 0 with bytes", "30 05 00 00 00 00 00", ZOXQM_CORRUPT_MSG},
      {"last byte not NUL", "30 06 00 00 00 01 61 62", ZOXQM_CORRUPT_MSG},
      {"fewer strings than count", "30 06 00 00 00 02 61 00", ZOXQM_CORRUPT_MSG},
      {"more strings than count", "30 08 00 00 00 01 61 00 62 00", ZOXQM_CORRUPT_MSG},
      {"count beyond the bytes", "30 05 FF FF FF FF 00", ZOXQM_CORRUPT_MSG},
  };
  // The one row that succeeds has count 0, for which no table is allocated, so nothing needs
  // freeing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_QM_STATUS(decode(from_hex(c.wire), out, dt), c.want);
  }
}

// For numbers and addresses the size byte decides the type that comes back, even against a type
// code that names another width: code 12 (I32) with size 8 reads as I64. A size that no type of
// the family has is refused. 0F 42 40 is 1000000 microseconds, one too many.
TEST(HandlerDecode, ScalarSizeBytesAreChecked) {
  struct Case {
    const char* name;
    const char* wire;
    zoxqm_status want;
    zoxqm_u8 type;
  } cases[] = {
      {"INT size 3", "0B 03 00 00 00", ZOXQM_INVALID_SIZE, 0},
      {"UINT size 1 is U8", "0C 01 05", ZOXQM_OK, ZOXQMMSG_TYPE_U8},
      {"I32 code with size 8 is I64", "12 08 00 00 00 00 00 00 00 01", ZOXQM_OK, ZOXQMMSG_TYPE_I64},
      {"U16 code with size 4 is U32", "11 04 00 00 00 01", ZOXQM_OK, ZOXQMMSG_TYPE_U32},
      {"REAL size 2", "0D 02 00 00", ZOXQM_INVALID_SIZE, 0},
      {"F32 code size 8 is F64", "18 08 3F F0 00 00 00 00 00 00", ZOXQM_OK, ZOXQMMSG_TYPE_F64},
      {"IPDATA size 3", "0A 03 00 00 00", ZOXQM_INVALID_SIZE, 0},
      {"IPPORT16 code size 4 is IPADDR32", "1A 04 01 02 03 04", ZOXQM_OK, ZOXQMMSG_TYPE_IPADDR32},
      {"DATETIME size 7", "03 07 00 00 00 00 00 00 00", ZOXQM_INVALID_SIZE, 0},
      {"DATETIME microseconds above 999999", "03 08 00 00 00 00 00 0F 42 40", ZOXQM_CORRUPT_MSG, 0},
      {"BOOL size 0", "09 00", ZOXQM_CORRUPT_MSG, 0},
      {"BOOL size 2", "09 02 01 01", ZOXQM_CORRUPT_MSG, 0},
      {"STRING size byte 120", "08 78", ZOXQM_INVALID_SIZE, 0},
      {"unassigned type 4", "04 00", ZOXQM_INVALID_TYPE, 0},
      {"BADDATA", "00 00", ZOXQM_INVALID_TYPE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsgField out;
    zoxqmMsgDataType dt;
    EXPECT_QM_STATUS(decode(from_hex(c.wire), out, dt), c.want);
    // The type in the refused rows is only a filler and is not compared.
    if (c.want == ZOXQM_OK) {
      EXPECT_EQ(out.type, c.type);
    }
  }
}

// Codes below 128 belong to the built-in types and cannot be replaced or cleared, and 256 lies
// outside the tables. Code 200 is C8 on the wire, and the opaque codec keeps that type byte in
// both directions.
TEST(HandlerTables, UserTypesNeedCodesFrom128) {
  EXPECT_QM_STATUS(zoxqmMsg_SetHandlers(127, nullptr, nullptr, nullptr), ZOXQM_RESERVED_HANDLER);
  EXPECT_QM_STATUS(zoxqmMsg_SetOpaqueHandlers(0), ZOXQM_RESERVED_HANDLER);
  ASSERT_QM_OK(zoxqmMsg_SetOpaqueHandlers(200));
  zoxqmMsgField f = field(200, 3);
  f.data.buf = "xyz";
  zoxqm_status st;
  Bytes got = encode(_encoders[200], f, &st);
  ASSERT_QM_OK(st);
  EXPECT_EQ(hex(got), "C8 03 78 79 7A");
  zoxqmMsgField out;
  zoxqmMsgDataType dt;
  ASSERT_QM_OK(decode(got, out, dt));
  EXPECT_EQ(out.type, 200);
  EXPECT_EQ(out.size, 3u);
  // NULL handlers empty the slots again. The tables are shared by the whole process, so the
  // registration would otherwise stay visible to other tests.
  ASSERT_QM_OK(zoxqmMsg_SetHandlers(200, nullptr, nullptr, nullptr));
  EXPECT_EQ(_encoders[200], nullptr);
  EXPECT_EQ(_decoders[200], nullptr);
  EXPECT_QM_STATUS(zoxqmMsg_SetHandlers(256, nullptr, nullptr, nullptr), ZOXQM_INVALID_TYPE);
}

}  // namespace

namespace {

TEST(HandlerSubject, LayoutRoundTripAndText) {
  // The length word 00 0A counts all ten bytes, itself included. Then come the number of elements
  // (02) and the elements, whose length byte counts itself, the text and the NUL: 03 for "A", 04
  // for "BC".
  const Bytes subj = from_hex("00 0A 02 03 41 00 04 42 43 00");  // A.BC
  zoxqmMsgField f = field(ZOXQMMSG_TYPE_SUBJECT, 10);
  f.data.buf = subj.data();
  zoxqm_status st;
  Bytes got = encode(_encoders[ZOXQMMSG_TYPE_SUBJECT], f, &st);
  ASSERT_QM_OK(st);
  EXPECT_EQ(hex(got), "02 79 00 0A 02 03 41 00 04 42 43 00");
  zoxqmMsgField out;
  zoxqmMsgDataType dt;
  ASSERT_QM_OK(decode(got, out, dt));
  EXPECT_EQ(dt, zoxqmMsgData_WireReference);
  EXPECT_EQ(out.size, 10u);
  // The value begins at the subject's own length word, behind the type byte and the marker 79.
  EXPECT_EQ(out.data.buf, got.data() + 2);
  // The converter works in place: out becomes a STRING with allocated text, and dt changes from a
  // wire reference to a block the caller frees. Size 5 is the four characters of "A.BC" and the
  // NUL.
  ASSERT_QM_OK(_converters[ZOXQMMSG_TYPE_SUBJECT](&out, ZOXQMMSG_TYPE_STRING, &dt));
  EXPECT_STREQ(out.data.str, "A.BC");
  EXPECT_EQ(out.size, 5u);
  EXPECT_EQ(dt, zoxqmMsgData_MallocBlock);
  std::free(const_cast<char*>(out.data.str));

  // The subject itself is still valid; only the field's size disagrees with its length word of 10.
  f.size = 9;
  encode(_encoders[ZOXQMMSG_TYPE_SUBJECT], f, &st);
  EXPECT_QM_STATUS(st, ZOXQM_INVALID_SIZE);
  const Bytes bad = from_hex("00 05 02 02 00");  // count 2, one entry
  f.data.buf = bad.data();
  // The size matches the length word here, so the refusal comes from the contents alone.
  f.size = 5;
  encode(_encoders[ZOXQMMSG_TYPE_SUBJECT], f, &st);
  EXPECT_QM_STATUS(st, ZOXQM_INVALID_SUBJECT);
  EXPECT_QM_STATUS(decode(from_hex("02 79 00 05 02 02 00"), out, dt), ZOXQM_CORRUPT_MSG);
  // This field starts with the four-byte marker 7A, whereas a subject always sits behind 79.
  EXPECT_QM_STATUS(decode(from_hex("02 7A 00 00 00 07 00 03 00"), out, dt), ZOXQM_CORRUPT_MSG);
}

}  // namespace
