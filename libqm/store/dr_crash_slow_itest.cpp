// ctest-labels: integration slow
// ctest-timeout: 1800
// The record store killed mid-change, the long form: hundreds of kill rounds
// with a healthy disk and with writes that fail (partly or wholly landed).

#include "libqm/store/dr_crash_kit.hpp"

namespace {

TEST(DrCrashSlow, EveryAcknowledgedChangeSurvivesSigkill) { drcrash::KillRounds(300, false); }

TEST(DrCrashSlow, FailedWritesNeitherLoseNorResurrectRecords) { drcrash::KillRounds(300, true); }

// The same through a shared mapping: a kill may now stop a copy between any
// two of its stores, and allocations fail as well as writes.
TEST(DrCrashSlow, MappedWritesSurviveSigkill) { drcrash::KillRounds(300, false, true); }

TEST(DrCrashSlow, MappedStoreWithFailingDiskNeitherLosesNorResurrects) {
  drcrash::KillRounds(300, true, true);
}

}  // namespace
