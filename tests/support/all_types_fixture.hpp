// The message of every field type, in three naming forms, built and checked
// with the C calls: the fixture that the Java binding's tests and their C
// peers share, so that a message crossing between Java and C can be checked
// field by field on either side.
#pragma once

#include <arpa/inet.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zoxqm/msg.h"

namespace qmtest::alltypes {

// Builds one message that holds the same set of fields three times, told apart by a name prefix,
// and reads a part of them back by name to report the first difference as text. The writing side
// works through addAllForms and addAll, the checking side through checkAllForms and checkAll. The
// two sides share only the prefixes and the literal values repeated in each, so a value changed in
// addAll must change in checkAll too where it is read there.
inline constexpr zoxqm_u32 kUserType = 200;
// The position matters: addAllForms gives ids to the fields of the form at index 2, "d_", and
// passes id 0 for the other two.
inline const char* const kPrefixes[] = {"b_", "u_", "d_"};

// Owns the nested message with the single field x = 7, which checkAll looks for, and destroys it
// at the end of the scope.
struct Sub {
  zoxqmMsg m = nullptr;
  Sub() {
    (void)zoxqmMsg_Create(&m);
    (void)zoxqmMsg_AddI32Ex(m, "x", 7, 0);
  }
  ~Sub() { (void)zoxqmMsg_Destroy(m); }
};

// The fixture: the same fields, values and order as MsgFieldsTest.
inline zoxqm_status addAll(zoxqmMsg m, const char* prefix, bool withIds) {
  Sub sub;
  zoxqm_u16 id = 0;
  // Ids count up from 1 in the order of the calls below, so "msg" gets 1, "dt" 2 and "msga" 31; a
  // field put in between shifts the ids after it. The cast keeps the result a 16-bit id in both
  // cases.
  auto next = [&] { return withIds ? ++id : static_cast<zoxqm_u16>(0); };
  std::string n;
  // The returned pointer is into n and holds only until the next call, so use one name at a time.
  auto name = [&](const char* base) {
    n = std::string(prefix) + base;
    return n.c_str();
  };
  zoxqmMsgDateTime dt{1700000000, 123456000};
  const zoxqm_u8 opq[] = {0, 1, 2, 255};
  const char xml[] = "<a>b</a>";
  const zoxqm_u8 ut[] = {9, 8, 7};
  const zoxqm_i8 i8a[] = {-1, 0, 1};
  const zoxqm_u8 u8a[] = {0, 200, 255};
  const zoxqm_i16 i16a[] = {-2, 3};
  const zoxqm_u16 u16a[] = {65535, 1};
  const zoxqm_i32 i32a[] = {-5, 5};
  const zoxqm_u32 u32a[] = {4294967295u, 0};
  const zoxqm_i64 i64a[] = {INT64_MIN, 1};
  const zoxqm_u64 u64a[] = {UINT64_MAX, 2};
  const zoxqm_f32 f32a[] = {0.5f, -1.0f};
  const zoxqm_f64 f64a[] = {1.25, -3.5};
  const char* stra[] = {"a", "bc"};
  const zoxqmMsg msga[] = {sub.m, sub.m};
  // Name and id are filled in later, when the field's turn in the order comes.
  zoxqmMsgField user{};
  user.size = sizeof ut;
  user.count = 1;
  user.data.buf = ut;
  user.type = kUserType;

  zoxqm_status s = ZOXQM_OK;
  // Keeps the first failure. The add calls are arguments, so the later ones still run after an
  // error, but their status is dropped.
  auto step = [&](zoxqm_status r) {
    if (s == ZOXQM_OK) s = r;
  };
  step(zoxqmMsg_AddMsgEx(m, name("msg"), sub.m, next()));
  step(zoxqmMsg_AddDateTimeEx(m, name("dt"), &dt, next()));
  step(zoxqmMsg_AddOpaqueEx(m, name("opq"), opq, sizeof opq, next()));
  // The length leaves out the terminating null: 9 bytes in the array, 8 passed.
  step(zoxqmMsg_AddXmlEx(m, name("xml"), xml, sizeof xml - 1, next()));
  step(zoxqmMsg_AddStringEx(m, name("str"), "hello", next()));
  step(zoxqmMsg_AddBoolEx(m, name("b"), ZOXQM_TRUE, next()));
  step(zoxqmMsg_AddI8Ex(m, name("i8"), -128, next()));
  step(zoxqmMsg_AddU8Ex(m, name("u8"), 200, next()));
  step(zoxqmMsg_AddI16Ex(m, name("i16"), -32768, next()));
  step(zoxqmMsg_AddU16Ex(m, name("u16"), 65535, next()));
  step(zoxqmMsg_AddI32Ex(m, name("i32"), INT32_MIN, next()));
  step(zoxqmMsg_AddU32Ex(m, name("u32"), 4294967295u, next()));
  step(zoxqmMsg_AddI64Ex(m, name("i64"), INT64_MIN, next()));
  step(zoxqmMsg_AddU64Ex(m, name("u64"), UINT64_MAX, next()));
  step(zoxqmMsg_AddF32Ex(m, name("f32"), 1.5f, next()));
  step(zoxqmMsg_AddF64Ex(m, name("f64"), -2.25, next()));
  // Port and address go in network byte order; checkAll turns them back with ntohs and ntohl
  // before comparing.
  step(zoxqmMsg_AddIPPort16Ex(m, name("port"), htons(7500), next()));
  step(zoxqmMsg_AddIPAddr32Ex(m, name("addr"), htonl(0x7F000001u), next()));
  // user.name points into n, so the field must be added before name() is called again.
  user.name = name("ut");
  user.id = next();
  step(zoxqmMsg_AddField(m, &user));
  // The array lengths are element counts, not bytes, and are written by hand to match the arrays
  // above.
  step(zoxqmMsg_AddI8ArrayEx(m, name("i8a"), i8a, 3, next()));
  step(zoxqmMsg_AddU8ArrayEx(m, name("u8a"), u8a, 3, next()));
  step(zoxqmMsg_AddI16ArrayEx(m, name("i16a"), i16a, 2, next()));
  step(zoxqmMsg_AddU16ArrayEx(m, name("u16a"), u16a, 2, next()));
  step(zoxqmMsg_AddI32ArrayEx(m, name("i32a"), i32a, 2, next()));
  step(zoxqmMsg_AddU32ArrayEx(m, name("u32a"), u32a, 2, next()));
  step(zoxqmMsg_AddI64ArrayEx(m, name("i64a"), i64a, 2, next()));
  step(zoxqmMsg_AddU64ArrayEx(m, name("u64a"), u64a, 2, next()));
  step(zoxqmMsg_AddF32ArrayEx(m, name("f32a"), f32a, 2, next()));
  step(zoxqmMsg_AddF64ArrayEx(m, name("f64a"), f64a, 2, next()));
  step(zoxqmMsg_AddStringArrayEx(m, name("stra"), stra, 2, next()));
  step(zoxqmMsg_AddMsgArrayEx(m, name("msga"), msga, 2, next()));
  return s;
}

// Reads the fixture's fields of one form back with the C calls; the first
// difference as text, or empty.
inline std::string checkAll(zoxqmMsg m, const char* prefix) {
  char err[160];
  std::string n;
  auto name = [&](const char* base) {
    n = std::string(prefix) + base;
    return n.c_str();
  };
// Returns from checkAll itself at the first failed condition, with a text such as "d_u8 differs in
// C".
#define ZOXQM_CHECK_(cond, what)                                       \
  if (!(cond)) {                                                       \
    std::snprintf(err, sizeof err, "%s%s differs in C", prefix, what); \
    return err;                                                        \
  }
  zoxqm_i32 i32 = 0;
  zoxqmMsg sub = nullptr;
  // The order of the conditions matters: sub is read only once the outer field was found. The
  // lookups pass id 0 in all three forms, also where the field was added with an id.
  ZOXQM_CHECK_(zoxqmMsg_GetMsgEx(m, name("msg"), &sub, 0) == ZOXQM_OK &&
                   zoxqmMsg_GetI32Ex(sub, "x", &i32, 0) == ZOXQM_OK && i32 == 7,
               "msg");
  zoxqmMsgDateTime dt{};
  ZOXQM_CHECK_(zoxqmMsg_GetDateTimeEx(m, name("dt"), &dt, 0) == ZOXQM_OK && dt.sec == 1700000000 &&
                   dt.nsec == 123456000,
               "dt");
  const char* str = nullptr;
  ZOXQM_CHECK_(zoxqmMsg_GetStringEx(m, name("str"), &str, 0) == ZOXQM_OK && str &&
                   std::strcmp(str, "hello") == 0,
               "str");
  zoxqm_u8 u8 = 0;
  ZOXQM_CHECK_(zoxqmMsg_GetU8Ex(m, name("u8"), &u8, 0) == ZOXQM_OK && u8 == 200, "u8");
  zoxqm_u32 u32 = 0;
  ZOXQM_CHECK_(zoxqmMsg_GetU32Ex(m, name("u32"), &u32, 0) == ZOXQM_OK && u32 == 4294967295u, "u32");
  zoxqm_u64 u64 = 0;
  ZOXQM_CHECK_(zoxqmMsg_GetU64Ex(m, name("u64"), &u64, 0) == ZOXQM_OK && u64 == UINT64_MAX, "u64");
  zoxqm_ipport16 port = 0;
  ZOXQM_CHECK_(zoxqmMsg_GetIPPort16Ex(m, name("port"), &port, 0) == ZOXQM_OK && ntohs(port) == 7500,
               "port");
  zoxqm_ipaddr32 addr = 0;
  ZOXQM_CHECK_(
      zoxqmMsg_GetIPAddr32Ex(m, name("addr"), &addr, 0) == ZOXQM_OK && ntohl(addr) == 0x7F000001u,
      "addr");
  const zoxqm_u16* u16a = nullptr;
  zoxqm_u32 count = 0;
  // The count is compared before the elements, so a shorter array is reported without reading past
  // its end.
  ZOXQM_CHECK_(zoxqmMsg_GetU16ArrayEx(m, name("u16a"), &u16a, &count, 0) == ZOXQM_OK &&
                   count == 2 && u16a[0] == 65535 && u16a[1] == 1,
               "u16a");
  const char** stra = nullptr;
  ZOXQM_CHECK_(zoxqmMsg_GetStringArrayEx(m, name("stra"), &stra, &count, 0) == ZOXQM_OK &&
                   count == 2 && std::strcmp(stra[1], "bc") == 0,
               "stra");
#undef ZOXQM_CHECK_
  return {};
}

// The fixture in all three forms (the user type's handlers set first).
inline zoxqm_status addAllForms(zoxqmMsg m) {
  (void)zoxqmMsg_SetOpaqueHandlers(kUserType);
  zoxqm_status s = ZOXQM_OK;
  // Stops at the first form that fails and returns its status.
  for (int form = 0; form < 3 && s == ZOXQM_OK; ++form) s = addAll(m, kPrefixes[form], form == 2);
  return s;
}

// The first difference from the fixture in any form, or empty.
inline std::string checkAllForms(zoxqmMsg m) {
  // The prefix in the error text tells which form differed.
  for (const char* prefix : kPrefixes) {
    std::string err = checkAll(m, prefix);
    if (!err.empty()) return err;
  }
  return {};
}

}  // namespace qmtest::alltypes
