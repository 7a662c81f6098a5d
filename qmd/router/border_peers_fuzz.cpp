// Border messages from other border routers, or from anything that can
// publish to a BPROTO routed inbox, fed through brDispatch into a border
// router with two zones ("east" and "west") in virtual router time. What
// the border router sends is dropped.
//
// Input: a sequence of steps, each a tag byte:
//   0  advance router time by the next byte, in seconds, firing timers
//   1  advance it by the next byte times 10 s (silent peers, DR checks)
//   2  a BR of the next byte's zone found by name (as discovery does)
//   3  a border message built from the next bytes: zone, rtype, guid,
//      cid, seqno, dname, name, rcid, bhello fields, each picking from
//      small tables of edge values; first, when the next byte says so, a
//      path body (name, flags, guid and zone lists, subjects)
//   4  a zone check
//   6  a policy between the zones from the next byte (east to west or
//      back, ">" or "a.>", allowed or disallowed, before a border or not)
//   5  router protocol or data handed to the next byte's internal
//      interface as the routing engine does (lsub/lcan with sources and
//      subjects from the tables, or data), relayed to the zone's other
//      instances
//   7  data with border fields from the tables (source, border source and
//      hops, reply inboxes of every form, "sub0"/"sub2", fields of the
//      wrong type) handed to the next byte's internal interface, or
//      straight to brSendToZone with or without rewriting; every copy a
//      zone is handed must carry a subject and a "return" of at most 254
//      characters
//   else a frame: a big-endian u16 length and that many bytes of a
//   message's wire form, dispatched into the next byte's zone.
// After every step each zone's peer tables hold only live records of that
// zone, the guid table only records that the name table holds, the BR
// count matches the zone's two BD subjects, and every path node belongs to
// a live peer of a live zone, in the tables that list it. Each input makes the router,
// runs and shuts it down: nothing may leak or grow from run to run.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/border_data.h"
#include "qmd/router/border_state.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_fuzz_input.hpp"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_virtual_time.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

const char* const kZones[] = {"east", "west"};
const char* const kPeers[] = {"i:/br:pa", "i:/br:pb", "i:/br:pc", "i:/br:x.y.z", "rz", ""};
const char* const kTypes[] = {"bhello", "bhello", "bhello", "npth", "gpth", "bsub",
                              "bcan",   "fcack",  "f_id",   "f_xx", ""};
const zoxqm_u64 kGuids[] = {1, 2, 3, 0, ~0ull};
const zoxqm_u64 kIds[] = {1, 2, 3, 100, 0, ~0ull};
const zoxqm_u64 kSeqnos[] = {1, 2, 3, 4, 0, ~0ull};
const zoxqm_u32 kCounts[] = {0, 1, 2, 3, 79, 80, 200, 255};
const zoxqm_u32 kUps[] = {0, 1, 1000, 0xFFFFFFFFu};

std::string ownBrName(const char* zone) {
  return borderRouterName(internalInterfaceName(zone, "br", false));
}

void dropSend(BorderZone*, BorderPeer*, zoxqmMsg) {}

// Every copy handed into a zone has a subject and a reply subject that
// fits a routed inbox.
void checkCopy(BorderZone*, RouterInstance*, zoxqmMsg m) {
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(m, &subject) != ZOXQM_OK || subject == nullptr || subject[0] == '\0')
    abort();
  const char* reply = nullptr;
  if (zoxqmMsg_GetReplySubject(m, &reply) == ZOXQM_OK && reply != nullptr && strlen(reply) > 254)
    abort();
}

const char* const kDataSubjects[] = {"east.x",
                                     "a.b",
                                     "_QM.QMRD.D.a.b",
                                     "_INBOX.1.BROUTED.1.za.ROUTED.1.l._INBOX.x.1",
                                     "_INBOX.1.BROUTED.9.za",
                                     "_INBOX.1.BPROTO",
                                     "_QMRD.BD.1.1.0"};
const char* const kReplies[] = {
    "_INBOX.0A000001.7",
    "_INBOX.0A000001.ROUTED.1.lan._INBOX.x.1",
    "_INBOX.0A000001.U1F90.ROUTED.2.a.b._INBOX.x.1",
    "_INBOX.1.BROUTED.1.za.ROUTED.1.l._INBOX.x.1",
    "_INBOX.x.BROUTED.0",
    "_INBOX.x.BROUTED.x.",
    "_INBOX.x.BROUTED.99999999999",
    "_INBOX.x.ROUTED.7.a",
    "_INBOX.0A.ROUTED.1.br:q._INBOX.1.BROUTED.1.zb.ROUTED.1.l._INBOX.x.1",
    "_INBOX.0A000001.ROUTED.1.lan._INBOX."
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
    "east.x"};

void envelopeU8(zoxqmMsg m, const char* name, zoxqm_u32 value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U8;
  f.size = 1;
  f.count = 1;
  f.data.u8 = static_cast<zoxqm_u8>(value);
  (void)_zoxqmMsg_SetEnvelopeField(m, &f);
}

void envelopeU32(zoxqmMsg m, const char* name, zoxqm_u32 value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U32;
  f.size = 4;
  f.count = 1;
  f.data.u32 = value;
  (void)_zoxqmMsg_SetEnvelopeField(m, &f);
}

// A data message with border fields from the next bytes; the zone names
// the tables pick from include the router's own zones.
zoxqmMsg buildData(Reader& in, const std::vector<std::string>& zoneNames) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  (void)zoxqmMsg_AddI32Ex(m, "n", 1, 0);
  (void)zoxqmMsg_SetSendSubject(m, pick(kDataSubjects, in.next()));
  const uint8_t shape = in.next();
  const uint8_t more = in.next();
  std::vector<std::string> sources = {"0A000001/lan", "i:/br:pa", "i:/br:pb", ""};
  for (const char* zone : kZones) sources.push_back(ownBrName(zone));
  if ((shape & 1) != 0) {
    const std::string& src = sources[in.next() % sources.size()];
    (void)setEnvelopeString(m, "src", src.c_str());
  }
  if ((shape & 2) != 0) envelopeU8(m, "hop", pick(kCounts, in.next()));
  if ((shape & 4) != 0) {
    const std::string& zone = zoneNames[in.next() % zoneNames.size()];
    (void)setEnvelopeString(m, "bsrc:1", zone.c_str());
  }
  if ((shape & 8) != 0) {
    const zoxqm_u32 hops = pick(kCounts, in.next()) + (more & 1);
    if ((more & 2) != 0)
      envelopeU32(m, "bhop:1", hops);
    else
      envelopeU8(m, "bhop:1", hops);
  }
  if ((shape & 16) != 0) (void)_zoxqmMsg_SetEnvelopeReply(m, pick(kReplies, in.next()));
  zoxqm_status ignored = ZOXQM_OK;
  for (const char* field : {"cmret", "cmlsub", "cmssub"}) {
    const uint8_t how = in.next();
    if ((how & 3) == 1)
      (void)setEnvelopeSubjectField(m, field, pick(kReplies, in.next()), &ignored);
    if ((how & 3) == 2) envelopeU32(m, field, how);
  }
  if ((shape & 32) != 0) (void)setEnvelopeSubjectField(m, "sub0", "east.y", &ignored);
  if ((shape & 64) != 0) (void)setEnvelopeSubjectField(m, "sub2", "_QMRD.BD.1.1.1", &ignored);
  return m;
}

const char* const kPathSubjects[] = {"a.b", "a.>", "_INBOX.>", "*.c", ">", "_QMRD.BD.1.>"};
const char* const kZoneNames[] = {"za", "zb", "", "zc"};

// The body of a gpth or npth from the next bytes.
void addPathBody(Reader& in, zoxqmMsg m) {
  const uint8_t shape = in.next();
  const zoxqm_u64 origin[2] = {0, pick(kGuids, in.next())};
  if ((shape & 1) != 0) (void)zoxqmMsg_AddU64ArrayEx(m, "guid", origin, (shape & 2) ? 1 : 2, 0);
  if ((shape & 4) != 0) (void)zoxqmMsg_AddStringEx(m, "name", pick(kZoneNames, in.next()), 0);
  (void)zoxqmMsg_AddU32Ex(m, "flgs", (shape & 8) != 0 ? 1 : 0, 0);
  (void)zoxqmMsg_AddU32Ex(m, "prio", pick(kUps, in.next()), 0);
  const size_t length = (shape & 0x80) != 0 ? 300 : in.next() % 4;
  zoxqmMsg guids = nullptr, zones = nullptr, subjects = nullptr;
  if (zoxqmMsg_Create(&guids) == ZOXQM_OK && zoxqmMsg_Create(&zones) == ZOXQM_OK &&
      zoxqmMsg_Create(&subjects) == ZOXQM_OK) {
    for (size_t i = 0; i < length; ++i) {
      const zoxqm_u64 g[2] = {0, pick(kGuids, static_cast<uint8_t>(i + shape))};
      (void)zoxqmMsg_AddU64ArrayEx(guids, nullptr, g, 2, 0);
      (void)zoxqmMsg_AddStringEx(zones, nullptr, pick(kZoneNames, static_cast<uint8_t>(i + shape)),
                                 0);
    }
    if ((shape & 16) != 0)
      (void)zoxqmMsg_AddStringAsSubjectEx(subjects, nullptr, pick(kPathSubjects, in.next()), 0);
    if ((shape & 32) != 0) (void)zoxqmMsg_AddMsgEx(m, "glst", guids, 0);
    if ((shape & 64) != 0) (void)zoxqmMsg_AddMsgEx(m, "nlst", zones, 0);
    // The same zones as a bsub/bcan's origin zones.
    if ((shape & 64) != 0) (void)zoxqmMsg_AddMsgEx(m, "srcl", zones, 0);
    (void)zoxqmMsg_AddMsgEx(m, "subl", subjects, 0);
  }
  for (zoxqmMsg part : {guids, zones, subjects})
    if (part != nullptr) zoxqmMsg_Destroy(part);
}

// A border message from the next bytes.
zoxqmMsg buildBorder(Reader& in, const char* zone) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  if ((in.next() & 1) != 0) addPathBody(in, m);
  const uint8_t shape = in.next();
  const zoxqm_u64 guid[3] = {0, pick(kGuids, in.next()), 7};
  const char* rtype = pick(kTypes, in.next());
  if ((shape & 1) == 0) (void)zoxqmMsg_AddStringEx(m, "rtype", rtype, 0);
  if ((shape & 2) == 0)
    (void)zoxqmMsg_AddU64ArrayEx(m, "guid", guid, (shape & 0x40) != 0 ? 3 : 2, 0);
  (void)zoxqmMsg_AddU64Ex(m, "cid", pick(kIds, in.next()), 0);
  (void)zoxqmMsg_AddU64Ex(m, "seqno", pick(kSeqnos, in.next()), 0);
  if ((shape & 4) == 0) {
    const std::string own = ownBrName((shape & 8) != 0 ? "west" : zone);
    (void)zoxqmMsg_AddStringEx(m, "dname", own.c_str(), 0);
  }
  const char* name = pick(kPeers, in.next());
  (void)zoxqmMsg_AddStringEx(m, "name", name, 0);
  const uint8_t extra = in.next();
  if ((extra & 1) != 0) (void)zoxqmMsg_AddU64Ex(m, "rcid", pick(kIds, in.next()), 0);
  if ((extra & 2) != 0) (void)zoxqmMsg_AddStringEx(m, "dr", pick(kPeers, in.next()), 0);
  if ((extra & 4) != 0)
    (void)zoxqmMsg_AddU8Ex(m, "brcnt", static_cast<zoxqm_u8>(pick(kCounts, in.next())), 0);
  if ((extra & 8) != 0)
    (void)zoxqmMsg_AddU8Ex(m, "aslt", static_cast<zoxqm_u8>(pick(kCounts, in.next())), 0);
  if ((extra & 16) != 0)
    (void)zoxqmMsg_AddU8Ex(m, "slt", static_cast<zoxqm_u8>(pick(kCounts, in.next())), 0);
  if ((extra & 32) != 0) (void)zoxqmMsg_AddU32Ex(m, "flgs", 1, 0);
  if ((extra & 64) != 0) (void)zoxqmMsg_AddU32Ex(m, "up", pick(kUps, in.next()), 0);
  if ((extra & 128) != 0) (void)zoxqmMsg_AddU32Ex(m, "prio", pick(kUps, in.next()), 0);
  if ((shape & 16) != 0) (void)zoxqmMsg_AddU8Ex(m, "pref", 1, 0);
  if ((shape & 32) != 0) (void)zoxqmMsg_AddStringEx(m, "zone", "zz", 0);
  if ((shape & 0x80) != 0) {
    // A flood's hop and id.
    (void)zoxqmMsg_AddU8Ex(m, "hop", static_cast<zoxqm_u8>(pick(kCounts, in.next())), 0);
    (void)zoxqmMsg_AddU32Ex(m, "rid", pick(kUps, in.next()), 0);
  }
  return m;
}

// The elements of a BD subject after "_QMRD.BD.1.".
size_t slotElements(const std::string& subject) {
  if (subject.rfind("_QMRD.BD.1.", 0) != 0) return 0;
  size_t n = 1;
  for (size_t i = 11; i < subject.size(); ++i) n += subject[i] == '.';
  return n;
}

void checkTables() {
  BorderState* b = borderState();
  if (b == nullptr) return;
  for (auto& z : b->zones) {
    BorderZone* zone = z.get();
    for (auto& [name, peer] : zone->peersByName)
      if (peer->down || peer->zone != zone || peer->name != name) abort();
    for (auto& [guid, peer] : zone->peersByGuid) {
      auto named = zone->peersByName.find(peer->name);
      if (peer->down || !peer->guidKnown || peer->guidText != guid ||
          named == zone->peersByName.end() || named->second != peer)
        abort();
    }
    if (zone->brCount == 0 || zone->brCount > kMaxBorderRouters) abort();
    if (slotElements(zone->sendSubject) != zone->patternSize ||
        slotElements(zone->listenSubject) != zone->patternSize)
      abort();
  }
  if (b->relayedFloods.size() > kMaxRelayedFloods ||
      b->relayedFloods.size() > b->relayedFloodOrder.size())
    abort();
  for (int kind : {kNamePath, kGuidPath}) {
    if (b->paths.byLength[kind].size() != b->paths.nodes[kind].size()) abort();
    for (auto& [key, node] : b->paths.nodes[kind]) {
      BorderPeer* peer = node->peer.get();
      if (peer->down || peer->pathNodes[kind].count(node.get()) == 0 || node->rec->list.empty() ||
          node->rec->list.size() > kPathListBound)
        abort();
      bool live = false;
      for (auto& z : b->zones) live = live || z.get() == peer->zone;
      if (!live) abort();
    }
  }
  for (auto& z : b->zones)
    for (auto& origin : z->namePaths)
      for (auto& subject : origin.second)
        for (const ZonePath& entry : subject.second)
          if (b->paths.nodes[kNamePath].count({entry.node->rec->key, entry.node->peer.get()}) == 0)
            abort();
}

// Runs f in an entry of the interface instance of `zone`.
template <typename F>
void inZone(const char* zone, F f) {
  RouterInstance* instance = nullptr;
  const std::string name = std::string("f:") + zone + ":br";
  if (!rmanAcquireInstance(&instance, 0, name.c_str(), __FILE__, __LINE__)) return;
  BorderZone* z = borderZoneOf(instance);
  if (z != nullptr) f(instance, z);
  releaseInstance(__FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  gDaemonOptions.idle = false;
  gDaemon.hostAddress = inet_addr("10.0.0.1");
  setBorderSend(dropSend);
  setBorderDataSend(checkCopy);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  installVirtualTime(1.8e9);
  if (rmanInit() != ZOXQM_OK) return 0;
  if (addRouter("br", 1, nullptr, 0) != ZOXQM_OK) {
    rmanShutdown();
    uninstallVirtualTime();
    rmanFree();
    return 0;
  }
  // Two interfaces, each a zone of its own, as local networks make them
  // (without the daemon's transports).
  {
    RouterInstance* border = nullptr;
    if (rmanAcquireInstance(&border, 0, "br", __FILE__, __LINE__)) {
      for (const char* zone : kZones) (void)brCreateInterface(zone);
      releaseInstance(__FILE__, __LINE__);
    }
  }
  Reader in{data, size};
  while (in.more()) {
    const uint8_t tag = in.next();
    switch (tag) {
      case 0:
        advanceVirtualTime(in.next());
        break;
      case 1:
        advanceVirtualTime(10.0 * in.next());
        break;
      case 2: {
        const char* zone = pick(kZones, in.next());
        const char* name = pick(kPeers, in.next());
        inZone(zone, [&](RouterInstance*, BorderZone* z) {
          if (z->peersByName.count(name) == 0 && name != z->self->name) brNewPeer(z, name);
        });
        break;
      }
      case 3: {
        const char* zone = pick(kZones, in.next());
        zoxqmMsg m = buildBorder(in, zone);
        if (m == nullptr) break;
        inZone(zone, [&](RouterInstance* instance, BorderZone*) {
          brDispatch(instance, "_INBOX.1.BPROTO", m);
        });
        zoxqmMsg_Destroy(m);
        break;
      }
      case 5: {
        const char* zone = pick(kZones, in.next());
        const uint8_t kind = in.next();
        zoxqmMsg m = nullptr;
        if (zoxqmMsg_Create(&m) != ZOXQM_OK) break;
        static const char* const kSubjects[] = {"east.x", "_INBOX.1.BPROTO", "_QMRD.BD.1.1",
                                                "_QM.QMRD.D.east.y", "a.b.c"};
        const char* subject = pick(kSubjects, in.next());
        if ((kind & 1) != 0) {
          (void)zoxqmMsg_SetSendSubject(m, "_QM.QMRD.P");
          (void)zoxqmMsg_AddStringEx(m, "rtype", (kind & 2) != 0 ? "lsub" : "lcan", 0);
          (void)zoxqmMsg_AddStringAsSubjectEx(m, "sub", subject, 0);
          (void)zoxqmMsg_AddStringEx(m, "src", pick(kPeers, in.next()), 0);
        } else {
          (void)zoxqmMsg_SetSendSubject(m, subject);
          (void)zoxqmMsg_AddStringEx(m, "src", pick(kPeers, in.next()), 0);
          (void)zoxqmMsg_AddU8Ex(m, "hop", static_cast<zoxqm_u8>(pick(kCounts, in.next())), 0);
        }
        inZone(zone,
               [&](RouterInstance* instance, BorderZone*) { (void)brEnqueue(instance, 1, m); });
        zoxqmMsg_Destroy(m);
        break;
      }
      case 6: {
        const uint8_t how = in.next();
        RouterInstance* border = nullptr;
        if (rmanAcquireInstance(&border, 0, "br", __FILE__, __LINE__)) {
          const char* from = kZones[how & 1];
          const char* to = kZones[1 - (how & 1)];
          const char* subject = (how & 2) != 0 ? ">" : "a.>";
          if ((how & 4) != 0)
            (void)brAllowForwarding(from, to, subject, (how & 8) != 0, 0, nullptr, 0);
          else
            (void)brDisallowForwarding(from, to, subject, nullptr, 0);
          releaseInstance(__FILE__, __LINE__);
        }
        break;
      }
      case 7: {
        const char* zone = pick(kZones, in.next());
        const uint8_t how = in.next();
        std::vector<std::string> zoneNames = {"za", "zb", ""};
        if (BorderState* b = borderState(); b != nullptr)
          for (auto& [name, z] : b->zoneNames) zoneNames.push_back(name);
        zoxqmMsg m = buildData(in, zoneNames);
        if (m == nullptr) break;
        inZone(zone, [&](RouterInstance* instance, BorderZone* z) {
          if ((how & 1) == 0) {
            (void)brEnqueue(instance, 1, m);
            return;
          }
          const char* subject = nullptr;
          if (zoxqmMsg_GetSendSubject(m, &subject) != ZOXQM_OK || subject == nullptr) return;
          const std::string source = zoneNames[how % zoneNames.size()];
          const std::string text = subject;
          brSendToZone(z, text.c_str(), m, nullptr, (how & 2) != 0, source, (how & 4) != 0);
        });
        zoxqmMsg_Destroy(m);
        break;
      }
      case 4: {
        RouterInstance* border = nullptr;
        if (rmanAcquireInstance(&border, 0, "br", __FILE__, __LINE__)) {
          brCheckZones();
          releaseInstance(__FILE__, __LINE__);
        }
        break;
      }
      default: {
        zoxqmMsg m = in.wireMessage();
        const char* zone = pick(kZones, in.next());
        if (m == nullptr) break;
        inZone(zone, [&](RouterInstance* instance, BorderZone*) {
          const char* subject = nullptr;
          if (zoxqmMsg_GetSendSubject(m, &subject) != ZOXQM_OK || subject == nullptr)
            subject = "_INBOX.1.BPROTO";
          brDispatch(instance, subject, m);
        });
        zoxqmMsg_Destroy(m);
        break;
      }
    }
    RouterInstance* border = nullptr;
    if (rmanAcquireInstance(&border, 0, "br", __FILE__, __LINE__)) {
      checkTables();
      releaseInstance(__FILE__, __LINE__);
    }
  }
  rmanShutdown();
  uninstallVirtualTime();
  rmanFree();
  return 0;
}
