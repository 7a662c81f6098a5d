// Users of the secure daemon: names, MD5-crypt password hashes, records
// 2001.
#include <openssl/crypto.h>
#include <string.h>

#include "libqm/platform/derror.h"
#include "qmd/log/daemon_log.h"
#include "qmd/secure/md5_crypt.h"
#include "qmd/secure/sd_status.h"
#include "qmd/secure/sd_store.h"
#include "qmd/secure/sd_store_state.hpp"

namespace sd {

namespace {

// Holds the rules for user names and passwords and the calls that add, remove and change users.
// Callers' requests take the store's lock, go through newUser or storePassword to change the user
// in memory, and are then written as a record. If that write fails, the memory change is undone so
// that store and file agree. Removal runs the other way round, file first, and takes the user's
// certificates along.
constexpr size_t kMaxUserName = 128;

// Non-empty, at most 128 characters, no blank at either end, no two
// blanks in a row, no line break.
bool validUserName(const char* name) {
  // The length is in bytes, so a character encoded in several bytes uses up more than one of the
  // 128.
  const size_t n = strlen(name);
  if (n == 0 || n > kMaxUserName) return false;
  if (name[0] == ' ' || name[n - 1] == ' ') return false;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] == '\n' || name[i] == '\r') return false;
    // At the last index name[i + 1] is the terminating NUL, so the look-ahead stays inside the
    // string. "a b" passes; with two blanks between the letters it fails at i = 1.
    if (name[i] == ' ' && name[i + 1] == ' ') return false;
  }
  return true;
}

}  // namespace

// Sets password and hashed together, since checkPassword picks its comparison by the flag. With
// hashed 1 the text is stored as given; otherwise it is hashed first. On failure the user is left
// untouched.
zoxqm_status storePassword(SdUser& user, const char* password, zoxqm_u32 hashed) {
  if (password == nullptr) password = "";
  // No password is stored as an empty string with the flag at 0, even if the caller passed hashed
  // 1.
  if (password[0] == '\0') {
    user.password.clear();
    user.hashed = 0;
    return ZOXQM_OK;
  }
  if (hashed == 1) {
    user.password = password;
    user.hashed = 1;
    return ZOXQM_OK;
  }
  char hash[kMd5CryptMaxSize];
  const zoxqm_status s = makeSalt(nullptr, password, hash, sizeof hash);
  // Callers see just two failures: an OS error is passed on, and any other becomes out of memory.
  if (s != ZOXQM_OK) return s == ZOXQM_OS_ERROR ? s : ZOXQM_NO_MEMORY;
  user.password = hash;
  user.hashed = 1;
  return ZOXQM_OK;
}

// A user without a password matches no candidate, not even an empty one.
bool checkPassword(const SdUser& user, const char* candidate) {
  if (candidate == nullptr || candidate[0] == '\0' || user.password.empty()) return false;
  if (user.hashed == 1) return md5CryptMatches(candidate, user.password.c_str());
  const size_t n = strlen(candidate);
  // Lengths are compared first, so the byte comparison never reads past either text; its time does
  // not depend on where the bytes differ.
  return n == user.password.size() && CRYPTO_memcmp(candidate, user.password.data(), n) == 0;
}

// Refuses bad names, flags above 1 and duplicates before any hashing is done. The user enters the
// map only once its password is set, and *out is written only on success. The caller holds the
// store's lock.
zoxqm_status newUser(SdStore& store, SdUser** out, zoxqm_u64 recordId, const char* name,
                     const char* password, zoxqm_u32 hashed) {
  if (hashed > 1 || name == nullptr || !validUserName(name)) return ZOXQM_INVALID_ARG;
  if (store.users.count(name) != 0) return sdstatus::kAlreadyExists;
  auto user = std::make_unique<SdUser>();
  user->recordId = recordId;
  user->name = name;
  const zoxqm_status s = storePassword(*user, password, hashed);
  if (s != ZOXQM_OK) return s;
  *out = user.get();
  // Moving the unique_ptr does not move the user, so the address already given in *out stays
  // valid.
  store.users.emplace(name, std::move(user));
  return ZOXQM_OK;
}

}  // namespace sd

using namespace sd;

namespace {

constexpr char kNoSuchUser[] = "This user does not exist.";

// The stored user of that name, or null with the pages' text. The caller
// holds the store's lock.
SdUser* existingUser(SdStore& store, const char* user, char* errBuf, size_t size) {
  const auto it = user != nullptr ? store.users.find(user) : store.users.end();
  if (it != store.users.end()) return it->second.get();
  formatErrorText(errBuf, size, kNoSuchUser);
  return nullptr;
}

// An empty password is accepted and makes a user that cannot log in by password, but a null one is
// refused.
zoxqm_status addUser(const char* user, const char* password, char* errBuf, size_t size) {
  if (gSdStore == nullptr || user == nullptr || password == nullptr) {
    formatErrorText(errBuf, size,
                    "This user could not be created. Check the username you specified.");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  SdUser* u = nullptr;
  zoxqm_status s = newUser(store, &u, 0, user, password, 0);
  if (s == ZOXQM_NO_MEMORY) {
    formatErrorText(errBuf, size, "This user could not be created: Out-of-memory condition.");
    return s;
  }
  if (s == ZOXQM_INVALID_ARG) {
    formatErrorText(errBuf, size,
                    "This user could not be created. Check the username you specified.");
    return s;
  }
  // What remains, such as a duplicate name or an OS error, keeps its own text but is returned as
  // an invalid argument.
  if (s != ZOXQM_OK) {
    formatErrorText(errBuf, size, "%s", sdAnyStatusText(s));
    return ZOXQM_INVALID_ARG;
  }
  s = writeUser(store, *u);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Error: Could not record user into store file: %s.", sdAnyStatusText(s));
    formatErrorText(errBuf, size, "This user could not be added to the store file.");
    // Undoes newUser; u dangles from here on.
    store.users.erase(user);
    return ZOXQM_IO_FAILED;
  }
  logConfigChange("Authorized user [%s].", user);
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status sdAddUser(const char* user, const char* password, char* errBuf, size_t size) {
  return addUser(user, password, errBuf, size);
}

zoxqm_status sdAddUserWithoutPassword(const char* user, char* errBuf, size_t size) {
  return addUser(user, "", errBuf, size);
}

zoxqm_status sdRemoveUser(const char* user, char* errBuf, size_t size) {
  if (gSdStore == nullptr) {
    formatErrorText(errBuf, size, kNoSuchUser);
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  SdUser* found = existingUser(store, user, errBuf, size);
  if (found == nullptr) return ZOXQM_INVALID_ARG;
  SdUser& u = *found;
  // Record id 0 means there is no record to remove. A failure here returns before memory is
  // touched, so the user stays whole.
  if (u.recordId != 0) {
    const zoxqm_status s = store.records->remove(u.recordId);
    if (s != ZOXQM_OK) {
      formatErrorText(errBuf, size, "A user could not be removed from the store file.");
      return ZOXQM_IO_FAILED;
    }
  }
  // The user is gone from the file: its certificates go with it.
  while (!u.certificates.empty()) {
    // The loop ends only because dropCertificate takes c off this user's list.
    SdCertificate* c = u.certificates.back();
    if (c->recordId != 0) {
      const zoxqm_status s = store.records->remove(c->recordId);
      // A failed removal is only logged, since the user's own record is already gone and the rest
      // must still follow.
      if (s != ZOXQM_OK)
        _zoxqm_derror("Error while destroying user certificate: %s", sdAnyStatusText(s));
    }
    dropCertificate(store, c);
  }
  // The name is copied because erase destroys the user that u refers to, and the log line still
  // needs it.
  const std::string name = u.name;
  store.users.erase(name);
  logConfigChange("Unauthorized user [%s].", name.c_str());
  return ZOXQM_OK;
}

zoxqm_status sdSetUserPassword(const char* user, const char* password, char* errBuf, size_t size) {
  if (gSdStore == nullptr) {
    formatErrorText(errBuf, size, kNoSuchUser);
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  SdUser* found = existingUser(store, user, errBuf, size);
  if (found == nullptr) return ZOXQM_INVALID_ARG;
  SdUser& u = *found;
  // Both old values are kept, as a hash without its flag would be compared as plain text.
  const std::string oldPassword = u.password;
  const zoxqm_u32 oldHashed = u.hashed;
  zoxqm_status s = storePassword(u, password, 0);
  if (s != ZOXQM_OK) {
    formatErrorText(errBuf, size,
                    "This user's password could not be set: Out-of-memory condition.");
    return ZOXQM_NO_MEMORY;
  }
  s = writeUser(store, u);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Error: Could not record user into store file: %s.", sdAnyStatusText(s));
    formatErrorText(errBuf, size, "This user could not be updated in the store file.");
    u.password = oldPassword;
    u.hashed = oldHashed;
    return ZOXQM_IO_FAILED;
  }
  logConfigChange("Set password for authorized user [%s].", user);
  return ZOXQM_OK;
}

// Gives the ids of the user's certificates. *out keeps its old content on failure, and a user with
// no certificates yields an empty list and success.
zoxqm_status sdGetUserCertificates(std::vector<zoxqm_u64>* out, const char* user, char* errBuf,
                                   size_t size) {
  if (gSdStore == nullptr || out == nullptr) {
    formatErrorText(errBuf, size, kNoSuchUser);
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  std::lock_guard<std::mutex> hold(store.lock);
  const SdUser* u = existingUser(store, user, errBuf, size);
  if (u == nullptr) return ZOXQM_INVALID_ARG;
  out->clear();
  for (const SdCertificate* c : u->certificates) out->push_back(c->id);
  return ZOXQM_OK;
}
