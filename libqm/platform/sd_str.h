/*
 * Bounded string functions of the platform layer.
 *
 * Conventions: every result is NUL-terminated within the size given; the
 * a* calls return malloc'ed strings that the caller frees (NULL when memory
 * runs out). Safe from any thread.
 */
#ifndef ZOXQM_LIBQM_SD_STR_H
#define ZOXQM_LIBQM_SD_STR_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formatted output into `count` bytes. Returns the number of characters
 * stored (the smaller of the full length and count - 1; count is capped at
 * 2147483647), -1 for count 0, a negative value on an output error. */
int _zoxqm_snprintf(char* buf, size_t count, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int _zoxqm_vsnprintf(char* buf, size_t count, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* Copies at most len - 1 characters of src, pads the rest of those len - 1
 * bytes with NUL and always stores NUL in dest[len - 1]; len 0 does nothing.
 * Returns dest. */
char* _zoxqm_strncpy(char* dest, const char* src, size_t len);

/* Appends src to the string in a buffer of `len` bytes, cutting it so the
 * result stays NUL-terminated; nothing when the buffer holds no terminator
 * (strlen(dest) == len). Returns dest. */
char* _zoxqm_strcat(char* dest, const char* src, size_t len);

/* New malloc'ed concatenations (NULL arguments count as empty). */
char* _zoxqm_astrcat(const char* a, const char* b);
char* _zoxqm_astrcat3(const char* a, const char* b, const char* c);

/* Case-insensitive comparison, as strcasecmp. */
int _zoxqm_strcasecmp(const char* s1, const char* s2);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_STR_H */
