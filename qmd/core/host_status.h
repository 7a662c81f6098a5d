// Host status: the HOST.START, HOST.STATUS and HOST.STOP advisories that a
// daemon multicasts on each service while it has clients, the table of the
// other daemons heard on the service (HostEntry, forgotten after 300 s of
// silence) and the host-name look-ups on their own dispatcher.
//
// Advisory subject "_QM.INFO.SYSTEM.HOST.<kind>.<address as 8 hex digits>";
// the fields are listed in docs/protocols.md. Host advisories come from other
// hosts: every field is checked for its type, texts are copied bounded, and
// a bad one is logged and ignored.
//
// Threads: advisories arrive on the threads that deliver them; the status
// and expiry timers run on the timer thread; look-ups on the host-lookup
// dispatcher. Table changes happen with the service locked.
#pragma once

#include <stddef.h>

#include <atomic>

#include "zoxqm/id.h"
#include "zoxqm/types.h"

struct DaemonService;

constexpr zoxqm_f64 kHostStatusInterval = 90;
constexpr zoxqm_f64 kHostExpiryInterval = 300;

// What the table knows of another daemon.
struct HostInfo {
  zoxqm_ipaddr32 address = 0;
  char name[64] = {};       // from the reverse look-up; empty when unknown
  char version[80] = {};    // first word of its "ver" (+ " Beta"), or "pre 4.0.0"
  zoxqm_i32 startTime = 0;  // now - its "up"
  zoxqm_ipaddr32 httpAddress = 0, httpsAddress = 0;
  zoxqm_ipport16 httpPort = 0, httpsPort = 0;
  zoxqm_u16 cid = 0;  // network order; 0 without -reuse-port
};

struct HostEntry {
  // The table's and the expiry timer's (released when its destroy
  // completes); the last frees the entry and lets the service go.
  std::atomic<int> references{1};
  HostInfo info;                     // under the service mutex
  DaemonService* service = nullptr;  // one reference
  zoxqmEvent expiryTimer = 0;
};

// 1 to maxDigits hex digits (either case), exactly `length` characters.
bool parseHexWord(const char* text, size_t length, size_t maxDigits, zoxqm_u32* out);

inline zoxqm_u64 hostKey(zoxqm_ipaddr32 address, zoxqm_u16 cid) {
  return static_cast<zoxqm_u64>(address) << 32 | cid;
}

// The advisory of `kind` ("START", "STATUS", "STOP") for `address` with
// hostaddr, cid and scid (with -reuse-port; cid is the given one) and the
// daemon fields; NULL and "failed to send HOST.%s: %s." when it cannot be
// made. Service locked.
zoxqmMsg buildHostMessage(DaemonService* service, const char* kind, zoxqm_ipaddr32 address,
                          zoxqm_u16 cid);
// HOST.START (start) or HOST.STATUS with its field table. Service locked.
zoxqmMsg buildHostStatus(DaemonService* service, bool start);
// (Re)starts the 90 s status timer; with publishStart distributes HOST.START
// to the network and the local clients. Service locked once.
void startHostStatus(DaemonService* service, bool publishStart);
void onHostStatusTimer(zoxqmEvent event, zoxqmMsg message, void* closure);
// HOST.STOP for `address`: this daemon's (expired false) to the network
// only; an expired host's (cid its cid, network order) local-only to the
// local clients only. Service locked once.
void publishHostStop(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid, bool expired);
// Unless expired the status timer stops; with publish, and with a send and
// a listen network, publishHostStop. Service locked once.
void endServiceHostStatus(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid,
                          bool expired, bool publish);

// A host advisory delivered on the service (START and STATUS keep the
// table, STOP drops the entry, "slct" is answered point-to-point). Called
// without locks.
void handleHostMessage(DaemonService* service, zoxqmMsg message, bool arrivedPointToPoint);
void onHostExpired(zoxqmEvent event, zoxqmMsg message, void* closure);
// The host look-up listener that start-up installs ("QMD.HOST.LOOKUP").
void onHostLookup(zoxqmEvent event, zoxqmMsg message, void* closure);
// Service locked.
void dropHostEntry(HostEntry* entry, bool removeFromTable);
// The end of the service: every entry goes. Service locked.
void dropEveryHostEntry(DaemonService* service);
// Entries of the service (tests, reports); the entry's copy into *out.
bool findHostEntry(DaemonService* service, zoxqm_ipaddr32 address, zoxqm_u16 cid, HostInfo* out);
