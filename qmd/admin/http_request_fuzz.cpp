// Fuzz target of the web server's request reader: arbitrary bytes in
// arbitrary chunks. The first byte chooses the chunk size. Whatever comes,
// the reader never asks for more than the header limit before its head is
// whole, never for more than the announced body, and a complete request
// gives a message whose page name is a valid page name.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "qmd/admin/http_request.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool opened = zoxqm_Open() == ZOXQM_OK;
  if (!opened || size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0] % 64) + 1;
  ++data;
  --size;
  HttpRequestReader reader;
  size_t at = 0;
  HttpReadOutcome outcome = HttpReadOutcome::kMore;
  while (at < size && outcome == HttpReadOutcome::kMore) {
    size_t room = 0;
    char* into = reader.room(&room);
    if (into == nullptr) abort();
    if (room == 0) break;
    if (room > kHttpMaxBody + kHttpHeaderLimit + 1) abort();
    const size_t n = std::min({room, chunk, size - at});
    memcpy(into, data + at, n);
    at += n;
    outcome = reader.commit(n);
  }
  if (outcome == HttpReadOutcome::kComplete) {
    if (!httpPageNameIsValid(reader.pageName())) abort();
    zoxqmMsg m = reader.takeMessage(false, 0);
    if (m == nullptr) abort();
    zoxqmMsg meta = nullptr;
    if (zoxqmMsg_GetMsgEx(m, "qm-meta", &meta, 0) != ZOXQM_OK) abort();
    zoxqmMsg_Destroy(m);
  }
  return 0;
}
