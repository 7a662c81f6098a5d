// What the configuration pages above the administration share (the
// router's pages, the secure daemon's store pages): reading a request's
// form and session arguments, rendering into a page buffer, and the
// answers (the page in the general layout, a redirect on the same origin).
#pragma once

#include <stddef.h>

#include <string>

#include "qmd/admin/http_page.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// A request as the pages read it: the posted form (a message of decoded
// pairs, in the order posted, repeated names kept) and the session
// arguments, URL-decoded.
class AdminFormRequest {
 public:
  explicit AdminFormRequest(zoxqmMsg request);
  zoxqmMsg message() const { return request_; }
  // Whether the request carries "post-data".
  bool posted() const { return form_ != nullptr; }
  // The first value of the field, NULL when it was not posted.
  const char* field(const char* name) const;
  // The value of a field that counts only when it is not empty.
  const char* text(const char* name) const;
  // The posted fields one by one; false past the last.
  bool fieldAt(zoxqm_u32 index, const char** name, const char** value) const;
  bool hasArgs() const { return hasArgs_; }
  const std::string& args() const { return args_; }
  // "<first>:<second>" split at the first ':'; false without one.
  bool splitArgs(std::string* first, std::string* second) const;

 private:
  zoxqmMsg request_;
  zoxqmMsg form_ = nullptr;
  bool hasArgs_ = false;
  std::string args_;
};

// A page buffer made from a template and freed with its scope; the first
// failing substitution is kept and every later one skipped.
class AdminPageText {
 public:
  explicit AdminPageText(const char* pageTemplate);
  ~AdminPageText();
  AdminPageText(const AdminPageText&) = delete;
  AdminPageText& operator=(const AdminPageText&) = delete;
  bool ok() const { return page_ != nullptr && status_ == ZOXQM_OK; }
  // The template back (or, without one, empty), and the status cleared: a
  // page kept from one request to the next keeps its buffer.
  void reset();
  // Text the pages wrote themselves.
  void put(const char* placeholder, const char* value);
  void put(const char* placeholder, const std::string& value) { put(placeholder, value.c_str()); }
  void number(const char* placeholder, zoxqm_u32 value);
  void number64(const char* placeholder, zoxqm_u64 value);
  // Outside text: HTML-escaped by mode (kPageHtmlNbsp, kPageHtml), or
  // URL-encoded (kPageUrlEncoded) inside a link.
  void encoded(const char* placeholder, const std::string& value, int mode);
  void append(const char* text);
  void append(const AdminPageText& other) { append(other.text()); }
  const char* text() const;

 private:
  void keep(zoxqm_status s);
  HttpPage* page_ = nullptr;
  zoxqm_status status_ = ZOXQM_OK;
};

// The general layout with the subtitle around the body; Server Error when
// the body could not be rendered or the layout fails.
void sendAdminFormPage(zoxqmMsg request, const char* subtitle, const AdminPageText& body);
// Sends the browser on to "/<page>?<args>" on the scheme and host it came
// by; the names in args are URL-encoded by the caller (adminUrlName).
// Empty args: no '?'.
void sendAdminPathRedirect(zoxqmMsg request, const char* page, const std::string& args);
// A URL-encoded name, for links and redirects ("" without memory).
std::string adminUrlName(const std::string& name);
