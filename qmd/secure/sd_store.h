// The secure-daemon store: who may use a secure daemon and for what. Users
// with passwords (MD5-crypt hashes) and user certificates, the network and
// service pairs that clients may ask for, a default pair, and the subjects
// that clients may publish and subscribe to. Each lives in records
// 2000-2004 of the daemon's store file (docs/protocols.md); a change
// rewrites its whole record.
//
// Conventions
// - One store per process, made by sdStoreOpen and freed by sdStoreClose.
//   Every call takes the store lock for its whole length, so the checks of
//   the IO thread (sdAuthenticate, sdMayPublish, sdMaySubscribe, the pair
//   choice) never see a half-made change of the administration's thread.
// - Every change takes the caller's buffer (errBuf, size bytes; may be NULL)
//   for the error text and returns a status; on success it writes a line
//   to the daemon log and the configuration log. A change whose record
//   cannot be written leaves memory as it was.
// - persist 1: the change is written to the store file; 0: memory only.
// - No password, pass phrase or token is logged, traced or kept in clear.
#pragma once

#include <openssl/x509.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/secure/sd_records.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Subject kinds of sdAddSubject and sdRemoveSubject.
inline constexpr int kSdPublishable = 1;
inline constexpr int kSdSubscribable = 2;

// --- Opening and closing -----------------------------------------------------
// Makes the store and loads records 2000-2004 from the daemon's store file
// (start-up, after the file is open): ZOXQM_OK, ZOXQM_NO_MEMORY, or the
// status of a failed scan. Records that read but cannot be applied are
// deleted with a warning; unreadable ones are logged and left.
ZOXQM_NODISCARD zoxqm_status sdStoreOpen();
// The same over other records (tests, fuzzing); `records` must outlive the
// store.
ZOXQM_NODISCARD zoxqm_status sdStoreOpenOn(SdRecords& records);
// Frees everything (shutdown). Safe without a store.
void sdStoreClose();

// --- Checks (any thread) -----------------------------------------------------
// True when the user exists and the password matches it, or else when the
// certificate (the peer's, from a completed handshake) is registered to
// some user. *provenUser (may be NULL) gets the user whose password
// matched or the certificate's owner. Logs "User [%s] Cert [%s]
// authentication=%s" (never the password); with `failureLine`, a failure's
// line is put there instead, for the caller to log as it limits them.
bool sdAuthenticate(const char* user, const char* password, X509* certificate,
                    std::string* provenUser, std::string* failureLine = nullptr);
// True when an authorized subject covers the wire-form subject (which may
// hold wildcards). With no authorized subjects nothing is allowed.
bool sdMayPublish(const zoxqm_u8* subject);
bool sdMaySubscribe(const zoxqm_u8* subject);
// The pair of the two texts (NULL as empty) is authorized.
bool sdIsPairAuthorized(const char* network, const char* service);
// Picks the network and service of a link session among the authorized
// pairs and the default pair: rewrites the requested texts with the
// chosen ones. ZOXQM_OK, or ZOXQM_NOT_PERMITTED (texts then as far as the
// choice got).
ZOXQM_NODISCARD zoxqm_status sdChoosePair(std::string* network, std::string* service);

// --- Pairs and the default ---------------------------------------------------
ZOXQM_NODISCARD zoxqm_status sdSetDefaultPair(const char* network, const char* service,
                                              char* errBuf, size_t size);
ZOXQM_NODISCARD zoxqm_status sdAuthorizePair(const char* network, const char* service, int persist,
                                             char* errBuf, size_t size);
// pair: "network/service", split at its first '/'.
ZOXQM_NODISCARD zoxqm_status sdUnauthorizePair(const char* pair, int persist, char* errBuf,
                                               size_t size);

// --- Subjects ----------------------------------------------------------------
ZOXQM_NODISCARD zoxqm_status sdAddSubject(int kind, const char* subject, int persist, char* errBuf,
                                          size_t size);
ZOXQM_NODISCARD zoxqm_status sdRemoveSubject(int kind, const char* subject, int persist,
                                             char* errBuf, size_t size);

// --- Users -------------------------------------------------------------------
ZOXQM_NODISCARD zoxqm_status sdAddUser(const char* user, const char* password, char* errBuf,
                                       size_t size);
ZOXQM_NODISCARD zoxqm_status sdAddUserWithoutPassword(const char* user, char* errBuf, size_t size);
ZOXQM_NODISCARD zoxqm_status sdRemoveUser(const char* user, char* errBuf, size_t size);
ZOXQM_NODISCARD zoxqm_status sdSetUserPassword(const char* user, const char* password, char* errBuf,
                                               size_t size);
// The ids of the user's certificates, in their order.
ZOXQM_NODISCARD zoxqm_status sdGetUserCertificates(std::vector<zoxqm_u64>* out, const char* user,
                                                   char* errBuf, size_t size);

// --- Certificates --------------------------------------------------------------
// text: PEM, or PKCS#12 bytes opened with passPhrase (its key is dropped);
// length 0: up to its NUL. sourcePath: the file it came from, or NULL/"".
ZOXQM_NODISCARD zoxqm_status sdAddCertificateFromText(const char* user, const char* sourcePath,
                                                      const char* text, const char* passPhrase,
                                                      size_t length, char* errBuf, size_t size);
// A regular file of at most 1 MiB.
ZOXQM_NODISCARD zoxqm_status sdAddCertificateFromFile(const char* user, const char* path,
                                                      const char* passPhrase, char* errBuf,
                                                      size_t size);
ZOXQM_NODISCARD zoxqm_status sdRemoveCertificate(zoxqm_u64 id, char* errBuf, size_t size);
// The first certificate changes places with the last, any other with the
// one before it.
ZOXQM_NODISCARD zoxqm_status sdMoveCertificateUp(zoxqm_u64 id, char* errBuf, size_t size);

struct SdCertificateDescription {
  zoxqm_u32 position = 0;
  zoxqm_u64 id = 0;
  zoxqmMsgDateTime added = {};
  std::string path;
  long version = 0;
  std::string serial;  // as a decimal integer
  std::string issuer, subject;
  std::string notBefore, notAfter;  // "?" when they cannot be printed
  std::string keyType;              // "RSA-2048", "DSA", ...; empty for other keys
};
ZOXQM_NODISCARD zoxqm_status sdDescribeCertificate(SdCertificateDescription* out, zoxqm_u64 id,
                                                   char* errBuf, size_t size);

// --- What the store holds (the configuration document) -------------------------
// Read under the store lock in one go; never a password or a hash.
struct SdStoreView {
  std::string defaultNetwork, defaultService;              // empty: none
  std::vector<std::pair<std::string, std::string>> pairs;  // network, service
  std::vector<std::string> publishable, subscribable;      // record order
  std::vector<std::string> users;                          // by name
};
// ZOXQM_OK, or ZOXQM_NOT_INITIALIZED without a store.
ZOXQM_NODISCARD zoxqm_status sdStoreView(SdStoreView* out);
// True when the user exists and the password is the one stored (no log
// line, unlike sdAuthenticate).
bool sdUserPasswordIs(const char* user, const char* password);
