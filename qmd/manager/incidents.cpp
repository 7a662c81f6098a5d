// Incident counts and their texts.
#include "qmd/manager/incidents.h"

// Reports add up under port and type until take hands them over; a handed-over entry stays at
// zero, and a later firing outside the first delay erases it if nothing new came.
const char* incidentText(zoxqm_u32 type) {
  static const char* const kTexts[] = {
      "multicast destination address missing from NGDP packet.",
      "multicast destination unexpectedly present in NGDP packet.",
      "multicast destination address missing from retransmission request packet.",
      "multicast destination unexpectedly present in retransmission request packet.",
      "invalid status message could not be processed.",
      "invalid digest message could not be processed.",
      "failure during update, could not create service.",
      "wildcard publishing not allowed."};
  // Types start at 1: type 8 reads kTexts[7], while 0 and 9 give nullptr.
  if (type < 1 || type > kIncidentTypes) return nullptr;
  return kTexts[type - 1];
}

bool IncidentTable::report(zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count) {
  auto& types = counts_[port];
  auto found = types.find(type);
  // An entry take left at zero still counts as known, so the result is false.
  if (found != types.end()) {
    found->second += count;
    return false;
  }
  types.emplace(type, count);
  return true;
}

std::vector<IncidentTable::Taken> IncidentTable::take(bool firstDelay) {
  std::vector<Taken> taken;
  for (auto port = counts_.begin(); port != counts_.end();) {
    auto& types = port->second;
    for (auto t = types.begin(); t != types.end();) {
      if (t->second > 0) {
        taken.push_back({port->first, t->first, t->second});
        t->second = 0;
        ++t;
      } else if (!firstDelay) {
        // erase returns the following entry, so t must not be advanced again here.
        t = types.erase(t);
      } else {
        ++t;
      }
    }
    port = types.empty() ? counts_.erase(port) : std::next(port);
  }
  return taken;
}
