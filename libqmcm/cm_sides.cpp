// The publisher side's entry points. It keeps no record yet, so a message
// for it is dropped here with a trace line. (The listener side's are in
// cm_listener*.cpp.)
#include "libqmcm/cm_sides.h"

#include "libqm/trace.h"
#include "libqmcm/cm_proto.h"

extern "C" {

void _zoxqmcmPublisher_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": %s for the publisher side dropped", cm->cmName,
              ZOXQM_TRACE_STR(_zoxqmcmMsgType_Map(type)));
}

void _zoxqmcmPublisher_PeerAnnounced(__zoxqmcmTransport*, struct __zoxqmcmPeer*, zoxqm_u32,
                                     zoxqm_bool) {}

void _zoxqmcmPublisher_DestroyAll(__zoxqmcmTransport*) {}

}  // extern "C"
