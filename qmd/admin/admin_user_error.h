// The "User Error" page: a red box with the status text and a description
// in which the first sentence ends the line and names between apostrophes
// stand in bold.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

constexpr size_t kAdminErrorDescriptionSize = 512;

// Copies an (already escaped) description into `out`, stopping when fewer
// than 7 bytes are left and never inside a character entity: the first '.'
// becomes ".<br>", and apostrophes, written as such or as "&#39;",
// alternately open and close bold.
void formatErrorDescription(const char* text, char out[kAdminErrorDescriptionSize]);

// The page for a status (its text) and a description, which is escaped
// here; a description of one character or none shows nothing.
void sendAdminStatusError(zoxqmMsg request, zoxqm_status status, const char* description);
// The same with the caller's status text (escaped here too).
ZOXQM_NODISCARD zoxqm_status sendAdminTextError(zoxqmMsg request, const char* statusText,
                                                const char* description);
