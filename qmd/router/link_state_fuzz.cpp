// Sequences of "links" and "psrc" messages fed into a router instance with
// one neighbour ("peer") and one local network, in virtual router time.
//
// Input: a sequence of steps, each a tag byte:
//   0  advance router time by the next byte, in seconds, firing timers
//   1  advance it by the next byte times 300 s (refresh and age-out)
//   2  the neighbour goes down, or comes up again
//   3  a "links" message built from the next bytes: a stype byte and a
//      count byte, then per link five bytes (start, end, seqno, age, cost),
//      each picking from small tables of edge values
//   4  a "psrc" message: a stype byte, a count byte, then per source four
//      bytes (name, seqno, age, exports bitmap)
//   else a frame: a big-endian u16 length and that many bytes of a
//   message's wire form, dispatched by its rtype (odd tags: from the local
//   network, even ones: from the neighbour).
// Each input makes the instance, runs, removes it and lets every timer
// complete: nothing may leak or grow from run to run.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/process/options.h"
#include "qmd/router/link_state.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_fuzz_input.hpp"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_virtual_time.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

const char* const kNames[] = {
    "ra", "peer", "rc", "rd", "0A000001/west", "0B000002/east", "0A000001/east", "", "x/", "/y"};
const zoxqm_u32 kSeqnos[] = {0, 1, 2, 3, 7, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
const zoxqm_u32 kAges[] = {0, 1, 899, 900, 901, 1800, 3599, 3600, 0xFFFFFFFFu};
const zoxqm_u32 kCosts[] = {0, 1, 2, 5, 999, 1000, 1001, 0xFFFFFFFFu};
const char* const kSubjects[] = {"a.b", "a.>", "c.*.d", "_INBOX.x", "e"};

void noSend(RouterInstance*, zoxqm_u32, zoxqmMsg) {}

zoxqmMsg buildLinks(Reader& in) {
  zoxqmMsg m = newProtocolMessage("links");
  if (m == nullptr) return nullptr;
  (void)zoxqmMsg_AddU8Ex(m, "stype", static_cast<zoxqm_u8>(in.next() % 6), 0);
  const int count = in.next();
  for (int i = 0; i < count && in.more(); ++i) {
    zoxqmMsg sub = nullptr;
    if (zoxqmMsg_Create(&sub) != ZOXQM_OK) break;
    (void)zoxqmMsg_AddStringEx(sub, "start", pick(kNames, in.next()), 0);
    (void)zoxqmMsg_AddStringEx(sub, "end", pick(kNames, in.next()), 0);
    (void)zoxqmMsg_AddU32Ex(sub, "seqno", pick(kSeqnos, in.next()), 0);
    (void)zoxqmMsg_AddU32Ex(sub, "age", pick(kAges, in.next()), 0);
    (void)zoxqmMsg_AddU32Ex(sub, "cost", pick(kCosts, in.next()), 0);
    (void)zoxqmMsg_AddMsgEx(m, "link", sub, 0);
    zoxqmMsg_Destroy(sub);
  }
  return m;
}

zoxqmMsg buildSources(Reader& in) {
  zoxqmMsg m = newProtocolMessage("psrc");
  if (m == nullptr) return nullptr;
  (void)zoxqmMsg_AddU8Ex(m, "stype", static_cast<zoxqm_u8>(in.next() % 6), 0);
  const int count = in.next();
  for (int i = 0; i < count && in.more(); ++i) {
    zoxqmMsg sub = nullptr;
    if (zoxqmMsg_Create(&sub) != ZOXQM_OK) break;
    (void)zoxqmMsg_AddStringEx(sub, "name", pick(kNames, in.next()), 0);
    (void)zoxqmMsg_AddU32Ex(sub, "seqno", pick(kSeqnos, in.next()), 0);
    (void)zoxqmMsg_AddU32Ex(sub, "age", pick(kAges, in.next()), 0);
    const uint8_t bits = in.next();
    for (size_t k = 0; k < sizeof kSubjects / sizeof kSubjects[0]; ++k)
      if ((bits >> k & 1) != 0) (void)zoxqmMsg_AddStringAsSubjectEx(sub, "esubj", kSubjects[k], 0);
    (void)zoxqmMsg_AddMsgEx(m, "src", sub, 0);
    zoxqmMsg_Destroy(sub);
  }
  return m;
}

void advance(double seconds) {
  const double until = VirtualTime::now + seconds;
  while (VirtualTime::fireOne(until)) {
  }
  VirtualTime::now = until;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  static const RouterTimerOps ops = {VirtualTime::create, VirtualTime::destroy, VirtualTime::reset};
  setRouterTimerOps(&ops);
  setRouterClock(VirtualTime::clock);
  setLinkStateSend(noSend);
  gDaemonOptions.idle = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  VirtualTime::now = 1.8e9;
  VirtualTime::timers.clear();
  if (rmanInit() != ZOXQM_OK) return 0;
  if (addRouter("ra", 0, nullptr, 0) != ZOXQM_OK) {
    rmanShutdown();
    rmanFree();
    return 0;
  }
  zoxqm_u32 peer = 0, lan = 0;
  RouterInstance* instance = nullptr;
  if (rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) {
    peer = allocateSlot(instance, false);
    nameNeighborSlot(instance, peer, "peer");
    instance->slots[peer].configured = true;
    instance->slots[peer].state = kSlotDefined;
    neighborConnected(instance, peer, 1, 8, 4, 5);
    lan = allocateSlot(instance, true);
    instance->slots[lan].name = "0A000001/west";
    instance->slots[lan].lanName = "west";
    instance->ownNames.push_back("0A000001/west");
    (void)setOwnLink(instance, 0, nodeIndex(instance, "0A000001/west"), 1, static_cast<int>(lan));
    releaseInstance(__FILE__, __LINE__);
  }
  Reader in{data, size};
  while (in.more()) {
    const uint8_t tag = in.next();
    zoxqmMsg m = nullptr;
    zoxqm_u32 slot = peer;
    switch (tag) {
      case 0:
        advance(in.next());
        continue;
      case 1:
        advance(300.0 * in.next());
        continue;
      case 2:
        instance = nullptr;
        if (rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) {
          if (instance->slots[peer].state == kSlotConnected)
            neighborDown(instance, peer, kReasonClosed);
          else
            neighborConnected(instance, peer, 1, 8, 4, 5);
          releaseInstance(__FILE__, __LINE__);
        }
        continue;
      case 3:
        m = buildLinks(in);
        break;
      case 4:
        m = buildSources(in);
        break;
      default:
        m = in.wireMessage();
        if ((tag & 1) != 0) slot = lan;
        break;
    }
    if (m == nullptr) continue;
    const char* rtype = nullptr;
    instance = nullptr;
    if (zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0) == ZOXQM_OK && rtype != nullptr &&
        rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) {
      if (linkStateTarget(instance, slot)) routerDispatch(instance, slot, rtype, m);
      releaseInstance(__FILE__, __LINE__);
    }
    zoxqmMsg_Destroy(m);
  }
  (void)removeRouter("ra");
  VirtualTime::timers.clear();
  rmanShutdown();
  rmanFree();
  return 0;
}
