// TEMPORARY: stands in for the client sessions until the session code
// replaces this file. It keeps each negotiated stream open, drops what it
// reads, closes a stream whose peer has gone, and closes the rest when the
// daemon closes its listeners.
#include <algorithm>
#include <mutex>
#include <vector>

#include "libqm/runtime/evm.h"
#include "qmd/client/link_client.h"
#include "zoxqm/msg.h"

namespace {
std::mutex gMutex;
std::vector<_zoxqmIPQ> gStreams;

void dropMessages(_zoxqmIPQ, _zoxqmDpa msgs, void*) {
  for (zoxqm_u32 i = 0; i < msgs->nU; ++i)
    (void)zoxqmMsg_Destroy(static_cast<zoxqmMsg>(msgs->a[i]));  // ours: cannot be refused
}

void onPeerGone(_zoxqmIPQ stream, void*) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    const auto at = std::find(gStreams.begin(), gStreams.end(), stream);
    if (at == gStreams.end()) return;  // being closed at shutdown
    gStreams.erase(at);
  }
  (void)_zoxqmIPQ_Destroy(stream, ZOXQM_FALSE);  // the peer is gone: nobody to tell
}
}  // namespace

void createLinkClient(_zoxqmIPQ stream) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gStreams.push_back(stream);
  }
  if (_zoxqmIPQ_SetPeerGoneCB(stream, ZOXQM_EVM_IO_QUEUE, onPeerGone, nullptr) != ZOXQM_OK ||
      _zoxqmIPQ_SetDataCB(stream, ZOXQM_EVM_IO_QUEUE, dropMessages, nullptr) != ZOXQM_OK)
    onPeerGone(stream, nullptr);
}

void closePlaceholderLinks() {
  std::vector<_zoxqmIPQ> streams;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    streams.swap(gStreams);
  }
  for (_zoxqmIPQ s : streams) (void)_zoxqmIPQ_Destroy(s, ZOXQM_FALSE);  // shutdown: nobody to tell
}
