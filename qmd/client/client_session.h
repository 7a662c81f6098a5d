// The client session: one program that talks to the daemon, over a framed
// stream (a link session) or through the daemon's own copy of the client
// library (an in-process session).
//
// Sessions are reference counted: the creator, the client table, the gob
// table, the link, the delayed table, the attached service and running
// timers each hold one. The last release frees the record.
//
// Lock order: the daemon state lock or the client-table lock, then the
// service lock, then the session lock. The session lock is dropped while a
// session waits for admission and while it is attached to its service.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonService;
struct InternalQueue;
struct __zoxqmNetwork;
struct DaemonNetwork;

// Bytes an in-process session's distribution thread hands over at once.
constexpr zoxqm_u32 kDefaultBatchLimit = 131072;

struct ClientSession {
  std::recursive_mutex mutex;  // guards every field not marked otherwise
  std::atomic<zoxqm_u32> references{1};
  zoxqm_ipport16 servicePort = 0;  // network order
  zoxqm_ipaddr32 hostAddress = 0;  // the service's interface, sent as "ipaddr"
  zoxqm_ipaddr32 sendAddress = 0;  // the service's send address
  // Daemon-wide id; written once under the client-table lock, then fixed.
  // Atomic: the admission hold and the end read it under other locks.
  std::atomic<zoxqm_u32> clientId{0};
  zoxqm_u32 subscriptionCount = 0;
  std::string session;  // the session name of the second init ("tport")
  // What the client says about itself: shown, never used to authorize.
  std::string userid, descr, http;
  // userid is the user that authentication proved (secure builds), which
  // no later init replaces.
  bool userProven = false;
  zoxqm_u32 vmaj = 2, vmin = 3, vupd = 2;
  zoxqm_u32 pid = 0;
  _zoxqmIPQ link = nullptr;  // link sessions
  // In-process sessions: the library's connection record of the transport
  // (whose object the session holds a reference to) and the distribution
  // queue with its thread. Set at creation; taken away by the end.
  __zoxqmNetwork* internalLink = nullptr;
  std::shared_ptr<InternalQueue> queue;
  // The admission count that an in-process connect took, given back once
  // its first init is answered (or the session ends first).
  std::atomic<bool> admissionCounted{false};
  // Reading of a link session: 0 running, -1 a suspend or resume pending,
  // 1 suspended.
  int suspension = 0;
  // Consumers whose backlog holds this session's reading paused
  // (publisher_pacing.h); changed under the pacing lock.
  std::atomic<zoxqm_u32> pacedBy{0};
  DaemonService* service = nullptr;  // with one reference
  std::vector<zoxqmMsg> outbound, outboundDirect;
  // The send subject of each message of `outbound` as its envelope gave it
  // (NULL: not known), so that its delivery need not look for it again.
  std::vector<const zoxqm_u8*> outboundSubjects;
  std::unordered_map<zoxqm_ipaddr32, zoxqm_u32> groups;  // group -> references
  zoxqmEvent suspendEvent = 0, resumeEvent = 0;
  // Link sessions until their second init: the timer that ends them when
  // it does not come (holds a reference to the session).
  zoxqmEvent initTimer = 0;
  bool internal = false;
  bool active = true;
  bool hidden = false;
  bool skipMarked = false;
  zoxqm_ipport16 requestedPort = 0;  // network order
  std::string serviceText, networkText;
  zoxqmMsg pendingInit = nullptr;  // one reference while admission waits
  // A secure build's wait before it checks the first init's credentials
  // (its address failed to log in lately): asked once, then on a timer.
  bool loginAsked = false;
  bool loginWaiting = false;
  bool loginCounted = false;     // the log-in throttle is owed its `done`
  zoxqm_ipaddr32 loginPeer = 0;  // network order; 0: not throttled
  // "rc" of the init; also read under the daemon state lock by the
  // admission hold, hence atomic.
  std::atomic<bool> readyCheck{true};
  bool echo = true;
  zoxqm_u64 gob = 0;
  char gobText[25] = {};
  bool reliabilitySet = false;
  zoxqm_f64 reliability = 0;
  bool activeOnce = false;
  zoxqm_u32 batchLimit = kDefaultBatchLimit;
  // Managed services only: the send networks the session published on
  // (port << 32 | send address -> one reference each), and the session's
  // subjects (wire form) with their listen counts.
  std::map<zoxqm_u64, DaemonNetwork*> managedSendNetworks;
  std::map<std::string, zoxqm_u32> interests;
  // A managed daemon's: the session's service is one the manager maps
  // (its groups come from the subject map), and where the manager's update
  // has the session (0 idle; 1 defunct; 2, 3 moving to mapped or unmapped
  // networks; 5, 6 detached from the old ones; 8, 9 committed).
  // requestedPort above is the port the client asked for before any port
  // map moved it.
  bool mapped = false;
  zoxqm_u8 updateState = 0;
  // Under the daemon state lock:
  bool counted = false;  // in the attached-session count
  bool ended = false;    // endClientSession has run past its hold check
};

// A new session with the defaults (active, versions 2.3.2, echo on,
// reliability from -reliability), one reference for the caller; NULL with
// "out of memory creating client." logged.
ClientSession* createClient(bool internal);
void retainClient(ClientSession* session);
// The last release frees the session and what it still owns.
void releaseClient(ClientSession* session);

// Sends a control message of the daemon (init answer, refusal, advisory) to
// the session's client; session locked by the caller. The message stays the
// caller's. ZOXQM_OK, or the stream's status; ZOXQM_DAEMON_NOT_CONNECTED
// when the session has no link to write to.
ZOXQM_NODISCARD zoxqm_status sendToSession(ClientSession* session, zoxqmMsg message);
// Delivers a batch of messages to the session's client by reference (the
// batch and its messages stay the caller's); session locked by the caller.
// ZOXQM_OK, the stream's status, or ZOXQM_DAEMON_NOT_CONNECTED without a
// link.
ZOXQM_NODISCARD zoxqm_status sendBatchToSession(ClientSession* session, _zoxqmDpa batch);
