// The engine's C calls (zoxqmtcp.h) over zoxqm::ptp::Engine.
#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/msg/wire.hpp"
#include "libqm/ptp/zoxqmtcp.h"
#include "libqm/ptp/zoxqmtcp.hpp"
#include "zoxqm/msg.h"

// Gives C callers an opaque handle around one engine. _zoxqmTcp_Open fills in the callbacks and
// the closure, then opens the engine with lambdas that hold this handle's raw address; Deliver and
// Lose turn what the engine reports into the C callbacks, while _zoxqmTcp_Send carries messages
// the other way. The handle has to outlive the engine's last callback, so _zoxqmTcp_Close closes
// the engine before it frees the handle.
struct __zoxqmTcp {
  std::unique_ptr<zoxqm::ptp::Engine> engine;
  _zoxqmTcp_recv_callback onMessages = nullptr;
  _zoxqmTcp_error_callback onError = nullptr;
  std::atomic<void*> closure{nullptr};
};

namespace {

using zoxqm::ptp::Engine;
using zoxqm::ptp::HostAddr;
using zoxqm::ptp::LossDirection;

// Messages of one run from a peer become a list of zoxqmMsg for the
// callback; bytes that are no message are dropped.
void Deliver(__zoxqmTcp* t, std::uint32_t peer, std::vector<std::vector<std::uint8_t>>&& in) {
  if (t->onMessages == nullptr || in.empty()) return;
  _zoxqmDpa list = _zoxqmDpa_Create(static_cast<zoxqm_u32>(in.size()));
  std::uint32_t lost = 0;
  for (auto& bytes : in) {
    zoxqmMsg m = nullptr;
    // The big-endian length at the start must equal the size received: a 20-byte entry has to open
    // with 20. Without a list, every entry counts as lost.
    if (list == nullptr || bytes.size() < 8 ||
        zoxqm::wire::load_be<std::uint32_t>(bytes.data()) != bytes.size() ||
        zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK) {
      lost += static_cast<std::uint32_t>(bytes.size());
      continue;
    }
    // A message that did not get into the list has no other owner, so it is destroyed here; those
    // in the list belong to the callback.
    if (!_zoxqmDpa_Add(list, m)) {
      lost += static_cast<std::uint32_t>(bytes.size());
      zoxqmMsg_Destroy(m);
    }
  }
  // Read once, so that both callbacks of this run get the same closure even if
  // _zoxqmTcp_SetClosure runs meanwhile.
  void* closure = t->closure.load(std::memory_order_acquire);
  // The peer address goes out in network byte order, as it came; the error callback below gets it
  // through ntohl, in host order.
  if (list != nullptr && list->nU > 0) t->onMessages(peer, list, closure);
  _zoxqmDpa_Destroy(list);
  // What arrived but could not be handed over is lost to the receiver.
  if (lost != 0 && t->onError != nullptr)
    t->onError(static_cast<zoxqm_u8>(LossDirection::kInbound), ntohl(peer), 0, lost, closure);
}

void Lose(__zoxqmTcp* t, LossDirection dir, const HostAddr& peer, std::uint32_t bytes) {
  if (t->onError == nullptr) return;
  t->onError(static_cast<zoxqm_u8>(dir), peer.ip, peer.port, bytes,
             t->closure.load(std::memory_order_acquire));
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmTcp_Open(_zoxqmTcp* engine, zoxqm_ipaddr32 myAddr, zoxqm_ipport16 local_port,
                            _zoxqmTcp_recv_callback msg_cb, _zoxqmTcp_error_callback err_cb,
                            void* closure) {
  if (engine == nullptr) return ZOXQM_INVALID_ARG;
  *engine = nullptr;
  auto* t = new (std::nothrow) __zoxqmTcp;
  if (t == nullptr) return ZOXQM_NO_MEMORY;
  // Set before Engine::Open, because the lambdas given to it read these fields through t.
  t->onMessages = msg_cb;
  t->onError = err_cb;
  t->closure.store(closure, std::memory_order_release);
  const zoxqm_status s = Engine::Open(
      &t->engine, myAddr, local_port,
      [t](std::uint32_t peer, std::vector<std::vector<std::uint8_t>>&& msgs) {
        Deliver(t, peer, std::move(msgs));
      },
      [t](LossDirection dir, HostAddr peer, std::uint32_t bytes) { Lose(t, dir, peer, bytes); });
  if (s != ZOXQM_OK) {
    delete t;
    return s;
  }
  *engine = t;
  return ZOXQM_OK;
}

zoxqm_ipport16 _zoxqmTcp_GetPort(_zoxqmTcp engine) {
  return engine != nullptr && engine->engine ? engine->engine->Port() : 0;
}

void _zoxqmTcp_SetClosure(_zoxqmTcp engine, void* closure) {
  if (engine != nullptr) engine->closure.store(closure, std::memory_order_release);
}

zoxqm_bool _zoxqmTcp_IsValid(_zoxqmTcp engine) {
  return engine != nullptr && engine->engine && engine->engine->IsValid() ? ZOXQM_TRUE
                                                                          : ZOXQM_FALSE;
}

zoxqm_status _zoxqmTcp_Send(_zoxqmTcp engine, zoxqm_ipaddr32 dst_ip, zoxqm_ipport16 dst_port,
                            _zoxqmDpa msgList, zoxqm_bool waitOnSend) {
  if (!_zoxqmTcp_IsValid(engine)) return ZOXQM_INVALID_TRANSPORT;
  if (msgList == nullptr || msgList->nU == 0) return ZOXQM_NO_MEMORY;
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(msgList->nU);
  // The whole list is checked before the engine sees any of it, so one bad message fails the call
  // with nothing sent.
  for (zoxqm_u32 i = 0; i < msgList->nU; ++i) {
    auto m = static_cast<zoxqmMsg>(msgList->a[i]);
    if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
    // Stamps length and magic: the wire form is sent as it stands.
    _zoxqmBuffer buf = _zoxqmMsg_Buffer(m);
    const zoxqm_u32 off = m->wire_off;
    // off is compared first so that size - off cannot wrap. With size 100 and off 4, 96 bytes
    // remain, and the stamped length must lie between 8 and 96.
    if (buf == nullptr || off > buf->size || buf->size - off < 8) return ZOXQM_INVALID_MSG;
    const zoxqm_u32 len = zoxqm::wire::load_be<std::uint32_t>(buf->data + off);
    if (len < 8 || len > buf->size - off) return ZOXQM_INVALID_MSG;
    // The span borrows the message's buffer: the messages must stay alive and unchanged until Send
    // returns.
    spans.emplace_back(buf->data + off, len);
  }
  return engine->engine->Send(HostAddr{dst_ip, dst_port}, spans, waitOnSend != ZOXQM_FALSE);
}

zoxqm_bool _zoxqmTcp_Close(_zoxqmTcp engine, zoxqm_bool graceful) {
  if (engine == nullptr) return ZOXQM_TRUE;
  if (engine->engine) engine->engine->Close(graceful != ZOXQM_FALSE);
  delete engine;
  return ZOXQM_TRUE;
}

}  // extern "C"
