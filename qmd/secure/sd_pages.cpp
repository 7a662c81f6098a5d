/*
 * Serves the administration pages that show and change the secure daemon's store. A handler asks
 * the guard first, then reads the posted fields, calls the store's operations and ends in an
 * error, a redirect or a freshly drawn page. The answer functions read the store, fill one row
 * template per entry, collect the rows and put them into the page template. Nothing is kept here
 * between requests: the user being edited travels in the hidden_name field or in the page's
 * arguments. Posted secrets must be wiped after their last use and before the handler returns.
 */
#include "qmd/secure/sd_pages.h"

#include <openssl/crypto.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "libqm/platform/datetime.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_form.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_security_pages.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/secure/sd_page_forms.h"
#include "qmd/secure/sd_pair_check.h"
#include "qmd/secure/sd_store.h"
#include "qmd/secure/store_directory.h"

namespace {

// The operations' error texts.
constexpr size_t kErrorSize = 256;
// The largest certificate file taken (the store's own limit too).
constexpr off_t kMaxCertificateFile = 1 << 20;

constexpr char kNoUser[] = "You must select a username first.";
constexpr char kNoCertificate[] = "You must select a certificate first.";
constexpr char kBadPathname[] = "You must provide a valid pathname.";

using Request = AdminFormRequest;

// On false the handlers return without sending anything, so the answer to a refused request is
// left to the guard. It has to run before the form is read or the store is touched.
bool passes(zoxqmEvent event, zoxqmMsg request, const char* page) {
  return adminGuard(event, request, page, AdminPageKind::kConfiguration) == 0;
}

void refuse(zoxqmMsg request, zoxqm_status s, const std::string& text) {
  sendAdminStatusError(request, s, text.c_str());
}

// Every value of the fields named exactly `name`, in the order posted.
std::vector<std::string> valuesOf(const Request& r, const char* name) {
  // The values are copied, so they do not depend on the form's memory. An absent name gives an
  // empty vector, and a value posted twice stays in twice.
  std::vector<std::string> out;
  const char* n = nullptr;
  const char* v = nullptr;
  for (zoxqm_u32 i = 0; r.fieldAt(i, &n, &v); ++i)
    if (strcmp(n, name) == 0) out.emplace_back(v);
  return out;
}

// A posted secret, wiped in the form's own copy once it was used.
void wipe(const char* value) {
  // OPENSSL_cleanse is used because a plain memset on memory that is not read again may be
  // optimized away. The length comes from the text itself, so a wiped value reads as empty and a
  // second wipe does nothing. NULL is accepted, so callers can pass a field that was not posted.
  if (value != nullptr) OPENSSL_cleanse(const_cast<char*>(value), strlen(value));
}

// A removal that failed after others went through says how many did.
std::string partial(const char* text, size_t removed) {
  return std::string(text) + " Removed before this failure: " + std::to_string(removed) + ".";
}

// A change page without its form answers Server Error: false then.
bool posted(const Request& r) {
  // On false the answer has already been sent; the caller must only return.
  if (!r.posted()) sendAdminServerError(r.message());
  return r.posted();
}

// Removes each item in turn; the first failure is the answer, naming how
// many went before it (false then).
template <typename Items, typename Remove>
bool removeEach(zoxqmMsg request, const Items& items, Remove remove) {
  size_t removed = 0;
  for (const auto& item : items) {
    // A new zeroed buffer for each item keeps one item's text out of the next. The callback gets
    // only a pointer, so every callback counts on exactly kErrorSize bytes here.
    char err[kErrorSize] = {};
    const zoxqm_status s = remove(item, err);
    if (s != ZOXQM_OK) {
      // Earlier removals are not undone. If the third of five items fails, the first two are gone,
      // the text ends in "Removed before this failure: 2." and the last two are not tried.
      refuse(request, s, partial(err, removed));
      return false;
    }
    ++removed;
  }
  // An empty list also ends here as a success, so a handler that wants at least one choice must
  // check for that itself.
  return true;
}

// The page in the general layout, or Server Error when a part of it could
// not be rendered.
void sendRendered(zoxqmMsg request, const char* subtitle, const AdminPageText& page, bool ok) {
  // The callers pass in `ok` the state of the row and list parts. Without it, a row that failed to
  // render would go out as a list that merely looks shorter.
  if (ok)
    sendAdminFormPage(request, subtitle, page);
  else
    sendAdminServerError(request);
}

// A certificate id as the lists write it; 0 (which no certificate has)
// for anything else, so the store answers that it cannot find it.
zoxqm_u64 certificateId(const std::string& text) {
  // UINT64_MAX has 20 digits, so longer text cannot be an id. Leading zeros count towards the
  // length.
  if (text.empty() || text.size() > 20) return 0;
  zoxqm_u64 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const zoxqm_u64 digit = static_cast<zoxqm_u64>(c - '0');
    // Tests before multiplying, so v * 10 + digit cannot wrap. For 18446744073709551616 the last
    // step has v = 1844674407370955161 and digit 6; the bound is 1844674407370955160, so the
    // result is 0. With a last digit of 5 the bound equals v and the number is taken.
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  return v;
}

const char* daemonName() { return adminDaemonInfo().routing ? "qmsrd" : "qmsd"; }

// --- Networks and services -------------------------------------------------

void answerNetworks(zoxqmMsg request) {
  // The view is read anew for each answer, so after a change the page shows what the store now
  // holds and not what was posted.
  SdStoreView view;
  if (sdStoreView(&view) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  AdminPageText page(sdforms::kNetworksPage), row(sdforms::kPairRow), rows(nullptr);
  for (const auto& [network, service] : view.pairs) {
    row.reset();
    row.put("$_SD_LISTTYPE_$", "remove_list");
    // The key is the pair as one text, which onRemoveNetworksServices hands to the store unsplit.
    // An empty part stays empty in it: no network and the service "7500" give the key "/7500",
    // while the cell shows "(DEFAULT)".
    row.encoded("$_SD_REMOVEKEY_$", network + "/" + service, kPageHtml);
    row.encoded("$_SD_NETWORK_$", network.empty() ? "(DEFAULT)" : network, kPageHtmlNbsp);
    row.encoded("$_SD_SERVICE_$", service.empty() ? "(DEFAULT)" : service, kPageHtmlNbsp);
    rows.append(row);
  }
  if (view.pairs.empty()) rows.append(sdforms::kEmptyRow);
  // The rows are already markup with their values encoded, so they go in with put; encoding them
  // again would show the tags as text.
  page.put("$_SD_AUTHORIZED_NETWORKS_SERVICES_LIST_$", rows.text());
  sendRendered(request, "Secure Daemon Networks And Services Configuration", page,
               row.ok() && rows.ok());
}

void onNetworksServices(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_networks_services")) return;
  answerNetworks(request);
}

void onRemoveNetworksServices(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_remove_networks_services")) return;
  const Request r(request);
  if (!posted(r)) return;
  const bool done =
      removeEach(request, valuesOf(r, "remove_list"), [](const std::string& pair, char* err) {
        // The callback cannot take sizeof of the buffer, as `err` is only a pointer here, so it
        // names the size that removeEach uses.
        return sdUnauthorizePair(pair.c_str(), 1, err, kErrorSize);
      });
  if (done) answerNetworks(request);
}

// The fields of a pair form; a missing one counts as empty.
void pairFields(const Request& r, std::string* network, std::string* service) {
  const char* n = r.field("network");
  const char* s = r.field("service");
  *network = n != nullptr ? n : "";
  *service = s != nullptr ? s : "";
}

void onAddNetworkService(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_add_network_service")) return;
  const Request r(request);
  if (!posted(r)) return;
  std::string network, service;
  pairFields(r, &network, &service);
  // Only the pair with both parts empty is turned away here; one empty part is a normal pair and
  // goes on to the check.
  if (network.empty() && service.empty()) {
    refuse(request, ZOXQM_INVALID_ARG, "Default network and service are authorized by default.");
    return;
  }
  char err[kErrorSize] = {};
  zoxqm_status s = sdCheckPair(network, service, err, sizeof err);
  // The store is asked only when the check has passed, so `err` holds the text of whichever of the
  // two failed.
  if (s == ZOXQM_OK) s = sdAuthorizePair(network.c_str(), service.c_str(), 1, err, sizeof err);
  if (s != ZOXQM_OK) {
    refuse(request, s, err);
    return;
  }
  answerNetworks(request);
}

void onSetDefault(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_set_default")) return;
  const Request r(request);
  if (!posted(r)) return;
  std::string network, service;
  pairFields(r, &network, &service);
  char err[kErrorSize] = {};
  // Unlike onAddNetworkService, this handler lets a pair with both parts empty go on to the check
  // and the store.
  zoxqm_status s = sdCheckPair(network, service, err, sizeof err);
  if (s == ZOXQM_OK) s = sdSetDefaultPair(network.c_str(), service.c_str(), err, sizeof err);
  if (s != ZOXQM_OK) {
    refuse(request, s, err);
    return;
  }
  adminAnswerDaemonParameters(request);
}

// --- Subjects ------------------------------------------------------------------

void answerSubjects(zoxqmMsg request) {
  SdStoreView view;
  if (sdStoreView(&view) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  AdminPageText page(sdforms::kSubjectsPage), row(sdforms::kSubjectRow), rows(nullptr);
  bool ok = true;
  // Fills one of the page's two lists. Both calls share `row` and `rows` by reference, so `rows`
  // must be reset at the start or the second list would begin with the entries of the first.
  const auto list = [&](const std::vector<std::string>& subjects, const char* kind,
                        const char* placeholder) {
    rows.reset();
    for (const std::string& subject : subjects) {
      row.reset();
      row.put("$_SD_LISTTYPE_$", kind);
      row.encoded("$_SD_REMOVEKEY_$", subject, kPageHtml);
      row.encoded("$_SD_SUBJECT_$", subject, kPageHtmlNbsp);
      rows.append(row);
    }
    if (subjects.empty()) rows.append(sdforms::kEmptyRow);
    // The state is gathered after each list because the next call reuses the same two parts; a
    // failure in either list then stays in `ok` until the page is sent.
    ok = ok && row.ok() && rows.ok();
    page.put(placeholder, rows.text());
  };
  list(view.publishable, "publishable", "$_SD_PUBLISHABLE_LIST_$");
  list(view.subscribable, "subscribable", "$_SD_SUBSCRIBABLE_LIST_$");
  sendRendered(request, "Secure Daemon Authorized Subjects Configuration", page, ok);
}

void onSubjects(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_subjects")) return;
  answerSubjects(request);
}

void onAddSubject(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_add_subject")) return;
  const Request r(request);
  const char* subject = r.field("subject");
  if (!r.posted() || subject == nullptr) {
    sendAdminServerError(request);
    return;
  }
  if (subject[0] == '\0') {
    refuse(request, ZOXQM_INVALID_ARG, "Subject is empty, please check your parameters.");
    return;
  }
  // Only the presence of these fields counts, not their values.
  const bool publishable = r.field("publishable") != nullptr;
  const bool subscribable = r.field("subscribable") != nullptr;
  // With no choice posted, the subject goes to both lists. Posting publishable alone adds to that
  // list only, and posting publishable with subscribable has the same effect as both.
  const bool both = r.field("both") != nullptr || (!publishable && !subscribable);
  char err[kErrorSize] = {};
  zoxqm_status s = ZOXQM_OK;
  // Both lists: the first failure is the answer, so a change that did not
  // happen is never reported as done.
  if (both || publishable) s = sdAddSubject(kSdPublishable, subject, 1, err, sizeof err);
  // Runs only if the first add went through or was not asked for. If this one fails, the refusal
  // is shown although the subject stays in the publishable list.
  if (s == ZOXQM_OK && (both || subscribable))
    s = sdAddSubject(kSdSubscribable, subject, 1, err, sizeof err);
  if (s != ZOXQM_OK) {
    refuse(request, s, err);
    return;
  }
  answerSubjects(request);
}

void onRemoveSubjects(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_remove_subjects")) return;
  const Request r(request);
  if (!posted(r)) return;
  // Each choice keeps the list it came from, so one removeEach call covers both lists in posted
  // order and its count of removals spans the two.
  std::vector<std::pair<int, std::string>> chosen;
  const char* name = nullptr;
  const char* value = nullptr;
  for (zoxqm_u32 i = 0; r.fieldAt(i, &name, &value); ++i) {
    if (strcmp(name, "publishable") == 0) chosen.emplace_back(kSdPublishable, value);
    if (strcmp(name, "subscribable") == 0) chosen.emplace_back(kSdSubscribable, value);
  }
  const bool done =
      removeEach(request, chosen, [](const std::pair<int, std::string>& item, char* err) {
        return sdRemoveSubject(item.first, item.second.c_str(), 1, err, kErrorSize);
      });
  if (!done) return;
  answerSubjects(request);
}

// --- Users ---------------------------------------------------------------------

void answerUsers(zoxqmMsg request) {
  SdStoreView view;
  if (sdStoreView(&view) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  AdminPageText page(sdforms::kUsersPage), option(sdforms::kOption), options(nullptr);
  for (const std::string& user : view.users) {
    option.reset();
    // The same placeholder is filled twice, with a different encoding each time, so the order of
    // these two calls matters.
    option.encoded("$_SD_OPTION_PLACEHOLDER_$", user, kPageHtml);
    option.encoded("$_SD_OPTION_PLACEHOLDER_$", user, kPageHtmlNbsp);
    options.append(option);
  }
  page.put("$_SD_OPTION_LIST_$", options.text());
  sendRendered(request, "Users", page, option.ok() && options.ok());
}

// The user's name shown and in the hidden field of a page.
void putUser(AdminPageText* page, const std::string& user) {
  // The shown name and the hidden one are encoded differently because the hidden one is posted
  // back as hidden_name, from which the next handler learns whose data to change.
  page->encoded("$_SD_USERNAME_$", user, kPageHtmlNbsp);
  page->encoded("$_SD_HIDDEN_NAME_$", user, kPageHtml);
}

void answerCertificates(zoxqmMsg request, const std::string& user) {
  std::vector<zoxqm_u64> ids;
  char err[kErrorSize] = {};
  const zoxqm_status s = sdGetUserCertificates(&ids, user.c_str(), err, sizeof err);
  if (s != ZOXQM_OK) {
    refuse(request, s, err);
    return;
  }
  AdminPageText page(sdforms::kCertificatesPage), option(sdforms::kCertificateOption),
      options(nullptr);
  putUser(&page, user);
  // The add form carries the name too.
  page.encoded("$_SD_HIDDEN_NAME_$", user, kPageHtml);
  // The option carries the id, while the number shown is the place in the list counted from 1: ids
  // 70 and 12 appear as 1 and 2. The id goes in twice, before and after the position.
  for (size_t i = 0; i < ids.size(); ++i) {
    option.reset();
    option.number64("$_SD_OPTION_VALUE_$", ids[i]);
    option.number("$_SD_OPTION_POSITION_$", static_cast<zoxqm_u32>(i + 1));
    option.number64("$_SD_OPTION_VALUE_$", ids[i]);
    options.append(option);
  }
  page.put("$_SD_OPTION_LIST_$", options.text());
  sendRendered(request, "Certificates", page, option.ok() && options.ok());
}

void onEditUsers(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_edit_users")) return;
  const Request r(request);
  if (!r.posted()) {
    answerUsers(request);
    return;
  }
  const std::vector<std::string> users = valuesOf(r, "users");
  // Remove is looked at first and wins over the other buttons. It takes every chosen user, while
  // the password and certificate pages below take only the first.
  if (r.field("Remove_button") != nullptr) {
    if (users.empty()) {
      refuse(request, ZOXQM_INVALID_ARG, kNoUser);
      return;
    }
    const bool done = removeEach(request, users, [](const std::string& user, char* err) {
      return sdRemoveUser(user.c_str(), err, kErrorSize);
    });
    if (done) sendAdminPathRedirect(request, "sd_edit_users", "");
    return;
  }
  // A form with none of the known buttons is an error, whether or not a user was chosen.
  if (r.field("Password_button") == nullptr && r.field("Certificates_button") == nullptr) {
    sendAdminServerError(request);
    return;
  }
  if (users.empty()) {
    refuse(request, ZOXQM_INVALID_ARG, kNoUser);
    return;
  }
  // If both buttons are posted, the password page wins.
  if (r.field("Certificates_button") != nullptr && r.field("Password_button") == nullptr) {
    answerCertificates(request, users.front());
    return;
  }
  AdminPageText page(sdforms::kPasswordPage);
  putUser(&page, users.front());
  sendAdminFormPage(request, "User Password", page);
}

void onAddUser(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_add_user")) return;
  const Request r(request);
  if (!posted(r)) return;
  const char* user = r.text("username");
  if (user == nullptr) {
    refuse(request, ZOXQM_INVALID_ARG, "You must provide a valid username.");
    return;
  }
  char err[kErrorSize] = {};
  const zoxqm_status s = sdAddUserWithoutPassword(user, err, sizeof err);
  if (s != ZOXQM_OK) {
    refuse(request, s, err);
    return;
  }
  sendAdminPathRedirect(request, "sd_edit_users", "");
}

// Equal texts, compared in a time that does not depend on where they
// differ.
bool sameSecret(const char* a, const char* b) {
  // The lengths must be equal before the compare, since CRYPTO_memcmp reads n bytes from both
  // texts.
  const size_t n = strlen(a);
  return n == strlen(b) && CRYPTO_memcmp(a, b, n) == 0;
}

// The refusal of a new password, NULL when the store may have it.
const char* passwordProblem(const char* user, const char* password, const char* confirmed) {
  if (!sameSecret(password, confirmed)) return "Password and confirmed password do not match.";
  // A client could never send a longer one.
  static_assert(ZOXQMSSL_MAX_CREDENTIAL == 252, "the text below names the limit");
  if (strlen(user) + strlen(password) > ZOXQMSSL_MAX_CREDENTIAL)
    return "The password is too long: a user name and its password may have 252 characters "
           "together.";
  return nullptr;
}

void onSetUserPassword(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_set_user_password")) return;
  const Request r(request);
  const char* user = r.field("hidden_name");
  const char* password = r.field("password");
  const char* confirmed = r.field("confirmed_password");
  if (user == nullptr || password == nullptr || confirmed == nullptr) {
    // A form with only some of its fields may still hold a secret, so whatever did arrive is wiped
    // before the error goes out.
    wipe(password);
    wipe(confirmed);
    sendAdminServerError(request);
    return;
  }
  char err[kErrorSize] = {};
  const char* problem = passwordProblem(user, password, confirmed);
  const zoxqm_status s =
      problem != nullptr ? ZOXQM_INVALID_ARG : sdSetUserPassword(user, password, err, sizeof err);
  // The wipe follows the store call, which still reads the password, and precedes both ways out.
  // The texts used below are unaffected: `problem` points to a literal and `err` is a buffer of
  // its own.
  wipe(password);
  wipe(confirmed);
  if (s != ZOXQM_OK) {
    refuse(request, s, problem != nullptr ? problem : err);
    return;
  }
  sendAdminPathRedirect(request, "sd_edit_users", "");
}

// --- A user's certificates ---------------------------------------------------

// Back to the user's certificates, the name URL-encoded.
std::string backArgs(const std::string& user) { return adminUrlName(user); }

void sendBack(zoxqmMsg request, const char* user) {
  // Without a name the way back is the user list, because sd_edit_user_certificates answers an
  // unposted request that has no arguments with Server Error.
  const std::string args = user != nullptr ? backArgs(user) : std::string();
  if (args.empty())
    sendAdminPathRedirect(request, "sd_edit_users", "");
  else
    sendAdminPathRedirect(request, "sd_edit_user_certificates", args);
}

// The id alone picks the certificate; the user name only labels the page and builds the link back.
// `user` may be NULL and then counts as empty.
void answerCertificate(zoxqmMsg request, const char* user, zoxqm_u64 id) {
  SdCertificateDescription d;
  char err[kErrorSize] = {};
  const zoxqm_status s = sdDescribeCertificate(&d, id, err, sizeof err);
  if (s != ZOXQM_OK) {
    refuse(request, s, err);
    return;
  }
  char date[ZOXQM_DATETIME_TEXT_SIZE] = {};
  (void)_zoxqmConvert_DateTimeFormat(d.added.sec, 0, date, sizeof date);
  const std::string name = user != nullptr ? user : "";
  AdminPageText page(sdforms::kCertificatePage);
  page.encoded("$_SD_USERNAME_$", name, kPageHtmlNbsp);
  page.number("$_SD_CERTIFICATE_INDEX_$", d.position);
  page.put("$_SD_DAEMON_NAME_$", daemonName());
  page.number64("$_SD_CERTIFICATE_ID_$", d.id);
  page.put("$_SD_ASSIGNMENT_DATE_$", date);
  page.encoded("$_SD_ORIGINAL_FILE_$", d.path.empty() ? "Text Input" : d.path, kPageHtmlNbsp);
  page.number("$_SD_VERSION_$", static_cast<zoxqm_u32>(d.version));
  page.encoded("$_SD_SERIAL_NUMBER_$", d.serial, kPageHtmlNbsp);
  page.encoded("$_SD_ISSUER_$", d.issuer, kPageHtmlNbsp);
  page.encoded("$_SD_VALID_NOT_BEFORE_$", d.notBefore, kPageHtmlNbsp);
  page.encoded("$_SD_VALID_NOT_AFTER_$", d.notAfter, kPageHtmlNbsp);
  page.encoded("$_SD_PUBLIC_KEY_ENGINE_$", d.keyType.empty() ? "other" : d.keyType, kPageHtmlNbsp);
  page.encoded("$_SD_SUBJECT_$", d.subject, kPageHtmlNbsp);
  // The link follows the same rule as sendBack. The name is URL-encoded first, then the whole link
  // is encoded for HTML.
  const std::string args = backArgs(name);
  page.encoded("$_SD_BACK_LINK_$",
               args.empty() ? "sd_edit_users" : "sd_edit_user_certificates?" + args, kPageHtml);
  sendAdminFormPage(request, "Certificate", page);
}

void onEditUserCertificates(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_edit_user_certificates")) return;
  const Request r(request);
  if (!r.posted()) {
    // The whole argument text is taken as the user name, which is how sendBack and the certificate
    // page's link write it.
    if (!r.hasArgs() || r.args().empty()) {
      sendAdminServerError(request);
      return;
    }
    answerCertificates(request, r.args());
    return;
  }
  const char* user = r.field("hidden_name");
  const std::vector<std::string> chosen = valuesOf(r, "certificates");
  // At most one of the three flags is true, in the order Remove, View, Move Up. With Remove and
  // View both posted, only the removal happens.
  const bool remove = r.field("Remove_button") != nullptr;
  const bool view = !remove && r.field("View_button") != nullptr;
  const bool moveUp = !remove && !view && r.field("Move_Up_button") != nullptr;
  if (!remove && !view && !moveUp) {
    sendAdminServerError(request);
    return;
  }
  if (chosen.empty()) {
    refuse(request, ZOXQM_INVALID_ARG, kNoCertificate);
    return;
  }
  if (view) {
    answerCertificate(request, user, certificateId(chosen.front()));
    return;
  }
  if (moveUp) {
    char err[kErrorSize] = {};
    // View and Move Up act on the first chosen certificate only. An id that does not parse arrives
    // here as 0 and leads to the store's refusal.
    const zoxqm_status s = sdMoveCertificateUp(certificateId(chosen.front()), err, sizeof err);
    if (s != ZOXQM_OK) {
      refuse(request, s, err);
      return;
    }
  } else {
    const bool done = removeEach(request, chosen, [](const std::string& id, char* err) {
      return sdRemoveCertificate(certificateId(id), err, kErrorSize);
    });
    if (!done) return;
  }
  sendBack(request, user);
}

// The file a certificate comes from: a regular file of at most 1 MiB in
// the store file's directory, else false. The refusal is the same text
// whatever the reason, so it never tells whether a file exists.
bool certificateFile(const std::string& given, std::string* path) {
  struct stat st {};
  // The order matters: resolving fills `path`, and the size and type are then read from that
  // resolved path. The regular-file test keeps out directories, devices and pipes. The limit is
  // inclusive: 1048576 bytes pass, 1048577 do not. The caller may use `path` only on true.
  return resolveInStoreDirectory(given, path) && stat(path->c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && st.st_size <= kMaxCertificateFile;
}

void onAddUserCertificate(zoxqmEvent event, zoxqmMsg request, void*) {
  if (!passes(event, request, "sd_add_user_certificate")) return;
  const Request r(request);
  const char* user = r.field("hidden_name");
  const char* passPhrase = r.text("certificate_passphrase");
  const char* text = r.field("certificate_text");
  // Every way out from here on must call this, after the last use of the two secrets.
  const auto done = [&] {
    wipe(passPhrase);
    wipe(text);
  };
  if (!r.posted() || user == nullptr) {
    done();
    sendAdminServerError(request);
    return;
  }
  // This button only opens the add form for the user, so it is handled before any certificate
  // field is judged.
  if (r.field("Add_button") != nullptr) {
    done();
    AdminPageText page(sdforms::kAddCertificatePage);
    putUser(&page, user);
    page.put("$_SD_DAEMON_NAME_$", daemonName());
    sendAdminFormPage(request, "Certificate", page);
    return;
  }
  char err[kErrorSize] = {};
  zoxqm_status s = ZOXQM_OK;
  // The file is the default: the text is used only when its button is posted and the file button
  // is not. The posted pass phrase goes to the store only with a file.
  if (r.field("Add_From_File_button") != nullptr || r.field("Add_From_Text_button") == nullptr) {
    const char* given = r.text("certificate_pathname");
    std::string path;
    if (given == nullptr || !certificateFile(given, &path)) {
      s = ZOXQM_INVALID_ARG;
      // Refusals found here are written to `err` like the store's own, so all of them leave by the
      // same exit below, after the wipe.
      snprintf(err, sizeof err, "%s", kBadPathname);
    } else {
      s = sdAddCertificateFromFile(user, path.c_str(), passPhrase, err, sizeof err);
    }
  } else if (text == nullptr || text[0] == '\0') {
    s = ZOXQM_INVALID_ARG;
    snprintf(err, sizeof err, "%s", "You must provide the text of a valid certificate.");
  } else {
    s = sdAddCertificateFromText(user, "", text, nullptr, 0, err, sizeof err);
  }
  done();
  if (s != ZOXQM_OK) {
    refuse(request, s, err);
    return;
  }
  sendBack(request, user);
}

// Each name here is repeated in its handler's guard call, and some also in redirects and links, so
// a renamed page must be changed in all those places.
const AdminPage kPages[] = {
    {"sd_set_default", onSetDefault},
    {"sd_networks_services", onNetworksServices},
    {"sd_add_network_service", onAddNetworkService},
    {"sd_remove_networks_services", onRemoveNetworksServices},
    {"sd_subjects", onSubjects},
    {"sd_add_subject", onAddSubject},
    {"sd_remove_subjects", onRemoveSubjects},
    {"sd_edit_users", onEditUsers},
    {"sd_add_user", onAddUser},
    {"sd_set_user_password", onSetUserPassword},
    {"sd_edit_user_certificates", onEditUserCertificates},
    {"sd_add_user_certificate", onAddUserCertificate},
};

}  // namespace

// The count is derived from the array, so a new entry needs no other change. The table is static
// and must not be freed.
const AdminPage* sdPages(size_t* count) {
  *count = sizeof kPages / sizeof kPages[0];
  return kPages;
}

// Appends to `body` only as the last step, so on false the caller's text is unchanged.
bool sdDefaultPairForm(std::string* body) {
  SdStoreView view;
  if (sdStoreView(&view) != ZOXQM_OK) return false;
  AdminPageText form(sdforms::kDefaultPairForm);
  form.encoded("$_SD_SERVICE_$", view.defaultService, kPageHtml);
  form.encoded("$_SD_NETWORK_$", view.defaultNetwork, kPageHtml);
  if (!form.ok()) return false;
  *body += form.text();
  return true;
}
