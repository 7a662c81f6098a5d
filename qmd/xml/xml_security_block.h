// The `security-parameters` block: the administrators (shown to the
// principal administrator only, always with empty passwords) and the
// certificate holder's certificates with their uses (the certificate
// alone, never its key or pass phrase).
#pragma once

#include "qmd/xml/xml_config.h"

const XmlConfigBlock* xmlSecurityBlock();

// The administrator list's value for "user" and "password": the Base64 of
// "user:password" in *token. ZOXQM_INVALID_ARG with "Password generation
// failed." when it cannot be made.
ZOXQM_NODISCARD zoxqm_status xmlAdminPasswordToken(const char* user, const char* password,
                                                   std::string* token, char* err, size_t size);
