// The last-value cache: the process-wide state and the operations that the
// program, the store tool and the tests share.
//
// Threads: the main thread dispatches the default queue (advisories, the
// fault-tolerance member, the sync timer); the update dispatcher runs the
// data listeners (cacheOnUpdate); the request dispatcher runs the
// listen-start and snapshot listeners (cacheOnRequest).
//
// Lock: one recursive mutex, gCache.mu, guards the entries, the store file
// and its record buffer, the parameters, the administrator and the flags
// not marked atomic. It is never held while a transport is made or
// destroyed, nor while replies are sent. A second, plain mutex,
// gCache.storeLock, is taken inside it around every call on the store
// file: the certificate holder shares the file and takes that one alone
// (its pool timer writes from the event manager's timer thread).
//
// Store records (all integers big-endian; docs/protocols.md):
//   type 1  a subject: 267-byte header (u32 message length, u32 configured,
//           u32 mode, 255 bytes NUL-terminated subject), then the message
//   type 2  the 788-byte parameter record (CacheParams)
//   type 3  the administrator: a message {user, userpass}, userpass a
//           salted SHA-512 crypt text
//   4000-4002 the certificate holder's (qmd/secure/cert_holder.h)
#pragma once

#include <stddef.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "libqm/store/dr.h"
#include "qmcache/cache_params.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

inline constexpr zoxqm_u32 kSubjectRecordType = 1;
inline constexpr zoxqm_u32 kParamsRecordType = 2;
inline constexpr zoxqm_u32 kUserRecordType = 3;
inline constexpr zoxqm_u32 kSubjectHeaderSize = 267;
inline constexpr size_t kSubjectTextLimit = 254;
inline constexpr zoxqm_u32 kRecordBufferStart = 32768;
// A message of this many bytes or fewer holds no field: an empty value.
inline constexpr zoxqm_u32 kEmptyMessageSize = 8;

inline constexpr char kSnapshotPrefix[] = "_SNAP.";
inline constexpr char kListenStartPrefix[] = "_QM.INFO.SYSTEM.LISTEN.START.";

// The three listeners of a configured entry.
enum CacheSlot : int { kDataSlot = 0, kListenStartSlot = 1, kSnapshotSlot = 2 };

struct CacheListener {
  zoxqmEvent id = 0;
  int pending = 0;
  bool active = false;
};

struct CacheEntry {
  zoxqm_u64 recordId = 0;      // 0: not written yet
  zoxqm_u32 recordSize = 0;    // 267 + message length
  zoxqmMsg message = nullptr;  // memory-only mode: the last message (owned)
  zoxqm_u32 byteSize = 0;      // of the last message
  zoxqm_u64 updates = 0;
  zoxqm_u64 initialValues = 0;
  zoxqm_u32 mode = 0;  // 1 merge, 0 replace
  bool configured = false;
  std::string subject;
  std::array<zoxqm_u8, 256> wire{};  // the subject's wire form
  CacheListener listeners[3];
  CacheEntry* parent = nullptr;  // learned entries: the configured entry
  bool removing = false;         // its listeners are being destroyed for removal
  bool destroying = false;       // inside cacheDestroyEntryListeners
};

struct CacheState {
  std::recursive_mutex mu;
  CacheParams defaults;
  CacheParams params;
  zoxqm_u64 paramsRecordId = 0;

  bool idle = false;
  bool subjectsConfigured = false;
  bool memoryOnly = false;
  bool deepMerge = false;
  std::atomic<bool> ftActive{false};
  bool connected = false;
  bool dirty = false;
  int syncInterval = 0;

  // Keyed by subject text (the text of a valid subject is canonical).
  std::map<std::string, std::unique_ptr<CacheEntry>> entries;

  std::string storeName;
  std::mutex storeLock;
  _zoxqmDr store = nullptr;
  std::vector<zoxqm_u8> buffer;

  zoxqmTransport transport = 0;
  zoxqmTransport ftTransport = 0;
  zoxqmId member = 0;
  zoxqmQueue updateQueue = 0;
  zoxqmQueue requestQueue = 0;
  zoxqmDispatcher updateDispatcher = 0;
  zoxqmDispatcher requestDispatcher = 0;
  std::vector<zoxqmEvent> advisories;
  zoxqmEvent syncTimer = 0;

  std::atomic<zoxqm_u64> updates{0};
  std::atomic<zoxqm_u64> initialValues{0};

  bool hasUser = false;
  std::string user;
  std::string userpass;  // crypt text
  zoxqm_u64 userRecordId = 0;

  // Set by the scan when it stops on a record it cannot use; its text.
  std::string scanError;
  // Records found holding a clear credential, rewritten after the scan.
  bool userNeedsRewrite = false;
};

extern CacheState gCache;

// --- Store (cache_store.cpp) -------------------------------------------
// Opens the store file (created 0600 when missing; synchronised writes
// with -sync 0). The status of the open.
ZOXQM_NODISCARD zoxqm_status cacheOpenStore(const char* fileName);
// Reads every record of the store into the cache. On failure the status
// and gCache.scanError hold what stopped it (the program exits 6).
ZOXQM_NODISCARD zoxqm_status cacheScanStore();
void cacheCloseStore();
void* cacheLoadRecord(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* closure);
// Writes an entry's subject record (mutex held). ZOXQM_OK when written.
zoxqm_status cacheStoreEntry(CacheEntry* entry, zoxqmMsg message, bool initial);
// The entry's last message (owned by the caller) and its byte size.
bool cacheReadEntry(CacheEntry* entry, zoxqmMsg* out, zoxqm_u32* byteSize);
ZOXQM_NODISCARD zoxqm_status cacheParamsWrite();
void cacheUserGet(std::string* user, std::string* credential, bool* present);
ZOXQM_NODISCARD zoxqm_status cacheUserRemove();
// Keeps the administrator: a clear credential is hashed before it is kept.
ZOXQM_NODISCARD zoxqm_status cacheUserSet(const char* user, const char* credential);
void cacheSyncStore();
// A configured subject's mode changed in place: its record header is
// rewritten, its stored value, learned subjects and listeners stay.
// ZOXQM_NOT_FOUND for a subject that is not configured.
ZOXQM_NODISCARD zoxqm_status cacheSetSubjectMode(const std::string& subject, bool merge);
// Tests: a hook that replaces the store's update and append of subject
// records (its status, or ZOXQM_OK to let the write go ahead).
using CacheWriteHook = zoxqm_status (*)(const CacheEntry* entry);
void cacheSetWriteHookForTesting(CacheWriteHook hook);

// --- Entries (cache_entries.cpp) ----------------------------------------
// Parses a subject's text into wire form; false for an invalid one.
bool cacheSubjectWire(const char* text, std::array<zoxqm_u8, 256>* wire);
CacheEntry* cacheFindEntry(const std::string& subject);
ZOXQM_NODISCARD zoxqm_status cacheAddSubject(const char* subject, bool merge, char* errBuf,
                                             size_t size);
ZOXQM_NODISCARD zoxqm_status cacheRemoveSubject(const char* subject, char* errBuf, size_t size);
void cacheRemoveEntry(CacheEntry* entry);
void cacheLinkEntry(CacheEntry* entry);
void cacheDestroyEntryListeners(CacheEntry* entry, bool remove);
void cacheOnUpdate(zoxqmEvent event, zoxqmMsg message, void* closure);
void cacheOnRequest(zoxqmEvent event, zoxqmMsg message, void* closure);
ZOXQM_NODISCARD zoxqm_status cacheMergeFields(const char* subject, zoxqmMsg update,
                                              zoxqmMsg stored);
// The update step of cacheOnUpdate for a send subject caught by the
// configured entry `owner` (mutex taken here).
void cacheApplyUpdate(const std::string& owner, const char* sendSubject, zoxqmMsg message);
// The messages that answer a request on `sendSubject` caught by the
// listener of `owner` whose subject is `listenerSubject`, each owned by the
// caller, in the order they are to be sent.
std::vector<std::pair<std::string, zoxqmMsg>> cacheCollectReplies(const std::string& owner,
                                                                  const char* sendSubject,
                                                                  const char* listenerSubject);
// Links every learned entry to its configured entry and, while running,
// gives every configured entry its listeners (mutex taken here).
void cacheLinkAll();
// Frees every entry (shutdown and tests).
void cacheClearEntries();

// --- Program (cache_program.cpp) ----------------------------------------
// The update and request queues with their dispatchers; and their end
// (no handler runs once it returns).
ZOXQM_NODISCARD zoxqm_status cacheStartQueues();
void cacheStopQueues();
ZOXQM_NODISCARD zoxqm_status cacheGoRunning(char* errBuf, size_t size);
void cacheGoIdle();
ZOXQM_NODISCARD zoxqm_status cacheJoinFaultTolerance(char* errBuf, size_t size);
void cacheLeaveFaultTolerance();
void cacheLogServiceParameters();
void cacheLogFaultToleranceParameters();
// Stops: with status 0 returns, else exits with it.
void cacheShutdown(int status);
int cacheMain(int argc, char** argv);
