// The PGM module: the contract's operations on the PGM engine.
#include "qmd/pgm/pgm_module.h"

#include "qmd/pgm/pgm_dispatch.h"
#include "qmd/pgm/pgm_seams.h"
#include "qmd/pgm/pgm_source.h"
#include "qmd/pgm/pgm_window.h"

// Adapts the daemon core's multicast contract to the PGM engine, mostly by passing each call to
// one engine function. Received datagrams take two steps: ngdpCheckPacket filters and reports
// addresses, then ngdpDispatchPacket parses again and hands the packet on by type. Operations that
// PGM does not need answer ZOXQM_OK, so the core can make the same calls for any module.
PgmModule& pgmModule() {
  static PgmModule module;
  return module;
}

zoxqm_status pgmPoolCreate() { return pgmCreatePools(); }

void pgmPoolDestroy() {
  // Sessions go first, so that none outlives the pools its entries come from.
  pgmResetSessions();
  pgmDestroyPools();
}

McastPoolStats pgmPoolStats() {
  McastPoolStats stats{};
  zoxqm_u32 alloced = 0, available = 0;
  stats.figures[2] = pgmEntryPoolMemory(&alloced, &available);
  stats.figures[3] = alloced;
  stats.figures[4] = available;
  return stats;
}

zoxqm_status PgmModule::ngdpInit() { return pgmPoolCreate(); }

void PgmModule::ngdpRelease() { pgmPoolDestroy(); }

zoxqm_status PgmModule::ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) {
  return pgmSendBatch(network, batch);
}

// Daemon-to-daemon point-to-point traffic runs over the reliable
// point-to-point protocol of the PGM daemons' network layer, not over PGM.
zoxqm_status PgmModule::ngdpSendPointToPoint(DaemonNetwork*, McastBatch) { return ZOXQM_OK; }

// Receiving sessions are made when a source is first heard; memberships
// are the network layer's.
zoxqm_status PgmModule::ngdpOpenListenNetwork(DaemonNetwork*, zoxqm_ipaddr32) { return ZOXQM_OK; }

zoxqm_status PgmModule::openSendNetwork(DaemonNetwork* network) { return pgmSourceStart(network); }

zoxqm_status PgmModule::ngdpOpenPointToPoint(DaemonNetwork*, zoxqm_ipport16, zoxqm_ipaddr32) {
  return ZOXQM_OK;
}

void PgmModule::ngdpStopNetwork(DaemonNetwork* network, bool isSend) {
  pgmNetworkStop(network, isSend);
}

void PgmModule::ngdpStopPointToPoint(zoxqm_ipport16) {}

void PgmModule::ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  pgmSetServiceReliability(port, seconds);
}

// Shares the engine call with the send setter, so the later call decides for the port: send 60
// followed by receive 10 leaves 10.
void PgmModule::ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  pgmSetServiceReliability(port, seconds);
}

bool PgmModule::ngdpSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 group) {
  return pgmSendWindowEmpty(port, group);
}

// Only the source id decides; port, group, port key and the multicast flag are ignored.
bool PgmModule::ngdpHasSource(zoxqm_ipport16, zoxqm_ipaddr32, zoxqm_u32 sourceId, zoxqm_u32, bool) {
  return pgmHasSource(sourceId);
}

bool PgmModule::ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16, zoxqm_ipaddr32* sender,
                                zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress) {
  PgmReceived r;
  const bool accepted = pgmAcceptDatagram(bytes, length, localAddress, &r);
  // Written for refused datagrams too, with whatever address the parser left in r.
  if (sender != nullptr) *sender = r.source;
  if (group != nullptr) *group = r.destination;
  return accepted;
}

void PgmModule::ngdpDispatchPacket(const McastDatagram& d) {
  // The parser reads up to d.length, so that length must fit the buffer.
  if (d.buffer == nullptr || d.length > d.buffer->size) return;
  PgmPacket p;
  p.buffer = d.buffer;
  p.datagram = d.buffer->data;
  p.length = d.length;
  // Zero means the caller did not stamp the arrival, so the engine's clock is read here.
  p.now = d.now != 0 ? d.now : pgmSeams().now();
  // Checked already (ngdpCheckPacket): parse again for the offsets only.
  if (pgmParsePacket(p.datagram, p.length, 0, &p.received) != PgmParseResult::Accept) return;
  pgmDispatchPacket(p);
}

// Counts bytes held in the send windows, despite the name: unexpired messages of 1444 and 3000
// bytes give 4444.
zoxqm_u64 PgmModule::ngdpCountSendPackets() { return pgmSendWindowBytes(); }
zoxqm_u64 PgmModule::ngdpCountReceiveBytes() { return pgmReceiveWindowBytes(); }
McastPoolStats PgmModule::ngdpPoolStats() { return pgmPoolStats(); }
