// Advisories: building "_QM.<class>.<source>.<name>" messages and raising
// them to this process's listeners of one transport, plus the two senders
// the runtime calls (queue limit reached, dispatcher thread ended).
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "libqm/msg/msg.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/trace.h"
#include "libqm/transport/transport.h"
#include "zoxqm/msg.h"

namespace {

// Every advisory here takes one path: a fresh message gets its subject and ADV_ fields from
// _zoxqmTransport_BuildAdvisory, then any extra fields, then goes to zoxqmTransport_Distribute.
// The code destroys the message itself only when a step before that hand-over fails, and doesn't
// touch it afterwards. The two runtime senders always raise on the process transport, while the
// others use the transport they are given.
constexpr const char* kLimitAdvisory = "QUEUE.LIMIT_EXCEEDED";

const char* OrNull(const char* s) { return s != nullptr ? s : "<NULL>"; }

// The queue's name travels as the description, so listeners find it in ADV_DESC.
zoxqm_status LimitAdvisory(const char* queueName) {
  return zoxqmTransport_SendAdvisory(ZOXQM_PROCESS_TRANSPORT, "WARN", "SYSTEM", kLimitAdvisory,
                                     queueName);
}

zoxqm_status ExitAdvisory(const char* name, zoxqm_u32 status, const char* description) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  // No description is passed here because this advisory carries its text in its own "description"
  // field, not in ADV_DESC. That field is present even for a null text, then as an empty string.
  zoxqm_status s = _zoxqmTransport_BuildAdvisory(m, "INFO", "SYSTEM", name, nullptr);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "status", status, 0);
  if (s == ZOXQM_OK)
    s = zoxqmMsg_AddStringEx(m, "description", description != nullptr ? description : "", 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s;
  }
  return zoxqmTransport_Distribute(ZOXQM_PROCESS_TRANSPORT, m);
}

}  // namespace

extern "C" {

// On failure the message may already hold the subject and some fields, and it stays the caller's
// to destroy.
zoxqm_status _zoxqmTransport_BuildAdvisory(zoxqmMsg msg, const char* advClass, const char* source,
                                           const char* name, const char* description) {
  // Only the class must be free of dots, which keeps it a single subject element. Source and name
  // may have several, as "QUEUE.LIMIT_EXCEEDED" does.
  if (msg == nullptr || advClass == nullptr || source == nullptr || name == nullptr ||
      strchr(advClass, '.') != nullptr)
    return ZOXQM_INVALID_ARG;
  // The prefix, three dots and terminator need 7 bytes, so 11 leaves a margin. For WARN, SYSTEM
  // and QUEUE.LIMIT_EXCEEDED, 4 + 6 + 20 + 11 = 41 passes; the three parts may total 244 at most,
  // so snprintf never truncates.
  const size_t len = strlen(advClass) + strlen(source) + strlen(name) + 11;
  if (len > 255) return ZOXQM_INVALID_ARG;
  char subject[256];
  snprintf(subject, sizeof subject, "%s.%s.%s.%s", "_QM", advClass, source, name);
  zoxqm_status s = zoxqmMsg_SetSendSubject(msg, subject);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(msg, "ADV_CLASS", advClass, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(msg, "ADV_SOURCE", source, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(msg, "ADV_NAME", name, 0);
  if (s == ZOXQM_OK && description != nullptr)
    s = zoxqmMsg_AddStringEx(msg, "ADV_DESC", description, 0);
  return s;
}

zoxqm_status zoxqmTransport_SendAdvisory(zoxqmTransport transport, const char* advClass,
                                         const char* source, const char* name,
                                         const char* description) {
  // The trace runs before the arguments are checked, hence OrNull.
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT,
                    "zoxqmTransport_SendAdvisory(%u, \"%s\", \"%s\", \"%s\", \"%s\")", transport,
                    OrNull(advClass), OrNull(source), OrNull(name), OrNull(description));
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = _zoxqmTransport_BuildAdvisory(m, advClass, source, name, description);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s;
  }
  // The name is known to be non-null once the build succeeded. The text is compared, so a public
  // caller using this name gets the mark too, and it is set before the message is handed on.
  if (strcmp(name, kLimitAdvisory) == 0) _zoxqmQueueItem_SetLimitAdvisory(m);
  return zoxqmTransport_Distribute(transport, m);
}

zoxqm_status _zoxqmTransport_SendDataLossAdvisory(zoxqmTransport transport, zoxqm_bool inbound,
                                                  zoxqm_ipaddr32 host, zoxqm_u32 bytes) {
  char dotted[INET_ADDRSTRLEN] = "";
  // inet_ntop reads host as network byte order.
  inet_ntop(AF_INET, &host, dotted, sizeof dotted);
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = inbound
                       ? _zoxqmTransport_BuildAdvisory(
                             m, "ERROR", "SYSTEM", "DATALOSS.INBOUND.PTP",
                             "dataloss: remote daemon did not satisfy our retransmission requests")
                       : _zoxqmTransport_BuildAdvisory(
                             m, "ERROR", "SYSTEM", "DATALOSS.OUTBOUND.PTP",
                             "dataloss: remote daemon did not acknowledge our transmission");
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "host", dotted, 0);
  // A zero count leaves the field out, so listeners can't rely on its presence.
  if (s == ZOXQM_OK && bytes != 0) s = zoxqmMsg_AddU32Ex(m, "bytes_dropped", bytes, 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s;
  }
  return zoxqmTransport_Distribute(transport, m);
}

void _zoxqmTransport_InstallAdvisorySenders(void) {
  _zoxqmQueue_SetLimitAdvisorySender(LimitAdvisory);
  _zoxqmDispatcher_SetExitAdvisorySender(ExitAdvisory);
}

}  // extern "C"
