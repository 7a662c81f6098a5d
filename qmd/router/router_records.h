// The router's records in the daemon's store file and their replay.
//
// Every record is a message in wire form; the record type is the store's
// record closure. Instances (1000), local networks (1001), neighbours (1002)
// and border policies (1004). Readers find fields by name, so either field
// order is read. A record that cannot be read or replayed is logged and
// skipped; it stays in the file and is tried again at the next start.
#pragma once

#include "libqm/store/dr.h"
#include "qmd/router/router_manager.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

constexpr zoxqm_u32 kRouterRecordType = 1000;
constexpr zoxqm_u32 kLocalNetworkRecordType = 1001;
constexpr zoxqm_u32 kNeighborRecordType = 1002;
constexpr zoxqm_u32 kBorderPolicyRecordType = 1004;

// Record 1000 of an instance with its accept-any settings and limit as
// given. *out is the caller's to destroy.
ZOXQM_NODISCARD zoxqm_status buildRouterRecord(const RouterInstance* instance,
                                               const AcceptAny& acceptAny, zoxqm_u32 limitKb,
                                               zoxqmMsg* out);
// Record 1001 of a local network slot (imports with weights, exports, then
// inst, lan, serv, net, cost).
ZOXQM_NODISCARD zoxqm_status buildLocalNetworkRecord(const char* router, const PeerSlot& slot,
                                                     zoxqmMsg* out);

// Writes a record through the manager's store calls: append (*id set) when
// *id is 0, else update. ZOXQM_OK without a store.
ZOXQM_NODISCARD zoxqm_status writeRouterRecord(zoxqmMsg record, zoxqm_u32 type, zoxqm_u64* id);
void deleteRouterRecord(zoxqm_u64 id);
// Whether the manager writes records now.
bool routerStoreOpen();

// Replay of one record of the store (start-up): read, then applied as
// the bytes form does. A record that cannot be read is logged and skipped.
void replayStoredRecord(_zoxqmDr store, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type);
// Replay of a record of the given type from its bytes; other types are
// ignored. The record id is kept by what it makes.
void replayRouterRecordBytes(zoxqm_u32 type, const void* bytes, zoxqm_u32 size, zoxqm_u64 id);
