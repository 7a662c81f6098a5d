/*
 * Wire-form subjects.
 *
 * A subject such as "a.b.c" lives inside the library, the daemons and every
 * stored record in one compact byte form (all multi-byte values big-endian):
 *
 *   offset 0, 2 bytes  length  whole form in bytes, header included (3..255)
 *   offset 2, 1 byte   count   number of tokens
 *   offset 3 ...       count token entries, back to back, each:
 *                        1 byte entryLength = characters + 2
 *                        the characters (no dots)
 *                        a NUL, so the characters are a C string
 *
 * "A.BC" is 00 0A 02 03 41 00 04 42 43 00. A token that is exactly "*"
 * matches any one token; one that is exactly ">" matches one or more trailing
 * tokens and stands only last. Tokens that merely contain '*' or '>' are
 * literals.
 *
 * Conventions: every function works on caller-owned buffers, allocates
 * nothing, takes no lock and may be called from any thread. `size` is the
 * usable size of an output buffer in bytes. The writers return the new wire
 * length (positive) or -1. Input subjects must be well formed
 * (see _zoxqmSubject_IsValidSubject); subjects from outside the process are
 * validated before any other call sees them.
 *
 * Every writer refuses to produce a form longer than
 * ZOXQM_SUBJECT_MAX_LENGTH bytes or with more than ZOXQM_SUBJECT_MAX_TOKENS
 * tokens, whatever the size of the caller's buffer.
 */
#ifndef ZOXQM_LIBQM_SUBJECT_H
#define ZOXQM_LIBQM_SUBJECT_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A wire-form subject: a plain byte pointer to the length word. */
typedef zoxqm_u8* _zoxqmSubject;

/* Largest wire form in bytes (the length word is wider than it may be). */
#define ZOXQM_SUBJECT_MAX_LENGTH 255
/* Most tokens a wire form can hold: all entries empty (2 bytes each). */
#define ZOXQM_SUBJECT_MAX_TOKENS ((ZOXQM_SUBJECT_MAX_LENGTH - 3) / 2)
/* Most characters of one token parsed from dotted text. */
#define ZOXQM_SUBJECT_MAX_TOKEN_CHARS 127
/* The message format's marker byte in front of a subject field value. */
#define ZOXQM_SUBJECT_FIELD_MARKER 121

/* Writes the empty subject (length 3, no tokens). 3, or -1 when size < 3. */
zoxqm_i32 _zoxqmSubject_Create(_zoxqmSubject buffer, zoxqm_i32 size);

/*
 * Parses dotted text ("a.b.>") into buffer. Every token needs 1 to 127
 * characters (so "", ".a", "a." and "a..b" fail) and nothing may follow a
 * ">" token. A result that fills the buffer exactly is accepted. Returns the
 * wire length, or -1 (the buffer's header is then not written).
 */
zoxqm_i32 _zoxqmSubject_InitFromString(_zoxqmSubject buffer, zoxqm_i32 size,
                                       const char* subjString);

/*
 * Appends a NUL-terminated token. Needs room strictly greater than the new
 * length: -1 when new length >= size, when the form would exceed 255 bytes or
 * 126 tokens, or for a NULL argument. Returns the new length.
 */
zoxqm_i32 _zoxqmSubject_AddToken(_zoxqmSubject buffer, zoxqm_i32 size, const char* token);

/* AddToken with an explicit character count; token need not be terminated. */
zoxqm_i32 _zoxqmSubject_AppendToken(_zoxqmSubject buffer, zoxqm_i32 size, const char* token,
                                    zoxqm_i32 tokenLength);

/*
 * Appends tokens first..last (numbered from 1) of subj with AddToken, stopping
 * at the first missing token or failed append. Returns the last AddToken
 * result (new length or -1), 0 when nothing was appended, -1 when first < 1.
 */
zoxqm_i32 _zoxqmSubject_CopyTokens(_zoxqmSubject buffer, zoxqm_i32 size, const zoxqm_u8* subj,
                                   zoxqm_i32 first, zoxqm_i32 last);

/*
 * The characters (NUL-terminated, inside buffer) of token tokenNum, numbered
 * from 1; NULL when tokenNum is below 1 or above the count.
 */
const char* _zoxqmSubject_FindToken(const zoxqm_u8* buffer, zoxqm_i32 tokenNum);

/* Drops the last token. The new length, or -1 for a subject without tokens. */
zoxqm_i32 _zoxqmSubject_RemoveLastToken(_zoxqmSubject buffer);

/*
 * Writes the dotted text of buffer into outString and returns outString; NULL
 * when size is below the wire length (which always suffices for the text).
 * A subject without tokens gives "".
 */
char* _zoxqmSubject_ToString(char* outString, zoxqm_i32 size, const zoxqm_u8* buffer);

/*
 * A size measure of dotted text: characters plus tokens (dots + 1); 1 for
 * "", -1 for NULL. The message layer compares it with its subject limits.
 */
zoxqm_i32 _zoxqmSubjectString_Len(const char* subjStr);

/* True when any token is exactly "*" or ">". */
zoxqm_bool _zoxqmSubject_HasWildCards(const zoxqm_u8* subj);

/*
 * newSubj = the tokens of prefix, then those of subj. newSubj may be the same
 * buffer as subj or prefix. False when size is below the new length or the
 * result would exceed the subject limits.
 */
zoxqm_bool _zoxqmSubject_AddPrefix(_zoxqmSubject newSubj, zoxqm_i32 size, const zoxqm_u8* subj,
                                   const zoxqm_u8* prefix);

/*
 * When prefix's token entries equal the first entries of subj and prefix is
 * strictly shorter: newSubj = the remaining tokens of subj (newSubj may be
 * subj itself). False otherwise or when size is below the new length.
 */
zoxqm_bool _zoxqmSubject_StripPrefix(_zoxqmSubject newSubj, zoxqm_i32 size, const zoxqm_u8* subj,
                                     const zoxqm_u8* prefix);

/*
 * Total order: the shorter wire form is lower; forms of equal length compare
 * byte by byte (count first, then the entries). Not alphabetical: "Z" < "AA".
 */
zoxqm_i32 _zoxqmSubject_Compare(const zoxqm_u8* subj1, const zoxqm_u8* subj2);

/*
 * 1 when every subject that subj1 matches is also matched by subj2, else 0
 * (also 0 when either has no tokens).
 */
zoxqm_i32 _zoxqmSubject_IsContainedBy(const zoxqm_u8* subj1, const zoxqm_u8* subj2);

/*
 * Writes into buf the subject that matches exactly what both subj0 and subj1
 * match ("a.*" and "*.b" give "a.b"). 1 on success; 0 when they share no
 * subject, when either has no tokens, when buf is too small or when the
 * result would exceed 255 bytes.
 */
zoxqm_i32 _zoxqmSubject_Intersection(const zoxqm_u8* subj0, const zoxqm_u8* subj1, zoxqm_u8* buf,
                                     zoxqm_i32 size);

/*
 * Structural check of a wire form: length 3..255; entries of at least 2
 * bytes, each ending in a NUL inside the form, filling it exactly, as many
 * as the count says. Reads at most `length` bytes (the length word says how
 * many), so the caller makes sure that many are readable. Wildcard placement
 * is not checked. NULL gives false.
 */
zoxqm_bool _zoxqmSubject_IsValidSubject(const zoxqm_u8* subj);

/* field is not NULL, starts with byte 121 and a valid wire form follows. */
zoxqm_bool _zoxqmSubject_IsValidSubjectField(const zoxqm_u8* field);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SUBJECT_H */
