// The maintenance pages: memory pools, profiling and the routing builds'
// logging switches.
#include "qmd/admin/admin_maintenance_pages.h"

#include <string.h>

#include <atomic>
#include <string>

#include "libqm/containers/pool.h"
#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_page_text.h"
#include "qmd/admin/admin_security_pages.h"
#include "qmd/admin/admin_status_pages.h"
#include "qmd/admin/admin_user_error.h"
#include "zoxqm/msg.h"

namespace {

// Counted after the kind prefix, so "sub:" and 255 more bytes, 259 in all, still pass.
constexpr size_t kMaxDumpArgument = 255;
constexpr size_t kErrorSize = 512;
// Masks in the daemon's profiling flag word. The handlers here change just these two bits and hand
// the others back as they read them.
constexpr zoxqm_u32 kProfileFuncs = 1;
constexpr zoxqm_u32 kProfileMem = 2;

// The input names "funcs" and "mem" are the fields onSetProfilingPage reads, so rename them in
// both places. Each placeholder stands here once, because replaced() fills one occurrence per
// call.
constexpr char kProfilingForm[] =
    "<form method=\"post\" action=\"set_profiling\" id=\"profiling-form\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td><input type=\"checkbox\" name=\"funcs\" id=\"funcs\" $_PROFILE_FUNCS_$></td>"
    "<td>Function timing</td></tr>\n"
    "<tr><td><input type=\"checkbox\" name=\"mem\" id=\"mem\" $_PROFILE_MEM_$></td>"
    "<td>Memory profiling</td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" id=\"set-profiling\" value=\" Apply \">"
    "</td></tr>\n</table>\n</form>\n";

// One dump at a time: a request while one runs shows the form alone.
std::atomic<bool> gDumping{false};

// Plain ASCII ranges instead of isalnum keep the answer independent of the locale; bytes above
// 0x7F are refused.
bool dumpCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         strchr("._->*%:", c) != nullptr;
}

// Browsers leave an unchecked box out of a form, so a missing field alone can't tell "switched
// off" from "no form sent". The set handlers ask this first; otherwise a request without a form
// would clear their switches.
bool hasPostData(zoxqmMsg request) {
  zoxqmMsg form = nullptr;
  return zoxqmMsg_GetMsgEx(request, "post-data", &form, 0) == ZOXQM_OK && form != nullptr;
}

// Works on its own copy and fills the first occurrence; text without the placeholder comes back
// unchanged.
std::string replaced(std::string text, const char* placeholder, const char* value) {
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, strlen(placeholder), value);
  return text;
}

// Reads the flags afresh, so after a change the form shows what the daemon now reports, not what
// was posted. A build without the profilingFlags hook shows both boxes clear. With flags 2, "mem"
// is checked and "funcs" is not.
void answerProfiling(zoxqmMsg request) {
  const AdminDaemonInfo& info = adminDaemonInfo();
  const zoxqm_u32 flags = info.profilingFlags != nullptr ? info.profilingFlags() : 0;
  std::string form = kProfilingForm;
  form = replaced(form, "$_PROFILE_FUNCS_$", (flags & kProfileFuncs) != 0 ? "checked" : "");
  form = replaced(form, "$_PROFILE_MEM_$", (flags & kProfileMem) != 0 ? "checked" : "");
  if (fillGeneralPage("Profiling Configuration", form.c_str()) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  sendAdminPage(request, adminGeneralPage());
}

}  // namespace

// The first matching kind decides, which is enough since no kind is the start of another.
// "sub:a.>" is checked as "a.>"; "rt:" alone passes with nothing after it; "foo" matches no kind
// and is refused.
bool adminDumpCommandAllowed(std::string_view command) {
  static constexpr std::string_view kKinds[] = {
      "rt:", "sub:", "link:", "psrc:", "npth:", "gpth:", "all:"};
  for (std::string_view kind : kKinds) {
    // substr cuts its count to what is there, so a command shorter than the kind simply compares
    // unequal.
    if (command.substr(0, kind.size()) != kind) continue;
    const std::string_view rest = command.substr(kind.size());
    if (rest.size() > kMaxDumpArgument) return false;
    for (char c : rest)
      if (!dumpCharacter(c)) return false;
    return true;
  }
  return false;
}

void onDumpPoolsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "dump_pools", AdminPageKind::kConfiguration) != 0) return;
  // The dump has to come before the answer, which copies the log as it stands at that moment.
  _zoxqmPool_DumpAll();
  adminAnswerCurrentLog(request);
}

void onProfilingPage(zoxqmEvent event, zoxqmMsg request, void*) {
  const std::string args = adminSessionArgs(request);
  // "r:sub:a.>" asks for a dump with the command "sub:a.>". The test comes before the guard
  // because the guard is told whether this request dumps or only shows the form.
  const bool dump = args.compare(0, 2, "r:") == 0;
  if (adminGuard(event, request, "profiling", AdminPageKind::kConfiguration, dump) != 0) return;
  const AdminDaemonInfo& info = adminDaemonInfo();
  const std::string command = dump ? args.substr(2) : std::string();
  // The exchange stays last: it sets gDumping, and a refused command or a missing hook must not
  // leave it set. Only the request that found it false runs the dump and clears it again.
  if (dump && info.dumpRouterTables != nullptr && adminDumpCommandAllowed(command) &&
      !gDumping.exchange(true)) {
    info.dumpRouterTables(command.c_str());
    gDumping.store(false);
  }
  answerProfiling(request);
}

void onSetProfilingPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "set_profiling", AdminPageKind::kConfiguration, true) != 0) return;
  if (!hasPostData(request)) {
    sendAdminServerError(request);
    return;
  }
  const AdminDaemonInfo& info = adminDaemonInfo();
  // Starts from the present flags so that bits this form doesn't show survive. With flags 3 and
  // only "mem" posted, 2 is set.
  zoxqm_u32 flags = info.profilingFlags != nullptr ? info.profilingFlags() : 0;
  if (adminPostField(request, "funcs") != nullptr) {
    flags |= kProfileFuncs;
  } else {
    // The reset runs whenever the form arrives with this box clear, even if timing was already
    // off.
    flags &= ~kProfileFuncs;
    // Timing that starts again starts from zero.
    if (info.resetProfiles != nullptr) info.resetProfiles();
  }
  if (adminPostField(request, "mem") != nullptr)
    flags |= kProfileMem;
  else
    flags &= ~kProfileMem;
  if (info.setProfilingFlags != nullptr) info.setProfilingFlags(flags);
  answerProfiling(request);
}

void onSetLoggingPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "set_logging", AdminPageKind::kConfiguration, true) != 0) return;
  const AdminDaemonInfo& info = adminDaemonInfo();
  if (!hasPostData(request) || info.setLoggingFlags == nullptr) {
    sendAdminServerError(request);
    return;
  }
  // Built from zero, unlike the profiling flags: the form states the whole set, and a box left out
  // is switched off. "conns" and "data" together give 1 + 4 = 5.
  zoxqm_u32 flags = 0;
  if (adminPostField(request, "conns") != nullptr) flags |= 1;
  if (adminPostField(request, "subs") != nullptr) flags |= 2;
  if (adminPostField(request, "data") != nullptr) flags |= 4;
  // Zeroed, so the error page gets an empty string if the hook fails without writing a text.
  char errText[kErrorSize] = {};
  const zoxqm_status s = info.setLoggingFlags(flags, errText, sizeof errText);
  if (s != ZOXQM_OK) {
    sendAdminStatusError(request, s, errText);
    return;
  }
  adminAnswerDaemonParameters(request);
}
