// The administrator form and the pages it posts to.
#include "qmd/admin/admin_security_pages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libqm/platform/derror.h"
#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/admin_general_page.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_login.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/admin/http_page.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

namespace {

// Longest user name and password in bytes, the same as the form's maxlength. It is checked again
// on arrival because a post need not come from the form.
constexpr size_t kMaxField = 16;

// Both submit buttons are named "type", so the value of the one pressed tells
// onSecurityConfigurePage what to do. A change to "Delete" here must be made there too, since that
// handler takes any other value as add or update.
constexpr char kAdministratorForm[] =
    "<form method=\"post\" action=\"security-configure\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td colspan=\"2\"><b>Administrator</b></td></tr>\n"
    "<tr><td>User</td><td><input type=\"text\" name=\"user\" id=\"user\" maxlength=\"16\" "
    "value=\"$_USERNAME_$\"></td></tr>\n"
    "<tr><td>Password</td><td><input type=\"password\" name=\"pass1\" id=\"pass1\" "
    "maxlength=\"16\" autocomplete=\"new-password\"></td></tr>\n"
    "<tr><td>Password again</td><td><input type=\"password\" name=\"pass2\" id=\"pass2\" "
    "maxlength=\"16\" autocomplete=\"new-password\"></td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" name=\"type\" id=\"add\" value=\"Add/Update\"> "
    "<input type=\"submit\" name=\"type\" id=\"delete\" value=\"Delete\"></td></tr>\n"
    "</table>\n</form>\n";

// The routing builds' logging switches (posting to "set_logging").
constexpr char kLoggingForm[] =
    "<form method=\"post\" action=\"set_logging\" id=\"logging-form\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td colspan=\"2\"><b>Logging</b></td></tr>\n"
    "<tr><td><input type=\"checkbox\" name=\"conns\" id=\"conns\" $_LOGCONNS_$></td>"
    "<td>Connections</td></tr>\n"
    "<tr><td><input type=\"checkbox\" name=\"subs\" id=\"subs\" $_LOGSUBS_$></td>"
    "<td>Subject interest</td></tr>\n"
    "<tr><td><input type=\"checkbox\" name=\"data\" id=\"data\" $_LOGDATA_$></td>"
    "<td>Subject data</td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" id=\"set-logging\" "
    "value=\" Apply \"></td></tr>\n"
    "</table>\n</form>\n";

}  // namespace

const char kAdminSecurityUpdatedBox[] =
    "<table width=\"100%\" border=\"1\" cellpadding=\"6\"><tr><td bgcolor=\"#ffd0d0\">"
    "<h3 style=\"color:#a00000\">Security Information Updated!</h3>\n"
    "<p id=\"updated\">Security information has been successfully updated.</p>\n"
    "<p><a href=\"index.html\">Click here to return</a></p></td></tr></table>";

namespace {

// The one administrator form, reused by every request: NULL until adminSecurityPagesCreate has run
// and again after adminSecurityPagesFree.
HttpPage* gForm = nullptr;

// NULL for a missing form as well as a missing field, so callers can look up all fields first and
// test them once.
const char* formField(zoxqmMsg form, const char* name) {
  const char* value = nullptr;
  return form != nullptr && zoxqmMsg_GetStringEx(form, name, &value, 0) == ZOXQM_OK ? value
                                                                                    : nullptr;
}

// The principal administrator is the first entry of the user list; "" when the list is empty.
std::string principal() {
  char name[64] = {};
  return adminUserAt(0, name, sizeof name) ? std::string(name) : std::string();
}

void invalid(zoxqmMsg request, const std::string& text) {
  sendAdminStatusError(request, ZOXQM_INVALID_ARG, text.c_str());
}

// Whoever is logged in may act on their own entry; only the principal
// administrator on the others'. With no administrator the guard let this
// host's request through and anything may be added.
bool mayActOnOthers() {
  const char* who = adminLoggedIn();
  // The count is tested first: with no administrators there is no principal to compare with.
  return adminUserCount() == 0 || (who != nullptr && principal() == who);
}

// "" when nobody is logged in. That never equals a posted user name, because adminUserNameProblem
// refuses empty ones.
std::string loggedInName() {
  const char* who = adminLoggedIn();
  return who != nullptr ? who : "";
}

}  // namespace

zoxqm_status adminSecurityPagesCreate() { return httpPageFromTemplate(&gForm, kAdministratorForm); }

void adminSecurityPagesFree() {
  httpPageFree(gForm);
  // Cleared so that a later adminAnswerDaemonParameters answers with a server error instead of
  // using the freed page.
  gForm = nullptr;
}

const char* adminUserNameProblem(const char* user) {
  if (user == nullptr || user[0] == '\0') return "User field can not be empty.";
  // Exactly 16 characters still pass.
  if (strlen(user) > kMaxField) return "User field can not be longer than 16 characters.";
  // No ':': "a:b" with password "c" and "a" with password "b:c" would have
  // the same credentials.
  for (const char* p = user; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '-' || c == '.' || c == '_';
    if (!ok) return "User field can only contain letters, digits, '.', '-', '_' or spaces.";
  }
  return nullptr;
}

void onDaemonParametersPage(zoxqmEvent event, zoxqmMsg request, void*) {
  // A nonzero result ends the handler here, and nothing more is sent from it.
  if (adminGuard(event, request, "daemon_parameters", AdminPageKind::kConfiguration) != 0) return;
  adminAnswerDaemonParameters(request);
}

// Does no guarding of its own, so a handler that calls it must have passed adminGuard first. Each
// step runs only while `s` is still ZOXQM_OK, and a failure anywhere ends in one server error
// instead of half a page.
void adminAnswerDaemonParameters(zoxqmMsg request) {
  // The name only prefills the form: a suggestion for the first administrator, otherwise the
  // user's own.
  const std::string name = adminUserCount() == 0 ? std::string("Administrator") : loggedInName();
  // The reset must come first: the form still holds the name put in for the previous request, and
  // its placeholder is gone.
  zoxqm_status s = gForm != nullptr ? httpPageReset(gForm) : ZOXQM_NO_MEMORY;
  if (s == ZOXQM_OK) s = httpPageSubstituteEncoded(gForm, "$_USERNAME_$", name.c_str(), 4);
  std::string body = s == ZOXQM_OK ? std::string(httpPageText(gForm)) : std::string();
  if (s == ZOXQM_OK && adminDaemonInfo().routing) {
    const zoxqm_u32 flags = adminLoggingFlags();
    // A copy, since the template is a constant and each request marks its own boxes.
    std::string logging = kLoggingForm;
    // Replaces a placeholder by "checked" or by nothing. Each must occur in kLoggingForm, as
    // replace throws when find returns npos. Flags of 5, for example, check "conns" and "data" and
    // leave "subs" clear.
    const auto mark = [&](const char* placeholder, zoxqm_u32 bit) {
      const size_t at = logging.find(placeholder);
      logging.replace(at, strlen(placeholder), (flags & bit) != 0 ? "checked" : "");
    };
    mark("$_LOGCONNS_$", 1);
    mark("$_LOGSUBS_$", 2);
    mark("$_LOGDATA_$", 4);
    body += logging;
  }
  const AdminDaemonInfo& info = adminDaemonInfo();
  // The hook gets the body built so far, so its part comes after the forms; a false result is
  // treated as lack of memory.
  if (s == ZOXQM_OK && info.moreParameters != nullptr && !info.moreParameters(&body))
    s = ZOXQM_NO_MEMORY;
  if (s == ZOXQM_OK) s = fillGeneralPage("Daemon Parameters Configuration", body.c_str());
  if (s != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  sendAdminPage(request, adminGeneralPage());
}

void onSecurityConfigurePage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "security-configure", AdminPageKind::kConfiguration) != 0) return;
  // The status can be ignored: without "post-data" `form` stays NULL, every field comes back NULL,
  // and the test below answers.
  zoxqmMsg form = nullptr;
  (void)zoxqmMsg_GetMsgEx(request, "post-data", &form, 0);
  const char* type = formField(form, "type");
  const char* user = formField(form, "user");
  const char* pass1 = formField(form, "pass1");
  const char* pass2 = formField(form, "pass2");
  // The password fields must be present even for "Delete", though they may be empty then.
  if (type == nullptr || user == nullptr || pass1 == nullptr || pass2 == nullptr) {
    sendAdminServerError(request);
    return;
  }
  if (const char* problem = adminUserNameProblem(user)) {
    invalid(request, problem);
    return;
  }
  char errText[256] = {};
  zoxqm_status s = ZOXQM_OK;
  if (strcmp(type, "Delete") == 0) {
    if (adminUserCount() == 0) {
      invalid(request, "No administrator and password is set.");
      return;
    }
    // Stricter than changing a password: an administrator who is not the principal is refused here
    // even for their own entry.
    if (!mayActOnOthers()) {
      invalid(request, "'" + loggedInName() + "' is not allowed to delete a user.");
      return;
    }
    s = deleteAdminUser(user, errText, sizeof errText);
    // An unknown user is the caller's mistake and gets the text of the failed call; other failures
    // get the plain server error.
    if (s == ZOXQM_NOT_FOUND) {
      sendAdminStatusError(request, s, errText);
      return;
    }
    if (s != ZOXQM_OK) {
      sendAdminServerError(request);
      return;
    }
    // Once the last administrator is gone, no entry is left that the log-in could belong to.
    if (adminUserCount() == 0) adminForgetLogin();
  } else {
    if (pass1[0] == '\0') return invalid(request, "Password field can not be empty.");
    if (strlen(pass1) > kMaxField)
      return invalid(request, "Password can not be longer than 16 characters.");
    // Compared before anything is encoded or stored, so a typing error leaves the old password in
    // force.
    if (strcmp(pass1, pass2) != 0) return invalid(request, "Passwords do not match");
    // The user list is given the base64 of "user:password", the form in which Basic authentication
    // sends it.
    std::string clear = std::string(user) + ":" + pass1;
    // Four characters for every three bytes begun, plus the NUL: "bob:secret" has 10 bytes, which
    // makes 4 * 4 + 1 = 17.
    std::string token(4 * ((clear.size() + 2) / 3) + 1, '\0');
    s = httpBase64Encode(clear.c_str(), token.data(), token.size());
    // Wiped before the status is looked at, so the clear text goes on the failing path too.
    // explicit_bzero is used because a plain memset of a dying buffer may be optimized away.
    explicit_bzero(clear.data(), clear.size());
    if (s != ZOXQM_OK) return invalid(request, "Password generation failed");
    bool exists = false;
    // Walks the list until the name is found or adminUserAt reports its end. The comparison is
    // case-sensitive, so "Bob" and "bob" are two users.
    for (zoxqm_u32 i = 0; !exists; ++i) {
      char name[64];
      if (!adminUserAt(i, name, sizeof name)) break;
      exists = strcmp(name, user) == 0;
    }
    // The first administrator gets through here, because mayActOnOthers is true while the list is
    // empty.
    if (!exists && !mayActOnOthers()) {
      // The token is only an encoding of the password, so each way out from here on has to wipe
      // it.
      explicit_bzero(token.data(), token.size());
      return invalid(request, "'" + loggedInName() + "' is not allowed to add a user.");
    }
    // Administrators may change their own password; for another's entry they must be the
    // principal.
    if (exists && loggedInName() != user && !mayActOnOthers()) {
      explicit_bzero(token.data(), token.size());
      return invalid(request,
                     "You are not allowed to change password for '" + std::string(user) + "'.");
    }
    s = exists ? setAdminPassword(user, token.c_str(), errText, sizeof errText)
               : addAdminUser(user, token.c_str(), errText, sizeof errText);
    // Done before the status is tested, so success and failure both pass it.
    explicit_bzero(token.data(), token.size());
    if (s != ZOXQM_OK) {
      // errText starts out empty, so when the call left no text the status's own text is shown.
      sendAdminStatusError(request, s, errText[0] != '\0' ? errText : zoxqmStatus_GetText(s));
      return;
    }
  }
  // Reached by a successful delete as well as by an add or update.
  HttpPage* page = renderAdminErrorPage("Security Information", kAdminSecurityUpdatedBox);
  if (page == nullptr) {
    sendAdminServerError(request);
    return;
  }
  sendAdminPage(request, page);
}

void onLogoutPage(zoxqmEvent event, zoxqmMsg request, void* closure) {
  if (adminGuard(event, request, "logout", AdminPageKind::kConfiguration, true) != 0) return;
  // Comes after the guard, which needs the log-in, and before the answer, so the page that follows
  // is built with the log-in already ended.
  adminLogout();
  // The General Information page, on HTTP unless there is none.
  onAdminGeneralPage(event, request, closure);
}
