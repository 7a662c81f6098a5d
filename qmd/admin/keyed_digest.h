// A keyed digest of short texts: SipHash-2-4 with its 128-bit result.
//
// The administration remembers a verified log-in by the digest of its
// credentials under a random key of the process, so that neither the text
// nor anything from which it could be guessed without the key is kept.
// Fast on purpose: it stands in for the slow hash only for credentials the
// slow hash accepted a moment ago.
#pragma once

#include <stddef.h>

constexpr size_t kKeyedDigestKeySize = 16;
constexpr size_t kKeyedDigestSize = 16;

void keyedDigest(const unsigned char key[kKeyedDigestKeySize], const void* data, size_t size,
                 unsigned char out[kKeyedDigestSize]);
