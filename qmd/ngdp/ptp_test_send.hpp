// Tests and fuzzing: one payload through the outbound point-to-point
// endpoint of a port, as the packing's flush hands it over (the tables
// locked around the call).
#pragma once

#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_seams.h"

inline zoxqm_status ptpSendPayload(zoxqm_ipport16 port, _zoxqmBuffer buffer, zoxqm_u32 length,
                                   zoxqm_ipaddr32 localId, zoxqm_ipaddr32 destination) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  zoxqm_status s = ngdpFindEndpoint(port, 0, NGDP_OUTBOUND_POINT_TO_POINT, &e);
  if (s == ZOXQM_OK && e == nullptr) s = ZOXQM_INVALID_ARG;
  if (s == ZOXQM_OK) s = ngdpSendUnicast(e, buffer, 0, length, 0, localId, destination, 0);
  ngdpUnlockEndpoints();
  return s;
}
