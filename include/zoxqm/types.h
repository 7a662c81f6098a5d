/*
 * Scalar types of the public API.
 *
 * Every call of the library returns a zoxqm_status (status.h) and hands its
 * results back through out-parameters. Times and intervals are zoxqm_f64
 * seconds. IPv4 addresses and ports are held in network byte order.
 */
#ifndef ZOXQM_TYPES_H
#define ZOXQM_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t zoxqm_i8;
typedef uint8_t zoxqm_u8;
typedef int16_t zoxqm_i16;
typedef uint16_t zoxqm_u16;
typedef int32_t zoxqm_i32;
typedef uint32_t zoxqm_u32;
typedef int64_t zoxqm_i64;
typedef uint64_t zoxqm_u64;
typedef float zoxqm_f32;
typedef double zoxqm_f64;

/* An IPv4 address, network byte order. */
typedef zoxqm_u32 zoxqm_ipaddr32;
/* An IP port, network byte order. */
typedef zoxqm_u16 zoxqm_ipport16;

/*
 * Enumerations of the API are 32 bits wide and take any 32-bit value that a
 * caller or a peer may pass; C++ gives them a fixed base so that such values
 * are well defined there too.
 */
#ifdef __cplusplus
#define ZOXQM_ENUM_BASE : zoxqm_u32
#else
#define ZOXQM_ENUM_BASE
#endif

/* A 32-bit boolean. */
typedef enum ZOXQM_ENUM_BASE { ZOXQM_FALSE = 0, ZOXQM_TRUE = 1 } zoxqm_bool;

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_TYPES_H */
