// The message object: creation, exported bytes, the field walk over
// received bytes, ownership, reference marks and copy-on-write.

#include "libqm/msg/msg.h"

#include <cstring>
#include <string>
#include <vector>

#include "libqm/containers/buffer.h"
#include "libqm/msg/handler.h"
#include "libqm/msg/msg_internal.hpp"
#include "qm_test.hpp"

namespace {

using Bytes = std::vector<zoxqm_u8>;

std::string hex(const void* p, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02X ", static_cast<const zoxqm_u8*>(p)[i]);
    s += t;
  }
  if (!s.empty()) s.pop_back();
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

Bytes from_hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<zoxqm_u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// Builds wire bytes the way a writer lays out fields: nameLength, name,
// identifier, type byte, then the type's encoder.
class WireBuilder {
 public:
  WireBuilder() : b_(from_hex("00 00 00 00 99 55 EE AA")) {}
  WireBuilder& add(const char* name, zoxqm_u16 id, zoxqmMsgField f) {
    const size_t nl = name ? std::strlen(name) + 1 : 0;
    b_.push_back(static_cast<zoxqm_u8>(nl + (id ? 2 : 0)));
    if (name) b_.insert(b_.end(), name, name + nl);
    if (id) {
      b_.push_back(static_cast<zoxqm_u8>(id >> 8));
      b_.push_back(static_cast<zoxqm_u8>(id));
    }
    b_.push_back(f.type);
    const size_t at = b_.size();
    b_.resize(at + 100000);
    zoxqm_u8* cur = b_.data() + at;
    EXPECT_QM_OK(_encoders[f.type](&cur, 100000, &f));
    b_.resize(static_cast<size_t>(cur - b_.data()));
    return *this;
  }
  Bytes bytes() const {
    Bytes out = b_;
    const auto n = static_cast<zoxqm_u32>(out.size());
    out[0] = static_cast<zoxqm_u8>(n >> 24);
    out[1] = static_cast<zoxqm_u8>(n >> 16);
    out[2] = static_cast<zoxqm_u8>(n >> 8);
    out[3] = static_cast<zoxqm_u8>(n);
    return out;
  }

 private:
  Bytes b_;
};

zoxqmMsgField value(zoxqm_u8 type, zoxqm_u32 size, zoxqmLocalData d, zoxqm_u32 count = 1) {
  zoxqmMsgField f{};
  f.type = type;
  f.size = size;
  f.count = count;
  f.data = d;
  return f;
}
zoxqmMsgField str_field(const char* s) {
  zoxqmLocalData d{};
  d.str = s;
  return value(ZOXQMMSG_TYPE_STRING, static_cast<zoxqm_u32>(std::strlen(s) + 1), d);
}
zoxqmMsgField i32_field(zoxqm_i32 v) {
  zoxqmLocalData d{};
  d.i32 = v;
  return value(ZOXQMMSG_TYPE_I32, 4, d);
}

// A message the test owns; destroyed at scope end when still alive.
struct Msg {
  zoxqmMsg m = nullptr;
  ~Msg() {
    if (m && ZOXQMMSG_VALID(m)) {
      m->can_destroy = 1;
      zoxqmMsg_Destroy(m);
    }
  }
};

zoxqm_status from_bytes(Msg& msg, const Bytes& b) {
  return zoxqmMsg_CreateFromBytes(&msg.m, b.data());
}

TEST(MsgCreate, EmptyMessages) {
  Msg a;
  ASSERT_QM_OK(zoxqmMsg_Create(&a.m));
  zoxqm_u32 size = 0, n = 99;
  ASSERT_QM_OK(zoxqmMsg_GetByteSize(a.m, &size));
  EXPECT_EQ(size, 8u);
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(a.m, &n));
  EXPECT_EQ(n, 0u);
  const void* bytes;
  ASSERT_QM_OK(zoxqmMsg_GetAsBytes(a.m, &bytes));
  EXPECT_EQ(hex(bytes, 8), "00 00 00 08 99 55 EE AA");
  EXPECT_EQ(a.m->mem_alloc, 64u);

  struct Case {
    zoxqm_u32 asked, got;
  } cases[] = {{0, 32}, {1, 32}, {31, 32}, {32, 32}, {1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Msg m;
    ASSERT_QM_OK(zoxqmMsg_CreateEx(&m.m, c.asked));
    EXPECT_EQ(m.m->mem_alloc, c.got);
    EXPECT_GE(m.m->wire->size, c.got);
  }
  EXPECT_QM_STATUS(zoxqmMsg_Create(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmMsg_CreateEx(nullptr, 100), ZOXQM_INVALID_ARG);
}

TEST(MsgCreate, FromBytesChecksHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    zoxqm_status want;
  } cases[] = {
      {"empty message", "00 00 00 08 99 55 EE AA", ZOXQM_OK},
      {"wrong magic", "00 00 00 08 99 55 EE AB", ZOXQM_INVALID_MSG},
      {"length word 7", "00 00 00 07 99 55 EE AA", ZOXQM_CORRUPT_MSG},
      {"length word 0", "00 00 00 00 99 55 EE AA", ZOXQM_CORRUPT_MSG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m;
    EXPECT_QM_STATUS(from_bytes(m, from_hex(c.bytes)), c.want);
    if (c.want != ZOXQM_OK) {
      EXPECT_EQ(m.m, nullptr);
    }
  }
  zoxqmMsg m = nullptr;
  EXPECT_QM_STATUS(zoxqmMsg_CreateFromBytes(&m, nullptr), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_CreateFromBytes(nullptr, "x"), ZOXQM_INVALID_ARG);
}

// Byte layouts of whole messages and what reading them back gives.
TEST(MsgWire, FieldLayouts) {
  zoxqmLocalData d{};
  d.boolean = ZOXQM_TRUE;
  const zoxqmMsgField bool_true = value(ZOXQMMSG_TYPE_BOOL, 1, d);
  struct Case {
    const char* name;
    Bytes built;
    const char* want;  // the fields after the header
    zoxqm_u8 type;
    const char* field_name;
    zoxqm_u16 id;
  } cases[] = {
      {"STRING hi named a", WireBuilder().add("a", 0, str_field("hi")).bytes(),
       "02 61 00 08 03 68 69 00", ZOXQMMSG_TYPE_STRING, "a", 0},
      {"with identifier 5", WireBuilder().add("a", 5, str_field("hi")).bytes(),
       "04 61 00 00 05 08 03 68 69 00", ZOXQMMSG_TYPE_STRING, "a", 5},
      {"I32 1 named n", WireBuilder().add("n", 0, i32_field(1)).bytes(),
       "02 6E 00 0B 04 00 00 00 01", ZOXQMMSG_TYPE_I32, "n", 0},
      {"nameless BOOL true", WireBuilder().add(nullptr, 0, bool_true).bytes(), "00 09 01 01",
       ZOXQMMSG_TYPE_BOOL, nullptr, 0},
      {"empty name", WireBuilder().add("", 0, bool_true).bytes(), "01 00 09 01 01",
       ZOXQMMSG_TYPE_BOOL, "", 0},
      {"empty name with id 258", WireBuilder().add("", 258, bool_true).bytes(),
       "03 00 01 02 09 01 01", ZOXQMMSG_TYPE_BOOL, "", 258},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.built.data() + 8, c.built.size() - 8), c.want);
    Msg m;
    ASSERT_QM_OK(from_bytes(m, c.built));
    zoxqm_u32 n;
    ASSERT_QM_OK(zoxqmMsg_GetNumFields(m.m, &n));
    ASSERT_EQ(n, 1u);
    zoxqmMsgField f;
    ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_TRUE));
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.id, c.id);
    if (c.field_name) {
      ASSERT_NE(f.name, nullptr);
      EXPECT_STREQ(f.name, c.field_name);
    } else {
      EXPECT_EQ(f.name, nullptr);
    }
    zoxqm_u32 size;
    ASSERT_QM_OK(zoxqmMsg_GetByteSize(m.m, &size));
    EXPECT_EQ(size, c.built.size());
  }
}

TEST(MsgWire, NestedMessagesAndArrays) {
  Msg inner;
  Bytes inner_bytes = WireBuilder().add("x", 0, i32_field(7)).bytes();
  ASSERT_QM_OK(from_bytes(inner, inner_bytes));
  zoxqm_u32 inner_size;
  ASSERT_QM_OK(zoxqmMsg_GetByteSize(inner.m, &inner_size));
  zoxqmLocalData d{};
  d.msg = inner.m;
  zoxqmMsg elems[] = {inner.m, inner.m};
  zoxqmLocalData da{};
  da.array = elems;
  const Bytes outer = WireBuilder()
                          .add("sub", 0, value(ZOXQMMSG_TYPE_MSG, inner_size, d))
                          .add("arr", 0, value(ZOXQMMSG_TYPE_MSGARRAY, 4 + 2 * inner_size, da, 2))
                          .bytes();
  // MSG: byte 122 and the nested message, whose length word is the size.
  EXPECT_EQ(hex(outer.data() + 8, 6 + 1 + inner_size), "04 73 75 62 00 01 7A " + hex(inner_bytes));

  Msg m;
  ASSERT_QM_OK(from_bytes(m, outer));
  zoxqmMsgField f;
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_FALSE));
  ASSERT_EQ(f.type, ZOXQMMSG_TYPE_MSG);
  zoxqmMsg sub = f.data.msg;
  EXPECT_QM_STATUS(zoxqmMsg_Destroy(sub), ZOXQM_NOT_PERMITTED);
  zoxqmMsgField x;
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(sub, 0, &x, ZOXQM_TRUE));
  EXPECT_STREQ(x.name, "x");
  EXPECT_EQ(x.data.i32, 7);
  // The sub-message shares the parent's bytes.
  EXPECT_EQ(sub->wire, m.m->wire);

  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 1, &f, ZOXQM_FALSE));
  ASSERT_EQ(f.type, ZOXQMMSG_TYPE_MSGARRAY);
  ASSERT_EQ(f.count, 2u);
  auto* arr = static_cast<const zoxqmMsg*>(f.data.array);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const void* eb;
    ASSERT_QM_OK(zoxqmMsg_GetAsBytes(arr[i], &eb));
    EXPECT_EQ(hex(eb, inner_size), hex(inner_bytes));
    EXPECT_QM_STATUS(zoxqmMsg_Destroy(arr[i]), ZOXQM_NOT_PERMITTED);
  }
}

// Every malformed input gives its status from the first operation that
// needs the index (or reads the field), never a read outside the bytes
// (the sanitizer builds check that part).
TEST(MsgWire, CorruptInputs) {
  struct Case {
    const char* name;
    const char* fields;  // after the header
    zoxqm_status index;  // building the index
    zoxqm_status read;   // decoding field 0 when the index builds
  } cases[] = {
      {"field cut after nameLength", "02", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"name runs past the end", "7F 61 62", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"name without NUL", "02 61 62 08 00", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"no size byte", "00 08", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"size byte 120", "00 08 78", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"size byte 123", "00 08 7B", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"size overruns", "00 08 05 61 62", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"121 form cut", "00 08 79 00", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"121 form below 2", "00 08 79 00 01", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"122 form below 4", "00 08 7A 00 00 00 03", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"122 form overruns", "00 07 7A 00 00 01 00 00", ZOXQM_CORRUPT_MSG, ZOXQM_OK},
      {"BOOL of size 0 at the end", "00 09 00", ZOXQM_OK, ZOXQM_CORRUPT_MSG},
      {"MSG in the 121 form", "00 01 79 00 0A 00 00 00 08 99 55 EE AA", ZOXQM_OK,
       ZOXQM_CORRUPT_MSG},
      {"MSG nested length 4", "00 01 7A 00 00 00 04", ZOXQM_OK, ZOXQM_CORRUPT_MSG},
      {"MSG nested without magic", "00 01 7A 00 00 00 08 99 55 EE AB", ZOXQM_OK, ZOXQM_CORRUPT_MSG},
      {"MSGARRAY element length 4", "00 31 0C 00 00 00 01 00 00 00 04 99 55 EE AA", ZOXQM_OK,
       ZOXQM_CORRUPT_MSG},
      {"MSGARRAY element beyond", "00 31 0C 00 00 00 01 00 00 00 09 99 55 EE AA", ZOXQM_OK,
       ZOXQM_CORRUPT_MSG},
      {"MSGARRAY count 2, one element", "00 31 0C 00 00 00 02 00 00 00 08 99 55 EE AA", ZOXQM_OK,
       ZOXQM_CORRUPT_MSG},
      {"MSGARRAY count 0 with bytes", "00 31 05 00 00 00 00 00", ZOXQM_OK, ZOXQM_CORRUPT_MSG},
      {"MSGARRAY huge count", "00 31 0C FF FF FF FF 00 00 00 08 99 55 EE AA", ZOXQM_OK,
       ZOXQM_CORRUPT_MSG},
      {"STRINGARRAY without final NUL", "00 30 06 00 00 00 01 61 62", ZOXQM_OK, ZOXQM_CORRUPT_MSG},
      {"SUBJECT count differs from its tokens", "00 02 79 00 05 02 02 00", ZOXQM_OK,
       ZOXQM_CORRUPT_MSG},
      {"SUBJECT A.BC", "00 02 79 00 0A 02 03 41 00 04 42 43 00", ZOXQM_OK, ZOXQM_OK},
      {"XML inner form cut", "00 2F 01 79", ZOXQM_OK, ZOXQM_CORRUPT_MSG},
      {"unassigned type", "00 04 00", ZOXQM_OK, ZOXQM_INVALID_TYPE},
      {"DATETIME size 3", "00 03 03 00 00 00", ZOXQM_OK, ZOXQM_INVALID_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = from_hex(std::string("00 00 00 00 99 55 EE AA ") + c.fields);
    b[3] = static_cast<zoxqm_u8>(b.size());
    Msg m;
    ASSERT_QM_OK(from_bytes(m, b));
    zoxqm_u32 n;
    EXPECT_QM_STATUS(zoxqmMsg_GetNumFields(m.m, &n), c.index);
    zoxqm_u32 size;
    EXPECT_QM_STATUS(zoxqmMsg_GetByteSize(m.m, &size), c.index);
    if (c.index != ZOXQM_OK) continue;
    zoxqmMsgField f;
    EXPECT_QM_STATUS(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_TRUE), c.read);
  }
}

TEST(MsgLifetime, DeliveredMessageOwnership) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  // Dispatch holds the library's reference and clears can_destroy around the
  // callback.
  _zoxqmMsg_Retain(m.m);
  _zoxqmMsg_DisableDestroy(m.m);
  EXPECT_QM_STATUS(zoxqmMsg_Destroy(m.m), ZOXQM_NOT_PERMITTED);
  ASSERT_QM_OK(zoxqmMsg_Detach(m.m));
  EXPECT_QM_STATUS(zoxqmMsg_Detach(m.m), ZOXQM_NOT_PERMITTED);
  EXPECT_TRUE(m.m->ref_lock_inuse);
  EXPECT_EQ(m.m->refs, 3u);
  _zoxqmMsg_Release(m.m);  // the dispatcher lets go after the callback
  _zoxqmMsg_Release(m.m);  // the creator's reference
  zoxqmMsg app = m.m;
  ASSERT_QM_OK(zoxqmMsg_Destroy(app));  // the application's, taken by Detach
  m.m = nullptr;
}

TEST(MsgLifetime, DeadHandleIsRefusedEverywhere) {
  zoxqmMsg m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  _zoxqmMsg_Retain(m);  // keep the record alive to look at the dead handle
  ASSERT_QM_OK(zoxqmMsg_Destroy(m));
  zoxqm_u32 u;
  const void* p;
  char buf[16];
  zoxqmMsg copy;
  EXPECT_QM_STATUS(zoxqmMsg_Destroy(m), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_Detach(m), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetByteSize(m, &u), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetNumFields(m, &u), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetAsBytes(m, &p), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetAsBytesCopy(m, buf, sizeof buf), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetAsEnvelopeBytes(m, &p), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_Expand(m, 10), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_Reset(m), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_CreateCopy(m, &copy), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_MarkReferences(m), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_ClearReferences(m), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetByteSize(nullptr, &u), ZOXQM_INVALID_MSG);
  _zoxqmMsg_Release(m);
}

TEST(MsgBytes, ExportAndCopies) {
  const Bytes b = WireBuilder().add("a", 3, str_field("hello")).add("n", 0, i32_field(-1)).bytes();
  Msg m;
  ASSERT_QM_OK(from_bytes(m, b));
  std::vector<char> out(b.size());
  EXPECT_QM_STATUS(zoxqmMsg_GetAsBytesCopy(m.m, out.data(), static_cast<zoxqm_u32>(b.size() - 1)),
                   ZOXQM_INSUFFICIENT_BUFFER);
  ASSERT_QM_OK(zoxqmMsg_GetAsBytesCopy(m.m, out.data(), static_cast<zoxqm_u32>(b.size())));
  EXPECT_EQ(std::memcmp(out.data(), b.data(), b.size()), 0);

  Msg copy;
  ASSERT_QM_OK(zoxqmMsg_CreateCopy(m.m, &copy.m));
  EXPECT_NE(copy.m->wire, m.m->wire);
  const void* cb;
  ASSERT_QM_OK(zoxqmMsg_GetAsBytes(copy.m, &cb));
  EXPECT_EQ(hex(cb, b.size()), hex(b));

  // A shell shares the buffer; growing it moves it to its own bytes and
  // leaves the original as it was.
  Msg shell;
  ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell.m, m.m));
  EXPECT_EQ(shell.m->wire, m.m->wire);
  ASSERT_QM_OK(zoxqmMsg_Expand(shell.m, 100));
  EXPECT_NE(shell.m->wire, m.m->wire);
  EXPECT_EQ(shell.m->mem_alloc, b.size() + 100);
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(shell.m, &n));
  EXPECT_EQ(n, 2u);
  const void* ob;
  ASSERT_QM_OK(zoxqmMsg_GetAsBytes(m.m, &ob));
  EXPECT_EQ(hex(ob, b.size()), hex(b));

  EXPECT_QM_STATUS(zoxqmMsg_Expand(m.m, -1), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(zoxqmMsg_Expand(m.m, 50));
  ASSERT_QM_OK(_zoxqmMsg_Fit(m.m));
  EXPECT_EQ(m.m->mem_alloc, b.size());
}

// Whether a message's bytes may be written over in place: not while a
// shell copy (what a delivery hands a listener) shares them, again once it
// is gone; a reset keeps the room.
TEST(MsgBytes, SharedWhileAShellHoldsThem) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_CreateEx(&m.m, 4096));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "a", "hello", 0));
  EXPECT_FALSE(_zoxqmMsg_BytesShared(m.m));
  EXPECT_GE(_zoxqmMsg_BytesCapacity(m.m), 4096u);
  {
    Msg shell;
    ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell.m, m.m));
    EXPECT_TRUE(_zoxqmMsg_BytesShared(m.m));
    EXPECT_TRUE(_zoxqmMsg_BytesShared(shell.m));
  }
  EXPECT_FALSE(_zoxqmMsg_BytesShared(m.m));
  const _zoxqmBuffer before = m.m->wire;
  ASSERT_QM_OK(zoxqmMsg_Reset(m.m));
  EXPECT_EQ(m.m->wire, before);  // reused, not copied
  EXPECT_GE(_zoxqmMsg_BytesCapacity(m.m), 4096u);
  EXPECT_FALSE(_zoxqmMsg_BytesShared(nullptr));
  EXPECT_EQ(_zoxqmMsg_BytesCapacity(nullptr), 0u);
}

// A message received into a buffer of its own sized to it (what a reader
// makes of a frame) lies in a pooled area a little larger. Gaining a field
// or two that fit there leaves its bytes where they are: moving them to an
// area twice the size would double what a message held for long (a
// backlog) keeps. Fields beyond that room, and shared bytes, still move.
TEST(MsgBytes, GrowsIntoTheRoomOfItsAreaFirst) {
  // Areas come from the size-class pools, as in a running process.
  struct Pools {
    Pools() { EXPECT_QM_OK(_zoxqmBuffer_CreatePool()); }
    ~Pools() { EXPECT_QM_OK(_zoxqmBuffer_DestroyPool()); }
  } pools;
  Msg src;
  ASSERT_QM_OK(zoxqmMsg_Create(&src.m));
  // About 140 bytes in all: a 192-byte area with some 50 to spare.
  ASSERT_QM_OK(zoxqmMsg_AddOpaqueEx(src.m, "payload", std::string(120, 'p').data(), 120, 0));
  const void* bytes = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetAsBytes(src.m, &bytes));
  zoxqm_u32 used = 0;
  ASSERT_QM_OK(zoxqmMsg_GetByteSize(src.m, &used));

  const struct {
    const char* name;
    zoxqm_u32 add;  // bytes of a string field's value added
    bool shared;    // a shell holds the bytes too
    bool inPlace;
  } rows[] = {
      {"a short field fits the area's room", 8, false, true},
      {"the room to its last byte but one", 0, false, true},  // add computed below
      {"a field beyond the room", 200, false, false},
      {"shared bytes move even with room", 8, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Msg m;
    ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&m.m, bytes));
    const _zoxqmBuffer before = m.m->wire;
    const zoxqm_u8* at = before->data;
    const zoxqm_u32 capacity = _zoxqmBuffer_Capacity(before);
    ASSERT_EQ(m.m->mem_alloc, used);
    // Doubling would not fit the area: staying put is this rule's doing.
    ASSERT_LT(capacity, 2 * used);
    ASSERT_GT(capacity - used, 40u);
    // A string field "s" costs 5 bytes besides its value and the NUL.
    const zoxqm_u32 add = r.add != 0 ? r.add : capacity - used - 5 - 1 - 1;
    Msg shell;
    if (r.shared) {
      ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell.m, m.m));
    }
    const std::string value(add, 'v');
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "s", value.c_str(), 0));
    EXPECT_EQ(m.m->wire == before && m.m->wire->data == at, r.inPlace);
    if (r.inPlace) {
      EXPECT_EQ(m.m->mem_alloc, capacity);
    }
    const char* got = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m.m, "s", &got, 0));
    EXPECT_EQ(got, value);
    const void* p = nullptr;
    zoxqm_u32 n = 0;
    ASSERT_QM_OK(zoxqmMsg_GetOpaqueEx(m.m, "payload", &p, &n, 0));
    EXPECT_EQ(std::string(static_cast<const char*>(p), n), std::string(120, 'p'));
    if (r.shared) {
      zoxqm_u32 fields = 0;
      ASSERT_QM_OK(zoxqmMsg_GetNumFields(shell.m, &fields));
      EXPECT_EQ(fields, 1u);  // the shell's bytes are as they were
    }
  }
}

TEST(MsgBytes, ResetEmptiesAndFreesHandedOutValues) {
  const zoxqm_i32 arr[] = {1, 2, 3};
  zoxqmLocalData d{};
  d.array = arr;
  const Bytes b = WireBuilder().add("a", 9, value(ZOXQMMSG_TYPE_I32ARRAY, 4, d, 3)).bytes();
  Msg m;
  ASSERT_QM_OK(from_bytes(m, b));
  zoxqmMsgField f;
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_TRUE));
  EXPECT_NE(m.m->mem_refs, nullptr);
  ASSERT_QM_OK(zoxqmMsg_Reset(m.m));
  EXPECT_EQ(m.m->mem_refs, nullptr);
  zoxqm_u32 n = 9, size = 0;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(m.m, &n));
  ASSERT_QM_OK(zoxqmMsg_GetByteSize(m.m, &size));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(size, 8u);
}

TEST(MsgRefs, MarksFreeWhatWasTakenSinceThem) {
  Msg m;
  const zoxqm_i64 arr[] = {5};
  zoxqmLocalData d{};
  d.array = arr;
  ASSERT_QM_OK(
      from_bytes(m, WireBuilder().add("a", 0, value(ZOXQMMSG_TYPE_I64ARRAY, 8, d)).bytes()));
  EXPECT_QM_STATUS(zoxqmMsg_ClearReferences(m.m), ZOXQM_INVALID_MSG);
  zoxqmMsgField f;
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_TRUE));  // before the mark
  ASSERT_QM_OK(zoxqmMsg_MarkReferences(m.m));
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_TRUE));
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_TRUE));
  EXPECT_EQ(m.m->mem_refs->nU, 3u);
  EXPECT_EQ(m.m->wire_refs, 3u);  // the names
  ASSERT_QM_OK(zoxqmMsg_ClearReferences(m.m));
  ASSERT_NE(m.m->mem_refs, nullptr);
  EXPECT_EQ(m.m->mem_refs->nU, 1u);
  EXPECT_EQ(m.m->wire_refs, 1u);
  EXPECT_QM_STATUS(zoxqmMsg_ClearReferences(m.m), ZOXQM_NOT_PERMITTED);
}

TEST(MsgRefs, CopyOnWriteKeepsHandedOutPointersReadable) {
  Msg m;
  ASSERT_QM_OK(from_bytes(m, WireBuilder().add("s", 0, str_field("kept")).bytes()));
  ASSERT_QM_OK(zoxqmMsg_MarkReferences(m.m));
  zoxqmMsgField f;
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_TRUE));
  const _zoxqmBuffer old = m.m->wire;
  // Changing the bytes now moves the message; the string and the name point
  // into the old buffer, which the message keeps.
  ASSERT_QM_OK(_zoxqmMsg_CopyIfNeeded(m.m));
  EXPECT_NE(m.m->wire, old);
  EXPECT_EQ(m.m->wire_refs, 0u);
  std::memset(zoxqm::msg::msg_bytes(m.m) + 8, 0, 4);  // scribble on the new bytes
  EXPECT_STREQ(f.data.str, "kept");
  EXPECT_STREQ(f.name, "s");
  ASSERT_NE(m.m->buffer_refs, nullptr);
  EXPECT_EQ(m.m->buffer_refs->nU, 2u);
  ASSERT_QM_OK(zoxqmMsg_ClearReferences(m.m));
  EXPECT_EQ(m.m->buffer_refs, nullptr);
  // Nothing outstanding: no copy.
  const _zoxqmBuffer now = m.m->wire;
  ASSERT_QM_OK(_zoxqmMsg_CopyIfNeeded(m.m));
  EXPECT_EQ(m.m->wire, now);
}

TEST(MsgRefs, SubMessageOfAReceivedBufferIsCopiedBeforeItChanges) {
  Msg inner;
  ASSERT_QM_OK(from_bytes(inner, WireBuilder().add("x", 0, i32_field(1)).bytes()));
  zoxqm_u32 size;
  ASSERT_QM_OK(zoxqmMsg_GetByteSize(inner.m, &size));
  zoxqmLocalData d{};
  d.msg = inner.m;
  const Bytes outer = WireBuilder()
                          .add("sub", 0, value(ZOXQMMSG_TYPE_MSG, size, d))
                          .add("after", 0, i32_field(2))
                          .bytes();
  Msg m;
  ASSERT_QM_OK(from_bytes(m, outer));
  zoxqmMsgField f;
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, 0, &f, ZOXQM_FALSE));
  ASSERT_QM_OK(zoxqmMsg_Expand(f.data.msg, 64));  // must not grow the shared buffer
  EXPECT_NE(f.data.msg->wire, m.m->wire);
  const void* ob;
  ASSERT_QM_OK(zoxqmMsg_GetAsBytes(m.m, &ob));
  EXPECT_EQ(hex(ob, outer.size()), hex(outer));
}

// A receiver cuts several messages out of one buffer without copying; each
// holds a reference, and changing one never touches the others' bytes.
TEST(MsgBuffer, MessagesCutOutOfOneReceivedBuffer) {
  const Bytes first = WireBuilder().add("a", 0, i32_field(1)).bytes();
  const Bytes second = WireBuilder().add("b", 0, str_field("two")).bytes();
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  _zoxqmBuffer buf = _zoxqmBuffer_Create(static_cast<zoxqm_u32>(all.size()));
  ASSERT_NE(buf, nullptr);
  std::memcpy(buf->data, all.data(), all.size());

  Msg m1, m2;
  ASSERT_QM_OK(_zoxqmMsg_CreateFromBuffer(&m1.m, buf, 0));
  ASSERT_QM_OK(_zoxqmMsg_CreateFromBuffer(&m2.m, buf, static_cast<zoxqm_u32>(first.size())));
  EXPECT_EQ(buf->refs, 3u);
  zoxqmMsgField f;
  ASSERT_QM_OK(_zoxqmMsg_DecodeField(m2.m, 0, &f, ZOXQM_TRUE));
  EXPECT_STREQ(f.data.str, "two");
  EXPECT_STREQ(f.name, "b");

  // Reset of the first must not write into the shared bytes.
  ASSERT_QM_OK(zoxqmMsg_Reset(m1.m));
  EXPECT_NE(m1.m->wire, buf);
  EXPECT_EQ(std::memcmp(buf->data, all.data(), all.size()), 0);
  EXPECT_EQ(buf->refs, 2u);

  struct Case {
    const char* name;
    zoxqm_u32 offset;
    zoxqm_status want;
  } cases[] = {
      {"not at a message", 3, ZOXQM_INVALID_MSG},
      {"header beyond the buffer", static_cast<zoxqm_u32>(all.size()) - 4, ZOXQM_CORRUPT_MSG},
      {"offset beyond the buffer", static_cast<zoxqm_u32>(all.size()) + 100, ZOXQM_CORRUPT_MSG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsg m = nullptr;
    EXPECT_QM_STATUS(_zoxqmMsg_CreateFromBuffer(&m, buf, c.offset), c.want);
    EXPECT_EQ(m, nullptr);
  }
  // A length word that runs past the buffer.
  buf->data[first.size() + 3] = 0xFF;
  zoxqmMsg m = nullptr;
  EXPECT_QM_STATUS(_zoxqmMsg_CreateFromBuffer(&m, buf, static_cast<zoxqm_u32>(first.size())),
                   ZOXQM_CORRUPT_MSG);
  _zoxqmBuffer_Release(buf);
}

TEST(MsgIndex, GrowsBeyondItsFirstChunk) {
  WireBuilder wb;
  for (int i = 0; i < 40; ++i)
    wb.add(("f" + std::to_string(i)).c_str(), static_cast<zoxqm_u16>(i + 1), i32_field(i));
  Msg m;
  ASSERT_QM_OK(from_bytes(m, wb.bytes()));
  zoxqm_u32 n;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(m.m, &n));
  EXPECT_EQ(n, 40u);
  EXPECT_GE(m.m->fields_alloc, 40u);
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f;
    ASSERT_QM_OK(_zoxqmMsg_DecodeField(m.m, i, &f, ZOXQM_TRUE));
    EXPECT_EQ(f.data.i32, static_cast<zoxqm_i32>(i));
    EXPECT_EQ(f.id, i + 1);
    zoxqm_i32 idx = -1;
    ASSERT_QM_OK(_zoxqmI32Map_Get(m.m->id_map, static_cast<zoxqm_i32>(i + 1), &idx));
    EXPECT_EQ(idx, static_cast<zoxqm_i32>(i));
  }
  zoxqmMsgField f;
  EXPECT_QM_STATUS(_zoxqmMsg_DecodeField(m.m, n, &f, ZOXQM_TRUE), ZOXQM_NOT_FOUND);
}

// The index starts as a chunk of ZOXQMMSG_INDEX_CHUNK_FIELDS entries and
// moves to an allocation once it is full: every entry written before the
// move (an index being built has not counted them yet; fields being added
// have) must survive it, whether the fields were read from bytes, added
// one by one, or both.
TEST(MsgIndex, EntriesSurviveTheMoveOutOfTheFirstChunk) {
  constexpr zoxqm_u32 kChunk = ZOXQMMSG_INDEX_CHUNK_FIELDS;
  const zoxqm_u32 counts[] = {1,      kChunk - 3, kChunk - 2,    kChunk - 1,
                              kChunk, kChunk + 1, 2 * kChunk + 1};
  auto check = [](zoxqmMsg m, zoxqm_u32 want) {
    zoxqm_u32 n = 0;
    ASSERT_QM_OK(zoxqmMsg_GetNumFields(m, &n));
    ASSERT_EQ(n, want);
    for (zoxqm_u32 i = 0; i < want; ++i) {
      SCOPED_TRACE(i);
      zoxqm_i32 v = -1;
      ASSERT_QM_OK(zoxqmMsg_GetI32Ex(m, ("f" + std::to_string(i)).c_str(), &v, 0));
      EXPECT_EQ(v, static_cast<zoxqm_i32>(i));
      ASSERT_QM_OK(zoxqmMsg_GetI32Ex(m, nullptr, &v, static_cast<zoxqm_u16>(i + 1)));
      EXPECT_EQ(v, static_cast<zoxqm_i32>(i));
    }
  };
  auto add = [](zoxqmMsg m, zoxqm_u32 from, zoxqm_u32 to) {
    for (zoxqm_u32 i = from; i < to; ++i)
      ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m, ("f" + std::to_string(i)).c_str(),
                                     static_cast<zoxqm_i32>(i), static_cast<zoxqm_u16>(i + 1)));
  };
  // The bytes of a message with fields f0..f<count - 1>.
  auto wire = [](zoxqm_u32 count) {
    WireBuilder wb;
    for (zoxqm_u32 i = 0; i < count; ++i)
      wb.add(("f" + std::to_string(i)).c_str(), static_cast<zoxqm_u16>(i + 1),
             i32_field(static_cast<zoxqm_i32>(i)));
    return wb.bytes();
  };
  for (const zoxqm_u32 count : counts) {
    SCOPED_TRACE(count);
    {
      SCOPED_TRACE("read from bytes");
      Msg m;
      ASSERT_QM_OK(from_bytes(m, wire(count)));
      check(m.m, count);
    }
    {
      SCOPED_TRACE("added");
      Msg m;
      ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
      add(m.m, 0, count);
      check(m.m, count);
    }
    {
      SCOPED_TRACE("read from bytes, then added to");
      Msg m;
      ASSERT_QM_OK(from_bytes(m, wire(count)));
      zoxqm_u32 n = 0;
      ASSERT_QM_OK(zoxqmMsg_GetNumFields(m.m, &n));  // builds the index
      add(m.m, count, count + kChunk);
      check(m.m, count + kChunk);
    }
  }
}

// A message that is only held and passed on, as a backlog holds what waits
// for a taker, takes no index: its memory is the record and its bytes.
TEST(MsgIndex, AMessageNobodyReadsHasNone) {
  WireBuilder wb;
  for (int i = 0; i < 20; ++i) wb.add(("f" + std::to_string(i)).c_str(), 0, i32_field(i));
  const Bytes bytes = wb.bytes();
  _zoxqmBuffer buf = _zoxqmBuffer_Create(static_cast<zoxqm_u32>(bytes.size()));
  std::memcpy(buf->data, bytes.data(), bytes.size());
  Msg read, shell;
  ASSERT_QM_OK(_zoxqmMsg_CreateFromBuffer(&read.m, buf, 0));
  _zoxqmBuffer_Release(buf);
  ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell.m, read.m));
  EXPECT_EQ(read.m->fields, nullptr);
  EXPECT_EQ(shell.m->fields, nullptr);
  zoxqm_u32 n = 0;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(read.m, &n));  // reading builds it, in the reader only
  EXPECT_EQ(n, 20u);
  EXPECT_NE(read.m->fields, nullptr);
  EXPECT_EQ(shell.m->fields, nullptr);
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(shell.m, &n));
  EXPECT_EQ(n, 20u);
}

TEST(MsgMisc, EventClosureAndLimitFlag) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  zoxqmId ev;
  void* cl;
  EXPECT_QM_STATUS(zoxqmMsg_GetEvent(m.m, &ev), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetClosure(m.m, &cl), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(zoxqmMsg_GetEvent(m.m, nullptr), ZOXQM_INVALID_ARG);
  m.m->eventId = 1001;
  m.m->closure = &ev;
  ASSERT_QM_OK(zoxqmMsg_GetEvent(m.m, &ev));
  EXPECT_EQ(ev, 1001u);
  ASSERT_QM_OK(zoxqmMsg_GetClosure(m.m, &cl));
  EXPECT_EQ(cl, &ev);
  EXPECT_FALSE(_zoxqmMsg_LimitExceeded(m.m));
  _zoxqmMsg_SetLimitExceeded(m.m);
  EXPECT_TRUE(_zoxqmMsg_LimitExceeded(m.m));
  _zoxqmMsg_ClearLimitExceeded(m.m);
  EXPECT_FALSE(_zoxqmMsg_LimitExceeded(m.m));
}

// The daemon's own mark is kept by copies of the record and never comes
// back from the bytes, so a peer cannot make data look daemon-made.
TEST(MsgMisc, DaemonMadeMarkStaysInTheRecord) {
  Msg m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "_QM.INFO.SYSTEM.HOST.START.0A000001"));
  EXPECT_FALSE(_zoxqmMsg_DaemonMade(m.m));
  _zoxqmMsg_SetDaemonMade(m.m);
  _zoxqmMsg_SetLimitExceeded(m.m);
  _zoxqmMsg_ClearLimitExceeded(m.m);
  EXPECT_TRUE(_zoxqmMsg_DaemonMade(m.m)) << "the two marks are separate bits";
  Msg shell;
  ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell.m, m.m));
  EXPECT_TRUE(_zoxqmMsg_DaemonMade(shell.m));
  Msg delivered;
  ASSERT_QM_OK(_zoxqmMsg_CopyForDelivery(&delivered.m, m.m));
  EXPECT_TRUE(_zoxqmMsg_DaemonMade(delivered.m));
  const void* bytes = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetAsBytes(m.m, &bytes));
  Msg read;
  ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&read.m, bytes));
  EXPECT_FALSE(_zoxqmMsg_DaemonMade(read.m));
}

}  // namespace
