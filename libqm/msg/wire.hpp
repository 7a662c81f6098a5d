// Inline big-endian loads and stores for the codecs' hot paths. All of them
// work at any alignment (memcpy compiles to one move).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zoxqm::wire {

// Converts between host values and big-endian bytes. Loads copy the bytes and then swap, stores
// swap and then copy, and both leave the swap out on a big-endian host. The typed functions fix
// the width, and floats travel as integers of the same size. No bounds are checked here, so the
// caller makes sure the bytes exist.
template <typename T>
inline T bswap(T v) {
  if constexpr (sizeof(T) == 2)
    return static_cast<T>(__builtin_bswap16(v));
  else if constexpr (sizeof(T) == 4)
    return static_cast<T>(__builtin_bswap32(v));
  else if constexpr (sizeof(T) == 8)
    return static_cast<T>(__builtin_bswap64(v));
  else
    return v;
}

template <typename T>
inline T load_be(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  // On a little-endian host the bytes 00 00 01 02 are first copied as 0x02010000, then swapped to
  // 0x00000102, which is 258.
  if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) v = bswap(v);
  return v;
}

template <typename T>
inline void store_be(void* p, T v) {
  if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) v = bswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const void* p) { return load_be<std::uint16_t>(p); }
inline std::uint32_t load_u32(const void* p) { return load_be<std::uint32_t>(p); }
inline std::uint64_t load_u64(const void* p) { return load_be<std::uint64_t>(p); }
// The parameter's type picks T and so the number of bytes written.
inline void store_u16(void* p, std::uint16_t v) { store_be(p, v); }
inline void store_u32(void* p, std::uint32_t v) { store_be(p, v); }
inline void store_u64(void* p, std::uint64_t v) { store_be(p, v); }

// The bits are reinterpreted, not converted: 0x3F800000 gives 1.0f, where a cast would give
// 1065353216.
inline float load_f32(const void* p) { return std::bit_cast<float>(load_u32(p)); }
inline double load_f64(const void* p) { return std::bit_cast<double>(load_u64(p)); }
inline void store_f32(void* p, float v) { store_u32(p, std::bit_cast<std::uint32_t>(v)); }
inline void store_f64(void* p, double v) { store_u64(p, std::bit_cast<std::uint64_t>(v)); }

}  // namespace zoxqm::wire
