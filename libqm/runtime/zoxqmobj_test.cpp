// Plain-object registry: ids, typed lookups, clearing and reference counts.
#include "libqm/runtime/zoxqmobj.h"

#include "libqm/platform/sd_thread.h"
#include "qm_test.hpp"

namespace {

// Takes two stack objects through registration, lookups, clearing and release, and checks that the
// count reaches zero only after both the initial reference and the one from Get are given back.
TEST(PlainObjectRegistryTest, LifeOfAnObject) {
  __zoxqmObject a{}, b{};
  ASSERT_QM_OK(_zoxqmObject_Initialize(&a, 7));
  ASSERT_QM_OK(_zoxqmObject_Initialize(&b, 8));
  ASSERT_QM_OK(_zoxqmObjectHash_Set(&a));
  ASSERT_QM_OK(_zoxqmObjectHash_Set(&b));
  EXPECT_GT(a.id, 1000u);
  // Holds because nothing else registers between the two Set calls.
  EXPECT_EQ(b.id, a.id + 1);

  _zoxqmObject out = nullptr;
  // The calls run while this array is built, before the loop. The refused lookups add no
  // reference, which the count of 2 further down relies on.
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      {"verify", _zoxqmObjectHash_Verify(a.id, 7), ZOXQM_OK},
      {"verify other type", _zoxqmObjectHash_Verify(a.id, 8), ZOXQM_INVALID_TYPE},
      {"get other type", _zoxqmObjectHash_Get(b.id, 7, ZOXQM_FALSE, &out), ZOXQM_INVALID_TYPE},
      {"get unknown", _zoxqmObjectHash_Get(3, 7, ZOXQM_FALSE, &out), ZOXQM_NOT_FOUND},
      {"get out NULL", _zoxqmObjectHash_Get(a.id, 7, ZOXQM_FALSE, nullptr), ZOXQM_INVALID_ARG},
      {"init NULL", _zoxqmObject_Initialize(nullptr, 1), ZOXQM_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  ASSERT_QM_OK(_zoxqmObjectHash_Get(a.id, 7, ZOXQM_TRUE, &out));
  EXPECT_EQ(out, &a);
  EXPECT_EQ(a.refs, 2u);
  _zoxqmMutex_Unlock(a.mlock);  // Get returned it locked
  // Starts true so that the first Release has to write false.
  zoxqm_bool canFree = ZOXQM_TRUE;
  ASSERT_QM_OK(_zoxqmObjectHash_Clear(a.id, 7, ZOXQM_FALSE, &out));
  EXPECT_TRUE(a.invalid);
  EXPECT_QM_STATUS(_zoxqmObjectHash_Verify(a.id, 7), ZOXQM_NOT_FOUND);
  // Clear kept the count at 2, so this release leaves 1 and the next one 0.
  ASSERT_QM_OK(_zoxqmObject_Release(&a, &canFree));
  EXPECT_FALSE(canFree);
  ASSERT_QM_OK(_zoxqmObject_Release(&a, &canFree));
  EXPECT_TRUE(canFree);
  ASSERT_QM_OK(_zoxqmObjectHash_Clear(b.id, 8, ZOXQM_FALSE, nullptr));
  EXPECT_QM_OK(_zoxqmObject_Destroy(&a));
  EXPECT_QM_OK(_zoxqmObject_Destroy(&b));
}

}  // namespace
