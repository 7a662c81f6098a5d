// ctest-labels: integration concurrency
// ctest-timeout: 300
// The border router's interface instances and zones on the daemon core of
// this process, in router time: a zone per new interface, teardown when it
// goes, zones whose databases reach each other joined at the zone check
// and split again, and the pace of zone checks.
#include <gtest/gtest.h>

#include <string>

#include "border_fixture.hpp"
#include "log_capture.hpp"

namespace {

class BorderZones : public BorderFixture {
 protected:
  std::string zoneNameOf(const char* lan) {
    std::string name;
    inZone(lan, [&](RouterInstance*, BorderZone* zone) { name = zone->name; });
    return name;
  }
};

TEST_F(BorderZones, EachInterfaceGetsAnInstanceAndAZoneThatGoesWithIt) {
  LogCapture log;
  addLan("east", kEast);
  addLan("west", kWest);
  const std::string east = zoneNameOf("east");
  const std::string west = zoneNameOf("west");
  EXPECT_EQ(east.size(), 32u);
  EXPECT_NE(east, west);
  EXPECT_TRUE(log.contains("Zone up: " + east + ", " + ownBr("east") + " (east:br)."))
      << log.text();
  inZone("east", [&](RouterInstance* instance, BorderZone* zone) {
    // Slot 1 the internal interface, slot 2 the real one.
    EXPECT_EQ(instance->slots[1].name, ownBr("east"));
    EXPECT_TRUE(instance->localBits[1]);
    EXPECT_EQ(findLocalSlot(instance, "east"), 2u);
    EXPECT_EQ(instance->slots[1].imports, std::vector<std::string>{">"});
    EXPECT_EQ(instance->slots[1].exports, std::vector<std::string>{"_QMRD.BD.1.>"});
    EXPECT_EQ(zone->sendSubject, "_QMRD.BD.1.0");
    EXPECT_EQ(zone->listenSubject, "_QMRD.BD.1.*");
    EXPECT_EQ(zone->localName, "l:" + east);
    EXPECT_TRUE(zone->drPending) << "a new zone schedules a DR check";
  });
  ASSERT_QM_OK(removeLocalNetwork("br", "east"));
  EXPECT_TRUE(log.contains("Zone down: " + east + " (east:br).")) << log.text();
  RouterInstance* gone = nullptr;
  EXPECT_FALSE(rmanAcquireInstance(&gone, 0, "f:east:br", __FILE__, __LINE__));
  inBorder([&](BorderState* b) {
    EXPECT_EQ(b->zones.size(), 1u);
    EXPECT_EQ(b->zoneNames.count(east), 0u);
    EXPECT_EQ(b->interfaces.count("east"), 0u);
    EXPECT_EQ(b->drChecksPending, 1u) << "only west's check is left";
  });
  // Time goes on without the removed zone's timers.
  VirtualTimers::advance(120);
  EXPECT_FALSE(zoneNameOf("west").empty());
}

TEST_F(BorderZones, ZonesThatReachEachOtherMergeAndSplitAgain) {
  addLan("east", kEast);
  addLan("west", kWest);
  const std::string east = zoneNameOf("east");
  // Through a router of both, each database reaches the other's BR.
  reach("east", ownBr("west"), true);
  reach("west", ownBr("east"), true);
  VirtualTimers::advance(17);  // the first zone check, 16 s after start
  inBorder([&](BorderState* b) { EXPECT_EQ(b->zones.size(), 1u); });
  inZone("west", [&](RouterInstance*, BorderZone* zone) {
    EXPECT_EQ(zone->name, east) << "the surviving zone keeps its name";
    EXPECT_EQ(zone->instances.size(), 2u);
    EXPECT_TRUE(zone->drPending) << "and its DR check";
  });
  // The link goes: the next check splits them again.
  reach("east", ownBr("west"), false);
  VirtualTimers::advance(3);
  inBorder([&](BorderState* b) { EXPECT_EQ(b->zones.size(), 2u); });
  EXPECT_EQ(zoneNameOf("east"), east);
  EXPECT_NE(zoneNameOf("west"), east);
}

TEST_F(BorderZones, RemovingTheFirstOfAJoinedZoneLeavesTheOtherInAZoneOfItsOwn) {
  addLan("east", kEast);
  addLan("west", kWest);
  reach("east", ownBr("west"), true);
  reach("west", ownBr("east"), true);
  VirtualTimers::advance(17);
  inBorder([&](BorderState* b) { ASSERT_EQ(b->zones.size(), 1u); });
  ASSERT_QM_OK(removeLocalNetwork("br", "east"));
  inBorder([&](BorderState* b) { EXPECT_EQ(b->zones.size(), 1u); });
  inZone("west", [&](RouterInstance* instance, BorderZone* zone) {
    EXPECT_EQ(zone->instances, std::vector<RouterInstance*>{instance});
    EXPECT_FALSE(zone->down);
  });
}

// Requests faster than once a second put the check off, at most 20 times
// in a row; a lone request is checked a second later.
TEST_F(BorderZones, ZoneChecksArePostponedAtMostTwentyTimes) {
  addLan("east", kEast);
  VirtualTimers::advance(17);
  auto checks = [this] {
    zoxqm_u64 n = 0;
    inBorder([&](BorderState* b) { n = b->zoneChecksRun; });
    return n;
  };
  const zoxqm_u64 before = checks();
  const double start = VirtualTimers::now;
  double checkedAt = 0;
  for (int i = 0; i < 100 && checkedAt == 0; ++i) {
    inZone("east", [](RouterInstance* instance, BorderZone*) { brRequestZoneCheck(instance); });
    VirtualTimers::advance(0.5);
    if (checks() != before) checkedAt = VirtualTimers::now - start;
  }
  EXPECT_GE(checkedAt, 20.0);
  EXPECT_LE(checkedAt, 22.0);
  const zoxqm_u64 done = checks();
  VirtualTimers::advance(5);
  inZone("east", [](RouterInstance* instance, BorderZone*) { brRequestZoneCheck(instance); });
  VirtualTimers::advance(1.01);
  EXPECT_EQ(checks(), done + 1);
}

}  // namespace
