// Network and service pairs of the secure daemon: the authorized pairs
// (record 2003), the default pair (record 2000), and the choice of a link
// session's pair at its first init.
#include <string.h>

#include "libqm/platform/derror.h"
#include "qmd/log/daemon_log.h"
#include "qmd/secure/sd_status.h"
#include "qmd/secure/sd_store.h"
#include "qmd/secure/sd_store_state.hpp"

using namespace sd;

namespace {

// Answers whether a network/service pair may be used and changes the stored pairs, all against the
// one store behind gSdStore. Pairs sit in a set under the key from pairKey(), and the default pair
// is two strings beside it. Lookups take just the store's own lock, while the three changing
// functions hold an SdChangeLock across both the change in memory and the record write. A change
// whose write fails is undone in memory before the function returns. Without an open store,
// lookups refuse and changes return an error.
bool authorized(const SdStore& store, const std::string& network, const std::string& service) {
  return store.pairs.count(pairKey(network, service)) != 0;
}

// Both requested texts given: an authorized pair, or the default pair when
// both of its parts are set.
bool acceptGiven(const SdStore& store, const std::string& n, const std::string& s) {
  if (authorized(store, n, s)) return true;
  return !store.defaultNetwork.empty() && !store.defaultService.empty() &&
         n == store.defaultNetwork && s == store.defaultService;
}

}  // namespace

bool sdIsPairAuthorized(const char* network, const char* service) {
  if (gSdStore == nullptr) return false;
  std::lock_guard<std::mutex> hold(gSdStore->lock);
  // Null is looked up as empty text. An empty part matches just a pair stored with that part
  // empty; it is no wildcard.
  return authorized(*gSdStore, network != nullptr ? network : "",
                    service != nullptr ? service : "");
}

// The strings are both request and result: an empty part asks for a choice. A part filled from the
// default stays filled even when the answer is a refusal, so callers must go by the status.
zoxqm_status sdChoosePair(std::string* network, std::string* service) {
  if (gSdStore == nullptr) return ZOXQM_NOT_PERMITTED;
  const SdStore& store = *gSdStore;
  std::lock_guard<std::mutex> hold(gSdStore->lock);
  const std::string& dn = store.defaultNetwork;
  const std::string& ds = store.defaultService;
  std::string& n = *network;
  std::string& s = *service;
  if (!n.empty() && !s.empty()) return acceptGiven(store, n, s) ? ZOXQM_OK : ZOXQM_NOT_PERMITTED;
  if (!n.empty()) {
    if (ds.empty()) return ZOXQM_NOT_PERMITTED;
    // Looked up before s is filled, since the pair stored as network with empty service also
    // admits this request. With default service "7500", a request for "net" passes if "net" alone,
    // or "net" with "7500", is authorized.
    const bool alone = authorized(store, n, "");
    s = ds;
    return alone || acceptGiven(store, n, s) ? ZOXQM_OK : ZOXQM_NOT_PERMITTED;
  }
  if (!s.empty()) {
    if (dn.empty()) return ZOXQM_NOT_PERMITTED;
    // The mirror case: the service with an empty network is tested before the default network is
    // put in.
    const bool alone = authorized(store, "", s);
    n = dn;
    return alone || acceptGiven(store, n, s) ? ZOXQM_OK : ZOXQM_NOT_PERMITTED;
  }
  if (!dn.empty() && !ds.empty()) {
    n = dn;
    s = ds;
    return ZOXQM_OK;
  }
  if (dn.empty() && ds.empty()) return ZOXQM_NOT_PERMITTED;
  // Exactly one default part is set here and nothing was requested. The half default is not used:
  // both strings stay empty, and the pair of two empty texts must itself be authorized.
  return authorized(store, "", "") ? ZOXQM_OK : ZOXQM_NOT_PERMITTED;
}

zoxqm_status sdSetDefaultPair(const char* network, const char* service, char* errBuf, size_t size) {
  if (gSdStore == nullptr) {
    formatErrorText(errBuf, size, "No memory while setting default network and service");
    return ZOXQM_NO_MEMORY;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  // Kept so that a failed write can put both parts back. writeDefaultPair() reads the store's
  // fields, so the new values must go in first.
  std::string oldNetwork = store.defaultNetwork, oldService = store.defaultService;
  store.defaultNetwork = network != nullptr ? network : "";
  store.defaultService = service != nullptr ? service : "";
  const zoxqm_status s = writeDefaultPair(store);
  if (s != ZOXQM_OK) {
    store.defaultNetwork = std::move(oldNetwork);
    store.defaultService = std::move(oldService);
    formatErrorText(errBuf, size, "Cannot update new parameters into store file.");
    return s;
  }
  logConfigChange("Set default network service pair [%s:%s].", store.defaultNetwork.c_str(),
                  store.defaultService.c_str());
  return ZOXQM_OK;
}

zoxqm_status sdAuthorizePair(const char* network, const char* service, int persist, char* errBuf,
                             size_t size) {
  if (gSdStore == nullptr) {
    formatErrorText(errBuf, size, "Error: no memory while adding network and service");
    return ZOXQM_NO_MEMORY;
  }
  // The order is check, insert, write, log. With persist 0 the pair lives in memory, but a later
  // writePairs() writes the whole set and so records it too.
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  const std::string n = network != nullptr ? network : "";
  const std::string s = service != nullptr ? service : "";
  std::string text;
  // A pair the record could not hold whole is refused, never cut.
  if (!pairText(pairKey(n, s), &text) || addPair(store, n, s) != ZOXQM_OK) {
    formatErrorText(errBuf, size, "Cannot add network and service");
    return ZOXQM_INVALID_ARG;
  }
  if (persist != 0) {
    const zoxqm_status w = writePairs(store);
    if (w != ZOXQM_OK) {
      // Erasing is a true undo: addPair() refuses a pair already present, so this key was new in
      // this call.
      store.pairs.erase(pairKey(n, s));
      formatErrorText(errBuf, size, "Cannot update networks and services list into store file.");
      return ZOXQM_IO_FAILED;
    }
  }
  logConfigChange("Authorized network service pair [%s:%s].", n.c_str(), s.c_str());
  return ZOXQM_OK;
}

zoxqm_status sdUnauthorizePair(const char* pair, int persist, char* errBuf, size_t size) {
  if (gSdStore == nullptr || pair == nullptr) {
    formatErrorText(errBuf, size, "Cannot remove network and service");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  const char* slash = strchr(pair, '/');
  // The first slash divides the text: "a/b/c" is network "a" and service "b/c". Without a slash,
  // the whole text is the network and the service is empty.
  const std::string n = slash != nullptr ? std::string(pair, slash) : std::string(pair);
  const std::string s = slash != nullptr ? std::string(slash + 1) : std::string();
  const std::string key = pairKey(n, s);
  if (store.pairs.erase(key) == 0) {
    formatErrorText(errBuf, size, "Cannot remove network and service");
    return ZOXQM_INVALID_ARG;
  }
  if (persist != 0) {
    const zoxqm_status w = writePairs(store);
    if (w != ZOXQM_OK) {
      // The set goes back to what it was, so that memory still agrees with the record that was not
      // rewritten.
      store.pairs.insert(key);
      formatErrorText(errBuf, size, "Cannot update networks and services list into store file.");
      return ZOXQM_IO_FAILED;
    }
  }
  std::string shown = pair;
  if (slash != nullptr) shown[static_cast<size_t>(slash - pair)] = ':';
  logConfigChange("Unauthorized network service pair [%s].", shown.c_str());
  return ZOXQM_OK;
}
