// RAII helpers over the recursive mutex wrapper, for C++ code inside the
// library: the lock is released on every path out of a scope.
#pragma once

#include "libqm/platform/sd_thread.h"

namespace zoxqm {

// Holds one level of `m` for the guard's lifetime (none for a NULL `m`).
class MutexLock {
 public:
  explicit MutexLock(___zoxqmMutex* m) : m_(m) {
    if (m_ != nullptr) _zoxqmMutex_Lock(m_);
  }
  ~MutexLock() {
    if (m_ != nullptr) _zoxqmMutex_Unlock(m_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  ___zoxqmMutex* m_;
};

}  // namespace zoxqm
