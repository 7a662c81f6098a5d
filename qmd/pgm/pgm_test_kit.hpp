// Tests, benchmarks and fuzzing: the PGM engine in virtual time against a
// daemon core of its own.
//
// PgmVirtualTime installs seams whose clock moves only in advance(), whose
// timers fire there in due order, and whose sends are recorded. PgmTestCore
// installs the core calls the engine uses, for networks that are plain
// records of the test (a DaemonNetwork pointer is only a key here), and
// records error reports, statistics and the messages handed to listen
// networks. PgmSourceFixture puts both together
// with one send network and makes daemon messages of a given wire size.
// One of each at a time.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/pgm/pgm_dispatch.h"
#include "qmd/pgm/pgm_module.h"
#include "qmd/pgm/pgm_packet.h"
#include "qmd/pgm/pgm_receiver.h"
#include "qmd/pgm/pgm_seams.h"
#include "qmd/pgm/pgm_session.h"
#include "qmd/pgm/pgm_source.h"
#include "zoxqm/msg.h"

// Tests check the kit's own steps with GoogleTest; the fuzz target, which
// has none, defines this before including.
#ifndef PGM_KIT_EXPECT
#include <gtest/gtest.h>
#define PGM_KIT_EXPECT(condition) EXPECT_TRUE(condition)
#endif

// A packet the engine put on the wire.
struct PgmSent {
  zoxqm_ipaddr32 interfaceAddress;
  zoxqm_ipaddr32 destination;
  bool routerAlert;
  zoxqm_f64 time;
  std::string bytes;

  const zoxqm_u8* data() const { return reinterpret_cast<const zoxqm_u8*>(bytes.data()); }
  zoxqm_u8 type() const { return data()[4]; }
  zoxqm_u32 sequence() const { return pgmGet32(data() + 16); }  // data, NAK, NCF; SPM's own
  zoxqm_u32 trail() const { return pgmGet32(data() + 20); }     // data, SPM
  zoxqm_u32 lead() const { return pgmGet32(data() + 24); }      // SPM
  zoxqm_u16 tsdu() const { return pgmGet16(data() + 14); }
  std::string tsi() const { return bytes.substr(8, 6) + bytes.substr(0, 2); }
  // The payload of a data packet.
  std::string payload() const { return bytes.substr(bytes.size() - tsdu()); }
  PgmParsedOptions options() const {
    PgmParsedOptions o;
    o.headerLength = kPgmDataHeader;
    if ((data()[5] & kPgmOptPresent) != 0)
      (void)pgmParseOptions(data(), static_cast<zoxqm_u32>(bytes.size()), kPgmDataHeader, &o,
                            nullptr);
    return o;
  }
  std::vector<zoxqm_u32> nakNumbers() const {
    PgmNakList list;
    std::vector<zoxqm_u32> out;
    if (pgmReadNakList(data(), static_cast<zoxqm_u32>(bytes.size()), &list))
      out.assign(list.numbers, list.numbers + list.count);
    return out;
  }
};

class PgmVirtualTime {
 public:
  explicit PgmVirtualTime(zoxqm_u32 seed = 1) : random_(seed) {
    current() = this;
    PgmSeams seams{};
    seams.now = [] { return current()->now(); };
    seams.wallClock = [] {
      PgmVirtualTime* vt = current();
      std::lock_guard<std::mutex> hold(vt->lock_);
      return vt->wall_;
    };
    seams.sendPacket = [](zoxqm_ipaddr32 iface, zoxqm_ipaddr32 destination, const zoxqm_u8* packet,
                          zoxqm_u32 length, bool routerAlert) {
      PgmVirtualTime* vt = current();
      std::lock_guard<std::mutex> hold(vt->lock_);
      vt->sent_.push_back({iface, destination, routerAlert, vt->clock_,
                           std::string(reinterpret_cast<const char*>(packet), length)});
    };
    seams.startTimer = [](zoxqm_f64 interval, PgmTimerFire fire, PgmTimerDone done,
                          void* closure) -> PgmTimerHandle {
      PgmVirtualTime* vt = current();
      std::lock_guard<std::mutex> hold(vt->lock_);
      const zoxqm_f64 step = std::max(interval, 1e-6);
      auto* t = new Timer{vt->clock_ + step, step, fire, done, closure, vt->nextId_++};
      vt->timers_[t->id] = t;
      vt->due_.insert({t->due, t->id});
      return t;
    };
    seams.stopTimer = [](PgmTimerHandle handle) {
      PgmVirtualTime* vt = current();
      auto* t = static_cast<Timer*>(handle);
      {
        std::lock_guard<std::mutex> hold(vt->lock_);
        t->stopped = true;
        vt->timers_.erase(t->id);
        vt->due_.erase({t->due, t->id});
        if (t->firing) return;  // done follows the running fire
      }
      if (t->done != nullptr) t->done(t->closure);
      delete t;
    };
    seams.random = [] {
      PgmVirtualTime* vt = current();
      std::lock_guard<std::mutex> hold(vt->lock_);
      return static_cast<zoxqm_u32>(vt->random_());
    };
    pgmInstallSeams(&seams);
  }
  ~PgmVirtualTime() {
    pgmInstallSeams(nullptr);
    for (auto& [id, t] : timers_) delete t;
    current() = nullptr;
  }
  PgmVirtualTime(const PgmVirtualTime&) = delete;
  PgmVirtualTime& operator=(const PgmVirtualTime&) = delete;

  static PgmVirtualTime*& current() {
    static PgmVirtualTime* c = nullptr;
    return c;
  }

  zoxqm_f64 now() {
    std::lock_guard<std::mutex> hold(lock_);
    return clock_;
  }
  void setWallClock(zoxqm_f64 seconds) {
    std::lock_guard<std::mutex> hold(lock_);
    wall_ = seconds;
  }

  // Moves the clock by `seconds`, firing every timer due on the way in
  // order of its due time.
  void advance(zoxqm_f64 seconds) {
    std::unique_lock<std::mutex> hold(lock_);
    const zoxqm_f64 target = clock_ + seconds;
    // Timers ordered by (due, id): the earliest first, ties in start order.
    while (!due_.empty() && due_.begin()->first <= target + 1e-9) {
      Timer* next = timers_[due_.begin()->second];
      due_.erase(due_.begin());
      clock_ = std::max(clock_, next->due);
      next->due += next->interval;
      due_.insert({next->due, next->id});
      next->firing = true;
      hold.unlock();
      next->fire(next->closure);
      hold.lock();
      next->firing = false;
      if (next->stopped) {
        hold.unlock();
        if (next->done != nullptr) next->done(next->closure);
        delete next;
        hold.lock();
      }
    }
    clock_ = std::max(clock_, target);
  }

  size_t timerCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return timers_.size();
  }

  std::vector<PgmSent> takeSent() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<PgmSent> out;
    out.swap(sent_);
    return out;
  }

 private:
  struct Timer {
    zoxqm_f64 due;
    zoxqm_f64 interval;
    PgmTimerFire fire;
    PgmTimerDone done;
    void* closure;
    zoxqm_u64 id;
    bool stopped = false;
    bool firing = false;
  };
  std::mutex lock_;
  zoxqm_f64 clock_ = 1000.0;
  zoxqm_f64 wall_ = 1.7e9;
  zoxqm_u64 nextId_ = 1;
  std::map<zoxqm_u64, Timer*> timers_;
  std::set<std::pair<zoxqm_f64, zoxqm_u64>> due_;
  std::vector<PgmSent> sent_;
  std::mt19937 random_;
};

class PgmTestCore {
 public:
  struct Report {
    zoxqm_u32 index;
    zoxqm_ipaddr32 host;
    zoxqm_u32 count;
  };

  explicit PgmTestCore(zoxqm_f64 seconds = 60, zoxqm_u64 debugMask = 0) : reliability(seconds) {
    current() = this;
    McastCore core{};
    core.settings.reliability = seconds;
    core.settings.debugMask = debugMask;
    core.describeNetwork = [](const DaemonNetwork* n, McastNetworkInfo* info) {
      PgmTestCore* c = current();
      std::lock_guard<std::mutex> hold(c->lock);
      auto it = c->networks.find(n);
      *info = it != c->networks.end() ? it->second : McastNetworkInfo{};
    };
    core.networkReliability = [](DaemonNetwork*) { return current()->reliability; };
    core.retainNetwork = [](DaemonNetwork*) {
      std::lock_guard<std::mutex> hold(current()->lock);
      ++current()->networkRefs;
    };
    core.releaseNetwork = [](DaemonNetwork*) {
      std::lock_guard<std::mutex> hold(current()->lock);
      --current()->networkRefs;
    };
    core.reportNgdpError = [](DaemonNetwork*, zoxqm_u32 index, zoxqm_ipaddr32 host, zoxqm_ipport16,
                              zoxqm_u32 count) {
      std::lock_guard<std::mutex> hold(current()->lock);
      current()->reports.push_back({index, host, count});
    };
    core.countServiceStatistic = [](zoxqm_ipport16, zoxqm_ipaddr32, int index, zoxqm_u64 amount) {
      std::lock_guard<std::mutex> hold(current()->lock);
      current()->statistics[index] += amount;
    };
    core.isManagedService = [](zoxqm_ipport16) { return current()->managed; };
    core.retainListenNetwork = [](zoxqm_ipport16 port) -> DaemonNetwork* {
      PgmTestCore* c = current();
      std::lock_guard<std::mutex> hold(c->lock);
      auto it = c->listens.find(port);
      if (it == c->listens.end()) return nullptr;
      ++c->networkRefs;
      return it->second;
    };
    core.enqueueInbound = [](DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                             zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                             zoxqm_u32 offset, bool, bool, zoxqm_ipport16) {
      PgmTestCore* c = current();
      Delivered d{network, port, source, destination,
                  std::string(reinterpret_cast<const char*>(buffer->data) + offset, length)};
      _zoxqmBuffer_Release(buffer);
      if (c->onDeliver) {
        c->onDeliver(d);
        return;
      }
      std::lock_guard<std::mutex> hold(c->lock);
      c->delivered.push_back(std::move(d));
    };
    core.reserveAccumulator = [](zoxqm_u32 length, int slot, _zoxqmBuffer* buffer,
                                 zoxqm_u32* offset) {
      PgmTestCore* c = current();
      {
        std::lock_guard<std::mutex> hold(c->lock);
        c->accumulatorSlots.push_back(slot);
        if (c->failAccumulator) return ZOXQM_NO_MEMORY;
      }
      // A share of a larger buffer, as the core's accumulators hand out.
      *buffer = _zoxqmBuffer_Create(length + 16);
      *offset = 16;
      return *buffer != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
    };
    core.inboundHasRoom = [] { return !current()->inboundFull.load(); };
    core.awaitInboundRoom = [](void (*wake)()) {
      current()->roomWake.store(wake);
      return !current()->inboundFull.load();
    };
    core.clientsBehind = [](DaemonNetwork*) {
      ++current()->clientsAsked;
      return current()->clientsBehind.load();
    };
    core.clientsTaken = [] { return current()->clientsTaken.load(); };
    installMcastCore(&core);
    PGM_KIT_EXPECT(pgmPoolCreate() == ZOXQM_OK);
  }
  ~PgmTestCore() {
    pgmPoolDestroy();
    installMcastCore(nullptr);
    current() = nullptr;
  }
  PgmTestCore(const PgmTestCore&) = delete;
  PgmTestCore& operator=(const PgmTestCore&) = delete;

  static PgmTestCore*& current() {
    static PgmTestCore* c = nullptr;
    return c;
  }

  // A send network of the test: `id` is any distinct number.
  DaemonNetwork* addSendNetwork(uintptr_t id, zoxqm_ipport16 port, zoxqm_ipaddr32 iface,
                                zoxqm_ipaddr32 group, bool perAddress = false) {
    auto* n = reinterpret_cast<DaemonNetwork*>(id);
    McastNetworkInfo info;
    info.perAddress = perAddress;
    info.port = port;
    info.interfaceAddress = iface;
    info.groupCount = 1;
    info.groups[0] = group;
    std::lock_guard<std::mutex> hold(lock);
    networks[n] = info;
    return n;
  }

  // A listen network of the test on `port`, found by the receiver.
  DaemonNetwork* addListenNetwork(uintptr_t id, zoxqm_ipport16 port, zoxqm_ipaddr32 iface,
                                  zoxqm_ipaddr32 group, bool perAddress = false) {
    DaemonNetwork* n = addSendNetwork(id, port, iface, group, perAddress);
    std::lock_guard<std::mutex> hold(lock);
    listens[port] = n;
    return n;
  }

  // A message handed to a listen network's inbound queue.
  struct Delivered {
    DaemonNetwork* network;
    zoxqm_ipport16 port;
    zoxqm_ipaddr32 source;
    zoxqm_ipaddr32 destination;
    std::string bytes;
  };

  std::mutex lock;
  std::map<const DaemonNetwork*, McastNetworkInfo> networks;
  std::map<zoxqm_ipport16, DaemonNetwork*> listens;
  std::vector<Delivered> delivered;
  // When set, takes each delivery in place of `delivered` (no lock held).
  std::function<void(const Delivered&)> onDeliver;
  std::vector<int> accumulatorSlots;
  bool failAccumulator = false;
  // The inbound queue short of room.
  std::atomic<bool> inboundFull{false};
  // The wake-up armed by a receiver waiting for room, NULL when none.
  std::atomic<void (*)()> roomWake{nullptr};
  // Room again: the queue takes messages and the armed wake-up runs, as
  // the inbound thread does. False when none was armed.
  bool makeRoom() {
    inboundFull = false;
    void (*wake)() = roomWake.exchange(nullptr);
    if (wake == nullptr) return false;
    wake();
    return true;
  }
  // What clientsBehind says: a local client near its stream's limit; and
  // how often it was asked. What clientsTaken says: the bytes the clients
  // took from their streams.
  std::atomic<bool> clientsBehind{false};
  std::atomic<int> clientsAsked{0};
  std::atomic<zoxqm_u64> clientsTaken{0};
  std::vector<Report> reports;
  std::map<int, zoxqm_u64> statistics;
  int networkRefs = 0;
  zoxqm_f64 reliability;
  bool managed = false;
};

struct PgmSourceFixture {
  static inline const zoxqm_ipaddr32 kInterface = inet_addr("192.0.2.1");
  static inline const zoxqm_ipaddr32 kGroup = inet_addr("239.192.0.1");
  static inline const zoxqm_ipport16 kPort = htons(7550);

  explicit PgmSourceFixture(zoxqm_f64 reliability = 60, zoxqm_u64 debugMask = 0,
                            zoxqm_ipaddr32 iface = kInterface)
      : core(reliability, debugMask), interfaceAddress(iface) {
    network = core.addSendNetwork(0x1000, kPort, iface, kGroup);
  }
  ~PgmSourceFixture() {
    pgmNetworkStop(network, true);
    for (zoxqmMsg m : messages) _zoxqmMsg_Release(m);
  }

  void start() { PGM_KIT_EXPECT(pgmModule().openSendNetwork(network) == ZOXQM_OK); }

  // A daemon message whose wire form is exactly `size` bytes (at least
  // 64), kept until the fixture goes.
  zoxqmMsg message(zoxqm_u32 size, zoxqm_u32 number = 0) {
    zoxqmMsg m = nullptr;
    PGM_KIT_EXPECT(zoxqmMsg_Create(&m) == ZOXQM_OK);
    PGM_KIT_EXPECT(zoxqmMsg_AddU32Ex(m, "n", number, 0) == ZOXQM_OK);
    _zoxqmMsg_Buffer(m);
    const zoxqm_u32 base = m->mem_used;
    if (size > base + 32) {
      std::string fill(size - base - 32, static_cast<char>('a' + number % 26));
      PGM_KIT_EXPECT(zoxqmMsg_AddOpaqueEx(m, "f", fill.data(), static_cast<zoxqm_u32>(fill.size()),
                                          0) == ZOXQM_OK);
      // The field's length may change its own overhead: fit twice.
      for (int round = 0; round < 2; ++round) {
        _zoxqmMsg_Buffer(m);
        fill.resize(fill.size() + size - m->mem_used, fill[0]);
        PGM_KIT_EXPECT(zoxqmMsg_UpdateOpaqueEx(m, "f", fill.data(),
                                               static_cast<zoxqm_u32>(fill.size()), 0) == ZOXQM_OK);
      }
    }
    _zoxqmMsg_Buffer(m);
    PGM_KIT_EXPECT(m->mem_used == size);
    m->port = kPort;
    m->source = interfaceAddress;
    m->destination = kGroup;
    messages.push_back(m);
    return m;
  }
  static std::string wireOf(zoxqmMsg m) {
    const _zoxqmBuffer b = _zoxqmMsg_Buffer(m);
    return std::string(reinterpret_cast<const char*>(b->data) + m->wire_off, m->mem_used);
  }

  zoxqm_status publish(const std::vector<zoxqmMsg>& batch) {
    _zoxqmDpa dpa = _zoxqmDpa_Create(static_cast<zoxqm_u32>(batch.size() + 1));
    for (zoxqmMsg m : batch) PGM_KIT_EXPECT(_zoxqmDpa_Add(dpa, m));
    const zoxqm_status s = pgmModule().ngdpSendBroadcast(network, dpa);
    _zoxqmDpa_Destroy(dpa);
    return s;
  }
  // Messages of the given sizes, published as one batch.
  zoxqm_status publishSizes(const std::vector<zoxqm_u32>& sizes) {
    std::vector<zoxqmMsg> batch;
    for (zoxqm_u32 size : sizes)
      batch.push_back(message(size, static_cast<zoxqm_u32>(batch.size())));
    return publish(batch);
  }

  // A NAK from a receiver for `numbers`, as it arrives: the TSI of the
  // current source, our interface as source NLA and the group, sealed.
  std::string nak(const std::vector<zoxqm_u32>& numbers, zoxqm_ipaddr32 sourceNla = 0,
                  zoxqm_ipaddr32 groupNla = 0) {
    PgmSession* s = pgmSessionLock(pgmSourceKey(0, kPort));
    PgmTsi tsi{};
    if (s != nullptr) {
      tsi = s->tsi;
      pgmSessionUnlock(s);
    }
    return buildNak(tsi, numbers, sourceNla != 0 ? sourceNla : interfaceAddress,
                    groupNla != 0 ? groupNla : kGroup);
  }
  static std::string buildNak(const PgmTsi& tsi, const std::vector<zoxqm_u32>& numbers,
                              zoxqm_ipaddr32 sourceNla, zoxqm_ipaddr32 groupNla) {
    zoxqm_u8 p[kPgmMinPacket + 8 + 4 * 64] = {};
    pgmBuildHeader(p, tsi, kPort, PGM_NAK, 0);
    pgmPut32(p + 16, numbers.empty() ? 0 : numbers[0]);
    pgmPut16(p + 20, 1);
    std::memcpy(p + 24, &sourceNla, 4);
    pgmPut16(p + 28, 1);
    std::memcpy(p + 32, &groupNla, 4);
    zoxqm_u32 length = kPgmMinPacket;
    if (numbers.size() > 1) {
      PgmOptions o;
      o.nakList = numbers.data() + 1;
      o.nakCount = static_cast<zoxqm_u32>(numbers.size() - 1);
      length = pgmBuildOptions(p, o, kPgmMinPacket);
    }
    pgmSealChecksum(p, length);
    return std::string(reinterpret_cast<const char*>(p), length);
  }
  // Hands a PGM packet (no IP header) to the NAK path as the receive
  // thread would: from `from` to the group.
  void deliver(const std::string& pgm, zoxqm_ipaddr32 from = inet_addr("192.0.2.2")) {
    std::string datagram = ipv4(pgm, from, kGroup, true);
    PgmPacket p;
    p.datagram = reinterpret_cast<const zoxqm_u8*>(datagram.data());
    p.length = static_cast<zoxqm_u32>(datagram.size());
    if (pgmAcceptDatagram(p.datagram, p.length, inet_addr("192.0.2.99"), &p.received))
      pgmDispatchPacket(p);
  }
  // An IPv4 datagram around a PGM packet, with the Router Alert option
  // when asked (IHL 6), as the kernel would build it.
  static std::string ipv4(const std::string& pgm, zoxqm_ipaddr32 from, zoxqm_ipaddr32 to,
                          bool routerAlert, zoxqm_u8 protocol = kPgmProtocol) {
    const zoxqm_u32 ihl = routerAlert ? 24 : 20;
    std::string d(ihl, '\0');
    d[0] = static_cast<char>(0x40 | (ihl / 4));
    const auto total = static_cast<zoxqm_u16>(ihl + pgm.size());
    pgmPut16(reinterpret_cast<zoxqm_u8*>(d.data()) + 2, total);
    d[8] = 16;
    d[9] = static_cast<char>(protocol);
    std::memcpy(d.data() + 12, &from, 4);
    std::memcpy(d.data() + 16, &to, 4);
    if (routerAlert) {
      d[20] = static_cast<char>(0x94);
      d[21] = 0x04;
    }
    // The IPv4 header checksum (big-endian words).
    zoxqm_u32 sum = 0;
    for (zoxqm_u32 i = 0; i < ihl; i += 2)
      sum += pgmGet16(reinterpret_cast<const zoxqm_u8*>(d.data()) + i);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    pgmPut16(reinterpret_cast<zoxqm_u8*>(d.data()) + 10, static_cast<zoxqm_u16>(~sum));
    return d + pgm;
  }

  // The packets the source keeps.
  zoxqm_u32 windowSize() {
    PgmSession* s = pgmSessionLock(pgmSourceKey(0, kPort));
    if (s == nullptr) return 0;
    const zoxqm_u32 n = s->kept != nullptr ? s->kept->count() : 0;
    pgmSessionUnlock(s);
    return n;
  }
  std::string currentTsi() {
    PgmSession* s = pgmSessionLock(pgmSourceKey(0, kPort));
    if (s == nullptr) return "";
    std::string t(reinterpret_cast<const char*>(s->tsi.bytes), 8);
    pgmSessionUnlock(s);
    return t;
  }

  PgmVirtualTime time;
  PgmTestCore core;
  zoxqm_ipaddr32 interfaceAddress;
  DaemonNetwork* network;
  std::vector<zoxqmMsg> messages;
};

// The packets of one type.
inline std::vector<PgmSent> pgmOfType(const std::vector<PgmSent>& sent, zoxqm_u8 type) {
  std::vector<PgmSent> out;
  for (const PgmSent& p : sent)
    if (p.type() == type) out.push_back(p);
  return out;
}

// A remote PGM source as a receiver hears it: its TSI, address and the
// packets it sends, built and sealed as on the wire (no IP header).
struct PgmRemoteSource {
  PgmTsi tsi{};
  zoxqm_ipaddr32 address = 0;
  zoxqm_ipport16 port = 0;

  PgmRemoteSource(zoxqm_ipaddr32 a, zoxqm_ipport16 p, zoxqm_u32 startSecond)
      : tsi(pgmMakeTsi(a, startSecond, false)), address(a), port(p) {}

  std::string spm(zoxqm_u32 trail, zoxqm_u32 lead, zoxqm_u16 family = 1,
                  zoxqm_ipaddr32 path = 0) const {
    zoxqm_u8 p[kPgmMinPacket] = {};
    pgmBuildHeader(p, tsi, port, PGM_SPM, 0);
    pgmPut32(p + 16, 1);
    pgmPut32(p + 20, trail);
    pgmPut32(p + 24, lead);
    pgmPut16(p + 28, family);
    const zoxqm_ipaddr32 nla = path != 0 ? path : address;
    std::memcpy(p + 32, &nla, 4);
    pgmSealChecksum(p, sizeof p);
    return std::string(reinterpret_cast<const char*>(p), sizeof p);
  }
  // ODATA (RDATA when `repair`) carrying `payload`; a piece of a larger
  // message when `fragment` is given.
  std::string data(zoxqm_u32 sequence, zoxqm_u32 trail, const std::string& payload,
                   bool repair = false, const PgmOptions* fragment = nullptr) const {
    std::string p(kPgmFragmentHeader + payload.size(), '\0');
    auto* b = reinterpret_cast<zoxqm_u8*>(p.data());
    pgmBuildHeader(b, tsi, port, repair ? PGM_RDATA : PGM_ODATA,
                   static_cast<zoxqm_u16>(payload.size()));
    pgmPut32(b + 16, sequence);
    pgmPut32(b + 20, trail);
    zoxqm_u32 at = kPgmDataHeader;
    if (fragment != nullptr) at = pgmBuildOptions(b, *fragment, at);
    std::memcpy(b + at, payload.data(), payload.size());
    p.resize(at + payload.size());
    pgmSealChecksum(b, static_cast<zoxqm_u32>(p.size()));
    return p;
  }
  // A piece of a message of `total` bytes that starts at `first`.
  std::string piece(zoxqm_u32 sequence, zoxqm_u32 trail, zoxqm_u32 first, zoxqm_u32 offset,
                    zoxqm_u32 total, const std::string& payload, bool repair = false) const {
    PgmOptions o;
    o.fragment = true;
    o.firstSequence = first;
    o.fragmentOffset = offset;
    o.totalLength = total;
    return data(sequence, trail, payload, repair, &o);
  }
  std::string ncf(const std::vector<zoxqm_u32>& numbers, zoxqm_ipaddr32 group) const {
    std::string p = PgmSourceFixture::buildNak(tsi, numbers, address, group);
    auto* b = reinterpret_cast<zoxqm_u8*>(p.data());
    const zoxqm_u8 options = b[5];  // the NAK list's bits, which the header rebuilt clears
    pgmBuildHeader(b, tsi, port, PGM_NCF, 0);
    b[5] = options;
    pgmPut32(b + 16, numbers.empty() ? 0 : numbers[0]);
    pgmSealChecksum(b, static_cast<zoxqm_u32>(p.size()));
    return p;
  }
};

// The receiving side in virtual time: a listen network on the source
// fixture's port and group, packets handed in as the receive thread would
// (a whole IPv4 datagram in a buffer of its own), the messages delivered
// and the NAKs sent recorded.
struct PgmReceiverFixture {
  static inline const zoxqm_ipaddr32 kInterface = inet_addr("192.0.2.7");
  static inline const zoxqm_ipaddr32 kSource = inet_addr("192.0.2.1");
  static inline const zoxqm_ipaddr32 kGroup = PgmSourceFixture::kGroup;
  static inline const zoxqm_ipport16 kPort = PgmSourceFixture::kPort;

  explicit PgmReceiverFixture(zoxqm_u32 seed = 1) : time(seed) {
    network = core.addListenNetwork(0x2000, kPort, kInterface, kGroup);
    pgmResetReceiveDrops();
  }
  ~PgmReceiverFixture() { pgmNetworkStop(network, false); }

  // Hands a PGM packet from `from` (the remote's address by default) to
  // the engine.
  void receive(const std::string& pgm, zoxqm_ipaddr32 from = 0) {
    const std::string d =
        PgmSourceFixture::ipv4(pgm, from != 0 ? from : remote.address, kGroup, pgm[4] != PGM_ODATA);
    _zoxqmBuffer b = _zoxqmBuffer_Create(static_cast<zoxqm_u32>(d.size()));
    PGM_KIT_EXPECT(b != nullptr);
    if (b == nullptr) return;
    std::memcpy(b->data, d.data(), d.size());
    PgmPacket p;
    p.buffer = b;
    p.datagram = b->data;
    p.length = static_cast<zoxqm_u32>(d.size());
    if (pgmAcceptDatagram(p.datagram, p.length, kInterface, &p.received)) pgmDispatchPacket(p);
    _zoxqmBuffer_Release(b);
  }

  // The payloads delivered so far, taken.
  std::vector<std::string> takeDelivered() {
    std::lock_guard<std::mutex> hold(core.lock);
    std::vector<std::string> out;
    for (auto& d : core.delivered) out.push_back(std::move(d.bytes));
    core.delivered.clear();
    return out;
  }
  // The NAKs sent since the last call, as their lists of numbers.
  std::vector<std::vector<zoxqm_u32>> takeNaks() {
    std::vector<std::vector<zoxqm_u32>> out;
    for (const PgmSent& p : pgmOfType(time.takeSent(), PGM_NAK)) out.push_back(p.nakNumbers());
    return out;
  }

  PgmVirtualTime time;
  PgmTestCore core;
  PgmRemoteSource remote{kSource, kPort, 1700000000};
  DaemonNetwork* network;
};

// Every receiving session's consistency (pgmReceiverCheck): empty, or the
// first fault found with the session's key.
inline std::string pgmCheckReceivers() {
  std::string fault;
  std::lock_guard<std::mutex> hold(pgmTableLock());
  pgmForEachSession([&](PgmSession* s) {
    if (s->isSource || !fault.empty()) return;
    std::lock_guard<std::recursive_mutex> session(s->mutex);
    const std::string why = pgmReceiverCheck(s);
    if (!why.empty()) fault = "session " + std::to_string(s->key.value) + ": " + why;
  });
  return fault;
}

// Fuzz targets: the engine's error lines go to /dev/null (set once).
inline void pgmSilenceErrorLines() {
  static FILE* devNull = [] {
    FILE* f = std::fopen("/dev/null", "w");
    if (f != nullptr) _zoxqm_SetDerrorOut(f);
    return f;
  }();
  (void)devNull;
}
