// The certificate holder of the SSL daemons: up to four certificates, each
// with its encrypted private key and that key's pass phrase, kept in the
// daemon's store file, and the SSL uses of the daemon bound to them (use 1
// HTTPS, 2 router links, 3 daemon to clients). Binding a use, or replacing
// the certificate it is bound to, calls the use's callback, which registers
// the matching SSL role (ssl_roles.h). The holder also keeps a random pool
// that seeds the SSL library at start and is renewed every hour.
//
// Store records (message fields; docs/protocols.md):
//   4000 "rdp" opaque: the random pool
//   4001 "ci" u32 slot, "pdo" opaque PEM data (or "pd" string in older
//        records), "p" string pass phrase, "op" string source path
//   4002 one u32 "ccl" per use: the field's identifier is the use code, its
//        value the slot
// The store file is created mode 0600: it holds key material.
//
// Concurrency: one holder per process, guarded by its own mutex. A store
// lock given to certHolderInit is taken around every scan and write of the
// store, always before the holder's mutex. Use callbacks run with neither
// held, on the thread of the call that bound or replaced the certificate.
// Nothing here logs or returns a key or a pass phrase, but to the callbacks.
#pragma once

#include <stddef.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "libqm/store/dr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

inline constexpr zoxqm_u32 kPoolRecordType = 4000;
inline constexpr zoxqm_u32 kCertRecordType = 4001;
inline constexpr zoxqm_u32 kCertUsesRecordType = 4002;
inline constexpr zoxqm_u32 kCertSlots = 4;
inline constexpr zoxqm_u32 kPoolSize = 40;
inline constexpr double kPoolPeriod = 3600.0;
// The largest certificate file certHolderSetFromFile reads.
inline constexpr size_t kCertFileLimit = 1024 * 1024;

enum CertUseCode : zoxqm_u32 {
  kCertUseHttps = 1,
  kCertUseRouters = 2,
  kCertUseDaemonToClients = 3,
};

// A use's callback: the PEM data of the certificate its slot holds (length
// bytes), the key's pass phrase and the closure given at registration.
using CertUseCallback = void (*)(const void* pem, zoxqm_u32 length, const char* passPhrase,
                                 void* closure);

// Makes the holder from the store's records 4000-4002 (storeLock may be
// NULL). An empty slot 0 gets a self-signed certificate named for the host
// that httpsSpec ("[address:]port", may be empty) announces; uses bound to
// empty slots are bound to slot 0; a missing pool is made; records 4000,
// 4001 of slot 0 and 4002 are written when missing. Then the pool timer
// starts. ZOXQM_OK also when already made; ZOXQM_INVALID_ARG without a
// store; ZOXQM_INIT_FAILURE when the scan or the timer fails; the status
// of a failed certificate or write. On failure nothing is left made.
ZOXQM_NODISCARD zoxqm_status certHolderInit(_zoxqmDr store, std::mutex* storeLock,
                                            const char* httpsSpec);
// Stops the pool timer and forgets the store: the holder writes nothing
// afterwards (changes fail with ZOXQM_NOT_INITIALIZED). For shutdown,
// before the store closes.
void certHolderDetachStore();
// Frees slots, uses, pool and timer. Safe when never made.
void certHolderClose();

// Registers use `useCode` (1 to 65535) with its description (required,
// else ZOXQM_INVALID_ARG) and callback (may be NULL). A use not read from
// the store is bound to slot 0. The callback is called at once with the
// certificate of the use's slot. ZOXQM_NOT_INITIALIZED before the holder is
// made.
ZOXQM_NODISCARD zoxqm_status certHolderRegisterUse(zoxqm_u32 useCode, const char* description,
                                                   CertUseCallback callback, void* closure);

// Replace the certificate of a slot (0..3) from a file (a regular file of
// at most kCertFileLimit bytes) or a text, writing record 4001; the
// callbacks of the uses bound to the slot are then called. On failure the
// holder is as it was and errBuf (size bytes, may be NULL) gets the text
// for the administrator.
ZOXQM_NODISCARD zoxqm_status certHolderSetFromFile(zoxqm_u32 slot, const char* path,
                                                   const char* passPhrase, char* errBuf,
                                                   size_t size);
ZOXQM_NODISCARD zoxqm_status certHolderSetFromText(zoxqm_u32 slot, const char* text,
                                                   const char* passPhrase, char* errBuf,
                                                   size_t size);
// Binds a use to a filled slot, writing record 4002 when the slot changes,
// then calls the use's callback. ZOXQM_NOT_FOUND for an unknown use,
// ZOXQM_INVALID_ARG for a slot above 3 or an empty one.
ZOXQM_NODISCARD zoxqm_status certHolderAssignUse(zoxqm_u32 useCode, zoxqm_u32 slot, char* errBuf,
                                                 size_t size);

// What the certificate pages show; never a key or a pass phrase.
struct CertSlotView {
  bool filled = false;
  std::string certificatePem;      // the certificate, encoded anew
  std::string storedCertificates;  // the CERTIFICATE blocks of the stored data
  std::string sourcePath;          // empty when not known
};
struct CertUseView {
  zoxqm_u32 code = 0;
  std::string description;
  zoxqm_u32 slot = 0;
};
// The slots, and the registered uses (those with a description) by code.
// ZOXQM_NOT_INITIALIZED before the holder is made.
ZOXQM_NODISCARD zoxqm_status certHolderView(std::array<CertSlotView, kCertSlots>* slots,
                                            std::vector<CertUseView>* uses);

// The CERTIFICATE blocks of PEM data, in order, each with its lines; every
// other block (private keys of any label, parameters) and the text between
// blocks left out.
std::string certificateBlocksOf(const char* data, size_t length);

// Test seam: the pool timer's period for holders made afterwards (0
// restores kPoolPeriod).
void certHolderSetPoolPeriod(double seconds);

// Fuzzing seam: feeds record bytes of type 4000-4002 through the loader of
// a holder made over no store (made on the first call), as a store scan
// does; certHolderClose frees it.
void certHolderLoadRecordForTest(zoxqm_u32 type, const void* bytes, zoxqm_u32 size);
