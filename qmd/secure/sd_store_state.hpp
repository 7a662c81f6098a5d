// The secure-daemon store's state, shared by the sources of the store
// (sd_store.cpp, sd_users.cpp, sd_certificates.cpp, sd_pairs.cpp,
// sd_subjects.cpp, sd_authenticate.cpp). Everything here is under
// SdStore::lock.
#pragma once

#include <openssl/x509.h>
#include <stdarg.h>
#include <stddef.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libqm/subject/sublist.h"
#include "qmd/log/error_text.h"
#include "qmd/process/daemon_state.h"
#include "qmd/secure/sd_records.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct SdUser;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct SdCertificate {
  zoxqm_u64 id = 0;
  SdUser* owner = nullptr;
  zoxqm_u64 recordId = 0;
  zoxqm_u32 position = 0;  // 1-based in the owner's list
  zoxqmMsgDateTime added = {};
  std::string path;
  X509Ptr x509;
  std::string subjectLine, issuerLine, der, pem;
};

struct SdUser {
  zoxqm_u64 recordId = 0;
  std::string name;
  std::string password;                      // a "$1$" hash, or empty
  zoxqm_u32 hashed = 0;                      // "pwt"
  std::vector<SdCertificate*> certificates;  // by position
};

// One authorized subject of a tree: the tree's item, its text and its
// place in the record (the order it was added in).
struct SdSubject {
  std::string text;
};

struct SdSubjectList {
  _zoxqmSublist tree = nullptr;
  std::vector<std::unique_ptr<SdSubject>> entries;  // record order
};

struct SdStore {
  std::mutex lock;
  SdRecords* records = nullptr;
  std::string defaultNetwork, defaultService;  // empty: none
  std::set<std::string> pairs;                 // "network" NUL "service"
  zoxqm_u64 defaultRecordId = 0, pairsRecordId = 0, subjectsRecordId = 0;
  SdSubjectList publishable, subscribable;
  std::map<std::string, std::unique_ptr<SdUser>> users;
  std::map<zoxqm_u64, std::unique_ptr<SdCertificate>> certificates;
  std::map<std::string, SdCertificate*> identities;  // DER -> certificate
  zoxqm_u64 nextCertificateId = 1;
  ~SdStore();
};

// The process's store, or NULL before sdStoreOpen.
extern SdStore* gSdStore;

// The locks of a change: the daemon mutex, which every writer of the store
// file holds, then the store lock. The checks take the store lock alone
// (under a session lock, which the daemon mutex precedes).
class SdChangeLock {
 public:
  explicit SdChangeLock(SdStore& store) : daemon_(gDaemon.mutex), store_(store.lock) {}

 private:
  std::lock_guard<std::mutex> daemon_;
  std::lock_guard<std::mutex> store_;
};

namespace sd {

// The record's message written over its id, or appended with `type` when
// *id is 0 (the new id then kept in *id).
ZOXQM_NODISCARD zoxqm_status writeRecord(SdStore& store, zoxqmMsg m, zoxqm_u64* id, zoxqm_u32 type);
// Records 2000, 2003, 2004 from memory.
ZOXQM_NODISCARD zoxqm_status writeDefaultPair(SdStore& store);
ZOXQM_NODISCARD zoxqm_status writePairs(SdStore& store);
ZOXQM_NODISCARD zoxqm_status writeSubjects(SdStore& store);
// Record 2001 of the user, record 2002 of the certificate.
ZOXQM_NODISCARD zoxqm_status writeUser(SdStore& store, SdUser& user);
ZOXQM_NODISCARD zoxqm_status writeCertificate(SdStore& store, SdCertificate& certificate);

// The record's text of a pair key, "network/service"; false when it is
// longer than a record entry may be (1023 characters).
bool pairText(const std::string& key, std::string* out);
// The pair key: network, NUL, service.
std::string pairKey(const std::string& network, const std::string& service);
// Adds a pair to memory: ZOXQM_OK, or ZOXQM_INVALID_ARG when present.
ZOXQM_NODISCARD zoxqm_status addPair(SdStore& store, const std::string& network,
                                     const std::string& service);
// Adds a subject's text to a list without writing: ZOXQM_OK (also when
// present), ZOXQM_INVALID_SUBJECT, ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status addSubject(SdSubjectList& list, const char* text);

// A user: the name valid, absent from the table; the password hashed when
// it is plain and non-empty. ZOXQM_INVALID_ARG, kAlreadyExists,
// kNotPermitted (no table), ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status newUser(SdStore& store, SdUser** out, zoxqm_u64 recordId,
                                     const char* name, const char* password, zoxqm_u32 hashed);
ZOXQM_NODISCARD zoxqm_status storePassword(SdUser& user, const char* password, zoxqm_u32 hashed);
bool checkPassword(const SdUser& user, const char* candidate);

// Parses PEM text, else PKCS#12 bytes with the pass phrase: the
// certificate or NULL, *status the mapped error (fallback when the SSL
// library says nothing).
X509Ptr parseCertificate(const void* bytes, size_t length, const char* passPhrase,
                         zoxqm_status fallback, zoxqm_status* status);
// The SSL library's error queue as a status (emptied): fallback when it
// holds nothing that maps.
zoxqm_status mapSslErrors(zoxqm_status fallback);
// A certificate entry with its cached lines and encodings; NULL, with
// *status set, when they cannot be made.
std::unique_ptr<SdCertificate> makeCertificate(X509Ptr x509, zoxqm_status* status);
// Enters a made certificate in both tables and in its owner's list before
// the first certificate of a higher position (0: at the end); with
// renumberNow the list is then numbered 1..n. ZOXQM_ALREADY_EXISTS when
// its DER form is registered, sdstatus::kConflictingId for a known id.
ZOXQM_NODISCARD zoxqm_status enterCertificate(SdStore& store, std::unique_ptr<SdCertificate> c,
                                              SdUser& owner, zoxqm_u32 position, bool renumberNow);
// Takes the certificate out of its owner's list and both tables (freed).
void dropCertificate(SdStore& store, SdCertificate* c);
void renumber(SdUser& user);

}  // namespace sd
