// Administrator users: the table, its changes, the credential hashes and
// record 1003.
#include "qmd/admin/admin_users.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_rand.h"
#include "qmd/admin/credential_hash.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/admin/keyed_digest.h"
#include "qmd/log/daemon_log.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

namespace {

// Under the daemon mutex.
struct AdminTable {
  std::string names[kMaxAdminUsers];
  std::string hashes[kMaxAdminUsers];
  zoxqm_u32 count = 0;
  zoxqm_u64 recordId = 0;  // 0: not yet written
  zoxqm_u32 loggingFlags = 0;
};
AdminTable gAdmin;
// gAdmin.loggingFlags for readers without the daemon mutex: the routers
// ask on every message they pass on. Written with it.
std::atomic<zoxqm_u32> gLoggingFlags{0};

// Log-ins findAdminLogin accepted a moment ago, by the keyed digest of
// their text. Its own mutex is a leaf, taken under the daemon mutex where
// the table changes; `generation` moves with every change, so that a check
// whose slow hash ran meanwhile remembers nothing.
struct VerifiedLogin {
  bool used = false;
  unsigned char digest[kKeyedDigestSize] = {};
  std::string user;
  double until = 0;
};
struct VerifiedLogins {
  std::mutex mutex;
  VerifiedLogin entries[kVerifiedLogins];
  unsigned char key[kKeyedDigestKeySize] = {};
  bool keyed = false;
  zoxqm_u64 generation = 0;
};
VerifiedLogins gVerified;
double (*gVerifiedClock)() = nullptr;
void (*gHashHook)() = nullptr;

double verifiedNow() {
  if (gVerifiedClock != nullptr) return gVerifiedClock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void wipe(VerifiedLogin& e) {
  explicit_bzero(e.digest, sizeof e.digest);
  e.user.clear();
  e.used = false;
  e.until = 0;
}

// The rest under gVerified.mutex.
void forgetVerifiedLocked() {
  ++gVerified.generation;
  for (VerifiedLogin& e : gVerified.entries) wipe(e);
}

// The digest of a text; false when no key could be drawn (then nothing is
// remembered and every check hashes).
bool digestLocked(const char* text, unsigned char out[kKeyedDigestSize]) {
  if (!gVerified.keyed) {
    if (_zoxqm_RandomBytes(gVerified.key, sizeof gVerified.key) != ZOXQM_OK) return false;
    gVerified.keyed = true;
  }
  keyedDigest(gVerified.key, text, strlen(text), out);
  return true;
}

bool sameDigest(const unsigned char* a, const unsigned char* b) {
  unsigned char diff = 0;
  for (size_t i = 0; i < kKeyedDigestSize; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The name remembered for the digest; expired entries are wiped on the way.
bool recallLocked(const unsigned char* digest, double now, std::string* user) {
  bool found = false;
  for (VerifiedLogin& e : gVerified.entries) {
    if (!e.used) continue;
    if (now >= e.until) {
      wipe(e);
      continue;
    }
    if (sameDigest(e.digest, digest) && !found) {
      *user = e.user;
      found = true;
    }
  }
  return found;
}

// Into the entry of the same digest, a free one, or the one that expires
// first.
void rememberLocked(const unsigned char* digest, const std::string& user, double now) {
  VerifiedLogin* slot = nullptr;
  for (VerifiedLogin& e : gVerified.entries)
    if (e.used && sameDigest(e.digest, digest)) slot = &e;
  for (VerifiedLogin& e : gVerified.entries) {
    if (slot != nullptr) break;
    if (!e.used) slot = &e;
  }
  if (slot == nullptr) {
    slot = &gVerified.entries[0];
    for (VerifiedLogin& e : gVerified.entries)
      if (e.until < slot->until) slot = &e;
  }
  wipe(*slot);
  slot->used = true;
  memcpy(slot->digest, digest, kKeyedDigestSize);
  slot->user = user;
  slot->until = now + kVerifiedLoginSeconds;
}

void forgetVerified() {
  std::lock_guard<std::mutex> hold(gVerified.mutex);
  forgetVerifiedLocked();
}

void setError(char* errBuf, size_t size, const char* text, const char* user) {
  if (errBuf != nullptr && size != 0) snprintf(errBuf, size, text, user);
}

// Equal length and bytes, in a time that does not depend on where they
// differ.
bool sameInConstantTime(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int findUser(const char* user) {
  for (zoxqm_u32 i = 0; i < gAdmin.count; ++i)
    if (gAdmin.names[i] == user) return static_cast<int>(i);
  return -1;
}

// The record's bytes written where it lives (update) or appended.
zoxqm_status writeRecord(zoxqmMsg m) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_status s = zoxqmMsg_GetByteSize(m, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(m, &bytes);
  if (s != ZOXQM_OK) return s;
  if (gAdmin.recordId != 0) return _zoxqmDr_Update(gDaemon.store, gAdmin.recordId, bytes, size);
  zoxqm_u64 id = 0;
  s = _zoxqmDr_Append(gDaemon.store, &id, bytes, size, kAdminRecordType);
  if (s == ZOXQM_OK) gAdmin.recordId = id;
  return s;
}

zoxqm_status buildRecord(zoxqmMsg* out) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "usernum", gAdmin.count, 0);
  for (zoxqm_u32 i = 0; s == ZOXQM_OK && i < gAdmin.count; ++i) {
    s = zoxqmMsg_AddStringEx(m, "user", gAdmin.names[i].c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "userpass", gAdmin.hashes[i].c_str(), 0);
  }
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "log", gAdmin.loggingFlags, 0);
  if (s != ZOXQM_OK && m != nullptr) {
    zoxqmMsg_Destroy(m);
    m = nullptr;
  }
  *out = m;
  return s;
}

// A "user" or "userpass" instance: a STRING whose data ends in its NUL.
zoxqm_status readText(zoxqmMsg m, const char* name, zoxqm_u32 instance, const char** out) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldInstance(m, name, &f, instance) != ZOXQM_OK ||
      f.type != ZOXQMMSG_TYPE_STRING || f.size == 0 || f.data.str == nullptr ||
      memchr(f.data.str, '\0', f.size) != f.data.str + f.size - 1)
    return ZOXQM_INVALID_FILE;
  *out = f.data.str;
  return ZOXQM_OK;
}

// The loaded record again, every field as it was except the clear
// credentials, which become the table's hashes (same instance order).
zoxqm_status rewriteLoaded(zoxqmMsg loaded) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  zoxqm_u32 pass = 0;
  for (zoxqm_u32 i = 0; s == ZOXQM_OK; ++i) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldByIndex(loaded, &f, i) != ZOXQM_OK) break;
    if (f.name != nullptr && strcmp(f.name, "userpass") == 0 && pass < gAdmin.count) {
      s = zoxqmMsg_AddStringEx(m, "userpass", gAdmin.hashes[pass++].c_str(), f.id);
    } else {
      s = zoxqmMsg_AddField(m, &f);
    }
  }
  if (s == ZOXQM_OK) s = writeRecord(m);
  if (m != nullptr) zoxqmMsg_Destroy(m);
  return s;
}

// Operations of changeAdminUser.
enum class AdminChange { Add = 1, Change = 2, Delete = 3 };

zoxqm_status changeAdminUser(const char* user, const char* credentials, AdminChange op,
                             char* errBuf, size_t size) {
  if (errBuf != nullptr && size != 0) errBuf[0] = '\0';
  if (user == nullptr || (op != AdminChange::Delete && credentials == nullptr))
    return ZOXQM_INVALID_ARG;
  std::string hash;
  if (op != AdminChange::Delete) {
    // Hashed before the mutex: crypt is slow on purpose.
    const zoxqm_status s = hashCredentials(credentials, &hash);
    if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  }
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  // Whatever the outcome, no log-in checked against the table before is
  // taken on trust after.
  forgetVerified();
  const int at = findUser(user);
  AdminTable before;
  switch (op) {
    case AdminChange::Add:
      if (gAdmin.count == kMaxAdminUsers) {
        setError(errBuf, size, "Could not add user '%s', number of users has reached the limit.",
                 user);
        return ZOXQM_INVALID_ARG;
      }
      if (at >= 0) {
        setError(errBuf, size,
                 "User '%s' already exists, you may use Modify button to change password", user);
        return ZOXQM_ALREADY_EXISTS;
      }
      before = gAdmin;
      gAdmin.names[gAdmin.count] = user;
      gAdmin.hashes[gAdmin.count] = std::move(hash);
      ++gAdmin.count;
      break;
    case AdminChange::Change:
    case AdminChange::Delete:
      if (at < 0) {
        setError(errBuf, size, "user '%s' not found in record", user);
        return ZOXQM_NOT_FOUND;
      }
      before = gAdmin;
      if (op == AdminChange::Change) {
        gAdmin.hashes[at] = std::move(hash);
      } else if (at == 0) {
        // The first user (the first one added) takes every user with it.
        for (zoxqm_u32 i = 0; i < gAdmin.count; ++i) gAdmin.names[i] = gAdmin.hashes[i] = "";
        gAdmin.count = 0;
      } else {
        const zoxqm_u32 last = gAdmin.count - 1;
        gAdmin.names[at] = std::move(gAdmin.names[last]);
        gAdmin.hashes[at] = std::move(gAdmin.hashes[last]);
        gAdmin.names[last] = gAdmin.hashes[last] = "";
        gAdmin.count = last;
      }
      break;
  }
  const zoxqm_status s = saveAdminUsers(errBuf, size);
  if (s != ZOXQM_OK) {
    const zoxqm_u64 id = gAdmin.recordId;  // an append that worked is kept
    gAdmin = std::move(before);
    gAdmin.recordId = id;
    return s;
  }
  switch (op) {
    case AdminChange::Add:
      logConfigChange("Added user [%s].", user);
      break;
    case AdminChange::Change:
      logConfigChange("Changed password for user [%s].", user);
      break;
    case AdminChange::Delete:
      logConfigChange("Deleted user [%s].", user);
      break;
  }
  return ZOXQM_OK;
}

// The record's message; its length word may not reach past the record.
zoxqm_status messageFromRecord(zoxqmMsg* m, const void* bytes, zoxqm_u32 size) {
  zoxqm_u32 word = 0;
  if (size < ZOXQMMSG_HEADER_SIZE) return ZOXQM_INVALID_FILE;
  memcpy(&word, bytes, 4);
  if (ntohl(word) > size) return ZOXQM_INVALID_FILE;
  return zoxqmMsg_CreateFromBytes(m, bytes);
}

const char* onOff(zoxqm_u32 flags, zoxqm_u32 bit) { return (flags & bit) != 0 ? "On" : "Off"; }

}  // namespace

zoxqm_status addAdminUser(const char* user, const char* credentials, char* errBuf, size_t size) {
  return changeAdminUser(user, credentials, AdminChange::Add, errBuf, size);
}

zoxqm_status setAdminPassword(const char* user, const char* credentials, char* errBuf,
                              size_t size) {
  return changeAdminUser(user, credentials, AdminChange::Change, errBuf, size);
}

zoxqm_status deleteAdminUser(const char* user, char* errBuf, size_t size) {
  return changeAdminUser(user, nullptr, AdminChange::Delete, errBuf, size);
}

zoxqm_status findAdminPassword(char* user, size_t size, const char* credentials) {
  if (credentials == nullptr || credentials[0] == '\0') return ZOXQM_NOT_PERMITTED;
  std::string hashes[kMaxAdminUsers];
  std::string names[kMaxAdminUsers];
  zoxqm_u32 count;
  {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    count = gAdmin.count;
    for (zoxqm_u32 i = 0; i < count; ++i) {
      hashes[i] = gAdmin.hashes[i];
      names[i] = gAdmin.names[i];
    }
  }
  // Every stored value is tried, so the time taken does not tell which
  // user matched or whether one did.
  int found = -1;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const std::string candidate = cryptText(credentials, hashes[i].c_str());
    if (sameInConstantTime(candidate, hashes[i]) && found < 0) found = static_cast<int>(i);
  }
  if (found < 0) return ZOXQM_NOT_PERMITTED;
  if (user != nullptr && size != 0) snprintf(user, size, "%s", names[found].c_str());
  return ZOXQM_OK;
}

zoxqm_status findAdminLogin(char* user, size_t size, const char* decoded) {
  if (decoded == nullptr) return ZOXQM_NOT_PERMITTED;
  unsigned char digest[kKeyedDigestSize] = {};
  bool keyed = false;
  {
    std::lock_guard<std::mutex> hold(gVerified.mutex);
    keyed = digestLocked(decoded, digest);
    std::string known;
    if (keyed && recallLocked(digest, verifiedNow(), &known)) {
      explicit_bzero(digest, sizeof digest);
      if (user != nullptr && size != 0) snprintf(user, size, "%s", known.c_str());
      return ZOXQM_OK;
    }
  }
  // The stored form is the hash of the Base64 text, so the decoded text is
  // encoded again in its one canonical form.
  const size_t n = strlen(decoded);
  std::string token(4 * ((n + 2) / 3) + 1, '\0');
  if (httpBase64Encode(decoded, token.data(), token.size()) != ZOXQM_OK) return ZOXQM_NOT_PERMITTED;
  token.resize(strlen(token.c_str()));
  std::string hashes[kMaxAdminUsers];
  std::string names[kMaxAdminUsers];
  zoxqm_u32 count = 0;
  zoxqm_u64 generation = 0;
  {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    {
      std::lock_guard<std::mutex> hold(gVerified.mutex);
      generation = gVerified.generation;
    }
    for (zoxqm_u32 i = 0; i < gAdmin.count; ++i) {
      const std::string& name = gAdmin.names[i];
      if (strncmp(decoded, name.c_str(), name.size()) != 0 || decoded[name.size()] != ':') continue;
      hashes[count] = gAdmin.hashes[i];
      names[count++] = name;
    }
  }
  // One slow hash per candidate, and one for none, so the time taken does
  // not tell whether the name exists. The dummy's salt has the stored
  // hashes' length: the hash's cost steps with the salt's length as with
  // the text's, and a shorter salt made some refusals of unknown names a
  // third faster.
  static const char kDummySetting[] = "$6$noAdminByThatNam$";
  static_assert(sizeof kDummySetting == sizeof kCredentialHashPrefix + kCredentialSaltLength + 1);
  if (count == 0) (void)cryptText(token.c_str(), kDummySetting);
  int found = -1;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const std::string candidate = cryptText(token.c_str(), hashes[i].c_str());
    if (sameInConstantTime(candidate, hashes[i]) && found < 0) found = static_cast<int>(i);
  }
  explicit_bzero(token.data(), token.size());
  if (gHashHook != nullptr) gHashHook();
  if (found >= 0 && keyed) {
    std::lock_guard<std::mutex> hold(gVerified.mutex);
    if (generation == gVerified.generation) rememberLocked(digest, names[found], verifiedNow());
  }
  explicit_bzero(digest, sizeof digest);
  if (found < 0) return ZOXQM_NOT_PERMITTED;
  if (user != nullptr && size != 0) snprintf(user, size, "%s", names[found].c_str());
  return ZOXQM_OK;
}

void forgetVerifiedAdminLogins() { forgetVerified(); }

size_t verifiedAdminLogins() {
  std::lock_guard<std::mutex> hold(gVerified.mutex);
  const double now = verifiedNow();
  size_t n = 0;
  for (const VerifiedLogin& e : gVerified.entries) n += e.used && now < e.until ? 1 : 0;
  return n;
}

void setVerifiedLoginClock(double (*now)()) {
  std::lock_guard<std::mutex> hold(gVerified.mutex);
  gVerifiedClock = now;
}

void setAdminLoginHashHook(void (*hook)()) { gHashHook = hook; }

zoxqm_status saveAdminUsers(char* errBuf, size_t size) {
  if (gDaemon.store == nullptr) return ZOXQM_OK;
  zoxqmMsg m = nullptr;
  zoxqm_status s = buildRecord(&m);
  if (s == ZOXQM_OK) s = writeRecord(m);
  if (m != nullptr) zoxqmMsg_Destroy(m);
  if (s != ZOXQM_OK) {
    setError(errBuf, size, "Could not record new router info: %s.", zoxqmStatus_GetText(s));
    _zoxqm_derror("Could not record new router info: %s.", zoxqmStatus_GetText(s));
  }
  return s;
}

zoxqm_status loadAdminUsers(zoxqm_u64 recordId, zoxqmMsg message) {
  forgetVerified();
  gAdmin.recordId = recordId;
  zoxqm_u32 wanted = 0;
  const bool numbered = zoxqmMsg_GetU32Ex(message, "usernum", &wanted, 0) == ZOXQM_OK;
  if (!numbered) {
    zoxqmMsgField f;
    wanted = zoxqmMsg_GetFieldEx(message, "user", &f, 0) == ZOXQM_OK ? 1 : 0;
  }
  bool legacy = false;
  for (zoxqm_u32 i = 1; i <= wanted; ++i) {
    const char* name = nullptr;
    const char* value = nullptr;
    zoxqm_status s = readText(message, "user", i, &name);
    if (s == ZOXQM_OK) s = readText(message, "userpass", i, &value);
    if (s != ZOXQM_OK) return s;
    if (gAdmin.count == kMaxAdminUsers) {
      _zoxqm_derror("Could not add user '%s', number of users has reached the limit.", name);
      break;
    }
    std::string hash;
    if (isCredentialHash(value)) {
      hash = value;
    } else {
      legacy = true;
      if (hashCredentials(value, &hash) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    }
    gAdmin.names[gAdmin.count] = name;
    gAdmin.hashes[gAdmin.count] = std::move(hash);
    ++gAdmin.count;
  }
  zoxqm_u32 flags = 0;
  if (zoxqmMsg_GetU32Ex(message, "log", &flags, 0) == ZOXQM_OK) {
    gAdmin.loggingFlags = flags;
    gLoggingFlags.store(flags);
    _zoxqm_derror("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
                  onOff(flags, 1), onOff(flags, 2), onOff(flags, 4));
  }
  // Clear values found: the record keeps its form but no longer holds them.
  if (legacy && gDaemon.store != nullptr) {
    const zoxqm_status s = rewriteLoaded(message);
    if (s != ZOXQM_OK)
      _zoxqm_derror("Could not record new router info: %s.", zoxqmStatus_GetText(s));
  }
  return ZOXQM_OK;
}

void* onStoreRecord(_zoxqmDr store, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void*) {
  if (type != kAdminRecordType) return nullptr;
  zoxqm_status s = ZOXQM_NO_MEMORY;
  void* bytes = malloc(size != 0 ? size : 1);
  zoxqmMsg m = nullptr;
  if (bytes != nullptr) s = _zoxqmDr_Get(store, id, bytes, size);
  if (s == ZOXQM_OK) s = messageFromRecord(&m, bytes, size);
  if (s == ZOXQM_OK) {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    s = loadAdminUsers(id, m);
  }
  if (m != nullptr) zoxqmMsg_Destroy(m);
  free(bytes);
  if (s != ZOXQM_OK)
    _zoxqm_derror("Failure processing general record: %s. Ignoring record.",
                  zoxqmStatus_GetText(s));
  return nullptr;
}

zoxqm_u32 adminLoggingFlags() { return gLoggingFlags.load(std::memory_order_relaxed); }

zoxqm_status changeAdminLoggingFlags(zoxqm_u32 flags, bool* changed, char* errBuf, size_t size) {
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  *changed = false;
  if (flags == gAdmin.loggingFlags) return ZOXQM_OK;
  const zoxqm_u32 old = gAdmin.loggingFlags;
  gAdmin.loggingFlags = flags;
  gLoggingFlags.store(flags);
  const zoxqm_status s = gDaemon.store != nullptr ? saveAdminUsers(errBuf, size) : ZOXQM_OK;
  if (s != ZOXQM_OK) {
    gAdmin.loggingFlags = old;
    gLoggingFlags.store(old);
    return s;
  }
  *changed = true;
  return ZOXQM_OK;
}

zoxqm_u32 adminUserCount() {
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  return gAdmin.count;
}

bool adminUserAt(zoxqm_u32 index, char* user, size_t size) {
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  if (index >= gAdmin.count) return false;
  snprintf(user, size, "%s", gAdmin.names[index].c_str());
  return true;
}

void resetAdminUsers() {
  forgetVerified();
  for (zoxqm_u32 i = 0; i < kMaxAdminUsers; ++i) {
    gAdmin.names[i].clear();
    gAdmin.hashes[i].clear();
  }
  gAdmin.count = 0;
  gAdmin.recordId = 0;
  gAdmin.loggingFlags = gDaemonOptions.loggingFlags;
  gLoggingFlags.store(gAdmin.loggingFlags);
}
