// The loader of the bridge's JSON file: the realm keys and connection, then
// the services with their endpoints and subjects, then the formats accepted
// from VTQ. Every check logs its own line; only a missing realm, URL or
// application name, an unreadable file and a failed connection fail the
// load, everything else costs its entry.
#include "libqmadapter/adapter_config.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <math.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <set>

#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"

namespace {

// A string member; any other type counts as absent.
const char* stringMember(AdapterConfig* c, const _zox_cJSON* object, const char* name) {
  // This relies on the cJSON type test answering false for a null item, so a missing member and
  // one of another type take the same path to nullptr.
  const _zox_cJSON* item = _zox_cJSON_GetObjectItem(c->ex, object, name);
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// A member that is absent, or that is written as the string "true" or the number 1, gives false;
// the JSON literal true is required.
bool isTrue(AdapterConfig* c, const _zox_cJSON* object, const char* name) {
  return cJSON_IsTrue(_zox_cJSON_GetObjectItem(c->ex, object, name));
}

// An array member with at least one element, or nullptr.
const _zox_cJSON* arrayMember(AdapterConfig* c, const _zox_cJSON* object, const char* name) {
  // An empty array is reported like a missing one, so callers need a single nullptr test and can
  // count on at least one element afterwards.
  const _zox_cJSON* item = _zox_cJSON_GetObjectItem(c->ex, object, name);
  if (!cJSON_IsArray(item) || _zox_cJSON_GetArraySize(c->ex, item) == 0) return nullptr;
  return item;
}

// The bytes are overwritten before clear(), which by itself just sets the length to zero and
// leaves the old characters in the buffer. Writing through a volatile pointer keeps the compiler
// from dropping the stores as dead.
void wipe(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// "port": a decimal 1..65535, or a UDP service name; network order.
bool servicePort(const char* text, zoxqm_ipport16* port) {
  if (text == nullptr || text[0] == '\0') return false;
  // The first character decides the reading. Testing for a digit also keeps out the leading blanks
  // and signs that strtoul would accept, so "-1" never reaches it.
  if (isdigit(static_cast<unsigned char>(text[0]))) {
    char* end = nullptr;
    const unsigned long v = strtoul(text, &end, 10);
    // The whole text must have been consumed: "7500" passes, while "7500x" leaves end at the x and
    // is refused without being tried as a service name. An overflowing number comes back as
    // ULONG_MAX and fails the range test.
    if (*end != '\0' || v < 1 || v > 65535) return false;
    *port = htons(static_cast<zoxqm_u16>(v));
    return true;
  }
  // The reentrant lookup keeps its result in entry and buffer on this stack frame, so the port
  // must be copied out before returning.
  struct servent entry;
  struct servent* found = nullptr;
  char buffer[1024];
  // An unknown name can be reported with a zero return and a null result, so both are tested. The
  // s_port found is already in network order and needs no htons, unlike the decimal branch.
  if (getservbyname_r(text, "udp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return false;
  *port = static_cast<zoxqm_ipport16>(found->s_port);
  return true;
}

void destroySubjectRec(SubjectRec* r) { delete r; }

// Needs the realm connection still open, because the endpoints' VTQ objects are closed here.
// Either handle may be null when the endpoint was read but not set up.
void destroyService(AdapterConfig* c, serviceRec* s) {
  for (EndpointRec* e : s->endpoints) {
    if (e->subscriber != nullptr) zoxSubscriber_Close(c->ex, e->subscriber);
    if (e->publisher != nullptr) zoxPublisher_Close(c->ex, e->publisher);
    delete e;
  }
  // The tree was filled with pointers to the records and to their wire subjects, so it goes before
  // the records are deleted.
  if (s->subjects != nullptr) _zoxqmSublist_Destroy(s->subjects);
  for (SubjectRec* r : s->subjectRecs) destroySubjectRec(r);
  delete s;
}

// Whether the endpoint is known to the realm: a publisher, else a
// subscriber, else an inbox subscriber can be made on it (and is closed).
bool endpointOnRealm(AdapterConfig* c, const char* name) {
  // The shared exception object is cleared before each attempt, so an error from an earlier call
  // is not carried into the next one. The objects made here are probes and are closed at once;
  // nothing is kept for later use.
  zoxEx_Clear(c->ex);
  if (zoxPublisher p = zoxPublisher_Create(c->ex, c->realmConnection, name)) {
    zoxPublisher_Close(c->ex, p);
    return true;
  }
  zoxEx_Clear(c->ex);
  if (zoxSubscriber s = zoxSubscriber_Create(c->ex, c->realmConnection, name)) {
    zoxSubscriber_Close(c->ex, s);
    return true;
  }
  zoxEx_Clear(c->ex);
  if (zoxSubscriber s = zoxSubscriber_CreateOnInbox(c->ex, c->realmConnection, name)) {
    zoxSubscriber_Close(c->ex, s);
    return true;
  }
  // The last failed attempt leaves its error behind; clearing it hands the caller an exception
  // object without a stale error.
  zoxEx_Clear(c->ex);
  return false;
}

// Endpoints of one service; false when the reading of services must stop.
bool processEndpoints(AdapterConfig* c, serviceRec* service, const _zox_cJSON* endpoints) {
  const int32_t n = _zox_cJSON_GetArraySize(c->ex, endpoints);
  for (int32_t i = 0; i < n; ++i) {
    const _zox_cJSON* item = _zox_cJSON_GetArrayItem(c->ex, endpoints, i);
    // A bad or repeated name costs just this element and the loop goes on, in contrast to a name
    // the realm does not know, further down.
    if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0' ||
        strlen(item->valuestring) > 255) {
      _zoxqm_derror("Ignoring an endpoint for service '%s': missing or invalid [endpointName].",
                    service->portText.c_str());
      continue;
    }
    const char* name = item->valuestring;
    bool duplicate = false;
    // The comparison is by content, std::string against C string, over the endpoints accepted so
    // far for this service. The same endpoint under another service is not looked for.
    for (const EndpointRec* e : service->endpoints) duplicate |= e->endpointName == name;
    if (duplicate) {
      _zoxqm_derror("Ignoring endpoint '%s' for service '%s': duplicate [endpointName].", name,
                    service->portText.c_str());
      continue;
    }
    if (!endpointOnRealm(c, name)) {
      _zoxqm_derror("Ignoring [endpointName] '%s' for service '%s': not defined on realm server.",
                    name, service->portText.c_str());
      // Returning false makes _zoxqmAC_ProcessServices stop altogether. Endpoints already added
      // stay with the service, which remains in the configuration, but its subjects are not read.
      return false;
    }
    EndpointRec* e = new (std::nothrow) EndpointRec;
    if (e == nullptr) return false;
    e->endpointName = name;
    e->port = service->port;
    // From here the service owns the record, and destroyService deletes it.
    service->endpoints.push_back(e);
    _zoxqm_derror("Adding [fromQM] endpoint '%s' for service '%s'", name,
                  service->portText.c_str());
  }
  return true;
}

// Carries the answer out of the tree visit: the visitor receives it through its untyped closure
// argument, and processSubject reads it afterwards.
struct AmbiguityProbe {
  bool wildcardFound = false;
};

// Looks through one group of entries stored in the tree; the items are the SubjectRec pointers
// that processSubject inserted. The flag is never reset, so one wildcard entry in an earlier group
// is enough.
zoxqm_bool anyWildcard(_zoxqmDpa items, void* closure) {
  AmbiguityProbe* probe = static_cast<AmbiguityProbe*>(closure);
  for (zoxqm_u32 i = 0; i < items->nU; ++i)
    if (static_cast<SubjectRec*>(items->a[i])->wildcards) probe->wildcardFound = true;
  return probe->wildcardFound ? ZOXQM_FALSE : ZOXQM_TRUE;
}

// One "fromQM" entry; false only when out of memory.
bool processSubject(AdapterConfig* c, serviceRec* service, const _zox_cJSON* item) {
  const char* port = service->portText.c_str();
  // An item that is not an object yields a null subject, which the next test reports together with
  // a missing or malformed name.
  const char* subject = cJSON_IsObject(item) ? stringMember(c, item, "subjectName") : nullptr;
  zoxqm_u8 wire[256];
  // The wire form must convert, and its first two bytes, read high byte first, must not exceed
  // 255: 0x00 0xFF is 255 and passes, 0x01 0x00 is 256 and is refused.
  if (subject == nullptr || _zoxqmSubject_InitFromString(wire, sizeof wire, subject) < 0 ||
      ((static_cast<size_t>(wire[0]) << 8) | wire[1]) > 255) {
    _zoxqm_derror("Ignoring subject for '%s': missing or invalid [subjectName].", port);
    return true;
  }
  // Duplicates are looked for in wire form and within this service, so the same subject may appear
  // again under another port.
  if (_zoxqmSublist_GetLiteral(service->subjects, wire) != nullptr) {
    _zoxqm_derror("Ignoring duplicate [subjectName] '%s' for service '%s'.", subject, port);
    return true;
  }
  // Two wildcard subjects that meet in the tree would leave it unclear which entry a message
  // belongs to, so the later one is dropped. A literal subject may stand beside a wildcard one in
  // either order: a literal skips this probe, and a stored literal does not set its flag.
  const bool wildcards = _zoxqmSubject_HasWildCards(wire);
  if (wildcards) {
    AmbiguityProbe probe;
    (void)_zoxqmSublist_Visit(service->subjects, wire, anyWildcard, &probe);
    if (probe.wildcardFound) {
      _zoxqm_derror("Ignoring ambiguous [subjectName] '%s' for service %s.", subject, port);
      return true;
    }
  }
  const char* format = stringMember(c, item, "formatName");
  if (format == nullptr) {
    _zoxqm_derror("Ignoring subject '%s' for service '%s': [formatName] missing.", subject, port);
    return true;
  }
  // With a null field name the check is whether the realm can supply a message of this format, not
  // what fields it holds.
  if (_checkFieldName(c, format, nullptr, false) != ZOXQM_OK) {
    _zoxqm_derror("Ignoring subject '%s' for service '%s': [formatName] '%s' invalid.", subject,
                  port, format);
    return true;
  }
  const _zox_cJSON* decoders = arrayMember(c, item, "parseSubject");
  if (decoders == nullptr) {
    _zoxqm_derror("No [parseSubject] defined for subjectStr '%s'.", subject);
    return true;
  }
  // Held by the unique_ptr until the service takes it over, so the early returns below free the
  // half-built record.
  std::unique_ptr<SubjectRec> rec(new (std::nothrow) SubjectRec);
  if (rec == nullptr) return false;
  const int32_t n = _zox_cJSON_GetArraySize(c->ex, decoders);
  for (int32_t i = 0; i < n; ++i) {
    const _zox_cJSON* d = _zox_cJSON_GetArrayItem(c->ex, decoders, i);
    // A decoder is an object with exactly one member, whose name is the field and whose value is
    // the number: {"Symbol": 2} is stored as {2, "Symbol"}. A second member makes it invalid.
    const _zox_cJSON* member = cJSON_IsObject(d) ? d->child : nullptr;
    // The number must be whole and within 1..255, so 0, 2.5 and 256 are refused. Testing the range
    // first also keeps the later cast to an integer exact.
    const bool valid = member != nullptr && member->next == nullptr && member->string != nullptr &&
                       member->string[0] != '\0' && strlen(member->string) <= 255 &&
                       cJSON_IsNumber(member) && member->valuedouble >= 1 &&
                       member->valuedouble <= 255 &&
                       floor(member->valuedouble) == member->valuedouble;
    if (!valid) {
      _zoxqm_derror("Ignoring subject '%s': [parseSubject] decoder invalid.", subject);
      // One bad decoder costs the whole subject entry, not just that decoder; true is returned so
      // that the next subject is still read.
      return true;
    }
    // The token is copied in as a string: the field must be one.
    if (_checkFieldName(c, format, member->string, false) != ZOXQM_OK) {
      _zoxqm_derror(
          "Ignoring subject '%s': [parseSubject] decoder invalid. Field '%s' not found in format "
          "'%s'",
          subject, member->string, format);
      return true;
    }
    // Decoders are appended in the order of the file.
    rec->parseSubject.push_back({static_cast<zoxqm_i32>(member->valuedouble), member->string});
  }
  const char* reply = stringMember(c, item, "replyFieldName");
  // A reply field must be of the inbox kind. Leaving the member out is fine, but an empty string
  // is refused by _checkFieldName and costs the entry.
  if (reply != nullptr && _checkFieldName(c, format, reply, true) != ZOXQM_OK) {
    _zoxqm_derror("Ignoring subject '%s' for service '%s': invalid [replyFieldName] '%s'.", subject,
                  port, reply);
    return true;
  }
  rec->subjectName = subject;
  rec->formatName = format;
  rec->replyFieldName = reply != nullptr ? reply : "";
  rec->discardMessages = isTrue(c, item, "discardMessages") ? 1 : 0;
  rec->config = c;
  rec->wildcards = wildcards;
  // Copied before the insert because the tree is handed the record's own array; the local buffer
  // ends with this call.
  memcpy(rec->wireSubject, wire, sizeof wire);
  // If the insert fails, the unique_ptr still owns the record and frees it, and the false result
  // ends the reading of services.
  if (!_zoxqmSublist_Insert(service->subjects, rec->wireSubject, rec.get())) return false;
  // Ownership passes to subjectRecs here, while the tree keeps a plain pointer to the same record.
  service->subjectRecs.push_back(rec.release());
  _zoxqm_derror("Adding [fromQM] subject entry '%s' for service '%s'.", subject, port);
  return true;
}

}  // namespace

std::string urlForLog(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', from);
  // The last '@' at or before the first slash is taken, so an '@' inside the password is cut away
  // with it and one in the path is ignored.
  const size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < from) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

AdapterConfig* _zoxqmAC_Create() {
  AdapterConfig* c = new (std::nothrow) AdapterConfig;
  if (c == nullptr) return nullptr;
  // Nearly every later call takes this exception object, including those in _zoxqmAC_Destroy, so a
  // configuration is not handed out without one.
  c->ex = zoxEx_Create();
  if (c->ex == nullptr) {
    delete c;
    return nullptr;
  }
  return c;
}

void _zoxqmAC_VTQRecDestory(VTQRec* record) { delete record; }

void _zoxqmAC_Destroy(AdapterConfig* config) {
  if (config == nullptr) return;
  // The order matters: endpoints are closed while the realm connection they were made on is still
  // open. The null tests further down let this run on a configuration whose load stopped half way.
  for (auto& [port, s] : config->services) {
    (void)port;
    destroyService(config, s);
  }
  for (auto& [name, v] : config->fromVTQ) {
    (void)name;
    _zoxqmAC_VTQRecDestory(v);
  }
  if (config->realmConnection != nullptr) zoxRealm_Close(config->ex, config->realmConnection);
  // The document is kept this long because config->realm points into it.
  if (config->document != nullptr) _zox_cJSON_Delete(config->ex, config->document);
  // Goes last but for the configuration itself, since the closing calls above all take it.
  zoxEx_Destroy(config->ex);
  delete config;
}

bool _zoxqmAC_DeManglePassword(AdapterConfig* config, const char* value, std::string* password) {
  static const char kPrefix[] = "_mng_";
  // The size of the array counts its terminating zero, so 5 characters are compared. A value
  // without the prefix is taken as the plain password.
  if (strncmp(value, kPrefix, sizeof kPrefix - 1) != 0) {
    *password = value;
    return true;
  }
  const char* text = value + sizeof kPrefix - 1;
  // The encoded length is always room enough, as base64 shrinks when decoded: 8 characters give at
  // most 6 bytes. The string is cut to the real count afterwards.
  std::string bytes(strlen(text), '\0');
  const int32_t n =
      _zoxBase64_Decode(config->ex, text, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  if (n < 0 || zoxEx_GetErrorCode(config->ex) != 0) {
    wipe(&bytes);
    zoxEx_Clear(config->ex);
    return false;
  }
  bytes.resize(static_cast<size_t>(n));
  // XOR with a constant is its own inverse, so the same operation scrambles and restores. The step
  // through an unsigned byte avoids sign extension.
  for (char& b : bytes) b = static_cast<char>(static_cast<zoxqm_u8>(b) ^ kPasswordScramble);
  *password = bytes;
  // Only the local copy is erased here; the caller must wipe *password, as _zoxqmAC_ProcessRealm
  // does on its paths after this call.
  wipe(&bytes);
  return true;
}

// Works by making a trial message of the format on the realm, so the connection must already
// exist. ZOXQM_INVALID_ARG means an empty name or a format that cannot be made, ZOXQM_NOT_FOUND a
// field that is missing or of the wrong kind.
zoxqm_status _checkFieldName(AdapterConfig* config, const char* formatName, const char* fieldName,
                             bool inbox) {
  if (formatName == nullptr || formatName[0] == '\0' ||
      (fieldName != nullptr && fieldName[0] == '\0'))
    return ZOXQM_INVALID_ARG;
  zoxEx ex = config->ex;
  zoxEx_Clear(ex);
  zoxMessage m = zoxMessage_Create(ex, config->realmConnection, formatName);
  if (m == nullptr || zoxEx_GetErrorCode(ex) != 0) {
    zoxEx_Clear(ex);
    return ZOXQM_INVALID_ARG;
  }
  zoxFormat f = zoxMessage_GetFormat(ex, m);
  zoxqm_status s = ZOXQM_OK;
  if (f == nullptr || zoxEx_GetErrorCode(ex) != 0) {
    s = ZOXQM_NOT_FOUND;
  } else if (fieldName != nullptr) {
    // A field that is not in the format, or not of the kind the entry
    // writes into it, would fail every message at publish time.
    const int32_t kind = zoxFormat_GetFieldTypeByName(ex, f, fieldName);
    // The kind must match exactly: inbox for reply fields, string for subject tokens. An integer
    // field of the right name is therefore refused as well.
    if (zoxEx_GetErrorCode(ex) != 0 || kind != (inbox ? ZOX_FIELD_INBOX : ZOX_FIELD_STRING))
      s = ZOXQM_NOT_FOUND;
  }
  // The format and the trial message are released on success and failure alike, and the error is
  // cleared so that callers depend on the status alone.
  if (f != nullptr) zoxFormat_Destroy(ex, f);
  zoxMessage_Destroy(ex, m);
  zoxEx_Clear(ex);
  return s;
}

zoxqm_status _zoxqmAC_Load(const char* path, AdapterConfig** out) {
  *out = nullptr;
  AdapterConfig* c = _zoxqmAC_Create();
  if (c == nullptr) return ZOXQM_NO_MEMORY;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular file
  // test below then refuses it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  // The checks use the open descriptor rather than the path, so they hold for the very file that
  // is read. The size limit comes before the buffer of that size is allocated.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<zoxqm_u64>(st.st_size) > kAdapterConfigMaxBytes) {
    if (fd >= 0) close(fd);
    _zoxqm_derror(
        "Invalid adapter configuration file: %s is not a readable file of at most %u bytes.", path,
        static_cast<unsigned>(kAdapterConfigMaxBytes));
    _zoxqmAC_Destroy(c);
    return ZOXQM_INVALID_FILE;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // A read may return less than was asked, so it is repeated until the buffer is full. An early
  // end or an error stops the loop, and the text is cut to what arrived for the parser to judge.
  while (done < text.size()) {
    const ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(done);
  c->document = _zox_cJSON_Parse(c->ex, text.c_str());
  // Noted now because the text is erased on the next line; it holds the password as written in the
  // file.
  const bool holdsPassword = text.find("\"password\"") != std::string::npos;
  wipe(&text);
  if (c->document == nullptr || zoxEx_GetErrorCode(c->ex) != 0) {
    _zoxqm_derror("Invalid adapter configuration file: %s is not JSON.", path);
    _zoxqmAC_Destroy(c);
    return ZOXQM_INVALID_FILE;
  }
  const _zox_cJSON* realm = _zox_cJSON_GetObjectItem(c->ex, c->document, "realm");
  if (!cJSON_IsObject(realm)) {
    _zoxqm_derror("Invalid adapter configuration file: [realm] not defined.");
    _zoxqmAC_Destroy(c);
    return ZOXQM_NOT_FOUND;
  }
  // The text search is a quick hint that would also match a "password" elsewhere in the file; the
  // realm's own member decides. 044 is read permission for group or others, so mode 0640 is logged
  // and 0600 is not. The load goes on either way.
  if (holdsPassword && stringMember(c, realm, "password") != nullptr && (st.st_mode & 044) != 0)
    _zoxqm_derror("Adapter configuration file %s holding a password is readable by others.", path);
  // Must be set before _zoxqmAC_ProcessRealm, which reads its members through it.
  c->realm = realm;
  const zoxqm_status s = _zoxqmAC_ProcessRealm(c);
  // Destroying the configuration also undoes whatever the realm step had built, and *out stays
  // null for the caller.
  if (s != ZOXQM_OK) {
    _zoxqmAC_Destroy(c);
    return s;
  }
  *out = c;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmAC_ProcessRealm(AdapterConfig* c) {
  const char* url = stringMember(c, c->realm, "url");
  if (url == nullptr) {
    _zoxqm_derror("VTQ realm [url] not specified.");
    return ZOXQM_NOT_FOUND;
  }
  const char* application = stringMember(c, c->realm, "applicationName");
  if (application == nullptr) {
    _zoxqm_derror("VTQ realm [applicationName] not specified.");
    return ZOXQM_NOT_FOUND;
  }
  c->url = url;
  c->applicationName = application;
  std::string password;
  const char* passwordValue = stringMember(c, c->realm, "password");
  bool havePassword = false;
  if (passwordValue != nullptr) {
    // A password that cannot be restored is not fatal: havePassword stays false and the connection
    // is tried without credentials.
    havePassword = _zoxqmAC_DeManglePassword(c, passwordValue, &password);
    if (!havePassword) _zoxqm_derror("VTQ realm [password] is not a valid scrambled value.");
  }
  const char* user = stringMember(c, c->realm, "username");
  if (user != nullptr) c->username = user;
  const char* secondary = stringMember(c, c->realm, "secondaryURL");
  if (secondary != nullptr)
    c->secondaryURL = secondary;
  else
    _zoxqm_derror("Optional VTQ [secondaryURL] not specified.");
  _zoxqm_derror("Realm URL: %s", urlForLog(c->url).c_str());
  if (secondary != nullptr)
    _zoxqm_derror("Secondary Realm URL: %s", urlForLog(c->secondaryURL).c_str());
  _zoxqm_derror("Application Name: %s", c->applicationName.c_str());

  zoxEx ex = c->ex;
  zoxEx_Clear(ex);
  zoxProperties props = nullptr;
  // Properties are made for a secondary URL or for a complete pair of user and password. A user
  // name alone adds none, and the connect call then receives a null props.
  if (secondary != nullptr || (user != nullptr && havePassword)) {
    props = zoxProperties_Create(ex);
    bool ok = props != nullptr;
    // Steps are chained through ok, so a failure here skips the credentials and is reported by the
    // general test below, while a credentials failure has its own message.
    if (ok && secondary != nullptr)
      ok = zoxProperties_SetString(ex, props, "com.zoxco.vtq.client.secondary", secondary);
    if (ok && user != nullptr && havePassword) {
      ok =
          zoxProperties_SetString(ex, props, "com.zoxco.vtq.client.username", user) &&
          zoxProperties_SetString(ex, props, "com.zoxco.vtq.client.userpassword", password.c_str());
      if (!ok || zoxEx_GetErrorCode(ex) != 0) {
        _zoxqm_derror("Failed to process JAAS [username] and [password] entries.");
        if (props != nullptr) zoxProperties_Destroy(ex, props);
        wipe(&password);
        return ZOXQM_NOT_INITIALIZED;
      }
    }
    if (!ok || zoxEx_GetErrorCode(ex) != 0) {
      _zoxqm_derror("Realm server not found at %s.", urlForLog(c->url).c_str());
      _zoxqm_derror("%s", zoxEx_GetSummaryString(ex));
      if (props != nullptr) zoxProperties_Destroy(ex, props);
      wipe(&password);
      return ZOXQM_NOT_INITIALIZED;
    }
  }
  c->realmConnection = zoxRealm_Connect(ex, url, application, props);
  // Erased before the result is looked at, so the success and failure paths are both covered.
  wipe(&password);
  if (props != nullptr) zoxProperties_Destroy(ex, props);
  if (c->realmConnection == nullptr || zoxEx_GetErrorCode(ex) != 0) {
    _zoxqm_derror("Realm server not found at %s.", urlForLog(c->url).c_str());
    char text[2048];
    if (zoxEx_ToString(ex, text, sizeof text)) _zoxqm_derror("%s", text);
    // A connection can come back together with an error. It is closed and set to null here,
    // otherwise _zoxqmAC_Destroy would close it a second time.
    if (c->realmConnection != nullptr) zoxRealm_Close(ex, c->realmConnection);
    c->realmConnection = nullptr;
    return ZOXQM_NOT_INITIALIZED;
  }
  _zoxqm_derror("Realm connection established to %s.", urlForLog(c->url).c_str());
  // Both readers follow the connection because their endpoint and format checks ask the realm.
  // They return nothing, so bad entries are logged but do not change the ZOXQM_OK.
  _zoxqmAC_ProcessServices(c);
  _zoxqmAC_ProcessFromVTQ(c);
  return ZOXQM_OK;
}

void _zoxqmAC_ProcessServices(AdapterConfig* c) {
  const _zox_cJSON* services = arrayMember(c, c->realm, "services");
  if (services == nullptr) {
    _zoxqm_derror("No [services] defined for adapter.");
    return;
  }
  const int32_t n = _zox_cJSON_GetArraySize(c->ex, services);
  for (int32_t i = 0; i < n; ++i) {
    const _zox_cJSON* item = _zox_cJSON_GetArrayItem(c->ex, services, i);
    const char* portText = cJSON_IsObject(item) ? stringMember(c, item, "port") : nullptr;
    bool stop = false;
    zoxqm_ipport16 port = 0;
    // An unusable port ends the reading of all further services, whereas a duplicate port is
    // merely skipped.
    if (!servicePort(portText, &port)) {
      _zoxqm_derror("Missing or invalid service [port] specification.");
      stop = true;
    } else if (c->services.count(port) != 0) {
      _zoxqm_derror("Ignoring duplicate [port] '%hu' specification.", ntohs(port));
      continue;
    } else {
      serviceRec* s = new (std::nothrow) serviceRec;
      if (s != nullptr) s->subjects = _zoxqmSublist_Create();
      if (s == nullptr || s->subjects == nullptr) {
        // The record is not in the map yet and has no tree in this branch, so a plain delete is
        // enough.
        delete s;
        stop = true;
      } else {
        s->portText = portText;
        s->port = port;
        s->config = c;
        // Entered before its endpoints and subjects are read, so _zoxqmAC_Destroy frees it
        // whatever happens next, and a service whose reading stops part way stays configured.
        c->services[port] = s;
        const _zox_cJSON* endpoints = arrayMember(c, item, "endpoints");
        if (endpoints == nullptr) {
          _zoxqm_derror("[endpoints] missing from service definition.");
          stop = true;
        } else if (!processEndpoints(c, s, endpoints)) {
          stop = true;
        } else if (const _zox_cJSON* subjects = arrayMember(c, item, "fromQM")) {
          const int32_t k = _zox_cJSON_GetArraySize(c->ex, subjects);
          for (int32_t j = 0; j < k && !stop; ++j)
            stop = !processSubject(c, s, _zox_cJSON_GetArrayItem(c->ex, subjects, j));
        } else {
          // A service without subjects is kept, with its endpoints, and reading continues.
          _zoxqm_derror("No subjects defined for service '%s'.", portText);
        }
      }
    }
    // With four services and a stop at the second, i + 1 is 2 and the message appears; a stop at
    // the last one leaves nothing unread and adds no line.
    if (stop) {
      // Said once, so a half-read file is not taken for a whole one.
      if (i + 1 < n)
        _zoxqm_derror("Services after '%s' were not read.",
                      portText != nullptr ? portText : "(no port)");
      return;
    }
  }
}

void _zoxqmAC_ProcessFromVTQ(AdapterConfig* c) {
  const _zox_cJSON* formats = arrayMember(c, c->realm, "fromVTQ");
  if (formats == nullptr) {
    _zoxqm_derror("No [fromVTQ] entries found.");
    return;
  }
  const int32_t n = _zox_cJSON_GetArraySize(c->ex, formats);
  for (int32_t i = 0; i < n; ++i) {
    const _zox_cJSON* item = _zox_cJSON_GetArrayItem(c->ex, formats, i);
    const char* name = cJSON_IsObject(item) ? stringMember(c, item, "formatName") : nullptr;
    if (name == nullptr || name[0] == '\0' || strlen(name) > 255) {
      _zoxqm_derror("Ignoring format: missing or invalid [formatName].");
      continue;
    }
    // This test also protects ownership: storing a second record under the same name would lose
    // the pointer to the first.
    if (c->fromVTQ.count(name) != 0) {
      _zoxqm_derror("Ignoring [formatName] '%s': duplicate.", name);
      continue;
    }
    if (_checkFieldName(c, name, nullptr, false) != ZOXQM_OK) {
      _zoxqm_derror("Ignoring [formatName] '%s': not defined.", name);
      continue;
    }
    const _zox_cJSON* assemble = arrayMember(c, item, "assembleSubject");
    if (assemble == nullptr) {
      _zoxqm_derror("No [assembleSubject] defined.");
      continue;
    }
    const int32_t count = _zox_cJSON_GetArraySize(c->ex, assemble);
    // The limit is inclusive: 256 elements are accepted and 257 are refused.
    if (count > 256) {
      _zoxqm_derror("Ignoring [formatName] '%s': [assembleSubject] invalid. Too many elements.",
                    name);
      continue;
    }
    std::unique_ptr<VTQRec> rec(new (std::nothrow) VTQRec);
    // Running out of memory ends the loop, unlike the checks around it, which skip to the next
    // format. Formats stored before remain.
    if (rec == nullptr) return;
    bool ok = true;
    for (int32_t j = 0; j < count && ok; ++j) {
      const _zox_cJSON* field = _zox_cJSON_GetArrayItem(c->ex, assemble, j);
      if (!cJSON_IsString(field) || field->valuestring == nullptr) {
        _zoxqm_derror("Ignoring [formatName] '%s': [assembleSubject] invalid.", name);
        ok = false;
      } else if (_checkFieldName(c, name, field->valuestring, false) != ZOXQM_OK) {
        _zoxqm_derror("Ignoring [formatName] '%s': [assembleSubject] invalid fieldname '%s'", name,
                      field->valuestring);
        ok = false;
      } else {
        // The order of the array is kept, since the subject is assembled from these fields.
        rec->assembleSubject.emplace_back(field->valuestring);
      }
    }
    if (!ok) continue;
    const char* reply = stringMember(c, item, "replyFieldName");
    if (reply != nullptr && _checkFieldName(c, name, reply, true) != ZOXQM_OK) {
      _zoxqm_derror("Ignoring format '%s': [replyFieldName] '%s' invalid.", name, reply);
      continue;
    }
    const char* expect = stringMember(c, item, "expectReplyFormatName");
    // The expected reply format need only exist on the realm. A wrong name costs the whole entry,
    // not just this setting.
    if (expect != nullptr && _checkFieldName(c, expect, nullptr, false) != ZOXQM_OK) {
      _zoxqm_derror("Ignoring [expectReplyFormatName] '%s': not defined.", expect);
      continue;
    }
    rec->formatName = name;
    rec->replyFieldName = reply != nullptr ? reply : "";
    rec->expectReplyFormatName = expect != nullptr ? expect : "";
    rec->discardMessages = isTrue(c, item, "discardMessages") ? 1 : 0;
    rec->config = c;
    // The map takes ownership here, and _zoxqmAC_Destroy frees the record.
    c->fromVTQ[name] = rec.release();
    _zoxqm_derror("Adding [fromVTQ] for [formatName] '%s'", name);
  }
}
