// The frame every administration page shares: the general layout (title,
// header bar with logo, kind and version, menu, date and time, body), the
// shorter error layout, the reply to a page request, and the static
// resources (stylesheet, logo, the not-found page).
//
// The page buffers live from adminLayoutCreate to adminLayoutFree and are
// rendered only on the administration's one page thread, so they need no
// lock.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "qmd/admin/http_page.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

// "8.4.5", or the three numbers and " <i>beta</i>" for a beta version.
const char* adminVersionText();

// The layout's page buffers for this host and build. ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status adminLayoutCreate();
void adminLayoutFree();

// Renders the general page around `body` (the page's own text, already
// escaped where it holds outside text). The caller sends adminGeneralPage()
// with sendAdminPage. ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status fillGeneralPage(const char* subtitle, const char* body);
HttpPage* adminGeneralPage();

// Replies {"data": text, "content-type": type} to the request; failures
// are not reported (the server then closes the connection at its deadline).
void sendAdminReply(zoxqmMsg request, const char* text, size_t length, const char* contentType);
// A rendered page as "text/html" (the refresh line goes unless the page
// replaced its $_REFRESH_$).
void sendAdminPage(zoxqmMsg request, HttpPage* page);
void sendAdminNotFound(zoxqmMsg request);
void sendAdminServerError(zoxqmMsg request);
// The error layout with subtitle and body; NULL without memory.
HttpPage* renderAdminErrorPage(const char* subtitle, const char* body);

// Page handlers of the static resources ("stylesheet.css",
// "images.zoxqm_img", "_error.404").
void onAdminStylesheet(zoxqmEvent event, zoxqmMsg request, void* closure);
void onAdminLogo(zoxqmEvent event, zoxqmMsg request, void* closure);
void onAdminNotFound(zoxqmEvent event, zoxqmMsg request, void* closure);

// The logo's JPEG bytes and the stylesheet's text.
extern const unsigned char kAdminLogoJpeg[];
extern const size_t kAdminLogoJpegSize;
extern const char kAdminStylesheet[];
