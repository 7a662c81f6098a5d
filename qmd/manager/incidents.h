// Incidents a managed daemon reports to its manager: counts per service
// port and type, gathered between firings of the incident timer.
//
// The table takes no lock; the daemon-manager state lock guards it.
#pragma once

#include <map>
#include <vector>

#include "zoxqm/types.h"

// Types 1 to 4 come from the multicast module, 5 and 6 from the protocol
// thread, 7 and 8 from the publish path.
constexpr zoxqm_u32 kIncidentBadStatus = 5;
constexpr zoxqm_u32 kIncidentBadDigest = 6;
constexpr zoxqm_u32 kIncidentTypes = 8;
// The text of an incident type; NULL past the table.
const char* incidentText(zoxqm_u32 type);

class IncidentTable {
 public:
  struct Taken {
    zoxqm_ipport16 port;  // network order
    zoxqm_u32 type;
    zoxqm_u32 count;
  };
  // Counts an incident. True when the type is new for the port, so the
  // timer must restart with its first delay (unless it is in it).
  bool report(zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count);
  // A firing: every count above 0 is taken and reset; entries already at 0
  // are removed unless the timer was in its first delay; empty ports go.
  std::vector<Taken> take(bool firstDelay);
  bool empty() const { return counts_.empty(); }
  void clear() { counts_.clear(); }

 private:
  std::map<zoxqm_ipport16, std::map<zoxqm_u32, zoxqm_u32>> counts_;
};
