// Feeds arbitrary payload bytes from another host through the inbound
// unpacking and local distribution: the first byte picks the kind of payload
// (multicast or point-to-point, restart notices, late), the rest is the
// payload, placed at an offset in a packet buffer as the module leaves it.
// Every message made is read back (subject and fields) by the delivery, so
// an out-of-bounds read or a leak shows up under the sanitizers. Messages
// that look like host advisories or daemon queries go on through their
// handlers, which the distribution calls itself.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "qmd/core/core_harness.hpp"
#include "qmd/core/inbound_queue.h"
#include "zoxqm/msg.h"

namespace {

void readBack(DaemonNetwork*, const DeliveryBatch& batch) {
  const _zoxqmDpa messages = batch.messages;
  for (zoxqm_u32 i = 0; i < messages->nU; ++i) {
    zoxqmMsg m = static_cast<zoxqmMsg>(messages->a[i]);
    char text[1024] = "";
    if (batch.subjects[i] != nullptr) _zoxqmSubject_ToString(text, sizeof text, batch.subjects[i]);
    const char* all = nullptr;
    zoxqmMsg_ConvertToString(m, &all);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DaemonNetwork* const listen = openLoopbackListenNetwork(readBack);
  static InboundBuffer* entries[kInboundBatchEntries];
  static _zoxqmDpa messages = _zoxqmDpa_Create(64);
  if (listen == nullptr || size < 1 || size > 1464 - 16) return 0;
  const uint8_t kind = data[0];
  _zoxqmBuffer b = _zoxqmBuffer_Create(1464);
  if (b == nullptr) return 0;
  const zoxqm_u32 offset = 16;
  memcpy(b->data + offset, data + 1, size - 1);
  // The length handed over may overstate what the buffer holds.
  const zoxqm_u32 length = (kind & 8) ? 1464 : static_cast<zoxqm_u32>(size - 1);
  const time_t arrival = (kind & 4) ? -1000 : 0;
  InboundBuffer* e = newInboundEntry(b, listen->port, inet_addr("10.0.0.9"), 0, length, offset,
                                     (kind & 1) != 0, (kind & 2) != 0, htons(4000), arrival);
  if (e == nullptr) {
    _zoxqmBuffer_Release(b);
    return 0;
  }
  processInboundChain(listen, e, 0, entries, messages);
  return 0;
}
