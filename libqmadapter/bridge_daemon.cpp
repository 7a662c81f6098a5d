// qmd-bridge's entry: its two options, and the hook table through which
// the daemon core reaches the adapter (start, services, messages, stop).
#include "libqmadapter/bridge_daemon.h"

#include <arpa/inet.h>
#include <string.h>

#include "libqm/platform/derror.h"
#include "libqmadapter/adapter.h"
#include "qmd/core/bridge_hooks.h"
#include "qmd/process/daemon_state.h"

// The daemon program's entry sequence (qmd/main/daemon_entry.cpp), which
// every daemon program carries.
int runDaemon(int argc, char** argv);

namespace {

BridgeOptions gOptions;

zoxqm_status startBridge() {
  if (gOptions.configPath == nullptr) {
    _zoxqm_derror("Valid -config option must be specified.");
    return ZOXQM_INVALID_ARG;
  }
  if (gOptions.defaultAddressGiven) {
    gDaemon.hostAddress = gOptions.defaultAddress;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &gOptions.defaultAddress, text, sizeof text);
    _zoxqm_derror("Using address %s as the default interface", text);
  }
  const zoxqm_status s = _zoxqmAdapter_Create(gOptions.configPath);
  if (s != ZOXQM_OK) _zoxqm_derror("Cannot start VTQ adapter.");
  return s;
}

constexpr BridgeHooks kBridgeHooks = {
    startBridge,
    [](zoxqm_ipport16 port) {
      // Failures are the adapter's log lines; the service works without
      // its bridge (an unconfigured port is no failure at all).
      (void)_zoxqmAdapter_AddService(port);
    },
    [](zoxqmMsg message, const zoxqm_u8* subject, zoxqm_ipport16 port, bool inbox) {
      (void)_zoxqmAdapter_Send(message, subject, port, inbox ? 1 : 0);
    },
    _zoxqmAdapter_Stop,
};

const char* programName(char** argv) { return argv[0] != nullptr ? argv[0] : "qmd-bridge"; }

}  // namespace

zoxqm_status takeBridgeOptions(int* argc, char** argv, BridgeOptions* options) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const bool config = strcmp(argv[i], "-config") == 0;
    const bool address = strcmp(argv[i], "-default-address") == 0;
    if (!config && !address) {
      argv[kept++] = argv[i];
      continue;
    }
    const char* value = i + 1 < *argc ? argv[i + 1] : nullptr;
    if (config) {
      if (value == nullptr) {
        _zoxqm_derror("%s: '%s' requires a string argument.", programName(argv), argv[i]);
        return ZOXQM_INVALID_ARG;
      }
      options->configPath = value;
    } else {
      struct in_addr a;
      if (value == nullptr || inet_pton(AF_INET, value, &a) != 1) {
        _zoxqm_derror("%s: '%s' requires an IP Address argument.", programName(argv), argv[i]);
        return ZOXQM_INVALID_ARG;
      }
      options->defaultAddressGiven = true;
      options->defaultAddress = a.s_addr;
    }
    ++i;
  }
  argv[kept] = nullptr;
  *argc = kept;
  return ZOXQM_OK;
}

int runBridgeDaemon(int argc, char** argv) {
  if (takeBridgeOptions(&argc, argv, &gOptions) != ZOXQM_OK) return 1;
  installBridgeHooks(&kBridgeHooks);
  return runDaemon(argc, argv);
}
