// libFuzzer target: any byte string handed to the library as a message must
// give a valid message or a status, and reading every field (nested
// messages and array elements included) and converting it to text must stay
// inside the bytes.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_frame.hpp"
#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"

namespace {

void read_all(zoxqmMsg m, int depth) {
  zoxqm_u32 n = 0;
  if (zoxqmMsg_GetNumFields(m, &n) != ZOXQM_OK) return;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f;
    if (_zoxqmMsg_DecodeField(m, i, &f, ZOXQM_TRUE) != ZOXQM_OK) continue;
    if (f.type == ZOXQMMSG_TYPE_MSG && depth < 8) {
      read_all(f.data.msg, depth + 1);
    } else if (f.type == ZOXQMMSG_TYPE_MSGARRAY && depth < 8) {
      for (zoxqm_u32 k = 0; k < f.count; ++k)
        read_all(static_cast<const zoxqmMsg*>(f.data.array)[k], depth + 1);
    } else if (zoxqmMsgData_Converter conv = _converters[f.type]) {
      zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
      zoxqmMsgField text = f;
      if (conv(&text, ZOXQMMSG_TYPE_STRING, &dt) == ZOXQM_OK) {
        volatile size_t len = std::strlen(text.data.str);
        (void)len;
        (void)_zoxqmMsg_MaintainField(m, &text, dt);  // frees the text; a status says nothing here
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  std::vector<std::uint8_t> bytes = qmtest::fuzzFrame(data, size);
  zoxqmMsg m;
  if (zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK) return 0;
  zoxqmMsg_MarkReferences(m);
  read_all(m, 0);
  // Growing while values point into the bytes moves the message to a copy;
  // the values and the copy must both stay readable.
  if (zoxqmMsg_Expand(m, 16) == ZOXQM_OK) read_all(m, 0);
  zoxqmMsg_ClearReferences(m);
  zoxqmMsg copy;
  if (zoxqmMsg_CreateCopy(m, &copy) == ZOXQM_OK) {
    read_all(copy, 0);
    zoxqmMsg_Destroy(copy);
  }
  zoxqmMsg_Destroy(m);
  return 0;
}
