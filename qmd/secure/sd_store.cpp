// The secure-daemon store: opening (loading records 2000-2004), closing,
// and writing its records.
//
// Loading scans the store twice: users, pairs, the default pair and the
// subjects first, then the certificates, whose owners must exist by then.
// A record that reads but cannot be applied (a second user of a name, a
// certificate of an unknown user, missing fields) is deleted after the
// scans; a record that cannot be read is logged and left for a later
// daemon. Plain passwords found are hashed and their records rewritten,
// so no clear password stays on disk; a pairs or subjects record with a
// bad entry is rewritten with the entries that applied.
#include "qmd/secure/sd_store.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/process/options.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/sd_status.h"
#include "qmd/secure/sd_store_state.hpp"
#include "qmd/secure/ssl_roles.h"

// Keeps the daemon's users, certificates, pairs and subjects in memory and mirrors them in typed
// records, each one a serialized message. Opening builds a private SdStore, lets a Loader fill it
// in two scans, applies the pending deletions and rewrites, and then publishes it through this
// pointer. The write functions go the other way: they build a message from the current memory
// state and replace the record whose id is remembered, or append one if there is none. The field
// names used for writing and loading must therefore agree. Null here means that no store is open.
SdStore* gSdStore = nullptr;

SdStore::~SdStore() {
  // The trees hold plain pointers to the subjects that the entries vectors own. This body runs
  // before the members are destroyed, so the trees go first.
  for (SdSubjectList* list : {&publishable, &subscribable}) _zoxqmSublist_Destroy(list->tree);
}

namespace sd {

// An id of 0 means that no record exists yet. The first successful write appends one and stores
// its id through the pointer; later writes update that same record.
zoxqm_status writeRecord(SdStore& store, zoxqmMsg m, zoxqm_u64* id, zoxqm_u32 type) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_status s = zoxqmMsg_GetByteSize(m, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(m, &bytes);
  if (s != ZOXQM_OK) return s;
  if (*id != 0) return store.records->update(*id, bytes, size);
  // The new id goes to a local first, so that a failed append leaves *id at 0 and the next write
  // appends again.
  zoxqm_u64 fresh = 0;
  s = store.records->append(&fresh, bytes, size, type);
  if (s == ZOXQM_OK) *id = fresh;
  return s;
}

namespace {

// Builds a record with `fill` and writes it; the message is freed.
template <typename Fill>
zoxqm_status buildAndWrite(SdStore& store, zoxqm_u64* id, zoxqm_u32 type, Fill fill) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  // A fill that fails skips the write, so a half-built message never replaces a good record.
  if (s == ZOXQM_OK) s = fill(m);
  if (s == ZOXQM_OK) s = writeRecord(store, m, id, type);
  // The message is freed after the write, since the bytes handed to the store come from it. It is
  // null when its creation failed.
  if (m != nullptr) zoxqmMsg_Destroy(m);
  return s;
}

// A pair as the record holds it, "network/service"; false when longer than
// a record entry may be.
constexpr size_t kMaxPairText = 1023;

}  // namespace

bool pairText(const std::string& key, std::string* out) {
  // The key must come from pairKey(), which puts a NUL between the parts. The limit counts the
  // slash: a network of 1000 characters and a service of 22 make 1023 and fit, while one more
  // character is refused. The text is filled in either case.
  const size_t nul = key.find('\0');
  *out = key.substr(0, nul) + "/" + key.substr(nul + 1);
  return out->size() <= kMaxPairText;
}

// Empty parts are left out, and loading takes a missing field as empty. Clearing both parts thus
// writes a record without fields; it does not delete the record.
zoxqm_status writeDefaultPair(SdStore& store) {
  return buildAndWrite(store, &store.defaultRecordId, kSdDefaultPairRecord, [&](zoxqmMsg m) {
    zoxqm_status s = ZOXQM_OK;
    if (!store.defaultService.empty())
      s = zoxqmMsg_AddStringEx(m, "service", store.defaultService.c_str(), 0);
    if (s == ZOXQM_OK && !store.defaultNetwork.empty())
      s = zoxqmMsg_AddStringEx(m, "network", store.defaultNetwork.c_str(), 0);
    return s;
  });
}

// The whole set is written each time, one field instance per pair, so the cost grows with the set.
zoxqm_status writePairs(SdStore& store) {
  return buildAndWrite(store, &store.pairsRecordId, kSdPairsRecord, [&](zoxqmMsg m) {
    zoxqm_status s = ZOXQM_OK;
    for (const std::string& key : store.pairs) {
      std::string text;
      // Gives up on the whole record, so the old one stays as it was rather than losing a single
      // pair silently.
      if (!pairText(key, &text)) return ZOXQM_INVALID_ARG;
      if ((s = zoxqmMsg_AddStringEx(m, "network_service", text.c_str(), 0)) != ZOXQM_OK) break;
    }
    return s;
  });
}

// Both lists share one record under two field names. After an error the loops run on but add
// nothing, and the first status is returned.
zoxqm_status writeSubjects(SdStore& store) {
  return buildAndWrite(store, &store.subjectsRecordId, kSdSubjectsRecord, [&](zoxqmMsg m) {
    zoxqm_status s = ZOXQM_OK;
    for (const auto& e : store.publishable.entries)
      if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "pub_subject", e->text.c_str(), 0);
    for (const auto& e : store.subscribable.entries)
      if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "sub_subject", e->text.c_str(), 0);
    return s;
  });
}

// "pwt" tells loadUser() whether "pw" is already hashed; it must go out with the password, or the
// record is refused at the next load.
zoxqm_status writeUser(SdStore& store, SdUser& user) {
  return buildAndWrite(store, &user.recordId, kSdUserRecord, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "un", user.name.c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "pw", user.password.c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "pwt", user.hashed, 0);
    return s;
  });
}

// The owner is stored by name, so c.owner must be set by now. Loading finds the user again through
// that name.
zoxqm_status writeCertificate(SdStore& store, SdCertificate& c) {
  return buildAndWrite(store, &c.recordId, kSdCertificateRecord, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "un", c.owner->name.c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "ci", c.id, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "cin", c.position, 0);
    if (s == ZOXQM_OK)
      s = zoxqmMsg_AddOpaqueEx(m, "pe", c.pem.data(), static_cast<zoxqm_u32>(c.pem.size()), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "p", c.path.c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddDateTimeEx(m, "ad", &c.added, 0);
    return s;
  });
}

// A NUL cannot occur in text taken from a C string, so different pairs get different keys. With a
// slash between them, "a/b" with "c" and "a" with "b/c" would share one.
std::string pairKey(const std::string& network, const std::string& service) {
  std::string key = network;
  key.push_back('\0');
  key += service;
  return key;
}

// A pair already present is refused, not accepted quietly; sdAuthorizePair() relies on this for
// its undo.
zoxqm_status addPair(SdStore& store, const std::string& network, const std::string& service) {
  return store.pairs.insert(pairKey(network, service)).second ? ZOXQM_OK : ZOXQM_INVALID_ARG;
}

zoxqm_status addSubject(SdSubjectList& list, const char* text) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  // The subject is parsed into its wire form, which serves as the tree key, while the entry keeps
  // the original text for writing.
  if (text == nullptr || _zoxqmSubject_InitFromString(wire, sizeof wire, text) < 0)
    return ZOXQM_INVALID_SUBJECT;
  // Adding a subject twice succeeds without a second entry, unlike a repeated pair.
  if (_zoxqmSublist_GetLiteral(list.tree, wire) != nullptr) return ZOXQM_OK;
  auto entry = std::make_unique<SdSubject>();
  entry->text = text;
  // The tree gets a plain pointer, which stays good because moving the unique_ptr into the list
  // does not move the subject. If the insert fails, the entry is freed on return.
  if (!_zoxqmSublist_Insert(list.tree, wire, entry.get())) return ZOXQM_NO_MEMORY;
  list.entries.push_back(std::move(entry));
  return ZOXQM_OK;
}

}  // namespace sd

namespace {

using namespace sd;

// A field's text: a STRING whose data ends in its only NUL. ZOXQM_NOT_FOUND
// without the instance, ZOXQM_CORRUPT_MSG for another type.
zoxqm_status readString(zoxqmMsg m, const char* name, zoxqm_u32 instance, const char** out) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldInstance(m, name, &f, instance) != ZOXQM_OK) return ZOXQM_NOT_FOUND;
  // The first NUL must be the last byte: "abc" with its NUL passes with size 4, while a text with
  // a NUL in the middle, or none, fails. Callers can then use it as a C string without losing a
  // part.
  if (f.type != ZOXQMMSG_TYPE_STRING || f.size == 0 || f.data.str == nullptr ||
      memchr(f.data.str, '\0', f.size) != f.data.str + f.size - 1)
    return ZOXQM_CORRUPT_MSG;
  *out = f.data.str;
  return ZOXQM_OK;
}

// What loading one record came to.
enum class Applied { Yes, Discard, Leave };

// Carries the state of one opening: the read buffer and the work put off until finish(). Use is
// visit() for each record of both scans, then finish() once. It must not outlive the store it
// refers to.
class Loader {
 public:
  explicit Loader(SdStore& store) : store_(store) {}

  void visit(zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, bool certificates) {
    // Each scan offers records of all types, so the flag picks those for this pass. Users are
    // complete before the first certificate looks for its owner.
    const bool wanted = certificates ? type == kSdCertificateRecord
                                     : (type == kSdDefaultPairRecord || type == kSdUserRecord ||
                                        type == kSdPairsRecord || type == kSdSubjectsRecord);
    if (!wanted) return;
    zoxqmMsg m = nullptr;
    if (read(id, size, &m) != ZOXQM_OK) return;  // logged and left
    Applied a = Applied::Yes;
    switch (type) {
      case kSdDefaultPairRecord:
        a = loadDefaultPair(id, m);
        break;
      case kSdUserRecord:
        a = loadUser(id, m);
        break;
      case kSdCertificateRecord:
        a = loadCertificate(id, m);
        break;
      case kSdPairsRecord:
        a = loadPairs(id, m);
        break;
      default:
        a = loadSubjects(id, m);
        break;
    }
    zoxqmMsg_Destroy(m);
    // The id is just noted here; the record is removed in finish(). Leave and Yes both keep it in
    // the file.
    if (a == Applied::Discard) discard_.push_back(id);
  }

  // After the scans: deletions and rewrites, the certificate lists
  // numbered 1..n.
  void finish() {
    // Failures in this function are logged and do not stop the opening; the loaded state in memory
    // is used regardless.
    for (zoxqm_u64 id : discard_) {
      const zoxqm_status s = store_.records->remove(id);
      if (s != ZOXQM_OK)
        _zoxqm_derror("Error: Could not delete store record %llu: %s.",
                      static_cast<unsigned long long>(id), sdAnyStatusText(s));
    }
    for (SdUser* u : rehashed_) {
      const zoxqm_status s = writeUser(store_, *u);
      if (s != ZOXQM_OK)
        _zoxqm_derror("Error: Could not record user into store file: %s.", sdAnyStatusText(s));
    }
    if (rewritePairs_ && writePairs(store_) != ZOXQM_OK)
      _zoxqm_derror("Cannot update networks and services list into store file.");
    if (rewriteSubjects_ && writeSubjects(store_) != ZOXQM_OK)
      _zoxqm_derror("Cannot update subject list into store file.");
    for (auto& [name, user] : store_.users) renumber(*user);
  }

 private:
  // One buffer for the whole scan, grown as records need it.
  zoxqm_status read(zoxqm_u64 id, zoxqm_u32 size, zoxqmMsg* m) {
    if (buffer_.size() < size) {
      // Doubling leaves room for somewhat larger records later: 5000 bytes needs 10000, while 100
      // bytes gets 8192. The cast comes before the doubling, so a large 32-bit size cannot wrap.
      const size_t want = size >= 4096 ? 2 * static_cast<size_t>(size) : 8192;
      buffer_.assign(want, 0);
    }
    zoxqm_status s = store_.records->read(id, buffer_.data(), size);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Error: Configuration file could not be read.");
      return s;
    }
    zoxqm_u32 word = 0;
    // Taken as corrupt until proven otherwise, which covers a record too short for a header.
    s = ZOXQM_CORRUPT_MSG;
    if (size >= ZOXQMMSG_HEADER_SIZE) {
      // The first four bytes hold the message's own length in network order.
      // zoxqmMsg_CreateFromBytes() is given no size, so that length is checked against the record
      // first: a claim of 120 in a 100-byte record is refused.
      memcpy(&word, buffer_.data(), 4);
      if (ntohl(word) <= size) s = zoxqmMsg_CreateFromBytes(m, buffer_.data());
    }
    zoxqm_u32 fields = 0;
    // Asking for the field count tests the message beyond its header. If that fails, the message
    // is freed here, because visit() destroys one only after a successful read.
    if (s == ZOXQM_OK && (s = zoxqmMsg_GetNumFields(*m, &fields)) != ZOXQM_OK) {
      zoxqmMsg_Destroy(*m);
      *m = nullptr;
    }
    if (s != ZOXQM_OK) _zoxqm_derror("Error: Corrupted configuration file.");
    return s;
  }

  // A second record of a type the store keeps once: its content is merged
  // (pairs, subjects) or ignored (default pair), and it goes.
  Applied loadDefaultPair(zoxqm_u64 id, zoxqmMsg m) {
    if (store_.defaultRecordId != 0) {
      _zoxqm_derror("Warning: Discarding a second default network service record.");
      return Applied::Discard;
    }
    store_.defaultRecordId = id;
    const char* text = nullptr;
    // A missing or unreadable part leaves the string empty, and the record is kept.
    if (readString(m, "service", 1, &text) == ZOXQM_OK) store_.defaultService = text;
    if (readString(m, "network", 1, &text) == ZOXQM_OK) store_.defaultNetwork = text;
    return Applied::Yes;
  }

  Applied loadUser(zoxqm_u64 id, zoxqmMsg m) {
    const char* name = nullptr;
    if (readString(m, "un", 1, &name) != ZOXQM_OK) {
      _zoxqm_derror("Error: User record could not be read.");
      return Applied::Discard;
    }
    const char* password = "";
    zoxqm_u32 hashed = 0;
    const zoxqm_status p = readString(m, "pw", 1, &password);
    // A user without a password field is loaded with an empty one; hashed stays 0 and "pwt" is not
    // looked at.
    if (p == ZOXQM_NOT_FOUND) {
      password = "";
    } else if (p != ZOXQM_OK || zoxqmMsg_GetU32Ex(m, "pwt", &hashed, 0) != ZOXQM_OK) {
      hashed = 2;  // unreadable: refused below
      if (p != ZOXQM_OK) password = "";
    }
    SdUser* user = nullptr;
    const zoxqm_status s = newUser(store_, &user, id, name, password, hashed);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Error: User %s could not be created.", name);
      // Running out of memory says nothing against the record, so it stays for a later load; other
      // failures delete it.
      return s == ZOXQM_NO_MEMORY ? Applied::Leave : Applied::Discard;
    }
    // A nonempty password marked 0 was plain in the file. The user is queued so that finish()
    // writes the record again.
    if (hashed == 0 && password[0] != '\0') rehashed_.push_back(user);
    return Applied::Yes;
  }

  Applied loadCertificate(zoxqm_u64 id, zoxqmMsg m) {
    const char* name = nullptr;
    zoxqm_u64 certificateId = 0;
    zoxqm_u32 position = 0;
    const void* pem = nullptr;
    zoxqm_u32 pemSize = 0;
    // Ids 0 and UINT64_MAX are refused with the missing fields: the next free id is the highest
    // plus one, which would wrap to 0 after UINT64_MAX.
    if (readString(m, "un", 1, &name) != ZOXQM_OK ||
        zoxqmMsg_GetU64Ex(m, "ci", &certificateId, 0) != ZOXQM_OK ||
        zoxqmMsg_GetU32Ex(m, "cin", &position, 0) != ZOXQM_OK ||
        zoxqmMsg_GetOpaqueEx(m, "pe", &pem, &pemSize, 0) != ZOXQM_OK || pem == nullptr ||
        pemSize == 0 || certificateId == 0 || certificateId == UINT64_MAX) {
      _zoxqm_derror("Error: Certificate record could not be read.");
      return Applied::Discard;
    }
    auto owner = store_.users.find(name);
    if (owner == store_.users.end()) {
      _zoxqm_derror("Warning: Discarding certificate record for unknown user: %s.", name);
      return Applied::Discard;
    }
    // The first record with an id wins; a later one with the same id is dropped.
    if (store_.certificates.count(certificateId) != 0) {
      _zoxqm_derror("Error: Certificate could not be created from store file information.");
      return Applied::Discard;
    }
    zoxqm_status s = ZOXQM_OK;
    X509Ptr x = parseCertificate(pem, pemSize, nullptr, sdstatus::kInvalidCertificateData, &s);
    std::unique_ptr<SdCertificate> c;
    if (x != nullptr) c = makeCertificate(std::move(x), &s);
    if (c == nullptr) {
      _zoxqm_derror("Error: Certificate could not be created from store file information.");
      return s == ZOXQM_NO_MEMORY ? Applied::Leave : Applied::Discard;
    }
    c->id = certificateId;
    c->recordId = id;
    const char* path = nullptr;
    if (readString(m, "p", 1, &path) == ZOXQM_OK) c->path = path;
    (void)zoxqmMsg_GetDateTimeEx(m, "ad", &c->added, 0);  // optional
    // Keeps the next id above those loaded, in whatever order they come: 7 and then 3 gives 8.
    // This happens before the certificate is entered, so its id is passed over even if entering
    // fails.
    if (store_.nextCertificateId <= certificateId) store_.nextCertificateId = certificateId + 1;
    s = enterCertificate(store_, std::move(c), *owner->second, position, false);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Error: User certificate could not be assigned to a user.");
      return s == ZOXQM_NO_MEMORY ? Applied::Leave : Applied::Discard;
    }
    return Applied::Yes;
  }

  Applied loadPairs(zoxqm_u64 id, zoxqmMsg m) {
    Applied a = Applied::Yes;
    if (store_.pairsRecordId == 0) {
      store_.pairsRecordId = id;
    } else {
      a = Applied::Discard;  // merged into the first
      // The first record must be rewritten to hold the merged pairs, because this one is about to
      // be deleted.
      rewritePairs_ = true;
    }
    // Instances count from 1, and just a missing one ends the loop. A bad entry is skipped, so
    // those after it still load.
    for (zoxqm_u32 i = 1;; ++i) {
      const char* text = nullptr;
      const zoxqm_status s = readString(m, "network_service", i, &text);
      if (s == ZOXQM_NOT_FOUND) break;
      if (s != ZOXQM_OK) {
        _zoxqm_derror("Failure adding network and service: %s.", zoxqmStatus_GetText(s));
        rewritePairs_ = true;
        continue;
      }
      // Splits at the first slash, as sdUnauthorizePair() does. "/svc" is valid and has an empty
      // network, but text without a slash is refused.
      const char* slash = strchr(text, '/');
      if (slash == nullptr) {
        _zoxqm_derror("Failure adding network and service.");
        rewritePairs_ = true;
        continue;
      }
      // A repeated pair also lands here, so the rewrite leaves it in the record once.
      if (addPair(store_, std::string(text, slash), slash + 1) != ZOXQM_OK) {
        _zoxqm_derror("Cannot add network and service");
        rewritePairs_ = true;
      }
    }
    return a;
  }

  Applied loadSubjects(zoxqm_u64 id, zoxqmMsg m) {
    Applied a = Applied::Yes;
    if (store_.subjectsRecordId == 0) {
      store_.subjectsRecordId = id;
    } else {
      a = Applied::Discard;
      rewriteSubjects_ = true;
    }
    const struct {
      const char* field;
      SdSubjectList* list;
    } kinds[] = {{"pub_subject", &store_.publishable}, {"sub_subject", &store_.subscribable}};
    for (const auto& k : kinds) {
      for (zoxqm_u32 i = 1;; ++i) {
        const char* text = nullptr;
        zoxqm_status s = readString(m, k.field, i, &text);
        if (s == ZOXQM_NOT_FOUND) break;
        if (s == ZOXQM_OK) s = addSubject(*k.list, text);
        // Covers both an unreadable field and a subject that addSubject() refused. A repeated
        // subject is no error and causes no rewrite.
        if (s != ZOXQM_OK) {
          _zoxqm_derror("Cannot add subject to list: %s.", zoxqmStatus_GetText(s));
          rewriteSubjects_ = true;
        }
      }
    }
    return a;
  }

  SdStore& store_;
  std::vector<char> buffer_;
  std::vector<zoxqm_u64> discard_;
  std::vector<SdUser*> rehashed_;
  bool rewritePairs_ = false, rewriteSubjects_ = false;
};

zoxqm_status openOn(SdRecords& records, const char* pathForLog) {
  // The old store goes first, so a failed opening leaves no store open rather than the previous
  // one.
  sdStoreClose();
  // Declared before the change lock, so on an early return the lock is released first and the
  // store it refers to is destroyed after it.
  auto store = std::make_unique<SdStore>();
  store->records = &records;
  store->publishable.tree = _zoxqmSublist_Create();
  store->subscribable.tree = _zoxqmSublist_Create();
  if (store->publishable.tree == nullptr || store->subscribable.tree == nullptr)
    return ZOXQM_NO_MEMORY;
  // The holder's pool timer writes the store file too, under the daemon
  // mutex.
  SdChangeLock hold(*store);
  Loader loader(*store);
  for (const bool certificates : {false, true}) {
    const zoxqm_status s = records.scan([&](zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type) {
      loader.visit(id, size, type, certificates);
    });
    // Returning here skips finish(), so the deletions and rewrites noted so far are not carried
    // out, and the unpublished store is freed.
    if (s != ZOXQM_OK) {
      _zoxqm_derror("unable to scan store file %s: %s.", pathForLog, sdAnyStatusText(s));
      return s;
    }
  }
  loader.finish();
  // Published once fully loaded; until then the pair functions find null and refuse.
  gSdStore = store.release();
  return ZOXQM_OK;
}

}  // namespace

// Opens on the caller's records, which must outlive the store because it keeps their address. No
// certificate use is registered this way.
zoxqm_status sdStoreOpenOn(SdRecords& records) { return openOn(records, "(memory)"); }

namespace {

// The Diffie-Hellman size the daemon-to-clients role is registered with.
constexpr zoxqm_u32 kClientDhBits = 768;

// The holder calls this with use 3's certificate whenever it is bound or
// replaced: the client listeners' TLS role takes it for new connections.
void onClientCertificate(const void* pem, zoxqm_u32 length, const char* passPhrase, void*) {
  const int s = registerSslRoleDaemonToClients(pem, length, passPhrase, kClientDhBits);
  // A failure is just logged, as this callback has no status to return.
  if (s != 0) _zoxqm_derror("Unable to register certificate [%d].", s);
}

}  // namespace

zoxqm_status sdStoreOpen() {
  const char* path = gDaemonOptions.storePath != nullptr ? gDaemonOptions.storePath : "";
  const zoxqm_status s = openOn(daemonStoreRecords(), path);
  if (s != ZOXQM_OK) return s;
  // Done after the store has opened. If registering fails, that is logged and the opening still
  // counts as a success.
  const zoxqm_status r = certHolderRegisterUse(
      kCertUseDaemonToClients, "Daemon to Clients (between this daemon and applications)",
      onClientCertificate, nullptr);
  if (r != ZOXQM_OK) _zoxqm_derror("Unable to register certificate [%d].", static_cast<int>(r));
  return ZOXQM_OK;
}

// May be called with no store open, since deleting null does nothing. It takes no lock, and the
// pair functions test gSdStore before they lock, so closing must not overlap with their calls.
void sdStoreClose() {
  delete gSdStore;
  gSdStore = nullptr;
}
