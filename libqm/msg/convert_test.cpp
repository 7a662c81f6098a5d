// Field value conversions: scalar rules, texts (independent of the process
// locale), string parsing and array conversions.

#include "libqm/msg/convert.h"

#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "libqm/msg/handler.h"
#include "qm_test.hpp"

namespace {

// A converted field that frees what the converter allocated.
struct Converted {
  zoxqmMsgField f{};
  // Stays Primitive when a converter leaves *dt alone, as in the change of an I8 array to U8. The
  // field then still points at the test's own array, which must not be freed.
  zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
  zoxqm_status st = ZOXQM_OK;
  Converted() = default;
  // A copy would free the same buffer twice.
  Converted(const Converted&) = delete;
  ~Converted() {
    // A failed conversion leaves nothing to free. On success only MallocBlock is freed, since
    // Primitive texts such as "true" are not the caller's to release. buf serves for strings and
    // arrays alike, as the pointers share storage in the union.
    if (st == ZOXQM_OK && dt == zoxqmMsgData_MallocBlock) std::free(const_cast<void*>(f.data.buf));
  }
  // Building a std::string from a null pointer is undefined; the marker makes the comparison fail
  // with a readable message instead.
  std::string text() const { return f.data.str ? std::string(f.data.str) : "<null>"; }
};

// Picks the converter by the source type and lets it work on a copy in c.f, which it changes in
// place. The case tables therefore keep their input fields.
void convert(Converted& c, zoxqmMsgField in, zoxqm_u8 to) {
  c.f = in;
  c.st = _converters[in.type](&c.f, to, &c.dt);
}

zoxqmMsgField make(zoxqm_u8 type, zoxqm_u32 size, zoxqmLocalData d) {
  zoxqmMsgField f{};
  f.type = type;
  f.size = size;
  f.count = 1;
  f.data = d;
  return f;
}
zoxqmMsgField i32(zoxqm_i32 v) {
  zoxqmLocalData d{};
  d.i32 = v;
  return make(ZOXQMMSG_TYPE_I32, 4, d);
}
zoxqmMsgField u32(zoxqm_u32 v) {
  zoxqmLocalData d{};
  d.u32 = v;
  return make(ZOXQMMSG_TYPE_U32, 4, d);
}
zoxqmMsgField i8(zoxqm_i8 v) {
  zoxqmLocalData d{};
  d.i8 = v;
  return make(ZOXQMMSG_TYPE_I8, 1, d);
}
zoxqmMsgField u64(zoxqm_u64 v) {
  zoxqmLocalData d{};
  d.u64 = v;
  return make(ZOXQMMSG_TYPE_U64, 8, d);
}
zoxqmMsgField i64(zoxqm_i64 v) {
  zoxqmLocalData d{};
  d.i64 = v;
  return make(ZOXQMMSG_TYPE_I64, 8, d);
}
zoxqmMsgField f64(double v) {
  zoxqmLocalData d{};
  d.f64 = v;
  return make(ZOXQMMSG_TYPE_F64, 8, d);
}
zoxqmMsgField f32(float v) {
  zoxqmLocalData d{};
  d.f32 = v;
  return make(ZOXQMMSG_TYPE_F32, 4, d);
}
// Takes a whole integer rather than a bool so that the tests can pass a true value other than 1,
// such as 2.
zoxqmMsgField boolean(zoxqm_u32 v) {
  zoxqmLocalData d{};
  d.boolean = static_cast<zoxqm_bool>(v);
  return make(ZOXQMMSG_TYPE_BOOL, 4, d);
}
// Size 0 means measure the text and count its NUL, so a field that really has size 0 has to be
// patched afterwards. An explicit size cuts the text short: "77x" with size 2 holds 77 and no NUL.
// The field keeps the pointer, so the text must outlive it.
zoxqmMsgField str(const char* s, zoxqm_u32 size = 0) {
  zoxqmLocalData d{};
  d.str = s;
  return make(ZOXQMMSG_TYPE_STRING, size ? size : static_cast<zoxqm_u32>(std::strlen(s) + 1), d);
}

zoxqmMsgField array(zoxqm_u8 type, zoxqm_u32 width, zoxqm_u32 count, const void* data);

// Every integer target, as the 64 bits it holds (sign-extended for the
// signed ones), so one table covers all widths.
std::int64_t as_i64(const zoxqmMsgField& f) {
  switch (f.type) {
    case ZOXQMMSG_TYPE_I8:
      return f.data.i8;
    case ZOXQMMSG_TYPE_U8:
      return f.data.u8;
    case ZOXQMMSG_TYPE_I16:
      return f.data.i16;
    case ZOXQMMSG_TYPE_U16:
      return f.data.u16;
    case ZOXQMMSG_TYPE_I32:
      return f.data.i32;
    case ZOXQMMSG_TYPE_U32:
      return f.data.u32;
    case ZOXQMMSG_TYPE_I64:
      return f.data.i64;
    // U64 values above 2^63 - 1 come out negative, so the expected value of the largest one is -1.
    case ZOXQMMSG_TYPE_U64:
      return static_cast<std::int64_t>(f.data.u64);
    case ZOXQMMSG_TYPE_BOOL:
      return f.data.boolean;
    default:
      ADD_FAILURE() << "not an integer type " << int(f.type);
      return 0;
  }
}

// In the low-bit cases 300 is 0x12C, whose low byte 0x2C is 44. Reals saturate in 32 bits before
// narrowing to 8 or 16: 1e10 becomes 0x7FFFFFFF, whose low byte 0xFF is -1 as I8, and infinity
// gives -1 as I16 in the same way. For U32 they pass through 64 bits instead, so 5e9 loses 2^32
// and leaves 705032704.
TEST(ConvertScalar, IntegerTargets) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    zoxqmMsgField in;
    zoxqm_u8 to;
    std::int64_t want;
  } cases[] = {
      {"U32 max as I32", u32(4294967295u), ZOXQMMSG_TYPE_I32, -1},
      {"I32 300 as U8: low bits", i32(300), ZOXQMMSG_TYPE_U8, 44},
      {"F64 -2.7 as I32: toward zero", f64(-2.7), ZOXQMMSG_TYPE_I32, -2},
      {"I32 5 as BOOL", i32(5), ZOXQMMSG_TYPE_BOOL, 1},
      {"I8 -1 as U64: sign-extended", i8(-1), ZOXQMMSG_TYPE_U64, -1},
      {"I8 -1 as U32", i8(-1), ZOXQMMSG_TYPE_U32, 4294967295LL},
      {"U64 max as I64: same bits", u64(~0ull), ZOXQMMSG_TYPE_I64, -1},
      {"I64 2^40+7 as I16: low bits", i64((1LL << 40) + 7), ZOXQMMSG_TYPE_I16, 7},
      {"BOOL 2 as I32 (any non-zero is true)", boolean(2), ZOXQMMSG_TYPE_I32, 1},
      {"F32 3.9 as U16", f32(3.9f), ZOXQMMSG_TYPE_U16, 3},
      // Floats out of range saturate, NaN gives 0: no undefined behaviour.
      {"NaN as I32", f64(nan), ZOXQMMSG_TYPE_I32, 0},
      {"NaN as U64", f64(nan), ZOXQMMSG_TYPE_U64, 0},
      {"1e300 as I32", f64(1e300), ZOXQMMSG_TYPE_I32, 2147483647},
      {"-1e300 as I32", f64(-1e300), ZOXQMMSG_TYPE_I32, -2147483648LL},
      {"1e10 as I8: saturated to 32 bits, then low bits", f64(1e10), ZOXQMMSG_TYPE_I8, -1},
      {"5e9 as U32: through 64 bits", f64(5e9), ZOXQMMSG_TYPE_U32, 5000000000LL & 0xFFFFFFFF},
      {"1e30 as I64", f64(1e30), ZOXQMMSG_TYPE_I64, std::numeric_limits<std::int64_t>::max()},
      {"1e19 as U64", f64(1e19), ZOXQMMSG_TYPE_U64,
       static_cast<std::int64_t>(10000000000000000000ull)},
      {"1e30 as U64", f64(1e30), ZOXQMMSG_TYPE_U64, -1},
      {"-3.5 as U64", f64(-3.5), ZOXQMMSG_TYPE_U64, -3},
      {"inf as I16", f64(INFINITY), ZOXQMMSG_TYPE_I16, -1},
      {"NaN as BOOL is not 0", f64(nan), ZOXQMMSG_TYPE_BOOL, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted out;
    convert(out, c.in, c.to);
    ASSERT_QM_OK(out.st);
    EXPECT_EQ(out.f.type, c.to);
    EXPECT_EQ(as_i64(out.f), c.want);
  }
}

TEST(ConvertScalar, RealTargetsAndUnsupported) {
  Converted a;
  convert(a, i32(-7), ZOXQMMSG_TYPE_F64);
  ASSERT_QM_OK(a.st);
  EXPECT_EQ(a.f.data.f64, -7.0);
  Converted b;
  convert(b, f64(0.1), ZOXQMMSG_TYPE_F32);
  ASSERT_QM_OK(b.st);
  EXPECT_EQ(b.f.data.f32, 0.1f);
  EXPECT_EQ(b.f.size, 4u);

  // A scalar or string asked for its own type is refused, as BOOL to BOOL and STRING to STRING
  // show, while a numeric array asked for its own type succeeds.
  struct Case {
    const char* name;
    zoxqmMsgField in;
    zoxqm_u8 to;
  } cases[] = {
      {"I32 to DATETIME", i32(1), ZOXQMMSG_TYPE_DATETIME},
      {"I32 to IPADDR32", i32(1), ZOXQMMSG_TYPE_IPADDR32},
      {"BOOL to BOOL", boolean(1), ZOXQMMSG_TYPE_BOOL},
      {"F64 to OPAQUE", f64(1), ZOXQMMSG_TYPE_OPAQUE},
      {"STRING to DATETIME", str("1"), ZOXQMMSG_TYPE_DATETIME},
      {"STRING to STRING", str("1"), ZOXQMMSG_TYPE_STRING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted out;
    convert(out, c.in, c.to);
    EXPECT_QM_STATUS(out.st, ZOXQM_CONVERSION_FAILED);
  }
}

TEST(ConvertText, ScalarTexts) {
  zoxqmLocalData d{};
  // The bytes are copied in to get network order whatever the host, which storing the number
  // 0x0A000001 would not give on a little-endian one.
  std::memcpy(&d.ipaddr32, "\x0A\x00\x00\x01", 4);
  const zoxqmMsgField addr = make(ZOXQMMSG_TYPE_IPADDR32, 4, d);
  d = {};
  std::memcpy(&d.ipport16, "\x1D\x4C", 2);
  const zoxqmMsgField port = make(ZOXQMMSG_TYPE_IPPORT16, 2, d);
  d = {};
  d.buf = "0123456789";
  const zoxqmMsgField opaque = make(ZOXQMMSG_TYPE_OPAQUE, 10, d);
  // Reuses the 10-character buffer with a size of 42: the expected text only reports the size, so
  // the converter must not read the data.
  const zoxqmMsgField xml = make(ZOXQMMSG_TYPE_XML, 42, d);
  d = {};
  const zoxqmMsgField none = make(ZOXQMMSG_TYPE_NONE, 0, d);
  const zoxqmMsgField bad = make(ZOXQMMSG_TYPE_BADDATA, 0, d);
  struct Case {
    const char* name;
    zoxqmMsgField in;
    const char* want;
    // Texts made for the value are allocated, while fixed words such as "true" and "[NONE]" are
    // Primitive and must not be freed.
    zoxqmMsgDataType dt;
  } cases[] = {
      {"I32", i32(-42), "-42", zoxqmMsgData_MallocBlock},
      {"U32", u32(4294967295u), "4294967295", zoxqmMsgData_MallocBlock},
      {"I64", i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808",
       zoxqmMsgData_MallocBlock},
      {"U64", u64(~0ull), "18446744073709551615", zoxqmMsgData_MallocBlock},
      {"F64 %g", f64(0.5), "0.5", zoxqmMsgData_MallocBlock},
      {"F64 %g large", f64(1234567.0), "1.23457e+06", zoxqmMsgData_MallocBlock},
      {"F32 %g", f32(-2.25f), "-2.25", zoxqmMsgData_MallocBlock},
      {"BOOL 1", boolean(1), "true", zoxqmMsgData_Primitive},
      {"BOOL 2 is true too", boolean(2), "true", zoxqmMsgData_Primitive},
      {"BOOL 0", boolean(0), "false", zoxqmMsgData_Primitive},
      {"IPADDR32", addr, "10.0.0.1", zoxqmMsgData_MallocBlock},
      {"IPPORT16", port, "7500", zoxqmMsgData_MallocBlock},
      {"OPAQUE", opaque, "[10 opaque bytes]", zoxqmMsgData_MallocBlock},
      {"XML", xml, "[XML document: 42 bytes]", zoxqmMsgData_MallocBlock},
      {"NONE", none, "[NONE]", zoxqmMsgData_Primitive},
      {"BADDATA", bad, "[BADDATA]", zoxqmMsgData_Primitive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted out;
    convert(out, c.in, ZOXQMMSG_TYPE_STRING);
    ASSERT_QM_OK(out.st);
    EXPECT_EQ(out.f.type, ZOXQMMSG_TYPE_STRING);
    EXPECT_EQ(out.text(), c.want);
    EXPECT_EQ(out.f.size, std::strlen(c.want) + 1);
    EXPECT_EQ(out.dt, c.dt);
  }
}

// The fraction appears only when nsec is not 0, and then with all nine digits. Times before 1970
// need rounding down to the day: -1 is second 86399 of the day before, while -86400 falls exactly
// on midnight and must not slip to a further day.
TEST(ConvertText, DateTimes) {
  struct Case {
    zoxqm_i64 sec;
    zoxqm_u32 nsec;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00Z"},           {1, 500000000, "1970-01-01 00:00:01.500000000Z"},
      {-1, 0, "1969-12-31 23:59:59Z"},          {-86400, 0, "1969-12-31 00:00:00Z"},
      {1, 1, "1970-01-01 00:00:01.000000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    zoxqmLocalData d{};
    d.date = {c.sec, c.nsec};
    Converted out;
    convert(out, make(ZOXQMMSG_TYPE_DATETIME, 12, d), ZOXQMMSG_TYPE_STRING);
    ASSERT_QM_OK(out.st);
    EXPECT_EQ(out.text(), c.want);
    EXPECT_EQ(out.f.size, std::strlen(c.want) + 1);
  }
  // Neither a date to a number nor a text to a date is supported; both report a failure.
  zoxqmLocalData d{};
  Converted out;
  convert(out, make(ZOXQMMSG_TYPE_DATETIME, 12, d), ZOXQMMSG_TYPE_I64);
  EXPECT_QM_STATUS(out.st, ZOXQM_CONVERSION_FAILED);
  Converted parsed;
  convert(parsed, str("1970-01-01 00:00:00Z"), ZOXQMMSG_TYPE_DATETIME);
  EXPECT_QM_STATUS(parsed.st, ZOXQM_CONVERSION_FAILED);
}

TEST(ConvertText, IpAndPortNumbers) {
  zoxqmLocalData d{};
  std::memcpy(&d.ipaddr32, "\x0A\x00\x00\x01", 4);
  Converted a;
  convert(a, make(ZOXQMMSG_TYPE_IPADDR32, 4, d), ZOXQMMSG_TYPE_U32);
  ASSERT_QM_OK(a.st);
  // 10 * 2^24 + 1: the address becomes a number in host order, with the first octet highest.
  EXPECT_EQ(a.f.data.u32, 167772161u);
  d = {};
  std::memcpy(&d.ipport16, "\x1D\x4C", 2);
  Converted p;
  convert(p, make(ZOXQMMSG_TYPE_IPPORT16, 2, d), ZOXQMMSG_TYPE_I32);
  ASSERT_QM_OK(p.st);
  EXPECT_EQ(p.f.data.i32, 7500);
  Converted q;
  convert(q, make(ZOXQMMSG_TYPE_IPPORT16, 2, d), ZOXQMMSG_TYPE_I64);
  EXPECT_QM_STATUS(q.st, ZOXQM_CONVERSION_FAILED);

  char buf[16];
  // The longest address has 15 characters, and the result counts the NUL, so 16 bytes are just
  // enough.
  EXPECT_EQ(_zoxqmConvert_IPADDR32ToDotStrBuf(0xFFFFFFFFu, buf, 16), 16u);
  EXPECT_STREQ(buf, "255.255.255.255");
  EXPECT_EQ(_zoxqmConvert_IPADDR32ToDotStrBuf(1, buf, 15), 0u);
  EXPECT_EQ(_zoxqmConvert_IPADDR32ToDotStrBuf(1, nullptr, 16), 0u);
  char* s = _zoxqmConvert_IPADDR32ToDotStr(0x7F000001u);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "127.0.0.1");
  std::free(s);
}

// Integers skip leading spaces and stop at the first character that is not a digit, but need at
// least one digit. The result keeps the low bits of the target, so "300" as U8 gives 44 and "-1"
// as U32 gives 2^32 - 1. BOOL is more lenient: "yes" succeeds, yet as false.
TEST(ConvertParse, StringToScalars) {
  struct Case {
    const char* name;
    zoxqmMsgField in;
    zoxqm_u8 to;
    zoxqm_status want;
    std::int64_t value;  // integers and BOOL
  } cases[] = {
      {"' 42abc' as I32", str(" 42abc"), ZOXQMMSG_TYPE_I32, ZOXQM_OK, 42},
      {"'12' as I32", str("12"), ZOXQMMSG_TYPE_I32, ZOXQM_OK, 12},
      {"'-5' as I8", str("-5"), ZOXQMMSG_TYPE_I8, ZOXQM_OK, -5},
      {"'300' as U8: low bits", str("300"), ZOXQMMSG_TYPE_U8, ZOXQM_OK, 44},
      {"'-1' as U32 wraps", str("-1"), ZOXQMMSG_TYPE_U32, ZOXQM_OK, 4294967295LL},
      {"'abc' as I32", str("abc"), ZOXQMMSG_TYPE_I32, ZOXQM_CONVERSION_FAILED, 0},
      {"'' as I32", str(""), ZOXQMMSG_TYPE_I32, ZOXQM_CONVERSION_FAILED, 0},
      {"'-' as U16", str("-"), ZOXQMMSG_TYPE_U16, ZOXQM_CONVERSION_FAILED, 0},
      {"'yes' as BOOL", str("yes"), ZOXQMMSG_TYPE_BOOL, ZOXQM_OK, 0},
      {"'True' as BOOL", str("True"), ZOXQMMSG_TYPE_BOOL, ZOXQM_OK, 1},
      {"'t' as BOOL", str("t"), ZOXQMMSG_TYPE_BOOL, ZOXQM_OK, 1},
      {"text without NUL", str("77x", 2), ZOXQMMSG_TYPE_I32, ZOXQM_OK, 77},
      {"size 0", str("1", 0xFFFFFFFF), ZOXQMMSG_TYPE_I32, ZOXQM_OK, 1},
  };
  // str() cannot make a field of size 0, so the last entry is changed here, together with its
  // expected status. It is found by index: an entry added before it means changing the 12.
  cases[12].in.size = 0;
  cases[12].want = ZOXQM_CONVERSION_FAILED;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted out;
    convert(out, c.in, c.to);
    EXPECT_QM_STATUS(out.st, c.want);
    if (c.want == ZOXQM_OK) {
      EXPECT_EQ(out.f.type, c.to);
      EXPECT_EQ(as_i64(out.f), c.value);
    }
  }
}

// Reals must use up the whole text, unlike integers: "4.5x" fails. An address is either four
// dotted numbers or eight hex digits.
TEST(ConvertParse, RealsIpAndPorts) {
  struct Case {
    const char* text;
    zoxqm_u8 to;
    zoxqm_status want;
    const char* bytes;  // IP data in network order
    double real;
  } cases[] = {
      {"4.5", ZOXQMMSG_TYPE_F64, ZOXQM_OK, nullptr, 4.5},
      {"4.5x", ZOXQMMSG_TYPE_F64, ZOXQM_CONVERSION_FAILED, nullptr, 0},
      {"", ZOXQMMSG_TYPE_F64, ZOXQM_CONVERSION_FAILED, nullptr, 0},
      {" -1e3", ZOXQMMSG_TYPE_F32, ZOXQM_OK, nullptr, -1000},
      {"10.0.0.1", ZOXQMMSG_TYPE_IPADDR32, ZOXQM_OK, "\x0A\x00\x00\x01", 0},
      {"0a000001", ZOXQMMSG_TYPE_IPADDR32, ZOXQM_OK, "\x0A\x00\x00\x01", 0},
      {"10.0.1", ZOXQMMSG_TYPE_IPADDR32, ZOXQM_CONVERSION_FAILED, nullptr, 0},
      {"10..0.1", ZOXQMMSG_TYPE_IPADDR32, ZOXQM_CONVERSION_FAILED, nullptr, 0},
      {"10.0.0.1x", ZOXQMMSG_TYPE_IPADDR32, ZOXQM_CONVERSION_FAILED, nullptr, 0},
      {"1.2.3.256: OR-ed in, spills over", ZOXQMMSG_TYPE_IPADDR32, ZOXQM_OK, "\x01\x02\x03\x00", 0},
      {"0.0.1.2", ZOXQMMSG_TYPE_IPADDR32, ZOXQM_OK, "\x00\x00\x01\x02", 0},
      {"7500", ZOXQMMSG_TYPE_IPPORT16, ZOXQM_OK, "\x1D\x4C", 0},
      {"port", ZOXQMMSG_TYPE_IPPORT16, ZOXQM_CONVERSION_FAILED, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Converted out;
    std::string text = c.text;
    // Whatever follows a colon in the case text is a remark for the trace and is cut off; without
    // a colon, find gives npos and the text stays whole.
    text = text.substr(0, text.find(':'));
    convert(out, str(text.c_str()), c.to);
    EXPECT_QM_STATUS(out.st, c.want);
    if (c.want != ZOXQM_OK) continue;
    EXPECT_EQ(out.f.type, c.to);
    if (c.bytes) {
      // Compares the raw bytes at the start of the union, 4 for an address and 2 for a port, so
      // the check does not depend on the host's byte order.
      EXPECT_EQ(std::memcmp(&out.f.data, c.bytes, out.f.size), 0);
    } else if (c.to == ZOXQMMSG_TYPE_F64) {
      EXPECT_EQ(out.f.data.f64, c.real);
    } else {
      EXPECT_EQ(out.f.data.f32, static_cast<float>(c.real));
    }
  }
}

// Makes a comma-decimal locale available: an installed one, or one compiled
// into a private directory that LOCPATH points at. Returns its name or "".
std::string comma_locale(std::string& dir) {
  // A successful setlocale changes the whole process at once, and the locale stays in effect on
  // return: the caller has to set "C" again.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_ALL, name)) return name;
  // An array and not a pointer to the literal, because mkdtemp writes the final name over the X's.
  char tmpl[] = "/tmp/zoxqm-locale-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  dir = tmpl;
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  // Must come before the next setlocale, which looks in this directory only if LOCPATH already
  // names it.
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") ? "de_DE.UTF-8" : "";
}

TEST(ConvertParse, TextsIgnoreTheProcessLocale) {
  std::string dir;
  const std::string name = comma_locale(dir);
  if (name.empty()) {
    std::setlocale(LC_ALL, "C");
    GTEST_SKIP() << "no comma-decimal locale available";
  }
  // Without this proof that printf writes a comma, the test could pass without testing anything.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%g", 2.5);
  EXPECT_STREQ(probe, "2,5") << "the locale is in effect";

  // Three paths run under the comma locale: parsing, the general form of a scalar and the fixed
  // form used for F32 arrays.
  Converted parsed;
  convert(parsed, str("2.5"), ZOXQMMSG_TYPE_F64);
  Converted text;
  convert(text, f64(2.5), ZOXQMMSG_TYPE_STRING);
  const zoxqm_f32 fs[] = {0.25f};
  Converted arr;
  convert(arr, array(ZOXQMMSG_TYPE_F32ARRAY, 4, 1, fs), ZOXQMMSG_TYPE_STRING);
  // Restored before the checks, as a failed ASSERT returns at once and would leave the comma
  // locale to the tests that follow.
  std::setlocale(LC_ALL, "C");
  if (!dir.empty()) std::filesystem::remove_all(dir);

  ASSERT_QM_OK(parsed.st);
  EXPECT_EQ(parsed.f.data.f64, 2.5);
  ASSERT_QM_OK(text.st);
  EXPECT_EQ(text.text(), "2.5");
  ASSERT_QM_OK(arr.st);
  EXPECT_EQ(arr.text(), "[0.250000]");
}

// The size of an array field is the width of one element, not of the whole array. The data is not
// copied, so it must outlive the field.
zoxqmMsgField array(zoxqm_u8 type, zoxqm_u32 width, zoxqm_u32 count, const void* data) {
  zoxqmMsgField f{};
  f.type = type;
  f.size = width;
  f.count = count;
  f.data.array = data;
  return f;
}

TEST(ConvertArray, Texts) {
  const zoxqm_i32 i32s[] = {1, -2, 3};
  const zoxqm_u8 u8s[] = {255, 0};
  const zoxqm_i8 i8s[] = {-1};
  const zoxqm_u64 u64s[] = {~0ull};
  const zoxqm_f64 f64s[] = {0.5, 1e20};
  const zoxqm_f32 f32s[] = {1.5f, 1e30f};
  const char* strs[] = {"a", "b"};
  struct Case {
    const char* name;
    zoxqmMsgField in;
    const char* want;
  } cases[] = {
      {"I32ARRAY", array(ZOXQMMSG_TYPE_I32ARRAY, 4, 3, i32s), "[1 -2 3]"},
      {"U8ARRAY", array(ZOXQMMSG_TYPE_U8ARRAY, 1, 2, u8s), "[255 0]"},
      {"I8ARRAY", array(ZOXQMMSG_TYPE_I8ARRAY, 1, 1, i8s), "[-1]"},
      {"U64ARRAY", array(ZOXQMMSG_TYPE_U64ARRAY, 8, 1, u64s), "[18446744073709551615]"},
      {"F64ARRAY %g", array(ZOXQMMSG_TYPE_F64ARRAY, 8, 2, f64s), "[0.5 1e+20]"},
      {"F32ARRAY %f, then %e beyond 2^64", array(ZOXQMMSG_TYPE_F32ARRAY, 4, 2, f32s),
       "[1.500000 1.000000e+30]"},
      {"empty", array(ZOXQMMSG_TYPE_I16ARRAY, 2, 0, nullptr), "[]"},
      {"STRINGARRAY", array(ZOXQMMSG_TYPE_STRINGARRAY, 9, 2, strs), "[\"a\" \"b\"]"},
      {"empty STRINGARRAY", array(ZOXQMMSG_TYPE_STRINGARRAY, 4, 0, nullptr), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted out;
    convert(out, c.in, ZOXQMMSG_TYPE_STRING);
    ASSERT_QM_OK(out.st);
    EXPECT_EQ(out.text(), c.want);
    // The whole array becomes one string, so the count turns into 1, even from 0.
    EXPECT_EQ(out.f.count, 1u);
    EXPECT_EQ(out.f.size, std::strlen(c.want) + 1);
  }
}

// The signedness of the source decides how elements widen: -1 from I32 fills all 64 bits, while
// 0xFFFFFFFF from U32 stays 4294967295. Between arrays of 16 bits the bits stay put, so -3 as U16
// is 65536 - 3, or 65533.
TEST(ConvertArray, ElementConversions) {
  const zoxqm_u8 u8s[] = {255};
  const zoxqm_i8 i8s[] = {-1};
  const zoxqm_i32 i32s[] = {-1, 70000};
  const zoxqm_u32 u32s[] = {0xFFFFFFFFu};
  const zoxqm_f64 f64s[] = {-2.7, 1e300};
  const zoxqm_i16 i16s[] = {-3};
  struct Case {
    const char* name;
    zoxqmMsgField in;
    zoxqm_u8 to;
    zoxqm_status want;
    std::vector<std::int64_t> values;
  } cases[] = {
      {"U8ARRAY {255} as I16ARRAY",
       array(ZOXQMMSG_TYPE_U8ARRAY, 1, 1, u8s),
       ZOXQMMSG_TYPE_I16ARRAY,
       ZOXQM_OK,
       {255}},
      {"I8ARRAY {-1} as I16ARRAY",
       array(ZOXQMMSG_TYPE_I8ARRAY, 1, 1, i8s),
       ZOXQMMSG_TYPE_I16ARRAY,
       ZOXQM_OK,
       {-1}},
      {"I8ARRAY as U8ARRAY: same bytes",
       array(ZOXQMMSG_TYPE_I8ARRAY, 1, 1, i8s),
       ZOXQMMSG_TYPE_U8ARRAY,
       ZOXQM_OK,
       {255}},
      {"I8ARRAY as I64ARRAY",
       array(ZOXQMMSG_TYPE_I8ARRAY, 1, 1, i8s),
       ZOXQMMSG_TYPE_I64ARRAY,
       ZOXQM_CONVERSION_FAILED,
       {}},
      {"I16ARRAY as U64ARRAY",
       array(ZOXQMMSG_TYPE_I16ARRAY, 2, 1, i16s),
       ZOXQMMSG_TYPE_U64ARRAY,
       ZOXQM_CONVERSION_FAILED,
       {}},
      {"I16ARRAY as U16ARRAY",
       array(ZOXQMMSG_TYPE_I16ARRAY, 2, 1, i16s),
       ZOXQMMSG_TYPE_U16ARRAY,
       ZOXQM_OK,
       {65533}},
      {"I32ARRAY as I8ARRAY: low bits",
       array(ZOXQMMSG_TYPE_I32ARRAY, 4, 2, i32s),
       ZOXQMMSG_TYPE_I8ARRAY,
       ZOXQM_OK,
       {-1, 0x70}},
      {"I32ARRAY as U64ARRAY: sign-extended",
       array(ZOXQMMSG_TYPE_I32ARRAY, 4, 2, i32s),
       ZOXQMMSG_TYPE_U64ARRAY,
       ZOXQM_OK,
       {-1, 70000}},
      {"U32ARRAY as I64ARRAY: zero-extended",
       array(ZOXQMMSG_TYPE_U32ARRAY, 4, 1, u32s),
       ZOXQMMSG_TYPE_I64ARRAY,
       ZOXQM_OK,
       {4294967295LL}},
      {"F64ARRAY as I32ARRAY",
       array(ZOXQMMSG_TYPE_F64ARRAY, 8, 2, f64s),
       ZOXQMMSG_TYPE_I32ARRAY,
       ZOXQM_OK,
       {-2, 2147483647}},
      {"I32ARRAY as STRINGARRAY",
       array(ZOXQMMSG_TYPE_I32ARRAY, 4, 2, i32s),
       ZOXQMMSG_TYPE_STRINGARRAY,
       ZOXQM_CONVERSION_FAILED,
       {}},
      {"I32ARRAY as I32",
       array(ZOXQMMSG_TYPE_I32ARRAY, 4, 2, i32s),
       ZOXQMMSG_TYPE_I32,
       ZOXQM_CONVERSION_FAILED,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted out;
    convert(out, c.in, c.to);
    EXPECT_QM_STATUS(out.st, c.want);
    if (c.want != ZOXQM_OK) continue;
    EXPECT_EQ(out.f.type, c.to);
    // Stops here on a wrong count, since the loop below reads that many elements.
    ASSERT_EQ(out.f.count, c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      std::int64_t got = 0;
      const void* a = out.f.data.array;
      switch (c.to) {
        case ZOXQMMSG_TYPE_I8ARRAY:
          got = static_cast<const zoxqm_i8*>(a)[i];
          break;
        case ZOXQMMSG_TYPE_U8ARRAY:
          got = static_cast<const zoxqm_u8*>(a)[i];
          break;
        case ZOXQMMSG_TYPE_I16ARRAY:
          got = static_cast<const zoxqm_i16*>(a)[i];
          break;
        case ZOXQMMSG_TYPE_U16ARRAY:
          got = static_cast<const zoxqm_u16*>(a)[i];
          break;
        case ZOXQMMSG_TYPE_I32ARRAY:
          got = static_cast<const zoxqm_i32*>(a)[i];
          break;
        // Reads U64 results as signed too, so that they compare with the signed expected values:
        // all bits set is -1.
        default:
          got = static_cast<const zoxqm_i64*>(a)[i];
          break;
      }
      EXPECT_EQ(got, c.values[i]) << "element " << i;
    }
  }
}

}  // namespace
