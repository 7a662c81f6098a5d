/*
 * Holds the HTML of the administration pages for networks, subjects, users, passwords and
 * certificates as constant strings. Marks of the form $_SD_..._$ stand where text has to be put in
 * before a page is sent; nothing is replaced here. The page strings have a list mark where rows or
 * options go, and the short row and option strings have the matching shape. The action, field and
 * button names are what the browser posts back, so a change to one must be matched by the code
 * that handles the request.
 */
#include "qmd/secure/sd_page_forms.h"

namespace sdforms {

// Removing and adding are separate forms, so submitting one does not send the other's fields. The
// list mark stands inside the first form, so that checkboxes in its rows are posted with the
// Remove button. The maxlength limits typing in the browser only.
const char kNetworksPage[] =
    "<form method=\"post\" action=\"sd_remove_networks_services\" id=\"pairs-form\">\n"
    "<table border=\"1\" cellpadding=\"4\" id=\"pairs\">\n"
    "<tr><th>&nbsp;</th><th>Network</th><th>Service</th></tr>\n"
    "$_SD_AUTHORIZED_NETWORKS_SERVICES_LIST_$</table>\n"
    "<input type=\"submit\" id=\"remove-pairs\" value=\"Remove\">\n</form>\n"
    "<form method=\"post\" action=\"sd_add_network_service\" id=\"add-pair-form\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td>Network</td><td><input type=\"text\" name=\"network\" id=\"network\" "
    "maxlength=\"1024\"></td></tr>\n"
    "<tr><td>Service</td><td><input type=\"text\" name=\"service\" id=\"service\" "
    "maxlength=\"1024\"></td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" id=\"add-pair\" value=\"Add\"></td></tr>\n"
    "</table>\n</form>\n";

// Its three cells match the three headings of the pairs table. A browser posts only ticked boxes,
// as name=value, so the list type and the remove key together must identify the entry.
const char kPairRow[] =
    "<tr><td><input type=\"checkbox\" name=\"$_SD_LISTTYPE_$\" value=\"$_SD_REMOVEKEY_$\"></td>"
    "<td>$_SD_NETWORK_$</td><td>$_SD_SERVICE_$</td></tr>\n";

// Both tables stand in one form, so a single Remove posts the ticks from both. In the second form
// the browser sends only the name of the button pressed, and that name tells the three kinds of
// authorization apart: "publishable" is to send, "subscribable" to listen.
const char kSubjectsPage[] =
    "<form method=\"post\" action=\"sd_remove_subjects\" id=\"subjects-form\">\n"
    "<table border=\"0\" cellpadding=\"8\"><tr><td valign=\"top\">\n"
    "<b>Publishable</b>\n<table border=\"1\" cellpadding=\"4\" id=\"publishable\">\n"
    "$_SD_PUBLISHABLE_LIST_$</table>\n</td><td valign=\"top\">\n"
    "<b>Subscribable</b>\n<table border=\"1\" cellpadding=\"4\" id=\"subscribable\">\n"
    "$_SD_SUBSCRIBABLE_LIST_$</table>\n</td></tr></table>\n"
    "<input type=\"submit\" id=\"remove-subjects\" value=\"Remove\">\n</form>\n"
    "<form method=\"post\" action=\"sd_add_subject\" id=\"add-subject-form\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td>Subject</td><td><input type=\"text\" name=\"subject\" id=\"subject\" "
    "maxlength=\"1024\"></td></tr>\n"
    "<tr><td colspan=\"2\">"
    "<input type=\"submit\" name=\"publishable\" id=\"add-publishable\" "
    "value=\"Authorize to Send\"> "
    "<input type=\"submit\" name=\"subscribable\" id=\"add-subscribable\" "
    "value=\"Authorize to Listen\"> "
    "<input type=\"submit\" name=\"both\" id=\"add-both\" "
    "value=\"Authorize to Listen and Send\"></td></tr>\n"
    "</table>\n</form>\n";

// Has no column for the kind of subject. As both tables post through one form, the checkbox name
// has to carry that difference.
const char kSubjectRow[] =
    "<tr><td><input type=\"checkbox\" name=\"$_SD_LISTTYPE_$\" value=\"$_SD_REMOVEKEY_$\"></td>"
    "<td>$_SD_SUBJECT_$</td></tr>\n";

// One blank cell across the three columns of the pairs table; the &nbsp; gives the row some
// content and so its height.
const char kEmptyRow[] = "<tr><td colspan=\"3\">&nbsp;</td></tr>\n";

// The list allows several choices, and the browser posts one "users" field for each selected name.
// The three buttons share one action and are told apart by their names, so the handler must expect
// none, one or several users with any of them.
const char kUsersPage[] =
    "<form method=\"post\" action=\"sd_edit_users\" id=\"users-form\">\n"
    "<select name=\"users\" id=\"users\" multiple size=\"10\">\n$_SD_OPTION_LIST_$</select>\n"
    "<br>\n<input type=\"submit\" name=\"Remove_button\" id=\"remove-users\" value=\"Remove\"> "
    "<input type=\"submit\" name=\"Password_button\" id=\"password-user\" "
    "value=\"Set Password\"> "
    "<input type=\"submit\" name=\"Certificates_button\" id=\"certificates-user\" "
    "value=\"Certificates\">\n</form>\n"
    "<form method=\"post\" action=\"sd_add_user\" id=\"add-user-form\">\n"
    "User <input type=\"text\" name=\"username\" id=\"username\" maxlength=\"128\"> "
    "<input type=\"submit\" id=\"add-user\" value=\"Add\">\n</form>\n";

// The mark occurs twice, as the posted value and as the visible text, so both occurrences must be
// replaced.
const char kOption[] =
    "<option value=\"$_SD_OPTION_PLACEHOLDER_$\">$_SD_OPTION_PLACEHOLDER_$</option>\n";

// The name in the table cell is only text and is not posted; the hidden field carries the user
// back with the form. Both password fields are sent, so the two entries can be compared on
// arrival. Neither has a value mark, so the page never contains a password.
const char kPasswordPage[] =
    "<form method=\"post\" action=\"sd_set_user_password\" id=\"password-form\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td>User</td><td id=\"user-name\">$_SD_USERNAME_$</td></tr>\n"
    "<tr><td>Password</td><td><input type=\"password\" name=\"password\" id=\"password\" "
    "autocomplete=\"new-password\"></td></tr>\n"
    "<tr><td>Password again</td><td><input type=\"password\" name=\"confirmed_password\" "
    "id=\"confirmed_password\" autocomplete=\"new-password\"></td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" name=\"Set_button\" id=\"set-password\" "
    "value=\"Set\"></td></tr>\n"
    "</table>\n</form>\n";

// This list has no "multiple", so View, Move Up and Remove act on one certificate at a time. The
// hidden user name stands in both forms because a browser posts only the fields of the submitted
// form. Add posts to the same action as the form in kAddCertificatePage, but with Add_button and
// no certificate fields, which tells the two requests apart.
const char kCertificatesPage[] =
    "<p>User: <b id=\"user-name\">$_SD_USERNAME_$</b></p>\n"
    "<form method=\"post\" action=\"sd_edit_user_certificates\" id=\"certificates-form\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<select name=\"certificates\" id=\"certificates\" size=\"6\">\n$_SD_OPTION_LIST_$</select>\n"
    "<br>\n<input type=\"submit\" name=\"View_button\" id=\"view-certificate\" value=\"View\"> "
    "<input type=\"submit\" name=\"Move_Up_button\" id=\"move-up\" value=\"Move Up\"> "
    "<input type=\"submit\" name=\"Remove_button\" id=\"remove-certificate\" "
    "value=\"Remove\">\n</form>\n"
    "<form method=\"post\" action=\"sd_add_user_certificate\" id=\"add-certificate-form\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<input type=\"submit\" name=\"Add_button\" id=\"add-certificate\" value=\"Add\">\n"
    "</form>\n";

// "$_SD_OPTION_VALUE_$" the id; the text "<position>. ID=<id>".
const char kCertificateOption[] =
    "<option value=\"$_SD_OPTION_VALUE_$\">$_SD_OPTION_POSITION_$. ID=$_SD_OPTION_VALUE_$"
    "</option>\n";

// Shows values only and has no form. The way back is a plain link, so the link text put in place
// of the mark must itself carry whatever the certificates page needs, such as the user.
const char kCertificatePage[] =
    "<table border=\"1\" cellpadding=\"4\" id=\"certificate\">\n"
    "<tr><td>User</td><td id=\"user-name\">$_SD_USERNAME_$</td></tr>\n"
    "<tr><td>Position</td><td id=\"position\">$_SD_CERTIFICATE_INDEX_$</td></tr>\n"
    "<tr><td>Registered with</td><td>$_SD_DAEMON_NAME_$</td></tr>\n"
    "<tr><td>ID</td><td id=\"id\">$_SD_CERTIFICATE_ID_$</td></tr>\n"
    "<tr><td>Assigned</td><td>$_SD_ASSIGNMENT_DATE_$</td></tr>\n"
    "<tr><td>Original file</td><td id=\"original-file\">$_SD_ORIGINAL_FILE_$</td></tr>\n"
    "<tr><td>Version</td><td>$_SD_VERSION_$</td></tr>\n"
    "<tr><td>Serial number</td><td id=\"serial\">$_SD_SERIAL_NUMBER_$</td></tr>\n"
    "<tr><td>Issuer</td><td id=\"issuer\">$_SD_ISSUER_$</td></tr>\n"
    "<tr><td>Valid not before</td><td id=\"not-before\">$_SD_VALID_NOT_BEFORE_$</td></tr>\n"
    "<tr><td>Valid not after</td><td id=\"not-after\">$_SD_VALID_NOT_AFTER_$</td></tr>\n"
    "<tr><td>Public key</td><td id=\"key-type\">$_SD_PUBLIC_KEY_ENGINE_$</td></tr>\n"
    "<tr><td>Subject</td><td id=\"subject\">$_SD_SUBJECT_$</td></tr>\n"
    "</table>\n"
    "<p><a href=\"$_SD_BACK_LINK_$\" id=\"back\">Back to the certificates</a></p>\n";

// One form serves both sources: the fields are all posted whichever button is pressed, and the
// button's name says whether the path or the text counts. The path is an ordinary text field, so
// the file is named and not uploaded. Add From File is the form's first submit button, so it is
// the one that Enter in a text field triggers.
const char kAddCertificatePage[] =
    "<p>User: <b id=\"user-name\">$_SD_USERNAME_$</b></p>\n"
    "<form method=\"post\" action=\"sd_add_user_certificate\" id=\"add-certificate-form\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td>File beside the store of $_SD_DAEMON_NAME_$</td><td>"
    "<input type=\"text\" name=\"certificate_pathname\" id=\"certificate_pathname\"></td></tr>\n"
    "<tr><td>Pass phrase</td><td><input type=\"password\" name=\"certificate_passphrase\" "
    "id=\"certificate_passphrase\" autocomplete=\"off\"></td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" name=\"Add_From_File_button\" "
    "id=\"add-from-file\" value=\"Add From File\"></td></tr>\n"
    "<tr><td>Certificate (PEM)</td><td><textarea name=\"certificate_text\" "
    "id=\"certificate_text\" rows=\"12\" cols=\"66\"></textarea></td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" name=\"Add_From_Text_button\" "
    "id=\"add-from-text\" value=\"Add From Text\"></td></tr>\n"
    "</table>\n</form>\n";

// The fields start with the current values, so a submit without edits posts the same pair again.
// The field names are those of the add form in kNetworksPage, but the ids differ, so both forms
// can stand on one page without a repeated id.
const char kDefaultPairForm[] =
    "<form method=\"post\" action=\"sd_set_default\" id=\"default-pair-form\">\n"
    "<table border=\"0\" cellpadding=\"4\">\n"
    "<tr><td colspan=\"2\"><b>Default network and service</b></td></tr>\n"
    "<tr><td>Service</td><td><input type=\"text\" name=\"service\" id=\"default-service\" "
    "value=\"$_SD_SERVICE_$\"></td></tr>\n"
    "<tr><td>Network</td><td><input type=\"text\" name=\"network\" id=\"default-network\" "
    "value=\"$_SD_NETWORK_$\"></td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" id=\"set-default\" value=\"Set\"></td></tr>\n"
    "</table>\n</form>\n";

}  // namespace sdforms
