/*
 * Turns router configuration into stored messages and, when they are read back, into live
 * configuration again. The build functions make a message from an instance or a slot, and
 * writeRouterRecord appends it to the store or updates it there, depending on whether the id is
 * still 0. In the other direction replayStoredRecord copies the bytes out and hands them on by
 * record type; each replay checks them through RecordReader and then calls the configuration
 * functions. A replayed id is kept with what the record created, so that a later write can update
 * that record. Local network and neighbour replays look their instance up by name, so the instance
 * has to exist by then. Replay failures are logged, not returned.
 */
#include "qmd/router/router_records.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "qmd/process/daemon_state.h"
#include "qmd/router/border_state.h"
#include "qmd/router/router_config.h"
#include "zoxqm/msg.h"

namespace {

// What the replay reads of one record: a bad field makes the whole record
// fail with ZOXQM_INVALID_FILE.
class RecordReader {
 public:
  // The record's bytes as the store hands them over; the message takes
  // its own copy.
  RecordReader(const void* bytes, zoxqm_u32 size) {
    // Too short for a header means the length word below cannot be trusted to exist. msg stays
    // null, and the failed status keeps the other methods away from it.
    if (bytes == nullptr || size < ZOXQMMSG_HEADER_SIZE) {
      status = ZOXQM_INVALID_FILE;
      return;
    }
    // Its length word may not reach past the record.
    zoxqm_u32 word = 0;
    // Copied out because the bytes need not be aligned for a 32-bit read. The word is in network
    // order: a length of 200 in a 120-byte record fails, while a length below the record's size is
    // accepted.
    memcpy(&word, bytes, 4);
    if (ntohl(word) > size) status = ZOXQM_INVALID_FILE;
    // This call is given no size, so the length check above is what keeps it inside the buffer.
    if (status == ZOXQM_OK) status = zoxqmMsg_CreateFromBytes(&msg, bytes);
  }
  ~RecordReader() {
    // text() hands out field pointers without copying them, so a replay has to keep its reader
    // alive as long as it uses those strings.
    if (msg != nullptr) zoxqmMsg_Destroy(msg);
  }
  // A copy would destroy the same message a second time.
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Every named field must be one of `names` (NULL-terminated list).
  void onlyFields(const char* const* names) {
    zoxqm_u32 count = 0;
    if (status != ZOXQM_OK || zoxqmMsg_GetNumFields(msg, &count) != ZOXQM_OK) return;
    for (zoxqm_u32 i = 0; i < count && status == ZOXQM_OK; ++i) {
      zoxqmMsgField f;
      if (zoxqmMsg_GetFieldByIndex(msg, &f, i) != ZOXQM_OK) {
        status = ZOXQM_INVALID_FILE;
        break;
      }
      // Unnamed fields pass; only names are held against the list.
      if (f.name == nullptr) continue;
      bool known = false;
      for (const char* const* n = names; *n != nullptr && !known; ++n)
        known = strcmp(*n, f.name) == 0;
      if (!known) status = ZOXQM_INVALID_FILE;
    }
  }

  // The field of that name and type; false when absent (a wrong type or
  // a required field missing fails the record).
  bool field(const char* name, zoxqm_u8 type, bool required, zoxqmMsgField* out) {
    // The first failure sticks: later reads return false without touching the message. A replay
    // can therefore read all its fields in a row and look at status once at the end.
    if (status != ZOXQM_OK) return false;
    if (zoxqmMsg_GetFieldEx(msg, name, out, 0) != ZOXQM_OK) {
      if (required) status = ZOXQM_INVALID_FILE;
      return false;
    }
    // A wrong type fails the record even for an optional field, so it is not mistaken for an
    // absent one.
    if (out->type != type) {
      status = ZOXQM_INVALID_FILE;
      return false;
    }
    return true;
  }
  const char* text(const char* name, bool required) {
    zoxqmMsgField f;
    if (!field(name, ZOXQMMSG_TYPE_STRING, required, &f)) return nullptr;
    // Callers use the result as a C string, so the terminator has to lie within the field's size.
    // Three bytes "lan" without a zero fail, four bytes with it pass. An empty string of one zero
    // byte passes too, even where the field is required.
    if (f.size == 0 || f.data.str == nullptr || memchr(f.data.str, '\0', f.size) == nullptr) {
      status = ZOXQM_INVALID_FILE;
      return nullptr;
    }
    return f.data.str;
  }
  zoxqm_u32 u32(const char* name, zoxqm_u32 fallback, bool* present = nullptr) {
    zoxqmMsgField f;
    const bool here = field(name, ZOXQMMSG_TYPE_U32, false, &f);
    // Tells a stored value equal to the fallback from a missing field.
    if (present != nullptr) *present = here;
    return here ? f.data.u32 : fallback;
  }
  zoxqm_u16 port(const char* name, bool required, bool* present = nullptr) {
    zoxqmMsgField f;
    const bool here = field(name, ZOXQMMSG_TYPE_IPPORT16, required, &f);
    if (present != nullptr) *present = here;
    // Ports are stored in network order and returned in host order. An absent port also gives 0,
    // so a caller that must tell the two apart needs `present`.
    return here ? ntohs(f.data.ipport16) : 0;
  }
  bool flag(const char* name) {
    zoxqmMsgField f;
    // Absent reads as false, but a field of another type still fails the record.
    return field(name, ZOXQMMSG_TYPE_BOOL, false, &f) && f.data.boolean != ZOXQM_FALSE;
  }

  zoxqm_status status = ZOXQM_OK;
  zoxqmMsg msg = nullptr;
};

void failRecord(zoxqm_status s) {
  _zoxqm_derror("Failure processing configuration record: %s. Ignoring record.",
                zoxqmStatus_GetText(s));
}

// The record's id kept in its instance / slot, found again under the lock.
template <typename Fn>
bool withInstance(const char* name, Fn fn) {
  RouterInstance* instance = nullptr;
  // The instance is held for the whole of fn. A false result means either that no instance has
  // this name or that fn itself returned false.
  if (!rmanAcquireInstance(&instance, 0, name, __FILE__, __LINE__)) return false;
  const bool done = fn(instance);
  releaseInstance(__FILE__, __LINE__);
  return done;
}

}  // namespace

bool routerStoreOpen() {
  RouterManager* m = routerManager();
  return m != nullptr && m->store != nullptr;
}

zoxqm_status writeRouterRecord(zoxqmMsg record, zoxqm_u32 type, zoxqm_u64* id) {
  RouterManager* m = routerManager();
  // Without a store this succeeds and leaves *id as it was, so configuration works the same when
  // nothing is kept.
  if (m == nullptr || m->store == nullptr) return ZOXQM_OK;
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_status s = zoxqmMsg_GetByteSize(record, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(record, &bytes);
  if (s != ZOXQM_OK) return s;
  // Every writer of the daemon's store holds the daemon mutex.
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  // An id of 0 means not stored yet: append fills it in, and the next write with the same variable
  // goes to update. The type is given only on append.
  if (*id != 0) return m->storeOps.update(m->store, *id, bytes, size);
  return m->storeOps.append(m->store, id, bytes, size, type);
}

void deleteRouterRecord(zoxqm_u64 id) {
  RouterManager* m = routerManager();
  // The id comes by value and is not cleared here. A caller that keeps it must zero its own copy,
  // or its next write would try to update the removed record.
  if (id == 0 || m == nullptr || m->store == nullptr) return;
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  (void)m->storeOps.remove(m->store, id);
}

zoxqm_status buildRouterRecord(const RouterInstance* instance, const AcceptAny& acceptAny,
                               zoxqm_u32 limitKb, zoxqmMsg* out) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  // From here each step runs only while s is OK, so the first failure is the one returned.
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "inst", instance->name.c_str(), 0);
  RouterManager* manager = routerManager();
  if (s == ZOXQM_OK && manager != nullptr && manager->borderRouting)
    s = zoxqmMsg_AddU32Ex(m, "blvl", 1, 0);
  // Written even while accept-any is off; the replay uses it only together with "lprt".
  if (s == ZOXQM_OK && !acceptAny.localInterface.empty())
    s = zoxqmMsg_AddStringEx(m, "ladr", acceptAny.localInterface.c_str(), 0);
  // The presence of this field is what makes the replay turn accept-any on, so a port of 0 is left
  // out rather than written.
  if (s == ZOXQM_OK && acceptAny.enabled && acceptAny.port != 0)
    s = zoxqmMsg_AddIPPort16Ex(m, "lprt", htons(acceptAny.port), 0);
  // A cost left out here comes back as 1, the fallback in replayRouterRecord.
  if (s == ZOXQM_OK && acceptAny.enabled && acceptAny.cost != 0)
    s = zoxqmMsg_AddU32Ex(m, "cost", acceptAny.cost, 0);
  if (s == ZOXQM_OK && acceptAny.enabled && acceptAny.compression)
    s = zoxqmMsg_AddU32Ex(m, "compr", 1, 0);
  if (s == ZOXQM_OK && limitKb != 0) s = zoxqmMsg_AddU32Ex(m, "lim", limitKb, 0);
  // A half-built message is destroyed here, so on failure *out is null and the caller has nothing
  // to free.
  if (s != ZOXQM_OK && m != nullptr) {
    zoxqmMsg_Destroy(m);
    m = nullptr;
  }
  *out = m;
  return s;
}

zoxqm_status buildLocalNetworkRecord(const char* router, const PeerSlot& slot, zoxqmMsg* out) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  for (const std::string& subject : slot.imports) {
    // Each import must be followed directly by its weight, because the replay pairs them by
    // position: "isubj" A, "iw8" 20, "isubj" B, "iw8" 5. A field put between the two would cost A
    // its weight.
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringAsSubjectEx(m, "isubj", subject.c_str(), 0);
    auto w = slot.importWeights.find(subject);
    // The default is written out too, so a stored import keeps its weight even if the default
    // constant changes.
    const zoxqm_u32 weight = w != slot.importWeights.end() ? w->second : kDefaultImportWeight;
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "iw8", weight, 0);
  }
  for (const std::string& subject : slot.exports)
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringAsSubjectEx(m, "esubj", subject.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "inst", router, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "lan", slot.lanName.c_str(), 0);
  if (s == ZOXQM_OK && !slot.service.empty())
    s = zoxqmMsg_AddStringEx(m, "serv", slot.service.c_str(), 0);
  if (s == ZOXQM_OK && !slot.network.empty())
    s = zoxqmMsg_AddStringEx(m, "net", slot.network.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "cost", slot.cost, 0);
  if (s != ZOXQM_OK && m != nullptr) {
    zoxqmMsg_Destroy(m);
    m = nullptr;
  }
  *out = m;
  return s;
}

static void replayRouterRecord(const void* bytes, zoxqm_u32 size, zoxqm_u64 id) {
  static const char* const kFields[] = {"inst", "blvl",  "ladr", "lprt",
                                        "cost", "compr", "lim",  nullptr};
  RecordReader r(bytes, size);
  r.onlyFields(kFields);
  const char* name = r.text("inst", true);
  const zoxqm_u32 level = r.u32("blvl", 0);
  bool hasLimit = false, hasPort = false;
  const zoxqm_u32 limit = r.u32("lim", 0, &hasLimit);
  const char* ladr = r.text("ladr", false);
  const zoxqm_u16 lprt = r.port("lprt", false, &hasPort);
  const zoxqm_u32 cost = r.u32("cost", 1);
  const zoxqm_u32 compr = r.u32("compr", 0);
  // A missing port means accept-any is off; a port that is present but 0 is an invalid record.
  if (r.status == ZOXQM_OK && hasPort && lprt == 0) r.status = ZOXQM_INVALID_FILE;
  zoxqm_status s = r.status;
  if (s == ZOXQM_OK) s = addRouter(name, level, nullptr, 0);
  if (s == ZOXQM_OK && hasLimit) {
    // The limit setter takes text, so a stored 2048 is passed as "2048".
    const std::string text = std::to_string(limit);
    s = setNeighborBufferLimit(name, text.c_str(), nullptr, 0);
    // The instance goes again if its limit is refused, so the record counts as a whole or not at
    // all.
    if (s != ZOXQM_OK) (void)removeRouter(name);
  }
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failure processing instance configuration record: %s. Ignoring record.",
                  zoxqmStatus_GetText(s));
    return;
  }
  // Done before accept-any is tried, so the instance stays tied to its record even when the port
  // cannot be opened.
  withInstance(name, [&](RouterInstance* instance) {
    instance->recordId = id;
    return true;
  });
  if (hasPort) {
    // A port taken for a moment at start must not cost the instance its
    // neighbours and local networks: accept-any stays off for this run, and
    // the record, unchanged, is tried again at the next start.
    const zoxqm_status a = enableAcceptAny(name, ladr, lprt, cost, compr != 0, nullptr, 0);
    if (a != ZOXQM_OK)
      _zoxqm_derror("Could not enable any neighbor for instance '%s' from its record: %s.", name,
                    zoxqmStatus_GetText(a));
  }
}

static void replayLocalNetworkRecord(const void* bytes, zoxqm_u32 size, zoxqm_u64 id) {
  // The subjects first: a record holds many of them.
  static const char* const kFields[] = {"isubj", "iw8", "esubj", "inst", "lan",
                                        "serv",  "net", "cost",  nullptr};
  RecordReader r(bytes, size);
  r.onlyFields(kFields);
  const char* router = r.text("inst", true);
  const char* lan = r.text("lan", true);
  const char* service = r.text("serv", false);
  const char* network = r.text("net", false);
  const zoxqm_u32 cost = r.u32("cost", 1);
  zoxqm_status s = r.status;
  if (s == ZOXQM_OK)
    s = addLocalNetwork(router, lan, service, network, false, cost, false, nullptr, 0);
  // The network already there stays as it is: neither the subjects nor the id of this second
  // record are applied.
  if (s == ZOXQM_ALREADY_EXISTS) {
    _zoxqm_derror(
        "Local network %s is already defined. While the presence of duplicate lan records will "
        "not cause errors during daemon operations, it is symptomatic of past problems during "
        "configuration. Please verify the configuration of %s. Once the configuration has been "
        "verified this warning message can be safely ignored. If you wish to prevent this "
        "warning message from appearing again, please delete the configuration for %s and "
        "restart the daemon.",
        lan, lan, lan);
    return;
  }
  if (s != ZOXQM_OK) {
    failRecord(s);
    return;
  }
  // The subjects in field order, all in one entry.
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router, __FILE__, __LINE__))
    return failRecord(ZOXQM_NOT_FOUND);
  // The entry to the router's instance is left before the interface instance is entered, so the
  // two are never held together here. The second acquire passes the instance itself and no name.
  if (RouterInstance* iface = brLocalNetworkInstance(instance, lan); iface != nullptr) {
    // A border router's local network, in its interface instance.
    releaseInstance(__FILE__, __LINE__);
    instance = iface;
    if (!rmanAcquireInstance(&instance, 0, nullptr, __FILE__, __LINE__))
      return failRecord(ZOXQM_NOT_FOUND);
  }
  const zoxqm_u32 slot = findLocalSlot(instance, lan);
  // Slot 0 stands for not found.
  if (slot != 0) instance->slots[slot].recordId = id;
  zoxqm_u32 count = 0;
  (void)zoxqmMsg_GetNumFields(r.msg, &count);
  // Walked by index, since the same field name occurs once per subject and a lookup by name could
  // not reach them all.
  for (zoxqm_u32 i = 0; i < count && s == ZOXQM_OK; ++i) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldByIndex(r.msg, &f, i) != ZOXQM_OK || f.name == nullptr) continue;
    const bool import = strcmp(f.name, "isubj") == 0;
    // An "iw8" field is passed over here; it is read together with the import before it.
    if (!import && strcmp(f.name, "esubj") != 0) continue;
    char text[512];
    if (f.type != ZOXQMMSG_TYPE_SUBJECT || f.data.buf == nullptr ||
        _zoxqmSubject_ToString(text, static_cast<zoxqm_i32>(sizeof text),
                               static_cast<const zoxqm_u8*>(f.data.buf)) == nullptr) {
      // Errors inside the loop break instead of returning, because the instance must still be
      // released below.
      s = ZOXQM_INVALID_FILE;
      break;
    }
    zoxqm_u32 weight = kDefaultImportWeight;
    zoxqmMsgField next;
    // Looks one field ahead. An import that is the last field, or is followed by anything but
    // "iw8", keeps the default weight.
    if (import && zoxqmMsg_GetFieldByIndex(r.msg, &next, i + 1) == ZOXQM_OK &&
        next.name != nullptr && strcmp(next.name, "iw8") == 0) {
      if (next.type != ZOXQMMSG_TYPE_U32) {
        s = ZOXQM_INVALID_FILE;
        break;
      }
      weight = next.data.u32;
    }
    s = changeLocalSubject(instance, slot, text, import, false, weight);
  }
  releaseInstance(__FILE__, __LINE__);
  if (s != ZOXQM_OK) failRecord(s);
}

static void replayNeighborRecord(const void* bytes, zoxqm_u32 size, zoxqm_u64 id) {
  static const char* const kFields[] = {"inst", "nnam", "anyn", "nadr", "rprt",  "ladr",
                                        "lprt", "cost", "ssl",  "peer", "compr", nullptr};
  RecordReader r(bytes, size);
  r.onlyFields(kFields);
  const char* router = r.text("inst", true);
  const char* name = r.text("nnam", true);
  // Only the value 1 counts. Such a neighbour is added without a name, yet "nnam" is still
  // required, since the slot is looked up by it afterwards.
  const bool anyName = r.u32("anyn", 0) == 1;
  const char* host = r.text("nadr", false);
  const zoxqm_u16 remotePort = r.port("rprt", false);
  const char* localInterface = r.text("ladr", false);
  // The local port is the only port a neighbour record must have; a missing remote port is passed
  // on as 0 and a missing host as null.
  const zoxqm_u16 localPort = r.port("lprt", true);
  const zoxqm_u32 cost = r.u32("cost", 1);
  const bool ssl = r.flag("ssl");
  const char* peer = r.text("peer", false);
  const zoxqm_u32 compr = r.u32("compr", 0);
  zoxqm_status s = r.status;
  if (s == ZOXQM_OK)
    s = addNeighbor(router, anyName ? nullptr : name, host, remotePort, localInterface, localPort,
                    cost, ssl, peer, compr != 0, false, nullptr, 0);
  if (s != ZOXQM_OK) {
    failRecord(s);
    return;
  }
  const bool attached = withInstance(router, [&](RouterInstance* instance) {
    const zoxqm_u32 slot = findNeighborSlot(instance, name);
    // Ties the slot to its record, so that a later write with this id updates it instead of
    // appending another.
    if (slot != 0) instance->slots[slot].recordId = id;
    return slot != 0;
  });
  if (!attached) {
    // The neighbour was just added: not finding it is an internal fault.
    // The record is left attached to nothing.
    const char* text = nullptr;
    (void)zoxqmMsg_ConvertToString(r.msg, &text);
    routerFailure(__FILE__, __LINE__, text != nullptr ? text : "");
  }
}

static void replayBorderPolicyRecord(const void* bytes, zoxqm_u32 size, zoxqm_u64 id) {
  // No list of allowed fields is applied here, so fields with other names are ignored rather than
  // failing the record.
  RecordReader r(bytes, size);
  const char* router = r.text("inst", true);
  const char* subject = r.text("esubj", true);
  const char* from = r.text("nnam", true);
  zoxqm_status s = r.status;
  zoxqm_u32 count = 0;
  if (s == ZOXQM_OK) s = zoxqmMsg_GetNumFields(r.msg, &count);
  for (zoxqm_u32 i = 0; i < count && s == ZOXQM_OK; ++i) {
    zoxqmMsgField f;
    // One record holds one subject and one source neighbour, with a target in each unnamed nested
    // message. Everything else is skipped.
    if (zoxqmMsg_GetFieldByIndex(r.msg, &f, i) != ZOXQM_OK || f.name != nullptr ||
        f.type != ZOXQMMSG_TYPE_MSG)
      continue;
    zoxqmMsgField to;
    zoxqm_u32 local = 0;
    // The target's name is taken by position, as the first field of the nested message, whatever
    // that field is called.
    if (zoxqmMsg_GetFieldByIndex(f.data.msg, &to, 0) != ZOXQM_OK ||
        to.type != ZOXQMMSG_TYPE_STRING || to.data.str == nullptr) {
      s = ZOXQM_INVALID_FILE;
      break;
    }
    (void)zoxqmMsg_GetU32Ex(f.data.msg, "locl", &local, 0);
    // Every target gets the same id, as they share one record: two nested messages make two calls
    // with one id. A missing "locl" leaves local at 0, and the first refused policy ends the loop.
    s = setBorderPolicy(router, from, to.data.str, subject, true, local != 0, id, nullptr, 0);
  }
  if (s != ZOXQM_OK) failRecord(s);
}

void replayRouterRecordBytes(zoxqm_u32 type, const void* bytes, zoxqm_u32 size, zoxqm_u64 id) {
  // A type that matches none of these is ignored without a log line.
  if (type == kRouterRecordType) replayRouterRecord(bytes, size, id);
  if (type == kLocalNetworkRecordType) replayLocalNetworkRecord(bytes, size, id);
  if (type == kNeighborRecordType) replayNeighborRecord(bytes, size, id);
  if (type == kBorderPolicyRecordType) replayBorderPolicyRecord(bytes, size, id);
}

void replayStoredRecord(_zoxqmDr store, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type) {
  // At least one byte, so that data() is a usable pointer for an empty record; RecordReader then
  // refuses it by its size of 0.
  std::vector<unsigned char> bytes(size != 0 ? size : 1);
  zoxqm_status s = ZOXQM_OK;
  {
    // Held only for the copy. The mutex is not recursive, and writeRouterRecord and
    // deleteRouterRecord lock it as well, so a replay that reached them with it held would
    // deadlock.
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    s = _zoxqmDr_Get(store, id, bytes.data(), size);
  }
  if (s != ZOXQM_OK) {
    if (type == kRouterRecordType)
      _zoxqm_derror("Failure processing instance configuration record: %s. Ignoring record.",
                    zoxqmStatus_GetText(s));
    else
      failRecord(s);
    return;
  }
  replayRouterRecordBytes(type, bytes.data(), size, id);
}
