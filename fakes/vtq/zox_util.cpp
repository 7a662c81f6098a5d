// The stand-in VTQ utility library: Base64, the JSON reader (Debian's
// cJSON), a string hash, a fast queue, a block pool and threads, built on the
// standard library.
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zox_ex.hpp"
#include "zoxutil.h"

// Implements a small C-callable utility layer over the standard library and cJSON. The create
// functions return a heap record as a handle, later calls work through it, and the matching
// destroy function deletes it. Hash, queue and pool operations hold the record's own mutex for one
// operation at a time, but destroying takes no lock, so other threads must be finished with the
// handle first. Failures are written to the caller's exception record and also show in the return
// value. Success doesn't reset that record, so an earlier error stays in it.
struct _zoxStrHashRec {
  std::mutex lock;
  std::unordered_map<std::string, void*> map;
};
struct _zoxFastQueueRec {
  std::mutex lock;
  std::deque<void*> items;
};
struct _zoxPoolRec {
  std::mutex lock;
  std::vector<char> storage;
  // Addresses inside storage that are ready to hand out. Storage must not be resized once these
  // exist, or they would dangle.
  std::vector<void*> free;
};
struct _zoxThreadRec {
  std::thread thread;
};
struct _zoxConditionRec {
  std::condition_variable_any cv;
};
struct _zoxMutexRec {
  std::mutex m;
};

namespace {

// Passes ok through unchanged, so callers can record the error and leave in one test.
bool argsOk(zoxEx ex, bool ok) {
  if (!ok) _zoxEx_SetException(ex, ZOX_ERR_ARGUMENT, "invalid argument");
  return ok;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" {

void _zoxEx_SetException(zoxEx ex, int32_t code, const char* text) {
  // A caller may pass no record; the failure then shows only in the return value.
  if (ex == nullptr) return;
  ex->code = code;
  // A std::string can't be built from a null pointer, so null text becomes an empty summary.
  ex->summary = text != nullptr ? text : "";
}

// Returns the number of bytes written, 0 for empty text, or -1 on error. Bytes decoded before an
// error was found stay in out.
int32_t _zoxBase64_Decode(zoxEx ex, const char* text, uint8_t* out, size_t size) {
  if (!argsOk(ex, text != nullptr && out != nullptr)) return -1;
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; text[i] != '\0' && text[i] != '='; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) {
      _zoxEx_SetException(ex, ZOX_ERR_ARGUMENT, "invalid Base64 text");
      return -1;
    }
    // Older bits shift off the top harmlessly, since fewer than 8 are still pending here. For
    // "QQ==", both characters are 16: after the second, acc is 1040 with 12 bits, so bits drops to
    // 4 and 1040 >> 4 gives 65, the letter A.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= size) {
        _zoxEx_SetException(ex, ZOX_ERR_ARGUMENT, "Base64 output too long");
        return -1;
      }
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  size_t pad = 0;
  // Here i keeps counting through the padding, so the check below sees the full text length:
  // "QQ==" gives 4 and passes, "QQ" gives 2 and is refused.
  for (; text[i] == '='; ++i) ++pad;
  // Only padding may follow, and the groups must be whole.
  if (text[i] != '\0' || pad > 2 || (i % 4) != 0 || bits >= 6) {
    _zoxEx_SetException(ex, ZOX_ERR_ARGUMENT, "invalid Base64 text");
    return -1;
  }
  return static_cast<int32_t>(n);
}

_zox_cJSON* _zox_cJSON_Parse(zoxEx ex, const char* text) {
  if (!argsOk(ex, text != nullptr)) return nullptr;
  cJSON* tree = cJSON_Parse(text);
  if (tree == nullptr) _zoxEx_SetException(ex, ZOX_ERR_ARGUMENT, "JSON parse error");
  return tree;
}
void _zox_cJSON_Delete(zoxEx, _zox_cJSON* tree) { cJSON_Delete(tree); }
_zox_cJSON* _zox_cJSON_GetObjectItem(zoxEx ex, const _zox_cJSON* object, const char* name) {
  if (!argsOk(ex, name != nullptr)) return nullptr;
  // An absent or non-object parent gives null without an error, so nested lookups can be chained
  // and checked once at the end. The item found still belongs to its tree and must not be deleted
  // separately.
  if (object == nullptr || !cJSON_IsObject(object)) return nullptr;
  return cJSON_GetObjectItemCaseSensitive(object, name);
}
int32_t _zox_cJSON_GetArraySize(zoxEx ex, const _zox_cJSON* array) {
  if (!argsOk(ex, array != nullptr && cJSON_IsArray(array))) return 0;
  return cJSON_GetArraySize(array);
}
_zox_cJSON* _zox_cJSON_GetArrayItem(zoxEx ex, const _zox_cJSON* array, int32_t index) {
  if (!argsOk(ex, array != nullptr && cJSON_IsArray(array))) return nullptr;
  return cJSON_GetArrayItem(array, index);
}

_zoxStrHash _zoxStrHash_Create(zoxEx ex, size_t slots) {
  _zoxStrHashRec* h = new (std::nothrow) _zoxStrHashRec;
  if (h == nullptr) {
    _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "out of memory");
    return nullptr;
  }
  // Only a sizing hint; the map grows past it when needed.
  h->map.reserve(slots);
  return h;
}
void* _zoxStrHash_Get(zoxEx ex, _zoxStrHash hash, const char* key) {
  if (!argsOk(ex, hash != nullptr && key != nullptr)) return nullptr;
  std::lock_guard<std::mutex> hold(hash->lock);
  auto it = hash->map.find(key);
  // A missing key isn't an error, so a stored null can't be told from no entry.
  return it == hash->map.end() ? nullptr : it->second;
}
zoxBool _zoxStrHash_Set(zoxEx ex, _zoxStrHash hash, const char* key, void* value) {
  if (!argsOk(ex, hash != nullptr && key != nullptr)) return ZOX_FALSE;
  std::lock_guard<std::mutex> hold(hash->lock);
  // The key is copied into the map, while the value stays the caller's pointer. An existing value
  // is replaced without being freed.
  hash->map[key] = value;
  return ZOX_TRUE;
}
void* _zoxStrHash_Remove(zoxEx ex, _zoxStrHash hash, const char* key) {
  if (!argsOk(ex, hash != nullptr && key != nullptr)) return nullptr;
  std::lock_guard<std::mutex> hold(hash->lock);
  auto it = hash->map.find(key);
  if (it == hash->map.end()) return nullptr;
  void* v = it->second;
  hash->map.erase(it);
  return v;
}
void _zoxStrHash_Destroy(zoxEx, _zoxStrHash hash) { delete hash; }

_zoxFastQueue _zoxFastQueue_Create(zoxEx ex) {
  _zoxFastQueueRec* q = new (std::nothrow) _zoxFastQueueRec;
  if (q == nullptr) _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "out of memory");
  return q;
}
zoxBool _zoxFastQueue_Push(zoxEx ex, _zoxFastQueue queue, void* item) {
  if (!argsOk(ex, queue != nullptr)) return ZOX_FALSE;
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->items.push_back(item);
  return ZOX_TRUE;
}
void* _zoxFastQueue_Pop(zoxEx ex, _zoxFastQueue queue) {
  if (!argsOk(ex, queue != nullptr)) return nullptr;
  std::lock_guard<std::mutex> hold(queue->lock);
  // Empty returns null at once instead of waiting, and records no error. A null item that was
  // pushed looks the same to the caller.
  if (queue->items.empty()) return nullptr;
  void* item = queue->items.front();
  queue->items.pop_front();
  return item;
}
zoxBool _zoxFastQueue_IsEmpty(zoxEx ex, _zoxFastQueue queue) {
  if (!argsOk(ex, queue != nullptr)) return ZOX_TRUE;
  std::lock_guard<std::mutex> hold(queue->lock);
  return queue->items.empty() ? ZOX_TRUE : ZOX_FALSE;
}
void _zoxFastQueue_Destroy(zoxEx, _zoxFastQueue queue) { delete queue; }

_zoxPool _zoxPool_Create(zoxEx ex, size_t size, size_t count) {
  if (!argsOk(ex, size > 0 && count > 0)) return nullptr;
  _zoxPoolRec* p = new (std::nothrow) _zoxPoolRec;
  if (p == nullptr) {
    _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "out of memory");
    return nullptr;
  }
  // Rounds up to a multiple of 16 so that neighbouring blocks keep the same alignment: 20 becomes
  // 35, then 32, while 16 stays 16.
  const size_t block = (size + 15) & ~size_t{15};
  p->storage.resize(block * count);
  // Filled from the last block down because blocks are taken from the back, so the first one
  // handed out is the start of storage.
  for (size_t i = count; i > 0; --i) p->free.push_back(p->storage.data() + (i - 1) * block);
  return p;
}
void* _zoxPool_Get(zoxEx ex, _zoxPool pool) {
  if (!argsOk(ex, pool != nullptr)) return nullptr;
  std::lock_guard<std::mutex> hold(pool->lock);
  if (pool->free.empty()) {
    _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "pool exhausted");
    return nullptr;
  }
  void* b = pool->free.back();
  pool->free.pop_back();
  return b;
}
void _zoxPool_Return(zoxEx ex, _zoxPool pool, void* block) {
  if (!argsOk(ex, pool != nullptr && block != nullptr)) return;
  std::lock_guard<std::mutex> hold(pool->lock);
  // The block goes on top and is the next one handed out. It must come from this pool and be
  // returned once per get, as neither is checked.
  pool->free.push_back(block);
}
void _zoxPool_Destroy(zoxEx, _zoxPool pool) { delete pool; }

_zoxThread _zoxThread_Create(zoxEx ex, const char* name, _zoxThreadFunc fn, void* argument) {
  if (!argsOk(ex, fn != nullptr)) return nullptr;
  _zoxThreadRec* t = new (std::nothrow) _zoxThreadRec;
  if (t == nullptr) {
    _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "out of memory");
    return nullptr;
  }
  // Linux allows 15 characters plus the terminator and rejects longer names, so the name is cut.
  std::string threadName = name != nullptr ? std::string(name).substr(0, 15) : "";
  // Everything is captured by value, so the new thread needs neither the caller's name buffer nor
  // the record, which may be deleted while it runs.
  t->thread = std::thread([fn, argument, threadName] {
    if (!threadName.empty()) pthread_setname_np(pthread_self(), threadName.c_str());
    fn(argument);
  });
  return t;
}
zoxBool _zoxThread_Join(zoxEx ex, _zoxThread thread) {
  // A thread can be joined once; a second call finds it no longer joinable and fails.
  if (!argsOk(ex, thread != nullptr && thread->thread.joinable())) return ZOX_FALSE;
  thread->thread.join();
  return ZOX_TRUE;
}
void _zoxThread_Destroy(zoxEx, _zoxThread thread) {
  // Deleting a std::thread that is still joinable ends the program, so an unjoined thread is
  // detached and runs on by itself.
  if (thread != nullptr && thread->thread.joinable()) thread->thread.detach();
  delete thread;
}

_zoxCondition _zoxCondition_Create(zoxEx ex) {
  _zoxConditionRec* c = new (std::nothrow) _zoxConditionRec;
  if (c == nullptr) _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "out of memory");
  return c;
}
zoxBool _zoxCondition_Wait(zoxEx ex, _zoxCondition condition, _zoxMutex mutex) {
  if (!argsOk(ex, condition != nullptr && mutex != nullptr)) return ZOX_FALSE;
  // The calling thread must already hold the mutex; adopt_lock takes over that lock instead of
  // locking again.
  std::unique_lock<std::mutex> lock(mutex->m, std::adopt_lock);
  // This can wake without a notification, so callers should recheck their condition in a loop.
  condition->cv.wait(lock);
  // Gives up ownership without unlocking, so the caller still holds the mutex on return, as it did
  // before.
  lock.release();
  return ZOX_TRUE;
}
_zoxMutex _zoxMutex_Create(zoxEx ex) {
  _zoxMutexRec* m = new (std::nothrow) _zoxMutexRec;
  if (m == nullptr) _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "out of memory");
  return m;
}

char* _zox_StringCopy(zoxEx ex, const char* text) {
  if (!argsOk(ex, text != nullptr)) return nullptr;
  // The copy comes from malloc, so the caller must release it with free.
  char* c = strdup(text);
  if (c == nullptr) _zoxEx_SetException(ex, ZOX_ERR_MEMORY, "out of memory");
  return c;
}
size_t _zox_strnlen(zoxEx ex, const char* text, size_t max) {
  if (!argsOk(ex, text != nullptr)) return 0;
  return strnlen(text, max);
}

}  // extern "C"
