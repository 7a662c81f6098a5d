// VTQ to daemon, on the dispatcher thread: a VTQ message of a configured
// format becomes a daemon message whose subject is assembled from its
// string fields, marked from-bridge and local-only, and delivered to the
// local clients of its service.
#include "libqmadapter/vtq_receive.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "libqm/containers/dpa.h"
#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqmadapter/adapter.h"
#include "qmd/core/distribution.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "zoxqm/msg.h"

namespace {

// Converts batches of VTQ messages into daemon messages and hands them to the local clients.
// _zoxqmVTQ_Dispatch resolves each message's target from its closure, has _zoxqmVTQ_ToQm build the
// daemon message, marks it and adds it to a list, which deliverBridgedMessages sends off and
// empties when a run of one closure ends. A message that cannot be converted is dropped alone and
// the rest of the batch goes on.
bool failed(zoxEx ex) { return zoxEx_GetErrorCode(ex) != 0; }

// Longest VTQ value taken as one subject token, and longest assembled
// subject text.
constexpr size_t kMaxTokenText = 127;
// Dots count too: two tokens of 127 characters make 127 + 1 + 127 = 255 and just fit, and nothing
// can follow them.
constexpr size_t kMaxSubjectText = 255;

// One VTQ field into the daemon message: ZOXQM_OK, ZOXQM_NOT_FOUND for a
// kind without a daemon counterpart (the caller decides), or the daemon's
// status (ZOXQM_INVALID_NAME for a name over 126 bytes).
zoxqm_status addField(zoxqmMsg m, zoxMessage vtq, zoxFieldRef ref, const char* name, int32_t kind,
                      zoxEx ex) {
  zoxqmMsgField f{};
  f.name = name;
  f.count = 1;
  std::vector<const char*> strings;
  size_t n = 0;
  switch (kind) {
    case ZOX_FIELD_OPAQUE:
      f.type = ZOXQMMSG_TYPE_OPAQUE;
      f.data.buf = zoxMessage_GetOpaqueByRef(ex, vtq, ref, &n);
      f.size = static_cast<zoxqm_u32>(n);
      break;
    case ZOX_FIELD_LONG:
      f.type = ZOXQMMSG_TYPE_I64;
      f.size = 8;
      f.data.i64 = zoxMessage_GetLongByRef(ex, vtq, ref);
      break;
    case ZOX_FIELD_DOUBLE:
      f.type = ZOXQMMSG_TYPE_F64;
      f.size = 8;
      f.data.f64 = zoxMessage_GetDoubleByRef(ex, vtq, ref);
      break;
    case ZOX_FIELD_STRING: {
      // The bytes up to the first NUL: a string field is text to the
      // daemon, whatever the VTQ value held after it.
      f.type = ZOXQMMSG_TYPE_STRING;
      f.data.str = zoxMessage_GetStringByRef(ex, vtq, ref);
      if (f.data.str == nullptr) return ZOXQM_CONVERSION_FAILED;
      f.size = static_cast<zoxqm_u32>(strlen(f.data.str) + 1);
      break;
    }
    case ZOX_FIELD_DATETIME: {
      zoxDateTime dt{};
      (void)zoxMessage_GetDateTimeByRef(ex, vtq, ref, &dt);
      f.type = ZOXQMMSG_TYPE_DATETIME;
      f.size = 12;
      f.data.date.sec = dt.seconds;
      f.data.date.nsec = static_cast<zoxqm_u32>(dt.nanoseconds);
      break;
    }
    case ZOX_FIELD_LONG_ARRAY:
    case ZOX_FIELD_DOUBLE_ARRAY:
    case ZOX_FIELD_STRING_ARRAY:
      f.data.array = zoxMessage_GetArrayByRef(ex, vtq, ref, &n);
      // A daemon message holds no array without elements; an empty one
      // carries no value, so it is left out rather than costing the whole
      // message.
      if (n == 0 && !failed(ex)) return ZOXQM_OK;
      f.count = static_cast<zoxqm_u32>(n);
      f.type = kind == ZOX_FIELD_LONG_ARRAY     ? ZOXQMMSG_TYPE_I64ARRAY
               : kind == ZOX_FIELD_DOUBLE_ARRAY ? ZOXQMMSG_TYPE_F64ARRAY
                                                : ZOXQMMSG_TYPE_STRINGARRAY;
      f.size = kind == ZOX_FIELD_STRING_ARRAY ? 0 : 8;
      break;
    default:
      // Kept apart from ZOXQM_CONVERSION_FAILED because _zoxqmVTQ_AddFields consults
      // discardMessages for this status, while a failed conversion ends the message whatever that
      // setting.
      return ZOXQM_NOT_FOUND;
  }
  if (failed(ex)) return ZOXQM_CONVERSION_FAILED;
  return zoxqmMsg_AddField(m, &f);
}

}  // namespace

bool _zoxqmVTQ_IsSubjectToken(const char* text, size_t length, bool first) {
  // The length test comes first, so text[0] is not read for an empty token. A token _x is refused
  // in first place and accepted later in the subject.
  if (length == 0 || (first && text[0] == '_')) return false;
  for (size_t i = 0; i < length; ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and meet the c < 0x20 test, so
    // UTF-8 text would be refused.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.' || c == '*' || c == '>' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Joins the listed string fields with dots in the record's order: EU and NEW give EU.NEW. On false
// the string may still hold the tokens joined so far, so it is to be used only on true.
bool _zoxqmVTQ_AssembleSubject(const VTQRec* record, zoxMessage vtq, std::string* subject,
                               zoxEx ex) {
  subject->clear();
  const char* format = record->formatName.c_str();
  bool firstToken = true;
  for (const std::string& name : record->assembleSubject) {
    // An error left from an earlier call would otherwise be reported as this field missing.
    zoxEx_Clear(ex);
    const char* value = zoxMessage_GetString(ex, vtq, name.c_str());
    if (value == nullptr || failed(ex)) {
      _zoxqm_derror(
          "Cannot assemble QM subject for [formatName] '%s': VTQ string field '%s' missing.",
          format, name.c_str());
      zoxEx_Clear(ex);
      return false;
    }
    const size_t length = strlen(value);
    if (length > kMaxTokenText) {
      _zoxqm_derror(
          "Cannot assemble QM subject for [formatName] '%s': VTQ string field '%s' too long to be "
          "a "
          "subject token.",
          format, name.c_str());
      return false;
    }
    // A VTQ publisher must not choose several tokens at once, a wildcard
    // or the daemon's own namespace through its values.
    if (!_zoxqmVTQ_IsSubjectToken(value, length, firstToken)) {
      _zoxqm_derror(
          "Cannot assemble QM subject for [formatName] '%s': VTQ string field '%s' is not a valid "
          "subject token.",
          format, name.c_str());
      return false;
    }
    if (!firstToken) subject->push_back('.');
    subject->append(value, length);
    if (subject->size() > kMaxSubjectText) {
      _zoxqm_derror("Cannot assemble QM subject for [formatName] '%s': VTQ string fields too long.",
                    format);
      return false;
    }
    firstToken = false;
  }
  // A record that lists no fields ends here with false and no log line.
  return !subject->empty();
}

zoxqm_status _zoxqmVTQ_AddFields(const VTQRec* record, zoxMessage vtq, zoxqmMsg m, zoxEx ex) {
  zoxMessageIterator it = zoxMessageIterator_Create(ex, vtq);
  if (it == nullptr || failed(ex)) return ZOXQM_CONVERSION_FAILED;
  zoxqm_status s = ZOXQM_OK;
  while (s == ZOXQM_OK && zoxMessageIterator_HasNext(ex, it) && !failed(ex)) {
    zoxFieldRef ref = zoxMessageIterator_GetNext(ex, it);
    const char* name = ref != nullptr ? zoxFieldRef_GetFieldName(ex, ref) : nullptr;
    const int32_t kind = name != nullptr ? zoxMessage_GetFieldTypeByRef(ex, vtq, ref) : -1;
    if (name == nullptr || failed(ex)) {
      s = ZOXQM_CONVERSION_FAILED;
      break;
    }
    // _zoxqmVTQ_ToQm passes the inbox on through _zoxqmVTQR_SetReplyInbox when the record names a
    // reply field. Skipping it here is not a failure, even with discardMessages.
    if (kind == ZOX_FIELD_INBOX) continue;
    s = addField(m, vtq, ref, name, kind, ex);
    if (s == ZOXQM_NOT_FOUND) {
      if (record->discardMessages != 0) {
        _zoxqm_derror(
            "Unable to convert VTQ field with name '%s' to QM field. Discarding VTQ message.",
            name);
        s = ZOXQM_CONVERSION_FAILED;
      } else {
        _zoxqm_derror("Unable to convert VTQ field with name '%s' to QM field. Skipping VTQ field.",
                      name);
        s = ZOXQM_OK;
      }
    }
  }
  // The loop also ends when the iterator itself reports an error; without this check a half-copied
  // message would pass as complete.
  if (s == ZOXQM_OK && failed(ex)) s = ZOXQM_CONVERSION_FAILED;
  zoxMessageIterator_Destroy(ex, it);
  zoxEx_Clear(ex);
  return s;
}

// Finds the record by the format's name, then sets the subject, the reply inbox and the fields in
// that order. The caller owns the message returned. In reply mode no send subject is set here;
// _zoxqmVTQ_Dispatch adds it from the target.
zoxqmMsg _zoxqmVTQ_ToQm(AdapterConfig* config, zoxMessage vtq, const std::string& endpoint,
                        bool replyMode, zoxEx ex) {
  zoxEx_Clear(ex);
  zoxFormat format = zoxMessage_GetFormat(ex, vtq);
  const char* formatName = format != nullptr ? zoxFormat_GetName(ex, format) : nullptr;
  const VTQRec* record = nullptr;
  if (formatName != nullptr && !failed(ex)) {
    auto it = config->fromVTQ.find(formatName);
    if (it != config->fromVTQ.end()) record = it->second;
  }
  if (format != nullptr) zoxFormat_Destroy(ex, format);
  zoxEx_Clear(ex);
  if (record == nullptr) return nullptr;
  std::string subject;
  // Assembled before the daemon message is created, so a failure here has nothing to free.
  if (!replyMode && !_zoxqmVTQ_AssembleSubject(record, vtq, &subject, ex)) return nullptr;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK || m == nullptr) return nullptr;
  bool ok = replyMode || zoxqmMsg_SetSendSubject(m, subject.c_str()) == ZOXQM_OK;
  if (ok && !record->replyFieldName.empty())
    ok = _zoxqmVTQR_SetReplyInbox(config, record, vtq, endpoint, m, ex);
  if (ok) ok = _zoxqmVTQ_AddFields(record, vtq, m, ex) == ZOXQM_OK;
  if (!ok) {
    (void)zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

// Called once subject and fields are in place; a length stamped earlier would not count what is
// added after it.
void _zoxqmVTQ_Mark(zoxqmMsg m, zoxqm_ipport16 port) {
  _zoxqmMsg_StampMagicAndLength(m);
  m->fromVtq = 1;
  m->localOnly = 1;
  m->port = port;
}

void deliverBridgedMessages(zoxqm_ipport16 port, _zoxqmDpa list, bool inbox) {
  DaemonService* service = nullptr;
  // An empty list does not take the service at all. When the service cannot be acquired, the
  // messages are not delivered, only released below.
  if (list->nU != 0 && acquireService(&service, port)) {
    DaemonNetwork* network = inbox ? service->p2pNetwork : service->listenNetwork;
    if (network != nullptr) {
      for (zoxqm_u32 i = 0; i < list->nU; ++i) {
        zoxqmMsg m = static_cast<zoxqmMsg>(list->a[i]);
        m->source = service->interfaceAddress;
        // Point to point, a client takes what is addressed to the
        // network's interface; elsewhere what went to the service's group.
        m->destination = inbox ? network->interfaceAddress : service->sendAddress;
      }
      MessageBatch batch;
      batch.messages = list;
      batch.cast = inbox ? Cast::PointToPoint : Cast::Broadcast;
      distributeMessages(network, batch, Route::Received);
    }
    unlockService(service);
  }
  // Runs on every path, since _zoxqmVTQ_Dispatch uses the same list for the next run and must find
  // it empty.
  releaseMessages(list, true);
}

// Closures A, A, B give two deliveries, messages 0 and 1 together and then message 2; A, B, A
// gives three, since only neighbours are grouped.
void _zoxqmVTQ_Dispatch(int32_t count, zoxMessage* messages, void** closures, bool inbox,
                        const std::function<bool(void* closure, BridgedTarget* target)>& resolve) {
  AdapterConfig* config = _zoxqmAdapter_Config();
  if (config == nullptr || count <= 0) return;
  zoxEx ex = zoxEx_Create();
  _zoxqmDpa list = _zoxqmDpa_Create(static_cast<zoxqm_u32>(count));
  if (ex == nullptr || list == nullptr) {
    if (list != nullptr) _zoxqmDpa_Destroy(list);
    zoxEx_Destroy(ex);
    return;
  }
  // Each run of messages of one closure goes to the daemon together, in
  // the order they came.
  zoxqm_ipport16 runPort = 0;
  for (int32_t i = 0; i < count; ++i) {
    BridgedTarget target;
    zoxqmMsg m = resolve(closures[i], &target)
                     ? _zoxqmVTQ_ToQm(config, messages[i], *target.endpoint, inbox, ex)
                     : nullptr;
    if (m != nullptr && target.replySubject != nullptr &&
        zoxqmMsg_SetSendSubject(m, target.replySubject->c_str()) != ZOXQM_OK) {
      (void)zoxqmMsg_Destroy(m);
      m = nullptr;
    }
    if (m != nullptr) {
      _zoxqmVTQ_Mark(m, target.port);
      // Once added, the message is released with the list; otherwise it must be destroyed here.
      // One port serves the whole run, so resolve has to give the same port for the same closure.
      if (_zoxqmDpa_Add(list, m))
        runPort = target.port;
      else
        (void)zoxqmMsg_Destroy(m);
    }
    // Tested even when this message was dropped, so that the earlier ones of its run still go out.
    // The end-of-batch test comes first and keeps closures[i + 1] within the array.
    if ((i + 1 == count || closures[i + 1] != closures[i]) && list->nU != 0)
      deliverBridgedMessages(runPort, list, inbox);
  }
  _zoxqmDpa_Destroy(list);
  zoxEx_Destroy(ex);
}

// The closure is the EndpointRec, whose name is passed by pointer, so the record must outlive the
// dispatch. replySubject stays null, which leaves the subject to be assembled from the fields.
void _onVtqMessage(int32_t count, zoxMessage* messages, void** closures) {
  _zoxqmVTQ_Dispatch(count, messages, closures, false, [](void* closure, BridgedTarget* target) {
    const EndpointRec* e = static_cast<const EndpointRec*>(closure);
    target->port = e->port;
    target->endpoint = &e->endpointName;
    return true;
  });
}
