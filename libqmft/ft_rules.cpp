// The pure rules of the fault-tolerance protocol (see ft_rules.hpp).
#include "libqmft/ft_rules.hpp"

#include <string.h>

namespace zoxqm::ft {

// Answers each question from the arguments alone and allocates nothing. The peer key is a pointer
// into the caller's reply string, so it lives no longer than that string. The comparison returns
// string literals, which the caller must not free.
bool ftHasWildcard(const char* subject) { return strpbrk(subject, "*>") != nullptr; }

const char* ftPeerKey(const char* reply) {
  static const char kInbox[] = "_INBOX.";
  static const char kRouted[] = ".ROUTED.";
  const char* key = reply;
  if (strncmp(reply, kInbox, sizeof kInbox - 1) == 0) {
    // The text after the second token.
    const char* second = reply + sizeof kInbox - 1;
    const char* afterSecond = strchr(second, '.');
    if (afterSecond != nullptr && strncmp(afterSecond, kRouted, sizeof kRouted - 1) == 0) {
      key = nullptr;
      const char* token = afterSecond + sizeof kRouted - 1;
      while (token != nullptr) {
        if (strncmp(token, kInbox, sizeof kInbox - 1) == 0) {
          key = token;
          break;
        }
        // Stepping just past each dot tests only token starts, so "x_INBOX.y" never counts as an
        // inbox.
        token = strchr(token, '.');
        if (token != nullptr) ++token;
      }
      if (key == nullptr) return nullptr;
    }
  }
  if (key[0] == '\0' || strlen(key) >= kSubjectBuffer) return nullptr;
  return key;
}

zoxqm_u32 ftMillis(zoxqm_f64 seconds) {
  const zoxqm_f64 ms = seconds * 1000.0;
  // Written negated so that NaN, for which every comparison is false, also gives 0 instead of
  // reaching the cast.
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<zoxqm_u32>(ms);
}

FtMismatch ftCompareParams(const FtParams& own, const FtParams& peer) {
  // Later warnings overwrite earlier ones: own hb 1000, pend 3000 against peer hb 3500, pend 800
  // meets all three tests and returns the last text.
  const char* description = "";
  if (peer.hb != own.hb) description = "Heartbeat interval differs";
  if (peer.pend != 0 && peer.pend <= own.hb)
    description = "Other prepares before this member's heartbeat";
  if (own.pend != 0 && peer.hb >= own.pend)
    description = "This member prepares before other's heartbeat";
  if (peer.maxActives != own.maxActives)
    return {"ERROR", peer.act == own.act ? "Active goal differs" : "Activation interval differs"};
  if (peer.act != own.act) return {"ERROR", "Activation interval differs"};
  if (description[0] == '\0') return {nullptr, nullptr};
  return {"WARN", description};
}

}  // namespace zoxqm::ft
