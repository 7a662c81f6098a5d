/*
 * Turns a short command text into a set of flags and writes the chosen router tables to the log.
 * The border router's dumps come first, under the manager's lock, and then each instance is
 * acquired by name, dumped and released. A separate entry point resets the connect count of one
 * slot with the same acquire and release pairing.
 */
#include "qmd/router/router_dump.h"

#include <string.h>

#include <mutex>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/router/border_state.h"
#include "qmd/router/link_state.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/shortest_paths.h"

namespace {

bool hasPrefix(const char* text, const char* prefix, const char** rest) {
  const size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0) return false;
  *rest = text + n;
  return true;
}

// The digit choice: '1' border only, '0' routing only, else both.
void choose(char digit, bool* routing, bool* border) {
  *routing = digit != '1';
  *border = digit != '0';
}

}  // namespace

// The request is reset first and the flags are set only once a form has matched, so a false return
// leaves the defaults in place.
bool parseDumpCommand(const char* command, DumpRequest* out) {
  *out = DumpRequest();
  if (command == nullptr) return false;
  const char* rest = nullptr;
  if (hasPrefix(command, "rt:", &rest)) {
    choose(rest[0], &out->routing, &out->border);
    return true;
  }
  if (hasPrefix(command, "sub:", &rest)) {
    bool routing = true, border = true;
    // The test for the terminator comes before rest[1] is read, so "sub:" does not read past its
    // end. "sub:1:a.b" gives digit '1' and pattern "a.b"; "sub:1" has no second colon and is
    // refused.
    if (rest[0] != ':' && rest[0] != '\0' && rest[1] == ':') {
      choose(rest[0], &routing, &border);
      rest += 2;
    } else if (rest[0] == ':') {
      rest += 1;
    } else {
      return false;
    }
    out->subscriptions = true;
    std::string pattern = rest;
    if (pattern.empty() || pattern[0] == '%') pattern = ">";
    // The size test keeps size() - 3 from wrapping on a short pattern. "a.%3E" becomes "a.>".
    if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "%3E") == 0)
      pattern.replace(pattern.size() - 3, 3, ">");
    out->pattern = pattern;
    out->subscriptionRouting = routing;
    out->subscriptionBorder = border;
    return true;
  }
  if (hasPrefix(command, "link:", &rest)) return out->links = true;
  if (hasPrefix(command, "psrc:", &rest)) return out->sources = true;
  if (hasPrefix(command, "npth:", &rest)) return out->namePaths = true;
  if (hasPrefix(command, "gpth:", &rest)) return out->guidPaths = true;
  if (hasPrefix(command, "all:", &rest)) {
    // Subscriptions stay off here, so "all:1" logs the border tables alone.
    if (rest[0] == '1') {
      out->border = true;
      return true;
    }
    out->routing = out->subscriptions = out->links = out->sources = true;
    out->pattern = ">";
    out->border = rest[0] != '0';
    out->subscriptionBorder = out->border;
    return true;
  }
  return false;
}

void routerDumpTables(const char* command) {
  DumpRequest request;
  if (!parseDumpCommand(command, &request)) return;
  RouterManager* m = routerManager();
  if (m == nullptr) return;
  std::vector<std::string> names;
  {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    // The names are copied so that the loop below does not walk the map without the lock; an
    // instance that can't be acquired by then is skipped.
    for (auto& e : m->instances) names.push_back(e.first);
  }
  if (request.border || request.namePaths || request.guidPaths) {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    if (m->border != nullptr) {
      if (request.border) brDumpBorderRoutes();
      if (request.namePaths) brDumpNamePaths();
      if (request.guidPaths) brDumpGuidPaths();
    }
  }
  if (request.subscriptions && request.subscriptionBorder) {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    if (m->border != nullptr) brDumpSubscriptions(request.pattern);
  }
  for (const std::string& name : names) {
    RouterInstance* instance = nullptr;
    if (!rmanAcquireInstance(&instance, 0, name.c_str(), __FILE__, __LINE__)) continue;
    if (request.routing) logRoutingTables(instance);
    if (request.subscriptions && request.subscriptionRouting)
      _zoxqm_derror("Subscription State for %s:", request.pattern.c_str());
    if (request.links) dumpLinkState(instance);
    if (request.sources) dumpPotentialSources(instance);
    releaseInstance(__FILE__, __LINE__);
  }
}

void resetConnectCount(const char* router, zoxqm_u32 slot) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router, __FILE__, __LINE__)) return;
  // Slots count from 1, and the range is checked before the array is indexed. An unused slot keeps
  // its count.
  if (slot >= 1 && slot <= instance->highestSlot && instance->slots[slot].inUse)
    instance->slots[slot].connectCount = instance->slots[slot].state == kSlotConnected ? 1 : 0;
  releaseInstance(__FILE__, __LINE__);
}
