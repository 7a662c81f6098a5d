// The Basic log-in of the administrators.
#include "qmd/admin/admin_login.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/log/daemon_log.h"
#include "qmd/log/log_limit.h"

namespace {

// Page thread only.
struct LoginState {
  std::string user;  // empty: nobody
  time_t lastRequest = 0;
};
LoginState gLogin;
time_t (*gClock)() = nullptr;

time_t now() { return gClock != nullptr ? gClock() : time(nullptr); }

LogLimiter& failedLogins() {
  static LogLimiter limiter;
  return limiter;
}

void logFailure(zoxqm_ipaddr32 peer) {
  char address[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = peer;
  (void)inet_ntop(AF_INET, &a, address, sizeof address);
  LoginThrottle::Clock::duration next{};
  const zoxqm_u32 failures = adminLoginThrottle().failed(peer, LoginThrottle::Clock::now(), &next);
  char key[40];
  snprintf(key, sizeof key, "log-in from %s", address);
  failedLogins().log(key,
                     "Failed administrator log-in from %s. Failures in a row from there: %u; its "
                     "next log-in is checked after %.3g s.",
                     address, failures, std::chrono::duration<double>(next).count());
}

// The decoded "user:password" of a Basic header, or false. The buffer is
// wiped by the caller.
bool decodeBasic(const char* header, char* decoded, size_t size) {
  const char* blank = strchr(header, ' ');
  if (blank == nullptr) return false;
  if (static_cast<size_t>(blank - header) != 5 || strncasecmp(header, "Basic", 5) != 0)
    return false;
  const char* token = blank + 1;
  while (*token == ' ') ++token;
  size_t length = 0;
  if (httpBase64Decode(token, decoded, size, &length) != ZOXQM_OK) return false;
  // A NUL inside would cut the text that is hashed; no ':' is no user.
  return length == strlen(decoded) && strchr(decoded, ':') != nullptr;
}

}  // namespace

AdminLoginResult adminLogin(const char* authorization, zoxqm_ipaddr32 peer, char* other,
                            size_t otherSize) {
  char decoded[256];
  char user[64] = {};
  bool ok = authorization != nullptr && strlen(authorization) < 2 * sizeof decoded &&
            decodeBasic(authorization, decoded, sizeof decoded);
  if (ok) ok = findAdminLogin(user, sizeof user, decoded) == ZOXQM_OK;
  explicit_bzero(decoded, sizeof decoded);
  if (!ok) {
    // A browser's first request carries no header: not a failure yet.
    if (authorization != nullptr) logFailure(peer);
    return AdminLoginResult::kAskAgain;
  }
  adminLoginThrottle().succeeded(peer);
  const time_t t = now();
  if (!gLogin.user.empty()) {
    if (gLogin.user == user) {
      gLogin.lastRequest = t;
      return AdminLoginResult::kAccepted;
    }
    if (t - gLogin.lastRequest <= kAdminLoginSeconds) {
      if (other != nullptr && otherSize != 0) snprintf(other, otherSize, "%s", gLogin.user.c_str());
      return AdminLoginResult::kOtherLoggedIn;
    }
    logConfigChange("User [%s] logged out.", gLogin.user.c_str());
  }
  gLogin.user = user;
  gLogin.lastRequest = t;
  logConfigChange("User [%s] logged in.", user);
  return AdminLoginResult::kAccepted;
}

LoginThrottle& adminLoginThrottle() {
  static LoginThrottle throttle(LoginThrottle::daemonSettings());
  return throttle;
}

const char* adminLoggedIn() { return gLogin.user.empty() ? nullptr : gLogin.user.c_str(); }

// A log-out also forgets the verified credentials, so that the next
// request's are checked again in full.
void adminLogout() {
  forgetVerifiedAdminLogins();
  if (gLogin.user.empty()) return;
  logConfigChange("User [%s] logged out.", gLogin.user.c_str());
  gLogin.user.clear();
}

void adminForgetLogin() {
  forgetVerifiedAdminLogins();
  gLogin.user.clear();
}

void setAdminLoginClock(time_t (*clock)()) { gClock = clock; }
