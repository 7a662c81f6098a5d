/*
 * Translates between the running routers and the qmrd-parameters block of the XML configuration,
 * in both directions. The writer lists the routers under the manager's lock, then enters them one
 * by one and emits accept-any settings, local networks, neighbours and policies. The reader parses
 * the elements into tables keyed by name, strikes out what already matches the running slots, and
 * removes or adds the rest through the configuration operations. Differences are collected while
 * an instance is held and carried out after its release, so they are copied out by name. A failing
 * operation ends the apply and leaves the earlier changes in place.
 */
#include "qmd/router/router_xml_block.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/log/error_text.h"
#include "qmd/router/border_state.h"
#include "qmd/router/peer_certificate_text.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/xml/xml_document.h"

namespace {

// An accept-any element has no neighbour name, so it is stored in the table under this fixed key.
// A router therefore has at most one such entry.
constexpr char kAcceptAnyKey[] = "Accept any";
// All ones reads the same in either byte order, so it can be compared with a stored address
// without conversion.
constexpr zoxqm_ipaddr32 kAllOnes = 0xFFFFFFFFu;

// False means that libxml2 returned no attribute. The writers report that as ZOXQM_NO_MEMORY.
bool setProp(xmlNodePtr node, const char* name, const std::string& value) {
  return xmlSetProp(node, BAD_CAST name, BAD_CAST value.c_str()) != nullptr;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

std::string dotted(zoxqm_ipaddr32 address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a;
  // The address goes in unconverted, so it must already be in network byte order. On a
  // little-endian machine 0x0100007F comes out as 127.0.0.1.
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A remote host as the writer writes it: the configured name, else the
// address ("Any" while it is all ones); "" for none.
std::string remoteHostText(const PeerSlot& s) {
  if (!s.host.empty()) return s.host;
  if (s.hostAddress == 0) return "";
  return s.hostAddress == kAllOnes ? "Any" : dotted(s.hostAddress);
}

// ---- Writer -------------------------------------------------------------

zoxqm_status writeNeighbor(xmlNodePtr router, const PeerSlot& s) {
  xmlNodePtr n = xmlNewChild(router, nullptr, BAD_CAST "neighbor", nullptr);
  if (n == nullptr) return ZOXQM_NO_MEMORY;
  // The type is not stored in the slot but derived. The seek-any test comes first because such a
  // slot also has a remote port; otherwise a remote port of 7500 gives ACTIVE and 0 gives PASSIVE.
  // sameNeighbor uses the same rule, and the two must stay alike or a written configuration would
  // no longer match its own slots.
  const char* type = s.anyName ? "SEEK-ANY" : (s.remotePort != 0 ? "ACTIVE" : "PASSIVE");
  bool ok = setProp(n, "type", type);
  if (ok && s.localPort != 0) ok = setProp(n, "local-port", std::to_string(s.localPort));
  // A seek-any neighbour is written without a name. readNeighbor rebuilds its key from
  // remote-host.
  if (ok && !s.anyName) ok = setProp(n, "neighbor-name", s.name);
  const std::string remote = remoteHostText(s);
  if (ok && !remote.empty()) ok = setProp(n, "remote-host", remote);
  if (ok && !s.localInterface.empty()) ok = setProp(n, "local-host", s.localInterface);
  if (ok && s.remotePort != 0) ok = setProp(n, "remote-port", std::to_string(s.remotePort));
  if (ok) ok = setProp(n, "cost", std::to_string(s.cost));
  if (ok) ok = setProp(n, "compressed", yesNo(s.compression));
  if (ok) ok = setProp(n, "encrypted", yesNo(s.ssl));
  if (!ok) return ZOXQM_NO_MEMORY;
  // The certificate is written for encrypted links alone, and passes through peerCertificateOnly
  // so that a private key stored beside it does not reach the document. If that extraction fails,
  // the write stops instead of emitting the stored text.
  if (s.ssl && !s.peerCertificate.empty()) {
    std::string pem;
    if (!peerCertificateOnly(s.peerCertificate, &pem)) return ZOXQM_NO_MEMORY;
    xmlNodePtr c = xmlNewChild(n, nullptr, BAD_CAST "certificate", nullptr);
    if (c == nullptr ||
        xmlNewTextChild(c, nullptr, BAD_CAST "PEM-data", BAD_CAST pem.c_str()) == nullptr)
      return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

zoxqm_status writeLocalNetwork(xmlNodePtr router, const PeerSlot& s) {
  xmlNodePtr l = xmlNewChild(router, nullptr, BAD_CAST "local-network", nullptr);
  if (l == nullptr) return ZOXQM_NO_MEMORY;
  bool ok = setProp(l, "name", s.lanName);
  if (ok && !s.network.empty()) ok = setProp(l, "network", s.network);
  if (ok && !s.service.empty()) ok = setProp(l, "service", s.service);
  if (ok) ok = setProp(l, "cost", std::to_string(s.cost));
  for (const std::string& subject : s.imports) {
    if (!ok) break;
    xmlNodePtr i = xmlNewChild(l, nullptr, BAD_CAST "import", nullptr);
    // A subject without a recorded weight is written as 0, the same value applyLocalNetworks
    // assumes for it when it decides on removals.
    const auto w = s.importWeights.find(subject);
    ok = i != nullptr && setProp(i, "subject", subject) &&
         setProp(i, "weight", std::to_string(w != s.importWeights.end() ? w->second : 0));
  }
  for (const std::string& subject : s.exports) {
    if (!ok) break;
    xmlNodePtr e = xmlNewChild(l, nullptr, BAD_CAST "export", nullptr);
    ok = e != nullptr && setProp(e, "subject", subject);
  }
  return ok ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

// The border router's interfaces: its configured, named neighbours and
// its local networks (which stand in their interface instances).
std::vector<std::string> borderInterfaceNames(RouterInstance* border) {
  std::vector<std::string> names;
  // Slot numbers start at 1. The second bound keeps the index inside the vector should highestSlot
  // run past its end.
  for (zoxqm_u32 i = 1; i <= border->highestSlot && i < border->slots.size(); ++i) {
    const PeerSlot& slot = border->slots[i];
    // Local networks are left to the second loop, and seek-any slots have no fixed name that a
    // policy could refer to. The resulting names are matched against the from and to values of the
    // policies, and their order is the order of the policy elements.
    if (!border->localBits[i] && slot.inUse && slot.configured && !slot.anyName &&
        !slot.name.empty())
      names.push_back(slot.name);
  }
  for (const auto& [iface, index] : brLocalNetworkSlots(border))
    names.push_back(iface->slots[index].lanName);
  return names;
}

// One `policy` element per (from, to) pair with a subject allowed, each
// subject with whether it may cross only before a border.
zoxqm_status writePolicies(xmlNodePtr router, RouterInstance* instance) {
  BorderState* b = borderState();
  // Policies belong to the border instance alone, so for another router this succeeds without
  // writing anything.
  if (b == nullptr || b->borderInstance != instance) return ZOXQM_OK;
  const std::vector<std::string> names = borderInterfaceNames(instance);
  for (const std::string& from : names) {
    auto bySubject = b->policies.find(from);
    if (bySubject == b->policies.end()) continue;
    for (const std::string& to : names) {
      xmlNodePtr policy = nullptr;
      for (const auto& [subject, rec] : bySubject->second)
        for (size_t i = 0; i < rec.targets.size(); ++i) {
          if (rec.targets[i] != to) continue;
          // The element is created at the first matching subject and reused for the rest of the
          // pair, so a pair with nothing allowed leaves no empty policy element behind.
          if (policy == nullptr) {
            policy = xmlNewChild(router, nullptr, BAD_CAST "policy", nullptr);
            if (policy == nullptr || !setProp(policy, "from", from) || !setProp(policy, "to", to))
              return ZOXQM_NO_MEMORY;
          }
          xmlNodePtr n = xmlNewChild(policy, nullptr, BAD_CAST "subject", nullptr);
          // beforeBorder holds positions in targets, not names. With targets A and B and
          // beforeBorder holding 1, the subject gets first-border "no" under the pair to A and
          // "yes" under the pair to B.
          if (n == nullptr || !setProp(n, "name", subject.substr(0, 255)) ||
              !setProp(n, "first-border", yesNo(rec.beforeBorder.count(i) != 0)))
            return ZOXQM_NO_MEMORY;
        }
    }
  }
  return ZOXQM_OK;
}

zoxqm_status writeRouter(xmlNodePtr router, char* err, size_t size) {
  // The name is read back from the attribute that writeBlock has just set, so the element must
  // have it before this is called.
  const XmlAttr name = xmlConfigAttr(router, "name");
  if (!name.present || name.text.empty()) {
    formatErrorText(err, size, "Error in constructing XML file: empty router name.");
    return ZOXQM_INVALID_ARG;
  }
  RouterInstance* instance = nullptr;
  // writeBlock has let go of the manager's lock by now, so the router may have been removed since
  // it was listed; that ends here as not found. Once the entry succeeds, failures are kept in s
  // instead of returned, because the release below must run on every path.
  if (!rmanAcquireInstance(&instance, 0, name.text.c_str(), __FILE__, __LINE__)) {
    formatErrorText(err, size, "Router '%s' not found.", name.text.c_str());
    return ZOXQM_INVALID_ARG;
  }
  zoxqm_status s = ZOXQM_OK;
  const AcceptAny& a = instance->acceptAny;
  if (a.enabled) {
    // No encrypted attribute is written for accept-any, as readNeighbor refuses encryption for
    // this type.
    xmlNodePtr n = xmlNewChild(router, nullptr, BAD_CAST "neighbor", nullptr);
    bool ok = n != nullptr && setProp(n, "type", "ACCEPT-ANY") &&
              setProp(n, "local-port", std::to_string(a.port)) &&
              (a.localInterface.empty() || setProp(n, "local-host", a.localInterface)) &&
              setProp(n, "cost", std::to_string(a.cost)) &&
              setProp(n, "compressed", yesNo(a.compression));
    if (!ok) s = ZOXQM_NO_MEMORY;
  }
  // A border router's local networks stand in its interface instances.
  for (const auto& [iface, index] : brLocalNetworkSlots(instance))
    if (s == ZOXQM_OK) s = writeLocalNetwork(router, iface->slots[index]);
  // Local networks and neighbours interleaved, in slot order; the links
  // that came in through accept-any are not configuration.
  for (zoxqm_u32 i = 1; s == ZOXQM_OK && i <= instance->highestSlot && i < instance->slots.size();
       ++i) {
    const PeerSlot& slot = instance->slots[i];
    // The bit decides which fields of the slot have meaning, so it is tested before anything else.
    // A local network already on its way out is not written, as it would come back with the next
    // load.
    if (instance->localBits[i]) {
      if (!slot.pendingRemoval) s = writeLocalNetwork(router, slot);
    } else if (slot.inUse && slot.configured && !slot.acceptedAny) {
      s = writeNeighbor(router, slot);
    }
  }
  if (s == ZOXQM_OK) s = writePolicies(router, instance);
  // Balances the entry above. It comes after the last read of the instance and its slots.
  releaseInstance(__FILE__, __LINE__);
  if (s == ZOXQM_NO_MEMORY)
    formatErrorText(err, size, "Out of memory in interpreting current configuration.");
  return s;
}

zoxqm_status writeBlock(xmlNodePtr block, XmlConfigSession*, char* err, size_t size) {
  RouterManager* m = routerManager();
  if (m == nullptr) return ZOXQM_OK;
  const zoxqm_u32 flags = routerLoggingFlags();
  // The bits are 1 for connections, 2 for subject-interest and 4 for subject-data, and applyBlock
  // reads them back the same way. Flags of 5 give connections and subject-data; flags of 0 give no
  // element.
  if (flags != 0) {
    xmlNodePtr l = xmlNewChild(block, nullptr, BAD_CAST "logging", nullptr);
    bool ok = l != nullptr;
    if (ok && (flags & 1) != 0) ok = setProp(l, "connections", "yes");
    if (ok && (flags & 2) != 0) ok = setProp(l, "subject-interest", "yes");
    if (ok && (flags & 4) != 0) ok = setProp(l, "subject-data", "yes");
    if (!ok) return ZOXQM_NO_MEMORY;
  }
  // The elements are made under the lock and filled in after it, since writeRouter enters each
  // instance by itself. The pointers stay good in between because the nodes belong to the
  // document, not to the manager.
  std::vector<xmlNodePtr> routers;
  {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    for (const auto& [name, instance] : m->instances) {
      // The interface instances of a border router are internal: their local networks are written
      // under the border router itself, so listing them here would present them as routers of
      // their own.
      if (instance == nullptr || !instance->valid || brIsInterfaceInstance(instance)) continue;
      const char* element = m->border != nullptr ? "border-router" : "router";
      xmlNodePtr r = xmlNewChild(block, nullptr, BAD_CAST element, nullptr);
      if (r == nullptr || !setProp(r, "name", name) ||
          !setProp(r, "maximum-backlog", std::to_string(instance->neighborBufferLimit)))
        return ZOXQM_NO_MEMORY;
      routers.push_back(r);
    }
  }
  for (xmlNodePtr r : routers) {
    const zoxqm_status s = writeRouter(r, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// ---- Reader -------------------------------------------------------------

enum class Type { kActive, kPassive, kSeekAny, kAcceptAny };

// One neighbor element after its checks. A port of 0 and an empty string mean that nothing was
// given, and applyNeighbors turns empty strings into null arguments. typeText keeps the document's
// spelling for the error messages.
struct NeighborSpec {
  Type type = Type::kActive;
  std::string typeText;
  std::string name;  // none for SEEK-ANY
  std::string remoteHost, localHost;
  zoxqm_u16 remotePort = 0, localPort = 0;
  zoxqm_u32 cost = 1;
  bool compressed = false, encrypted = false;
  std::string pem;
};

// One local-network element. readLocalNetwork merges repeated subjects, so a subject occurs at
// most once in imports and at most once in exports.
struct LocalNetworkSpec {
  std::string name, service, network;
  zoxqm_u32 cost = 1;
  std::vector<std::pair<std::string, zoxqm_u32>> imports;  // in document order
  std::vector<std::string> exports;
};

// A table in document order, keyed by name.
template <typename T>
struct Table {
  // A vector searched from the front: lookups are linear, but what is left over gets added in the
  // order of the document.
  std::vector<std::pair<std::string, T>> items;
  // The pointer is good until items changes. An erase or an insertion can move the entries, so
  // copy what is needed before either.
  T* find(const std::string& key) {
    for (auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
  void erase(const std::string& key) {
    for (auto it = items.begin(); it != items.end(); ++it)
      if (it->first == key) {
        // Keys are unique, so one removal is enough, and returning at once avoids stepping an
        // iterator that the erase has invalidated. An unknown key changes nothing.
        items.erase(it);
        return;
      }
  }
};

// A decimal number of at most 10 digits that fits 32 bits; false else.
bool number(const std::string& text, zoxqm_u32* value) {
  // Ten digits at most keep the sum far below the 64-bit limit, so the range can be tested once at
  // the end: 4294967295 passes and 4294967296 fails. Signs and blanks are refused, and *value is
  // not written on failure.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<zoxqm_u32>(v);
  return true;
}
// A port in 1..65535, else 0.
zoxqm_u16 port(const XmlAttr& a) {
  zoxqm_u32 v = 0;
  // "70000" converts but is out of range, so it becomes 0 just like "abc" or a missing attribute.
  // Callers take 0 as no port.
  if (!a.present || !number(a.text, &v) || v > 65535) return 0;
  return static_cast<zoxqm_u16>(v);
}
// A cost or weight: `absent` without the attribute, 0 when it does not
// convert (the operations refuse it with their range texts).
zoxqm_u32 amount(const XmlAttr& a, zoxqm_u32 absent) {
  // With absent = 1, a missing cost becomes 1 while cost="abc" becomes 0, so a typing error is not
  // silently taken for the default.
  if (!a.present) return absent;
  zoxqm_u32 v = 0;
  return number(a.text, &v) ? v : 0;
}

std::string localHostOf(const XmlAttr& a) {
  // The placeholder "<local_host>" counts as no address given, the same as a missing attribute.
  return a.present && a.text != "<local_host>" ? a.text : std::string();
}

// Checks one neighbor element and stores it in the table without touching the router. The checks
// stop at the first failure, so their order decides which message appears when several settings
// are wrong.
zoxqm_status readNeighbor(xmlNodePtr node, Table<NeighborSpec>* table, char* err, size_t size) {
  NeighborSpec n;
  n.typeText = xmlConfigAttr(node, "type").text;
  if (n.typeText == "ACTIVE")
    n.type = Type::kActive;
  else if (n.typeText == "PASSIVE")
    n.type = Type::kPassive;
  else if (n.typeText == "SEEK-ANY")
    n.type = Type::kSeekAny;
  else if (n.typeText == "ACCEPT-ANY")
    n.type = Type::kAcceptAny;
  else {
    formatErrorText(err, size, "Invalid neighbor interface type '%s'.", n.typeText.c_str());
    return ZOXQM_INVALID_ARG;
  }
  const char* t = n.typeText.c_str();
  const bool seekAny = n.type == Type::kSeekAny;
  const bool acceptAny = n.type == Type::kAcceptAny;
  const XmlAttr name = xmlConfigAttr(node, "neighbor-name");
  const XmlAttr remoteHost = xmlConfigAttr(node, "remote-host");
  n.remotePort = port(xmlConfigAttr(node, "remote-port"));
  // A local port that is missing, "0" or not a port is none; a seek-any
  // neighbour never has one.
  n.localPort = seekAny ? 0 : port(xmlConfigAttr(node, "local-port"));
  // Exactly "yes" switches encryption or compression on; another spelling such as "YES" or "true"
  // leaves it off.
  n.encrypted = xmlConfigAttr(node, "encrypted").text == "yes";
  n.compressed = xmlConfigAttr(node, "compressed").text == "yes";
  n.cost = amount(xmlConfigAttr(node, "cost"), 1);
  n.localHost = localHostOf(xmlConfigAttr(node, "local-host"));
  // Seek-any and accept-any cannot be encrypted. An accept-any element that also lacks its local
  // port gets the port message first, so the user sees the more basic mistake.
  if (n.encrypted && (seekAny || acceptAny)) {
    if (!seekAny && n.localPort == 0)
      formatErrorText(err, size, "Local port number needed to configure a '%s' neighbor interface.",
                      t);
    else
      formatErrorText(
          err, size, "Invalid configuration: encrypted connection for '%s' neighbor interface.", t);
    return ZOXQM_INVALID_ARG;
  }
  if (!seekAny && n.localPort == 0) {
    formatErrorText(err, size, "Local port number needed to configure a '%s' neighbor interface.",
                    t);
    return ZOXQM_INVALID_ARG;
  }
  if ((n.type == Type::kActive || n.type == Type::kPassive) &&
      (!name.present || name.text.empty())) {
    formatErrorText(err, size,
                    "A neighbor name is required to configure a '%s' neighbor interface.", t);
    return ZOXQM_INVALID_ARG;
  }
  if ((n.type == Type::kActive || seekAny) && (!remoteHost.present || remoteHost.text.empty())) {
    formatErrorText(err, size, "A remote host is needed to configure a '%s' neighbor interface.",
                    t);
    return ZOXQM_INVALID_ARG;
  }
  // A link that connects needs the port it connects to: without one it
  // would connect to a port nobody chose.
  if ((n.type == Type::kActive || seekAny) && n.remotePort == 0) {
    formatErrorText(err, size, "A remote port is needed to configure a '%s' neighbor interface.",
                    t);
    return ZOXQM_INVALID_ARG;
  }
  // The remote host is kept for the connecting types alone. A PASSIVE element may carry a remote
  // host or port without an error, but both are dropped; sameNeighbor relies on that, as it takes
  // remote port 0 for passive.
  if (n.type == Type::kActive || seekAny) n.remoteHost = remoteHost.text;
  if (n.type == Type::kPassive) n.remotePort = 0;
  // The first PEM-data of the first certificate element counts; the two breaks end both loops
  // there.
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (!xmlConfigIs(c, "certificate")) continue;
    for (xmlNodePtr p = c->children; p != nullptr; p = p->next)
      if (xmlConfigIs(p, "PEM-data")) {
        const std::string text = xmlConfigContent(p);
        const size_t from = text.find_first_not_of(" \t\r\n");
        n.pem = from == std::string::npos ? std::string() : text.substr(from);
        // The certificate alone: a key pasted with it is not stored.
        std::string only;
        // When no certificate can be taken out, the trimmed text stays as it is and goes on to
        // addNeighbor.
        if (peerCertificateOnly(n.pem, &only)) n.pem = only;
        break;
      }
    break;
  }
  // The key must equal what applyNeighbors computes from a slot, or an unchanged neighbour would
  // be removed and added again. For seek-any it is the display name built from the remote host,
  // for the named types the name itself.
  std::string key;
  if (seekAny) {
    char display[600];
    anyNeighborName(n.remoteHost.c_str(), display, sizeof display);
    key = display;
  } else if (acceptAny) {
    key = kAcceptAnyKey;
  } else {
    key = name.text;
    n.name = name.text;
  }
  // A later element of the same name wins.
  if (NeighborSpec* old = table->find(key))
    *old = n;
  else
    table->items.emplace_back(key, n);
  return ZOXQM_OK;
}

void readLocalNetwork(xmlNodePtr node, Table<LocalNetworkSpec>* table) {
  LocalNetworkSpec l;
  l.name = xmlConfigAttr(node, "name").text;
  // Here the first definition wins, unlike for neighbours, and a repeat is logged instead of
  // failing the load.
  if (table->find(l.name) != nullptr) {
    _zoxqm_derror("Ignoring duplicate definition for local network '%s'.", l.name.c_str());
    return;
  }
  l.service = xmlConfigAttr(node, "service").text;
  l.network = xmlConfigAttr(node, "network").text;
  l.cost = amount(xmlConfigAttr(node, "cost"), 1);
  std::set<std::string> imported, exported;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    const bool import = xmlConfigIs(c, "import");
    if (!import && !xmlConfigIs(c, "export")) continue;
    const XmlAttr subject = xmlConfigAttr(c, "subject");
    // An import or export without a subject is skipped without an error.
    if (!subject.present || subject.text.empty()) continue;
    if (import) {
      const zoxqm_u32 weight = amount(xmlConfigAttr(c, "weight"), kDefaultImportWeight);
      // A repeated import keeps its place but takes the later weight: x at 10, y, then x at 20
      // leaves x at 20 followed by y. A repeated export adds nothing, so it is dropped.
      if (imported.insert(subject.text).second) {
        l.imports.emplace_back(subject.text, weight);
      } else {
        for (auto& [s, w] : l.imports)
          if (s == subject.text) w = weight;
      }
    } else if (exported.insert(subject.text).second) {
      l.exports.push_back(subject.text);
    }
  }
  // The pair builds its name before its value, so l.name is copied before l is moved from.
  table->items.emplace_back(l.name, std::move(l));
}

// Whether a configured neighbour slot is what the document's neighbor element
// describes.
bool sameNeighbor(const PeerSlot& s, const NeighborSpec& n) {
  const Type type =
      s.anyName ? Type::kSeekAny : (s.remotePort != 0 ? Type::kActive : Type::kPassive);
  // The settings that the types have in common come first. A difference in one of them makes the
  // neighbour a changed one, which applyNeighbors removes and adds anew.
  if (type != n.type || s.cost != n.cost || s.ssl != n.encrypted || s.compression != n.compressed)
    return false;
  if (n.type == Type::kActive || n.type == Type::kSeekAny) {
    // The slot's host is compared in its written form, so a configured name is matched as a name
    // and a bare address as dotted text.
    if (s.remotePort != n.remotePort || remoteHostText(s) != n.remoteHost) return false;
  }
  if (n.type == Type::kActive || n.type == Type::kPassive) {
    if (s.localPort != n.localPort || s.localInterface != n.localHost) return false;
  }
  // The expected certificate by its encoding, not its text.
  if (s.peerCertificate.empty() != n.pem.empty()) return false;
  // The same certificate with other line breaks still matches, since the decoded bytes are
  // compared. If just one side decodes they differ, and if neither does the texts decide.
  if (!n.pem.empty()) {
    std::string a, b;
    const bool haveA = peerCertificateDer(s.peerCertificate, &a);
    const bool haveB = peerCertificateDer(n.pem, &b);
    if (haveA != haveB || a != b) return false;
    if (!haveA && s.peerCertificate != n.pem) return false;
  }
  return true;
}

// Brings the neighbours of a router in line with the table. Entries that match a slot are struck
// from it, so what remains after the comparison is what has to be added.
zoxqm_status applyNeighbors(const std::string& router, Table<NeighborSpec>* table, char* err,
                            size_t size) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router.c_str(), __FILE__, __LINE__)) {
    formatErrorText(err, size, "Router '%s' not found.", router.c_str());
    return ZOXQM_INVALID_ARG;
  }
  // Accept-any: left alone when it is as the document says, else switched
  // off (and on again with the document's settings).
  const AcceptAny a = instance->acceptAny;
  const NeighborSpec* wanted = table->find(kAcceptAnyKey);
  bool disable = false;
  std::unique_ptr<NeighborSpec> enable;
  if (wanted != nullptr) {
    const bool same = a.enabled && a.port == wanted->localPort && a.cost == wanted->cost &&
                      a.compression == wanted->compressed && a.localInterface == wanted->localHost;
    // Switching off is needed only when accept-any is on now. If it runs on port 7500 and the
    // document says 7600, both steps are due: off, then on with the new port. The settings are
    // copied because the erase below invalidates wanted.
    if (!same) {
      disable = a.enabled;
      enable = std::make_unique<NeighborSpec>(*wanted);
    }
    // Must leave the table in either case, or the last loop would hand it to addNeighbor as an
    // ordinary neighbour.
    table->erase(kAcceptAnyKey);
  } else {
    disable = a.enabled;
  }
  // The slots: a seek-any slot by its configured name, which it keeps
  // while its link carries the peer's name.
  std::vector<std::string> removals;
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
    const PeerSlot& s = instance->slots[i];
    // Local networks have their own pass, and links accepted through accept-any were never
    // configured, so neither may be taken for a neighbour missing from the document. A slot
    // already being removed needs no second removal.
    if (instance->localBits[i] || !s.inUse || !s.configured || s.acceptedAny || s.pendingRemoval)
      continue;
    const std::string key = s.anyName && !s.displayName.empty() ? s.displayName : s.name;
    const NeighborSpec* n = table->find(key);
    // A changed neighbour stays in the table and also joins the removals. With cost 1 in the slot
    // and 5 in the document it is removed first and then added with cost 5.
    if (n != nullptr && sameNeighbor(s, *n)) {
      table->erase(key);
      continue;
    }
    // The removal goes by the slot's present name, which for a seek-any slot can differ from the
    // key used for the lookup.
    removals.push_back(s.name);
  }
  // The operations below find the router by name themselves. From here on the slots must not be
  // read, and the loops work on copied strings.
  releaseInstance(__FILE__, __LINE__);

  // Removals come before additions because a changed neighbour returns under the same name.
  for (const std::string& name : removals) {
    const zoxqm_status s = removeNeighbor(router.c_str(), name.c_str());
    if (s != ZOXQM_OK) {
      formatErrorText(err, size, "Could not remove neighbor '%s' of router '%s': %s.", name.c_str(),
                      router.c_str(), zoxqmStatus_GetText(s));
      return s;
    }
  }
  if (disable) {
    const zoxqm_status s = disableAcceptAny(router.c_str());
    if (s != ZOXQM_OK) return s;
  }
  if (enable != nullptr) {
    const zoxqm_status s = enableAcceptAny(
        router.c_str(), enable->localHost.empty() ? nullptr : enable->localHost.c_str(),
        enable->localPort, enable->cost, enable->compressed, err, size);
    if (s != ZOXQM_OK) return s;
  }
  for (const auto& [key, n] : table->items) {
    const bool seekAny = n.type == Type::kSeekAny;
    const bool passive = n.type == Type::kPassive;
    // Null stands for what the type does not have: no name for seek-any, no remote host for
    // passive, and no interface or certificate when the text is empty.
    const zoxqm_status s = addNeighbor(
        router.c_str(), seekAny ? nullptr : n.name.c_str(),
        passive ? nullptr : n.remoteHost.c_str(), passive ? 0 : n.remotePort,
        n.localHost.empty() ? nullptr : n.localHost.c_str(), n.localPort, n.cost, n.encrypted,
        n.pem.empty() ? nullptr : n.pem.c_str(), n.compressed, false, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// Updates local networks that can stay and removes those that cannot. It adds none itself: new and
// rebuilt ones remain in the table for applyRouter.
zoxqm_status applyLocalNetworks(const std::string& router, Table<LocalNetworkSpec>* table,
                                char* err, size_t size) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router.c_str(), __FILE__, __LINE__)) {
    formatErrorText(err, size, "Router '%s' not found.", router.c_str());
    return ZOXQM_INVALID_ARG;
  }
  // What changes, found inside the entry and done after it through the
  // operations.
  struct SubjectChange {
    // Holds copies of the names, because the list is worked off after the instance and its slots
    // have been released.
    std::string lan, subject;
    bool import, remove;
    zoxqm_u32 weight;
  };
  std::vector<std::string> removals;
  std::vector<SubjectChange> changes;
  // Pointers into the slot tables, good only until the release below. The networks of a border
  // router come from its interface instances, so both sources are joined here and treated alike.
  std::vector<const PeerSlot*> configured;
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i)
    if (instance->localBits[i]) configured.push_back(&instance->slots[i]);
  for (const auto& [iface, index] : brLocalNetworkSlots(instance))
    configured.push_back(&iface->slots[index]);
  for (const PeerSlot* configuredSlot : configured) {
    const PeerSlot& s = *configuredSlot;
    if (s.pendingRemoval) continue;
    LocalNetworkSpec* l = table->find(s.lanName);
    // A network with another service, network or cost is not altered in place. It is removed, and
    // its entry stays in the table so that applyRouter adds it again with all its subjects. One
    // that the document does not name is just removed.
    if (l == nullptr || l->service != s.service || l->network != s.network || l->cost != s.cost ||
        s.outsideDaemon) {
      removals.push_back(s.lanName);
      continue;
    }
    std::map<std::string, zoxqm_u32> wantImports(l->imports.begin(), l->imports.end());
    for (const std::string& subject : s.imports) {
      const auto w = s.importWeights.find(subject);
      const zoxqm_u32 have = w != s.importWeights.end() ? w->second : 0;
      // A changed weight counts as a removal here and as an addition in the next loop. Going from
      // 10 to 20 queues the removal first and then the import at 20, and the list runs in that
      // order; reversed, the new import would be taken away again.
      const auto it = wantImports.find(subject);
      if (it == wantImports.end() || it->second != have)
        changes.push_back({s.lanName, subject, true, true, 0});
    }
    for (const auto& [subject, weight] : l->imports) {
      const auto w = s.importWeights.find(subject);
      const bool present = s.importAt.count(subject) != 0;
      if (!present || w == s.importWeights.end() || w->second != weight)
        changes.push_back({s.lanName, subject, true, false, weight});
    }
    // Exports have no weight, so comparing the subjects is enough: those missing from the document
    // go, and those missing from the slot come.
    const std::set<std::string> wantExports(l->exports.begin(), l->exports.end());
    for (const std::string& subject : s.exports)
      if (wantExports.count(subject) == 0) changes.push_back({s.lanName, subject, false, true, 0});
    for (const std::string& subject : l->exports)
      if (s.exportAt.count(subject) == 0) changes.push_back({s.lanName, subject, false, false, 0});
    // Comes last because it invalidates l. Without it applyRouter would try to add a network that
    // already exists.
    table->erase(s.lanName);
  }
  releaseInstance(__FILE__, __LINE__);

  for (const std::string& lan : removals) {
    const zoxqm_status s = removeLocalNetwork(router.c_str(), lan.c_str());
    if (s != ZOXQM_OK) {
      formatErrorText(err, size, "Could not remove local network '%s' of router '%s': %s.",
                      lan.c_str(), router.c_str(), zoxqmStatus_GetText(s));
      return s;
    }
  }
  for (const SubjectChange& c : changes) {
    const zoxqm_status s = setLocalSubject(router.c_str(), c.lan.c_str(), c.subject.c_str(),
                                           c.import, c.remove, c.weight, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// A border router's policies as the document has them: those it keeps
// stay, the others go, and the new ones come.
struct PolicySpec {
  // One permission: a subject that may pass from one interface to another. A policy element with
  // three subjects becomes three of these.
  std::string from, to, subject;
  bool firstBorder = false;
};
std::string policyKey(const std::string& from, const std::string& to, const std::string& subject,
                      bool firstBorder) {
  // The separator keeps "ab" and "c" apart from "a" and "bc". The flag is part of the key, so a
  // policy whose first-border setting changed counts as an old one to drop and a new one to add.
  return from + '\n' + to + '\n' + subject + '\n' + (firstBorder ? "yes" : "no");
}

zoxqm_status applyPolicies(xmlNodePtr element, const std::string& router, char* err, size_t size) {
  Table<PolicySpec> wanted;
  for (xmlNodePtr c = element->children; c != nullptr; c = c->next) {
    if (!xmlConfigIs(c, "policy")) continue;
    const std::string from = xmlConfigAttr(c, "from").text, to = xmlConfigAttr(c, "to").text;
    for (xmlNodePtr n = c->children; n != nullptr; n = n->next) {
      if (!xmlConfigIs(n, "subject")) continue;
      PolicySpec p{from, to, xmlConfigAttr(n, "name").text,
                   xmlConfigAttr(n, "first-border").text == "yes"};
      const std::string key = policyKey(p.from, p.to, p.subject, p.firstBorder);
      // A permission listed twice is entered once, so a single erase below is enough to mark it as
      // present.
      if (wanted.find(key) == nullptr) wanted.items.emplace_back(key, p);
    }
  }
  std::vector<PolicySpec> gone;
  {
    RouterManager* m = routerManager();
    // The lock covers the walk through the policy maps alone. What has to go is copied into gone,
    // and the changes follow once the lock is free.
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    BorderState* b = borderState();
    if (b == nullptr) return ZOXQM_OK;
    for (const auto& [from, bySubject] : b->policies)
      for (const auto& [subject, rec] : bySubject)
        for (size_t i = 0; i < rec.targets.size(); ++i) {
          const bool firstBorder = rec.beforeBorder.count(i) != 0;
          const std::string key = policyKey(from, rec.targets[i], subject, firstBorder);
          // A running policy that the document repeats needs no action. After the walk, wanted
          // holds the new ones and gone the dropped ones.
          if (wanted.find(key) != nullptr)
            wanted.erase(key);
          else
            gone.push_back({from, rec.targets[i], subject, firstBorder});
        }
  }
  // Dropping comes first because the call names just the from, to and subject. After a change of
  // first-border, the other order would drop the policy that had just been set.
  for (const PolicySpec& p : gone) {
    const zoxqm_status s = setBorderPolicy(router.c_str(), p.from.c_str(), p.to.c_str(),
                                           p.subject.c_str(), false, false, 0, err, size);
    if (s != ZOXQM_OK) return s;
  }
  for (const auto& [key, p] : wanted.items) {
    const zoxqm_status s = setBorderPolicy(router.c_str(), p.from.c_str(), p.to.c_str(),
                                           p.subject.c_str(), true, p.firstBorder, 0, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// Creates the router if needed and then brings its parts in line with the element. borderLevel is
// 0 for a plain router; another value also applies the policies.
zoxqm_status applyRouter(xmlNodePtr element, const std::string& router, zoxqm_u32 borderLevel,
                         char* err, size_t size) {
  RouterManager* m = routerManager();
  if (m == nullptr) return ZOXQM_NOT_FOUND;
  {
    // The test and the creation share one lock, so no other thread can add the same router in
    // between. A router that already exists is kept, and its links stay up unless they differ from
    // the document.
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    if (m->instances.count(router) == 0) {
      const zoxqm_status s = addRouter(router.c_str(), borderLevel, err, size);
      if (s != ZOXQM_OK) return s;
    }
  }
  // The children are all read before a neighbour or network is changed, so a faulty neighbor
  // element leaves the existing ones as they were.
  Table<NeighborSpec> neighbors;
  Table<LocalNetworkSpec> lans;
  for (xmlNodePtr c = element->children; c != nullptr; c = c->next) {
    if (xmlConfigIs(c, "neighbor")) {
      const zoxqm_status s = readNeighbor(c, &neighbors, err, size);
      if (s != ZOXQM_OK) return s;
    } else if (xmlConfigIs(c, "local-network")) {
      readLocalNetwork(c, &lans);
    }
  }
  zoxqm_status s = applyNeighbors(router, &neighbors, err, size);
  if (s == ZOXQM_OK) s = applyLocalNetworks(router, &lans, err, size);
  // The new local networks, with their subjects.
  for (const auto& [name, l] : lans.items) {
    if (s != ZOXQM_OK) break;
    s = addLocalNetwork(
        router.c_str(), name.c_str(), l.service.empty() ? nullptr : l.service.c_str(),
        l.network.empty() ? nullptr : l.network.c_str(), false, l.cost, false, err, size);
    for (const auto& [subject, weight] : l.imports)
      if (s == ZOXQM_OK)
        s = addImportSubject(router.c_str(), name.c_str(), subject.c_str(), weight, err, size);
    for (const std::string& subject : l.exports)
      if (s == ZOXQM_OK)
        s = addExportSubject(router.c_str(), name.c_str(), subject.c_str(), err, size);
  }
  if (s == ZOXQM_OK) {
    // Without the attribute a null is passed instead of skipping the call.
    const XmlAttr limit = xmlConfigAttr(element, "maximum-backlog");
    s = setNeighborBufferLimit(router.c_str(), limit.present ? limit.text.c_str() : nullptr, err,
                               size);
  }
  // Policies refer to interfaces by name, so they wait until neighbours and local networks are in
  // place.
  if (s == ZOXQM_OK && borderLevel != 0) s = applyPolicies(element, router, err, size);
  return s;
}

zoxqm_status applyBlock(xmlNodePtr block, XmlConfigSession* session, char* err, size_t size) {
  // A dry run returns before the checks below, so it reports no faults in this block.
  if (session != nullptr && session->dryRun) return ZOXQM_OK;
  RouterManager* m = routerManager();
  if (m == nullptr) return ZOXQM_OK;
  // The first pass collects names and counts without changing anything, so a duplicate name is
  // refused while the running routers are still untouched.
  std::vector<std::string> named;
  size_t borderRouters = 0, routers = 0;
  for (xmlNodePtr c = block->children; c != nullptr; c = c->next) {
    const bool border = xmlConfigIs(c, "border-router");
    if (!border && !xmlConfigIs(c, "router")) continue;
    const XmlAttr name = xmlConfigAttr(c, "name");
    if (!name.present || name.text.empty()) continue;
    (border ? borderRouters : routers) += 1;
    for (const std::string& n : named)
      if (n == name.text) {
        formatErrorText(err, size, "Router name '%s' is not unique.", n.c_str());
        return ZOXQM_ALREADY_EXISTS;
      }
    named.push_back(name.text);
  }
  std::vector<std::string> gone;
  {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    // One border router and no plain one passes. One of each is refused, and so are two border
    // routers.
    if (borderRouters != 0 && (borderRouters != 1 || routers != 0)) {
      formatErrorText(err, size, "Border router has to be configured as the only router instance!");
      return ZOXQM_INVALID_ARG;
    }
    // A running border router has to reappear in the document, because the loop below would
    // otherwise list it for removal.
    if (borderRouters == 0 && m->borderRouting) {
      formatErrorText(err, size, "Border router may not be removed!");
      return ZOXQM_INVALID_ARG;
    }
    for (const auto& [name, instance] : m->instances) {
      // Interface instances never appear in the document under their own names, so without this
      // test they would be removed on every load.
      if (brIsInterfaceInstance(instance)) continue;
      bool kept = false;
      for (const std::string& n : named) kept = kept || n == name;
      if (!kept) gone.push_back(name);
    }
  }
  // The names were copied because a removal changes the map they came from. They are taken in the
  // reverse of its order, and before the second pass, so that old routers are gone when new ones
  // are created.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    const zoxqm_status s = removeRouter(it->c_str());
    if (s != ZOXQM_OK) {
      formatErrorText(err, size, "Could not remove router '%s': %s.", it->c_str(),
                      zoxqmStatus_GetText(s));
      return s;
    }
  }
  // The second pass makes the changes in document order and ends at the first failure. Routers
  // without a name are passed over, as they were in the first pass.
  for (xmlNodePtr c = block->children; c != nullptr; c = c->next) {
    zoxqm_status s = ZOXQM_OK;
    if (xmlConfigIs(c, "router")) {
      const XmlAttr name = xmlConfigAttr(c, "name");
      if (name.present && !name.text.empty()) s = applyRouter(c, name.text, 0, err, size);
    } else if (xmlConfigIs(c, "border-router")) {
      const XmlAttr name = xmlConfigAttr(c, "name");
      if (name.present && !name.text.empty()) s = applyRouter(c, name.text, 1, err, size);
    } else if (xmlConfigIs(c, "logging")) {
      // Built up from 0, so an attribute that is missing or not "yes" switches its bit off. "yes"
      // for connections and subject-data gives 1 + 4 = 5.
      zoxqm_u32 flags = 0;
      if (xmlConfigAttr(c, "connections").text == "yes") flags |= 1;
      if (xmlConfigAttr(c, "subject-interest").text == "yes") flags |= 2;
      if (xmlConfigAttr(c, "subject-data").text == "yes") flags |= 4;
      s = setLoggingFlags(flags, err, size);
    }
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// Ties the element name to its writer and reader, which are reachable from outside only through
// this entry.
const XmlConfigBlock kBlock = {"qmrd-parameters", writeBlock, applyBlock};

}  // namespace

// The entry is a constant with static lifetime, so the caller may keep the pointer and must not
// free it.
const XmlConfigBlock* xmlRouterBlock() { return &kBlock; }
