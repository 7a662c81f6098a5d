// ctest-labels: unit
//
// A message's bytes held without a record (a backlog that only waits) and
// the record made again over them: it reads as the message did, its edits
// never reach another holder of the same bytes, and the holder's bytes do
// not follow the edits of the record they were taken from.
#include <cstring>
#include <string>
#include <vector>

#include "libqm/containers/buffer.h"
#include "libqm/msg/msg.h"
#include "qm_test.hpp"

namespace {

using Bytes = std::vector<zoxqm_u8>;

// The bytes of an envelope at p, as many as its length word says.
Bytes lengthPrefixed(const void* p) {
  if (p == nullptr) return {};
  const auto* b = static_cast<const zoxqm_u8*>(p);
  const zoxqm_u32 n = (zoxqm_u32{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  return {b, b + n};
}

Bytes envelopeBytes(zoxqmMsg m) {
  const void* p = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(m, &p));
  return lengthPrefixed(p);
}

std::string sendSubject(zoxqmMsg m) {
  const char* s = nullptr;
  return zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr ? s : "";
}

zoxqm_u32 envelopeU32(zoxqmMsg m, const char* name) {
  zoxqmMsgField f{};
  if (_zoxqmMsg_GetEnvelopeField(m, name, &f) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U32) return 0;
  return f.data.u32;
}

std::string payload(zoxqmMsg m) {
  zoxqmMsgField f{};
  if (zoxqmMsg_GetFieldEx(m, "payload", &f, 0) != ZOXQM_OK) return "";
  return std::string(static_cast<const char*>(f.data.buf), f.size);
}

// A message as a receiver holds it: read from its envelope's bytes and
// switched to the data view, with an envelope field stamped in front of
// "data" (which edits, and so owns, its bytes).
zoxqmMsg received(const std::string& body, bool deferStamp = false) {
  zoxqmMsg built = nullptr;
  EXPECT_QM_OK(_zoxqmMsg_CreateWithEnvelope(&built, "q.a", "_INBOX.pub.1", 64));
  EXPECT_QM_OK(
      zoxqmMsg_AddOpaqueEx(built, "payload", body.data(), static_cast<zoxqm_u32>(body.size()), 0));
  const void* p = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(built, &p));
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_CreateFromBytes(&m, p));
  zoxqmMsg_Destroy(built);
  EXPECT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(m));
  if (deferStamp)
    EXPECT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 7));
  else
    EXPECT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "dqsn", 7));
  return m;
}

// Edits as a scheduler's assignment makes them: a new send subject and an
// envelope field.
void address(zoxqmMsg m, const char* to) {
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, to));
  zoxqmMsgField f{};
  f.name = "seqh";
  f.type = ZOXQMMSG_TYPE_U32;
  f.count = 1;
  f.size = 4;
  f.data.u32 = 41;
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
}

TEST(MsgHeld, RecordMadeAgainReadsAsTheMessageDid) {
  const std::string body(300, 'b');
  zoxqmMsg m = received(body);
  const Bytes before = envelopeBytes(m);
  _zoxqmMsgHeld held{};
  ASSERT_QM_OK(_zoxqmMsg_Hold(m, &held));
  zoxqmMsg_Destroy(m);  // the holder alone keeps the bytes
  // Read in place, as a record over them would give them.
  EXPECT_EQ(lengthPrefixed(_zoxqmMsg_HeldBytes(&held)), before);

  zoxqmMsg again = nullptr;
  ASSERT_QM_OK(_zoxqmMsg_FromHeld(&again, &held));
  EXPECT_EQ(held.wire, nullptr) << "the reference passed to the record";
  EXPECT_EQ(envelopeBytes(again), before);
  EXPECT_EQ(sendSubject(again), "q.a");
  const char* reply = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(again, &reply));
  EXPECT_STREQ(reply, "_INBOX.pub.1");
  EXPECT_EQ(envelopeU32(again, "dqsn"), 7u);
  EXPECT_EQ(payload(again), body);
  // The record edits as any other: addressed and stamped, data unchanged.
  address(again, "_INBOX.w1");
  EXPECT_EQ(sendSubject(again), "_INBOX.w1");
  EXPECT_EQ(envelopeU32(again, "seqh"), 41u);
  EXPECT_EQ(payload(again), body);
  zoxqmMsg_Destroy(again);
}

// A receiver's number that waits on the record (not yet in the bytes) is
// held with the bytes: the record made again has it where a message
// stamped at once has it.
TEST(MsgHeld, AFieldThatWaitsOnTheRecordIsHeldWithTheBytes) {
  const std::string body(120, 'd');
  zoxqmMsg stamped = received(body);
  const Bytes expected = envelopeBytes(stamped);
  zoxqmMsg_Destroy(stamped);
  zoxqmMsg m = received(body, true);
  _zoxqmMsgHeld held{};
  ASSERT_QM_OK(_zoxqmMsg_Hold(m, &held));
  zoxqmMsg_Destroy(m);
  EXPECT_EQ(lengthPrefixed(_zoxqmMsg_HeldBytes(&held)), expected) << "the field that waited";
  zoxqmMsg again = nullptr;
  ASSERT_QM_OK(_zoxqmMsg_FromHeld(&again, &held));
  EXPECT_EQ(envelopeU32(again, "dqsn"), 7u);
  EXPECT_EQ(envelopeBytes(again), expected);
  EXPECT_EQ(payload(again), body);
  zoxqmMsg_Destroy(again);
}

TEST(MsgHeld, EditsNeverReachAnotherHolder) {
  const std::string body(40, 'c');
  const struct {
    const char* name;
    bool editOriginal;  // else the record made from the first holder
  } rows[] = {{"the message held goes on being edited by its caller", true},
              {"a record made from one of two holders is edited", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    zoxqmMsg m = received(body);
    const Bytes before = envelopeBytes(m);
    _zoxqmMsgHeld first{}, second{};
    ASSERT_QM_OK(_zoxqmMsg_Hold(m, &first));
    _zoxqmMsg_CopyHeld(&second, &first);
    zoxqmMsg edited = m;
    if (!r.editOriginal) {
      zoxqmMsg_Destroy(m);
      ASSERT_QM_OK(_zoxqmMsg_FromHeld(&edited, &first));
    }
    address(edited, "_INBOX.w1");
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(edited, "more", 5, 0));
    zoxqmMsg_Destroy(edited);
    // What the other holder reads is what was held.
    zoxqmMsg other = nullptr;
    ASSERT_QM_OK(_zoxqmMsg_FromHeld(&other, &second));
    EXPECT_EQ(envelopeBytes(other), before);
    EXPECT_EQ(sendSubject(other), "q.a");
    zoxqmMsgField f{};
    EXPECT_EQ(_zoxqmMsg_GetEnvelopeField(other, "seqh", &f), ZOXQM_NOT_FOUND);
    zoxqmMsg_Destroy(other);
    _zoxqmMsg_ReleaseHeld(&first);  // empty after FromHeld, or the original's
  }
}

// Messages that lie in one large read, held and then gathered: they move
// into one buffer of their own (the read let go), each record made again
// reads as its message did, and an edit of one never reaches the others
// that share the new buffer.
TEST(MsgHeld, GatheredMessagesReadAsTheyDidAndLetTheReadGo) {
  const std::vector<std::string> bodies{std::string(30, 'a'), std::string(200, 'b'), "c"};
  _zoxqmBuffer read = _zoxqmBuffer_Create(64 * 1024);
  ASSERT_NE(read, nullptr);
  std::vector<Bytes> before;
  std::vector<_zoxqmMsgHeld> held(bodies.size());
  zoxqm_u32 at = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    zoxqmMsg built = received(bodies[i]);
    const Bytes bytes = envelopeBytes(built);
    zoxqmMsg_Destroy(built);
    memcpy(read->data + at, bytes.data(), bytes.size());
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(_zoxqmMsg_CreateFromBuffer(&m, read, at));
    ASSERT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(m));
    before.push_back(envelopeBytes(m));
    ASSERT_QM_OK(_zoxqmMsg_Hold(m, &held[i]));
    zoxqmMsg_Destroy(m);
    at += static_cast<zoxqm_u32>(bytes.size() + 3);  // apart, as a read's frames may lie
  }
  ASSERT_EQ(read->refs, 1u + bodies.size());
  std::vector<_zoxqmMsgHeld*> all;
  for (_zoxqmMsgHeld& h : held) all.push_back(&h);
  ASSERT_QM_OK(_zoxqmMsg_GatherHeld(all.data(), static_cast<zoxqm_u32>(all.size())));
  EXPECT_EQ(read->refs, 1u) << "the read is let go";
  _zoxqmBuffer gathered = held[0].wire;
  ASSERT_NE(gathered, read);
  EXPECT_EQ(gathered->refs, bodies.size());
  zoxqm_u64 total = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].wire, gathered);
    EXPECT_EQ(lengthPrefixed(_zoxqmMsg_HeldBytes(&held[i])), before[i]);
    total += held[i].mem_used;
  }
  EXPECT_EQ(gathered->size, total) << "no room beyond the messages' bytes";

  // The middle one is taken and edited as an assignment edits it.
  zoxqmMsg edited = nullptr;
  ASSERT_QM_OK(_zoxqmMsg_FromHeld(&edited, &held[1]));
  address(edited, "_INBOX.w1");
  EXPECT_EQ(payload(edited), bodies[1]);
  EXPECT_EQ(sendSubject(edited), "_INBOX.w1");
  zoxqmMsg_Destroy(edited);
  for (size_t i : {size_t{0}, size_t{2}}) {
    zoxqmMsg again = nullptr;
    ASSERT_QM_OK(_zoxqmMsg_FromHeld(&again, &held[i]));
    EXPECT_EQ(envelopeBytes(again), before[i]);
    EXPECT_EQ(sendSubject(again), "q.a");
    EXPECT_EQ(envelopeU32(again, "dqsn"), 7u);
    EXPECT_EQ(payload(again), bodies[i]);
    zoxqmMsg_Destroy(again);
  }
  _zoxqmBuffer_Release(read);
}

// What cannot be gathered changes nothing.
TEST(MsgHeld, GatherRefusesWhatItCannotMove) {
  zoxqmMsg m = received("x");
  _zoxqmMsgHeld full{}, empty{};
  ASSERT_QM_OK(_zoxqmMsg_Hold(m, &full));
  zoxqmMsg_Destroy(m);
  const _zoxqmMsgHeld was = full;
  _zoxqmMsgHeld* withEmpty[] = {&full, &empty};
  EXPECT_EQ(_zoxqmMsg_GatherHeld(withEmpty, 2), ZOXQM_INVALID_ARG);
  _zoxqmMsgHeld* withNull[] = {&full, nullptr};
  EXPECT_EQ(_zoxqmMsg_GatherHeld(withNull, 2), ZOXQM_INVALID_ARG);
  _zoxqmMsgHeld* one[] = {&full};
  EXPECT_EQ(_zoxqmMsg_GatherHeld(one, 0), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_GatherHeld(nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(memcmp(&was, &full, sizeof was), 0);
  EXPECT_EQ(full.wire->refs, 1u);
  _zoxqmMsg_ReleaseHeld(&full);
}

TEST(MsgHeld, EmptyAndInvalid) {
  _zoxqmMsgHeld held{};
  zoxqmMsg m = nullptr;
  EXPECT_EQ(_zoxqmMsg_FromHeld(&m, &held), ZOXQM_INVALID_ARG);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(_zoxqmMsg_HeldBytes(&held), nullptr);
  EXPECT_EQ(_zoxqmMsg_HeldBytes(nullptr), nullptr);
  _zoxqmMsg_ReleaseHeld(&held);  // nothing held: nothing to do
  _zoxqmMsg_ReleaseHeld(nullptr);
  EXPECT_EQ(_zoxqmMsg_Hold(nullptr, &held), ZOXQM_INVALID_MSG);
  zoxqmMsg real = received("x");
  EXPECT_EQ(_zoxqmMsg_Hold(real, nullptr), ZOXQM_INVALID_ARG);
  zoxqmMsg_Destroy(real);
}

}  // namespace
