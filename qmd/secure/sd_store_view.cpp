// The store's contents as the configuration document shows and compares
// them.
#include <mutex>

#include "qmd/secure/sd_store.h"
#include "qmd/secure/sd_store_state.hpp"

// Copies the store's defaults, pairs, subject texts and user names into a caller's view, or tests
// one user's password, while holding the store's lock. The view is emptied before the store is
// looked for, so a failed call leaves no stale entries.
zoxqm_status sdStoreView(SdStoreView* out) {
  *out = SdStoreView{};
  if (gSdStore == nullptr) return ZOXQM_NOT_INITIALIZED;
  SdStore& store = *gSdStore;
  std::lock_guard<std::mutex> hold(store.lock);
  out->defaultNetwork = store.defaultNetwork;
  out->defaultService = store.defaultService;
  // A key holds both halves around a NUL: "ab\0cd" splits at 2 into "ab" and "cd".
  for (const std::string& key : store.pairs) {
    const size_t nul = key.find('\0');
    if (nul == std::string::npos)
      out->pairs.emplace_back(key, std::string());
    else
      out->pairs.emplace_back(key.substr(0, nul), key.substr(nul + 1));
  }
  for (const auto& s : store.publishable.entries) out->publishable.push_back(s->text);
  for (const auto& s : store.subscribable.entries) out->subscribable.push_back(s->text);
  for (const auto& [name, user] : store.users) out->users.push_back(name);
  return ZOXQM_OK;
}

bool sdUserPasswordIs(const char* user, const char* password) {
  if (gSdStore == nullptr || user == nullptr) return false;
  SdStore& store = *gSdStore;
  std::lock_guard<std::mutex> hold(store.lock);
  const auto it = store.users.find(user);
  // A null password needs no test above because checkPassword refuses it.
  return it != store.users.end() && sd::checkPassword(*it->second, password);
}
