/*
 * Applies the reverse-path and hop decisions to messages by reading and changing router fields in
 * their envelopes, and picks the subject under which data enters a local network. The message
 * entry points run one callback through the envelope editor, which reads the fields, takes the
 * verdict from the pure decision functions and makes the matching change in the same pass. A small
 * closure struct carries the fields and the verdict back, and the sources reach the caller only
 * when the data may go on. The subject functions work apart from this, on a network's import and
 * export tables and its peers.
 */
#include "qmd/router/data_forwarding.h"

#include <string.h>

#include "libqm/msg/msg.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/subject_patterns.h"

namespace {

// "prefix." at the start: the rest after the dot.
bool stripOne(std::string_view subject, std::string_view prefix, std::string_view* rest) {
  // At least one character must follow the dot: "_QMRD.D.x" gives "x", while "_QMRD.D." is left
  // whole, so an empty subject never results. The length test also keeps the index of the dot in
  // range.
  if (subject.size() <= prefix.size() + 1 || subject.compare(0, prefix.size(), prefix) != 0 ||
      subject[prefix.size()] != '.')
    return false;
  *rest = subject.substr(prefix.size() + 1);
  return true;
}

constexpr const char* kBorderDataFields[] = {"sub0", "sub2", "bsrc:1", "bhop:1"};

// The message's src, osrc and U8 hop, read from its envelope.
struct RouterFields {
  bool hasSource = false, hasHop = false, hasOther = false;
  char source[kRouterTextBuffer] = "";
  char other[kRouterTextBuffer] = "";
  zoxqm_u32 hop = 0;
};

// A text that does not fit its buffer counts as absent, so a src of 256 bytes or more is handled
// like data without src.
RouterFields readRouterFields(zoxqmMsg message) {
  RouterFields r;
  r.hasSource = envelopeString(message, "src", r.source, sizeof r.source);
  r.hasOther = envelopeString(message, "osrc", r.other, sizeof r.other);
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(message, "hop", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U8) {
    r.hasHop = true;
    r.hop = f.data.u8;
  }
  return r;
}

// Takes src separately because the fields were read before the edit: for freshly stamped data
// r.source is still empty.
void copySources(const RouterFields& r, const char* source, DataSources* out) {
  if (out == nullptr) return;
  const size_t n = strlen(source);
  memcpy(out->source, source, n + 1);
  out->hasOther = r.hasOther;
  memcpy(out->other, r.other, strlen(r.other) + 1);
}

// One edit of the envelope: the fields read, the verdict taken, the
// message changed to match.
struct StampEdit {
  const char* networkNode;  // NULL: data from a neighbour
  RouterFields r;
  bool forward = false;
};

// ZOXQM_OK with forward still false means a drop, not a failure, so callers must test both the
// status and the flag.
zoxqm_status stampInEnvelope(zoxqmMsg message, void* closure) {
  auto* e = static_cast<StampEdit*>(closure);
  e->r = readRouterFields(message);
  const RouterFields& r = e->r;
  if (e->networkNode == nullptr) {
    if (!neighborDataAcceptable(r.hasSource, r.hasHop, r.hop)) return ZOXQM_OK;
    e->forward = true;
    // The check above holds hop to 63 at most, so the new value is at most 64 and fits in a U8. A
    // message sent on with 64 is refused by the next router that applies the same limit.
    return setEnvelopeHop(message, r.hop + 1);
  }
  // The hasSource test before strcmp matters: without src the buffer is empty and would equal the
  // empty node name of a network that has no designated router.
  switch (stampVerdict(r.hasSource, r.hasSource && strcmp(r.source, e->networkNode) == 0, r.hasHop,
                       r.hop, e->networkNode[0] != '\0')) {
    case StampVerdict::kDrop:
      return ZOXQM_OK;
    case StampVerdict::kStamp: {
      e->forward = true;
      // A "hop" of another type than U8 counts as none and gives way.
      if (!r.hasHop) (void)_zoxqmMsg_RemoveEnvelopeField(message, "hop");
      // The border fields are the routers' own: a client's would steer
      // border routers (relabel the subject, fake where data entered).
      for (const char* border : kBorderDataFields)
        while (_zoxqmMsg_RemoveEnvelopeField(message, border) == ZOXQM_OK) {
        }
      // The hop is written only once src is in place; an error from either call makes stampSource
      // return false.
      const zoxqm_status s = setEnvelopeString(message, "src", e->networkNode);
      return s == ZOXQM_OK ? setEnvelopeHop(message, 1) : s;
    }
    case StampVerdict::kIncrement:
      break;
  }
  e->forward = true;
  return setEnvelopeHop(message, r.hop + 1);
}

zoxqm_status readInEnvelope(zoxqmMsg message, void* closure) {
  *static_cast<RouterFields*>(closure) = readRouterFields(message);
  return ZOXQM_OK;
}

}  // namespace

// Nothing is truncated: on false, out is untouched. With size 256 the longest text taken is 255
// bytes plus the terminator.
bool envelopeString(zoxqmMsg message, const char* name, char* out, size_t size) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(message, name, &f) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_STRING ||
      f.data.str == nullptr)
    return false;
  const size_t n = strlen(f.data.str);
  if (n >= size) return false;
  memcpy(out, f.data.str, n + 1);
  return true;
}

zoxqm_status setEnvelopeString(zoxqmMsg message, const char* name, const char* value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_STRING;
  f.count = 1;
  f.data.str = value;
  return _zoxqmMsg_SetEnvelopeField(message, &f);
}

zoxqm_status setEnvelopeU8(zoxqmMsg message, const char* name, zoxqm_u32 value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U8;
  f.size = 1;
  f.count = 1;
  f.data.u8 = static_cast<zoxqm_u8>(value);
  return _zoxqmMsg_SetEnvelopeField(message, &f);
}

zoxqm_status setEnvelopeHop(zoxqmMsg message, zoxqm_u32 hop) {
  return setEnvelopeU8(message, "hop", hop);
}

bool stampSource(zoxqmMsg message, const char* networkNode, DataSources* sources) {
  // Tested before the edit, so a message refused here keeps its envelope unchanged.
  if (_zoxqmMsg_DaemonMade(message)) return false;
  StampEdit e{networkNode, {}, false};
  if (_zoxqmMsg_EditEnvelope(message, stampInEnvelope, &e) != ZOXQM_OK || !e.forward) return false;
  // e.r holds the fields as they were before the edit; when it has no src, the one just stamped is
  // networkNode.
  copySources(e.r, e.r.hasSource ? e.r.source : networkNode, sources);
  return true;
}

bool countNeighborHop(zoxqmMsg message, DataSources* sources) {
  StampEdit e{nullptr, {}, false};
  if (_zoxqmMsg_EditEnvelope(message, stampInEnvelope, &e) != ZOXQM_OK || !e.forward) return false;
  copySources(e.r, e.r.source, sources);
  return true;
}

bool readDataSources(zoxqmMsg message, DataSources* sources) {
  RouterFields r;
  // The callback only reads, so the envelope stays as it was. On false, *sources is not written.
  if (_zoxqmMsg_EditEnvelope(message, readInEnvelope, &r) != ZOXQM_OK || !r.hasSource) return false;
  copySources(r, r.source, sources);
  return true;
}

std::string_view stripRouterDataPrefix(std::string_view subject, bool* stripped) {
  std::string_view rest;
  *stripped = stripOne(subject, kRouterDataPrefix, &rest) ||
              stripOne(subject, kShortRouterDataPrefix, &rest);
  return *stripped ? rest : subject;
}

SourceChoice chooseSources(int arrival, int hopToSource, bool hasOther, int hopToOther) {
  // A missing route is -1 and must not match, whatever arrival holds. With arrival 2, src toward
  // slot 2 and osrc toward slot 3, the result is kSource; with both toward slot 2 it is kBoth.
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
  // Decided before the hop is looked at, so a hop without src has no say and stamping sets it to
  // 1.
  if (!hasSource) return hasDesignatedRouter ? StampVerdict::kStamp : StampVerdict::kDrop;
  if (!hasHop) return StampVerdict::kDrop;
  // It left this network and came back through another router.
  if (srcIsThisNetwork && hop > 1) return StampVerdict::kDrop;
  // Comes after the own-network test, which lets hop 1 pass: data just stamped here is counted to
  // 2, but returning with 2 it is dropped.
  if (hop >= kDataHopLimit) return StampVerdict::kDrop;
  return StampVerdict::kIncrement;
}

bool neighborDataAcceptable(bool hasSource, bool hasHop, zoxqm_u32 hop) {
  return hasSource && hasHop && hop < kDataHopLimit;
}

bool anyRouterImports(const LocalNetwork& lan, std::string_view subject) {
  for (const auto& pattern : lan.importTable) {
    // A matching pattern whose importers are all dead or not among the peers does not end the
    // search; a later pattern may still give true.
    if (!subjectPatternMatches(pattern.first, subject)) continue;
    for (const auto& peer : lan.peers)
      if (!peer->dead && pattern.second.count(peer->nodeName) != 0) return true;
  }
  return false;
}

bool subjectExported(const LocalNetwork& lan, std::string_view subject) {
  for (const auto& pattern : lan.exportTable)
    if (subjectPatternMatches(pattern.first, subject)) return true;
  return false;
}

PublishAs publishSubject(const LocalNetwork& lan, std::string_view subject, char* out,
                         size_t size) {
  // The dot is part of the comparison, so "_INBOXES.a" is not taken for an inbox.
  if (subject.compare(0, 7, "_INBOX.") == 0 || subject.compare(0, 8, "_DIRECT.") == 0)
    return PublishAs::kPlain;
  if (anyRouterImports(lan, subject)) return PublishAs::kPlain;
  const size_t length = kRouterDataPrefix.size() + 1 + subject.size();
  // length leaves out the terminator, hence >=. For "a.b" it is 10 + 1 + 3 = 14, so out needs 15
  // bytes. Nothing has been written to out when this returns.
  if (length >= size) return PublishAs::kTooLong;
  memcpy(out, kRouterDataPrefix.data(), kRouterDataPrefix.size());
  out[kRouterDataPrefix.size()] = '.';
  memcpy(out + kRouterDataPrefix.size() + 1, subject.data(), subject.size());
  out[length] = '\0';
  return PublishAs::kPrefixed;
}
