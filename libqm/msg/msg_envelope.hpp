// Helpers shared by the envelope's source files.
#pragma once

#include "libqm/msg/msg.h"

namespace zoxqm::msg {

// Longest wire-form send subject, and for inboxes ("_INBOX." ...).
constexpr zoxqm_i32 kMaxSendSubject = 200;
constexpr zoxqm_i32 kMaxInboxSubject = 255;
// Largest characters-plus-tokens measure of a reply subject.
constexpr zoxqm_i32 kMaxReplySubject = 200;

// Positions that writing an envelope prefix records (from the start of the
// whole message; 0 for a field not written).
struct EnvelopeLayout {
  zoxqm_u32 subj_off, reply_off, type_off, data_off;
};

// Bytes of an envelope in front of the data message: header, "sub" (when
// with_subject) of subject_len bytes, "return" (when reply is not NULL),
// "mtype" "D" and the "data" field header.
zoxqm_u32 envelope_prefix_size(zoxqm_u32 subject_len, const char* reply, bool with_subject);
// Writes that prefix at p (the data message's header follows it; the header
// words are written by stamping).
void write_envelope_prefix(zoxqm_u8* p, const zoxqm_u8* subject, zoxqm_u32 subject_len,
                           const char* reply, EnvelopeLayout& out);
// Makes sure that n more bytes fit (the message is private already).
zoxqm_status grow_prefix_room(__zoxqmMsg* m, zoxqm_u32 n);
// Two of the records carry the same non-zero identifier.
bool has_duplicate_id(const zoxqmMsgField* fields, zoxqm_u32 n);

}  // namespace zoxqm::msg
