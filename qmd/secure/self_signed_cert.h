// The certificate the holder makes when it has none: self-signed, RSA 2048
// with exponent 65537, signed with SHA-256, valid from a day ago for ten
// years, its key encrypted (AES-256-CBC) under a pass phrase made for it.
#pragma once

#include <string>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// Ten years of 365 days, in seconds.
inline constexpr long kSelfSignedLifetime = 10L * 365 * 86400;

// Makes the certificate for commonName (at most 64 characters): *pem gets
// the certificate and the encrypted private key in PEM form followed by one
// NUL byte, *passPhrase the key's pass phrase (48 hexadecimal characters,
// 192 bits from the random generator). Subject and issuer are C=NA, ST=NA,
// L=NA, O=Anonymous, OU=Anonymous, CN=commonName; the serial is the time in
// seconds modulo 0x7FFFFFFF. ZOXQM_INVALID_ARG for a missing or too long
// name, ZOXQM_NO_MEMORY for any failure of the SSL library (its random
// generator included); the outputs are then untouched.
ZOXQM_NODISCARD zoxqm_status createSelfSignedCert(const char* commonName, std::string* pem,
                                                  std::string* passPhrase);

// A pass phrase for a new key: 48 hexadecimal characters from 24 random
// bytes. ZOXQM_NO_MEMORY when the random generator fails.
ZOXQM_NODISCARD zoxqm_status makeKeyPassPhrase(std::string* passPhrase);
