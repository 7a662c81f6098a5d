// ctest-labels: integration
// ctest-timeout: 300
// The record store killed mid-change, the short form run with every build:
// a few kill rounds with a healthy disk and a few with writes that fail
// (partly or wholly landed). dr_crash_slow_itest runs hundreds of each.

#include "libqm/store/dr_crash_kit.hpp"

namespace {

TEST(DrCrash, EveryAcknowledgedChangeSurvivesSigkill) { drcrash::KillRounds(8, false); }

TEST(DrCrash, FailedWritesNeitherLoseNorResurrectRecords) { drcrash::KillRounds(8, true); }

// The same through a shared mapping: a kill may now stop a copy between any
// two of its stores, and allocations fail as well as writes.
TEST(DrCrash, MappedWritesSurviveSigkill) { drcrash::KillRounds(8, false, true); }

TEST(DrCrash, MappedStoreWithFailingDiskNeitherLosesNorResurrects) {
  drcrash::KillRounds(8, true, true);
}

}  // namespace
