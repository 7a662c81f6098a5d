/*
 * Holds the daemon's certificates with their encrypted keys in numbered slots, the uses bound to
 * those slots and a random pool, all in one global holder and mirrored as records in the store.
 * certHolderInit scans the store, then completeHolder adds what is still needed and starts the
 * timer that renews the pool. A new certificate is parsed before any lock is taken, then written
 * and put in its slot under the store lock and the holder's mutex. Callbacks run on copies after
 * the locks are released. Detaching the store ends the writes, while views and registrations go on
 * working.
 */
#include "qmd/secure/cert_holder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "qmd/admin/http_admin.h"
#include "qmd/secure/self_signed_cert.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

namespace {

// The bytes are overwritten first, because clear() alone leaves them in the buffer.
// OPENSSL_cleanse is used because the compiler may not optimize it away.
void wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

struct CertEntry {
  // Zero means that no record exists yet, so writeRecord appends one; otherwise it overwrites this
  // record.
  zoxqm_u64 recordId = 0;
  std::string pem;  // certificate and encrypted key, as given (may end in NUL)
  std::string passPhrase;
  std::string sourcePath;  // empty when not known
  X509* cert = nullptr;
  CertEntry() = default;
  // Copying is ruled out because the destructor frees cert, which a copy would free a second time.
  CertEntry(const CertEntry&) = delete;
  CertEntry& operator=(const CertEntry&) = delete;
  ~CertEntry() {
    wipe(&pem);
    wipe(&passPhrase);
    X509_free(cert);
  }
};
using EntryPtr = std::unique_ptr<CertEntry>;

struct CertUse {
  // Empty for a use that was loaded from the store but has not been registered in this run;
  // certHolderView leaves such uses out.
  std::string description;
  zoxqm_u32 slot = 0;
  CertUseCallback callback = nullptr;
  void* closure = nullptr;
};

// A callback to run once the locks are released, with its own copy of
// what it is given.
struct PendingCall {
  CertUseCallback callback = nullptr;
  void* closure = nullptr;
  std::string pem;
  std::string passPhrase;
  PendingCall() = default;
  PendingCall(PendingCall&&) = default;
  ~PendingCall() {
    wipe(&pem);
    wipe(&passPhrase);
  }
};

struct Holder {
  std::mutex mutex;
  // Under the mutex:
  bool made = false;
  // Null after certHolderDetachStore although made stays true; writeRecord then refuses to write.
  _zoxqmDr store = nullptr;
  std::mutex* storeLock = nullptr;
  zoxqm_u64 poolRecordId = 0;
  std::vector<unsigned char> pool;
  std::array<EntryPtr, kCertSlots> slots;
  std::map<zoxqm_u32, CertUse> uses;
  // Zero until a uses record is loaded or written, which tells completeHolder that it has to write
  // one.
  zoxqm_u64 usesRecordId = 0;
  zoxqmEvent poolTimer = 0;
};
Holder gHolder;
// Atomic because it is set without the holder's mutex. It is read when the timer is created, so a
// new value takes effect at the next certHolderInit.
std::atomic<double> gPoolPeriod{kPoolPeriod};

void setError(char* errBuf, size_t size, const char* text) {
  if (errBuf != nullptr && size != 0) snprintf(errBuf, size, "%s", text);
}

// The store lock, when there is one, taken before the holder's mutex.
class StoreAndHolder {
 public:
  StoreAndHolder() {
    // The store lock is fixed while the holder is made; read it first.
    std::mutex* lock = nullptr;
    {
      // The mutex is let go again before the store lock is taken. Waiting for the store lock while
      // holding it would reverse the lock order and could deadlock with a thread that holds the
      // store lock.
      std::lock_guard<std::mutex> hold(gHolder.mutex);
      lock = gHolder.storeLock;
    }
    if (lock != nullptr) store_ = std::unique_lock<std::mutex>(*lock);
    // The holder may have been closed or detached between the two steps, so code that uses this
    // guard to write tests made or store afterwards.
    holder_ = std::unique_lock<std::mutex>(gHolder.mutex);
  }

 private:
  std::unique_lock<std::mutex> store_;
  std::unique_lock<std::mutex> holder_;
};

// --- Entries ---------------------------------------------------------------

zoxqm_status makeEntry(const void* data, size_t length, const char* passPhrase,
                       const char* sourcePath, EntryPtr* out) {
  // The upper limit keeps the length valid for the 32-bit casts here and in runCalls.
  if (data == nullptr || length == 0 || length > 0x7fffffffu || passPhrase == nullptr)
    return ZOXQM_INVALID_ARG;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  const zoxqmSSL_status st = _zoxqmSSL_extractCertAndKey(
      nullptr, data, static_cast<zoxqm_u32>(length), passPhrase, &cert, &key);
  // The key is extracted only to prove that the pass phrase opens it; the entry keeps the
  // encrypted text. EVP_PKEY_free accepts null, so it can run before the status is looked at.
  EVP_PKEY_free(key);
  if (st != ZOXQMSSL_OK) return st == ZOXQMSSL_NO_MEMORY ? ZOXQM_NO_MEMORY : ZOXQM_INVALID_ARG;
  auto entry = std::make_unique<CertEntry>();
  entry->cert = cert;
  // Assigned with its length, so that a final NUL stays part of the text.
  entry->pem.assign(static_cast<const char*>(data), length);
  entry->passPhrase = passPhrase;
  if (sourcePath != nullptr) entry->sourcePath = sourcePath;
  *out = std::move(entry);
  return ZOXQM_OK;
}

// The text and pass phrase are copied because another thread may replace the entry, and so free
// it, before runCalls gets to it.
PendingCall callOf(const CertUse& use, const CertEntry& entry) {
  PendingCall call;
  call.callback = use.callback;
  call.closure = use.closure;
  call.pem = entry.pem;
  call.passPhrase = entry.passPhrase;
  return call;
}

// The callbacks of the uses bound to slot (holder mutex held).
std::vector<PendingCall> callsForSlot(zoxqm_u32 slot) {
  // The slot must be below kCertSlots; the array access does not check it. An empty slot gives no
  // calls.
  std::vector<PendingCall> calls;
  const CertEntry* entry = gHolder.slots[slot].get();
  if (entry == nullptr) return calls;
  for (const auto& [code, use] : gHolder.uses)
    if (use.slot == slot && use.callback != nullptr) calls.push_back(callOf(use, *entry));
  return calls;
}

// Must run without the holder's mutex: a callback that came back into the holder would otherwise
// lock the same non-recursive mutex again. Clearing the list wipes the copies.
void runCalls(std::vector<PendingCall>* calls) {
  for (PendingCall& c : *calls)
    c.callback(c.pem.data(), static_cast<zoxqm_u32>(c.pem.size()), c.passPhrase.c_str(), c.closure);
  calls->clear();
}

// --- Records ---------------------------------------------------------------

struct MsgOwner {
  zoxqmMsg m = nullptr;
  ~MsgOwner() {
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
};

// Writes the message over *id, or appends it with its type and sets *id.
// The message's bytes are wiped afterwards: they may hold a pass phrase.
zoxqm_status writeRecord(zoxqmMsg m, zoxqm_u64* id, zoxqm_u32 type) {
  // The caller holds the store lock, if there is one, and the holder's mutex.
  if (gHolder.store == nullptr) return ZOXQM_NOT_INITIALIZED;
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_status s = zoxqmMsg_GetByteSize(m, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(m, &bytes);
  if (s != ZOXQM_OK) return s;
  // A first write with *id at 0 appends and might set it to 7; the next write then updates record
  // 7. A failed append leaves 0, so a later attempt appends again.
  if (*id != 0) {
    s = _zoxqmDr_Update(gHolder.store, *id, bytes, size);
  } else {
    zoxqm_u64 fresh = 0;
    s = _zoxqmDr_Append(gHolder.store, &fresh, bytes, size, type);
    if (s == ZOXQM_OK) *id = fresh;
  }
  // The bytes belong to the message itself, so it can only be destroyed after this.
  OPENSSL_cleanse(const_cast<void*>(bytes), size);
  return s;
}

zoxqm_status writePool() {
  MsgOwner m;
  zoxqm_status s = zoxqmMsg_Create(&m.m);
  if (s == ZOXQM_OK)
    s = zoxqmMsg_AddOpaqueEx(m.m, "rdp", gHolder.pool.data(),
                             static_cast<zoxqm_u32>(gHolder.pool.size()), 0);
  if (s == ZOXQM_OK) s = writeRecord(m.m, &gHolder.poolRecordId, kPoolRecordType);
  if (s != ZOXQM_OK)
    _zoxqm_derror("Error: Could not record quadrel into store file: %s.", zoxqmStatus_GetText(s));
  return s;
}

// loadEntry reads these fields back by the same names. The certificate text is opaque data, which
// preserves its exact length and a final NUL. A first write also sets the entry's recordId.
zoxqm_status writeEntry(zoxqm_u32 slot, CertEntry* entry) {
  MsgOwner m;
  zoxqm_status s = zoxqmMsg_Create(&m.m);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m.m, "ci", slot, 0);
  if (s == ZOXQM_OK)
    s = zoxqmMsg_AddOpaqueEx(m.m, "pdo", entry->pem.data(),
                             static_cast<zoxqm_u32>(entry->pem.size()), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m.m, "p", entry->passPhrase.c_str(), 0);
  if (s == ZOXQM_OK && !entry->sourcePath.empty())
    s = zoxqmMsg_AddStringEx(m.m, "op", entry->sourcePath.c_str(), 0);
  if (s == ZOXQM_OK) s = writeRecord(m.m, &entry->recordId, kCertRecordType);
  if (s != ZOXQM_OK)
    _zoxqm_derror("Error: Could not record certificate into store file: %s.",
                  zoxqmStatus_GetText(s));
  return s;
}

zoxqm_status writeUses() {
  MsgOwner m;
  zoxqm_status s = zoxqmMsg_Create(&m.m);
  // All uses share one field name, and the use code travels as the 16-bit field id. Use 1 bound to
  // slot 2 becomes a "ccl" field with id 1 and value 2.
  for (auto it = gHolder.uses.begin(); s == ZOXQM_OK && it != gHolder.uses.end(); ++it)
    s = zoxqmMsg_AddU32Ex(m.m, "ccl", it->second.slot, static_cast<zoxqm_u16>(it->first));
  if (s == ZOXQM_OK) s = writeRecord(m.m, &gHolder.usesRecordId, kCertUsesRecordType);
  if (s != ZOXQM_OK)
    _zoxqm_derror("Error: Could not record certificate uses into store file: %s.",
                  zoxqmStatus_GetText(s));
  return s;
}

// --- Loading ---------------------------------------------------------------

bool fieldOfType(zoxqmMsg m, const char* name, zoxqm_u8 type, zoxqmMsgField* f) {
  return zoxqmMsg_GetFieldEx(m, name, f, 0) == ZOXQM_OK && f->type == type && f->count == 1;
}

// A string field's text, bounded by the field's size.
bool stringField(zoxqmMsg m, const char* name, std::string* out) {
  zoxqmMsgField f;
  if (!fieldOfType(m, name, ZOXQMMSG_TYPE_STRING, &f) || f.data.str == nullptr) return false;
  // strnlen stops at the field's size even when the text has no NUL.
  out->assign(f.data.str, strnlen(f.data.str, f.size));
  return true;
}

void loadPool(zoxqm_u64 id, zoxqmMsg m) {
  zoxqmMsgField f;
  if (!fieldOfType(m, "rdp", ZOXQMMSG_TYPE_OPAQUE, &f) || f.size == 0 || f.data.buf == nullptr) {
    _zoxqm_derror("Ignoring a random pool record without its pool.");
    return;
  }
  const auto* p = static_cast<const unsigned char*>(f.data.buf);
  gHolder.pool.assign(p, p + f.size);
  // The id is kept only together with a usable pool. Otherwise it stays as it was, and with no
  // pool loaded completeHolder makes a new one.
  gHolder.poolRecordId = id;
}

void loadEntry(zoxqm_u64 id, zoxqmMsg m) {
  zoxqmMsgField ci;
  zoxqmMsgField pdo;
  std::string pem;
  std::string passPhrase;
  std::string path;
  if (!fieldOfType(m, "ci", ZOXQMMSG_TYPE_U32, &ci)) {
    _zoxqm_derror("Ignoring a certificate record without its index.");
    return;
  }
  // Checked before the index is used on the slot array below.
  if (ci.data.u32 >= kCertSlots) {
    _zoxqm_derror("Ignoring a certificate record for index %u.", ci.data.u32);
    return;
  }
  // The opaque form is preferred; the string form is read only when there is none.
  if (fieldOfType(m, "pdo", ZOXQMMSG_TYPE_OPAQUE, &pdo) && pdo.data.buf != nullptr &&
      pdo.size != 0) {
    pem.assign(static_cast<const char*>(pdo.data.buf), pdo.size);
  } else if (stringField(m, "pd", &pem) && !pem.empty()) {
    pem.push_back('\0');  // older records: the text and its NUL
  }
  // A pass phrase field must be present, though it may be empty.
  const bool complete = !pem.empty() && stringField(m, "p", &passPhrase);
  const bool hasPath = stringField(m, "op", &path);
  EntryPtr entry;
  // The stored text is parsed again, so a damaged record is logged and skipped without making the
  // start fail.
  const zoxqm_status s = complete
                             ? makeEntry(pem.data(), pem.size(), passPhrase.c_str(),
                                         hasPath && !path.empty() ? path.c_str() : nullptr, &entry)
                             : ZOXQM_INVALID_ARG;
  wipe(&pem);
  wipe(&passPhrase);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Ignoring the certificate record for index %u: %s.", ci.data.u32,
                  complete ? "no valid certificate and key" : "incomplete");
    return;
  }
  // With the record's id, a later replacement of this slot overwrites the same record.
  entry->recordId = id;
  // If two records name the same slot, the one scanned later wins.
  gHolder.slots[ci.data.u32] = std::move(entry);
}

void loadUses(zoxqm_u64 id, zoxqmMsg m) {
  // Set even if some fields below are ignored, so the next writeUses overwrites this record and
  // does not append a second one.
  gHolder.usesRecordId = id;
  for (zoxqm_u32 i = 0;; ++i) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK) break;
    if (f.name == nullptr || strcmp(f.name, "ccl") != 0) continue;
    // The field id is the use code, and 0 is not a valid one.
    if (f.type != ZOXQMMSG_TYPE_U32 || f.count != 1 || f.id == 0) {
      _zoxqm_derror("Ignoring a certificate use without a use code or slot.");
      continue;
    }
    // A slot outside 0..3 is bound to slot 0 once loading is done.
    gHolder.uses[f.id].slot = f.data.u32;
  }
}

void loadRecord(zoxqm_u32 type, zoxqm_u64 id, const void* bytes, zoxqm_u32 size) {
  // The message's length word may not reach past the record.
  zoxqm_u32 word = 0;
  // Also makes sure that the four bytes of the length word can be read.
  if (bytes == nullptr || size < ZOXQMMSG_HEADER_SIZE) return;
  memcpy(&word, bytes, 4);
  // The message is built from a pointer alone, without the record's size. A record of 100 bytes
  // whose first word, in network byte order, says 120 is refused; one that says 100 is accepted.
  if (ntohl(word) > size) {
    _zoxqm_derror("Ignoring certificate holder record %u: not a message.", type);
    return;
  }
  MsgOwner m;
  if (zoxqmMsg_CreateFromBytes(&m.m, bytes) != ZOXQM_OK) {
    // Reset so that MsgOwner does not destroy anything after a failed creation.
    m.m = nullptr;
    _zoxqm_derror("Ignoring certificate holder record %u: not a message.", type);
    return;
  }
  if (type == kPoolRecordType) loadPool(id, m.m);
  if (type == kCertRecordType) loadEntry(id, m.m);
  if (type == kCertUsesRecordType) loadUses(id, m.m);
  // The copy held a pass phrase and an encrypted key.
  zoxqm_u32 n = 0;
  // The loaders have copied what they keep, so the message's bytes can be wiped here.
  const void* own = nullptr;
  if (zoxqmMsg_GetByteSize(m.m, &n) == ZOXQM_OK && zoxqmMsg_GetAsBytes(m.m, &own) == ZOXQM_OK)
    OPENSSL_cleanse(const_cast<void*>(own), n);
}

// Runs inside certHolderInit's scan with the holder's mutex held. Records of other types and
// unreadable ones are passed over, and every path returns nullptr.
void* onScan(_zoxqmDr store, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* closure) {
  if (type < kPoolRecordType || type > kCertUsesRecordType) return nullptr;
  // At least one byte, so that data() is a real pointer for an empty record too; loadRecord then
  // turns that record away by its size.
  std::vector<unsigned char> bytes(size != 0 ? size : 1);
  const zoxqm_status s = _zoxqmDr_Get(store, id, bytes.data(), size);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Ignoring certificate holder record %u: %s.", type, zoxqmStatus_GetText(s));
  } else {
    loadRecord(type, id, bytes.data(), size);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  (void)closure;
  return nullptr;
}

// --- The holder ------------------------------------------------------------

// Everything freed (holder mutex held); the timer is the caller's.
void clearHolder() {
  // Resetting a slot runs the entry's destructor, which wipes its text and pass phrase. The pool
  // is a plain vector and has to be wiped by hand below.
  for (auto& slot : gHolder.slots) slot.reset();
  gHolder.uses.clear();
  if (!gHolder.pool.empty()) OPENSSL_cleanse(gHolder.pool.data(), gHolder.pool.size());
  gHolder.pool.clear();
  gHolder.poolRecordId = 0;
  gHolder.usesRecordId = 0;
  gHolder.store = nullptr;
  gHolder.storeLock = nullptr;
  gHolder.made = false;
}

void onPoolTimer(zoxqmEvent, zoxqmMsg, void*) {
  StoreAndHolder hold;
  // A firing that was waiting for the locks during a detach or close ends here.
  if (!gHolder.made || gHolder.store == nullptr) return;
  std::vector<unsigned char> fresh(kPoolSize);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    ERR_clear_error();
    _zoxqm_derror("Error: the random pool could not be renewed.");
    return;
  }
  // The new pool goes in first because writePool writes gHolder.pool. If the write fails, the
  // second swap restores the old one, so memory and store still agree. Either way fresh ends up
  // with the discarded bytes, which are then wiped.
  gHolder.pool.swap(fresh);
  if (writePool() != ZOXQM_OK) gHolder.pool.swap(fresh);  // as it was
  OPENSSL_cleanse(fresh.data(), fresh.size());
}

void stopPoolTimer() {
  zoxqmEvent timer = 0;
  {
    std::lock_guard<std::mutex> hold(gHolder.mutex);
    // The handle is taken and zeroed under the mutex, so two callers cannot destroy the same
    // timer. The destruction happens after the mutex is released, since onPoolTimer needs it to
    // finish.
    timer = gHolder.poolTimer;
    gHolder.poolTimer = 0;
  }
  // A firing in progress finishes under the locks; later ones find the
  // holder without store or gone.
  if (timer != 0) (void)zoxqmEvent_DestroyEx(timer, nullptr);
}

// Steps of certHolderInit after the scan (both locks held).
zoxqm_status completeHolder(const char* httpsSpec) {
  _zoxqmSSL_setVerbose(ZOXQM_TRUE);
  _zoxqm_derror("Initializing random pool...");
  // Seeding comes before the key and the new pool are made below. An empty pool is passed as null
  // with size 0.
  if (_zoxqmSSL_initialSeed(gHolder.pool.empty() ? nullptr : gHolder.pool.data(),
                            static_cast<zoxqm_u32>(gHolder.pool.size())) != ZOXQMSSL_OK)
    return ZOXQM_INIT_FAILURE;
  zoxqm_status s = ZOXQM_OK;
  // Slot 0 has to be filled, because new uses and uses with an unusable slot are bound to it.
  if (gHolder.slots[0] == nullptr) {
    char name[65] = {};
    s = httpResolveHostNames(nullptr, nullptr, 0, httpsSpec, name, sizeof name);
    std::string pem;
    std::string passPhrase;
    if (s == ZOXQM_OK) s = createSelfSignedCert(name, &pem, &passPhrase);
    EntryPtr entry;
    if (s == ZOXQM_OK) s = makeEntry(pem.data(), pem.size(), passPhrase.c_str(), nullptr, &entry);
    wipe(&pem);
    wipe(&passPhrase);
    // Written before it goes into the slot, so a failed write does not leave an unrecorded
    // certificate there.
    if (s == ZOXQM_OK) s = writeEntry(0, entry.get());
    if (s != ZOXQM_OK) return s;
    gHolder.slots[0] = std::move(entry);
  }
  // With no uses record loaded, one is written even if no binding changes.
  bool rebound = gHolder.usesRecordId == 0;
  for (auto& [code, use] : gHolder.uses) {
    // If the store binds use 1 to slot 2 but slot 2 is empty, the use moves to slot 0 and the
    // record is rewritten.
    if (use.slot < kCertSlots && gHolder.slots[use.slot] != nullptr) continue;
    use.slot = 0;
    rebound = true;
  }
  if (rebound && (s = writeUses()) != ZOXQM_OK) return s;
  if (gHolder.pool.empty()) {
    gHolder.pool.resize(kPoolSize);
    if (RAND_bytes(gHolder.pool.data(), static_cast<int>(kPoolSize)) != 1) {
      ERR_clear_error();
      return ZOXQM_NO_MEMORY;
    }
    if ((s = writePool()) != ZOXQM_OK) return s;
  }
  // The timer is the last step, so no later failure has to undo it. Its first firing waits until
  // the caller releases the locks.
  s = zoxqmEvent_CreateTimer(&gHolder.poolTimer, ZOXQM_EVM_TIMER_QUEUE, onPoolTimer,
                             gPoolPeriod.load(), nullptr);
  if (s != ZOXQM_OK) {
    // A zero handle tells stopPoolTimer and certHolderInit that there is nothing to destroy.
    gHolder.poolTimer = 0;
    return ZOXQM_INIT_FAILURE;
  }
  return ZOXQM_OK;
}

bool slotArgument(zoxqm_u32 slot, char* errBuf, size_t size) {
  if (slot < kCertSlots) return true;
  setError(errBuf, size, "Invalid certificate index.");
  return false;
}

// Puts a made entry into its slot and writes it; the callbacks of the
// slot's uses follow.
zoxqm_status replaceEntry(zoxqm_u32 slot, EntryPtr entry, char* errBuf, size_t size) {
  // The slot must already have been checked with slotArgument. The list lives outside the locked
  // block so that the callbacks run after both locks are released.
  std::vector<PendingCall> calls;
  {
    StoreAndHolder hold;
    if (!gHolder.made || gHolder.store == nullptr) {
      setError(errBuf, size, "Certificate could not be stored.");
      return ZOXQM_NOT_INITIALIZED;
    }
    EntryPtr& current = gHolder.slots[slot];
    // Taking over the old record id makes the write replace that record. For an empty slot the id
    // is 0 and a record is appended.
    entry->recordId = current != nullptr ? current->recordId : 0;
    // The write comes before the swap, so on failure the current certificate stays in use.
    if (writeEntry(slot, entry.get()) != ZOXQM_OK) {
      setError(errBuf, size, "Certificate could not be stored.");
      return ZOXQM_IO_FAILED;
    }
    // This destroys the previous entry and wipes its secrets. The calls are collected afterwards,
    // so they carry the new certificate.
    current = std::move(entry);
    calls = callsForSlot(slot);
  }
  runCalls(&calls);
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status certHolderInit(_zoxqmDr store, std::mutex* storeLock, const char* httpsSpec) {
  {
    std::lock_guard<std::mutex> hold(gHolder.mutex);
    // A call on a holder that is already made succeeds and ignores its arguments.
    if (gHolder.made) return ZOXQM_OK;
  }
  if (store == nullptr) return ZOXQM_INVALID_ARG;
  if (_zoxqmSSL_init() != ZOXQMSSL_OK) {
    _zoxqm_derror("Cannot create certificate holder structure.");
    return ZOXQM_NO_MEMORY;
  }
  // Declared before the mutex guard, so the store lock is taken first and released last, in the
  // same order as in StoreAndHolder.
  std::unique_lock<std::mutex> storeHold;
  if (storeLock != nullptr) storeHold = std::unique_lock<std::mutex>(*storeLock);
  std::lock_guard<std::mutex> hold(gHolder.mutex);
  // Another thread may have made the holder while no lock was held, so the test is repeated.
  if (gHolder.made) return ZOXQM_OK;
  clearHolder();
  gHolder.store = store;
  gHolder.storeLock = storeLock;
  // Set before the scan, but other threads cannot see it until the mutex is released; each failure
  // below clears it again.
  gHolder.made = true;
  zoxqm_status s = _zoxqmDr_Scan(store, onScan, nullptr);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Error: unable to scan store file: %s.", zoxqmStatus_GetText(s));
    clearHolder();
    return ZOXQM_INIT_FAILURE;
  }
  s = completeHolder(httpsSpec != nullptr ? httpsSpec : "");
  if (s != ZOXQM_OK) {
    if (gHolder.poolTimer != 0) (void)zoxqmEvent_DestroyEx(gHolder.poolTimer, nullptr);
    gHolder.poolTimer = 0;
    clearHolder();
  }
  return s;
}

void certHolderDetachStore() {
  // The timer goes first, then the guard waits for a write in progress. After the return the
  // holder no longer writes to the store. Replacing a certificate or moving a use to another slot
  // then fails with ZOXQM_NOT_INITIALIZED.
  stopPoolTimer();
  StoreAndHolder hold;
  gHolder.store = nullptr;
}

void certHolderClose() {
  stopPoolTimer();
  // The guard holds its own pointer to the store lock, so it can still release it after
  // clearHolder has reset the one in gHolder.
  StoreAndHolder hold;
  clearHolder();
}

void certHolderSetPoolPeriod(double seconds) {
  // Zero, negative and NaN values all fail the comparison and select the default.
  gPoolPeriod.store(seconds > 0 ? seconds : kPoolPeriod);
}

zoxqm_status certHolderRegisterUse(zoxqm_u32 useCode, const char* description,
                                   CertUseCallback callback, void* closure) {
  // The code must fit the 16-bit field id that writeUses stores it in, and loadUses ignores id 0.
  if (description == nullptr || *description == '\0' || useCode == 0 || useCode > 0xffff)
    return ZOXQM_INVALID_ARG;
  std::vector<PendingCall> calls;
  {
    // The holder's mutex is enough, since nothing is written to the store. A new use needs no
    // record, because slot 0 is also what it would get after a restart.
    std::lock_guard<std::mutex> hold(gHolder.mutex);
    if (!gHolder.made) return ZOXQM_NOT_INITIALIZED;
    // A use that was loaded from the store keeps its slot; only the description and callback are
    // set here.
    CertUse& use = gHolder.uses[useCode];  // a new use is bound to slot 0
    use.description = description;
    use.callback = callback;
    use.closure = closure;
    const CertEntry* entry = use.slot < kCertSlots ? gHolder.slots[use.slot].get() : nullptr;
    if (callback != nullptr && entry != nullptr) calls.push_back(callOf(use, *entry));
  }
  runCalls(&calls);
  return ZOXQM_OK;
}

zoxqm_status certHolderSetFromFile(zoxqm_u32 slot, const char* path, const char* passPhrase,
                                   char* errBuf, size_t size) {
  static const char kNotOpened[] =
      "The certificate file you specified could not be opened: File not found, not accessible "
      "or invalid certificate.";
  if (!slotArgument(slot, errBuf, size)) return ZOXQM_INVALID_ARG;
  if (path == nullptr || *path == '\0' || passPhrase == nullptr) {
    setError(errBuf, size,
             "This request to set the certificate was malformed. Check your pathname and "
             "passphrase.");
    return ZOXQM_INVALID_ARG;
  }
  // A regular file of bounded size only: a mistyped path must not make the
  // daemon read a device or a pipe, or without limit.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, so the file type can
  // be tested. fstat looks at the opened file itself, not at the path again.
  struct stat st = {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<zoxqm_u64>(st.st_size) > kCertFileLimit) {
    if (fd >= 0) close(fd);
    setError(errBuf, size, kNotOpened);
    return ZOXQM_INVALID_ARG;
  }
  std::string data;
  // One byte more than the limit, to notice a file that grew after fstat: got then reaches
  // kCertFileLimit + 1 and the file is refused. Allocating once also avoids copies of the data
  // left behind by a growing buffer.
  data.resize(kCertFileLimit + 1);
  size_t got = 0;
  bool readFailed = false;
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    // A read interrupted by a signal is simply repeated; a result of 0 is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (readFailed || got == 0 || got > kCertFileLimit) {
    wipe(&data);
    setError(errBuf, size, kNotOpened);
    return ZOXQM_IO_FAILED;
  }
  // Cut to the bytes read, so that the parser and the record do not get the unused zeros.
  data.resize(got);
  EntryPtr entry;
  const zoxqm_status s = makeEntry(data.data(), data.size(), passPhrase, path, &entry);
  wipe(&data);
  if (s == ZOXQM_NO_MEMORY) {
    setError(errBuf, size,
             "The certificate file you specified could not be read: Out-of-memory condition.");
    return s;
  }
  if (s != ZOXQM_OK) {
    setError(errBuf, size, kNotOpened);
    return ZOXQM_INVALID_ARG;
  }
  return replaceEntry(slot, std::move(entry), errBuf, size);
}

zoxqm_status certHolderSetFromText(zoxqm_u32 slot, const char* text, const char* passPhrase,
                                   char* errBuf, size_t size) {
  if (!slotArgument(slot, errBuf, size)) return ZOXQM_INVALID_ARG;
  if (text == nullptr || *text == '\0' || passPhrase == nullptr) {
    setError(errBuf, size, "Input data does not constitute a valid certificate.");
    return ZOXQM_INVALID_ARG;
  }
  EntryPtr entry;
  // The NUL is counted in, so the stored text ends in one, as it does for older records. No path
  // is passed, so a path known for the slot before is dropped.
  const zoxqm_status s = makeEntry(text, strlen(text) + 1, passPhrase, nullptr, &entry);
  if (s == ZOXQM_INVALID_ARG) {
    setError(errBuf, size, "Input data does not constitute a valid certificate.");
    return s;
  }
  if (s != ZOXQM_OK) {
    setError(errBuf, size, "Certificate could not be created from text.");
    return s;
  }
  return replaceEntry(slot, std::move(entry), errBuf, size);
}

zoxqm_status certHolderAssignUse(zoxqm_u32 useCode, zoxqm_u32 slot, char* errBuf, size_t size) {
  std::vector<PendingCall> calls;
  {
    StoreAndHolder hold;
    if (!gHolder.made) {
      setError(errBuf, size, "Operation could not be completed.");
      return ZOXQM_NOT_INITIALIZED;
    }
    auto it = gHolder.uses.find(useCode);
    if (it == gHolder.uses.end()) {
      setError(errBuf, size, "Operation could not be completed.");
      return ZOXQM_NOT_FOUND;
    }
    // An empty slot is refused, which keeps every use bound to a slot that holds a certificate.
    if (slot >= kCertSlots || gHolder.slots[slot] == nullptr) {
      setError(errBuf, size, "Invalid certificate index.");
      return ZOXQM_INVALID_ARG;
    }
    CertUse& use = it->second;
    if (use.slot != slot) {
      const zoxqm_u32 old = use.slot;
      // Changed before the write because writeUses reads the bindings from gHolder.uses; a failed
      // write puts the old slot back.
      use.slot = slot;
      const zoxqm_status s = writeUses();
      if (s != ZOXQM_OK) {
        use.slot = old;
        setError(errBuf, size, "Operation could not be completed.");
        return s;
      }
    }
    // Called even when the slot did not change, so assigning the same slot again repeats the
    // callback without a store write.
    if (use.callback != nullptr) calls.push_back(callOf(use, *gHolder.slots[slot]));
  }
  runCalls(&calls);
  return ZOXQM_OK;
}

std::string certificateBlocksOf(const char* data, size_t length) {
  static const char kBegin[] = "-----BEGIN ";
  std::string out;
  // Null data is treated as empty text, whatever the length.
  const std::string_view text(data != nullptr ? data : "", data != nullptr ? length : 0);
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    // sizeof counts the final NUL, so 12 - 1 = 11 characters are skipped and the label starts
    // right after "BEGIN ".
    const size_t labelStart = at + sizeof kBegin - 1;
    const size_t labelEnd = text.find("-----", labelStart);
    if (labelEnd == std::string_view::npos) break;
    const std::string_view label = text.substr(labelStart, labelEnd - labelStart);
    // The end line must carry the same label as the begin line. For a key block followed by a
    // certificate block, the key is skipped as a whole and only the certificate is returned, with
    // a newline added.
    const std::string end = "-----END " + std::string(label) + "-----";
    const size_t endAt = text.find(end, labelEnd);
    if (endAt == std::string_view::npos) break;  // an unterminated block: none of it
    const size_t next = endAt + end.size();
    // Only certificates: "CERTIFICATE", "X509 CERTIFICATE", "TRUSTED
    // CERTIFICATE". Keys of every label, parameters and requests stay out.
    const bool certificate =
        label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
    if (certificate) {
      out.append(text.substr(at, next - at));
      out.push_back('\n');
    }
    // The search goes on after the end line, so a begin line inside a block is not looked at
    // separately.
    at = next;
  }
  return out;
}

zoxqm_status certHolderView(std::array<CertSlotView, kCertSlots>* slots,
                            std::vector<CertUseView>* uses) {
  // Everything is copied under the mutex, so the caller can use the views without a lock. They
  // contain no pass phrase and no key.
  std::lock_guard<std::mutex> hold(gHolder.mutex);
  if (!gHolder.made) return ZOXQM_NOT_INITIALIZED;
  for (zoxqm_u32 i = 0; i < kCertSlots; ++i) {
    CertSlotView& v = (*slots)[i];
    v = CertSlotView{};
    const CertEntry* e = gHolder.slots[i].get();
    if (e == nullptr) continue;
    v.filled = true;
    v.sourcePath = e->sourcePath;
    // These blocks come from the text as it was given and may be several, for example a chain.
    // certificatePem below is encoded anew from the one parsed certificate.
    v.storedCertificates = certificateBlocksOf(e->pem.data(), e->pem.size());
    BIO* b = BIO_new(BIO_s_mem());
    char* pem = nullptr;
    if (b != nullptr && PEM_write_bio_X509(b, e->cert) == 1) {
      // The pointer refers to memory owned by the BIO, so the text is copied before BIO_free.
      const long n = BIO_get_mem_data(b, &pem);
      if (n > 0) v.certificatePem.assign(pem, static_cast<size_t>(n));
    }
    BIO_free(b);
    // A failed encoding must not leave errors in the thread's OpenSSL queue for later calls to
    // find.
    ERR_clear_error();
  }
  uses->clear();
  for (const auto& [code, use] : gHolder.uses)
    if (!use.description.empty()) uses->push_back(CertUseView{code, use.description, use.slot});
  return ZOXQM_OK;
}

void certHolderLoadRecordForTest(zoxqm_u32 type, const void* bytes, zoxqm_u32 size) {
  std::lock_guard<std::mutex> hold(gHolder.mutex);
  // Marks the holder as made without running certHolderInit, so no store, seed or timer is set up
  // here. The record id is passed as 0, which counts as not stored.
  gHolder.made = true;
  loadRecord(type, 0, bytes, size);
}
