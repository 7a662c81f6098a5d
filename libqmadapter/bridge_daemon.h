// The qmd-bridge program: the communications daemon with the VTQ bridge.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The bridge's own options, taken out of the command line before the
// daemon reads the rest.
struct BridgeOptions {
  const char* configPath = nullptr;   // -config <file>
  bool defaultAddressGiven = false;   // -default-address <IPv4 address>
  zoxqm_ipaddr32 defaultAddress = 0;  // network order
};

// Removes "-config <file>" and "-default-address <address>" from argv
// (*argc shrinks): ZOXQM_OK, or ZOXQM_INVALID_ARG after logging the reason
// (an option without its argument, an address that is not IPv4).
ZOXQM_NODISCARD zoxqm_status takeBridgeOptions(int* argc, char** argv, BridgeOptions* options);

// Runs qmd with the bridge installed: the exit status of the daemon.
int runBridgeDaemon(int argc, char** argv);
