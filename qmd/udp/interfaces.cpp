// The interface table: read with SIOCGIFCONF once, looked up many times.
#include "qmd/udp/interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/sd_ndb.h"

namespace {

// Builds the table of this host's IPv4 interfaces and searches it. listInterfaces makes a fresh
// array from the kernel's list, and loadInterfaces or setInterfaceTable installs an array as the
// process-wide table, which the lookups then scan without a lock. The lookups end in findFirst, so
// the earliest matching entry wins. Names and network numbers are first turned into addresses, and
// lookupInterface tries these ways in a fixed order.
constexpr zoxqm_ipaddr32 kAllOnes = 0xFFFFFFFFu;
constexpr size_t kConfBufferSize = 32768;

InterfaceEntry* gTable = nullptr;
size_t gCount = 0;
// Kept apart from gCount because a table set with no entries still counts as loaded.
bool gLoaded = false;

zoxqm_ipaddr32 loopbackAddress() { return htonl(INADDR_LOOPBACK); }

void fillLoopback(InterfaceEntry* e, const char* name) {
  memset(e, 0, sizeof *e);
  snprintf(e->name, 17, "%s", name);
  e->address = e->broadcast = e->network = loopbackAddress();
  e->netmask = kAllOnes;
}

zoxqm_ipaddr32 sockaddrAddress(const struct sockaddr& sa) {
  struct sockaddr_in sin;
  memcpy(&sin, &sa, sizeof sin);
  return sin.sin_addr.s_addr;
}

// One AF_INET entry of the list into e; false when it is left out.
bool readEntry(int sock, const struct ifreq& listed, InterfaceEntry* e, bool* isLoopback) {
  struct ifreq req;
  // The ifreq answers share one union, so an ioctl overwrites what was there. Each request
  // therefore starts from a new copy of listed, and the address is read from listed itself.
  memcpy(&req, &listed, sizeof req);
  if (ioctl(sock, SIOCGIFFLAGS, &req) != 0) return false;
  // An interface that is up but has no carrier is left out as well.
  if ((req.ifr_flags & IFF_UP) == 0 || (req.ifr_flags & IFF_RUNNING) == 0) return false;
  const zoxqm_ipaddr32 address = sockaddrAddress(listed.ifr_addr);
  if (address == 0 || address == kAllOnes) return false;
  memset(e, 0, sizeof *e);
  e->address = address;
  if (address == loopbackAddress()) {
    e->broadcast = e->network = address;
    e->netmask = kAllOnes;
    *isLoopback = true;
  } else {
    memcpy(&req, &listed, sizeof req);
    if (ioctl(sock, SIOCGIFBRDADDR, &req) == 0) {
      e->broadcast = sockaddrAddress(req.ifr_broadaddr);
      memcpy(&req, &listed, sizeof req);
      e->netmask =
          ioctl(sock, SIOCGIFNETMASK, &req) == 0 ? sockaddrAddress(req.ifr_netmask) : kAllOnes;
    } else {
      e->broadcast = e->netmask = kAllOnes;
    }
    e->network = address & e->netmask;
  }
  memcpy(e->name, listed.ifr_name, 16);
  // The 16-byte name field is copied whole, so the terminator goes right behind it.
  e->name[16] = '\0';
  return true;
}

void setOutputs(const InterfaceEntry& e, InterfaceFound out) {
  if (out.address != nullptr) *out.address = e.address;
  if (out.broadcast != nullptr) *out.broadcast = e.broadcast;
  if (out.netmask != nullptr) *out.netmask = e.netmask;
}

// Scans in table order and stops at the first match; without a match the outputs are not written.
template <typename Match>
zoxqm_status findFirst(InterfaceFound out, Match match) {
  for (size_t i = 0; i < gCount; ++i) {
    if (match(gTable[i])) {
      setOutputs(gTable[i], out);
      return ZOXQM_OK;
    }
  }
  return ZOXQM_NOT_FOUND;
}

// A network number in host order as an address in network order, shifted
// until its top octet is not zero; 0 stays 0.
zoxqm_ipaddr32 networkAddress(zoxqm_u32 number) {
  // Shifting zero never fills the top octet, so the loop below would not end. For 10.20 the number
  // 0x0A14 is shifted twice to 0x0A140000, which is 10.20.0.0.
  if (number == 0) return 0;
  while ((number & 0xFF000000u) == 0) number <<= 8;
  return htonl(number);
}

// Looks at no more than 256 characters, however long the text is: 255 pass, 256 are refused.
bool tooLong(const char* name) { return strnlen(name, kInterfaceNameMax + 1) > kInterfaceNameMax; }

}  // namespace

zoxqm_status listInterfaces(InterfaceEntry** table, size_t* count) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return ZOXQM_OS_ERROR;
  auto* buf = static_cast<char*>(malloc(kConfBufferSize));
  if (buf == nullptr) {
    close(sock);
    return ZOXQM_NO_MEMORY;
  }
  struct ifconf conf;
  conf.ifc_len = static_cast<int>(kConfBufferSize);
  conf.ifc_buf = buf;
  if (ioctl(sock, SIOCGIFCONF, &conf) != 0) {
    free(buf);
    close(sock);
    return ZOXQM_OS_ERROR;
  }
  // On input ifc_len was the buffer size; the ioctl has replaced it with the number of bytes
  // filled in.
  const size_t listed = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
  // One more for a loopback entry that the system does not list.
  auto* entries = static_cast<InterfaceEntry*>(calloc(listed + 1, sizeof(InterfaceEntry)));
  if (entries == nullptr) {
    free(buf);
    close(sock);
    return ZOXQM_NO_MEMORY;
  }
  size_t n = 0;
  bool haveLoopback = false;
  for (size_t i = 0; i < listed; ++i) {
    struct ifreq req;
    memcpy(&req, buf + i * sizeof(struct ifreq), sizeof req);
    if (req.ifr_addr.sa_family != AF_INET) continue;
    // n moves on only for an accepted entry, so the next one reuses a rejected place. At most
    // `listed` places are filled here, which leaves room for the loopback entry.
    if (readEntry(sock, req, &entries[n], &haveLoopback)) ++n;
  }
  if (!haveLoopback) fillLoopback(&entries[n++], "loopback");
  free(buf);
  close(sock);
  *table = entries;
  *count = n;
  return ZOXQM_OK;
}

zoxqm_status loadInterfaces(InterfaceEntry** table, size_t* count) {
  InterfaceEntry* entries = nullptr;
  size_t n = 0;
  const zoxqm_status r = listInterfaces(&entries, &n);
  if (r != ZOXQM_OK) return r;
  // The old table goes only once the new one is complete, so a failed read leaves it in use.
  // Pointers to the old table are invalid from here on.
  freeInterfaces();
  gTable = entries;
  gCount = n;
  gLoaded = true;
  if (table != nullptr) *table = gTable;
  if (count != nullptr) *count = gCount;
  return ZOXQM_OK;
}

void freeInterfaces() {
  free(gTable);
  gTable = nullptr;
  gCount = 0;
  gLoaded = false;
}

// The pointer handed out is the table itself, not a copy, and lasts until the table is replaced or
// freed.
zoxqm_status getInterfaceTable(const InterfaceEntry** table, size_t* count) {
  if (!gLoaded) return ZOXQM_NOT_INITIALIZED;
  *table = gTable;
  *count = gCount;
  return ZOXQM_OK;
}

zoxqm_status setInterfaceTable(const InterfaceEntry* entries, size_t count) {
  // The extra entry keeps the size above zero, since calloc may answer NULL for zero bytes and
  // that would look like lack of memory.
  auto* copy = static_cast<InterfaceEntry*>(calloc(count + 1, sizeof(InterfaceEntry)));
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  if (count != 0) memcpy(copy, entries, count * sizeof *copy);
  for (size_t i = 0; i < count; ++i) copy[i].name[sizeof copy[i].name - 1] = '\0';
  // Freed after the copy is made, so entries may point into the current table.
  freeInterfaces();
  gTable = copy;
  gCount = count;
  gLoaded = true;
  return ZOXQM_OK;
}

zoxqm_status findInterfaceExact(zoxqm_ipaddr32 address, InterfaceFound out) {
  return findFirst(out, [&](const InterfaceEntry& e) { return e.address == address; });
}

zoxqm_status findInterfaceByName(const char* name, InterfaceFound out) {
  if (name == nullptr || name[0] == '\0') return ZOXQM_NOT_FOUND;
  // Both names must agree up to the terminator, so "zqa" does not find "zqa0".
  return findFirst(
      out, [&](const InterfaceEntry& e) { return strncmp(e.name, name, sizeof e.name) == 0; });
}

zoxqm_status findInterfaceByAddress(zoxqm_ipaddr32 address, zoxqm_ipaddr32 mask,
                                    InterfaceFound out) {
  if (mask == 0)
    return findFirst(out,
                     [&](const InterfaceEntry& e) { return (address & e.netmask) == e.network; });
  return findFirst(out,
                   [&](const InterfaceEntry& e) { return (e.address & mask) == (address & mask); });
}

zoxqm_status findInterfaceByNetwork(zoxqm_u32 number, InterfaceFound out) {
  if (number == 0) return ZOXQM_NOT_FOUND;
  return findInterfaceByAddress(networkAddress(number), 0, out);
}

zoxqm_status findInterfaceByNetworkNumber(zoxqm_u32 number, InterfaceFound out) {
  return findInterfaceByNetwork(number, out);
}

// A mask of 0 is not refused; it makes this the same search as findInterfaceByNetwork.
zoxqm_status findInterfaceMasked(zoxqm_u32 number, zoxqm_ipaddr32 mask, InterfaceFound out) {
  if (number == 0) return ZOXQM_NOT_FOUND;
  return findInterfaceByAddress(networkAddress(number), mask, out);
}

zoxqm_status findInterfaceByHostName(const char* name, InterfaceFound out) {
  // Declared outside the if block because name may point to it until the function ends.
  char own[256];
  if (name == nullptr) {
    if (!_zoxqm_GetHostName(own, sizeof own)) return ZOXQM_OS_ERROR;
    name = own;
  }
  if (name[0] == '\0' || tooLong(name)) return ZOXQM_INVALID_NAME;
  zoxqm_ipaddr32 address = 0;
  if (!_zoxqm_GetHostByName(name, &address)) return ZOXQM_INVALID_NAME;
  return findInterfaceExact(address, out);
}

zoxqm_status findInterfaceByNetworkName(const char* name, InterfaceFound out) {
  if (name == nullptr || name[0] == '\0' || tooLong(name)) return ZOXQM_NETWORK_NOT_FOUND;
  zoxqm_ipaddr32 number = 0;
  if (!_zoxqm_GetNetByName(name, &number)) return ZOXQM_NETWORK_NOT_FOUND;
  // The number is converted to host order, which networkAddress expects for its shifting.
  return findInterfaceByNetwork(ntohl(number), out);
}

zoxqm_status lookupInterface(const char* text, InterfaceFound out) {
  if (text == nullptr || text[0] == '\0') return ZOXQM_NOT_FOUND;
  if (tooLong(text)) return ZOXQM_INVALID_NAME;
  const in_addr_t address = inet_addr(text);
  if (address != INADDR_NONE) {
    if (findInterfaceExact(address, out) == ZOXQM_OK) return ZOXQM_OK;
    const in_addr_t number = inet_network(text);
    if (number == INADDR_NONE) return ZOXQM_NOT_FOUND;
    return findInterfaceByNetwork(number, out);
  }
  // Any failure moves on to the next kind of name, including a host that resolves to an address
  // outside the table. The last search alone decides the failure status, so an unknown name gives
  // ZOXQM_NOT_FOUND.
  if (findInterfaceByHostName(text, out) == ZOXQM_OK) return ZOXQM_OK;
  if (findInterfaceByNetworkName(text, out) == ZOXQM_OK) return ZOXQM_OK;
  return findInterfaceByName(text, out);
}
