// The cache's state on a store file of the test's own, for the in-process
// tests of the store records and the entries.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "qmcache/cache.h"
#include "qmd_fixture.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace cachetest {

struct Record {
  zoxqm_u64 id;
  zoxqm_u32 type;
  std::vector<zoxqm_u8> bytes;
};

// Every live record of the open store, read through the store's reader.
inline std::vector<Record> records(_zoxqmDr dr) {
  std::vector<Record> out;
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        Record r{id, type, std::vector<zoxqm_u8>(size)};
        if (_zoxqmDr_Get(d, id, r.bytes.data(), size) == ZOXQM_OK)
          static_cast<std::vector<Record>*>(c)->push_back(std::move(r));
        return nullptr;
      },
      &out);
  return out;
}

inline std::vector<Record> recordsOfType(_zoxqmDr dr, zoxqm_u32 type) {
  std::vector<Record> out;
  for (auto& r : records(dr))
    if (r.type == type) out.push_back(std::move(r));
  return out;
}

// Bytes as xxd shows them, for failure messages.
inline std::string hex(const std::vector<zoxqm_u8>& bytes) {
  std::string out;
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      char offset[32];
      snprintf(offset, sizeof offset, "\n%08zx:", i);
      out += offset;
    }
    if (i % 2 == 0) out += ' ';
    snprintf(cell, sizeof cell, "%02x", bytes[i]);
    out += cell;
  }
  return out;
}

inline zoxqm_u32 beU32(const std::vector<zoxqm_u8>& b, size_t at) {
  return (zoxqm_u32{b[at]} << 24) | (zoxqm_u32{b[at + 1]} << 16) | (zoxqm_u32{b[at + 2]} << 8) |
         b[at + 3];
}

// A message of STRING fields from "name=value" pairs.
inline zoxqmMsg message(const std::vector<std::pair<std::string, std::string>>& fields) {
  zoxqmMsg m = nullptr;
  EXPECT_EQ(zoxqmMsg_Create(&m), ZOXQM_OK);
  for (const auto& [name, value] : fields)
    EXPECT_EQ(zoxqmMsg_AddStringEx(m, name.c_str(), value.c_str(), 0), ZOXQM_OK);
  return m;
}

inline std::string text(zoxqmMsg m) {
  const char* t = nullptr;
  return zoxqmMsg_ConvertToString(m, &t) == ZOXQM_OK && t != nullptr ? t : "?";
}

class CacheFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(zoxqm_Open(), ZOXQM_OK); }
  static void TearDownTestSuite() { (void)zoxqm_Close(); }

  void SetUp() override { ASSERT_EQ(start(false), ZOXQM_OK); }
  void TearDown() override { stop(); }

  // A cache state reading the test's store file.
  zoxqm_status start(bool memoryOnly, bool deepMerge = false) {
    gCache.params = gCache.defaults = CacheParams::Defaults();
    gCache.paramsRecordId = 0;
    gCache.idle = true;
    gCache.subjectsConfigured = false;
    gCache.memoryOnly = memoryOnly;
    gCache.deepMerge = deepMerge;
    gCache.ftActive = false;
    gCache.dirty = false;
    gCache.syncInterval = 0;
    gCache.hasUser = false;
    gCache.user.clear();
    gCache.userpass.clear();
    gCache.userRecordId = 0;
    gCache.userNeedsRewrite = false;
    gCache.updates = 0;
    gCache.initialValues = 0;
    gCache.buffer.assign(kRecordBufferStart, 0);
    zoxqm_status s = cacheOpenStore(path_.c_str());
    if (s == ZOXQM_OK) s = cacheScanStore();
    return s;
  }
  void stop() {
    cacheSetWriteHookForTesting(nullptr);
    cacheCloseStore();
    cacheClearEntries();
  }
  // A new, empty store file.
  zoxqm_status fresh(bool memoryOnly = false, bool deepMerge = false) {
    stop();
    std::filesystem::remove(path_);
    return start(memoryOnly, deepMerge);
  }
  // The same store read again, as after a restart.
  zoxqm_status restart(bool memoryOnly = false, bool deepMerge = false) {
    stop();
    return start(memoryOnly, deepMerge);
  }

  // An update on `subject` as the data listener of every configured
  // subject that matches it gets it.
  void publish(const std::string& subject,
               const std::vector<std::pair<std::string, std::string>>& fields) {
    zoxqmMsg m = message(fields);
    publishMessage(subject, m);
    zoxqmMsg_Destroy(m);
  }
  void publishMessage(const std::string& subject, zoxqmMsg m) {
    std::array<zoxqm_u8, 256> wire{};
    ASSERT_TRUE(cacheSubjectWire(subject.c_str(), &wire)) << subject;
    for (const std::string& owner : configured())
      if (matchesText(subject, owner)) cacheApplyUpdate(owner, subject.c_str(), m);
  }
  // The replies to a request on `requestSubject` from every configured
  // subject whose listen-start or snapshot listener it reaches: the
  // replies' texts.
  std::vector<std::string> request(const std::string& requestSubject) {
    std::vector<std::string> out;
    for (const std::string& owner : configured()) {
      for (const char* prefix : {kListenStartPrefix, kSnapshotPrefix}) {
        const std::string listener = prefix + owner;
        if (!matchesText(requestSubject, listener)) continue;
        for (auto& [subject, m] :
             cacheCollectReplies(owner, requestSubject.c_str(), listener.c_str())) {
          out.push_back(subject + " " + text(m));
          zoxqmMsg_Destroy(m);
        }
      }
    }
    return out;
  }
  std::vector<std::string> configured() {
    std::vector<std::string> out;
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    for (auto& [name, e] : gCache.entries)
      if (e->configured) out.push_back(name);
    return out;
  }
  static bool matchesText(const std::string& subject, const std::string& pattern) {
    std::array<zoxqm_u8, 256> s{}, p{};
    return cacheSubjectWire(subject.c_str(), &s) && cacheSubjectWire(pattern.c_str(), &p) &&
           _zoxqmSubject_IsContainedBy(s.data(), p.data()) == 1;
  }
  void add(const std::string& subject, bool merge = false) {
    char err[256];
    ASSERT_EQ(cacheAddSubject(subject.c_str(), merge, err, sizeof err), ZOXQM_OK) << err;
  }

  qmtest::SharedTestDir dir_;
  std::string path_ = dir_ / "cache.store";
};

}  // namespace cachetest
