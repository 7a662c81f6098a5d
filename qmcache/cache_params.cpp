/*
 * Converts between ordinary values and the big-endian, fixed-slot byte image that is the object's
 * whole state. Getters decode from the bytes on each call and setters encode straight into them,
 * so no cached copy can go stale.
 */
#include "qmcache/cache_params.h"

#include <string.h>

CacheParams CacheParams::Defaults() {
  CacheParams p;
  p.setFtWeight(10);
  p.setText(kFtGroup, "QMCACHE");
  p.setHeartbeat(3.0);
  p.setActivation(10.0);
  return p;
}

std::string CacheParams::text(TextField field) const {
  const char* at = reinterpret_cast<const char*>(bytes_.data() + field);
  // The bound ends the read at 127 characters even if a slot filled through data() holds no NUL.
  return std::string(at, strnlen(at, kText - 1));
}

void CacheParams::setText(TextField field, const std::string& value) {
  zoxqm_u8* at = bytes_.data() + field;
  // Clearing the slot removes the tail of a longer old text and supplies the terminating NUL.
  memset(at, 0, kText);
  memcpy(at, value.data(), value.size() < kText - 1 ? value.size() : kText - 1);
}

zoxqm_u16 CacheParams::u16At(size_t at) const {
  return static_cast<zoxqm_u16>((bytes_[at] << 8) | bytes_[at + 1]);
}

void CacheParams::setU16(size_t at, zoxqm_u16 v) {
  bytes_[at] = static_cast<zoxqm_u8>(v >> 8);
  bytes_[at + 1] = static_cast<zoxqm_u8>(v);
}

double CacheParams::f64At(size_t at) const {
  zoxqm_u64 bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | bytes_[at + i];
  double v = 0;
  memcpy(&v, &bits, sizeof v);
  return v;
}

void CacheParams::setF64(size_t at, double v) {
  zoxqm_u64 bits = 0;
  memcpy(&bits, &v, sizeof bits);
  // Shifts run from 56 down to 0: 3.0 is stored as 40 08 and six zero bytes.
  for (size_t i = 0; i < 8; ++i) bytes_[at + i] = static_cast<zoxqm_u8>(bits >> (56 - 8 * i));
}
