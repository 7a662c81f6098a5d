// Gather lists for vectored sends. The entry array is plain malloc'd memory
// in iovec layout; removal moves the remaining entries down so that the
// array always starts at the first unsent byte.

#include "libqm/net/sd_sockvec.h"

#include <stdlib.h>
#include <string.h>

// Builds and consumes the entries of one vectored send. Add appends at index nU and calls Grow
// before the spare entry would be used up. After a send, RemoveBytes counts the entries that went
// out whole, passes that count to Remove and trims the entry that went out in part. nU and nB
// change together in these steps, because the later range checks rely on both.
_zoxqmSocketVector _zoxqmSocketVector_Create(zoxqm_u32 initialVectors) {
  if (initialVectors < 2) initialVectors = 2;
  auto* sv = static_cast<_zoxqmSocketVector>(calloc(1, sizeof(__zoxqmSocketVector)));
  if (sv == nullptr) return nullptr;
  sv->va = static_cast<struct iovec*>(calloc(initialVectors, sizeof(struct iovec)));
  if (sv->va == nullptr) {
    free(sv);
    return nullptr;
  }
  sv->nA = initialVectors;
  return sv;
}

zoxqm_bool _zoxqmSocketVector_Grow(_zoxqmSocketVector sv) {
  // Past this bound doubling is refused, which keeps nA * 2 inside 32 bits. With 16-byte entries
  // the largest nA let through is 134217727.
  if (sv == nullptr || sv->nA > 0x7fffffffu / sizeof(struct iovec)) return ZOXQM_FALSE;
  const zoxqm_u32 n = sv->nA * 2;
  void* p = realloc(sv->va, static_cast<size_t>(n) * sizeof(struct iovec));
  if (p == nullptr) return ZOXQM_FALSE;
  sv->va = static_cast<struct iovec*>(p);
  sv->nA = n;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmSocketVector_Add(_zoxqmSocketVector sv, const void* data, zoxqm_u32 size) {
  if (sv == nullptr || sv->nB + static_cast<zoxqm_u64>(size) > 0xffffffffull) return ZOXQM_FALSE;
  // With nA 2, the first add leaves nU at 1; the second finds 1 + 1 >= 2 and grows to 4 before it
  // writes.
  if (sv->nU + 1 >= sv->nA && !_zoxqmSocketVector_Grow(sv)) return ZOXQM_FALSE;
  sv->va[sv->nU].iov_base = const_cast<void*>(data);
  sv->va[sv->nU].iov_len = size;
  sv->nU++;
  sv->nB += size;
  return ZOXQM_TRUE;
}

void _zoxqmSocketVector_Remove(_zoxqmSocketVector sv, zoxqm_u32 vectors) {
  if (sv == nullptr || vectors == 0) return;
  if (vectors >= sv->nU) {
    sv->nU = 0;
    sv->nB = 0;
    return;
  }
  for (zoxqm_u32 i = 0; i < vectors; i++) sv->nB -= static_cast<zoxqm_u32>(sv->va[i].iov_len);
  memmove(sv->va, sv->va + vectors, (sv->nU - vectors) * sizeof(struct iovec));
  sv->nU -= vectors;
}

zoxqm_u32 _zoxqmSocketVector_RemoveBytes(_zoxqmSocketVector sv, zoxqm_u32 bytes) {
  if (sv == nullptr) return 0;
  if (bytes >= sv->nB) {
    const zoxqm_u32 n = sv->nU;
    sv->nU = 0;
    sv->nB = 0;
    return n;
  }
  zoxqm_u32 whole = 0;
  zoxqm_u32 left = bytes;
  // For entries of 10, 20 and 30 bytes and bytes 15, the first is dropped and left becomes 5; the
  // second is then cut to 15 and nB ends at 45.
  while (whole < sv->nU && sv->va[whole].iov_len <= left) {
    left -= static_cast<zoxqm_u32>(sv->va[whole].iov_len);
    whole++;
  }
  _zoxqmSocketVector_Remove(sv, whole);
  // Since bytes was below nB, a nonzero left falls inside an entry that is still present, now at
  // index 0.
  if (left > 0) {
    sv->va[0].iov_base = static_cast<char*>(sv->va[0].iov_base) + left;
    sv->va[0].iov_len -= left;
    sv->nB -= left;
  }
  return whole;
}

void _zoxqmSocketVector_Destroy(_zoxqmSocketVector sv) {
  if (sv == nullptr) return;
  free(sv->va);
  free(sv);
}
