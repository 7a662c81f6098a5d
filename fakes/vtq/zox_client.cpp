// The stand-in VTQ client library: a realm connection over a local socket
// with one reader thread, publishers and subscribers on endpoints, inbox
// subscribers, event queues that hand their callbacks mixed batches, and
// messages typed by the formats that the realm describes at connect.
#include <cjson/cJSON.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "zox.h"
#include "zox_ex.hpp"
#include "zox_standin.h"
#include "zox_wire.hpp"
#include "zoxutil.h"

namespace {

struct FieldDef {
  std::string name;
  int32_t kind;
};
// The order of `fields` matters: a message keeps its values in a vector with the same indexes, and
// field references carry such an index. Once a realm is connected its formats are shared as const,
// so the positions cannot shift under a live message.
struct FormatDef {
  std::string name;
  std::vector<FieldDef> fields;
  // Linear search by name; -1 means that the format has no such field, so callers must test the
  // result before they cast it to an index. With two fields of one name the first is found.
  int indexOf(const char* n) const {
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].name == n) return static_cast<int>(i);
    return -1;
  }
};
// The switches are checked on the client side, when a publisher or a plain endpoint subscriber is
// created, not on each message.
struct EndpointDef {
  bool send = true;
  bool receive = true;
};

void fail(zoxEx ex, int32_t code, const std::string& text) {
  _zoxEx_SetException(ex, code, text.c_str());
}

}  // namespace

// A global type, because zox.h declares it as one, which is why the unnamed namespace is closed
// around it. It stands ahead of FieldValue so that the unique_ptr there has a complete type to
// delete.
struct zoxInboxRec {
  std::string text;
};

namespace {

// One slot per field of the format, with room for every kind; the field's kind in the FormatDef
// tells which member counts. While `set` is false the slot is skipped by encoding and iteration,
// and the other members just hold their defaults.
struct FieldValue {
  bool set = false;
  int64_t l = 0;
  double d = 0;
  std::string s;  // string, inbox text, bytes
  std::vector<int64_t> la;
  std::vector<double> da;
  std::vector<std::string> sa;
  // Filled by zoxMessage_GetArrayByRef from `sa`, since C callers need an array of const char*.
  // The pointers lead into the strings of `sa` and go stale when that vector changes.
  std::vector<const char*> saPointers;
  zoxDateTime dt{};
  // A second form of the text in `s`, kept so that zoxMessage_GetInbox can hand out a handle. Code
  // that sets an inbox field must fill both, as encoding reads only `s`.
  std::unique_ptr<zoxInboxRec> inbox;
};

// These kinds share one representation, the bytes in `FieldValue::s`, so they all go through
// zoxMessage_SetOpaque.
bool isBytesKind(int32_t k) {
  return k == ZOX_FIELD_OPAQUE || k == ZOX_FIELD_KIND7 || k == ZOX_FIELD_KIND8 ||
         k == ZOX_FIELD_KIND11 || k == ZOX_FIELD_KIND2048;
}

}  // namespace

// values[i] belongs to format->fields[i], so `values` must be resized to the field count right
// after construction. The shared pointer keeps the format alive even when the message outlives its
// realm.
struct zoxMessageRec {
  std::shared_ptr<const FormatDef> format;
  std::vector<FieldValue> values;
};
// The format pointer is borrowed from the message being iterated, so a reference must not be used
// once that message is destroyed.
struct zoxFieldRefRec {
  int index = -1;
  const FormatDef* format = nullptr;
};
// Holds the single field reference that it hands out, so each step overwrites the one before. The
// message is borrowed and has to outlive the iterator.
struct zoxMessageIteratorRec {
  zoxMessage message;
  size_t next = 0;
  zoxFieldRefRec ref;
};
struct zoxFormatRec {
  std::shared_ptr<const FormatDef> def;
};
struct zoxPropertiesRec {
  std::map<std::string, std::string> values;
};

namespace {

// Callback and closure are copied when the event is queued, so a dispatch needs no look at the
// subscriber. The event owns its message through a plain pointer: whoever takes an event out of a
// queue must pass the message on or destroy it.
struct Event {
  uint32_t subscriber;
  zoxOnMessages callback;
  void* closure;
  zoxMessage message;
};

// `lock` guards the events and the destroyed flag. Where both locks are held, the realm's lock is
// taken first and this one second; taking them the other way round could deadlock with the reader
// thread.
struct QueueImpl {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Event> events;
  bool destroyed = false;
  zoxRealm realm = nullptr;
};

// Event queues are reached through ids, so a dispatch that comes after the
// destroy finds nothing instead of freed memory.
std::mutex gQueuesLock;
std::map<uintptr_t, std::shared_ptr<QueueImpl>> gQueues;
// Starts at 1 so that a NULL handle, which is id 0, never names a queue. Ids are only counted up,
// so an old handle does not come to mean a newer queue.
uintptr_t gNextQueue = 1;

// Returns a shared pointer, so a queue that is destroyed while a caller still works on it stays in
// memory until that caller is done. gQueuesLock is held for the lookup only.
std::shared_ptr<QueueImpl> findQueue(zoxEventQueue handle) {
  std::lock_guard<std::mutex> hold(gQueuesLock);
  auto it = gQueues.find(reinterpret_cast<uintptr_t>(handle));
  return it == gQueues.end() ? nullptr : it->second;
}

void destroyMessage(zoxMessage m) { delete m; }

}  // namespace

// The handle given to the program is also what the realm's map points to. The inbox is part of
// this record, so its address is valid as long as the subscriber is open.
struct zoxSubscriberRec {
  zoxRealm realm;
  uint32_t id;
  std::string endpoint;
  bool onInbox;
  zoxInboxRec inbox;
  // Under the realm's lock.
  std::shared_ptr<QueueImpl> queue;
  zoxOnMessages callback = nullptr;
  void* closure = nullptr;
};

struct zoxPublisherRec {
  zoxRealm realm;
  std::string endpoint;
};

// `formats` and `endpoints` are filled before the reader thread starts and are not changed
// afterwards, which is why they are read without a lock. Subscribers change at run time and need
// `lock`.
struct zoxRealmRec {
  int fd = -1;
  uint32_t connection = 0;
  std::map<std::string, std::shared_ptr<const FormatDef>> formats;
  std::map<std::string, EndpointDef> endpoints;
  // Separate from `lock`, so a thread blocked in a socket write does not hold up the reader, which
  // needs `lock` for every delivery.
  std::mutex writeLock;
  std::mutex lock;  // subscribers and their queues
  std::map<uint32_t, zoxSubscriber> subscribers;
  uint32_t nextSubscriber = 1;
  std::thread reader;

  // Writes the whole frame under one lock; without it, frames from publishers on different threads
  // could be mixed on the socket.
  bool send(const std::string& frame) {
    std::lock_guard<std::mutex> hold(writeLock);
    return zoxwire::writeAll(fd, frame);
  }
};

namespace {

// Writes the format name, the number of set fields, then name, kind and value of each of them.
// decodeMessage reads the same layout, so the two must be changed together.
void encodeMessage(zoxwire::Writer& w, const zoxMessageRec& m) {
  w.str(m.format->name);
  // The count goes ahead of the fields, so it needs a pass of its own. With three fields of which
  // the first and third are set, it is 2 and the second leaves no trace in the frame.
  uint32_t count = 0;
  for (const FieldValue& v : m.values) count += v.set ? 1 : 0;
  w.u32(count);
  for (size_t i = 0; i < m.values.size(); ++i) {
    const FieldValue& v = m.values[i];
    if (!v.set) continue;
    const FieldDef& f = m.format->fields[i];
    w.str(f.name).u32(static_cast<uint32_t>(f.kind));
    switch (f.kind) {
      case ZOX_FIELD_LONG:
        w.u64(static_cast<uint64_t>(v.l));
        break;
      case ZOX_FIELD_DOUBLE:
        // Copies the double's bytes as they lie in memory, with no conversion of byte order;
        // decoding reads them back the same way.
        w.raw(&v.d, 8);
        break;
      case ZOX_FIELD_DATETIME:
        w.u64(static_cast<uint64_t>(v.dt.seconds)).u64(static_cast<uint64_t>(v.dt.nanoseconds));
        break;
      case ZOX_FIELD_LONG_ARRAY:
        w.u32(static_cast<uint32_t>(v.la.size()));
        for (int64_t e : v.la) w.u64(static_cast<uint64_t>(e));
        break;
      case ZOX_FIELD_DOUBLE_ARRAY:
        w.u32(static_cast<uint32_t>(v.da.size()));
        for (double e : v.da) w.raw(&e, 8);
        break;
      case ZOX_FIELD_STRING_ARRAY:
        w.u32(static_cast<uint32_t>(v.sa.size()));
        for (const std::string& e : v.sa) w.str(e);
        break;
      default:  // string, inbox, the byte kinds
        w.str(v.s);
    }
  }
}

// Rebuilds a message from a delivered frame and gives it to the caller, or returns nullptr if the
// data is cut short or does not fit the realm's formats. It runs on the reader thread, which has
// no exception object to fill, so a bad message is simply dropped.
zoxMessage decodeMessage(zoxRealm realm, zoxwire::Reader& r) {
  std::string formatName;
  uint32_t count = 0;
  if (!r.str(&formatName) || !r.u32(&count)) return nullptr;
  auto it = realm->formats.find(formatName);
  if (it == realm->formats.end()) return nullptr;
  // The unique_ptr frees the half-built message on each early return below.
  std::unique_ptr<zoxMessageRec> m(new zoxMessageRec{it->second, {}});
  m->values.resize(it->second->fields.size());
  for (uint32_t k = 0; k < count; ++k) {
    std::string name;
    uint32_t kind = 0;
    if (!r.str(&name) || !r.u32(&kind)) return nullptr;
    const int i = m->format->indexOf(name.c_str());
    // The kind decides how the following bytes are read, so one that differs from the local format
    // ends the decoding instead of filling the wrong member.
    if (i < 0 || m->format->fields[static_cast<size_t>(i)].kind != static_cast<int32_t>(kind))
      return nullptr;
    FieldValue& v = m->values[static_cast<size_t>(i)];
    v.set = true;
    uint64_t a = 0, b = 0;
    uint32_t n = 0;
    switch (static_cast<int32_t>(kind)) {
      case ZOX_FIELD_LONG:
        if (!r.u64(&a)) return nullptr;
        v.l = static_cast<int64_t>(a);
        break;
      case ZOX_FIELD_DOUBLE:
        if (!r.raw(&v.d, 8)) return nullptr;
        break;
      case ZOX_FIELD_DATETIME:
        if (!r.u64(&a) || !r.u64(&b)) return nullptr;
        v.dt = {static_cast<int64_t>(a), static_cast<int64_t>(b)};
        break;
      case ZOX_FIELD_LONG_ARRAY:
        // Checks the count against the bytes left before anything is read: with 24 bytes left, at
        // most 3 elements of 8 bytes can follow, so a count of 4 is refused. This keeps a corrupt
        // count from driving a huge loop.
        if (!r.u32(&n) || n > r.rest().size() / 8) return nullptr;
        for (uint32_t e = 0; e < n && r.u64(&a); ++e) v.la.push_back(static_cast<int64_t>(a));
        break;
      case ZOX_FIELD_DOUBLE_ARRAY:
        if (!r.u32(&n) || n > r.rest().size() / 8) return nullptr;
        for (uint32_t e = 0; e < n; ++e) {
          double d = 0;
          if (!r.raw(&d, 8)) return nullptr;
          v.da.push_back(d);
        }
        break;
      case ZOX_FIELD_STRING_ARRAY:
        // Strings vary in length, so the bound only counts four bytes for each; the reads in the
        // loop still have to succeed one by one.
        if (!r.u32(&n) || n > r.rest().size() / 4) return nullptr;
        for (uint32_t e = 0; e < n; ++e) {
          std::string s;
          if (!r.str(&s)) return nullptr;
          v.sa.push_back(std::move(s));
        }
        break;
      case ZOX_FIELD_INBOX:
        if (!r.str(&v.s)) return nullptr;
        // Builds the handle form beside the text, so a received inbox can be read with
        // zoxMessage_GetInbox and replied to.
        v.inbox.reset(new zoxInboxRec{v.s});
        break;
      default:
        if (!r.str(&v.s)) return nullptr;
    }
  }
  return r.ok() ? m.release() : nullptr;
}

// The only reader of the socket after the handshake. It moves each 'D' frame, a subscriber id
// followed by a message, into the queue of that subscriber, and ends when readFrame fails, for
// instance after the shutdown in zoxRealm_Close.
void readerLoop(zoxRealm realm) {
  pthread_setname_np(pthread_self(), "zoxRealmReader");
  char op = 0;
  std::string body;
  while (zoxwire::readFrame(realm->fd, &op, &body)) {
    if (op != 'D') continue;
    zoxwire::Reader r(body);
    uint32_t id = 0;
    if (!r.u32(&id)) continue;
    zoxMessage m = decodeMessage(realm, r);
    if (m == nullptr) continue;
    // Held until the event is queued, so the subscriber cannot be closed or taken off its queue
    // between the lookup and the push. Decoding is done before, outside the lock.
    std::lock_guard<std::mutex> hold(realm->lock);
    auto it = realm->subscribers.find(id);
    // A subscriber that has been closed, or is not on an event queue yet, gets nothing: the
    // message is dropped, not kept for later.
    if (it == realm->subscribers.end() || it->second->queue == nullptr) {
      destroyMessage(m);
      continue;
    }
    zoxSubscriber s = it->second;
    {
      std::lock_guard<std::mutex> q(s->queue->lock);
      s->queue->events.push_back(Event{id, s->callback, s->closure, m});
    }
    s->queue->wake.notify_one();
  }
}

// Drops the events of subscriber `id` still waiting in the queue.
void purgeEvents(QueueImpl& q, uint32_t id) {
  // The callers hold the realm's lock and have already unlinked the subscriber or are about to, so
  // the reader cannot add another event for it during the purge. Events that a dispatch has
  // already taken out are not in the queue and are not affected.
  std::lock_guard<std::mutex> hold(q.lock);
  for (auto it = q.events.begin(); it != q.events.end();) {
    if (it->subscriber == id) {
      destroyMessage(it->message);
      // erase returns the iterator after the removed element, so the loop moves on by itself here
      // and must not increment as well.
      it = q.events.erase(it);
    } else {
      ++it;
    }
  }
}

// Fills the realm's formats and endpoints from the JSON text of the server's welcome. Entries
// without a usable name, or fields without a numeric kind, are skipped; only text that is not JSON
// at all makes it fail.
bool parseDescription(zoxRealm realm, const std::string& text) {
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) return false;
  const cJSON* f = nullptr;
  // A missing "formats" or "endpoints" member gives a null array, over which the cJSON loop runs
  // zero times.
  cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(root, "formats")) {
    auto def = std::make_shared<FormatDef>();
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(f, "name");
    if (!cJSON_IsString(name)) continue;
    def->name = name->valuestring;
    const cJSON* field = nullptr;
    cJSON_ArrayForEach(field, cJSON_GetObjectItemCaseSensitive(f, "fields")) {
      const cJSON* n = cJSON_GetObjectItemCaseSensitive(field, "name");
      const cJSON* k = cJSON_GetObjectItemCaseSensitive(field, "kind");
      if (cJSON_IsString(n) && cJSON_IsNumber(k))
        def->fields.push_back({n->valuestring, static_cast<int32_t>(k->valuedouble)});
    }
    // A format name that comes twice keeps its last definition.
    realm->formats[def->name] = def;
  }
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(root, "endpoints")) {
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(e, "name");
    if (!cJSON_IsString(name)) continue;
    EndpointDef d;
    // Only an explicit false turns a switch off. A missing member gives a null item, which
    // cJSON_IsFalse reports as not false, so the endpoint stays enabled.
    d.send = !cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(e, "send"));
    d.receive = !cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(e, "receive"));
    realm->endpoints[name->valuestring] = d;
  }
  cJSON_Delete(root);
  return true;
}

// Connects to one URL; nullptr with the exception set.
zoxRealm connectTo(zoxEx ex, const std::string& url, const char* application,
                   const std::string& user, const std::string& password) {
  static const std::string kScheme = "vtq+unix://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    fail(ex, ZOX_ERR_ARGUMENT, "Invalid realm URL");
    return nullptr;
  }
  const std::string path = url.substr(kScheme.size());
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The order of these tests matters: the copy into sun_path, behind the comma operator, runs only
  // once the length is known to fit. The path must be strictly shorter than the array so that the
  // zeroed structure still ends it with a null byte.
  if (path.empty() || path.size() >= sizeof a.sun_path || fd < 0 ||
      (memcpy(a.sun_path, path.data(), path.size()),
       connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    if (fd >= 0) close(fd);
    fail(ex, ZOX_ERR_CONNECT, "Realm server not found");
    return nullptr;
  }
  // The handshake is one exchange: 'H' with user, password and application name goes out, and one
  // frame comes back. It is read here directly, as the reader thread does not run yet.
  zoxwire::Writer hello('H');
  hello.str(user).str(password).str(application);
  char op = 0;
  std::string body;
  if (!zoxwire::writeAll(fd, hello.frame()) || !zoxwire::readFrame(fd, &op, &body)) {
    close(fd);
    fail(ex, ZOX_ERR_CONNECT, "Realm server not found");
    return nullptr;
  }
  zoxwire::Reader r(body);
  // Anything but 'W' is a refusal whose body may hold the reason. It is reported as a security
  // error, not a connect error, so zoxRealm_Connect does not go on to the secondary URL.
  if (op != 'W') {
    std::string reason;
    (void)r.str(&reason);
    close(fd);
    fail(ex, ZOX_ERR_SECURITY, reason.empty() ? "Connection refused" : reason);
    return nullptr;
  }
  std::unique_ptr<zoxRealmRec> realm(new zoxRealmRec);
  realm->fd = fd;
  std::string description;
  // 'W' carries the connection number, later used in inbox texts, and then the JSON description.
  if (!r.u32(&realm->connection) || !r.str(&description) ||
      !parseDescription(realm.get(), description)) {
    close(fd);
    realm->fd = -1;
    fail(ex, ZOX_ERR_IO, "Invalid realm description");
    return nullptr;
  }
  zoxRealm raw = realm.get();
  // Started last, when formats and endpoints are complete, because the loop reads them without a
  // lock. It also means that the failure paths above destroy a realm without a running thread;
  // destroying a joinable std::thread would end the process.
  realm->reader = std::thread(readerLoop, raw);
  return realm.release();
}

// Passes `ok` through, so callers can test their arguments and set the exception in one
// expression.
bool need(zoxEx ex, bool ok) {
  if (!ok) fail(ex, ZOX_ERR_ARGUMENT, "Invalid argument");
  return ok;
}

// The field named `name` of the message, checked against `kind`.
FieldValue* fieldOf(zoxEx ex, zoxMessage m, const char* name, int32_t kind,
                    bool (*accepts)(int32_t)) {
  // The lookup works whether or not the field has been set; getters have to test `set` themselves,
  // while setters use the slot as it is.
  if (!need(ex, m != nullptr && name != nullptr)) return nullptr;
  const int i = m->format->indexOf(name);
  if (i < 0) {
    fail(ex, ZOX_ERR_NOT_FOUND,
         std::string("Field '") + name + "' not in format '" + m->format->name + "'");
    return nullptr;
  }
  const int32_t k = m->format->fields[static_cast<size_t>(i)].kind;
  // With `accepts` given, `kind` is ignored; that lets zoxMessage_SetOpaque take several kinds
  // through one call.
  if (accepts != nullptr ? !accepts(k) : k != kind) {
    fail(ex, ZOX_ERR_ARGUMENT, std::string("Field '") + name + "' has another type");
    return nullptr;
  }
  return &m->values[static_cast<size_t>(i)];
}

// Common entry of the ByRef getters. It checks the index against this message and requires the
// field to be set, but does not compare kinds: zoxMessage_GetLongByRef on a string field, for
// example, returns the default 0 with no exception.
FieldValue* fieldByRef(zoxEx ex, zoxMessage m, zoxFieldRef ref) {
  if (!need(ex, m != nullptr && ref != nullptr && ref->index >= 0 &&
                    static_cast<size_t>(ref->index) < m->values.size()))
    return nullptr;
  FieldValue* v = &m->values[static_cast<size_t>(ref->index)];
  if (!v->set) {
    fail(ex, ZOX_ERR_NOT_FOUND, "Field not set");
    return nullptr;
  }
  return v;
}
// Does no checks of its own; call it only after fieldByRef has accepted the same message and
// reference.
int32_t kindByRef(zoxMessage m, zoxFieldRef ref) {
  return m->format->fields[static_cast<size_t>(ref->index)].kind;
}

std::mutex gPrefixLock;
std::string gInboxPrefix;  // under gPrefixLock
size_t gInboxLength = 0;   // under gPrefixLock
std::string gNextInbox;    // under gPrefixLock: the next inbox's whole text

// An inbox's text: "<connection>:<subscriber>" behind the prefix a test
// set, the prefix repeated or cut to make the whole text `gInboxLength`
// characters long when that was asked for.
std::string inboxText(uint32_t connection, uint32_t subscriber) {
  // Connection 3 and subscriber 12 give the id "3:12". With prefix "ab" and a length of 7, three
  // characters are left for the prefix: it is repeated to "abab", cut to "aba", and the text
  // becomes "aba3:12".
  const std::string id = std::to_string(connection) + ":" + std::to_string(subscriber);
  std::lock_guard<std::mutex> hold(gPrefixLock);
  // A text set for the next inbox wins over prefix and length and is used as it stands, without
  // the id.
  if (!gNextInbox.empty()) return std::move(gNextInbox);
  // Without a prefix there is nothing to repeat and the loop below would never end. A length of 0,
  // or one that the id alone fills, means that no fixed length is made and the prefix goes in
  // front once.
  if (gInboxPrefix.empty() || gInboxLength <= id.size()) return gInboxPrefix + id;
  std::string text;
  while (text.size() < gInboxLength - id.size()) text += gInboxPrefix;
  text.resize(gInboxLength - id.size());
  return text + id;
}

// Creates both sorts of subscriber: checks the endpoint, registers the record locally, then
// announces it to the server. The new subscriber receives nothing until it is added to an event
// queue.
zoxSubscriber makeSubscriber(zoxEx ex, zoxRealm realm, const char* endpoint, bool onInbox) {
  if (!need(ex, realm != nullptr && endpoint != nullptr)) return nullptr;
  auto it = realm->endpoints.find(endpoint);
  if (it == realm->endpoints.end()) {
    fail(ex, ZOX_ERR_NOT_FOUND, std::string("Endpoint '") + endpoint + "' not defined");
    return nullptr;
  }
  // The receive switch is not asked for an inbox subscriber; for it the endpoint only has to
  // exist.
  if (!onInbox && !it->second.receive) {
    fail(ex, ZOX_ERR_SECURITY, std::string("Receiving not enabled on endpoint '") + endpoint + "'");
    return nullptr;
  }
  zoxSubscriber s = new zoxSubscriberRec{realm, 0, endpoint, onInbox, {}, nullptr};
  {
    std::lock_guard<std::mutex> hold(realm->lock);
    s->id = realm->nextSubscriber++;
    // Registered before the request goes out, so the reader already knows the id when the server
    // starts to deliver for it.
    realm->subscribers[s->id] = s;
  }
  // The text contains the id, so it can only be made after the id has been assigned.
  if (onInbox) s->inbox.text = inboxText(realm->connection, s->id);
  {
    // The realm keeps count of inbox subscribers too ('B'), so tests can
    // see that a program closed them, and finds them by their text.
    zoxwire::Writer w(onInbox ? 'B' : 'S');
    w.u32(s->id);
    w.str(onInbox ? s->inbox.text : s->endpoint);
    if (!realm->send(w.frame())) {
      std::lock_guard<std::mutex> hold(realm->lock);
      // Takes the registration back before the delete; otherwise the reader or zoxRealm_Close
      // would meet a dangling pointer in the map.
      realm->subscribers.erase(s->id);
      delete s;
      fail(ex, ZOX_ERR_IO, "Realm connection lost");
      return nullptr;
    }
  }
  return s;
}

}  // namespace

extern "C" {

// Applies to inboxes created afterwards, in the whole process; NULL clears the prefix. Existing
// inboxes keep their text.
void zoxStandin_SetInboxPrefix(const char* prefix, size_t length) {
  std::lock_guard<std::mutex> hold(gPrefixLock);
  gInboxPrefix = prefix != nullptr ? prefix : "";
  gInboxLength = length;
}

void zoxStandin_SetNextInboxText(const char* text) {
  std::lock_guard<std::mutex> hold(gPrefixLock);
  gNextInbox = text != nullptr ? text : "";
}

zoxBool zox_Open(zoxEx) { return ZOX_TRUE; }

zoxEx zoxEx_Create(void) { return new (std::nothrow) zoxExRec; }
void zoxEx_Destroy(zoxEx ex) { delete ex; }
int32_t zoxEx_GetErrorCode(zoxEx ex) { return ex != nullptr ? ex->code : ZOX_ERR_ARGUMENT; }
void zoxEx_Clear(zoxEx ex) {
  if (ex == nullptr) return;
  ex->code = 0;
  ex->summary.clear();
}
zoxBool zoxEx_ToString(zoxEx ex, char* buffer, size_t size) {
  if (ex == nullptr || buffer == nullptr || size == 0) return ZOX_FALSE;
  // Code 2 with the summary "Field not set" reads "VTQ exception 2: Field not set". snprintf cuts
  // text that is too long and still terminates it.
  snprintf(buffer, size, "VTQ exception %d: %s", ex->code, ex->summary.c_str());
  return ZOX_TRUE;
}
const char* zoxEx_GetSummaryString(zoxEx ex) { return ex != nullptr ? ex->summary.c_str() : ""; }

zoxProperties zoxProperties_Create(zoxEx ex) {
  zoxProperties p = new (std::nothrow) zoxPropertiesRec;
  if (p == nullptr) fail(ex, ZOX_ERR_MEMORY, "out of memory");
  return p;
}
zoxBool zoxProperties_SetBoolean(zoxEx ex, zoxProperties p, const char* name, zoxBool value) {
  if (!need(ex, p != nullptr && name != nullptr)) return ZOX_FALSE;
  // Booleans are stored as text in the same map as strings, so a later call with the same name
  // replaces the value whichever setter is used.
  p->values[name] = value ? "true" : "false";
  return ZOX_TRUE;
}
zoxBool zoxProperties_SetString(zoxEx ex, zoxProperties p, const char* name, const char* value) {
  if (!need(ex, p != nullptr && name != nullptr && value != nullptr)) return ZOX_FALSE;
  p->values[name] = value;
  return ZOX_TRUE;
}
void zoxProperties_Destroy(zoxEx, zoxProperties p) { delete p; }

zoxRealm zoxRealm_Connect(zoxEx ex, const char* url, const char* applicationName,
                          zoxProperties properties) {
  if (!need(ex, url != nullptr && applicationName != nullptr)) return nullptr;
  std::string secondary, user, password;
  if (properties != nullptr) {
    // A missing property counts as an empty string, so a connect without credentials sends empty
    // ones.
    auto get = [&](const char* k) {
      auto it = properties->values.find(k);
      return it == properties->values.end() ? std::string() : it->second;
    };
    secondary = get("com.zoxco.vtq.client.secondary");
    user = get("com.zoxco.vtq.client.username");
    password = get("com.zoxco.vtq.client.userpassword");
  }
  zoxRealm r = connectTo(ex, url, applicationName, user, password);
  // The secondary URL is tried only when the first server could not be reached. A refusal or a bad
  // description would not be cured by it, and its error stays for the caller.
  if (r == nullptr && !secondary.empty() && ex->code == ZOX_ERR_CONNECT) {
    // Needed because a successful second attempt does not touch the exception, which would
    // otherwise still show the first failure.
    zoxEx_Clear(ex);
    r = connectTo(ex, secondary, applicationName, user, password);
  }
  return r;
}

void zoxRealm_Close(zoxEx, zoxRealm realm) {
  if (realm == nullptr) return;
  // The order matters: shutdown makes the reader's blocked read return, the join waits for it to
  // leave, and only then is the descriptor closed, so the thread cannot read from a number that
  // has been reused.
  shutdown(realm->fd, SHUT_RDWR);
  if (realm->reader.joinable()) realm->reader.join();
  close(realm->fd);
  // Frees subscribers that are still registered, so their handles are dead from here on; no lock
  // is needed as the reader has ended.
  for (auto& [id, s] : realm->subscribers) {
    (void)id;
    delete s;
  }
  delete realm;
}

zoxEventQueue zoxEventQueue_Create(zoxEx ex, zoxRealm realm, zoxProperties) {
  if (!need(ex, realm != nullptr)) return nullptr;
  auto q = std::make_shared<QueueImpl>();
  q->realm = realm;
  std::lock_guard<std::mutex> hold(gQueuesLock);
  const uintptr_t id = gNextQueue++;
  gQueues[id] = q;
  // The handle is the id cast to a pointer and must never be dereferenced; findQueue turns it
  // back.
  return reinterpret_cast<zoxEventQueue>(id);
}

zoxBool zoxEventQueue_AddSubscriber(zoxEx ex, zoxEventQueue queue, zoxSubscriber subscriber,
                                    zoxOnMessages callback, void* closure) {
  std::shared_ptr<QueueImpl> q = findQueue(queue);
  if (!need(ex, q != nullptr && subscriber != nullptr && callback != nullptr)) return ZOX_FALSE;
  std::lock_guard<std::mutex> hold(subscriber->realm->lock);
  // A subscriber sits on one queue at a time. The three members below are set under the realm's
  // lock, so the reader sees either none or all of them.
  if (subscriber->queue != nullptr) {
    fail(ex, ZOX_ERR_STATE, "Subscriber already on an event queue");
    return ZOX_FALSE;
  }
  subscriber->queue = q;
  subscriber->callback = callback;
  subscriber->closure = closure;
  return ZOX_TRUE;
}

zoxBool zoxEventQueue_RemoveSubscriber(zoxEx ex, zoxEventQueue queue, zoxSubscriber subscriber) {
  std::shared_ptr<QueueImpl> q = findQueue(queue);
  if (!need(ex, q != nullptr && subscriber != nullptr)) return ZOX_FALSE;
  std::lock_guard<std::mutex> hold(subscriber->realm->lock);
  if (subscriber->queue != q) {
    fail(ex, ZOX_ERR_STATE, "Subscriber not on this event queue");
    return ZOX_FALSE;
  }
  // Unlinked first and then purged, under the same lock, so no waiting event of this subscriber is
  // left and its closure is not queued again.
  subscriber->queue = nullptr;
  purgeEvents(*q, subscriber->id);
  return ZOX_TRUE;
}

zoxBool zoxEventQueue_Dispatch(zoxEx ex, zoxEventQueue queue, double timeout) {
  std::shared_ptr<QueueImpl> q = findQueue(queue);
  if (q == nullptr) {
    fail(ex, ZOX_ERR_STATE, "Event queue destroyed");
    return ZOX_FALSE;
  }
  std::unique_lock<std::mutex> lock(q->lock);
  // Checked before the first wait as well, so events that arrived earlier are taken at once and
  // spurious wakeups are ignored.
  auto ready = [&] { return q->destroyed || !q->events.empty(); };
  // A timeout of 0 does not wait and just polls.
  if (timeout < 0) {
    q->wake.wait(lock, ready);
  } else if (!q->wake.wait_for(lock, std::chrono::duration<double>(timeout), ready)) {
    return ZOX_TRUE;  // timed out: nothing to do
  }
  if (q->destroyed) {
    fail(ex, ZOX_ERR_STATE, "Event queue destroyed");
    return ZOX_FALSE;
  }
  // One batch: the events in arrival order, whichever subscriber they
  // belong to, as long as they share the callback.
  constexpr size_t kBatch = 64;
  zoxMessage messages[kBatch];
  void* closures[kBatch];
  const zoxOnMessages callback = q->events.front().callback;
  size_t n = 0;
  // A change of callback ends the batch. With waiting events for callbacks A, A, B, A, three
  // dispatches run them as two, one and one, which keeps the arrival order.
  while (n < kBatch && !q->events.empty() && q->events.front().callback == callback) {
    messages[n] = q->events.front().message;
    closures[n] = q->events.front().closure;
    q->events.pop_front();
    ++n;
  }
  // The callback must run without the lock: it may close or remove a subscriber, which locks this
  // queue again and would deadlock. The reader can also go on queuing meanwhile.
  lock.unlock();
  callback(static_cast<int32_t>(n), messages, closures);
  // The messages are the library's and die here, so a callback must neither destroy them nor keep
  // pointers into them; an inbox needed later has to be copied with zoxInbox_Copy.
  for (size_t i = 0; i < n; ++i) destroyMessage(messages[i]);
  return ZOX_TRUE;
}

void zoxEventQueue_Destroy(zoxEx, zoxEventQueue queue) {
  std::shared_ptr<QueueImpl> q;
  {
    std::lock_guard<std::mutex> hold(gQueuesLock);
    auto it = gQueues.find(reinterpret_cast<uintptr_t>(queue));
    if (it == gQueues.end()) return;
    q = it->second;
    // From here new calls no longer find the queue, and a second destroy of the same handle
    // returns early.
    gQueues.erase(it);
  }
  {
    // Subscribers are detached before the events are cleared; a message that the reader queued
    // after the clearing would never be freed. This uses the realm, so the realm must still be
    // open.
    std::lock_guard<std::mutex> hold(q->realm->lock);
    for (auto& [id, s] : q->realm->subscribers) {
      (void)id;
      if (s->queue == q) s->queue = nullptr;
    }
  }
  std::lock_guard<std::mutex> hold(q->lock);
  // Meant for dispatches that had found the queue before it left the map; they wake up, see the
  // flag and fail.
  q->destroyed = true;
  for (Event& e : q->events) destroyMessage(e.message);
  q->events.clear();
  q->wake.notify_all();
}

zoxPublisher zoxPublisher_Create(zoxEx ex, zoxRealm realm, const char* endpoint) {
  if (!need(ex, realm != nullptr && endpoint != nullptr)) return nullptr;
  auto it = realm->endpoints.find(endpoint);
  if (it == realm->endpoints.end()) {
    fail(ex, ZOX_ERR_NOT_FOUND, std::string("Endpoint '") + endpoint + "' not defined");
    return nullptr;
  }
  if (!it->second.send) {
    fail(ex, ZOX_ERR_SECURITY, std::string("Sending not enabled on endpoint '") + endpoint + "'");
    return nullptr;
  }
  // A publisher exists on the client only: nothing is sent to the server here or in
  // zoxPublisher_Close, as each 'P' frame names its endpoint.
  return new (std::nothrow) zoxPublisherRec{realm, endpoint};
}
// The message is encoded into the frame during the call and stays the caller's, who may change,
// resend or destroy it afterwards. Success means that the frame was written, not that a subscriber
// got it.
zoxBool zoxPublisher_Send(zoxEx ex, zoxPublisher publisher, zoxMessage message) {
  if (!need(ex, publisher != nullptr && message != nullptr)) return ZOX_FALSE;
  zoxwire::Writer w('P');
  w.str(publisher->endpoint);
  encodeMessage(w, *message);
  if (!publisher->realm->send(w.frame())) {
    fail(ex, ZOX_ERR_IO, "Realm connection lost");
    return ZOX_FALSE;
  }
  return ZOX_TRUE;
}
zoxBool zoxPublisher_SendToInbox(zoxEx ex, zoxPublisher publisher, zoxInbox inbox,
                                 zoxMessage message) {
  if (!need(ex, publisher != nullptr && inbox != nullptr && message != nullptr)) return ZOX_FALSE;
  zoxwire::Writer w('I');
  // The inbox text alone addresses the receiver; the publisher only supplies the connection.
  w.str(inbox->text);
  encodeMessage(w, *message);
  if (!publisher->realm->send(w.frame())) {
    fail(ex, ZOX_ERR_IO, "Realm connection lost");
    return ZOX_FALSE;
  }
  return ZOX_TRUE;
}
void zoxPublisher_Close(zoxEx, zoxPublisher publisher) { delete publisher; }

zoxSubscriber zoxSubscriber_Create(zoxEx ex, zoxRealm realm, const char* endpoint) {
  return makeSubscriber(ex, realm, endpoint, false);
}
zoxSubscriber zoxSubscriber_CreateOnInbox(zoxEx ex, zoxRealm realm, const char* endpoint) {
  return makeSubscriber(ex, realm, endpoint, true);
}
zoxInbox zoxSubscriber_GetInbox(zoxEx ex, zoxSubscriber subscriber) {
  if (!need(ex, subscriber != nullptr)) return nullptr;
  if (!subscriber->onInbox) {
    fail(ex, ZOX_ERR_STATE, "Not an inbox subscriber");
    return nullptr;
  }
  // Points into the subscriber's own record, so it must not be passed to zoxInbox_Destroy and ends
  // with the subscriber.
  return &subscriber->inbox;
}
void zoxSubscriber_Close(zoxEx, zoxSubscriber subscriber) {
  if (subscriber == nullptr) return;
  zoxRealm realm = subscriber->realm;
  {
    std::lock_guard<std::mutex> hold(realm->lock);
    // Once it is out of the map the reader cannot find the subscriber, so no event follows the
    // purge. The record itself is deleted last, because the 'U' frame still needs the id.
    realm->subscribers.erase(subscriber->id);
    if (subscriber->queue != nullptr) purgeEvents(*subscriber->queue, subscriber->id);
  }
  zoxwire::Writer w('U');
  w.u32(subscriber->id);
  (void)realm->send(w.frame());
  delete subscriber;
}

zoxMessage zoxMessage_Create(zoxEx ex, zoxRealm realm, const char* formatName) {
  if (!need(ex, realm != nullptr && formatName != nullptr)) return nullptr;
  auto it = realm->formats.find(formatName);
  if (it == realm->formats.end()) {
    fail(ex, ZOX_ERR_NOT_FOUND, std::string("Format '") + formatName + "' not defined");
    return nullptr;
  }
  zoxMessage m = new (std::nothrow) zoxMessageRec{it->second, {}};
  if (m == nullptr) {
    fail(ex, ZOX_ERR_MEMORY, "out of memory");
    return nullptr;
  }
  // Gives every field an unset slot; the index checks and the encoding rely on this size.
  m->values.resize(it->second->fields.size());
  return m;
}
void zoxMessage_Destroy(zoxEx, zoxMessage message) { destroyMessage(message); }
zoxFormat zoxMessage_GetFormat(zoxEx ex, zoxMessage message) {
  if (!need(ex, message != nullptr)) return nullptr;
  // Shares the definition with the message, so the format stays usable after the message is
  // destroyed.
  return new (std::nothrow) zoxFormatRec{message->format};
}
const char* zoxMessage_GetString(zoxEx ex, zoxMessage message, const char* name) {
  FieldValue* v = fieldOf(ex, message, name, ZOX_FIELD_STRING, nullptr);
  if (v == nullptr) return nullptr;
  if (!v->set) {
    fail(ex, ZOX_ERR_NOT_FOUND, std::string("Field '") + name + "' not set");
    return nullptr;
  }
  // Points into the message; setting the field again or destroying the message makes it invalid.
  return v->s.c_str();
}
zoxInbox zoxMessage_GetInbox(zoxEx ex, zoxMessage message, const char* name) {
  FieldValue* v = fieldOf(ex, message, name, ZOX_FIELD_INBOX, nullptr);
  if (v == nullptr) return nullptr;
  if (!v->set || v->inbox == nullptr) {
    fail(ex, ZOX_ERR_NOT_FOUND, std::string("Field '") + name + "' not set");
    return nullptr;
  }
  return v->inbox.get();
}
zoxBool zoxMessage_SetString(zoxEx ex, zoxMessage message, const char* name, const char* value) {
  FieldValue* v = fieldOf(ex, message, name, ZOX_FIELD_STRING, nullptr);
  if (v == nullptr || !need(ex, value != nullptr)) return ZOX_FALSE;
  v->s = value;
  v->set = true;
  return ZOX_TRUE;
}
zoxBool zoxMessage_SetLong(zoxEx ex, zoxMessage message, const char* name, int64_t value) {
  FieldValue* v = fieldOf(ex, message, name, ZOX_FIELD_LONG, nullptr);
  if (v == nullptr) return ZOX_FALSE;
  v->l = value;
  v->set = true;
  return ZOX_TRUE;
}
zoxBool zoxMessage_SetDouble(zoxEx ex, zoxMessage message, const char* name, double value) {
  FieldValue* v = fieldOf(ex, message, name, ZOX_FIELD_DOUBLE, nullptr);
  if (v == nullptr) return ZOX_FALSE;
  v->d = value;
  v->set = true;
  return ZOX_TRUE;
}
zoxBool zoxMessage_SetOpaque(zoxEx ex, zoxMessage message, const char* name, const void* bytes,
                             size_t size) {
  // The kind argument of 0 has no effect here, because isBytesKind decides.
  FieldValue* v = fieldOf(ex, message, name, 0, isBytesKind);
  // A null pointer is allowed for an empty value; the field then counts as set with zero bytes.
  if (v == nullptr || !need(ex, bytes != nullptr || size == 0)) return ZOX_FALSE;
  v->s.assign(static_cast<const char*>(bytes), size);
  v->set = true;
  return ZOX_TRUE;
}
zoxBool zoxMessage_SetDateTime(zoxEx ex, zoxMessage message, const char* name,
                               const zoxDateTime* value) {
  FieldValue* v = fieldOf(ex, message, name, ZOX_FIELD_DATETIME, nullptr);
  if (v == nullptr || !need(ex, value != nullptr)) return ZOX_FALSE;
  v->dt = *value;
  v->set = true;
  return ZOX_TRUE;
}
zoxBool zoxMessage_SetArray(zoxEx ex, zoxMessage message, const char* name, int32_t kind,
                            const void* elements, size_t count) {
  // Callers pass the element kind, while the format stores the array kind: ZOX_FIELD_LONG, 1,
  // looks for a field of ZOX_FIELD_LONG_ARRAY, 2. Every other kind becomes ZOX_FIELD_NONE and is
  // refused.
  const int32_t arrayKind = kind == ZOX_FIELD_LONG     ? ZOX_FIELD_LONG_ARRAY
                            : kind == ZOX_FIELD_DOUBLE ? ZOX_FIELD_DOUBLE_ARRAY
                            : kind == ZOX_FIELD_STRING ? ZOX_FIELD_STRING_ARRAY
                                                       : ZOX_FIELD_NONE;
  if (!need(ex, arrayKind != ZOX_FIELD_NONE && (elements != nullptr || count == 0)))
    return ZOX_FALSE;
  FieldValue* v = fieldOf(ex, message, name, arrayKind, nullptr);
  if (v == nullptr) return ZOX_FALSE;
  if (arrayKind == ZOX_FIELD_LONG_ARRAY) {
    const int64_t* e = static_cast<const int64_t*>(elements);
    v->la.assign(e, e + count);
  } else if (arrayKind == ZOX_FIELD_DOUBLE_ARRAY) {
    const double* e = static_cast<const double*>(elements);
    v->da.assign(e, e + count);
  } else {
    const char* const* e = static_cast<const char* const*>(elements);
    v->sa.clear();
    for (size_t i = 0; i < count; ++i) {
      if (!need(ex, e[i] != nullptr)) return ZOX_FALSE;
      v->sa.emplace_back(e[i]);
    }
  }
  v->set = true;
  return ZOX_TRUE;
}
zoxBool zoxMessage_SetInbox(zoxEx ex, zoxMessage message, const char* name, zoxInbox inbox) {
  FieldValue* v = fieldOf(ex, message, name, ZOX_FIELD_INBOX, nullptr);
  if (v == nullptr || !need(ex, inbox != nullptr)) return ZOX_FALSE;
  v->s = inbox->text;
  // Stores a copy, so the caller keeps its own inbox. The new record is built before reset drops
  // the old one, so even this field's present inbox may be passed in.
  v->inbox.reset(new zoxInboxRec{inbox->text});
  v->set = true;
  return ZOX_TRUE;
}
int32_t zoxMessage_GetFieldTypeByRef(zoxEx ex, zoxMessage message, zoxFieldRef field) {
  return fieldByRef(ex, message, field) != nullptr ? kindByRef(message, field) : ZOX_FIELD_NONE;
}
int64_t zoxMessage_GetLongByRef(zoxEx ex, zoxMessage message, zoxFieldRef field) {
  FieldValue* v = fieldByRef(ex, message, field);
  return v != nullptr ? v->l : 0;
}
double zoxMessage_GetDoubleByRef(zoxEx ex, zoxMessage message, zoxFieldRef field) {
  FieldValue* v = fieldByRef(ex, message, field);
  return v != nullptr ? v->d : 0;
}
const char* zoxMessage_GetStringByRef(zoxEx ex, zoxMessage message, zoxFieldRef field) {
  FieldValue* v = fieldByRef(ex, message, field);
  return v != nullptr ? v->s.c_str() : nullptr;
}
const void* zoxMessage_GetOpaqueByRef(zoxEx ex, zoxMessage message, zoxFieldRef field,
                                      size_t* size) {
  FieldValue* v = fieldByRef(ex, message, field);
  if (v == nullptr || !need(ex, size != nullptr)) return nullptr;
  *size = v->s.size();
  // The bytes may contain zeros, so use the size and not strlen.
  return v->s.data();
}
zoxBool zoxMessage_GetDateTimeByRef(zoxEx ex, zoxMessage message, zoxFieldRef field,
                                    zoxDateTime* value) {
  FieldValue* v = fieldByRef(ex, message, field);
  if (v == nullptr || !need(ex, value != nullptr)) return ZOX_FALSE;
  *value = v->dt;
  return ZOX_TRUE;
}
const void* zoxMessage_GetArrayByRef(zoxEx ex, zoxMessage message, zoxFieldRef field,
                                     size_t* count) {
  FieldValue* v = fieldByRef(ex, message, field);
  if (v == nullptr || !need(ex, count != nullptr)) return nullptr;
  switch (kindByRef(message, field)) {
    case ZOX_FIELD_LONG_ARRAY:
      *count = v->la.size();
      return v->la.data();
    case ZOX_FIELD_DOUBLE_ARRAY:
      *count = v->da.size();
      return v->da.data();
    case ZOX_FIELD_STRING_ARRAY:
      // Rebuilt on every call, so the array from an earlier call on the same field must not be
      // used any more.
      v->saPointers.clear();
      for (const std::string& s : v->sa) v->saPointers.push_back(s.c_str());
      *count = v->saPointers.size();
      return v->saPointers.data();
    default:
      fail(ex, ZOX_ERR_ARGUMENT, "Not an array field");
      return nullptr;
  }
}

zoxMessageIterator zoxMessageIterator_Create(zoxEx ex, zoxMessage message) {
  if (!need(ex, message != nullptr)) return nullptr;
  return new (std::nothrow) zoxMessageIteratorRec{message, 0, {}};
}
zoxBool zoxMessageIterator_HasNext(zoxEx ex, zoxMessageIterator it) {
  if (!need(ex, it != nullptr)) return ZOX_FALSE;
  while (it->next < it->message->values.size() && !it->message->values[it->next].set) ++it->next;
  return it->next < it->message->values.size() ? ZOX_TRUE : ZOX_FALSE;
}
zoxFieldRef zoxMessageIterator_GetNext(zoxEx ex, zoxMessageIterator it) {
  if (!zoxMessageIterator_HasNext(ex, it)) {
    fail(ex, ZOX_ERR_STATE, "No more fields");
    return nullptr;
  }
  // With fields 0 and 2 set, the first call returns index 0 and leaves `next` at 1; the second
  // skips 1, returns 2 and leaves 3, and the third fails.
  it->ref.index = static_cast<int>(it->next++);
  it->ref.format = it->message->format.get();
  return &it->ref;
}
void zoxMessageIterator_Destroy(zoxEx, zoxMessageIterator it) { delete it; }
const char* zoxFieldRef_GetFieldName(zoxEx ex, zoxFieldRef field) {
  if (!need(ex, field != nullptr && field->format != nullptr)) return nullptr;
  return field->format->fields[static_cast<size_t>(field->index)].name.c_str();
}

const char* zoxFormat_GetName(zoxEx ex, zoxFormat format) {
  return need(ex, format != nullptr) ? format->def->name.c_str() : nullptr;
}
int32_t zoxFormat_GetFieldCount(zoxEx ex, zoxFormat format) {
  return need(ex, format != nullptr) ? static_cast<int32_t>(format->def->fields.size()) : 0;
}
const char* zoxFormat_GetFieldNameByIndex(zoxEx ex, zoxFormat format, int32_t index) {
  if (!need(ex, format != nullptr && index >= 0 &&
                    static_cast<size_t>(index) < format->def->fields.size()))
    return nullptr;
  return format->def->fields[static_cast<size_t>(index)].name.c_str();
}
int32_t zoxFormat_GetFieldTypeByIndex(zoxEx ex, zoxFormat format, int32_t index) {
  if (!need(ex, format != nullptr && index >= 0 &&
                    static_cast<size_t>(index) < format->def->fields.size()))
    return ZOX_FIELD_NONE;
  // Failure is ZOX_FIELD_NONE, -1, and not 0, because 0 is a real kind, ZOX_FIELD_OPAQUE.
  return format->def->fields[static_cast<size_t>(index)].kind;
}
int32_t zoxFormat_GetFieldTypeByName(zoxEx ex, zoxFormat format, const char* name) {
  if (!need(ex, format != nullptr && name != nullptr)) return ZOX_FIELD_NONE;
  const int i = format->def->indexOf(name);
  if (i < 0) {
    fail(ex, ZOX_ERR_NOT_FOUND, std::string("Field '") + name + "' not in format");
    return ZOX_FIELD_NONE;
  }
  return format->def->fields[static_cast<size_t>(i)].kind;
}
void zoxFormat_Destroy(zoxEx, zoxFormat format) { delete format; }

zoxInbox zoxInbox_Copy(zoxEx ex, zoxInbox inbox) {
  if (!need(ex, inbox != nullptr)) return nullptr;
  // An independent record that outlives the message or subscriber it came from; the caller frees
  // it with zoxInbox_Destroy.
  return new (std::nothrow) zoxInboxRec{inbox->text};
}
zoxBool zoxInbox_ToString(zoxEx ex, zoxInbox inbox, char* buffer, size_t size) {
  if (!need(ex, inbox != nullptr && buffer != nullptr && size > 0)) return ZOX_FALSE;
  // A text that does not fit is cut to size - 1 characters and the call still returns ZOX_TRUE.
  snprintf(buffer, size, "%s", inbox->text.c_str());
  return ZOX_TRUE;
}
void zoxInbox_Destroy(zoxEx, zoxInbox inbox) { delete inbox; }

}  // extern "C"
