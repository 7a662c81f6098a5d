// Tests and fuzzing of the broadcast roles: one daemon's NGDP module in
// virtual time with a send network and a listen network on port 7500. Its
// receiver hears crafted packets from a remote sender (10.0.0.9); its
// sender publishes batches of messages and answers crafted requests; and
// `pump` can wire the two together as if the sender were another host,
// dropping what a loss rule says.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "qmd/ngdp/bcast_receiver.h"
#include "qmd/ngdp/bcast_sender.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ring.h"
#include "zoxqm/msg.h"

struct BcastFixture {
  static inline const zoxqm_ipaddr32 kRemote = inet_addr("10.0.0.9");
  static inline const zoxqm_ipport16 kRemotePort = htons(40001);
  static inline const zoxqm_ipaddr32 kPeerOfSender = inet_addr("10.0.0.2");

  explicit BcastFixture(zoxqm_f64 reliability = 60, bool perGroup = false)
      : core(perGroup, false, reliability) {
    send.isSend = true;
    send.port = core.port;
    send.interfaceAddress = core.interfaceAddress;
    send.address[0] = core.group;
    send.groupCount = 1;
    send.perAddress = perGroup;
    send.service = &core.service;
  }
  ~BcastFixture() {
    for (zoxqmMsg m : messages) _zoxqmMsg_Release(m);
    ngdpModule().ngdpStopNetwork(&send, true);
  }

  // --- The receiving side --------------------------------------------------

  NgdpHeader data(zoxqm_u32 seq, zoxqm_u16 kept = 0, zoxqm_u32 instance = 77) const {
    NgdpHeader h;
    h.sourceId = kRemote;
    h.instanceId = instance;
    h.type = NGDP_DATA;
    h.sequence = seq;
    h.field18 = kept;
    h.group = core.listen.perAddress ? core.group : 0;
    return h;
  }
  // A whole payload for `seq`: "p<seq>".
  static std::string payloadOf(zoxqm_u32 seq) { return "p" + std::to_string(seq); }

  void inject(NgdpHeader h, const std::string& payload = "", zoxqm_ipaddr32 from = kRemote,
              zoxqm_ipport16 fromPort = kRemotePort) {
    if (h.type == NGDP_DATA && h.totalLength == 0) {
      h.totalLength = static_cast<zoxqm_u32>(payload.size());
      h.fragmentLength = static_cast<zoxqm_u16>(payload.size());
    }
    std::string bytes(kNgdpLongHeader, '\0');
    bytes.resize(ngdpEncodeHeader(h, reinterpret_cast<zoxqm_u8*>(bytes.data())));
    bytes += payload;
    dispatch(bytes, from, fromPort);
  }
  void dataPacket(zoxqm_u32 seq, zoxqm_u16 kept = 0) { inject(data(seq, kept), payloadOf(seq)); }
  void nullBroadcast(zoxqm_u32 seq, zoxqm_u16 kept = 0, zoxqm_f64 reliability = 60) {
    NgdpHeader h = data(seq, kept);
    h.type = NGDP_NULL_BROADCAST;
    h.reliability = reliability;
    inject(h);
  }
  void timedOut(zoxqm_u32 seq, zoxqm_u32 instance = 77) {
    NgdpHeader h = data(seq, 0x4000, instance);
    h.type = NGDP_TIMED_OUT;
    inject(h);
  }

  void dispatch(const std::string& bytes, zoxqm_ipaddr32 from, zoxqm_ipport16 fromPort) {
    _zoxqmBuffer buffer = ngdpNewPacketBuffer();
    ASSERT_NE(buffer, nullptr);
    ASSERT_LE(bytes.size(), kNgdpBufferSize);
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    core.receive(buffer, static_cast<zoxqm_u32>(bytes.size()), from, fromPort);
    _zoxqmBuffer_Release(buffer);
  }

  // The payloads delivered so far, in order.
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (const auto& d : core.deliveries)
      if (!d.restarted) out.push_back(d.bytes);
    return out;
  }
  // The receiver's listen session, or NULL. Read it only while no other
  // thread works on the session.
  const NgdpReceiveSession* listenSession() const {
    const NgdpReceiveSession* s = nullptr;
    ngdpLockEndpoints();
    NgdpEndpoint* e = nullptr;
    const zoxqm_ipaddr32 keyGroup = core.listen.perAddress ? core.group : 0;
    if (ngdpFindEndpoint(core.port, keyGroup, NGDP_INBOUND_BROADCAST, &e) == ZOXQM_OK &&
        e != nullptr)
      s = static_cast<const NgdpReceiveSession*>(e->session);
    ngdpUnlockEndpoints();
    return s;
  }
  // The receiver's peer for `source` (kRemote), or NULL; read it as the
  // session.
  const NgdpPeer* remotePeer(zoxqm_ipaddr32 source = kRemote) const {
    const NgdpReceiveSession* s = listenSession();
    if (s != nullptr)
      for (const auto& entry : s->peers)
        if (entry.second->sourceId == source) return entry.second;
    return nullptr;
  }
  // Entries (packets and holes) the receiver holds for kRemote; -1 while
  // it has no such peer.
  long heldForRemote() const {
    const NgdpPeer* peer = remotePeer();
    return peer != nullptr ? long{ngdpRingCount(peer->ring)} : -1;
  }
  // Payload bytes the receiver holds for kRemote; 0 without the peer.
  zoxqm_u64 bytesHeldForRemote() const {
    const NgdpPeer* peer = remotePeer();
    return peer != nullptr ? peer->ring->bytesHeld : 0;
  }
  // The sum of the counts reported under `index`.
  zoxqm_u32 reported(zoxqm_u32 index) const {
    zoxqm_u32 total = 0;
    for (const auto& [i, host, port, count] : core.reports)
      if (i == index) total += count;
    return total;
  }

  // Datagrams sent since the last call, of one type (0: all).
  std::vector<NgdpVirtualTime::Datagram> takeSent(zoxqm_u16 type = 0) {
    std::vector<NgdpVirtualTime::Datagram> out;
    for (auto& d : core.time.takeSent())
      if (type == 0 || typeOf(d.bytes) == type) out.push_back(std::move(d));
    return out;
  }
  static zoxqm_u16 typeOf(const std::string& bytes) {
    return static_cast<zoxqm_u16>((static_cast<zoxqm_u8>(bytes[16]) << 8) |
                                  static_cast<zoxqm_u8>(bytes[17]));
  }
  static NgdpHeader headerOf(const std::string& bytes) {
    NgdpHeader h;
    ngdpDecodeHeader(reinterpret_cast<const zoxqm_u8*>(bytes.data()),
                     static_cast<zoxqm_u32>(bytes.size()), &h);
    return h;
  }
  // The numbers a type-3 request lists.
  static std::vector<zoxqm_u32> requested(const std::string& bytes) {
    std::vector<zoxqm_u32> out;
    const NgdpHeader h = headerOf(bytes);
    for (zoxqm_u32 i = 0; i < h.sequence / 4; ++i)
      out.push_back(ngdpRequestSequence(reinterpret_cast<const zoxqm_u8*>(bytes.data()), i));
    return out;
  }

  // --- The sending side ----------------------------------------------------

  // A message whose wire form is `size` bytes long (at least 64), marked
  // for the send network's group; kept until the fixture goes.
  zoxqmMsg message(zoxqm_u32 size, zoxqm_u32 number = 0) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "n", number, 0));
    const zoxqm_u32 base = _zoxqmMsg_Buffer(m) != nullptr ? m->mem_used : 0;
    if (size > base + 32) {
      // The field's own overhead is measured, then the fill trimmed to fit.
      std::string fill(size - base - 32, static_cast<char>('a' + number % 26));
      EXPECT_QM_OK(
          zoxqmMsg_AddOpaqueEx(m, "f", fill.data(), static_cast<zoxqm_u32>(fill.size()), 0));
      _zoxqmMsg_Buffer(m);
      fill.resize(fill.size() + size - m->mem_used, fill[0]);
      EXPECT_QM_OK(
          zoxqmMsg_UpdateOpaqueEx(m, "f", fill.data(), static_cast<zoxqm_u32>(fill.size()), 0));
    }
    _zoxqmMsg_Buffer(m);
    m->port = core.port;
    m->source = core.interfaceAddress;
    m->destination = core.group;
    messages.push_back(m);
    return m;
  }
  static std::string wireOf(zoxqmMsg m) {
    const _zoxqmBuffer b = _zoxqmMsg_Buffer(m);
    return std::string(reinterpret_cast<const char*>(b->data) + m->wire_off, m->mem_used);
  }
  zoxqm_status publish(const std::vector<zoxqmMsg>& batch) {
    _zoxqmDpa dpa = _zoxqmDpa_Create(static_cast<zoxqm_u32>(batch.size() + 1));
    for (zoxqmMsg m : batch) EXPECT_TRUE(_zoxqmDpa_Add(dpa, m));
    const zoxqm_status s = ngdpModule().ngdpSendBroadcast(&send, dpa);
    _zoxqmDpa_Destroy(dpa);
    return s;
  }
  // A request from kPeerOfSender for `numbers`.
  void request(const std::vector<zoxqm_u32>& numbers, bool flag = true, zoxqm_u32 instance = 99) {
    std::string bytes(kNgdpShortHeader + 4 * numbers.size(), '\0');
    const zoxqm_u32 length = ngdpEncodeRequest(
        kPeerOfSender, instance, core.interfaceAddress, numbers.data(),
        static_cast<zoxqm_u32>(numbers.size()), reinterpret_cast<zoxqm_u8*>(bytes.data()));
    ASSERT_EQ(length, bytes.size());
    if (!flag) bytes[18] = 0;
    dispatch(bytes, kPeerOfSender, kRemotePort);
  }

  // --- Both: the sender's packets reach the receiver as another host's ----

  // Moves what was sent to where it goes: the sender's multicast to the
  // receiver (as from kRemote), the receiver's requests to the sender (as
  // from kPeerOfSender). `lose` says which to drop. Returns how many moved.
  size_t pump(const std::function<bool(const std::string&)>& lose) {
    size_t moved = 0;
    for (auto& d : core.time.takeSent()) {
      if (lose && lose(d.bytes)) continue;
      std::string bytes = d.bytes;
      const bool isRequest = typeOf(bytes) == NGDP_RETRANSMISSION_REQUEST;
      const zoxqm_ipaddr32 from = isRequest ? kPeerOfSender : kRemote;
      std::memcpy(bytes.data() + 4, &from, 4);
      dispatch(bytes, from, kRemotePort);
      ++moved;
    }
    return moved;
  }

  NgdpTestCore core;
  DaemonNetwork send;
  std::vector<zoxqmMsg> messages;
};
