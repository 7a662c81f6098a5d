// Byte-order helpers for wire data: big-endian values read and written at
// any alignment. IP ports and addresses are already held in network order
// and are moved as they are.
#pragma once

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Swap the value at x in place between big-endian and host order.
void _zoxqm_ntoh_i64(zoxqm_i64* x);
void _zoxqm_hton_f32(zoxqm_f32* f);
void _zoxqm_ntoh_f32(zoxqm_f32* f);
void _zoxqm_hton_f64(zoxqm_f64* d);
void _zoxqm_ntoh_f64(zoxqm_f64* d);

// Read a big-endian value from any address.
zoxqm_i64 _zoxqm_get_i64(const void* addr);
zoxqm_f32 _zoxqm_get_f32(const void* addr);
zoxqm_f64 _zoxqm_get_f64(const void* addr);
// Write a value big-endian to any address.
void _zoxqm_set_i64(void* addr, zoxqm_i64 val);
void _zoxqm_set_f32(void* addr, zoxqm_f32 val);
void _zoxqm_set_f64(void* addr, zoxqm_f64 val);

// Read or write 2 or 4 bytes as they are (the values are in network order).
zoxqm_ipport16 _zoxqm_get_ipport16(const void* addr);
zoxqm_ipaddr32 _zoxqm_get_ipaddr32(const void* addr);
void _zoxqm_set_ipport16(void* addr, zoxqm_ipport16 val);
void _zoxqm_set_ipaddr32(void* addr, zoxqm_ipaddr32 val);

#ifdef __cplusplus
}
#endif
