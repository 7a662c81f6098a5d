// The one way C++ code holds a registered object: looking an id up takes a
// reference (and the record's lock when asked), and the guard gives both
// back when it goes out of scope.
#pragma once

#include "libqm/runtime/zoxqmid.h"

namespace zoxqm::rt {

// T is the record's pointer type (_zoxqmQueue, _zoxqmEvent, ...), Type its
// ZOXQM_OBJ_* kind. Empty when the lookup failed; status() says why.
template <typename T, zoxqm_u32 Type>
class ObjectRef {
 public:
  ObjectRef() = default;
  // remove: 0, ZOXQM_OBJID_REMOVE or ZOXQM_OBJID_REMOVE_DEFER_INVALID, as
  // for _zoxqmObjectId_GetEx.
  ObjectRef(zoxqmId id, bool locked, int remove = 0) : locked_(locked) {
    void* p = nullptr;
    status_ = _zoxqmObjectId_GetEx(id, Type, &p, locked ? ZOXQM_TRUE : ZOXQM_FALSE, remove);
    if (status_ == ZOXQM_OK) obj_ = static_cast<T>(p);
  }
  // Takes over a reference (and the lock when locked) the caller owns.
  static ObjectRef Adopt(T obj, bool locked) {
    ObjectRef r;
    r.obj_ = obj;
    r.locked_ = locked;
    r.status_ = obj != nullptr ? ZOXQM_OK : ZOXQM_INVALID_ARG;
    return r;
  }
  ~ObjectRef() { reset(); }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& o) noexcept : obj_(o.obj_), locked_(o.locked_), status_(o.status_) {
    o.obj_ = nullptr;
  }
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = o.obj_;
      locked_ = o.locked_;
      status_ = o.status_;
      o.obj_ = nullptr;
    }
    return *this;
  }

  // Gives back the lock (if held) and the reference now.
  void reset() {
    if (obj_ != nullptr) _zoxqmObjectId_ReleaseEx(obj_, locked_ ? ZOXQM_TRUE : ZOXQM_FALSE);
    obj_ = nullptr;
  }
  // Gives back the record's lock early; the reference stays.
  void unlock() {
    if (obj_ != nullptr && locked_) {
      _zoxqmObjectId_Unlock(obj_);
      locked_ = false;
    }
  }
  // Hands the reference (and lock, when held) to the caller.
  T release() {
    T o = obj_;
    obj_ = nullptr;
    return o;
  }

  explicit operator bool() const { return obj_ != nullptr; }
  T operator->() const { return obj_; }
  T get() const { return obj_; }
  zoxqm_status status() const { return status_; }

 private:
  T obj_ = nullptr;
  bool locked_ = false;
  zoxqm_status status_ = ZOXQM_INVALID_ARG;
};

}  // namespace zoxqm::rt
