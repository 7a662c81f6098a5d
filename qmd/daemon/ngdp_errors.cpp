// Error advisories of the module's error table.
#include "qmd/daemon/ngdp_errors.h"

#include <arpa/inet.h>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/transport/transport.h"
#include "qmd/daemon/mcast_module.h"
#include "qmd/daemon/options.h"
#include "qmd/daemon/service.h"
#include "qmd/daemon/service_text.h"
#include "zoxqm/msg.h"

// Each step after the create runs only while s is still ZOXQM_OK, so the first failure falls
// through to one exit that destroys the message. Whatever the failing status was, the caller gets
// ZOXQM_NO_MEMORY.
zoxqm_status buildNgdpErrorAdvisory(DaemonService* service, zoxqm_u32 kind, zoxqm_ipaddr32 host,
                                    zoxqm_ipport16 port, zoxqm_u32 count, _zoxqmDpa list) {
  // hostText points into hostDotted, which therefore has to live until the error line is written.
  const DottedAddress hostDotted(host);
  const char* hostText = hostDotted.text;
  const NgdpErrorText text = ngdpErrorText(kind);
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK)
    s = _zoxqmTransport_BuildAdvisory(m, text.errorClass, "SYSTEM", text.name, text.description);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "host", hostText, 0);
  if (s == ZOXQM_OK && count != 0)
    s = zoxqmMsg_AddI32Ex(m, "lost", static_cast<zoxqm_i32>(count), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU16Ex(m, "scid", ntohs(port), 0);
  // reusePort is kept in network order, as port is, hence ntohs on both.
  if (s == ZOXQM_OK && gDaemonOptions.reusePort != 0)
    s = zoxqmMsg_AddU16Ex(m, "cid", ntohs(gDaemonOptions.reusePort), 0);
  if (s == ZOXQM_OK) _zoxqmMsg_StampMagicAndLength(m);
  // The last step that can fail: once the list has taken m, the destroy below is out of reach.
  if (s == ZOXQM_OK && !_zoxqmDpa_Add(list, m)) s = ZOXQM_NO_MEMORY;
  if (s != ZOXQM_OK) {
    if (m != nullptr) zoxqmMsg_Destroy(m);
    _zoxqm_derror("out of memory issuing ngdp error report for host %s.", hostText);
    return ZOXQM_NO_MEMORY;
  }
  m->port = service->port;
  m->source = service->interfaceAddress;
  m->destination = service->sendAddress;
  m->localOnly = 1;
  return ZOXQM_OK;
}
