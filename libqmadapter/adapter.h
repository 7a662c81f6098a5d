// The bridge's run-time frame inside qmd-bridge: the configuration and
// realm connection, the publishing thread "_adapterThread" fed by a queue
// of at most 1024 records, and the dispatcher thread "qmadapterDispatcher"
// on which every VTQ callback runs.
//
// Daemon threads only queue (_zoxqmAdapter_Send); all publishing to VTQ
// happens on the publishing thread. The adapter is made once at daemon
// start and stopped once at shutdown; state 0 made, 2 running, 3 stopping.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "libqmadapter/adapter_config.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// What the publishing thread takes from the queue: the message (a data
// view of the daemon's, referenced), its send subject in wire form, its
// service and whether it is a client's reply to a VTQ request.
struct PublishRec {
  zoxqmMsg message;
  zoxqm_u32 inbox;
  zoxqm_ipport16 port;  // network order
  zoxqm_u8 subject[256];
};

// Most publish records waiting at once; past it messages are dropped and
// counted.
constexpr size_t kPublishRecords = 1024;

// Opens the VTQ library, loads the configuration and starts both threads:
// ZOXQM_OK, ZOXQM_NOT_INITIALIZED when the library cannot be opened, the
// load's status, or ZOXQM_NO_MEMORY when a part cannot be made.
ZOXQM_NODISCARD zoxqm_status _zoxqmAdapter_Create(const char* path);
// The publishers and subscribers of a configured service port: ZOXQM_OK,
// ZOXQM_NOT_FOUND for a port not configured, ZOXQM_NO_MEMORY (logged) when
// an endpoint cannot be set up.
ZOXQM_NODISCARD zoxqm_status _zoxqmAdapter_AddService(zoxqm_ipport16 port);
// Queues the message when its subject is configured for the port (or it is
// a reply); never blocks. Always ZOXQM_OK: a full queue drops and counts.
zoxqm_status _zoxqmAdapter_Send(zoxqmMsg message, const zoxqm_u8* subject, zoxqm_ipport16 port,
                                zoxqm_u32 inbox);
// Ends both threads, closes every VTQ object and frees the configuration;
// nothing without an adapter. Safe after a failed create.
void _zoxqmAdapter_Stop();
// Messages dropped on a full queue since the start.
zoxqm_u64 _zoxqmAdapter_DroppedCount();
// The running adapter's configuration and event queue (NULL before the
// start and after the stop), for the callbacks and the inbox records.
AdapterConfig* _zoxqmAdapter_Config();
zoxEventQueue _zoxqmAdapter_Events();

// The publishing thread's work (vtq_publish.cpp).
void _zoxqmVTQP_Publish(AdapterConfig* config, const PublishRec& record, zoxEx ex);
void _zoxqmVTQP_PublishToInbox(AdapterConfig* config, const PublishRec& record, zoxEx ex);
// The fields of the daemon message into the VTQ message, as its format
// gives them; `entry` NULL for a reply (nothing discarded). *inboxField
// receives the format's inbox field ("" for none). ZOXQM_OK, or
// ZOXQM_CONVERSION_FAILED when a field fails and the entry discards.
ZOXQM_NODISCARD zoxqm_status _zoxqmVTQP_ConvertFields(zoxqmMsg message, zoxMessage vtq,
                                                      const SubjectRec* entry,
                                                      std::string* inboxField, zoxEx ex);
// The service's entry for a send subject: the exact one, else the first
// the service's subject tree finds; NULL when none. Reads only.
const SubjectRec* findSubjectRec(const serviceRec* service, const zoxqm_u8* subject);
