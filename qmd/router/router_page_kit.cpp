#include "qmd/router/router_page_kit.h"

#include <stdlib.h>
#include <string.h>

#include "qmd/admin/admin_layout.h"
#include "qmd/admin/http_encoding.h"
#include "zoxqm/msg.h"

RouterPageRequest::RouterPageRequest(zoxqmMsg request) : request_(request) {
  if (zoxqmMsg_GetMsgEx(request, "post-data", &form_, 0) != ZOXQM_OK) form_ = nullptr;
  const char* args = nullptr;
  if (zoxqmMsg_GetStringEx(request, "session-args", &args, 0) == ZOXQM_OK && args != nullptr) {
    hasArgs_ = true;
    // The pages write their links' names URL-encoded; a browser may encode
    // more of them.
    if (char* decoded = httpUrlDecode(args)) {
      args_ = decoded;
      free(decoded);
    }
  }
}

const char* RouterPageRequest::field(const char* name) const {
  const char* value = nullptr;
  if (form_ == nullptr || zoxqmMsg_GetStringEx(form_, name, &value, 0) != ZOXQM_OK) return nullptr;
  return value;
}

const char* RouterPageRequest::text(const char* name) const {
  const char* value = field(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool RouterPageRequest::fieldAt(zoxqm_u32 index, const char** name, const char** value) const {
  if (form_ == nullptr) return false;
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldByIndex(form_, &f, index) != ZOXQM_OK) return false;
  const bool text = f.type == ZOXQMMSG_TYPE_STRING && f.data.str != nullptr;
  *name = f.name != nullptr ? f.name : "";
  *value = text ? f.data.str : "";
  return true;
}

bool RouterPageRequest::splitArgs(std::string* first, std::string* second) const {
  const size_t colon = args_.find(':');
  if (colon == std::string::npos) return false;
  *first = args_.substr(0, colon);
  *second = args_.substr(colon + 1);
  return true;
}

namespace {

// A decimal number of at most 10 digits that fits 32 bits.
bool decimal(const char* text, zoxqm_u32* value) {
  if (text == nullptr || text[0] == '\0' || strlen(text) > 10) return false;
  unsigned long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<zoxqm_u32>(v);
  return true;
}

}  // namespace

int formPort(const char* text) {
  zoxqm_u32 v = 0;
  if (!decimal(text, &v) || v == 0 || v > 65535) return -1;
  return static_cast<int>(v);
}

zoxqm_u32 formNumber(const char* text, zoxqm_u32 absent) {
  if (text == nullptr) return absent;
  zoxqm_u32 v = 0;
  return decimal(text, &v) ? v : 0;
}

RouterPageText::RouterPageText(const char* pageTemplate) {
  if (httpPageFromTemplate(&page_, pageTemplate) != ZOXQM_OK) page_ = nullptr;
}

RouterPageText::~RouterPageText() {
  if (page_ != nullptr) (void)httpPageFree(page_);
}

void RouterPageText::keep(zoxqm_status s) {
  if (page_ == nullptr) status_ = ZOXQM_NO_MEMORY;
  if (status_ == ZOXQM_OK) status_ = s;
}

void RouterPageText::reset() {
  if (page_ == nullptr) return;
  status_ = ZOXQM_OK;
  if (page_->pageTemplate != nullptr)
    keep(httpPageReset(page_));
  else
    httpPageClear(page_);
}

void RouterPageText::put(const char* placeholder, const char* value) {
  if (ok()) keep(httpPageSubstitute(page_, placeholder, value));
}

void RouterPageText::number(const char* placeholder, zoxqm_u32 value) {
  if (ok()) keep(httpPageSubstituteUInt(page_, placeholder, value));
}

void RouterPageText::encoded(const char* placeholder, const std::string& value, int mode) {
  if (ok()) keep(httpPageSubstituteEncoded(page_, placeholder, value.c_str(), mode));
}

void RouterPageText::append(const char* text) {
  if (ok()) keep(httpPageAppend(page_, text));
}

const char* RouterPageText::text() const { return page_ != nullptr ? httpPageText(page_) : ""; }

void sendRouterPage(zoxqmMsg request, const char* subtitle, const RouterPageText& body) {
  if (!body.ok() || fillGeneralPage(subtitle, body.text()) != ZOXQM_OK) {
    sendAdminServerError(request);
    return;
  }
  sendAdminPage(request, adminGeneralPage());
}

std::string urlName(const std::string& name) {
  char* encoded = httpUrlEncode(name.c_str());
  if (encoded == nullptr) return std::string();
  std::string out = encoded;
  free(encoded);
  return out;
}

void sendRouterRedirect(zoxqmMsg request, const char* page, const std::string& args) {
  // A path on the same origin: the browser stays on the scheme, host and
  // port it used, which the guard already held to HTTPS where it must.
  std::string url = std::string("/") + page;
  if (!args.empty()) url += "?" + args;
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
