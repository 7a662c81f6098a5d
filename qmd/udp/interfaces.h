// The table of this host's IPv4 interfaces and the lookups that turn the
// interface part of a network specification into an interface.
//
// The table is read once at start-up (loadInterfaces), before other threads
// use it, and is read-only until freeInterfaces; lookups take no lock.
// Addresses, broadcasts, netmasks and networks are in network byte order.
// Lookup texts come from clients: they are bounded (names of 256 characters
// or more are refused without resolving) and never read beyond the table.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct InterfaceEntry {
  char name[20];           // at most 16 characters kept, NUL-terminated
  zoxqm_ipaddr32 network;  // address & netmask
  zoxqm_ipaddr32 address;
  zoxqm_ipaddr32 broadcast;  // all ones when unknown
  zoxqm_ipaddr32 netmask;    // all ones when unknown
};

// The table calls and lookups answer a status:
//   ZOXQM_OK                 done (a lookup found its entry)
//   ZOXQM_NO_MEMORY          out of memory
//   ZOXQM_OS_ERROR           no socket, the list unreadable, or this host's
//                            name not available
//   ZOXQM_NOT_INITIALIZED    the process-wide table was never built
//   ZOXQM_NOT_FOUND          no entry matches
//   ZOXQM_INVALID_NAME       a host name too long or not resolvable
//   ZOXQM_NETWORK_NOT_FOUND  a network name unknown

// Names longer than this are refused by the name lookups.
constexpr size_t kInterfaceNameMax = 255;

// Reads the interfaces that are up and running into a new table (caller
// frees with free()): ZOXQM_OK, ZOXQM_NO_MEMORY, or ZOXQM_OS_ERROR when no
// socket can be had or the list cannot be read. A host without a 127.0.0.1
// interface gets an entry named "loopback" for it.
ZOXQM_NODISCARD zoxqm_status listInterfaces(InterfaceEntry** table, size_t* count);

// listInterfaces into the process-wide table (replacing it); the table and
// count are also handed back when the pointers are not NULL.
ZOXQM_NODISCARD zoxqm_status loadInterfaces(InterfaceEntry** table, size_t* count);
// Frees the process-wide table.
void freeInterfaces();
// The process-wide table: ZOXQM_OK, or ZOXQM_NOT_INITIALIZED when it was
// never built.
ZOXQM_NODISCARD zoxqm_status getInterfaceTable(const InterfaceEntry** table, size_t* count);
// Makes the process-wide table a copy of the given entries (tests, and hosts
// whose table is known): ZOXQM_OK or ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status setInterfaceTable(const InterfaceEntry* entries, size_t count);

// The lookups. Each answers ZOXQM_OK with the entry's address, broadcast and
// netmask in the outputs that are not NULL, or one of the statuses above.
struct InterfaceFound {
  zoxqm_ipaddr32* address;
  zoxqm_ipaddr32* broadcast;
  zoxqm_ipaddr32* netmask;
};

// The entry whose address is `address`.
ZOXQM_NODISCARD zoxqm_status findInterfaceExact(zoxqm_ipaddr32 address, InterfaceFound out);
// The entry named `name`.
ZOXQM_NODISCARD zoxqm_status findInterfaceByName(const char* name, InterfaceFound out);
// Mask 0: the first entry whose network contains `address`. Otherwise the
// first entry whose address equals `address` under `mask`.
ZOXQM_NODISCARD zoxqm_status findInterfaceByAddress(zoxqm_ipaddr32 address, zoxqm_ipaddr32 mask,
                                                    InterfaceFound out);
// `number` (host order) shifted left by octets until its top octet is not
// zero (10 is 10.0.0.0, 0x0A01 is 10.1.0.0), then findInterfaceByAddress with
// mask 0. The number 0 names no network: ZOXQM_NOT_FOUND.
ZOXQM_NODISCARD zoxqm_status findInterfaceByNetwork(zoxqm_u32 number, InterfaceFound out);
ZOXQM_NODISCARD zoxqm_status findInterfaceByNetworkNumber(zoxqm_u32 number, InterfaceFound out);
// The same with a mask (network order).
ZOXQM_NODISCARD zoxqm_status findInterfaceMasked(zoxqm_u32 number, zoxqm_ipaddr32 mask,
                                                 InterfaceFound out);
// The entry of a host name's address; NULL is this host (ZOXQM_OS_ERROR
// when its name is not available); ZOXQM_INVALID_NAME for a name of 256
// characters or more or one that does not resolve.
ZOXQM_NODISCARD zoxqm_status findInterfaceByHostName(const char* name, InterfaceFound out);
// The entry of a network name's number; ZOXQM_NETWORK_NOT_FOUND when the
// name is unknown.
ZOXQM_NODISCARD zoxqm_status findInterfaceByNetworkName(const char* name, InterfaceFound out);
// The interface part of a network specification: a dotted address exactly,
// then as a network number; any other text as a host name, a network name,
// then an interface name. The first success answers; empty text finds
// nothing (ZOXQM_NOT_FOUND).
ZOXQM_NODISCARD zoxqm_status lookupInterface(const char* text, InterfaceFound out);
