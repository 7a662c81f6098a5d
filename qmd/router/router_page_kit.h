// What the router configuration pages share: reading a request's form and
// session arguments, the numbers of a form, rendering into a page buffer,
// and the answers (the page in the general layout, a redirect).
#pragma once

#include <stddef.h>

#include <string>

#include "qmd/admin/http_page.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The size of the error buffer the configuration operations write into.
constexpr size_t kRouterPageErrorSize = 512;

// A request as the router pages read it: the posted form (a message of
// decoded pairs, in the order posted, repeated names kept) and the session
// arguments, URL-decoded.
class RouterPageRequest {
 public:
  explicit RouterPageRequest(zoxqmMsg request);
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

// A port of a form: a decimal number in 1..65535, else -1 (absent).
int formPort(const char* text);
// A cost or weight of a form: `absent` when the field was not posted, the
// decimal number when it is one that fits 32 bits, else 0 (which the
// operations refuse with their range texts).
zoxqm_u32 formNumber(const char* text, zoxqm_u32 absent);

// A page buffer made from a template and freed with its scope; the first
// failing substitution is kept and every later one skipped.
class RouterPageText {
 public:
  explicit RouterPageText(const char* pageTemplate);
  ~RouterPageText();
  RouterPageText(const RouterPageText&) = delete;
  RouterPageText& operator=(const RouterPageText&) = delete;
  bool ok() const { return page_ != nullptr && status_ == ZOXQM_OK; }
  // The template back (or, without one, empty), and the status cleared: a
  // page kept from one request to the next keeps its buffer.
  void reset();
  // Text the pages wrote themselves.
  void put(const char* placeholder, const char* value);
  void put(const char* placeholder, const std::string& value) { put(placeholder, value.c_str()); }
  void number(const char* placeholder, zoxqm_u32 value);
  // Outside text: HTML-escaped by mode (kPageHtmlNbsp, kPageHtml), or
  // URL-encoded (kPageUrlEncoded) inside a link.
  void encoded(const char* placeholder, const std::string& value, int mode);
  void append(const char* text);
  void append(const RouterPageText& other) { append(other.text()); }
  const char* text() const;

 private:
  void keep(zoxqm_status s);
  HttpPage* page_ = nullptr;
  zoxqm_status status_ = ZOXQM_OK;
};

// The general layout with the subtitle around the body; Server Error when
// the body could not be rendered or the layout fails.
void sendRouterPage(zoxqmMsg request, const char* subtitle, const RouterPageText& body);
// Sends the browser on to "/<page>?<args>" on the scheme and host it came
// by; the names in args are URL-encoded by the caller (urlName). Empty
// args: no '?'.
void sendRouterRedirect(zoxqmMsg request, const char* page, const std::string& args);
// A URL-encoded name, for links and redirects.
std::string urlName(const std::string& name);
