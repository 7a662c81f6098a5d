// The choice of module, and the core's calls the module reaches.
#include "qmd/mcast/mcast_module.h"

#include "qmd/mcast/null_module.h"

namespace {

// Holds the two process-wide links, the module the core calls and the calls the module makes back.
// Neither is guarded by a lock, so install both before other threads use them.
McastModule* gModule = nullptr;
McastCore gCore = {};

McastModule& nullModule() {
  // Built on first use, so no static initialisation order matters.
  static McastNullModule module;
  return module;
}

}  // namespace

McastModule& mcastModule() { return gModule != nullptr ? *gModule : nullModule(); }

void installMcastModule(McastModule* module) { gModule = module; }

const McastCore& mcastCore() { return gCore; }

void installMcastCore(const McastCore* core) { gCore = core != nullptr ? *core : McastCore{}; }

McastNetworkInfo mcastNetworkInfo(const DaemonNetwork* network) {
  McastNetworkInfo info;
  if (network != nullptr && gCore.describeNetwork != nullptr) gCore.describeNetwork(network, &info);
  return info;
}
