// The text form of a message: one line that shows every field as
// name=value, used by zoxqmMsg_Print, traces, the log and the daemon's
// pages. Values are read and converted to text through the ordinary codec
// and converter tables, so a nested message prints through its own text
// form and every registered type prints the way its converter says.
//
// Everything read while converting is given back afterwards (as a reference
// mark would); only the finished text stays with the message.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/msg/convert.h"
#include "libqm/msg/convert.hpp"
#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/msg_field.hpp"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/platform/datetime.h"
#include "libqm/platform/sd_time.h"
#include "libqm/trace.h"

using namespace zoxqm::msg;

namespace {

// Nesting deeper than this prints as "[NO CONVERTER AVAILABLE]": a message
// from a peer could otherwise nest deep enough to exhaust the stack.
constexpr int kMaxNesting = 100;
thread_local int t_nesting = 0;

// A text that grows from n to n + max(2n, needed) bytes; ok() turns false
// when memory runs out and later appends are ignored.
class LineText {
 public:
  LineText() : buf_(static_cast<char*>(std::malloc(32))), cap_(buf_ ? 32 : 0) {}
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;
  ~LineText() { std::free(buf_); }

  bool ok() const { return buf_ != nullptr; }
  void append(const char* s, std::size_t n) {
    if (buf_ == nullptr) return;
    if (len_ + n + 1 > cap_) {
      const std::size_t need = len_ + n + 1 - cap_;
      const std::size_t cap = cap_ + (2 * cap_ > need ? 2 * cap_ : need);
      char* b = static_cast<char*>(std::realloc(buf_, cap));
      if (b == nullptr) {
        std::free(buf_);
        buf_ = nullptr;
        return;
      }
      buf_ = b;
      cap_ = cap;
    }
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
  }
  void append(const char* s) { append(s, std::strlen(s)); }
  // Replaces the last character (the final space) by c.
  void replace_last(char c) {
    if (buf_ != nullptr && len_ > 0) buf_[len_ - 1] = c;
  }
  char* release() {
    char* b = buf_;
    buf_ = nullptr;
    return b;
  }

 private:
  char* buf_;
  std::size_t len_ = 0;
  std::size_t cap_;
};

_zoxqmMsgRefMark current_counts(const __zoxqmMsg* m) {
  return {m->mem_refs ? m->mem_refs->nU : 0, m->buffer_refs ? m->buffer_refs->nU : 0,
          m->submsg_refs ? m->submsg_refs->nU : 0, m->wire_refs};
}

void append_name(LineText& t, const __zoxqmMsg* m, const _fieldSkipRec& e) {
  if (e.name_len == 0) {
    t.append("NULL=");
    return;
  }
  t.append(reinterpret_cast<const char*>(msg_bytes(m) + e.name_index), e.name_len - 1);
  if (e.id != 0) {
    char id[16];
    const int n = std::snprintf(id, sizeof id, "[%u]", static_cast<unsigned>(e.id));
    t.append(id, static_cast<std::size_t>(n));
  }
  t.append("=");
}

void append_value(LineText& t, __zoxqmMsg* m, zoxqm_u32 idx) {
  zoxqmMsgField f;
  if (_zoxqmMsg_DecodeField(m, idx, &f, ZOXQM_FALSE) != ZOXQM_OK) {
    t.append("[NO DECODER AVAILABLE]");
    return;
  }
  if (f.type == ZOXQMMSG_TYPE_STRING) {
    // Cut at the size: a text from a peer may lack its NUL. An empty
    // STRING has no data and prints as "".
    t.append("\"");
    if (f.size != 0) t.append(f.data.str, strnlen(f.data.str, f.size));
    t.append("\"");
    return;
  }
  const bool subject = f.type == ZOXQMMSG_TYPE_SUBJECT;
  const zoxqmMsgData_Converter conv = _converters[f.type];
  zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
  if (conv == nullptr || conv(&f, ZOXQMMSG_TYPE_STRING, &dt) != ZOXQM_OK ||
      f.type != ZOXQMMSG_TYPE_STRING || _zoxqmMsg_MaintainField(m, &f, dt) != ZOXQM_OK) {
    t.append("[NO CONVERTER AVAILABLE]");
    return;
  }
  if (subject) t.append("[");
  if (f.data.str != nullptr) t.append(f.data.str);
  if (subject) t.append("]");
}

zoxqm_status text_form(__zoxqmMsg* m, char** out) {
  zoxqm_status s = ensure_index(m);
  if (s != ZOXQM_OK) return s;
  const _zoxqmMsgRefMark mark = current_counts(m);
  LineText t;
  t.append("{");
  ++t_nesting;
  for (zoxqm_u32 i = 0; i < m->fields_used && t.ok(); ++i) {
    append_name(t, m, m->fields[i]);
    append_value(t, m, i);
    t.append(" ");
  }
  --t_nesting;
  if (m->fields_used == 0)
    t.append("}");
  else
    t.replace_last('}');
  clear_to_mark(m, mark);
  if (!t.ok()) return ZOXQM_NO_MEMORY;
  *out = t.release();
  return ZOXQM_OK;
}

}  // namespace

extern "C" {

zoxqm_status zoxqmMsg_ConvertToString(zoxqmMsg message, const char** string) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_ConvertToString(%p, %p)",
              static_cast<void*>(message), static_cast<const void*>(string));
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (string == nullptr) return ZOXQM_INVALID_ARG;
  char* text;
  zoxqm_status s = text_form(message, &text);
  if (s != ZOXQM_OK) return s;
  if ((s = _zoxqmMsg_MaintainMallocBuffer(message, text)) != ZOXQM_OK) return s;
  *string = text;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_Print(zoxqmMsg message) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_Print(%p)", static_cast<void*>(message));
  const char* text;
  const zoxqm_status s = zoxqmMsg_ConvertToString(message, &text);
  if (s == ZOXQM_OK) std::fprintf(stderr, "%s\n", text);
  return s;
}

// MSG to STRING: the nested message's text form, which it keeps.
zoxqm_status _zoxqmConvert_Msg(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (new_type != ZOXQMMSG_TYPE_STRING || !ZOXQMMSG_VALID(f->data.msg) || t_nesting >= kMaxNesting)
    return ZOXQM_CONVERSION_FAILED;
  const char* text;
  const zoxqm_status s = zoxqmMsg_ConvertToString(f->data.msg, &text);
  if (s != ZOXQM_OK) return s;
  f->type = ZOXQMMSG_TYPE_STRING;
  f->size = static_cast<zoxqm_u32>(std::strlen(text) + 1);
  f->count = 1;
  f->data.str = text;
  *dt = zoxqmMsgData_Primitive;
  return ZOXQM_OK;
}

// MSGARRAY to STRING: "[" the elements' text forms separated by spaces "]".
zoxqm_status _zoxqmConvert_MsgArray(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (new_type != ZOXQMMSG_TYPE_STRING || t_nesting >= kMaxNesting) return ZOXQM_CONVERSION_FAILED;
  const auto* elems = static_cast<const zoxqmMsg*>(f->data.array);
  if (f->count > 0 && elems == nullptr) return ZOXQM_CONVERSION_FAILED;
  zoxqm::convert::Text t;
  t.append('[');
  for (zoxqm_u32 i = 0; i < f->count; ++i) {
    const char* text;
    const zoxqm_status s = zoxqmMsg_ConvertToString(elems[i], &text);
    if (s != ZOXQM_OK) return s == ZOXQM_NO_MEMORY ? s : ZOXQM_CONVERSION_FAILED;
    if (i) t.append(' ');
    t.append(text);
  }
  t.append(']');
  return zoxqm::convert::set_text(f, t, dt);
}

zoxqm_status zoxqmMsg_GetCurrentTime(zoxqmMsgDateTime* dateTime) {
  _zoxqmTimeValueRec now{};
  _zoxqm_GetCurrentTime(&now);
  if (dateTime != nullptr) {
    dateTime->sec = now.sec;
    dateTime->nsec = now.nsec;
  }
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_GetCurrentTimeString(char* local, char* gmt) {
  if (local != nullptr) _zoxqm_GetCurrentLocalTimeStr(local, ZOXQMMSG_TIME_STRING_SIZE);
  if (gmt != nullptr) {
    _zoxqmTimeValueRec now{};
    _zoxqm_GetCurrentTime(&now);
    _zoxqmConvert_DateTimeFormat(now.sec, now.nsec, gmt, ZOXQMMSG_TIME_STRING_SIZE);
  }
  return ZOXQM_OK;
}

}  // extern "C"
