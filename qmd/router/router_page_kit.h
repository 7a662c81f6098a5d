// What the router configuration pages share: the administration's form
// kit (qmd/admin/admin_form.h) under the names the pages use, and the
// numbers of a form.
#pragma once

#include <stddef.h>

#include <string>

#include "qmd/admin/admin_form.h"
#include "zoxqm/types.h"

// The size of the error buffer the configuration operations write into.
constexpr size_t kRouterPageErrorSize = 512;

using RouterPageRequest = AdminFormRequest;
using RouterPageText = AdminPageText;

inline void sendRouterPage(zoxqmMsg request, const char* subtitle, const RouterPageText& body) {
  sendAdminFormPage(request, subtitle, body);
}
inline void sendRouterRedirect(zoxqmMsg request, const char* page, const std::string& args) {
  sendAdminPathRedirect(request, page, args);
}
inline std::string urlName(const std::string& name) { return adminUrlName(name); }

// A port of a form: a decimal number in 1..65535, else -1 (absent).
int formPort(const char* text);
// A cost or weight of a form: `absent` when the field was not posted, the
// decimal number when it is one that fits 32 bits, else 0 (which the
// operations refuse with their range texts).
zoxqm_u32 formNumber(const char* text, zoxqm_u32 absent);
