// The configuration operations of the routing daemon: routers, neighbours,
// accept-any, the per-neighbour backlog limit, local networks with their
// imported and exported subjects, border policies and the logging flags.
//
// The administration pages, the XML reader and the store replay call them.
// Each validates its arguments, writes its store record first, changes the
// running instance, and announces the change in the configuration log. The
// error text of a refusal goes into (buf, size) when given (and the log),
// else the log. Statuses: 0, 3 invalid argument, 5 port conflict, 19 no
// memory, 20 bad subject, 27 border routing not available, 35 unknown
// router or local network, 91 already exists, or the failed store call's.
// Ports are in host order. Each takes the router-manager lock itself.
#pragma once

#include <stddef.h>

#include <string>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct RouterInstance;

// The highest link cost and backlog limit (KB).
constexpr zoxqm_u32 kMaxLinkCost = 100;
constexpr zoxqm_u32 kMaxNeighborBufferLimit = 4194303;
// The weight of an import that names none.
constexpr zoxqm_u32 kDefaultImportWeight = 10;

ZOXQM_NODISCARD zoxqm_status addRouter(const char* name, zoxqm_u32 borderLevel, char* buf,
                                       size_t size);
ZOXQM_NODISCARD zoxqm_status removeRouter(const char* name);
// Inside an entry of `instance`: its slots, timers, record and ports go,
// it leaves the manager's table (under `tableName`) and the table's
// reference is dropped.
void destroyRouterInstance(RouterInstance* instance, const std::string& tableName);

// name NULL: a seek-any neighbour, found by host and port.
ZOXQM_NODISCARD zoxqm_status addNeighbor(const char* router, const char* name, const char* host,
                                         zoxqm_u16 remotePort, const char* localInterface,
                                         zoxqm_u16 localPort, zoxqm_u32 cost, bool ssl,
                                         const char* peerPem, bool compression, bool borderDefaults,
                                         char* buf, size_t size);
// "Any-name at <host>".
void anyNeighborName(const char* host, char* buf, size_t size);
ZOXQM_NODISCARD zoxqm_status removeNeighbor(const char* router, const char* name);

ZOXQM_NODISCARD zoxqm_status enableAcceptAny(const char* router, const char* localInterface,
                                             zoxqm_u16 localPort, zoxqm_u32 cost, bool compression,
                                             char* buf, size_t size);
ZOXQM_NODISCARD zoxqm_status disableAcceptAny(const char* router);
// limit: decimal KB, NULL or "" for none.
ZOXQM_NODISCARD zoxqm_status setNeighborBufferLimit(const char* router, const char* limit,
                                                    char* buf, size_t size);

// outside: through the daemon of -ha-daemon-spec rather than in process.
ZOXQM_NODISCARD zoxqm_status addLocalNetwork(const char* router, const char* lan,
                                             const char* service, const char* network, bool outside,
                                             zoxqm_u32 cost, bool borderDefaults, char* buf,
                                             size_t size);
ZOXQM_NODISCARD zoxqm_status removeLocalNetwork(const char* router, const char* lan);

ZOXQM_NODISCARD zoxqm_status addImportSubject(const char* router, const char* lan,
                                              const char* subject, zoxqm_u32 weight, char* buf,
                                              size_t size);
ZOXQM_NODISCARD zoxqm_status addExportSubject(const char* router, const char* lan,
                                              const char* subject, char* buf, size_t size);
ZOXQM_NODISCARD zoxqm_status removeImportSubject(const char* router, const char* lan,
                                                 const char* subject);
ZOXQM_NODISCARD zoxqm_status removeExportSubject(const char* router, const char* lan,
                                                 const char* subject);
ZOXQM_NODISCARD zoxqm_status setLocalSubject(const char* router, const char* lan,
                                             const char* subject, bool import, bool remove,
                                             zoxqm_u32 weight, char* buf, size_t size);

// The same inside an entry (the lock held, `instance` current), for a
// local-network slot already found: the replay of a record's subjects.
ZOXQM_NODISCARD zoxqm_status changeLocalSubject(RouterInstance* instance, zoxqm_u32 index,
                                                const char* subject, bool import, bool remove,
                                                zoxqm_u32 weight);

ZOXQM_NODISCARD zoxqm_status setBorderPolicy(const char* router, const char* from, const char* to,
                                             const char* subject, bool allow, bool localOnly,
                                             zoxqm_u64 recordId, char* buf, size_t size);
ZOXQM_NODISCARD zoxqm_status addDefaultInboxPolicies(const char* router, const char* newInterface,
                                                     char* buf, size_t size);

// 1 connections, 2 subject interest, 4 subject data: kept with the
// administrators (record 1003); a failed write keeps the old flags.
ZOXQM_NODISCARD zoxqm_status setLoggingFlags(zoxqm_u32 flags, char* buf, size_t size);
// The flags now.
zoxqm_u32 routerLoggingFlags();
// Its bits: connections, subject interest, subject data.
constexpr zoxqm_u32 kLogConnections = 1, kLogInterest = 2, kLogData = 4;
inline bool routerLogs(zoxqm_u32 flag) { return (routerLoggingFlags() & flag) != 0; }
