// The listener and publisher sides' entry points. Neither side keeps any
// record yet, so a message for them is dropped here with a trace line.
#include "libqmcm/cm_sides.h"

#include "libqm/trace.h"
#include "libqmcm/cm_proto.h"

extern "C" {

void _zoxqmcmPublisher_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": %s for the publisher side dropped", cm->cmName,
              ZOXQM_TRACE_STR(_zoxqmcmMsgType_Map(type)));
}

void _zoxqmcmListener_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": %s for the listener side dropped", cm->cmName,
              ZOXQM_TRACE_STR(_zoxqmcmMsgType_Map(type)));
}

void _zoxqmcmPublisher_PeerAnnounced(__zoxqmcmTransport*, struct __zoxqmcmPeer*, zoxqm_u32,
                                     zoxqm_bool) {}

void _zoxqmcmListener_PeerMoved(__zoxqmcmTransport*, struct __zoxqmcmPeer*) {}

void _zoxqmcmListener_DestroyAll(__zoxqmcmTransport*) {}

void _zoxqmcmPublisher_DestroyAll(__zoxqmcmTransport*) {}

}  // extern "C"
