// The daemon's own MD5 (RFC 1321), independent of the SSL library: the
// routing daemon digests with it. Password hashes use md5_crypt.h instead.
//
// A state is plain data owned by the caller; the calls take no lock, so one
// state belongs to one thread at a time.
#pragma once

#include "zoxqm/types.h"

struct md5_state_t {
  zoxqm_u32 count[2];     // bits appended so far, low word first
  zoxqm_u32 abcd[4];      // the chaining values A, B, C, D
  unsigned char buf[64];  // input not yet digested (count[0] / 8 % 64 bytes)
};

// Starts a digest: no bits, A..D at their initial values.
void md5_init(md5_state_t* state);
// Appends count bytes; nothing for 0 or less.
void md5_append(md5_state_t* state, const unsigned char* bytes, int count);
// Pads the input, writes the 16-byte digest. The state must be started again
// before it digests anything else.
void md5_finish(md5_state_t* state, unsigned char digest[16]);
