// The checks a network/service pair passes before the store sees it, shared
// by the pages that authorize a pair or set the default and by the
// configuration document.
#pragma once

#include <stddef.h>

#include <string>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// The longest pair text, "network/service" with its NUL.
inline constexpr size_t kSdMaxPairText = 1026;

// The refusal text of a pair with a '/' in either part or too long for
// the store; NULL when it has neither fault.
const char* sdPairTextProblem(const std::string& network, const std::string& service);

// sdPairTextProblem, then the pair must parse as a daemon service and
// network specification. ZOXQM_OK, ZOXQM_INVALID_ARG, or the parser's
// status ("... Check log for details."); the text into `err`.
ZOXQM_NODISCARD zoxqm_status sdCheckPair(const std::string& network, const std::string& service,
                                         char* err, size_t size);
