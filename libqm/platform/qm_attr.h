/*
 * Attributes for the library's internal declarations, usable from C and C++
 * headers alike.
 *
 * ZOXQM_NODISCARD marks a call whose status must be looked at: dropping it
 * is a compile error under the project's warnings. Where ignoring a status
 * is deliberate, the call is cast to void with a comment that says why. C++
 * gets the standard attribute because GCC does not let a void cast silence
 * the C one.
 */
#ifndef LIBQM_QM_ATTR_H
#define LIBQM_QM_ATTR_H

#if defined(__cplusplus)
#define ZOXQM_NODISCARD [[nodiscard]]
#else
#define ZOXQM_NODISCARD __attribute__((warn_unused_result))
#endif

/* For the few small per-thread records read on every send and every pooled
 * get or return: their offset from the thread pointer is fixed at load, so
 * a read is one instruction instead of a call of __tls_get_addr (about 15
 * instructions, several times a message). A library loaded later
 * (dlopen, as the Java bindings load it) takes them from the static TLS
 * space the C library keeps spare for that, which is why only small records
 * get it. */
#if defined(__GNUC__)
#define ZOXQM_TLS_HOT __attribute__((tls_model("initial-exec")))
#else
#define ZOXQM_TLS_HOT
#endif

/* For the functions a certified send runs on every message, with a ledger
 * or without (the send itself, the delivery to the process's listeners, the
 * envelope's walk and insertion; the record's store append, placement,
 * mapped copy and checksum): placed together in the hot text section, so
 * that their code lies in one stretch that cannot evict itself from the
 * instruction cache. Scattered across the library in file order they kept
 * landing on the same cache sets. Not for anything that runs only now and
 * then. */
#if defined(__GNUC__)
#define ZOXQM_SEND_PATH __attribute__((section(".text.hot.zoxqm_send")))
#else
#define ZOXQM_SEND_PATH
#endif

#endif /* LIBQM_QM_ATTR_H */
