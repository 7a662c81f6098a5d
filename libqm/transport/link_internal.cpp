// In-process links: a network transport of the daemon's own copy of the
// library talks to the daemon without a socket. The daemon's side is the
// hook table's QmInternalLinkOps; this file is the library's side of the
// calls that are not connecting (link.cpp): sends, the link's end, the
// init answer the daemon leaves in the record, and deliveries, which take
// the same road as a stream's data callback.
#include "libqm/lib_hooks.h"
#include "libqm/msg/msg.h"
#include "libqm/transport/tnet.h"

namespace {

const QmInternalLinkOps* Ops() {
  const QmLibraryHooks* hooks = qmlibHooks();
  return hooks != nullptr ? hooks->internalLink : nullptr;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmLink_SendInternal(_zoxqmNetwork net, zoxqmMsg* msgs, zoxqm_u32 count) {
  const QmInternalLinkOps* ops = Ops();
  if (ops == nullptr || ops->send == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  return ops->send(net, msgs, count);
}

void _zoxqmLink_DestroyInternal(_zoxqmNetwork net) {
  const QmInternalLinkOps* ops = Ops();
  if (ops != nullptr && ops->destroy != nullptr) ops->destroy(net);
}

void _zoxqmLink_SetInitReply(_zoxqmNetwork net, zoxqmMsg reply) {
  _zoxqmMutex_Lock(net->lock);
  zoxqmMsg old = net->initReply;
  net->initReply = reply;
  _zoxqmMutex_Unlock(net->lock);
  if (old != nullptr) _zoxqmMsg_Release(old);
}

void _zoxqmLink_DeliverInternal(_zoxqmNetwork net, _zoxqmDpa msgs) {
  _zoxqmNetwork_OnData(nullptr, msgs, net->transport);
}

}  // extern "C"
