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

#include "zoxqm/types.h"

struct InterfaceEntry {
  char name[20];           // at most 16 characters kept, NUL-terminated
  zoxqm_ipaddr32 network;  // address & netmask
  zoxqm_ipaddr32 address;
  zoxqm_ipaddr32 broadcast;  // all ones when unknown
  zoxqm_ipaddr32 netmask;    // all ones when unknown
};

// Results of the table calls and lookups.
enum InterfaceResult : int {
  INTERFACE_OK = 0,
  INTERFACE_NO_MEMORY = 1,
  INTERFACE_NO_SOCKET = 2,
  INTERFACE_LIST_UNREADABLE = 3,
  INTERFACE_NOT_FOUND = 4,
  INTERFACE_NO_HOST_NAME = 5,     // this host's name is not available
  INTERFACE_BAD_NAME = 6,         // too long or not resolvable
  INTERFACE_UNKNOWN_NETWORK = 8,  // network name unknown
};

// Names longer than this are refused by the name lookups.
constexpr size_t kInterfaceNameMax = 255;

// Reads the interfaces that are up and running into a new table (caller
// frees with free()): 0, 1 no memory, 2 no socket, 3 list unreadable. A host
// without a 127.0.0.1 interface gets an entry named "loopback" for it.
int listInterfaces(InterfaceEntry** table, size_t* count);

// listInterfaces into the process-wide table (replacing it); the table and
// count are also handed back when the pointers are not NULL.
int loadInterfaces(InterfaceEntry** table, size_t* count);
// Frees the process-wide table.
void freeInterfaces();
// The process-wide table: 0, or 1 when it was never built.
int getInterfaceTable(const InterfaceEntry** table, size_t* count);
// Makes the process-wide table a copy of the given entries (tests, and hosts
// whose table is known): 0 or 1 when out of memory.
int setInterfaceTable(const InterfaceEntry* entries, size_t count);

// The lookups. Each answers 0 with the entry's address, broadcast and
// netmask in the outputs that are not NULL, or an InterfaceResult code.
struct InterfaceFound {
  zoxqm_ipaddr32* address;
  zoxqm_ipaddr32* broadcast;
  zoxqm_ipaddr32* netmask;
};

// The entry whose address is `address`.
int findInterfaceExact(zoxqm_ipaddr32 address, InterfaceFound out);
// The entry named `name`.
int findInterfaceByName(const char* name, InterfaceFound out);
// Mask 0: the first entry whose network contains `address`. Otherwise the
// first entry whose address equals `address` under `mask`.
int findInterfaceByAddress(zoxqm_ipaddr32 address, zoxqm_ipaddr32 mask, InterfaceFound out);
// `number` (host order) shifted left by octets until its top octet is not
// zero (10 is 10.0.0.0, 0x0A01 is 10.1.0.0), then findInterfaceByAddress with
// mask 0. The number 0 names no network: 4.
int findInterfaceByNetwork(zoxqm_u32 number, InterfaceFound out);
int findInterfaceByNetworkNumber(zoxqm_u32 number, InterfaceFound out);
// The same with a mask (network order).
int findInterfaceMasked(zoxqm_u32 number, zoxqm_ipaddr32 mask, InterfaceFound out);
// The entry of a host name's address; NULL is this host (5 when its name is
// not available); 6 for a name of 256 characters or more or one that does
// not resolve.
int findInterfaceByHostName(const char* name, InterfaceFound out);
// The entry of a network name's number; 8 when the name is unknown.
int findInterfaceByNetworkName(const char* name, InterfaceFound out);
// The interface part of a network specification: a dotted address exactly,
// then as a network number; any other text as a host name, a network name,
// then an interface name. The first success answers; empty text finds
// nothing (4).
int lookupInterface(const char* text, InterfaceFound out);
