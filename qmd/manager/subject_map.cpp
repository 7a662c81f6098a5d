// The daemon manager's subject maps and port map: parsing and look-ups.
#include "qmd/manager/subject_map.h"

#include <arpa/inet.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"

namespace {

// Tokens are numbered from 1 and the walk ends at the first NULL. The copies do not depend on the
// wire buffer, and both add and collect use them as keys of the pattern tree.
std::vector<std::string> tokensOf(const zoxqm_u8* subject) {
  std::vector<std::string> tokens;
  for (int k = 1;; ++k) {
    const char* t = _zoxqmSubject_FindToken(subject, k);
    if (t == nullptr) break;
    tokens.emplace_back(t);
  }
  return tokens;
}

bool firstTokenIs(const zoxqm_u8* subject, const char* word) {
  const char* t = _zoxqmSubject_FindToken(subject, 1);
  return t != nullptr && strcmp(t, word) == 0;
}

bool startsWithUnderscore(const zoxqm_u8* subject) {
  const char* t = _zoxqmSubject_FindToken(subject, 1);
  return t != nullptr && t[0] == '_';
}

// The first two bytes hold the length, high byte first: 1 and 4 give 1 * 256 + 4 = 260.
size_t wireLength(const zoxqm_u8* subject) {
  return static_cast<size_t>(subject[0]) << 8 | subject[1];
}

// The lengths are compared first, so memcmp runs over a byte count that both subjects state.
bool sameWire(const zoxqm_u8* a, const zoxqm_u8* b) {
  const size_t n = wireLength(a);
  return n == wireLength(b) && memcmp(a, b, n) == 0;
}

// A text entry of the map: a string field (optional when `text` may stay
// NULL). ZOXQM_OK with NULL when absent.
zoxqm_status optionalText(zoxqmMsg m, const char* name, const char** text) {
  *text = nullptr;
  const zoxqm_status st = zoxqmMsg_GetStringEx(m, name, text, 0);
  // Absence alone becomes ZOXQM_OK; other getter failures are passed on, so a field that is
  // present but unreadable still refuses the map.
  if (st == ZOXQM_NOT_FOUND) return ZOXQM_OK;
  return st;
}

// One entry's listen and send groups from their texts (send missing: the
// listen group); -qmdm-reverse-asym swaps them when both are given.
zoxqm_status entryGroups(const char* listen, const char* send, bool reverse, ManagedEntry* e) {
  // The texts are swapped before parsing, so the fallback below sees the final roles. With a
  // listen text alone there is nothing to swap and both groups come out equal.
  if (reverse && listen != nullptr && send != nullptr) std::swap(listen, send);
  if (listen == nullptr || !parseGroup(listen, &e->listenGroup)) return ZOXQM_INVALID_ARG;
  if (send == nullptr) {
    e->sendGroup = e->listenGroup;
  } else if (!parseGroup(send, &e->sendGroup)) {
    return ZOXQM_INVALID_ARG;
  }
  return ZOXQM_OK;
}

// A decimal number of at most `max` with nothing else; *end past it.
bool decimal(const char* text, zoxqm_u64 max, zoxqm_u64* value, const char** end) {
  // The limit is tested after each digit, before the next multiplication, so with the limits used
  // here (at most 2^32-1) the 64-bit value cannot wrap. With max 65535, "75000" passes 7, 75, 750
  // and 7500 and is refused at 75000. A sign or a space fails the first-digit test, while leading
  // zeros are accepted.
  zoxqm_u64 v = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<zoxqm_u64>(*p - '0');
    if (v > max) return false;
  }
  *value = v;
  *end = p;
  return true;
}

// For "7500:3" the first parse gives 7500 and stops at the colon, and the second gives 3 and must
// stop at the terminator. The first number may not be 0; the second may, since version 0 is valid,
// so parsePortPair adds its own test for it.
bool twoNumbers(const char* text, zoxqm_u64 secondMax, zoxqm_u64* a, zoxqm_u64* b) {
  if (text == nullptr) return false;
  const char* p = nullptr;
  if (!decimal(text, 65535, a, &p) || *a == 0 || *p != ':') return false;
  return decimal(p + 1, secondMax, b, &p) && *p == '\0';
}

}  // namespace

bool parsePortVersion(const char* text, zoxqm_u16* port, zoxqm_u32* version) {
  zoxqm_u64 a = 0, b = 0;
  if (!twoNumbers(text, 0xFFFFFFFFu, &a, &b)) return false;
  *port = static_cast<zoxqm_u16>(a);
  *version = static_cast<zoxqm_u32>(b);
  return true;
}

bool parsePortPair(const char* text, zoxqm_u16* from, zoxqm_u16* to) {
  zoxqm_u64 a = 0, b = 0;
  if (!twoNumbers(text, 65535, &a, &b) || b == 0) return false;
  *from = static_cast<zoxqm_u16>(a);
  *to = static_cast<zoxqm_u16>(b);
  return true;
}

bool parseGroup(const char* text, zoxqm_ipaddr32* group) {
  struct in_addr a = {};
  // inet_pton wants all four decimal parts, so "1.2.3" fails. The address it stores is already in
  // network order, and *group is written only on success.
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *group = a.s_addr;
  return true;
}

// ---- SubjectMap ------------------------------------------------------------

bool SubjectMap::add(const std::string& pattern, const ManagedEntry& entry) {
  // Patterns live in a tree with one level per token, and the list patterns_ holds the data the
  // nodes point to by index. "a.b" and "a.*" share the node "a" and part below it.
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  const zoxqm_i32 n = _zoxqmSubject_InitFromString(wire, sizeof wire, pattern.c_str());
  if (n < 0) return false;
  const std::vector<std::string> tokens = tokensOf(wire);
  Node* node = &root_;
  for (const std::string& t : tokens) {
    // The reference is to the slot in the parent's map, so filling it links the new node into the
    // tree at once.
    std::unique_ptr<Node>& child = node->children[t];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  // A node that already ends a pattern means the same tokens were added before. The earlier entry
  // stays, and since the whole path existed, no nodes were created on the way.
  if (node->pattern >= 0) return false;
  // The index is taken before the push, so it equals the position the pattern is about to get.
  // Indexes therefore follow the order of adding, which subjectEntry uses to settle ties.
  node->pattern = static_cast<int>(patterns_.size());
  patterns_.push_back({pattern, std::vector<zoxqm_u8>(wire, wire + n), entry});
  return true;
}

// The patterns that match the literal subject `tokens` from `at` on.
void SubjectMap::collect(const Node& node, const std::vector<std::string>& tokens, size_t at,
                         std::vector<int>* found) const {
  // The subject is used up, so only a pattern ending exactly here counts. A ">" child is not
  // looked at, which is why "a.>" does not match "a".
  if (at == tokens.size()) {
    if (node.pattern >= 0) found->push_back(node.pattern);
    return;
  }
  // ">" takes one or more remaining tokens, so it is recorded without going deeper. For "a.b.c",
  // the node "a" yields "a.>", while its "*" child is entered with "c" still left and gives
  // nothing unless longer patterns exist.
  auto tail = node.children.find(">");
  if (tail != node.children.end() && tail->second->pattern >= 0)
    found->push_back(tail->second->pattern);
  auto any = node.children.find("*");
  if (any != node.children.end()) collect(*any->second, tokens, at + 1, found);
  auto literal = node.children.find(tokens[at]);
  // A subject token that is itself "*" or ">" was handled by the two look-ups above; following it
  // again as a literal could record the same pattern twice.
  if (literal != node.children.end() && tokens[at] != "*" && tokens[at] != ">")
    collect(*literal->second, tokens, at + 1, found);
}

bool SubjectMap::subjectEntry(const zoxqm_u8* subject, ManagedEntry* entry) const {
  std::vector<int> found;
  // A walk of the subject's path: at most three branches per token.
  collect(root_, tokensOf(subject), 0, &found);
  int best = -1;
  // The walk visits "*" before the literal token, so its order is not the order of adding. If
  // "x.y" has index 3 and "x.*" index 4, both with priority 0, "x.*" is found first but "x.y" wins
  // by the lower index.
  for (int i : found) {
    const zoxqm_i32 p = patterns_[static_cast<size_t>(i)].entry.priority;
    if (best < 0 || p < patterns_[static_cast<size_t>(best)].entry.priority ||
        (p == patterns_[static_cast<size_t>(best)].entry.priority && i < best))
      best = i;
  }
  if (best >= 0) {
    *entry = patterns_[static_cast<size_t>(best)].entry;
    return true;
  }
  // Reached when no pattern matched. Without a system entry, a subject starting with '_' falls
  // through to the user default.
  if (startsWithUnderscore(subject) && hasSystem) {
    *entry = system;
    return true;
  }
  if (hasDefault) {
    *entry = userDefault;
    return true;
  }
  return false;
}

std::vector<std::pair<std::string, ManagedEntry>> SubjectMap::rankedEntries() const {
  std::vector<std::pair<std::string, ManagedEntry>> out;
  out.reserve(patterns_.size());
  for (const Pattern& p : patterns_) out.emplace_back(p.text, p.entry);
  // The list starts in the order of adding, and the stable sort keeps that order within a
  // priority; a plain sort could break the rule for ties.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.priority < b.second.priority;
  });
  return out;
}

void SubjectMap::entriesForSubject(const zoxqm_u8* subject,
                                   std::vector<ManagedEntry>* entries) const {
  // These subjects bypass the patterns and the wildcard entry. parseMapEntry keeps patterns with
  // this first token out of the map, so the system entry is their sole source.
  if (firstTokenIs(subject, "_QM")) {
    if (hasSystem) entries->push_back(system);
    return;
  }
  const bool wild = _zoxqmSubject_HasWildCards(subject) != 0;
  // Every pattern that shares a subject with the subscription, by priority.
  std::vector<size_t> candidates;
  zoxqm_u8 both[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  for (size_t i = 0; i < patterns_.size(); ++i)
    if (_zoxqmSubject_Intersection(patterns_[i].wire.data(), subject, both, sizeof both) == 1)
      candidates.push_back(i);
  // The candidates are indexes in rising order, so stability again puts the first added first
  // among equal priorities.
  std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
    return patterns_[a].entry.priority < patterns_[b].entry.priority;
  });
  std::vector<size_t> taken;
  bool covered = false;
  for (size_t i : candidates) {
    // The intersection is computed again because the scan above reused the one buffer, which now
    // holds the result for a later candidate.
    if (_zoxqmSubject_Intersection(patterns_[i].wire.data(), subject, both, sizeof both) != 1)
      continue;
    bool seen = false;
    // Skips a pattern whose share of the subscription is exactly a pattern already taken. For
    // "*.b" with "a.b" at priority 1 and "a.*" at 2, the second shares just "a.b" with the
    // subscription, so it adds nothing.
    for (size_t t : taken) seen = seen || sameWire(patterns_[t].wire.data(), both);
    if (seen) continue;
    taken.push_back(i);
    // A subject without wildcards lies wholly inside a pattern it intersects, so the first one
    // taken settles it. For a wildcard subject only an equal pattern ends the walk; with "a.*", a
    // broader "a.>" does not, and the user default is still added.
    if (!wild || sameWire(patterns_[i].wire.data(), subject)) {
      covered = true;
      break;
    }
  }
  bool needSystem = false, needDefault = false;
  // With no pattern taken, a '_' subject gets the system entry in place of the user default, as in
  // subjectEntry.
  if (taken.empty() && startsWithUnderscore(subject)) {
    needSystem = true;
  } else {
    needDefault = !covered;
    // A leading wildcard can also match subjects that start with '_', so the system entry is
    // joined even when patterns were taken.
    needSystem = firstTokenIs(subject, "*") || firstTokenIs(subject, ">");
  }
  for (size_t t : taken) entries->push_back(patterns_[t].entry);
  if (needSystem && hasSystem) entries->push_back(system);
  if (needDefault && hasDefault) entries->push_back(userDefault);
  if (hasWildcard) entries->push_back(wildcard);
}

// ---- Parsing -------------------------------------------------------------------

namespace {

zoxqm_status parseMapEntry(zoxqmMsg element, SubjectMap* map, bool reverse) {
  const char* subject = nullptr;
  const char* listen = nullptr;
  const char* send = nullptr;
  zoxqm_i32 priority = 0;
  if (zoxqmMsg_GetStringEx(element, "s", &subject, 0) != ZOXQM_OK || subject == nullptr)
    return ZOXQM_INVALID_ARG;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  // The text is checked here so that a false from add can be read as a duplicate below; add would
  // return false for a bad subject too.
  if (_zoxqmSubject_InitFromString(wire, sizeof wire, subject) < 0) return ZOXQM_INVALID_ARG;
  if (zoxqmMsg_GetStringEx(element, "lg", &listen, 0) != ZOXQM_OK || listen == nullptr)
    return ZOXQM_INVALID_ARG;
  if (optionalText(element, "sg", &send) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  if (zoxqmMsg_GetI32Ex(element, "r", &priority, 0) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  if (priority < 0) return ZOXQM_INVALID_ARG;
  // The skip comes after the priority check and before the groups are parsed. A negative priority
  // in such an entry therefore refuses the whole map, while a malformed group address in it goes
  // unnoticed.
  if (firstTokenIs(wire, "_QM")) {
    _zoxqm_derror("ignoring _QM subject entries in map.");
    return ZOXQM_OK;
  }
  ManagedEntry e;
  // Port and reliability are copied from the map, so parseSubjectMap has to set both before it
  // parses the entries.
  e.port = map->port;
  e.priority = priority;
  e.reliability = map->reliability;
  zoxqm_status st = entryGroups(listen, send, reverse, &e);
  if (st != ZOXQM_OK) return st;
  if (!map->add(subject, e)) _zoxqm_derror("ignoring duplicate subject entries in map.");
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status parseSubjectMap(zoxqmMsg message, const MapLimits& limits,
                             std::shared_ptr<SubjectMap>* out) {
  zoxqm_u16 pn = 0;
  if (message == nullptr || zoxqmMsg_GetU16Ex(message, "pn", &pn, 0) != ZOXQM_OK || pn == 0)
    return ZOXQM_INVALID_MSG;
  const zoxqm_ipport16 port = htons(pn);
  // The limits are in network order, so the comparison uses the converted port and not pn.
  if (port == limits.controlPort) {
    _zoxqm_derror("cannot create a subject map for the control channel service.");
    return ZOXQM_NOT_PERMITTED;
  }
  if (limits.reusePort != 0 && port == limits.reusePort) {
    _zoxqm_derror(
        "Detected severe configuration error: a subject map referencing the inbox port was "
        "detected. The daemon manager (QMDM) is attempting to manage the inbox port specified "
        "with the reuse-port option. The daemon cannot be updated.");
    return ZOXQM_NOT_PERMITTED;
  }
  // The map is filled privately and handed to *out at the two success returns, so a failure leaves
  // the caller's pointer as it was.
  auto map = std::make_shared<SubjectMap>();
  map->port = port;
  map->created = static_cast<zoxqm_i64>(time(nullptr));
  zoxqm_status st = zoxqmMsg_GetU32Ex(message, "v", &map->version, 0);
  if (st != ZOXQM_OK) return st;
  const char *dulg = nullptr, *dslg = nullptr, *dssg = nullptr, *dusg = nullptr;
  const char *wlg = nullptr, *wsg = nullptr;
  // These fields are read before the version is tested, so an unreadable group text refuses a
  // deletion too.
  if (optionalText(message, "dulg", &dulg) != ZOXQM_OK ||
      optionalText(message, "dslg", &dslg) != ZOXQM_OK ||
      optionalText(message, "dssg", &dssg) != ZOXQM_OK ||
      optionalText(message, "dusg", &dusg) != ZOXQM_OK ||
      optionalText(message, "wlg", &wlg) != ZOXQM_OK ||
      optionalText(message, "wsg", &wsg) != ZOXQM_OK)
    return ZOXQM_INVALID_ARG;
  zoxqm_f64 rli = -1;
  // Reliability is optional: a missing, unreadable or non-finite value, or one of -1 or less,
  // leaves -1 in place. Others are rounded up, so 2.3 becomes 3.
  if (zoxqmMsg_GetF64Ex(message, "rli", &rli, 0) == ZOXQM_OK && isfinite(rli) && rli > -1)
    map->reliability = ceil(rli);
  // A deletion returns before the groups are required, so it carries port, version, time and
  // reliability but no entries.
  if (map->version == 0) {
    *out = map;
    return ZOXQM_OK;
  }
  if (dulg == nullptr || dslg == nullptr) {
    _zoxqm_derror("missing default or system group from subject map for %hu", pn);
    return ZOXQM_INVALID_MSG;
  }
  map->system.port = map->userDefault.port = map->wildcard.port = port;
  // Negative priorities keep these three apart from pattern entries, whose priority must be 0 or
  // more.
  map->system.priority = -2;
  map->userDefault.priority = -1;
  map->wildcard.priority = -3;
  map->system.reliability = map->userDefault.reliability = map->wildcard.reliability =
      map->reliability;
  const bool reverse = limits.reverseAsym;
  if ((st = entryGroups(dslg, dssg, reverse, &map->system)) != ZOXQM_OK) return st;
  if ((st = entryGroups(dulg, dusg, reverse, &map->userDefault)) != ZOXQM_OK) return st;
  // Set once both pairs have parsed, because the look-ups trust these flags and not the group
  // values.
  map->hasSystem = map->hasDefault = true;
  if (wlg != nullptr) {
    if ((st = entryGroups(wlg, wsg, reverse, &map->wildcard)) != ZOXQM_OK) return st;
    map->hasWildcard = true;
  }
  const zoxqmMsg* elements = nullptr;
  zoxqm_u32 count = 0;
  st = zoxqmMsg_GetMsgArrayEx(message, "sm", &elements, &count, 0);
  if (st == ZOXQM_NOT_FOUND) {
    count = 0;
  } else if (st != ZOXQM_OK) {
    return ZOXQM_INVALID_ARG;
  }
  // The count is what the message held; _QM entries and duplicates skipped below are still
  // included.
  _zoxqm_derror("service map received [port=%u, version=%u, entries=%u, reliability= %.2f]",
                static_cast<unsigned>(pn), map->version, count, map->reliability);
  // The first bad entry refuses the whole map; a partly filled map is not handed out.
  for (zoxqm_u32 i = 0; i < count; ++i)
    if ((st = parseMapEntry(elements[i], map.get(), reverse)) != ZOXQM_OK) return st;
  *out = map;
  return ZOXQM_OK;
}

zoxqm_status parsePortMap(zoxqmMsg message, const MapLimits& limits, PortMap* portMap) {
  PortMap result;
  result.created = static_cast<zoxqm_i64>(time(nullptr));
  // No message, or no readable version, means version 0: mapping is off and the "pm" entries are
  // not read.
  if (message == nullptr || zoxqmMsg_GetU32Ex(message, "v", &result.version, 0) != ZOXQM_OK)
    result.version = 0;
  if (result.version == 0) {
    *portMap = std::move(result);
    return ZOXQM_OK;
  }
  const char** entries = nullptr;
  zoxqm_u32 count = 0;
  const zoxqm_status st = zoxqmMsg_GetStringArrayEx(message, "pm", &entries, &count, 0);
  if (st == ZOXQM_NOT_FOUND) {
    count = 0;
  } else if (st != ZOXQM_OK) {
    return ZOXQM_INVALID_ARG;
  }
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqm_u16 from = 0, to = 0;
    if (!parsePortPair(entries[i], &from, &to)) return ZOXQM_INVALID_ARG;
    const zoxqm_ipport16 f = htons(from), t = htons(to);
    // The reuse port is refused on both sides of a pair, the control port below only as the
    // source.
    if (limits.reusePort != 0 && (f == limits.reusePort || t == limits.reusePort)) {
      _zoxqm_derror(
          "Detected severe configuration error: a port map referencing the inbox port was "
          "detected. The daemon manager (QMDM) is attempting to manage the inbox port specified "
          "with the reuse-port option. The daemon cannot be updated.");
      return ZOXQM_NOT_PERMITTED;
    }
    if (f == limits.controlPort) {
      _zoxqm_derror("cannot create a port map for the control channel service.");
      return ZOXQM_NOT_PERMITTED;
    }
    // emplace leaves an existing key alone and reports false, so a second pair for the same source
    // is refused even if its target is the same.
    if (!result.ports.emplace(f, t).second) return ZOXQM_NOT_PERMITTED;
  }
  *portMap = std::move(result);
  return ZOXQM_OK;
}

zoxqm_status qmdmCheckDigest(const char* const* entries, zoxqm_u32 count,
                             const SubjectMapSet& current) {
  if (count == 0) return current.empty() ? ZOXQM_OK : ZOXQM_VERSION_MISMATCH;
  // Equal counts let the loop look in one direction: with distinct ports in the digest, a held map
  // the digest lacks implies an entry that is not held.
  if (count != current.size()) return ZOXQM_VERSION_MISMATCH;
  bool mismatch = false;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqm_u16 port = 0;
    zoxqm_u32 version = 0;
    // A mismatch already found outweighs a malformed entry. The loop goes on after a mismatch, so
    // later differences are logged too.
    if (!parsePortVersion(entries[i], &port, &version))
      return mismatch ? ZOXQM_VERSION_MISMATCH : ZOXQM_INVALID_ARG;
    auto found = current.find(htons(port));
    if (found == current.end()) {
      _zoxqm_derror("new subject map for service %u", static_cast<unsigned>(port));
      mismatch = true;
    } else if (found->second->version < version) {
      _zoxqm_derror("subject map version mismatch on service %u.", static_cast<unsigned>(port));
      mismatch = true;
    }
  }
  return mismatch ? ZOXQM_VERSION_MISMATCH : ZOXQM_OK;
}
