// Authentication of a secure daemon's clients: a user's password, or a
// registered certificate that the TLS handshake proved the client holds.
#include <openssl/x509.h>

#include "libqm/platform/derror.h"
#include "qmd/secure/md5_crypt.h"
#include "qmd/secure/sd_store.h"
#include "qmd/secure/sd_store_state.hpp"

using namespace sd;

namespace {

// A hash that no password makes, checked against for unknown users so
// that the time taken does not tell whether the user exists.
constexpr char kNoUserHash[] = "$1$nousersa$..............ZZZZZZZ";

std::string derOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  std::string bytes;
  if (n > 0) bytes.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return bytes;
}

std::string subjectLine(X509* certificate) {
  char* text = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
  std::string line = text != nullptr ? text : "?";
  OPENSSL_free(text);
  return line;
}

// A client's user name as a log line may show it: printable characters
// only, so that no name can forge a line.
std::string shownName(const char* user) {
  if (user == nullptr) return "NULL";
  std::string shown;
  for (const char* p = user; *p != '\0'; ++p) shown.push_back(*p >= 0x20 && *p < 0x7F ? *p : '?');
  return shown;
}

}  // namespace

bool sdAuthenticate(const char* user, const char* password, X509* certificate,
                    std::string* provenUser, std::string* failureLine) {
  bool ok = false;
  std::string proven;
  if (gSdStore != nullptr) {
    SdStore& store = *gSdStore;
    std::lock_guard<std::mutex> hold(store.lock);
    if (user != nullptr && password != nullptr) {
      auto it = store.users.find(user);
      if (it != store.users.end()) {
        ok = checkPassword(*it->second, password);
        if (ok) proven = it->second->name;
      } else {
        (void)md5CryptMatches(password, kNoUserHash);
      }
    }
    if (!ok && certificate != nullptr) {
      auto it = store.identities.find(derOf(certificate));
      if (it != store.identities.end()) {
        ok = true;
        proven = it->second->owner->name;
      }
    }
  }
  const std::string cert = certificate != nullptr ? subjectLine(certificate) : "NULL";
  if (!ok && failureLine != nullptr)
    *failureLine = "User [" + shownName(user) + "] Cert [" + cert + "] authentication=failed";
  else
    _zoxqm_derror("User [%s] Cert [%s] authentication=%s", shownName(user).c_str(), cert.c_str(),
                  ok ? "succeeded" : "failed");
  if (ok && provenUser != nullptr) *provenUser = proven;
  return ok;
}
