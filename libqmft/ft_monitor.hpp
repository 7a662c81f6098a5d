// The record behind a zoxqmftMonitor handle (object type 201); fields
// under the record's lock. The Java bindings read `arg` through the
// registry.
#pragma once

#include "libqm/containers/strhash.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/ft.h"

struct FtMonitor {
  _zoxqmObjectIdRec obj;
  zoxqm_bool invalid;
  zoxqmftMonitorOnComplete completeCB;
  zoxqmTransport transport;
  zoxqmQueue queue;
  char* groupName;
  zoxqmftMonitorCallback callback;
  const void* arg;
  zoxqm_f64 lostInterval;
  zoxqmEvent hbLsn;
  zoxqmEvent actStartLsn;
  zoxqmEvent actStopLsn;
  zoxqmEvent stopLsn;
  _zoxqmStringHash* peers;  // MonitorPeer by key
  zoxqm_u32 reported;       // the count last given to the callback
};
