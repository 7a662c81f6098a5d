#include "qmd/router/data_forwarding.h"

namespace {

// "prefix." at the start: the rest after the dot.
bool stripOne(std::string_view subject, std::string_view prefix, std::string_view* rest) {
  if (subject.size() <= prefix.size() + 1 || subject.compare(0, prefix.size(), prefix) != 0 ||
      subject[prefix.size()] != '.')
    return false;
  *rest = subject.substr(prefix.size() + 1);
  return true;
}

}  // namespace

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
