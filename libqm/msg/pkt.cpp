// Byte-order helpers (see pkt.h).

#include "libqm/msg/pkt.h"

#include <bit>
#include <cstring>

#include "libqm/msg/wire.hpp"

namespace w = zoxqm::wire;

extern "C" {

// Exposes the inline big-endian loads and stores as C functions. The in-place converters load the
// value from its own storage and write it back; on a big-endian host that changes nothing. Ports
// and addresses skip the swap and are copied byte for byte.
void _zoxqm_ntoh_i64(zoxqm_i64* x) { *x = static_cast<zoxqm_i64>(w::load_u64(x)); }
// One routine serves both directions because reversing bytes undoes itself: on a little-endian
// host 1.0f, held as 00 00 80 3F, becomes 3F 80 00 00.
void _zoxqm_hton_f32(zoxqm_f32* f) { _zoxqm_ntoh_f32(f); }
void _zoxqm_ntoh_f32(zoxqm_f32* f) {
  std::uint32_t bits = w::load_u32(f);
  std::memcpy(f, &bits, sizeof bits);
}
void _zoxqm_hton_f64(zoxqm_f64* d) { _zoxqm_ntoh_f64(d); }
void _zoxqm_ntoh_f64(zoxqm_f64* d) {
  std::uint64_t bits = w::load_u64(d);
  std::memcpy(d, &bits, sizeof bits);
}

zoxqm_i64 _zoxqm_get_i64(const void* addr) { return static_cast<zoxqm_i64>(w::load_u64(addr)); }
zoxqm_f32 _zoxqm_get_f32(const void* addr) { return w::load_f32(addr); }
zoxqm_f64 _zoxqm_get_f64(const void* addr) { return w::load_f64(addr); }
void _zoxqm_set_i64(void* addr, zoxqm_i64 val) {
  w::store_u64(addr, static_cast<std::uint64_t>(val));
}
void _zoxqm_set_f32(void* addr, zoxqm_f32 val) { w::store_f32(addr, val); }
void _zoxqm_set_f64(void* addr, zoxqm_f64 val) { w::store_f64(addr, val); }

// Port 80 stays the bytes 00 50 on any host, so it needs ntohs before it is used as a number.
zoxqm_ipport16 _zoxqm_get_ipport16(const void* addr) {
  zoxqm_ipport16 v;
  std::memcpy(&v, addr, sizeof v);
  return v;
}
zoxqm_ipaddr32 _zoxqm_get_ipaddr32(const void* addr) {
  zoxqm_ipaddr32 v;
  std::memcpy(&v, addr, sizeof v);
  return v;
}
void _zoxqm_set_ipport16(void* addr, zoxqm_ipport16 val) { std::memcpy(addr, &val, sizeof val); }
void _zoxqm_set_ipaddr32(void* addr, zoxqm_ipaddr32 val) { std::memcpy(addr, &val, sizeof val); }

}  // extern "C"
