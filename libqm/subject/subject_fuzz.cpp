// libFuzzer target for subjects that arrive from outside: raw bytes checked
// by the wire-form validator, and text parsed into wire form. A form that
// passes the validator must survive every reader and the subscription tree;
// text that parses must validate and print back to itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqm/subject/subject.h"
#include "libqm/subject/sublist.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void WireForm(const zoxqm_u8* data, size_t size) {
  // The validator trusts the length word for how much it may read.
  if (size < 2 || ((static_cast<size_t>(data[0]) << 8) | data[1]) > size) return;
  if (!_zoxqmSubject_IsValidSubject(data)) return;
  const size_t len = (static_cast<size_t>(data[0]) << 8) | data[1];
  char text[256];
  Check(_zoxqmSubject_ToString(text, sizeof text, data) != nullptr);
  Check(std::strlen(text) < len);
  Check(_zoxqmSubject_Compare(data, data) == 0);
  (void)_zoxqmSubject_HasWildCards(data);
  if (data[2] == 0) return;
  zoxqm_u8 other[256];
  Check(_zoxqmSubject_InitFromString(other, sizeof other, "a.*.>") > 0);
  zoxqm_u8 both[256];
  if (_zoxqmSubject_Intersection(data, other, both, sizeof both) == 1) {
    Check(_zoxqmSubject_IsValidSubject(both));
  }
  (void)_zoxqmSubject_IsContainedBy(data, other);
  (void)_zoxqmSubject_IsContainedBy(other, data);
  zoxqm_u8 copy[256];
  Check(_zoxqmSubject_Create(copy, sizeof copy) == 3);
  if (_zoxqmSubject_CopyTokens(copy, sizeof copy, data, 1, data[2]) > 0) {
    Check(_zoxqmSubject_IsValidSubject(copy));
  }
  _zoxqmSublist tree = _zoxqmSublist_Create();
  int item = 0;
  if (_zoxqmSublist_Insert(tree, data, &item)) {
    (void)_zoxqmSublist_Get(tree, data);
    (void)_zoxqmSublist_GetNarrow(tree, data);
    Check(_zoxqmSublist_GetLiteral(tree, data) != nullptr);
    Check(_zoxqmSublist_Remove(tree, data, &item) == 1);
    Check(tree->root->nodes->nU == 0);
  }
  _zoxqmSublist_Destroy(tree);
}

void Text(const zoxqm_u8* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zoxqm_u8 wire[256];
  const zoxqm_i32 n = _zoxqmSubject_InitFromString(wire, sizeof wire, text.c_str());
  if (n < 0) return;
  Check(n <= ZOXQM_SUBJECT_MAX_LENGTH);
  Check(_zoxqmSubject_IsValidSubject(wire));
  char back[256];
  Check(_zoxqmSubject_ToString(back, sizeof back, wire) != nullptr);
  Check(text.c_str() == std::string(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WireForm(data, size);
  Text(data, size);
  return 0;
}
