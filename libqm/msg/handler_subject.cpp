// The SUBJECT field type: a wire-form subject (subject.h) behind the byte
// 121, whose own length word serves as the two-byte size form.

#include <cstdlib>
#include <cstring>

#include "libqm/msg/convert.h"
#include "libqm/msg/handler.h"
#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/subject/subject.h"

namespace w = zoxqm::wire;
namespace md = zoxqm::msgdata;

extern "C" {

zoxqm_status _zoxqmHandler_EncodeSubject(zoxqm_u8** cursor, zoxqm_u32 avail,
                                         const zoxqmMsgField* f) {
  const auto* subj = static_cast<const zoxqm_u8*>(f->data.buf);
  if (subj == nullptr) return ZOXQM_INVALID_ARG;
  // Only a valid wire form whose length is the field's size can be read
  // back; anything else would be written as a corrupt field.
  if (!_zoxqmSubject_IsValidSubject(subj)) return ZOXQM_INVALID_SUBJECT;
  if (f->size != w::load_u16(subj)) return ZOXQM_INVALID_SIZE;
  if (static_cast<std::uint64_t>(f->size) + 1 > avail) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  p[0] = md::kSize16;
  std::memmove(p + 1, subj, f->size);
  *cursor = p + 1 + f->size;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeSubject(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                         zoxqmMsgDataType* dt) {
  const zoxqm_u8* p = *cursor;
  if (!_zoxqmSubject_IsValidSubjectField(p)) return ZOXQM_CORRUPT_MSG;
  f->data.buf = p + 1;
  f->size = w::load_u16(p + 1);
  f->count = 1;
  *dt = zoxqmMsgData_WireReference;
  *cursor = p + 1 + f->size;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmConvert_Subject(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (new_type != ZOXQMMSG_TYPE_STRING) return ZOXQM_CONVERSION_FAILED;
  const auto* subj = static_cast<const zoxqm_u8*>(f->data.buf);
  if (subj == nullptr || !_zoxqmSubject_IsValidSubject(subj)) return ZOXQM_CONVERSION_FAILED;
  const zoxqm_u16 len = w::load_u16(subj);
  char* text = static_cast<char*>(zoxqmMsgData_Malloc(len));
  if (text == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmSubject_ToString(text, len, subj) == nullptr) {
    std::free(text);
    return ZOXQM_CONVERSION_FAILED;
  }
  f->type = ZOXQMMSG_TYPE_STRING;
  f->size = static_cast<zoxqm_u32>(std::strlen(text) + 1);
  f->count = 1;
  f->data.str = text;
  *dt = zoxqmMsgData_MallocBlock;
  return ZOXQM_OK;
}

}  // extern "C"
