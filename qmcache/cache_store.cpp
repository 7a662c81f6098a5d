// The cache's store file: the start-up scan, subject records, the
// parameter record and the administrator record.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "libqm/platform/derror.h"
#include "qmcache/cache.h"
#include "qmd/admin/credential_hash.h"
#include "zoxqm/msg.h"

namespace {

// Keeps the cache's state in a record file and brings it back at start. cacheOpenStore comes
// first; cacheScanStore then hands each record to cacheLoadRecord, which fills gCache by record
// type. Later changes go through cacheStoreEntry, cacheParamsWrite, the user functions and
// cacheSetSubjectMode, which update a record by its remembered id or append one when the id is 0.
// gCache.mu is taken before gCache.storeLock, and code needing both keeps that order. With a sync
// interval above 0, successful writes only set gCache.dirty, and cacheSyncStore flushes and clears
// it.
CacheWriteHook gWriteHook = nullptr;

// Reads a big-endian word, so 00 00 01 2C gives 300. The bytes are widened to unsigned before the
// shift; a plain byte would become a signed int, and 0x80 shifted by 24 would run into its sign
// bit.
zoxqm_u32 beU32(const zoxqm_u8* p) {
  return (zoxqm_u32{p[0]} << 24) | (zoxqm_u32{p[1]} << 16) | (zoxqm_u32{p[2]} << 8) | p[3];
}

// The inverse of beU32; record headers are written with this and read with that, so the file does
// not depend on the host's byte order.
void putU32(zoxqm_u8* p, zoxqm_u32 v) {
  p[0] = static_cast<zoxqm_u8>(v >> 24);
  p[1] = static_cast<zoxqm_u8>(v >> 16);
  p[2] = static_cast<zoxqm_u8>(v >> 8);
  p[3] = static_cast<zoxqm_u8>(v);
}

constexpr zoxqm_u32 kMessageMagic = 0x9955EEAAu;

// Grows the shared record buffer to at least `size` bytes; smaller records
// reuse it.
bool growBuffer(size_t size) {
  // The buffer only grows, so bytes past the current record may be left over from an earlier one.
  // The resize can move the storage, so callers take data() after this call, and they hold
  // gCache.mu because the buffer is shared.
  if (gCache.buffer.size() < size) gCache.buffer.resize(size);
  return true;
}

// The message held by `bytes` (size bytes): empty when nothing there or
// not a message; otherwise one that is checked to lie within the bytes.
zoxqm_status messageFrom(const zoxqm_u8* bytes, zoxqm_u32 size, zoxqmMsg* out) {
  // The size test comes first because both words are read from the bytes. Seven bytes, or a zero
  // length word, lead to a new empty message. With size 40, a length word of 41 is corrupt while
  // 40 is accepted.
  if (size >= 8 && beU32(bytes) != 0 && beU32(bytes + 4) == kMessageMagic) {
    if (beU32(bytes) > size) return ZOXQM_CORRUPT_MSG;
    return zoxqmMsg_CreateFromBytes(out, bytes);
  }
  return zoxqmMsg_Create(out);
}

// The scan's stop: its text kept for the program, which exits 6.
zoxqm_status gScanStatus = ZOXQM_OK;

// Gives the loaders a non-null result to stop on; the pointer itself carries nothing beyond the
// address of gScanStatus. A status of ZOXQM_OK is turned into ZOXQM_INVALID_FILE, so a stopped
// scan cannot be reported as a success by cacheScanStore.
void* scanFailed(zoxqm_status s, const std::string& text) {
  gCache.scanError = text;
  gScanStatus = s == ZOXQM_OK ? ZOXQM_INVALID_FILE : s;
  return &gScanStatus;
}

// The result is cut at 511 characters, which bounds the text when a long subject is put into it.
std::string formatted(const char* format, const char* arg) {
  char line[512];
  snprintf(line, sizeof line, format, arg);
  return line;
}

// Loads the administrator into gCache only when both fields were read, so a bad record stops the
// scan without leaving half a user behind.
void* loadUser(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size) {
  const char* kFailed = "Failed to get user information from disk repository (%s)";
  std::vector<zoxqm_u8> bytes(size);
  zoxqm_status s = _zoxqmDr_Get(dr, id, bytes.data(), size);
  zoxqmMsg m = nullptr;
  // The record must hold the two leading words, and the message's own length must fit in it,
  // before the bytes are parsed without a size argument.
  if (s == ZOXQM_OK && (size < 8 || beU32(bytes.data()) > size)) s = ZOXQM_CORRUPT_MSG;
  if (s == ZOXQM_OK) s = zoxqmMsg_CreateFromBytes(&m, bytes.data());
  const char* user = nullptr;
  const char* pass = nullptr;
  if (s == ZOXQM_OK) s = zoxqmMsg_GetStringEx(m, "user", &user, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetStringEx(m, "userpass", &pass, 0);
  if (s == ZOXQM_OK) {
    gCache.hasUser = true;
    // Both texts are copied into gCache here because user and pass point into m, which is
    // destroyed below.
    gCache.user = user;
    gCache.userpass = pass;
    gCache.userRecordId = id;
    // The rewrite is only noted here and done by cacheScanStore after the scan, so the store is
    // not changed while its records are being walked.
    gCache.userNeedsRewrite = !isCredentialHash(pass);
  }
  if (m != nullptr) zoxqmMsg_Destroy(m);
  if (s != ZOXQM_OK) return scanFailed(s, formatted(kFailed, zoxqmStatus_GetText(s)));
  return nullptr;
}

void* loadParams(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size) {
  // A record of another size is passed over without an error, and the parameters already in gCache
  // stay in force.
  if (size != CacheParams::kSize) return nullptr;
  CacheParams read;
  // Read into a local first, so a failed read leaves gCache.params untouched.
  const zoxqm_status s = _zoxqmDr_Get(dr, id, read.data(), CacheParams::kSize);
  if (s != ZOXQM_OK)
    return scanFailed(s, formatted("Failed to read parameter information from disk repository (%s)",
                                   zoxqmStatus_GetText(s)));
  gCache.params = read;
  gCache.paramsRecordId = id;
  return nullptr;
}

// Builds one entry from a record laid out as four parts: message length at 0, configured flag at
// 4, mode at 8 and subject text at 12, with the message after kSubjectHeaderSize bytes. The entry
// joins gCache.entries only after every check has passed.
void* loadSubject(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size) {
  gCache.subjectsConfigured = true;
  const char* kReadFailed = "Failed to read subjects from disk repository (%s)";
  if (!growBuffer(size))
    return scanFailed(ZOXQM_NO_MEMORY, "Unable to allocate memory for subscriptions.");
  zoxqm_status s = _zoxqmDr_Get(dr, id, gCache.buffer.data(), size);
  // A record too short for its header, or whose length word runs past its
  // end, cannot be used.
  if (s == ZOXQM_OK &&
      (size < kSubjectHeaderSize || beU32(gCache.buffer.data()) > size - kSubjectHeaderSize))
    s = ZOXQM_INVALID_FILE;
  if (s != ZOXQM_OK) return scanFailed(s, formatted(kReadFailed, zoxqmStatus_GetText(s)));
  const zoxqm_u8* header = gCache.buffer.data();
  auto entry = std::unique_ptr<CacheEntry>(new (std::nothrow) CacheEntry);
  if (!entry) return scanFailed(ZOXQM_NO_MEMORY, "Unable to allocate memory for a subscription.");
  entry->recordId = id;
  entry->recordSize = size;
  entry->configured = beU32(header + 4) != 0;
  entry->mode = beU32(header + 8) != 0 ? 1 : 0;
  const char* text = reinterpret_cast<const char*>(header + 12);
  // A subject that fills the whole text field has no terminating zero, so the length is bounded by
  // the field.
  entry->subject.assign(text, strnlen(text, kSubjectTextLimit));
  if (gCache.memoryOnly) {
    // In memory-only mode the stored message is not used: the entry starts with an empty one, and
    // only subject, flag and mode come from the file.
    s = zoxqmMsg_Create(&entry->message);
    if (s == ZOXQM_OK) s = zoxqmMsg_GetByteSize(entry->message, &entry->byteSize);
    if (s != ZOXQM_OK) return scanFailed(s, "Unable to create empty message for a subscription.");
  } else {
    // The size comes from the header's length word; the message itself stays in the file until
    // cacheReadEntry fetches it.
    entry->byteSize = beU32(header);
  }
  if (!cacheSubjectWire(entry->subject.c_str(), &entry->wire))
    return scanFailed(ZOXQM_INVALID_SUBJECT,
                      formatted("Unable to create internal subject (%s) from disk storage",
                                entry->subject.c_str()));
  // A second record of a subject already read is passed over: the first
  // one found stays the entry's.
  if (gCache.entries.count(entry->subject) != 0) {
    _zoxqm_derror("Duplicate record for subject '%s' ignored", entry->subject.c_str());
    if (entry->message != nullptr) zoxqmMsg_Destroy(entry->message);
    return nullptr;
  }
  // The key is copied before the entry is moved from, so it does not depend on a pointer the move
  // empties.
  const std::string key = entry->subject;
  gCache.entries.emplace(key, std::move(entry));
  return nullptr;
}

// Writes the administrator record from the kept texts (mutex held).
zoxqm_status writeUserRecord(const std::string& user, const std::string& hash) {
  // Callers hold gCache.storeLock as well as the mutex; it is not recursive, so locking it here
  // would deadlock. The kept user and credential are left to the callers, which change them after
  // this succeeds.
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "user", user.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "userpass", hash.c_str(), 0);
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  if (s == ZOXQM_OK) s = zoxqmMsg_GetByteSize(m, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(m, &bytes);
  if (s == ZOXQM_OK) {
    if (gCache.userRecordId != 0) {
      s = _zoxqmDr_Update(gCache.store, gCache.userRecordId, bytes, size);
    } else {
      zoxqm_u64 id = 0;
      s = _zoxqmDr_Append(gCache.store, &id, bytes, size, kUserRecordType);
      // Remembering the new id makes the next write an update, so a second administrator record is
      // not appended.
      if (s == ZOXQM_OK) gCache.userRecordId = id;
    }
  }
  // Destroyed only after the write, since bytes points at the message's own data.
  if (m != nullptr) zoxqmMsg_Destroy(m);
  if (s == ZOXQM_OK && gCache.syncInterval > 0) gCache.dirty = true;
  return s;
}

}  // namespace

void cacheSetWriteHookForTesting(CacheWriteHook hook) { gWriteHook = hook; }

// gCache.syncInterval has to be set before this call, because the choice between synchronous
// writes (interval 0) and later syncing is made when the file is opened. Only a missing file is
// created; other failures are returned and leave the store null, which cacheCloseStore and
// cacheSyncStore take as nothing open.
zoxqm_status cacheOpenStore(const char* fileName) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  std::lock_guard<std::mutex> file(gCache.storeLock);
  gCache.storeName = fileName;
  const zoxqm_u32 sync = gCache.syncInterval == 0 ? ZOXQM_DR_SYNC : 0;
  zoxqm_status s = _zoxqmDr_Open(&gCache.store, fileName, sync);
  if (s == ZOXQM_FILE_NOT_FOUND) s = _zoxqmDr_Open(&gCache.store, fileName, ZOXQM_DR_CREATE | sync);
  if (s != ZOXQM_OK) gCache.store = nullptr;
  return s;
}

// The scan's callback: null lets the scan go on, anything else stops it. During cacheScanStore
// both locks are already held, so the loaders must not lock gCache.storeLock.
void* cacheLoadRecord(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void*) {
  switch (type) {
    case kUserRecordType:
      return loadUser(dr, id, size);
    case kParamsRecordType:
      return loadParams(dr, id, size);
    case kSubjectRecordType:
      return loadSubject(dr, id, size);
    default:
      return nullptr;  // not the cache's (the certificate holder reads its own)
  }
}

zoxqm_status cacheScanStore() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  std::lock_guard<std::mutex> file(gCache.storeLock);
  gCache.scanError.clear();
  gScanStatus = ZOXQM_OK;
  zoxqm_status s = _zoxqmDr_Scan(gCache.store, cacheLoadRecord, nullptr);
  // A loader that stops the scan leaves its reason in gScanStatus, which decides the result when
  // the scan call itself reports success.
  if (s == ZOXQM_OK) s = gScanStatus;
  // A loader's own text is more exact and is kept; the general status text fills in only when
  // there is none.
  if (s != ZOXQM_OK && gCache.scanError.empty()) gCache.scanError = zoxqmStatus_GetText(s);
  if (s == ZOXQM_OK && gCache.hasUser && gCache.userNeedsRewrite) {
    // A credential kept in clear by an older cache: hashed and rewritten.
    std::string hash;
    s = hashCredentials(gCache.userpass.c_str(), &hash);
    if (s == ZOXQM_OK) s = writeUserRecord(gCache.user, hash);
    if (s == ZOXQM_OK) {
      // The hash replaces the kept credential only once it is in the file. On a failure the flag
      // stays set and the start-up scan as a whole fails.
      gCache.userpass = hash;
      gCache.userNeedsRewrite = false;
    } else {
      gCache.scanError = formatted("Could not update user '%s'", gCache.user.c_str());
    }
  }
  return s;
}

void cacheCloseStore() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  std::lock_guard<std::mutex> file(gCache.storeLock);
  if (gCache.store == nullptr) return;
  const zoxqm_status s = _zoxqmDr_Close(gCache.store);
  if (s != ZOXQM_OK)
    _zoxqm_derror("Error closing dr %s (%s).", gCache.storeName.c_str(), zoxqmStatus_GetText(s));
  // Cleared even when closing failed, so a second call does nothing.
  gCache.store = nullptr;
}

// Stores a new value for an entry. With a file, the record is the header plus the message: 100
// message bytes give a length word of 100 and a record of kSubjectHeaderSize + 100. In memory-only
// mode the message is kept as a copy, and the file is touched only for an initial store, with
// length 0.
zoxqm_status cacheStoreEntry(CacheEntry* entry, zoxqmMsg message, bool initial) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  zoxqm_u32 byteSize = 0;
  zoxqm_status s = zoxqmMsg_GetByteSize(message, &byteSize);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 length = 0;
  const void* bytes = nullptr;
  if (gCache.memoryOnly) {
    entry->byteSize = byteSize;
    zoxqmMsg copy = nullptr;
    // Copied before the old message is destroyed, so a failed copy leaves the entry with a message
    // to answer from.
    s = zoxqmMsg_CreateCopy(message, &copy);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Failed to update entry for %s (%s).", entry->subject.c_str(),
                    zoxqmStatus_GetText(s));
      return s;
    }
    // Replacing a message counts as an update; a first one does not.
    if (entry->message != nullptr) {
      ++gCache.updates;
      ++entry->updates;
      zoxqmMsg_Destroy(entry->message);
    }
    entry->message = copy;
    // Only a subject just configured gets its record: the header alone.
    if (!initial) return ZOXQM_OK;
  } else {
    length = byteSize;
    s = zoxqmMsg_GetAsBytes(message, &bytes);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Failed to convert message %s to bytes (%s)", entry->subject.c_str(),
                    zoxqmStatus_GetText(s));
      return s;
    }
  }
  const zoxqm_u32 recordSize = kSubjectHeaderSize + length;
  if (!growBuffer(recordSize)) {
    _zoxqm_derror("Failed to expand the item to %u bytes.", recordSize);
    return ZOXQM_NO_MEMORY;
  }
  zoxqm_u8* record = gCache.buffer.data();
  // The buffer still holds an earlier record, so the header is cleared to pad a short subject with
  // zeros.
  memset(record, 0, kSubjectHeaderSize);
  putU32(record, length);
  putU32(record + 4, entry->configured ? 1 : 0);
  putU32(record + 8, entry->mode);
  memcpy(record + 12, entry->subject.data(),
         entry->subject.size() < kSubjectTextLimit ? entry->subject.size() : kSubjectTextLimit);
  if (length != 0) memcpy(record + kSubjectHeaderSize, bytes, length);

  // A hook that returns an error skips the write and takes the same path as a failed store call.
  s = gWriteHook != nullptr ? gWriteHook(entry) : ZOXQM_OK;
  zoxqm_u64 id = entry->recordId;
  if (s == ZOXQM_OK) {
    std::lock_guard<std::mutex> file(gCache.storeLock);
    if (id != 0) {
      s = _zoxqmDr_Update(gCache.store, id, record, recordSize);
    } else {
      s = _zoxqmDr_Append(gCache.store, &id, record, recordSize, kSubjectRecordType);
    }
  }
  if (s != ZOXQM_OK) {
    // The entry keeps the record that is still in the file.
    _zoxqm_derror("Failed to update entry for %s (%s).", entry->subject.c_str(),
                  zoxqmStatus_GetText(s));
    return s;
  }
  // Tested before the id is assigned below, so the append that creates a record is not counted as
  // an update.
  if (entry->recordId != 0 && !gCache.memoryOnly) {
    ++gCache.updates;
    ++entry->updates;
  }
  entry->recordId = id;
  entry->recordSize = recordSize;
  if (!gCache.memoryOnly) entry->byteSize = byteSize;
  if (gCache.syncInterval > 0) gCache.dirty = true;
  gCache.subjectsConfigured = true;
  return ZOXQM_OK;
}

// Hands out a message the caller must destroy: a copy in memory-only mode, otherwise one built
// from the record. False means there is nothing to answer with, for example an entry without a
// record yet.
bool cacheReadEntry(CacheEntry* entry, zoxqmMsg* out, zoxqm_u32* byteSize) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  std::lock_guard<std::mutex> file(gCache.storeLock);
  if (gCache.memoryOnly) {
    if (entry->message == nullptr) return false;
    if (zoxqmMsg_CreateCopy(entry->message, out) != ZOXQM_OK) return false;
    if (byteSize != nullptr) *byteSize = entry->byteSize;
    return true;
  }
  if (entry->recordId == 0) return false;
  if (!growBuffer(entry->recordSize) || entry->recordSize < kSubjectHeaderSize) {
    _zoxqm_derror("Failed to  allocate %u bytes to read message %s", entry->recordSize,
                  entry->subject.c_str());
    return false;
  }
  zoxqm_u8* record = gCache.buffer.data();
  // Clears the message's length word, or what there is of it, so that leftovers of an earlier
  // record in the shared buffer cannot pass for this entry's message.
  memset(record + kSubjectHeaderSize, 0,
         entry->recordSize - kSubjectHeaderSize < 4 ? entry->recordSize - kSubjectHeaderSize : 4);
  zoxqm_status s = _zoxqmDr_Get(gCache.store, entry->recordId, record, entry->recordSize);
  zoxqm_u32 foundSize = 0, foundType = 0;
  if (s == ZOXQM_OK || s == ZOXQM_INSUFFICIENT_BUFFER) {
    // Compares the store's view with the entry's even after a good read, since a shorter record
    // could also be read without an error. If the entry expects 120 bytes and the store holds 100,
    // the read is refused and both sizes are logged.
    const zoxqm_status d =
        _zoxqmDr_DescribeId(gCache.store, entry->recordId, &foundSize, &foundType);
    if (d == ZOXQM_OK && (foundSize != entry->recordSize || foundType != kSubjectRecordType)) {
      _zoxqm_derror("Inconsistency reading %s lengths: (%u, %u), keys: (%u, %u)",
                    entry->subject.c_str(), entry->recordSize, foundSize, kSubjectRecordType,
                    foundType);
      return false;
    }
  }
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to read %s from disk repository (%s)", entry->subject.c_str(),
                  zoxqmStatus_GetText(s));
    return false;
  }
  s = messageFrom(record + kSubjectHeaderSize, entry->recordSize - kSubjectHeaderSize, out);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to create message %s from stored data (%s)", entry->subject.c_str(),
                  zoxqmStatus_GetText(s));
    return false;
  }
  if (byteSize != nullptr) {
    // An unknown size is reported as 0; the message is still returned.
    if (zoxqmMsg_GetByteSize(*out, byteSize) != ZOXQM_OK) *byteSize = 0;
  }
  return true;
}

// The first write appends and remembers the id; later ones update that record. The id and the
// dirty mark change only after a successful write.
zoxqm_status cacheParamsWrite() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  std::lock_guard<std::mutex> file(gCache.storeLock);
  zoxqm_status s;
  if (gCache.paramsRecordId != 0) {
    s = _zoxqmDr_Update(gCache.store, gCache.paramsRecordId, gCache.params.data(),
                        CacheParams::kSize);
  } else {
    zoxqm_u64 id = 0;
    s = _zoxqmDr_Append(gCache.store, &id, gCache.params.data(), CacheParams::kSize,
                        kParamsRecordType);
    if (s == ZOXQM_OK) gCache.paramsRecordId = id;
  }
  if (s != ZOXQM_OK)
    _zoxqm_derror("Failed to write out parameter information - %s", zoxqmStatus_GetText(s));
  else if (gCache.syncInterval > 0)
    gCache.dirty = true;
  return s;
}

// The three values are copied under one lock, so a concurrent cacheUserSet or cacheUserRemove
// cannot mix old and new.
void cacheUserGet(std::string* user, std::string* credential, bool* present) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  *present = gCache.hasUser;
  *user = gCache.user;
  *credential = gCache.userpass;
}

zoxqm_status cacheUserRemove() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  std::lock_guard<std::mutex> file(gCache.storeLock);
  // Removing an absent user counts as success.
  if (!gCache.hasUser) return ZOXQM_OK;
  if (gCache.userRecordId != 0) {
    const zoxqm_status s = _zoxqmDr_Delete(gCache.store, gCache.userRecordId);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Error updating store: %s.", zoxqmStatus_GetText(s));
      return s;
    }
  }
  // Forgotten in memory only after the record is deleted; if the delete fails, the user stays in
  // both places. The zero id makes a later cacheUserSet append a new record.
  gCache.hasUser = false;
  gCache.user.clear();
  gCache.userpass.clear();
  gCache.userRecordId = 0;
  if (gCache.syncInterval > 0) gCache.dirty = true;
  return ZOXQM_OK;
}

// Accepts a credential in clear or already hashed; a hash is stored as it stands, so it is not
// hashed twice. What is kept in gCache and in the file is the hash, and gCache changes only after
// the write succeeded.
zoxqm_status cacheUserSet(const char* user, const char* credential) {
  if (user == nullptr || credential == nullptr) return ZOXQM_INVALID_ARG;
  // Hashed before the mutex: crypt is slow on purpose.
  std::string hash;
  zoxqm_status s = ZOXQM_OK;
  if (isCredentialHash(credential))
    hash = credential;
  else
    s = hashCredentials(credential, &hash);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Out of memory adding user '%s'.", user);
    return ZOXQM_NO_MEMORY;
  }
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  std::lock_guard<std::mutex> file(gCache.storeLock);
  s = writeUserRecord(user, hash);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Could not update user '%s': %s.", user, zoxqmStatus_GetText(s));
    return s;
  }
  gCache.hasUser = true;
  gCache.user = user;
  gCache.userpass = hash;
  return ZOXQM_OK;
}

void cacheSyncStore() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  if (gCache.store == nullptr) return;
  zoxqm_status s;
  {
    // Held for the sync alone, so cacheShutdown below runs without this non-recursive lock.
    std::lock_guard<std::mutex> file(gCache.storeLock);
    s = _zoxqmDr_Synchronize(gCache.store);
  }
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to sync disk repository %s (%s). Exiting", gCache.storeName.c_str(),
                  zoxqmStatus_GetText(s));
    cacheShutdown(1);
  }
  // The mutex has been held since before the sync. Without that, a write landing between the sync
  // and this line would have its dirty mark wiped and stay unflushed.
  gCache.dirty = false;
}

namespace {

// The mode word of an entry's record header rewritten in place (mutex
// held), then the entry's mode.
zoxqm_status rewriteMode(CacheEntry* entry, zoxqm_u32 mode) {
  // An unchanged mode costs no file access. An entry without a record changes in memory only, and
  // its next cacheStoreEntry puts the mode into the header.
  if (entry->mode == mode) return ZOXQM_OK;
  if (entry->recordId != 0) {
    std::lock_guard<std::mutex> file(gCache.storeLock);
    if (!growBuffer(entry->recordSize)) return ZOXQM_NO_MEMORY;
    zoxqm_u8* record = gCache.buffer.data();
    // The whole record is read back because the update writes it in full; only the word at offset
    // 8 changes, and the stored message goes back as it was.
    zoxqm_status s = _zoxqmDr_Get(gCache.store, entry->recordId, record, entry->recordSize);
    if (s == ZOXQM_OK) {
      putU32(record + 8, mode);
      s = _zoxqmDr_Update(gCache.store, entry->recordId, record, entry->recordSize);
    }
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Failed to update entry for %s (%s).", entry->subject.c_str(),
                    zoxqmStatus_GetText(s));
      return s;
    }
    if (gCache.syncInterval > 0) gCache.dirty = true;
  }
  // Set last, so a failed write leaves the entry agreeing with its record.
  entry->mode = mode;
  return ZOXQM_OK;
}

}  // namespace

// Only configured subjects can be changed directly; a learned one gives ZOXQM_NOT_FOUND and
// follows its parent. The first failure ends the rewriting and is returned. Entries changed before
// it keep the new mode, and a repeated call skips them in rewriteMode and carries on with the
// rest.
zoxqm_status cacheSetSubjectMode(const std::string& subject, bool merge) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  CacheEntry* entry = cacheFindEntry(subject);
  if (entry == nullptr || !entry->configured) return ZOXQM_NOT_FOUND;
  const zoxqm_u32 mode = merge ? 1 : 0;
  zoxqm_status s = rewriteMode(entry, mode);
  // Its learned subjects take updates in the same mode.
  for (auto& [name, e] : gCache.entries)
    if (s == ZOXQM_OK && !e->configured && e->parent == entry) s = rewriteMode(e.get(), mode);
  return s;
}
