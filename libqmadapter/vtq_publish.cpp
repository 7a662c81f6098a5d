// Daemon to VTQ, on the publishing thread: a daemon message on a configured
// subject becomes one VTQ message of the entry's format, published on every
// endpoint of its service.
#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqmadapter/adapter.h"
#include "libqmadapter/vtq_receive.h"
#include "zoxqm/msg.h"

namespace {

// Fills a VTQ message of a configured format from a daemon message and sends it, either on the
// endpoints of a service or back to the inbox of an earlier VTQ request. Both entry points let
// _zoxqmVTQP_ConvertFields do the filling, which follows the format's field list, so a daemon
// field the format does not name is left behind. One zoxEx goes through the library calls and
// keeps an error until it is cleared, so the clearing steps matter to the checks after them.
bool failed(zoxEx ex) { return zoxEx_GetErrorCode(ex) != 0; }

// The elements of an integer array field widened to 64 bits.
template <typename T>
void widen(const zoxqmMsgField& f, std::vector<int64_t>* out) {
  // T must match f.type, because the elements are read as T. Each value keeps its sign: an I8 of
  // -1 stays -1.
  const T* e = static_cast<const T*>(f.data.array);
  out->assign(e, e + f.count);
}

// One daemon field into the VTQ field `name` of kind `kind`: ZOXQM_OK or
// ZOXQM_CONVERSION_FAILED (logged when the VTQ library refused it).
zoxqm_status convertField(zoxMessage vtq, const char* name, int32_t kind, const zoxqmMsgField& f,
                          zoxEx ex) {
  std::vector<int64_t> longs;
  // Stays false when the daemon type and the VTQ kind do not go together, so a mismatch ends as
  // ZOXQM_CONVERSION_FAILED without a log line.
  bool set = false;
  switch (f.type) {
    case ZOXQMMSG_TYPE_DATETIME:
      if (kind != ZOX_FIELD_DATETIME) break;
      {
        const zoxDateTime dt{static_cast<int64_t>(f.data.date.sec),
                             static_cast<int64_t>(f.data.date.nsec)};
        set = zoxMessage_SetDateTime(ex, vtq, name, &dt);
      }
      break;
    case ZOXQMMSG_TYPE_OPAQUE:
      if (kind == ZOX_FIELD_OPAQUE) set = zoxMessage_SetOpaque(ex, vtq, name, f.data.buf, f.size);
      break;
    case ZOXQMMSG_TYPE_STRING:
      if (kind == ZOX_FIELD_STRING) set = zoxMessage_SetString(ex, vtq, name, f.data.str);
      break;
    case ZOXQMMSG_TYPE_I8:
    case ZOXQMMSG_TYPE_U8:
    case ZOXQMMSG_TYPE_I16:
    case ZOXQMMSG_TYPE_U16:
    case ZOXQMMSG_TYPE_I32:
    case ZOXQMMSG_TYPE_U32:
    case ZOXQMMSG_TYPE_I64: {
      if (kind != ZOX_FIELD_LONG) break;
      int64_t v = 0;
      // The type picks the member to read, so a U8 of 200 gives 200 and not -56. The default can
      // only be I64, the one outer label not named here.
      switch (f.type) {
        case ZOXQMMSG_TYPE_I8:
          v = f.data.i8;
          break;
        case ZOXQMMSG_TYPE_U8:
          v = f.data.u8;
          break;
        case ZOXQMMSG_TYPE_I16:
          v = f.data.i16;
          break;
        case ZOXQMMSG_TYPE_U16:
          v = f.data.u16;
          break;
        case ZOXQMMSG_TYPE_I32:
          v = f.data.i32;
          break;
        case ZOXQMMSG_TYPE_U32:
          v = f.data.u32;
          break;
        default:
          v = f.data.i64;
      }
      set = zoxMessage_SetLong(ex, vtq, name, v);
      break;
    }
    case ZOXQMMSG_TYPE_F32:
      if (kind == ZOX_FIELD_DOUBLE) set = zoxMessage_SetDouble(ex, vtq, name, f.data.f32);
      break;
    case ZOXQMMSG_TYPE_F64:
      if (kind == ZOX_FIELD_DOUBLE) set = zoxMessage_SetDouble(ex, vtq, name, f.data.f64);
      break;
    case ZOXQMMSG_TYPE_I8ARRAY:
    case ZOXQMMSG_TYPE_U8ARRAY:
    case ZOXQMMSG_TYPE_I16ARRAY:
    case ZOXQMMSG_TYPE_U16ARRAY:
    case ZOXQMMSG_TYPE_I32ARRAY:
    case ZOXQMMSG_TYPE_U32ARRAY:
    case ZOXQMMSG_TYPE_I64ARRAY: {
      if (kind != ZOX_FIELD_LONG_ARRAY) break;
      switch (f.type) {
        case ZOXQMMSG_TYPE_I8ARRAY:
          widen<zoxqm_i8>(f, &longs);
          break;
        case ZOXQMMSG_TYPE_U8ARRAY:
          widen<zoxqm_u8>(f, &longs);
          break;
        case ZOXQMMSG_TYPE_I16ARRAY:
          widen<zoxqm_i16>(f, &longs);
          break;
        case ZOXQMMSG_TYPE_U16ARRAY:
          widen<zoxqm_u16>(f, &longs);
          break;
        case ZOXQMMSG_TYPE_I32ARRAY:
          widen<zoxqm_i32>(f, &longs);
          break;
        case ZOXQMMSG_TYPE_U32ARRAY:
          widen<zoxqm_u32>(f, &longs);
          break;
        default:
          widen<zoxqm_i64>(f, &longs);
      }
      set = zoxMessage_SetArray(ex, vtq, name, ZOX_FIELD_LONG, longs.data(), longs.size());
      break;
    }
    case ZOXQMMSG_TYPE_F32ARRAY: {
      if (kind != ZOX_FIELD_DOUBLE_ARRAY) break;
      const zoxqm_f32* e = static_cast<const zoxqm_f32*>(f.data.array);
      // The array is set as doubles, so 32-bit floats need a converted copy; the F64 case below
      // passes the daemon's array as it is.
      std::vector<double> doubles(e, e + f.count);
      set = zoxMessage_SetArray(ex, vtq, name, ZOX_FIELD_DOUBLE, doubles.data(), doubles.size());
      break;
    }
    case ZOXQMMSG_TYPE_F64ARRAY:
      if (kind == ZOX_FIELD_DOUBLE_ARRAY)
        set = zoxMessage_SetArray(ex, vtq, name, ZOX_FIELD_DOUBLE, f.data.array, f.count);
      break;
    case ZOXQMMSG_TYPE_STRINGARRAY:
      if (kind == ZOX_FIELD_STRING_ARRAY)
        set = zoxMessage_SetArray(ex, vtq, name, ZOX_FIELD_STRING, f.data.array, f.count);
      break;
    default:
      break;
  }
  if (failed(ex)) {
    _zoxqm_derror("Field '%s' has been discarded: %s", name, zoxEx_GetSummaryString(ex));
    // Without this the next field's check in _zoxqmVTQP_ConvertFields would see the old error and
    // end the whole conversion, even for an entry that tolerates lost fields.
    zoxEx_Clear(ex);
    return ZOXQM_CONVERSION_FAILED;
  }
  return set ? ZOXQM_OK : ZOXQM_CONVERSION_FAILED;
}

bool namedInParseSubject(const SubjectRec* entry, const char* name) {
  if (entry == nullptr) return false;
  for (const ParseToken& t : entry->parseSubject)
    if (t.fieldName == name) return true;
  return false;
}

}  // namespace

// Looks up each field of the format by name in the daemon message. One that is missing or does not
// convert is left unset, and only an entry with discardMessages turns that into a failure. With
// fields a and b and a message holding just a, a tolerant entry gets ZOXQM_OK and a alone, a
// discarding one ZOXQM_CONVERSION_FAILED.
zoxqm_status _zoxqmVTQP_ConvertFields(zoxqmMsg message, zoxMessage vtq, const SubjectRec* entry,
                                      std::string* inboxField, zoxEx ex) {
  inboxField->clear();
  zoxFormat format = zoxMessage_GetFormat(ex, vtq);
  if (format == nullptr || failed(ex)) return ZOXQM_CONVERSION_FAILED;
  const bool discard = entry != nullptr && entry->discardMessages != 0;
  const int32_t count = zoxFormat_GetFieldCount(ex, format);
  zoxqm_status s = failed(ex) ? ZOXQM_CONVERSION_FAILED : ZOXQM_OK;
  for (int32_t i = 0; i < count && s == ZOXQM_OK; ++i) {
    const char* name = zoxFormat_GetFieldNameByIndex(ex, format, i);
    const int32_t kind = zoxFormat_GetFieldTypeByIndex(ex, format, i);
    if (name == nullptr || failed(ex)) {
      s = ZOXQM_CONVERSION_FAILED;
      break;
    }
    // These fields take their value from the subject in _zoxqmVTQP_Publish, so a daemon field of
    // the same name is ignored and a missing one does not count against a discarding entry.
    if (namedInParseSubject(entry, name)) continue;
    // The inbox depends on the endpoint, so only the field name goes back to the caller. With
    // several inbox fields the last one wins.
    if (kind == ZOX_FIELD_INBOX) {
      *inboxField = name;
      continue;
    }
    zoxqmMsgField f;
    const zoxqm_status found = zoxqmMsg_GetFieldEx(message, name, &f, 0);
    const zoxqm_status converted =
        found == ZOXQM_OK ? convertField(vtq, name, kind, f, ex) : ZOXQM_CONVERSION_FAILED;
    if (converted != ZOXQM_OK && discard) s = ZOXQM_CONVERSION_FAILED;
  }
  zoxFormat_Destroy(ex, format);
  return s;
}

void _zoxqmVTQP_Publish(AdapterConfig* config, const PublishRec& record, zoxEx ex) {
  auto it = config->services.find(record.port);
  // An unknown port or subject gives null, which leads to the failure exit below. Past that exit
  // entry is not null, so the iterator is valid too, and the endpoint loop relies on that.
  const SubjectRec* entry =
      it != config->services.end() ? findSubjectRec(it->second, record.subject) : nullptr;
  zoxMessage vtq = entry != nullptr
                       ? zoxMessage_Create(ex, config->realmConnection, entry->formatName.c_str())
                       : nullptr;
  if (vtq == nullptr || failed(ex)) {
    _zoxqm_derror("Failed to publish VTQ message.");
    return;
  }
  std::string inboxField;
  bool ok = _zoxqmVTQP_ConvertFields(record.message, vtq, entry, &inboxField, ex) == ZOXQM_OK;
  // The subject's tokens into their fields; a position past the last
  // token leaves the field unset, which a discarding entry does not send.
  for (size_t i = 0; ok && i < entry->parseSubject.size(); ++i) {
    const ParseToken& t = entry->parseSubject[i];
    // Positions count from 1: in ORDERS.NEW position 2 is NEW.
    const char* token = _zoxqmSubject_FindToken(record.subject, t.position);
    if (token == nullptr) {
      if (entry->discardMessages != 0) ok = false;
      continue;
    }
    // A refused token drops the message whatever discardMessages says, unlike a token that is
    // absent.
    ok = zoxMessage_SetString(ex, vtq, t.fieldName.c_str(), token) && !failed(ex);
  }
  if (!ok) {
    _zoxqm_derror("Failed to publish VTQ message.");
    zoxEx_Clear(ex);
    zoxMessage_Destroy(ex, vtq);
    return;
  }
  const char* reply = nullptr;
  const bool hasReply = zoxqmMsg_GetReplySubject(record.message, &reply) == ZOXQM_OK &&
                        reply != nullptr && reply[0] != '\0';
  // The same VTQ message goes out on each endpoint in turn. A failure on one is logged and the
  // loop goes on to the next.
  for (EndpointRec* e : it->second->endpoints) {
    if (e->publisher == nullptr) {
      _zoxqm_derror("Failed to publish VTQ message: No VTQ publisher for service %hu.",
                    ntohs(record.port));
      continue;
    }
    // A reply subject travels as a VTQ inbox: the inbox subscriber of
    // that subject on this endpoint.
    if (!inboxField.empty() && hasReply) {
      zoxInbox inbox = nullptr;
      // The configured reply field has priority over the inbox field found in the format, but it
      // is used only when the format has an inbox field at all.
      const std::string& field = entry->replyFieldName.empty() ? inboxField : entry->replyFieldName;
      // Leaves the check below to judge this endpoint's inbox alone. If it fails, the message is
      // still sent.
      zoxEx_Clear(ex);
      if (_zoxqmVTQR_GetInboxSubscriber(record.port, reply, e->endpointName, &inbox, ex) !=
              ZOXQM_OK ||
          !zoxMessage_SetInbox(ex, vtq, field.c_str(), inbox) || failed(ex))
        _zoxqm_derror("Failed to adapt a Velmoranza inbox to a VTQ inbox.");
    } else if (!inboxField.empty() && !entry->replyFieldName.empty()) {
      _zoxqm_derror("Velmoranza message does not match VTQ format.");
    }
    // An inbox error left here would make a successful send look failed.
    zoxEx_Clear(ex);
    if (!zoxPublisher_Send(ex, e->publisher, vtq) || failed(ex)) {
      _zoxqm_derror("Failed to publish VTQ message: %s", zoxEx_GetSummaryString(ex));
      zoxEx_Clear(ex);
    }
  }
  zoxMessage_Destroy(ex, vtq);
}

// Finds the way back from the reply subject: it leads to the kit, which gives the reply format,
// the endpoint the request came on and the inbox to answer. Only that endpoint's publisher is
// used, where _zoxqmVTQP_Publish goes through the whole service.
void _zoxqmVTQP_PublishToInbox(AdapterConfig* config, const PublishRec& record, zoxEx ex) {
  // Only replies to VTQ requests ("_INBOX.F.<x>") have somewhere to go.
  const char* first = _zoxqmSubject_FindToken(record.subject, 1);
  const char* second = _zoxqmSubject_FindToken(record.subject, 2);
  char subject[512] = "";
  // Held to the end of the function, so the record stays alive for the endpoint reference and the
  // inbox used below even if the cache lets it go.
  std::shared_ptr<InboxKit> kit;
  if (first != nullptr && second != nullptr && strcmp(first, "_INBOX") == 0 &&
      strcmp(second, "F") == 0 &&
      _zoxqmSubject_ToString(subject, sizeof subject, record.subject) != nullptr)
    kit = _zoxqmVTQR_FindKit(subject);
  const VTQRec* rec = kit != nullptr ? _zoxqmVTQR_KitRecord(*kit) : nullptr;
  zoxMessage vtq =
      rec != nullptr && !rec->expectReplyFormatName.empty()
          ? zoxMessage_Create(ex, config->realmConnection, rec->expectReplyFormatName.c_str())
          : nullptr;
  if (vtq == nullptr || failed(ex)) {
    _zoxqm_derror("Failed to publish VTQ reply message.");
    zoxEx_Clear(ex);
    return;
  }
  std::string inboxField;
  // With no entry nothing is discarded for a missing field; the reply goes out with what could be
  // converted.
  bool ok = _zoxqmVTQP_ConvertFields(record.message, vtq, nullptr, &inboxField, ex) == ZOXQM_OK;
  const std::string& endpoint = _zoxqmVTQR_KitEndpoint(*kit);
  EndpointRec* e = nullptr;
  if (auto it = config->services.find(record.port); ok && it != config->services.end())
    for (EndpointRec* candidate : it->second->endpoints)
      if (candidate->endpointName == endpoint) e = candidate;
  if (ok && (e == nullptr || e->publisher == nullptr)) {
    _zoxqm_derror("Failed to publish VTQ reply message: No VTQ publisher for service %hu.",
                  ntohs(record.port));
    zoxMessage_Destroy(ex, vtq);
    return;
  }
  // A reply that is itself a request carries the inbox of its own reply
  // subject.
  if (ok && !inboxField.empty()) {
    const char* reply = nullptr;
    zoxInbox inbox = nullptr;
    // Stricter than _zoxqmVTQP_Publish: when the format has an inbox field and no inbox can be
    // set, the reply is dropped, not sent without it.
    ok = zoxqmMsg_GetReplySubject(record.message, &reply) == ZOXQM_OK && reply != nullptr &&
         reply[0] != '\0' &&
         _zoxqmVTQR_GetInboxSubscriber(record.port, reply, endpoint, &inbox, ex) == ZOXQM_OK &&
         zoxMessage_SetInbox(ex, vtq, inboxField.c_str(), inbox) && !failed(ex);
  }
  if (ok)
    ok = zoxPublisher_SendToInbox(ex, e->publisher, _zoxqmVTQR_KitInbox(*kit), vtq) && !failed(ex);
  if (!ok) _zoxqm_derror("Failed to publish VTQ reply message.");
  zoxEx_Clear(ex);
  zoxMessage_Destroy(ex, vtq);
}
