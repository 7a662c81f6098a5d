// The Basic log-in of the administrators: which one is logged in and since
// when, and the check of a request's "authorization" header.
//
// One administrator works at a time: another one is refused while the
// logged-in one's last accepted request is at most 600 seconds old. The
// state is used only on the administration's page thread, so it has no
// lock; the administrator table it checks against takes the daemon mutex.
// Nothing here logs or keeps a password, a token or the header.
#pragma once

#include <stddef.h>
#include <time.h>

#include "qmd/process/login_throttle.h"
#include "zoxqm/types.h"

constexpr time_t kAdminLoginSeconds = 600;

enum class AdminLoginResult {
  kAccepted,      // the request is this administrator's
  kAskAgain,      // no, or wrong, credentials: answer with the 401 demand
  kOtherLoggedIn  // right credentials, but another administrator works
};

// Checks the "authorization" header (NULL when the request has none) of a
// request from `peer` (network order). kOtherLoggedIn copies the name of
// the one logged in into `other`. A failed log-in is counted against the
// peer's address in adminLoginThrottle and logged with the address and the
// count, at most once a minute per address.
AdminLoginResult adminLogin(const char* authorization, zoxqm_ipaddr32 peer, char* other,
                            size_t otherSize);

// The throttle of the administrators' log-ins, per address; the web server
// holds requests with credentials to the turns it gives.
LoginThrottle& adminLoginThrottle();

// The logged-in administrator's name, or NULL.
const char* adminLoggedIn();
// Forgets the logged-in administrator, logging "User [%s] logged out.".
void adminLogout();
// Forgets the logged-in administrator without a line (the administrators
// are all gone, or the administration stops).
void adminForgetLogin();

// Tests: the clock the 600 seconds are counted on (NULL: the wall clock).
void setAdminLoginClock(time_t (*now)());
