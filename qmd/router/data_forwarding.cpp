#include "qmd/router/data_forwarding.h"

#include <string.h>

#include "libqm/msg/msg.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/topic_lists.h"

namespace {

// "prefix." at the start: the rest after the dot.
bool stripOne(std::string_view subject, std::string_view prefix, std::string_view* rest) {
  if (subject.size() <= prefix.size() + 1 || subject.compare(0, prefix.size(), prefix) != 0 ||
      subject[prefix.size()] != '.')
    return false;
  *rest = subject.substr(prefix.size() + 1);
  return true;
}

// The message's src (empty view when it has none) and U8 hop.
struct RouterFields {
  bool hasSource = false, hasHop = false;
  std::string_view source;
  zoxqm_u32 hop = 0;
};

RouterFields readRouterFields(zoxqmMsg message) {
  RouterFields r;
  const char* src = nullptr;
  if (zoxqmMsg_GetStringEx(message, "src", &src, 0) == ZOXQM_OK && src != nullptr) {
    r.hasSource = true;
    r.source = src;
  }
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(message, "hop", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U8) {
    r.hasHop = true;
    r.hop = f.data.u8;
  }
  return r;
}

}  // namespace

bool stampSource(zoxqmMsg message, const char* networkNode) {
  if (_zoxqmMsg_DaemonMade(message)) return false;
  const RouterFields r = readRouterFields(message);
  switch (stampVerdict(r.hasSource, r.hasSource && r.source == networkNode, r.hasHop, r.hop,
                       networkNode[0] != '\0')) {
    case StampVerdict::kDrop:
      return false;
    case StampVerdict::kStamp: {
      zoxqm_status s = zoxqmMsg_AddStringEx(message, "src", networkNode, 0);
      if (s == ZOXQM_OK)
        s = r.hasHop ? zoxqmMsg_UpdateU8Ex(message, "hop", 1, 0)
                     : zoxqmMsg_AddU8Ex(message, "hop", 1, 0);
      return s == ZOXQM_OK;
    }
    case StampVerdict::kIncrement:
      break;
  }
  return zoxqmMsg_UpdateU8Ex(message, "hop", static_cast<zoxqm_u8>(r.hop + 1), 0) == ZOXQM_OK;
}

bool countNeighborHop(zoxqmMsg message) {
  const RouterFields r = readRouterFields(message);
  if (!neighborDataAcceptable(r.hasSource, r.hasHop, r.hop)) return false;
  return zoxqmMsg_UpdateU8Ex(message, "hop", static_cast<zoxqm_u8>(r.hop + 1), 0) == ZOXQM_OK;
}

std::string_view stripRouterDataPrefix(std::string_view subject, bool* stripped) {
  std::string_view rest;
  *stripped = stripOne(subject, kRouterDataPrefix, &rest) ||
              stripOne(subject, kShortRouterDataPrefix, &rest);
  return *stripped ? rest : subject;
}

SourceChoice chooseSources(int arrival, int hopToSource, bool hasOther, int hopToOther) {
  const bool onSource = hopToSource >= 0 && arrival == hopToSource;
  if (!hasOther) return onSource ? SourceChoice::kSource : SourceChoice::kDrop;
  const bool onOther = hopToOther >= 0 && arrival == hopToOther;
  if (onSource && onOther) return SourceChoice::kBoth;
  if (onOther) return SourceChoice::kOther;
  if (onSource) return SourceChoice::kSource;
  return SourceChoice::kDrop;
}

StampVerdict stampVerdict(bool hasSource, bool srcIsThisNetwork, bool hasHop, zoxqm_u32 hop,
                          bool hasDesignatedRouter) {
  if (!hasSource) return hasDesignatedRouter ? StampVerdict::kStamp : StampVerdict::kDrop;
  if (!hasHop) return StampVerdict::kDrop;
  // It left this network and came back through another router.
  if (srcIsThisNetwork && hop > 1) return StampVerdict::kDrop;
  if (hop >= kDataHopLimit) return StampVerdict::kDrop;
  return StampVerdict::kIncrement;
}

bool neighborDataAcceptable(bool hasSource, bool hasHop, zoxqm_u32 hop) {
  return hasSource && hasHop && hop < kDataHopLimit;
}

bool anyRouterImports(const LocalNetwork& lan, const std::string& subject) {
  for (const auto& pattern : lan.importTable) {
    if (!subjectPatternMatches(pattern.first, subject)) continue;
    for (const auto& peer : lan.peers)
      if (!peer->dead && pattern.second.count(peer->nodeName) != 0) return true;
  }
  return false;
}

PublishAs publishSubject(const LocalNetwork& lan, const std::string& subject, char* out,
                         size_t size) {
  if (subject.compare(0, 7, "_INBOX.") == 0 || subject.compare(0, 8, "_DIRECT.") == 0)
    return PublishAs::kPlain;
  if (anyRouterImports(lan, subject)) return PublishAs::kPlain;
  const size_t length = kRouterDataPrefix.size() + 1 + subject.size();
  if (length >= size) return PublishAs::kTooLong;
  memcpy(out, kRouterDataPrefix.data(), kRouterDataPrefix.size());
  out[kRouterDataPrefix.size()] = '.';
  memcpy(out + kRouterDataPrefix.size() + 1, subject.c_str(), subject.size() + 1);
  return PublishAs::kPrefixed;
}
