// The user name. It is looked up once: the static buffer is handed to every
// thread, so it must not be rewritten while another thread reads it.

#include <pwd.h>
#include <unistd.h>

#include "libqm/platform/sd_pid.h"
#include "libqm/platform/sd_str.h"
#include "libqm/platform/sd_thread.h"

namespace {

char gUserName[64];
_zoxqmThreadOnce gUserOnce = ZOXQM_THREAD_ONCE_INIT;

void lookUpUserName() {
  if (getlogin_r(gUserName, sizeof gUserName) == 0 && gUserName[0] != '\0') return;
  struct passwd pw;
  struct passwd* result = nullptr;
  char scratch[1024];
  if (getpwuid_r(getuid(), &pw, scratch, sizeof scratch, &result) == 0 && result != nullptr &&
      result->pw_name != nullptr) {
    _zoxqm_strncpy(gUserName, result->pw_name, sizeof gUserName);
    return;
  }
  _zoxqm_strncpy(gUserName, "Unknown user", sizeof gUserName);
}

}  // namespace

extern "C" const char* _zoxqm_GetUserName(void) {
  _zoxqmThread_Once(&gUserOnce, lookUpUserName);
  return gUserName;
}
