#include "qmd/admin/http_admin.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"
#include "zoxqm/transport.h"

namespace {

HttpAdminAddresses gAddresses{};
bool gStarted = false;
AdminAnswerSink gSink = nullptr;

zoxqm_status reserve(HttpPage* page, size_t length) {
  if (length + 1 <= page->capacity) return ZOXQM_OK;
  size_t cap = page->capacity != 0 ? page->capacity : 256;
  while (cap < length + 1) cap *= 2;
  auto* text = static_cast<char*>(realloc(page->text, cap));
  if (text == nullptr) return ZOXQM_NO_MEMORY;
  page->text = text;
  page->capacity = cap;
  return ZOXQM_OK;
}

bool encode(const char* text, int mode, std::string* out) {
  if (mode == 0) {
    *out = text;
    return true;
  }
  if (mode == 10) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      if (isalnum(*p) || strchr("-_.~", *p) != nullptr) {
        out->push_back(static_cast<char>(*p));
      } else {
        out->push_back('%');
        out->push_back(kHex[*p >> 4]);
        out->push_back(kHex[*p & 15]);
      }
    }
    return true;
  }
  if (mode < 1 || mode > 4) return false;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '&':
        *out += "&amp;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      case ' ':
        *out += mode == 1 ? "&nbsp;" : "&#32;";
        break;
      default:
        out->push_back(*p);
    }
  }
  return true;
}

// The address of "[address:]port" (0 for none), network order.
bool specAddress(const char* spec, zoxqm_ipaddr32* address) {
  *address = 0;
  const char* colon = strrchr(spec, ':');
  if (colon == nullptr) return true;
  std::string host(spec, static_cast<size_t>(colon - spec));
  if (host.empty()) return true;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  return _zoxqm_GetHostByName(host.c_str(), address) != ZOXQM_FALSE;
}

zoxqm_status hostNameOf(const char* spec, char* name, size_t size) {
  zoxqm_ipaddr32 address = 0;
  if (!specAddress(spec, &address)) return ZOXQM_INVALID_ARG;
  if (address == 0) {
    char host[256];
    if (!_zoxqm_GetHostName(host, sizeof host) || !_zoxqm_GetHostByName(host, &address))
      address = htonl(INADDR_LOOPBACK);
  }
  if (_zoxqm_GetHostByAddr(address, name, size)) return ZOXQM_OK;
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  snprintf(name, size, "%s", dotted);
  return ZOXQM_OK;
}

}  // namespace

HttpAdminAddresses httpAdminAddresses() { return gAddresses; }

zoxqm_status startHttpAdmin() {
  if (gDaemonOptions.httpOnly && gDaemonOptions.httpsOnly) {
    _zoxqm_derror("Conflict: -http-only and -https-only are mutually exclusive.");
    return ZOXQM_INIT_FAILURE;
  }
  gAddresses = HttpAdminAddresses{};
  gStarted = true;
  return ZOXQM_OK;
}

void stopHttpAdmin() {
  gStarted = false;
  gAddresses = HttpAdminAddresses{};
}

int checkAdminRedirect(zoxqmEvent, HttpRequest*, const char*, int) { return 0; }
int checkAdminAccess(HttpRequest*) { return 0; }

void setAdminAnswerSink(AdminAnswerSink sink) { gSink = sink; }

zoxqm_status sendAdminUserError(HttpRequest* request, const char* statusText,
                                const char* description) {
  if (gSink != nullptr) {
    std::string body =
        std::string(statusText ? statusText : "") + ": " + (description ? description : "");
    gSink(request, "User Error", body.c_str());
  }
  return ZOXQM_OK;
}

zoxqm_status sendAdminCertificatesPage(HttpRequest* request, const char* body) {
  if (gSink != nullptr) gSink(request, "Certificates", body ? body : "");
  return ZOXQM_OK;
}

zoxqm_status httpRegisterPage(zoxqm_u16 serverPort, zoxqmEvent* event, zoxqmQueue queue,
                              void (*handler)(zoxqmEvent, zoxqmMsg, void*), const char* pageName,
                              void* closure) {
  if (pageName == nullptr || *pageName == '\0') return ZOXQM_INVALID_ARG;
  char subject[256];
  const int n = snprintf(subject, sizeof subject, "_HTTP.%u.%s", serverPort, pageName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof subject) return ZOXQM_INVALID_ARG;
  return zoxqmEvent_CreateListener(event, queue, handler, ZOXQM_PROCESS_TRANSPORT, subject,
                                   closure);
}

zoxqm_status httpResolveHostNames(const char* httpSpec, char* httpName, size_t httpSize,
                                  const char* httpsSpec, char* httpsName, size_t httpsSize) {
  if (httpSpec == nullptr && httpsSpec == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_status s = ZOXQM_OK;
  if (httpSpec != nullptr && httpName != nullptr) s = hostNameOf(httpSpec, httpName, httpSize);
  if (s == ZOXQM_OK && httpsSpec != nullptr && httpsName != nullptr)
    s = hostNameOf(httpsSpec, httpsName, httpsSize);
  return s;
}

zoxqm_status httpPageFromTemplate(HttpPage* page, const char* pageTemplate) {
  *page = HttpPage{pageTemplate, nullptr, 0, 0};
  return httpPageReset(page);
}

zoxqm_status httpPageReset(HttpPage* page) {
  const char* t = page->pageTemplate != nullptr ? page->pageTemplate : "";
  const size_t len = strlen(t);
  if (reserve(page, len) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  memcpy(page->text, t, len + 1);
  page->length = len;
  return ZOXQM_OK;
}

zoxqm_status httpPageSubstitute(HttpPage* page, const char* placeholder, const char* text) {
  if (page->text == nullptr || placeholder == nullptr || *placeholder == '\0') return ZOXQM_OK;
  char* at = strstr(page->text, placeholder);
  if (at == nullptr) return ZOXQM_OK;
  const size_t offset = static_cast<size_t>(at - page->text);
  const size_t oldLen = strlen(placeholder);
  const size_t newLen = text != nullptr ? strlen(text) : 0;
  const size_t total = page->length - oldLen + newLen;
  if (reserve(page, total) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  char* base = page->text + offset;
  memmove(base + newLen, base + oldLen, page->length - offset - oldLen + 1);
  if (newLen != 0) memcpy(base, text, newLen);
  page->length = total;
  return ZOXQM_OK;
}

zoxqm_status httpPageSubstituteUInt(HttpPage* page, const char* placeholder, zoxqm_u32 value) {
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  return httpPageSubstitute(page, placeholder, text);
}

zoxqm_status httpPageSubstituteEncoded(HttpPage* page, const char* placeholder, const char* text,
                                       int mode) {
  std::string encoded;
  if (!encode(text != nullptr ? text : "", mode, &encoded)) return ZOXQM_INVALID_ARG;
  return httpPageSubstitute(page, placeholder, encoded.c_str());
}

zoxqm_status httpPageAppend(HttpPage* page, const char* text) {
  if (text == nullptr) return ZOXQM_OK;
  const size_t add = strlen(text);
  if (reserve(page, page->length + add) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  memcpy(page->text + page->length, text, add + 1);
  page->length += add;
  return ZOXQM_OK;
}

void httpPageFree(HttpPage* page) {
  free(page->text);
  *page = HttpPage{page->pageTemplate, nullptr, 0, 0};
}
