// The port layer's calls before the sockets exist: each succeeds and keeps
// nothing.
#include "qmd/daemon/udp_ports.h"

zoxqm_status startPortListener(zoxqm_ipport16, zoxqm_ipaddr32) { return ZOXQM_OK; }
void releasePortListener(zoxqm_ipport16) {}
zoxqm_status joinGroup(zoxqm_ipport16, zoxqm_ipaddr32, zoxqm_ipaddr32) { return ZOXQM_OK; }
zoxqm_status dropMembership(zoxqm_ipport16, zoxqm_ipaddr32, zoxqm_ipaddr32) { return ZOXQM_OK; }
zoxqm_status addSendDestination(zoxqm_ipaddr32, zoxqm_ipport16) { return ZOXQM_OK; }
