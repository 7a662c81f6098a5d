/*
 * Turns a request message into form fields and session arguments, and gathers rendered text in a
 * page buffer that remembers whether it is still good. A handler reads its input through
 * AdminFormRequest, fills an AdminPageText, and hands that to sendAdminFormPage, or answers with
 * sendAdminPathRedirect instead. Substitutions need no checks of their own, because a failure is
 * latched and looked at once, when the page is sent.
 */
#include "qmd/admin/admin_form.h"

#include <stdlib.h>
#include <string.h>

#include "qmd/admin/admin_layout.h"
#include "qmd/admin/http_encoding.h"
#include "zoxqm/msg.h"

AdminFormRequest::AdminFormRequest(zoxqmMsg request) : request_(request) {
  if (zoxqmMsg_GetMsgEx(request, "post-data", &form_, 0) != ZOXQM_OK) form_ = nullptr;
  const char* args = nullptr;
  if (zoxqmMsg_GetStringEx(request, "session-args", &args, 0) == ZOXQM_OK && args != nullptr) {
    // Set before decoding, so when httpUrlDecode returns NULL the request still reports arguments
    // while args() stays empty.
    hasArgs_ = true;
    // The pages write their links' names URL-encoded; a browser may encode
    // more of them.
    if (char* decoded = httpUrlDecode(args)) {
      args_ = decoded;
      free(decoded);
    }
  }
}

const char* AdminFormRequest::field(const char* name) const {
  const char* value = nullptr;
  if (form_ == nullptr || zoxqmMsg_GetStringEx(form_, name, &value, 0) != ZOXQM_OK) return nullptr;
  return value;
}

const char* AdminFormRequest::text(const char* name) const {
  const char* value = field(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool AdminFormRequest::fieldAt(zoxqm_u32 index, const char** name, const char** value) const {
  if (form_ == nullptr) return false;
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldByIndex(form_, &f, index) != ZOXQM_OK) return false;
  // A field that is not a string still returns true, with an empty value, so a loop over the
  // indexes does not stop early at it.
  const bool text = f.type == ZOXQMMSG_TYPE_STRING && f.data.str != nullptr;
  *name = f.name != nullptr ? f.name : "";
  *value = text ? f.data.str : "";
  return true;
}

bool AdminFormRequest::splitArgs(std::string* first, std::string* second) const {
  // "a:b:c" gives "a" and "b:c". Without a colon both outputs are left untouched.
  const size_t colon = args_.find(':');
  if (colon == std::string::npos) return false;
  *first = args_.substr(0, colon);
  *second = args_.substr(colon + 1);
  return true;
}

AdminPageText::AdminPageText(const char* pageTemplate) {
  if (httpPageFromTemplate(&page_, pageTemplate) != ZOXQM_OK) page_ = nullptr;
}

AdminPageText::~AdminPageText() {
  if (page_ != nullptr) (void)httpPageFree(page_);
}

void AdminPageText::keep(zoxqm_status s) {
  // A status other than ZOXQM_OK is not overwritten here, so the first failure survives until
  // reset().
  if (page_ == nullptr) status_ = ZOXQM_NO_MEMORY;
  if (status_ == ZOXQM_OK) status_ = s;
}

void AdminPageText::reset() {
  if (page_ == nullptr) return;
  // Cleared before the template is restored, because keep() would drop the new result while an old
  // error stands.
  status_ = ZOXQM_OK;
  if (page_->pageTemplate != nullptr)
    keep(httpPageReset(page_));
  else
    httpPageClear(page_);
}

void AdminPageText::put(const char* placeholder, const char* value) {
  if (ok()) keep(httpPageSubstitute(page_, placeholder, value));
}

void AdminPageText::number(const char* placeholder, zoxqm_u32 value) {
  if (ok()) keep(httpPageSubstituteUInt(page_, placeholder, value));
}

void AdminPageText::number64(const char* placeholder, zoxqm_u64 value) {
  if (ok()) keep(httpPageSubstituteU64(page_, placeholder, value));
}

void AdminPageText::encoded(const char* placeholder, const std::string& value, int mode) {
  if (ok()) keep(httpPageSubstituteEncoded(page_, placeholder, value.c_str(), mode));
}

void AdminPageText::append(const char* text) {
  if (ok()) keep(httpPageAppend(page_, text));
}

// The text comes back even after a failed substitution; ok() tells whether it is complete.
const char* AdminPageText::text() const { return page_ != nullptr ? httpPageText(page_) : ""; }

void sendAdminFormPage(zoxqmMsg request, const char* subtitle, const AdminPageText& body) {
  // ok() is tested first, so a half-filled body never reaches the layout.
  if (!body.ok() || fillGeneralPage(subtitle, body.text()) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  sendAdminPage(request, adminGeneralPage());
}

std::string adminUrlName(const std::string& name) {
  char* encoded = httpUrlEncode(name.c_str());
  if (encoded == nullptr) return std::string();
  std::string out = encoded;
  free(encoded);
  return out;
}

void sendAdminPathRedirect(zoxqmMsg request, const char* page, const std::string& args) {
  // A path on the same origin: the browser stays on the scheme, host and
  // port it used, which the guard already held to HTTPS where it must.
  std::string url = std::string("/") + page;
  if (!args.empty()) url += "?" + args;
  // The URL lands inside a quoted attribute, so it is escaped as a whole, after the '?' and the
  // arguments are joined.
  char* escaped = httpHtmlEscape(url.c_str(), kHtmlBlankEntity);
  if (escaped == nullptr) {
    sendAdminServerError(request);
    return;
  }
  const std::string text =
      std::string("<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=") + escaped +
      "\"></HEAD></HTML>";
  free(escaped);
  sendAdminReply(request, text.data(), text.size(), "text/html");
}
