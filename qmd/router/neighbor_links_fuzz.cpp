// Arbitrary router protocol traffic on a neighbour link: hellos, floods,
// data and garbage in any order and shape, fed into a router instance with
// one configured neighbour ("peer") while router time runs virtually.
//
// Each link is an accepted connection as the router makes it, over a local
// socket pair whose other end drains whatever the router writes (its
// hellos, relayed floods), so the router's sends are written for real. A
// link starts unbound and is bound by a hello naming the neighbour; when
// the router closes it, the next message goes on a new link.
//
// Input: a sequence of steps, each a tag byte:
//   0  advance router time by the next byte, in seconds, firing timers
//   1  advance it by the next byte times 600 s (heartbeats, the daily timer)
//   2  open a new link (the old one stays as it is)
//   3  turn accept-any on or off (unknown names then make slots)
//   else a frame: a big-endian u16 length and that many bytes of a
//   message's wire form, handled as the link's next message.
// Each input makes the instance, runs, removes it and waits until every
// reference on it is gone: nothing may leak or grow from run to run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libqm/containers/buffer.h"
#include "libqm/msg/msg.h"
#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "qmd/process/options.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/router_virtual_time.hpp"
#include "test_ports.hpp"
#include "zoxqm/library.h"

namespace {

// ---- Links --------------------------------------------------------------------

std::string gDir;
std::vector<_zoxqmIPQ> gPeerEnds;  // the drained ends, closed after each input

void drain(_zoxqmIPQ, _zoxqmDpa batch, void*) {
  for (zoxqm_u32 i = 0; i < batch->nU; ++i) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(batch->a[i]));
  batch->nU = 0;
}
void ignoreGone(_zoxqmIPQ, void*) {}

// A connected local pair: one end accepted by the instance as a link, the
// other drained. NULL when the router refused it.
_zoxqmIPQ newLink(RouterInstance* instance) {
  _zoxqmTcpSocket listener = nullptr, client = nullptr, server = nullptr;
  const std::string path = gDir + "/link";
  unlink(path.c_str());
  bool ok = _zoxqmTcpSocket_CreateListen(&listener, ZOXQMTCPSOCKET_GUILD_NONE, ZOXQM_EVM_IO_QUEUE,
                                         ZOXQM_TRUE) == ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_CreateConnect(&client, ZOXQMTCPSOCKET_GUILD_NONE, ZOXQM_EVM_IO_QUEUE,
                                          ZOXQM_TRUE) == ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_BindLocal(listener, path.c_str()) == ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_Listen(listener) == ZOXQMTCPSOCKET_OK;
  if (ok) {
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_ConnectLocal(client, path.c_str());
    ok = (e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) &&
         _zoxqmTcpSocket_Accept(listener, &server, ZOXQM_EVM_IO_QUEUE) == ZOXQMTCPSOCKET_OK &&
         _zoxqmTcpSocket_WaitForConnectionComplete(client, 5) == ZOXQM_OK;
  }
  if (listener != nullptr) _zoxqmTcpSocket_Destroy(listener);
  _zoxqmIPQ peerEnd = nullptr;
  // The stream takes the socket over, also when it fails.
  if (ok) {
    ok = _zoxqmIPQ_Create(&peerEnd, nullptr, client) == ZOXQM_OK;
    client = nullptr;
  }
  if (client != nullptr) _zoxqmTcpSocket_Destroy(client);
  if (ok) {
    gPeerEnds.push_back(peerEnd);
    ok = _zoxqmIPQ_SetPeerGoneCB(peerEnd, ZOXQM_EVM_IO_QUEUE, ignoreGone, nullptr) == ZOXQM_OK &&
         _zoxqmIPQ_SetDataCB(peerEnd, ZOXQM_EVM_IO_QUEUE, drain, nullptr) == ZOXQM_OK;
  }
  if (!ok) {
    if (server != nullptr) _zoxqmTcpSocket_Destroy(server);
    return nullptr;
  }
  // The instance's stream takes the socket over.
  return acceptNeighborLink(instance, server);
}

// Whether the router still holds the link (bound or waiting for a hello).
bool linkHeld(const RouterInstance* instance, _zoxqmIPQ ipq) {
  if (ipq == nullptr) return false;
  if (instance->queueMap.count(ipq) != 0) return true;
  for (const auto& in : instance->incoming)
    if (in.ipq == ipq) return true;
  return false;
}

// A loopback port for accept-any, free when the target starts.
zoxqm_u16 gAnyPort = 0;

bool setUp() {
  // The router's lines about refused input would drown the fuzzer's.
  static FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  char tmpl[] = "/tmp/zoxqm-links-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  gDir = tmpl;
  // The run's socket folder goes with the process (libFuzzer ends by exit()).
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
  });
  if (zoxqm_Open() != ZOXQM_OK) return false;
  gDaemonOptions.idle = false;
  gAnyPort = static_cast<zoxqm_u16>(qmtest::freeTcpPort());
  return true;
}

// Waits until only the test's own reference is left on the removed
// instance, then drops it; a reference that never goes is a leak.
void awaitLastReference(RouterInstance* instance) {
  RouterManager* m = routerManager();
  for (int i = 0;; ++i) {
    {
      std::lock_guard<std::recursive_mutex> hold(m->lock);
      if (instance->retainCount == 1) break;
    }
    if (i == 200000) {
      fprintf(stderr, "a reference on the instance was never dropped\n");
      abort();
    }
    usleep(50);
  }
  releaseInstanceOf(instance, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size > (1u << 16)) return 0;
  installVirtualTime(1.8e9);
  if (rmanInit() != ZOXQM_OK) return 0;
  (void)setLoggingFlags(1, nullptr, 0);
  RouterInstance* instance = nullptr;
  if (addRouter("ra", 0, nullptr, 0) != ZOXQM_OK ||
      addNeighbor("ra", "peer", nullptr, 0, nullptr, 0, 1, false, nullptr, false, false, nullptr,
                  0) != ZOXQM_OK ||
      !rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) {
    rmanShutdown();
    rmanFree();
    return 0;
  }
  retainInstance(__FILE__, __LINE__);  // ours, until every other one is gone
  _zoxqmIPQ link = newLink(instance);
  releaseInstance(__FILE__, __LINE__);

  bool anyOn = false;
  for (size_t at = 0; at < size;) {
    const uint8_t tag = data[at++];
    if (tag == 0 || tag == 1) {
      if (at >= size) break;
      const zoxqm_f64 step = tag == 0 ? data[at] : data[at] * 600.0;
      ++at;
      advanceVirtualTime(step, true);
      continue;
    }
    if (tag == 3) {
      if (anyOn)
        (void)disableAcceptAny("ra");
      else
        (void)enableAcceptAny("ra", "127.0.0.1", gAnyPort, 1, false, nullptr, 0);
      anyOn = !anyOn;
      continue;
    }
    RouterInstance* entered = instance;
    if (!acquireInstance(&entered, 0, nullptr, nullptr, 0, __FILE__, __LINE__)) break;
    if (tag == 2 || !linkHeld(instance, link)) link = newLink(instance);
    if (tag == 2) {
      releaseInstance(__FILE__, __LINE__);
      continue;
    }
    if (at + 2 > size) {
      releaseInstance(__FILE__, __LINE__);
      break;
    }
    const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (length > size - at) {
      releaseInstance(__FILE__, __LINE__);
      break;
    }
    // As the stream makes them: a message over a buffer of the frame's
    // bytes, refused when its magic or length word is wrong.
    _zoxqmBuffer b = length >= 8 ? _zoxqmBuffer_Create(static_cast<zoxqm_u32>(length)) : nullptr;
    zoxqmMsg m = nullptr;
    if (b != nullptr) {
      memcpy(b->data, data + at, length);
      if (_zoxqmMsg_CreateFromBuffer(&m, b, 0) != ZOXQM_OK) m = nullptr;
      _zoxqmBuffer_Release(b);
    }
    at += length;
    if (m != nullptr && linkHeld(instance, link)) handleNeighborMessage(instance, link, m);
    if (m != nullptr) zoxqmMsg_Destroy(m);
    releaseInstance(__FILE__, __LINE__);  // sends what the message queued
  }

  (void)removeRouter("ra");
  for (_zoxqmIPQ end : gPeerEnds) (void)_zoxqmIPQ_DestroyEx(end, ZOXQM_FALSE, nullptr);
  gPeerEnds.clear();
  awaitLastReference(instance);
  rmanShutdown();
  rmanFree();
  return 0;
}
