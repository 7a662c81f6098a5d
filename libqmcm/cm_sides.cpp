// The listener side's entry points (the publisher side's are in
// cm_send_listener.cpp and cm_sender.cpp). The listener side keeps no
// record yet, so a message for it is dropped here with a trace line.
#include "libqmcm/cm_sides.h"

#include "libqm/trace.h"
#include "libqmcm/cm_proto.h"

extern "C" {

void _zoxqmcmListener_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": %s for the listener side dropped", cm->cmName,
              ZOXQM_TRACE_STR(_zoxqmcmMsgType_Map(type)));
}

void _zoxqmcmListener_PeerMoved(__zoxqmcmTransport*, struct __zoxqmcmPeer*) {}

void _zoxqmcmListener_DestroyAll(__zoxqmcmTransport*) {}

}  // extern "C"
