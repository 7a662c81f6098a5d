// Scoped holding of the thread layer's recursive mutexes, for the runtime's
// registry, events and queues.
#pragma once

#include "libqm/platform/sd_thread.h"

namespace zoxqm::rt {

// Holds a mutex for its scope. A NULL mutex holds nothing. unlock() gives it
// back early (for paths that must call out with no lock held); lock() takes
// it again.
class MutexHold {
 public:
  explicit MutexHold(___zoxqmMutex* m) : m_(m) { lock(); }
  ~MutexHold() {
    if (held_) _zoxqmMutex_Unlock(m_);
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

  void lock() {
    if (m_ != nullptr && !held_) {
      _zoxqmMutex_Lock(m_);
      held_ = true;
    }
  }
  void unlock() {
    if (held_) {
      _zoxqmMutex_Unlock(m_);
      held_ = false;
    }
  }

 private:
  ___zoxqmMutex* m_;
  bool held_ = false;
};

}  // namespace zoxqm::rt
