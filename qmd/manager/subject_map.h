// The daemon manager's subject maps: per managed service port, the groups
// to join and to send on for each subject pattern, with a system entry
// ("_QM" subjects), a user default entry and an optional wildcard entry.
//
// A map is built once from the manager's message and never changed after;
// the map sets hold it by shared pointer, so a look-up that copied the
// pointer under the state lock may go on without it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/core/manager_lookups.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// What a map is checked against: the daemon's own ports (network order;
// 0 when absent) and -qmdm-reverse-asym.
struct MapLimits {
  zoxqm_ipport16 controlPort = 0;
  zoxqm_ipport16 reusePort = 0;
  bool reverseAsym = false;
};

class SubjectMap {
 public:
  zoxqm_ipport16 port = 0;  // network order
  zoxqm_u32 version = 0;    // 0: the port's map is deleted
  zoxqm_i64 created = 0;    // seconds
  zoxqm_f64 reliability = -1;
  bool hasSystem = false, hasDefault = false, hasWildcard = false;
  ManagedEntry system, userDefault, wildcard;

  size_t entryCount() const { return patterns_.size(); }
  // Adds a pattern (dotted text, already checked); false when present.
  bool add(const std::string& pattern, const ManagedEntry& entry);
  // The entry a publication to `subject` (wire form) uses: the matching
  // pattern of lowest priority (the first added among equals); with no
  // match the system entry for subjects starting with '_', else the user
  // default. False when none.
  bool subjectEntry(const zoxqm_u8* subject, ManagedEntry* entry) const;
  // The entries a subscription to `subject` (wire form) joins, in order:
  // the patterns taken by priority, the system and user default entries
  // where needed, then the wildcard entry.
  void entriesForSubject(const zoxqm_u8* subject, std::vector<ManagedEntry>* entries) const;
  // The patterns (dotted) with their entries in rank order: by priority,
  // the first added first among equals.
  std::vector<std::pair<std::string, ManagedEntry>> rankedEntries() const;

 private:
  struct Pattern {
    std::string text;
    std::vector<zoxqm_u8> wire;
    ManagedEntry entry;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>> children;
    int pattern = -1;  // index into patterns_ of the pattern ending here
  };
  void collect(const Node& node, const std::vector<std::string>& tokens, size_t at,
               std::vector<int>* found) const;
  std::vector<Pattern> patterns_;
  Node root_;
};

using SubjectMapRef = std::shared_ptr<const SubjectMap>;
// A map set: port (network order) -> map.
using SubjectMapSet = std::map<zoxqm_ipport16, SubjectMapRef>;

// The port map: requested port -> new port (network order), by version.
struct PortMap {
  zoxqm_u32 version = 0;  // 0: port mapping off
  zoxqm_i64 created = 0;
  std::map<zoxqm_ipport16, zoxqm_ipport16> ports;
};

// Builds a subject map from a manager's message ("pn", "v", the group
// texts, "sm", "rli"). ZOXQM_INVALID_MSG without "pn", or without "dulg" and
// "dslg" on a live map; ZOXQM_NOT_PERMITTED for the control or the reuse
// port; ZOXQM_INVALID_ARG for a bad group, subject or priority; the
// getter's status without "v". Failures log their line.
ZOXQM_NODISCARD zoxqm_status parseSubjectMap(zoxqmMsg message, const MapLimits& limits,
                                             std::shared_ptr<SubjectMap>* map);
// Builds a port map from a manager's message (NULL: an empty map of
// version 0). ZOXQM_INVALID_ARG for a malformed entry, ZOXQM_NOT_PERMITTED
// for the control or the reuse port or a port mapped twice.
ZOXQM_NODISCARD zoxqm_status parsePortMap(zoxqmMsg message, const MapLimits& limits,
                                          PortMap* portMap);
// A status digest's "ssd" entries ("port:version") against the current
// maps: ZOXQM_OK, ZOXQM_VERSION_MISMATCH, or ZOXQM_INVALID_ARG for a
// malformed entry (ZOXQM_VERSION_MISMATCH when one was found before it).
ZOXQM_NODISCARD zoxqm_status qmdmCheckDigest(const char* const* entries, zoxqm_u32 count,
                                             const SubjectMapSet& current);

// Strict decimal parses of the manager's texts: "port:version" and
// "port:port", ports 1 to 65535, versions up to 2^32-1, nothing left over.
bool parsePortVersion(const char* text, zoxqm_u16* port, zoxqm_u32* version);
bool parsePortPair(const char* text, zoxqm_u16* from, zoxqm_u16* to);
// A dotted IPv4 address (network order); false for anything else.
bool parseGroup(const char* text, zoxqm_ipaddr32* group);
