// A router manager over a real store file, as qmrd runs it under -idle:
// the library is open, the store is the daemon's, and restart() stops the
// manager and starts it again from the file.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "qm_test.hpp"
#include "qmd/admin/admin_users.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_records.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

// One record of the file, decoded.
struct StoredRecord {
  zoxqm_u64 id = 0;
  zoxqm_u32 type = 0;
  zoxqmMsg msg = nullptr;
};

class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(zoxqm_Open());
    resetDaemonOptions();
    gDaemonOptions.idle = true;
    resetAdminUsers();
    char dirTemplate[] = "/tmp/router_test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    path_ = dir_ + "/store";
    start();
  }
  void TearDown() override {
    stop();
    freeRecords();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    resetAdminUsers();
    resetDaemonOptions();
    zoxqm_Close();
  }
  void start() {
    ASSERT_QM_OK(_zoxqmDr_Open(&gDaemon.store, path_.c_str(), ZOXQM_DR_CREATE));
    ASSERT_QM_OK(rmanInit());
  }
  // As the daemon stops: the records stay. The manager goes only once the
  // library's threads gave back every reference they took on an instance
  // (a link's stream and socket callbacks, a timer's completion): one
  // still running would enter the freed manager, and the library's close
  // would wait on it for ever. Should they never come back, the test fails
  // and the manager is left behind rather than freed under them.
  void stop() {
    rmanShutdown();
    if (instancesReturned()) {
      rmanFree();
    } else {
      ADD_FAILURE() << routerInstancesAlive()
                    << " router instance(s) still referenced 60 s after shutdown: a callback of "
                       "a link or a timer never gave its reference back";
    }
    if (gDaemon.store != nullptr) EXPECT_QM_OK(_zoxqmDr_Close(gDaemon.store));
    gDaemon.store = nullptr;
  }
  // True once no instance is alive beyond those the manager's table
  // holds, and each of those has only the table's reference (waits at
  // most 60 s).
  bool instancesReturned() {
    RouterManager* m = routerManager();
    if (m == nullptr) return true;
    return WaitFor(
        [&] {
          // Under the lock: the callback that gave back the last reference
          // has left the manager when the count shows it.
          std::lock_guard<std::recursive_mutex> hold(m->lock);
          for (const auto& e : m->instances)
            if (e.second->retainCount != 1) return false;
          return routerInstancesAlive() == m->instances.size();
        },
        60);
  }
  void restart() {
    stop();
    start();
  }

  // Every record of the file (decoded; freed by the fixture).
  std::vector<StoredRecord> records(zoxqm_u32 type) {
    struct Scan {
      std::vector<StoredRecord> found;
      zoxqm_u32 type;
    } scan;
    scan.type = type;
    _zoxqmDr store = gDaemon.store;
    EXPECT_NE(store, nullptr);
    if (store == nullptr) return {};
    EXPECT_QM_OK(_zoxqmDr_Scan(
        store,
        [](_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 t, void* c) -> void* {
          Scan* sc = static_cast<Scan*>(c);
          if (t != sc->type) return nullptr;
          std::string bytes(size, '\0');
          if (_zoxqmDr_Get(dr, id, bytes.data(), size) != ZOXQM_OK) return nullptr;
          StoredRecord r;
          r.id = id;
          r.type = t;
          if (zoxqmMsg_CreateFromBytes(&r.msg, bytes.data()) != ZOXQM_OK) return nullptr;
          sc->found.push_back(r);
          return nullptr;
        },
        &scan));
    for (const StoredRecord& r : scan.found) decoded_.push_back(r.msg);
    return scan.found;
  }
  void freeRecords() {
    for (zoxqmMsg m : decoded_) zoxqmMsg_Destroy(m);
    decoded_.clear();
  }

  // Appends a record of our own making to the file.
  zoxqm_u64 appendRecord(zoxqmMsg m, zoxqm_u32 type) {
    zoxqm_u32 size = 0;
    const void* bytes = nullptr;
    EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
    EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &bytes));
    zoxqm_u64 id = 0;
    EXPECT_QM_OK(_zoxqmDr_Append(gDaemon.store, &id, bytes, size, type));
    zoxqmMsg_Destroy(m);
    return id;
  }

  // The running instance of that name, read under the lock (copied).
  bool instance(const char* name, RouterInstance* out) {
    RouterInstance* found = nullptr;
    if (!rmanAcquireInstance(&found, 0, name, __FILE__, __LINE__)) return false;
    // The entry's own reference is not part of what the test compares.
    *out = *found;
    --out->retainCount;
    releaseInstance(__FILE__, __LINE__);
    return true;
  }

  std::string dir_;
  std::string path_;
  std::vector<zoxqmMsg> decoded_;
};

// Field readers for the record checks: "" / 0 / false when absent.
inline std::string textField(zoxqmMsg m, const char* name) {
  const char* v = nullptr;
  return zoxqmMsg_GetStringEx(m, name, &v, 0) == ZOXQM_OK && v != nullptr ? v : "";
}
inline bool hasField(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  return zoxqmMsg_GetFieldEx(m, name, &f, 0) == ZOXQM_OK;
}
inline zoxqm_u32 u32Field(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK) return 0;
  return f.type == ZOXQMMSG_TYPE_U32 ? f.data.u32 : 0xDEADBEEFu;
}
inline zoxqm_u16 portField(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK) return 0;
  return f.type == ZOXQMMSG_TYPE_IPPORT16 ? ntohs(f.data.ipport16) : 0xFFFF;
}
