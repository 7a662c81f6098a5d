// The cache's connection and fault-tolerance parameters, kept in memory in
// exactly their stored form: 788 bytes, texts NUL-terminated in 128-byte
// slots, numbers big-endian.
//
//   0 service   128 network   256 daemon   384 u16 ft enabled
//   386 u16 ft weight   388 ft group   516 ftservice   644 ftnetwork
//   772 f64 heartbeat   780 f64 activation
#pragma once

#include <array>
#include <string>

#include "zoxqm/types.h"

class CacheParams {
 public:
  static constexpr size_t kSize = 788;
  static constexpr size_t kText = 128;
  enum TextField : size_t {
    kService = 0,
    kNetwork = 128,
    kDaemon = 256,
    kFtGroup = 388,
    kFtService = 516,
    kFtNetwork = 644,
  };

  // The defaults: texts empty, fault tolerance off, weight 10, group
  // "QMCACHE", heartbeat 3.0 s, activation 10.0 s.
  static CacheParams Defaults();

  std::string text(TextField field) const;
  // Longer texts are cut to 127 characters.
  void setText(TextField field, const std::string& value);
  bool ftEnabled() const { return u16At(384) != 0; }
  void setFtEnabled(bool on) { setU16(384, on ? 1 : 0); }
  zoxqm_u16 ftWeight() const { return u16At(386); }
  void setFtWeight(zoxqm_u16 w) { setU16(386, w); }
  double heartbeat() const { return f64At(772); }
  void setHeartbeat(double s) { setF64(772, s); }
  double activation() const { return f64At(780); }
  void setActivation(double s) { setF64(780, s); }

  zoxqm_u8* data() { return bytes_.data(); }
  const zoxqm_u8* data() const { return bytes_.data(); }

 private:
  zoxqm_u16 u16At(size_t at) const;
  void setU16(size_t at, zoxqm_u16 v);
  double f64At(size_t at) const;
  void setF64(size_t at, double v);

  std::array<zoxqm_u8, kSize> bytes_{};
};
