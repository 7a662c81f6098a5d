// Sequences of what the routers and daemons of a local network can send a
// router instance (hellos, topic lists, source requests, advisories), fed
// into an instance with one local network, in virtual router time.
//
// Input: a sequence of steps, each a tag byte:
//   0  advance router time by the next byte, in seconds, firing timers
//   1  advance it by the next byte times 10 s (lost and restarted peers)
//   2  a hello from the next bytes: peer, name, variant, priority,
//      incarnation and age, each picking from small tables of edge values
//   3  a "tlst": peer, stype, exports bitmap, imports bitmap, weight,
//      variant (a field of the wrong type, no lname, an unknown sender)
//   4  an "sreq" naming the next byte's node
//   5  an advisory: kind and host
//   else a frame: a big-endian u16 length and that many bytes of a
//   message's wire form, dispatched by its rtype.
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
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_fuzz_input.hpp"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_virtual_time.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

// Peers' daemon addresses; the first is this router's own.
const char* const kAddresses[] = {"10.0.0.1",  "10.0.0.2",      "10.0.0.3",
                                  "127.0.0.9", "9.255.255.255", "10.0.0.200"};
const char* const kNames[] = {"ra", "rb", "rc", "rd", "", "a-very-long-router-name.x"};
const zoxqm_u32 kPriorities[] = {0, 1, 10, 11, 0xFFFFFFFFu};
const zoxqm_u32 kIncarnations[] = {0, 1, 2, 0xFFFFFFFFu};
const zoxqm_f64 kUps[] = {0, 1, 1e6, -1, 1e300};
const char* const kSubjects[] = {"a.b", "a.>", "a.*", "c.*.d", "_INBOX.x", "e"};
const zoxqm_u32 kWeights[] = {0, 1, 10, 0xFFFFFFFFu};
const char* const kAdvisories[] = {
    "_QM.INFO.SYSTEM.HOST.STOP.0A000002", "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST",
    "_QM.INFO.SYSTEM.DAEMON.RESTARTED",   "_QM.INFO.SYSTEM.CLIENT.CONNECT.x.y",
    "_QM.INFO.SYSTEM.LISTEN.START.a.b",   "_QM.INFO.SYSTEM.HOST"};

std::string nodeOf(const char* address, const char* lan = "west") {
  return localNodeName(inet_addr(address), lan);
}

zoxqmMsg buildHello(Reader& in) {
  const char* address = pick(kAddresses, in.next());
  const char* name = pick(kNames, in.next());
  const uint8_t variant = in.next();
  const zoxqm_u32 prio = pick(kPriorities, in.next());
  const zoxqm_u32 inst = pick(kIncarnations, in.next());
  const zoxqm_f64 up = pick(kUps, in.next());
  zoxqmMsg m = newProtocolMessage("hello");
  if (m == nullptr) return nullptr;
  std::string lname = nodeOf(address);
  switch (variant % 6) {
    case 1:
      lname = nodeOf(address, "east");  // another local network's name
      break;
    case 2:
      lname = nodeOf("10.0.0.3");  // not its sid
      break;
    case 3:
      lname = std::string(300, 'x');
      break;
    default:
      break;
  }
  (void)zoxqmMsg_AddStringEx(m, "name", name, 0);
  (void)zoxqmMsg_AddU32Ex(m, "inst", inst, 0);
  (void)zoxqmMsg_AddF64Ex(m, "up", up, 0);
  if ((variant & 0x08) == 0) (void)zoxqmMsg_AddU32Ex(m, "prio", prio, 0);
  if ((variant & 0x10) != 0) (void)zoxqmMsg_AddStringEx(m, "dr", lname.c_str(), 0);
  if (variant % 6 != 4) (void)zoxqmMsg_AddStringEx(m, "lname", lname.c_str(), 0);
  if (variant % 6 != 5) (void)zoxqmMsg_AddIPAddr32Ex(m, "sid", inet_addr(address), 0);
  if ((variant & 0x20) != 0) {
    const zoxqm_u32 own = inet_addr(kAddresses[0]);
    (void)zoxqmMsg_AddU32ArrayEx(m, (variant & 0x40) != 0 ? "bi" : "wi", &own, 1, 0);
  }
  return m;
}

zoxqmMsg buildTopics(Reader& in) {
  const char* address = pick(kAddresses, in.next());
  const uint8_t stype = in.next() % 4;
  const uint8_t exports = in.next();
  const uint8_t imports = in.next();
  const zoxqm_u32 weight = pick(kWeights, in.next());
  const uint8_t variant = in.next() % 4;
  zoxqmMsg m = newProtocolMessage("tlst");
  if (m == nullptr) return nullptr;
  if (variant != 1) (void)zoxqmMsg_AddStringEx(m, "lname", nodeOf(address).c_str(), 0);
  (void)zoxqmMsg_AddU8Ex(m, "stype", stype, 0);
  for (size_t k = 0; k < sizeof kSubjects / sizeof kSubjects[0]; ++k) {
    if ((exports >> k & 1) != 0) (void)zoxqmMsg_AddStringAsSubjectEx(m, "esubj", kSubjects[k], 0);
    if ((imports >> k & 1) != 0) {
      (void)zoxqmMsg_AddStringAsSubjectEx(m, "isubj", kSubjects[k], 0);
      if ((imports & 0x80) == 0) (void)zoxqmMsg_AddU32Ex(m, "iw8", weight, 0);
    }
  }
  if (variant == 2) (void)zoxqmMsg_AddStringEx(m, "esubj", "not.a.subject.field", 0);
  if (variant == 3) (void)zoxqmMsg_AddStringEx(m, "iw8", "ten", 0);
  return m;
}

void advance(double seconds) { advanceVirtualTime(seconds); }

void withInstance(void (*f)(RouterInstance*, zoxqm_u32, zoxqmMsg), zoxqm_u32 slot, zoxqmMsg m) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) return;
  f(instance, slot, m);
  releaseInstance(__FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  gDaemonOptions.idle = false;
  gDaemon.hostAddress = inet_addr(kAddresses[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  installVirtualTime(1.8e9);
  if (rmanInit() != ZOXQM_OK) return 0;
  if (addRouter("ra", 0, nullptr, 0) != ZOXQM_OK) {
    rmanShutdown();
    rmanFree();
    return 0;
  }
  // The local network "west" as addLocalNetwork makes it, without the
  // daemon's transports: what it sends goes nowhere.
  zoxqm_u32 lan = 0;
  RouterInstance* instance = nullptr;
  if (rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) {
    lan = allocateSlot(instance, true);
    PeerSlot& s = instance->slots[lan];
    s.name = nodeOf(kAddresses[0]);
    s.service = "7500";
    s.state = kSlotConnected;
    s.incarnation = 1.8e9 + 1;
    nameLocalSlot(instance, lan, "west");
    instance->ownNames.push_back(s.name);
    startLocalNetwork(instance, lan);
    releaseInstance(__FILE__, __LINE__);
  }
  Reader in{data, size};
  while (in.more()) {
    const uint8_t tag = in.next();
    zoxqmMsg m = nullptr;
    switch (tag) {
      case 0:
        advance(in.next());
        continue;
      case 1:
        advance(10.0 * in.next());
        continue;
      case 2:
        m = buildHello(in);
        break;
      case 3:
        m = buildTopics(in);
        break;
      case 4:
        m = newProtocolMessage("sreq");
        if (m != nullptr)
          (void)zoxqmMsg_AddStringEx(m, "name", nodeOf(pick(kAddresses, in.next())).c_str(), 0);
        break;
      case 5: {
        const char* subject = pick(kAdvisories, in.next());
        const uint8_t host = in.next();
        if (zoxqmMsg_Create(&m) != ZOXQM_OK) continue;
        if ((host & 0x80) != 0)
          (void)zoxqmMsg_AddStringEx(m, "host", pick(kAddresses, host), 0);
        else
          (void)zoxqmMsg_AddIPAddr32Ex(m, "hostaddr", inet_addr(pick(kAddresses, host)), 0);
        (void)zoxqmMsg_AddStringEx(m, "tport", "x.y", 0);
        struct Advisory {
          static void run(RouterInstance* i, zoxqm_u32 slot, zoxqmMsg a) {
            const char* subject = nullptr;
            if (zoxqmMsg_GetStringEx(a, "_subject", &subject, 0) == ZOXQM_OK && subject != nullptr)
              advisoryFromLocalNetwork(i, slot, subject, a);
          }
        };
        (void)zoxqmMsg_AddStringEx(m, "_subject", subject, 0);
        withInstance(Advisory::run, lan, m);
        zoxqmMsg_Destroy(m);
        continue;
      }
      default:
        m = in.wireMessage();
        break;
    }
    if (m == nullptr) continue;
    withInstance(receiveFromLocalNetwork, lan, m);
    zoxqmMsg_Destroy(m);
  }
  (void)removeRouter("ra");
  rmanShutdown();
  uninstallVirtualTime();
  rmanFree();
  return 0;
}
