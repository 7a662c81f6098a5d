// What the status pages show of the daemon core and the client sessions,
// as plain copies. The pieces that own the records fill these under their
// own locks (in the order of docs/locks.md) and let every lock go before
// they return; the pages then render and send with nothing held, and never
// keep a pointer into a core record between two requests.
//
// Ports are in host order here. Texts are as the clients, hosts or the
// manager sent them: the pages escape them.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "zoxqm/types.h"

struct AdminServiceRow {
  zoxqm_u16 port = 0;
  bool mapped = false;      // the daemon manager's map serves it
  std::string networkSpec;  // "interface;groups;send address"
  size_t hostCount = 0;
  size_t clientCount = 0;  // visible clients
};

// Counters and per-second rates of a service or of one of its groups.
struct AdminServiceCounters {
  zoxqm_u64 inMsgs = 0, inBytes = 0, inPkts = 0, missed = 0, lostBc = 0, lostPtp = 0;
  zoxqm_u64 outMsgs = 0, outBytes = 0, outPkts = 0, retrans = 0, rejects = 0, unreachable = 0;
  zoxqm_u64 sheds = 0, suppressed = 0, badPkts = 0, badRetReq = 0;
  zoxqm_f64 inMsgRate = 0, inBytesRate = 0, inPktsRate = 0;
  zoxqm_f64 outMsgRate = 0, outBytesRate = 0, outPktsRate = 0;
};

struct AdminAlert {
  zoxqm_i32 time = 0;  // seconds since the epoch
  zoxqm_u32 kind = 0;
  std::vector<zoxqm_ipaddr32> hosts;  // network order
};

struct AdminServiceDetail {
  zoxqm_u16 port = 0;
  bool perAddress = false;  // one network per group address
  std::string networkSpec;  // empty when it could not be formatted
  zoxqm_ipaddr32 networkAddress = 0;
  zoxqm_f64 reliability = 0;
  zoxqm_i32 created = 0;
  size_t clientCount = 0, subscriptionCount = 0, hostCount = 0;
  zoxqm_u16 commId = 0;
  AdminServiceCounters counters;
  std::vector<AdminAlert> alerts;  // newest first, at most kAdminAlertLines
};
constexpr size_t kAdminAlertLines = 50;

struct AdminGroupDetail {
  size_t listeners = 0;
  zoxqm_u64 subscriptions = 0;
  AdminServiceCounters counters;
};

struct AdminClientRow {
  zoxqm_u16 port = 0;
  zoxqm_u32 clientId = 0;
  std::string description, http, userId, sessionName;
};

struct AdminClientDetail {
  AdminClientRow row;
  zoxqm_u16 originalPort = 0;
  zoxqm_u32 versionMajor = 0, versionMinor = 0, versionUpdate = 0;
  zoxqm_u32 subscriptionCount = 0;
  bool hasLink = false;
  bool localSocket = false;
  zoxqm_ipaddr32 peerAddress = 0;  // network order
  zoxqm_u16 peerPort = 0;
  zoxqm_u32 pid = 0;
};

struct AdminHostRow {
  zoxqm_ipaddr32 address = 0;  // network order, as the addresses below
  std::string name, version;
  zoxqm_ipaddr32 httpAddress = 0, httpsAddress = 0;
  zoxqm_u16 httpPort = 0, httpsPort = 0;  // host order
  zoxqm_i32 startTime = 0;                // 0: unknown
};

// What "subs" lists: a client's own subscriptions (under a daemon manager),
// one listen network of a service, or the service's two lists.
struct AdminSubscriptionQuery {
  zoxqm_u16 port = 0;
  zoxqm_u32 clientId = 0;      // 0: none
  zoxqm_ipaddr32 address = 0;  // network order; 0: the whole service
  bool clientOnly = false;     // list only the client's own
  // Only the lines after (afterList, afterSubject) when `after`, at most
  // `limit` of them (0: all).
  bool after = false;
  int afterList = 0;
  std::string afterSubject;
  size_t limit = 0;
};
struct AdminSubscriptionLine {
  int list = 0;         // which of the service's lists, in listing order
  std::string subject;  // dotted
  bool own = false;     // the chosen client holds it
};
struct AdminSubscriptionListing {
  bool perAddress = false;
  bool clientKnown = false;  // the chosen client exists (and may be shown)
  std::string clientSession, clientDescription;
  // By list, then by subject: the first `limit` after the position.
  std::vector<AdminSubscriptionLine> lines;
};

// A daemon manager's subject map as the pages show it.
struct AdminMapEntry {
  std::string subject;  // the pattern, or empty for the defaults
  zoxqm_ipaddr32 listenGroup = 0, sendGroup = 0;
  size_t listeners = 0;
};
struct AdminSubjectMap {
  zoxqm_u16 port = 0;
  zoxqm_i64 updated = 0;
  size_t subscriptionCount = 0, clientCount = 0;
  std::vector<AdminMapEntry> entries;  // in rank order
  AdminMapEntry userDefault, systemDefault;
  bool hasUserDefault = false, hasSystemDefault = false;
};
struct AdminPortMapRow {
  zoxqm_u16 originalPort = 0, effectivePort = 0;
  bool effectiveHasMap = false;
  size_t clientCount = 0;
};
struct AdminPortMap {
  bool enabled = false;
  zoxqm_i64 updated = 0;
  std::vector<AdminPortMapRow> rows;
};

// The reads; each returns false for an object that does not exist. A NULL
// reader counts as a daemon without such objects.
struct AdminStatusReads {
  void (*services)(std::vector<AdminServiceRow>* rows) = nullptr;
  bool (*serviceDetail)(zoxqm_u16 port, AdminServiceDetail* detail) = nullptr;
  // The listen network of the group (listeners, subscriptions) and the
  // group's counters; false without such a service.
  bool (*groupDetail)(zoxqm_u16 port, zoxqm_ipaddr32 group, AdminGroupDetail* detail) = nullptr;
  // port 0: every service's clients; NULL for a port without service.
  // The rows are shared and never changed: the same rows are handed out
  // again until something they show changes, so a caller that keeps them
  // knows by their address whether what it built from them still holds.
  std::shared_ptr<const std::vector<AdminClientRow>> (*clients)(zoxqm_u16 port) = nullptr;
  bool (*clientDetail)(zoxqm_u16 port, zoxqm_u32 clientId, AdminClientDetail* detail) = nullptr;
  bool (*hosts)(zoxqm_u16 port, std::vector<AdminHostRow>* rows) = nullptr;
  bool (*subscriptions)(const AdminSubscriptionQuery& query,
                        AdminSubscriptionListing* listing) = nullptr;
  // Daemon manager: the maps it sent (without entries), one map with its
  // entries, the port map.
  void (*subjectMaps)(std::vector<AdminSubjectMap>* maps) = nullptr;
  bool (*subjectMap)(zoxqm_u16 port, AdminSubjectMap* map) = nullptr;
  void (*portMap)(AdminPortMap* map) = nullptr;
};
