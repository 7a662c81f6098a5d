// The border router's own work, in this process:
//   zone check      a border router with 50 interfaces whose databases
//                   (200 routers each) join them into 10 zones of 5: one
//                   zone check (internal links separated, BRs discovered,
//                   links joined, discovered again), beside
//   route computations  the shortest paths of the same 50 databases
//                   (computeRoutesFrom, as link_state_bench measures);
//   border message  a message of 128 bytes of payload from a border peer
//                   through the stream rules (brDispatch), and one to it
//                   through brSend (stream fields, handed to the send),
//                   beside
//   routed inbox    a routed-inbox data message of the same payload from a
//                   neighbour through the routing engine's forwarding (hop
//                   counted, inbox parsed, route looked up, sent).
//   path tables     10,000 name paths (100 origin zones) and as many guid
//                   paths (100 origins) received from one peer, each node
//                   taken by the checks' step (peer table, best-first
//                   order), the best per origin read, and the peer's paths
//                   forgotten again.
//   subscriptions   10,000 subjects subscribed by one border peer (one
//                   bsub each), every node through the subscription
//                   check, then all cancelled and checked again.
//   data crossing   a message of 128 bytes of payload handed to an
//                   internal interface (brData) whose subject 1, 10 or 100
//                   of the router's 100 subscription nodes match, each
//                   node asked for by a BR of one other zone; that zone's
//                   name paths (one of them matching, from the sending DR,
//                   beside 49 that do not) are searched once per message,
//                   however many of its BRs want it, and the one copy goes
//                   on the zone's BD subject (into each of its 5 routing
//                   domains, as data between them goes).
//   BD fan-out      one such message wanted by three BRs of the target
//                   zone: the one copy on its BD subject (all three slots
//                   set) against three separate sends, one copy a BR, each
//                   written out as a link writes it; copies and bytes on
//                   the wire of each routing domain counted.
// Each message is made from the bytes a link hands over, as it is for
// every message; the sends go nowhere (one per message, checked).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "qmd/router/border_data.h"
#include "qmd/router/border_state.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/link_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/shortest_paths.h"
#include "router_bench_kit.hpp"
#include "zoxqm/msg.h"

namespace {

constexpr int kInterfaces = 50;
constexpr int kZoneSize = 5;
constexpr int kRouters = 200;

zoxqm_u64 gSent = 0;
void countSend(RouterInstance*, zoxqm_u32, zoxqmMsg) { ++gSent; }
void countBorderSend(BorderZone*, BorderPeer*, zoxqmMsg) { ++gSent; }

std::string ifaceName(int i) { return "if" + std::to_string(i); }
std::string instanceName(int i) { return "f:" + ifaceName(i) + ":br"; }
std::string ownBr(int i) {
  return borderRouterName(internalInterfaceName(ifaceName(i), "br", false));
}

// Interface i's database: a ring of routers with chords, the router's link
// to the first, and the BRs of the other interfaces of its group of five
// hanging off the middle one.
void buildDatabase(RouterInstance* instance, int i) {
  std::mt19937 rng(1000 + i);
  const zoxqm_i64 now = linkStateClock();
  const std::string prefix = "z" + std::to_string(i / kZoneSize) + "r";
  std::vector<int> nodes;
  for (int r = 0; r < kRouters; ++r)
    nodes.push_back(nodeIndex(instance, prefix + std::to_string(r)));
  auto both = [&](int a, int b, zoxqm_u32 cost) {
    (void)updateLinkState(instance, a, b, kLinkReceived, 1, cost, now, -1);
    (void)updateLinkState(instance, b, a, kLinkReceived, 1, cost, now, -1);
  };
  for (int r = 0; r < kRouters; ++r) {
    both(nodes[r], nodes[(r + 1) % kRouters], 1 + rng() % 10);
    const int j = static_cast<int>(rng() % kRouters);
    if (j != r) both(nodes[r], nodes[j], 1 + rng() % 10);
  }
  (void)setOwnLink(instance, 0, nodes[0], 1, 2);
  (void)updateLinkState(instance, nodes[0], 0, kLinkReceived, 1, 1, now, -1);
  const int group = i / kZoneSize * kZoneSize;
  for (int k = group; k < group + kZoneSize; ++k)
    if (k != i) both(nodes[kRouters / 2], nodeIndex(instance, ownBr(k)), 1);
  (void)computeRoutes(instance);
}

zoxqm_u64 gZones = 0;

bool setUpBorder() {
  if (addRouter("br", 1, nullptr, 0) != ZOXQM_OK) return false;
  routerbench::in("br", [&](RouterInstance*) {
    for (int i = 0; i < kInterfaces; ++i) (void)brCreateInterface(ifaceName(i).c_str());
  });
  for (int i = 0; i < kInterfaces; ++i)
    routerbench::in(instanceName(i).c_str(),
                    [&](RouterInstance* instance) { buildDatabase(instance, i); });
  // The first check joins the groups.
  routerbench::in("br", [&](RouterInstance*) {
    brCheckZones();
    gZones = borderState()->zones.size();
  });
  return gZones == kInterfaces / kZoneSize;
}

void BM_ZoneCheck(benchmark::State& state) {
  RouterInstance* border = nullptr;
  if (!rmanAcquireInstance(&border, 0, "br", __FILE__, __LINE__)) {
    state.SkipWithError("border");
    return;
  }
  for (auto _ : state) brCheckZones();
  state.counters["zones"] = static_cast<double>(borderState()->zones.size());
  releaseInstance(__FILE__, __LINE__);
  if (gZones != kInterfaces / kZoneSize) state.SkipWithError("zones not joined");
}
BENCHMARK(BM_ZoneCheck)->Unit(benchmark::kMicrosecond);

void BM_RouteComputations(benchmark::State& state) {
  std::vector<RouterInstance*> instances;
  for (int i = 0; i < kInterfaces; ++i) {
    RouterInstance* instance = nullptr;
    if (!rmanAcquireInstance(&instance, 0, instanceName(i).c_str(), __FILE__, __LINE__)) break;
    instances.push_back(instance);
  }
  for (auto _ : state)
    for (RouterInstance* instance : instances) {
      LinkStateDb& db = linkState(instance);
      benchmark::DoNotOptimize(computeRoutesFrom(instance, 0, &db.routes, &db.previous));
    }
  for (size_t i = 0; i < instances.size(); ++i) releaseInstance(__FILE__, __LINE__);
  state.counters["databases"] = static_cast<double>(instances.size());
}
BENCHMARK(BM_RouteComputations)->Unit(benchmark::kMicrosecond);

// ---- Messages -------------------------------------------------------------------

const std::string kBody(128, 'x');
constexpr zoxqm_u64 kPeerCid = 5;
const char* const kPeer = "i:/br:pp";

using routerbench::envelopeBytes;
using routerbench::received;

zoxqmMsg payload() {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  (void)zoxqmMsg_AddU32Ex(m, "n", 7, 0);
  (void)zoxqmMsg_AddOpaqueEx(m, "body", kBody.data(), static_cast<zoxqm_u32>(kBody.size()), 0);
  return m;
}

// A border message from the peer on its stream.
std::vector<zoxqm_u8> peerMessage(const char* rtype, zoxqm_u64 seqno) {
  zoxqmMsg m = payload();
  const zoxqm_u64 guid[2] = {0, 77};
  (void)zoxqmMsg_SetSendSubject(m, "_INBOX.1.BPROTO");
  (void)zoxqmMsg_AddStringEx(m, "rtype", rtype, 0);
  (void)zoxqmMsg_AddU64ArrayEx(m, "guid", guid, 2, 0);
  (void)zoxqmMsg_AddU64Ex(m, "cid", kPeerCid, 0);
  (void)zoxqmMsg_AddU64Ex(m, "seqno", seqno, 0);
  (void)zoxqmMsg_AddStringEx(m, "dname", ownBr(0).c_str(), 0);
  (void)zoxqmMsg_AddStringEx(m, "name", kPeer, 0);
  (void)zoxqmMsg_AddU8Ex(m, "hop", 1, 0);
  std::vector<zoxqm_u8> out = envelopeBytes(m);
  zoxqmMsg_Destroy(m);
  return out;
}

void BM_BorderMessage(benchmark::State& state) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, instanceName(0).c_str(), __FILE__, __LINE__)) {
    state.SkipWithError("instance");
    return;
  }
  BorderZone* zone = borderZoneOf(instance);
  std::shared_ptr<BorderPeer> peer = brNewPeer(zone, kPeer);
  // The peer's stream starts.
  zoxqmMsg hello = received(peerMessage("bhello", 1));
  brDispatch(instance, "_INBOX.1.BPROTO", hello);
  zoxqmMsg_Destroy(hello);
  peer = zone->peersByName[kPeer];
  const std::vector<zoxqm_u8> bytes = peerMessage("bdata", 2);
  zoxqm_u64 seqno = peer->peerSeq;
  gSent = 0;
  for (auto _ : state) {
    zoxqmMsg in = received(bytes);
    (void)zoxqmMsg_UpdateU64Ex(in, "seqno", ++seqno, 0);
    brDispatch(instance, "_INBOX.1.BPROTO", in);
    zoxqmMsg_Destroy(in);
    zoxqmMsg out = payload();
    (void)zoxqmMsg_AddStringEx(out, "rtype", "bdata", 0);
    brSend(peer.get(), out, false);
    zoxqmMsg_Destroy(out);
  }
  const bool kept = peer->peerSeq == seqno && !peer->down;
  releaseInstance(__FILE__, __LINE__);
  if (!kept) state.SkipWithError("the stream broke");
  if (gSent != static_cast<zoxqm_u64>(state.iterations()))
    state.SkipWithError("not one send per message");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BorderMessage);

// The routed inbox through if1's instance: a neighbour "zz" on slot 3
// hands it over, the destination "far" lies behind neighbour "yy".
zoxqm_u32 gFrom = 0;
bool setUpRouted() {
  bool ok = false;
  routerbench::in(instanceName(1).c_str(), [&](RouterInstance* instance) {
    gFrom = routerbench::neighbour(instance, "zz", false);
    neighborConnected(instance, gFrom, 1, 8, 4, 5);
    const zoxqm_u32 to = routerbench::neighbour(instance, "yy", false);
    neighborConnected(instance, to, 1, 8, 4, 5);
    routerbench::routeThrough(instance, "br", "yy", to, "0A000009/far");
    routerbench::routeThrough(instance, "br", "zz", gFrom, "src1");
    LinkStateDb& db = linkState(instance);
    auto it = db.lanIndex.find("far");
    ok = it != db.lanIndex.end() &&
         db.lanRoutes[static_cast<size_t>(it->second)].slot == static_cast<int>(to);
  });
  return ok;
}

void BM_RoutedInbox(benchmark::State& state) {
  zoxqmMsg m = payload();
  (void)zoxqmMsg_SetSendSubject(m, "_INBOX.7F000001.ROUTED.1.far._INBOX.1.ABC");
  (void)setEnvelopeString(m, "src", "src1");
  (void)setEnvelopeHop(m, 1);
  const std::vector<zoxqm_u8> bytes = envelopeBytes(m);
  zoxqmMsg_Destroy(m);
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, instanceName(1).c_str(), __FILE__, __LINE__)) {
    state.SkipWithError("instance");
    return;
  }
  gSent = 0;
  for (auto _ : state) {
    zoxqmMsg in = received(bytes);
    neighborData(instance, gFrom, in);
    zoxqmMsg_Destroy(in);
  }
  releaseInstance(__FILE__, __LINE__);
  if (gSent != static_cast<zoxqm_u64>(state.iterations()))
    state.SkipWithError("not one send per message");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutedInbox);

// ---- Path tables ---------------------------------------------------------------

void BM_PathTables(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, instanceName(5).c_str(), __FILE__, __LINE__)) {
    state.SkipWithError("instance");
    return;
  }
  BorderZone* zone = borderZoneOf(instance);
  std::shared_ptr<BorderPeer> peer = brNewPeer(zone, "i:/br:paths");
  size_t best = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      PathRec name;
      name.list = {"z" + std::to_string(i % 100), "y"};
      name.subject = "s." + std::to_string(i);
      name.guid = std::string(32, 'A');
      name.priority = 10;
      brReceivePath(true, kNamePath, peer, std::move(name), 0);
      PathRec guid;
      guid.list = {std::string(31, '0') + std::to_string(i % 100 % 10), std::to_string(i)};
      guid.list.front()[30] = static_cast<char>('0' + i % 100 / 10);
      guid.name = "zone" + std::to_string(i % 100);
      guid.priority = 10;
      brReceivePath(true, kGuidPath, peer, std::move(guid), 0);
    }
    brRestartPathWalk(4);
    while (brPathCheckStep(4)) {
    }
    brRestartPathWalk(2);
    while (brPathCheckStep(2)) {
    }
    best = 0;
    for (auto& e : borderState()->paths.guidOrder) best += e.second.empty() ? 0 : 1;
    for (auto& origin : peer->namePaths) best += origin.second.size();
    brForgetPeerPaths(peer.get());
  }
  releaseInstance(__FILE__, __LINE__);
  if (best < 100 + static_cast<size_t>(count)) state.SkipWithError("paths missing");
  state.SetItemsProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_PathTables)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- Border subscriptions -----------------------------------------------------

// One bsub or bcan of one subject from a peer, as brReceiveSubscriptions
// reads it.
zoxqmMsg subscription(const std::string& subject) {
  zoxqmMsg m = nullptr, zones = nullptr, subjects = nullptr;
  (void)zoxqmMsg_Create(&m);
  (void)zoxqmMsg_Create(&zones);
  (void)zoxqmMsg_Create(&subjects);
  (void)zoxqmMsg_AddStringEx(zones, nullptr, "far", 0);
  (void)zoxqmMsg_AddStringAsSubjectEx(subjects, nullptr, subject.c_str(), 0);
  (void)zoxqmMsg_AddMsgEx(m, "srcl", zones, 0);
  (void)zoxqmMsg_AddMsgEx(m, "subl", subjects, 0);
  zoxqmMsg_Destroy(zones);
  zoxqmMsg_Destroy(subjects);
  return m;
}

// A storm of `count` subjects subscribed by one peer, each node through
// the changed-subscriptions check, then all cancelled and checked again.
void BM_BorderSubscriptions(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, instanceName(6).c_str(), __FILE__, __LINE__)) {
    state.SkipWithError("instance");
    return;
  }
  BorderZone* zone = borderZoneOf(instance);
  std::shared_ptr<BorderPeer> peer = brNewPeer(zone, "i:/br:storm");
  std::vector<zoxqmMsg> subscribe, cancel;
  for (int i = 0; i < count; ++i) {
    subscribe.push_back(subscription("storm.s" + std::to_string(i)));
    cancel.push_back(subscription("storm.s" + std::to_string(i)));
  }
  size_t held = 0;
  for (auto _ : state) {
    for (zoxqmMsg m : subscribe) brReceiveSubscriptions(zone, peer, m, true);
    while (brSubCheckStep(1)) {
    }
    held = borderState()->subs.nodes.size();
    for (zoxqmMsg m : cancel) brReceiveSubscriptions(zone, peer, m, false);
    while (brSubCheckStep(1)) {
    }
  }
  for (zoxqmMsg m : subscribe) zoxqmMsg_Destroy(m);
  for (zoxqmMsg m : cancel) zoxqmMsg_Destroy(m);
  brForgetPeerSubscriptions(peer.get());
  releaseInstance(__FILE__, __LINE__);
  if (held < static_cast<size_t>(count) || !borderState()->subs.nodes.empty())
    state.SkipWithError("nodes not held or not freed");
  state.SetItemsProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_BorderSubscriptions)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- Data crossing --------------------------------------------------------------

zoxqm_u64 gCopies = 0;
std::string gCopySubject;
void countCopy(BorderZone*, RouterInstance*, zoxqmMsg message) {
  ++gCopies;
  const char* subject = nullptr;
  if (gCopies == 1 && zoxqmMsg_GetSendSubject(message, &subject) == ZOXQM_OK && subject != nullptr)
    gCopySubject = subject;
}

constexpr int kSubNodes = 100;
constexpr int kTargetBrs = 4;
constexpr int kOtherPaths = 49;

// Seven elements, each literal or "*", give 128 patterns that match the
// subject; the first `matching` of them are nodes. The rest of the 100
// nodes differ from them in the last element only, so that matching them
// fails as late, the walk over the nodes costs the same in every case and
// only the targets grow.
std::string matchingPattern(int i) {
  std::string p = "x";
  for (int e = 0; e < 7; ++e) p += (i >> e & 1) != 0 ? ".*" : ".e" + std::to_string(e);
  return p;
}
std::string missingPattern(int i) {
  std::string p = matchingPattern(i);
  return p.substr(0, p.rfind('.')) + ".z" + std::to_string(i);
}
const char* const kCrossing = "x.e0.e1.e2.e3.e4.e5.e6";

// One source zone's data toward another zone whose BRs listen in slots 2
// onwards: `targets` BRs of the target zone, subscription nodes of which
// the first `matching` match the subject of the message (node i asked for
// by target BR i modulo `targets`), and the target zone's name paths for
// the source (one of them matching, from the sending DR). Everything it
// sets up goes again when it ends.
class Crossing {
 public:
  Crossing(int targets, int matching) : targets_(targets) {
    RouterInstance* far = nullptr;
    routerbench::in(instanceName(15).c_str(), [&](RouterInstance* i) { far = i; });
    if (!rmanAcquireInstance(&from_, 0, instanceName(10).c_str(), __FILE__, __LINE__)) {
      from_ = nullptr;
      return;
    }
    BorderZone* source = borderZoneOf(from_);
    target_ = far != nullptr ? borderZoneOf(far) : nullptr;
    if (source == nullptr || target_ == nullptr || source == target_) return;
    source_ = source;
    // The data enters the border system here, in the name of the source
    // zone's DR.
    savedDr_ = source->dr;
    source->dr = source->self;
    savedSize_ = target_->patternSize;
    target_->patternSize = static_cast<zoxqm_u32>(targets + 1);
    for (int k = 0; k < targets; ++k) {
      brs_.push_back(brNewPeer(target_, "i:/br:t" + std::to_string(k)));
      brs_.back()->slot = static_cast<zoxqm_u32>(k + 2);
    }
    fromDr_.peer = source->dr;
    fromOther_.peer = brs_.front();
    auto& origin = target_->namePaths[source->name];
    for (int i = 0; i < kOtherPaths; ++i)
      origin["y.p" + std::to_string(i) + ".>"].push_back({nullptr, &fromOther_});
    origin["x.>"].push_back({nullptr, &fromDr_});
    BorderState* b = borderState();
    for (int i = 0; i < kSubNodes; ++i) {
      subjects_.push_back(i < matching ? matchingPattern(i) : missingPattern(i));
      auto node = std::make_unique<BorderSubNode>();
      node->subject = subjects_.back();
      node->received[source->name][brs_[static_cast<size_t>(i % targets)]] = 1;
      b->subs.nodes[subjects_.back()] = std::move(node);
    }
    zoxqmMsg m = payload();
    (void)zoxqmMsg_SetSendSubject(m, kCrossing);
    (void)setEnvelopeString(m, "src", "0A000001/lan");
    (void)setEnvelopeHop(m, 1);
    bytes_ = envelopeBytes(m);
    zoxqmMsg_Destroy(m);
    ready_ = true;
  }
  ~Crossing() {
    if (from_ == nullptr) return;
    if (ready_) {
      BorderState* b = borderState();
      for (const std::string& subject : subjects_) b->subs.nodes.erase(subject);
      target_->namePaths.erase(source_->name);
      for (auto& peer : brs_) target_->peersByName.erase(peer->name);
      target_->patternSize = savedSize_;
      source_->dr = savedDr_;
    }
    releaseInstance(__FILE__, __LINE__);
  }
  bool ready() const { return ready_; }
  // The message once through brData, made from its bytes as a link hands
  // it over.
  void cross() {
    zoxqmMsg in = received(bytes_);
    brData(from_, kCrossing, in);
    zoxqmMsg_Destroy(in);
  }
  // Routing domains a copy into the target zone goes to.
  zoxqm_u64 domains() const { return target_->instances.size(); }
  // The BD subject with the slots of the first `asked` targets set (slot 1
  // is the own BR's).
  std::string bdSubject(int asked) const {
    std::string bd = "_QMRD.BD.1.0";
    for (int k = 0; k < targets_; ++k) bd += k < asked ? ".1" : ".0";
    return bd;
  }

 private:
  int targets_;
  bool ready_ = false;
  RouterInstance* from_ = nullptr;
  BorderZone* source_ = nullptr;
  BorderZone* target_ = nullptr;
  std::shared_ptr<BorderPeer> savedDr_;
  zoxqm_u32 savedSize_ = 0;
  std::vector<std::shared_ptr<BorderPeer>> brs_;
  PathNode fromDr_, fromOther_;
  std::vector<std::string> subjects_;
  std::vector<zoxqm_u8> bytes_;
};

void BM_DataCrossing(benchmark::State& state) {
  const int matching = static_cast<int>(state.range(0));
  Crossing crossing(kTargetBrs, matching);
  if (!crossing.ready()) {
    state.SkipWithError("zones");
    return;
  }
  setBorderDataSend(countCopy);
  gCopies = 0;
  gCopySubject.clear();
  for (auto _ : state) crossing.cross();
  setBorderDataSend(nullptr);
  // All four targets are asked once there are four nodes or more.
  const std::string bd = crossing.bdSubject(matching);
  // The one copy is handed to each routing domain of the target zone.
  if (gCopies != static_cast<zoxqm_u64>(state.iterations()) * crossing.domains())
    state.SkipWithError("not one copy per message");
  else if (gCopySubject != bd)
    state.SkipWithError(("copy on " + gCopySubject + ", not " + bd).c_str());
  state.counters["targets"] = matching;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataCrossing)->Arg(1)->Arg(10)->Arg(100);

// ---- BD subject fan-out ---------------------------------------------------------

// The wire of the target zone's routing domains: every copy handed to one
// is written out as a link writes it (its envelope bytes).
struct Wire {
  bool separate = false;  // one send per BR instead of the one copy
  zoxqm_u64 copies = 0, bytes = 0;
  std::string subject;  // of the last copy written
  // The separate copies of the message in hand, made once for all the
  // zone's routing domains as the one copy is.
  zoxqm_u64 message = 0, copiesOf = 0;
  std::vector<zoxqmMsg> separateCopies;
  void dropCopies() {
    for (zoxqmMsg c : separateCopies) _zoxqmMsg_Release(c);
    separateCopies.clear();
  }
};
Wire gWire;

void write(zoxqmMsg message) {
  const void* bytes = nullptr;
  if (zoxqmMsg_GetAsEnvelopeBytes(message, &bytes) != ZOXQM_OK || bytes == nullptr) return;
  const auto* b = static_cast<const zoxqm_u8*>(bytes);
  gWire.bytes += (zoxqm_u32{b[0]} << 24) | (zoxqm_u32{b[1]} << 16) | (zoxqm_u32{b[2]} << 8) | b[3];
  ++gWire.copies;
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(message, &subject) == ZOXQM_OK && subject != nullptr)
    gWire.subject = subject;
}

// What a router without BD subjects would send instead of the one copy:
// a copy of it for each BR that wants it, on a subject that names that
// BR's slot alone.
void makeSeparateCopies(zoxqmMsg message) {
  gWire.dropCopies();
  gWire.copiesOf = gWire.message;
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(message, &subject) != ZOXQM_OK || subject == nullptr) return;
  const std::string bd = subject;
  const std::string head = "_QMRD.BD.1";
  std::vector<std::string> slots;
  for (size_t at = head.size(); at < bd.size(); at += 2) slots.push_back(bd.substr(at + 1, 1));
  for (size_t k = 0; k < slots.size(); ++k) {
    if (slots[k] != "1") continue;
    std::string one = head;
    for (size_t j = 0; j < slots.size(); ++j) one += j == k ? ".1" : ".0";
    // Copied as the border router copies data: envelope and all.
    zoxqmMsg copy = wireCopy(message);
    if (copy == nullptr) continue;
    (void)_zoxqmMsg_ConvertEnvelopeToData(copy);
    if (zoxqmMsg_SetSendSubject(copy, one.c_str()) == ZOXQM_OK)
      gWire.separateCopies.push_back(copy);
    else
      _zoxqmMsg_Release(copy);
  }
}

void writeCopy(BorderZone*, RouterInstance*, zoxqmMsg message) {
  if (!gWire.separate) {
    write(message);
    return;
  }
  if (gWire.copiesOf != gWire.message) makeSeparateCopies(message);
  for (zoxqmMsg copy : gWire.separateCopies) write(copy);
}

// One message wanted by three BRs of a zone: the one copy on the zone's BD
// subject with their three slots set (0), against three separate sends, a
// copy for each BR (1). Both take the message through brData once; the
// figure is the border router's time a message and what goes on the wire
// of each routing domain of the zone.
void BM_BdFanOut(benchmark::State& state) {
  constexpr int kWanting = 3;
  gWire = Wire{};
  gWire.separate = state.range(0) != 0;
  Crossing crossing(kWanting, kWanting);
  if (!crossing.ready()) {
    state.SkipWithError("zones");
    return;
  }
  setBorderDataSend(writeCopy);
  for (auto _ : state) {
    ++gWire.message;
    crossing.cross();
  }
  setBorderDataSend(nullptr);
  gWire.dropCopies();
  const auto sends = static_cast<zoxqm_u64>(state.iterations()) * crossing.domains();
  const zoxqm_u64 each = gWire.separate ? kWanting : 1;
  if (gWire.copies != sends * each) {
    state.SkipWithError(("copies on the wire: " + std::to_string(gWire.copies) + ", not " +
                         std::to_string(sends * each))
                            .c_str());
    return;
  }
  if (!gWire.separate && gWire.subject != crossing.bdSubject(kWanting)) {
    state.SkipWithError(("copy on " + gWire.subject).c_str());
    return;
  }
  state.SetLabel(gWire.separate ? "three separate sends" : "one copy on the BD subject");
  state.counters["copies_per_domain"] =
      static_cast<double>(gWire.copies) / static_cast<double>(sends);
  state.counters["wire_bytes_per_domain"] =
      static_cast<double>(gWire.bytes) / static_cast<double>(sends);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BdFanOut)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  if (!routerbench::openRouterLibrary()) return 1;
  setDataSend(countSend);
  setBorderSend(countBorderSend);
  if (!setUpBorder()) {
    fprintf(stderr, "border_bench: the zones were not joined (%llu zones)\n",
            static_cast<unsigned long long>(gZones));
    return 1;
  }
  if (!setUpRouted()) {
    fprintf(stderr, "border_bench: no route to far\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setBorderSend(nullptr);
  routerbench::closeRouterLibrary();
  return 0;
}
