// Error texts that an operation writes into its caller's buffer.
#pragma once

#include <stddef.h>

// The formatted text, cut to fit `size` bytes with its NUL; nothing when
// err is NULL or size is 0 (the caller did not ask for the text).
void formatErrorText(char* err, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
