// ctest-labels: unit
// The daemon manager's subject maps and port maps: parsing (what is
// refused, with which status and line) and the look-ups that publishing and
// subscribing use.
#include "qmd/manager/subject_map.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "tests/support/log_capture.hpp"
#include "tests/support/qm_test.hpp"
#include "zoxqm/msg.h"

namespace {

struct MapEntry {
  // A NULL subject or listen text leaves its field out of the message, which lets the refusal
  // cases build incomplete entries.
  const char* subject;
  const char* listen;
  const char* send;  // NULL: none
  zoxqm_i32 priority;
};

// A message with its fields built by `fill`; destroyed with the object.
struct Message {
  zoxqmMsg m = nullptr;
  // The checks here are EXPECT ones because the fatal ASSERT macros return from the function and
  // cannot be used in a constructor.
  explicit Message(const std::function<void(zoxqmMsg)>& fill) {
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    fill(m);
  }
  ~Message() { zoxqmMsg_Destroy(m); }
  // A copy would hold the same message handle, and both destructors would destroy it.
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// Builds one message per entry and adds them together as the array "sm". Without entries the field
// is left out, so such maps also exercise the parser's path for a missing array.
void addEntries(zoxqmMsg m, const std::vector<MapEntry>& entries) {
  std::vector<zoxqmMsg> elements;
  for (const MapEntry& e : entries) {
    zoxqmMsg x = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&x));
    if (e.subject != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(x, "s", e.subject, 0));
    if (e.listen != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(x, "lg", e.listen, 0));
    if (e.send != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(x, "sg", e.send, 0));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(x, "r", e.priority, 0));
    elements.push_back(x);
  }
  if (!elements.empty())
    EXPECT_QM_OK(zoxqmMsg_AddMsgArrayEx(m, "sm", elements.data(),
                                        static_cast<zoxqm_u32>(elements.size()), 0));
  // The element messages belong to this function, so they are destroyed here once the array has
  // been added.
  for (zoxqmMsg x : elements) zoxqmMsg_Destroy(x);
}

// A live map of port 7500 with system 239.1.1.1 (send 239.1.1.2) and
// default 239.2.2.1 (send 239.2.2.2) plus `entries`.
std::function<void(zoxqmMsg)> liveMap(std::vector<MapEntry> entries, zoxqm_u16 port = 7500) {
  // Entries and port are captured by value, because the returned function runs after the arguments
  // of liveMap are gone. Cases that need further fields call it first and then add or update
  // fields on the same message.
  return [entries, port](zoxqmMsg m) {
    EXPECT_QM_OK(zoxqmMsg_AddU16Ex(m, "pn", port, 0));
    // DigestCheck compares against this version, so changing it shifts which of its entries count
    // as newer.
    EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "v", 3, 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dslg", "239.1.1.1", 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dssg", "239.1.1.2", 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dulg", "239.2.2.1", 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dusg", "239.2.2.2", 0));
    addEntries(m, entries);
  };
}

// inet_addr gives network order, the same form parseGroup stores, so the values compare directly.
zoxqm_ipaddr32 group(const char* text) { return inet_addr(text); }

// Ports 7611 and 7700 are reserved by these limits. They are converted to network order because
// the parsers compare them with converted ports.
MapLimits limits() {
  MapLimits l;
  l.controlPort = htons(7611);
  l.reusePort = htons(7700);
  return l;
}

// The vector keeps its full size, not the subject's length, which is read from the wire form
// itself. When the result is used as a temporary, its data pointer stays valid until the end of
// the full expression, which is enough for a look-up call.
std::vector<zoxqm_u8> wire(const char* text) {
  std::vector<zoxqm_u8> w(ZOXQM_SUBJECT_MAX_LENGTH + 1);
  EXPECT_GT(_zoxqmSubject_InitFromString(w.data(), static_cast<zoxqm_i32>(w.size()), text), 0)
      << text;
  return w;
}

// Every way a subject map is refused, with its status and, where the
// daemon says why, its line; nothing comes back.
TEST(SubjectMapParse, RefusedMaps) {
  struct Case {
    const char* name;
    std::function<void(zoxqmMsg)> fill;
    zoxqm_status status;
    const char* line;  // NULL: none asked
  };
  // Except where the port, version or default group is itself the subject, the cases start from a
  // valid live map and spoil one thing, so the expected status can be tied to that one fault.
  const Case cases[] = {
      {"no port", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "v", 1, 0)); },
       ZOXQM_INVALID_MSG, nullptr},
      {"port 0",
       [](zoxqmMsg m) {
         // A port that is present but 0 must give the same status as a missing one.
         EXPECT_QM_OK(zoxqmMsg_AddU16Ex(m, "pn", 0, 0));
         EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "v", 1, 0));
       },
       ZOXQM_INVALID_MSG, nullptr},
      {"control port", liveMap({}, 7611), ZOXQM_NOT_PERMITTED,
       "cannot create a subject map for the control channel service."},
      {"reuse port", liveMap({}, 7700), ZOXQM_NOT_PERMITTED,
       "a subject map referencing the inbox port was detected"},
      {"no version", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddU16Ex(m, "pn", 7500, 0)); },
       ZOXQM_NOT_FOUND, nullptr},
      {"system group without default",
       [](zoxqmMsg m) {
         // Version 2 makes this a live map, so the default group is required; with version 0 the
         // same fields would be accepted as a deletion.
         EXPECT_QM_OK(zoxqmMsg_AddU16Ex(m, "pn", 7500, 0));
         EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "v", 2, 0));
         EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dslg", "239.1.1.1", 0));
       },
       ZOXQM_INVALID_MSG, "missing default or system group from subject map for 7500"},
      {"group that is no address",
       [](zoxqmMsg m) {
         // The update replaces the valid default group with text that is no address, leaving the
         // rest of the map good.
         liveMap({})(m);
         EXPECT_QM_OK(zoxqmMsg_UpdateStringEx(m, "dulg", "garbage", 0));
       },
       ZOXQM_INVALID_ARG, nullptr},
      {"negative priority", liveMap({{"a.b", "239.3.3.3", nullptr, -1}}), ZOXQM_INVALID_ARG,
       nullptr},
      {"entry without listen group", liveMap({{"a.b", nullptr, nullptr, 1}}), ZOXQM_INVALID_ARG,
       nullptr},
      {"entry with a bad subject", liveMap({{"a..b", "239.3.3.3", nullptr, 1}}), ZOXQM_INVALID_ARG,
       nullptr},
      {"entry with a subject over 255 bytes",
       liveMap(
           {{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
             "aa"
             ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
             ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
             ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
             "239.3.3.3", nullptr, 1}}),
       ZOXQM_INVALID_ARG, nullptr},
      {"entry with a bad send group", liveMap({{"a.b", "239.3.3.3", "1.2.3", 1}}),
       ZOXQM_INVALID_ARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a line logged by an earlier one from satisfying this
    // search.
    LogCapture log;
    Message m(c.fill);
    // The pointer starts out null, so the check after the call shows that a refused parse did not
    // assign it.
    std::shared_ptr<SubjectMap> map;
    EXPECT_QM_STATUS(parseSubjectMap(m.m, limits(), &map), c.status);
    EXPECT_EQ(map, nullptr);
    if (c.line != nullptr) {
      EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
  }
}

// A live map: system, default and wildcard entries (a missing send group
// is the listen group), reliability rounded up, entries with the map's
// port, _QM entries and duplicates skipped with their warnings.
TEST(SubjectMapParse, LiveMapAndItsEntries) {
  LogCapture log;
  Message m([](zoxqmMsg x) {
    // Of the four entries two survive: "_QM.x" is skipped for its first token and the second "a.b"
    // as a duplicate. That gives the entry count of 2 checked below, while the log line reports 4.
    liveMap({{"a.b", "239.3.3.1", "239.3.3.2", 5},
             {"_QM.x", "239.9.9.9", nullptr, 0},
             {"a.b", "239.4.4.4", nullptr, 0},
             {"c.>", "239.5.5.5", nullptr, 1}})(x);
    // There is no "wsg" field, so the wildcard entry's send group must equal this listen group.
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(x, "wlg", "239.6.6.6", 0));
    // 2.3 is rounded up, so 3.0 is expected in the map, in its entries and in the log line.
    EXPECT_QM_OK(zoxqmMsg_AddF64Ex(x, "rli", 2.3, 0));
  });
  std::shared_ptr<SubjectMap> map;
  ASSERT_QM_OK(parseSubjectMap(m.m, limits(), &map));
  EXPECT_EQ(map->port, htons(7500));
  EXPECT_EQ(map->version, 3u);
  EXPECT_EQ(map->reliability, 3.0);
  EXPECT_EQ(map->system.listenGroup, group("239.1.1.1"));
  EXPECT_EQ(map->system.sendGroup, group("239.1.1.2"));
  EXPECT_EQ(map->userDefault.listenGroup, group("239.2.2.1"));
  EXPECT_EQ(map->userDefault.sendGroup, group("239.2.2.2"));
  ASSERT_TRUE(map->hasWildcard);
  EXPECT_EQ(map->wildcard.sendGroup, group("239.6.6.6"));
  EXPECT_EQ(map->entryCount(), 2u);
  const std::string text = log.text();
  EXPECT_NE(text.find("ignoring _QM subject entries in map."), std::string::npos);
  EXPECT_NE(text.find("ignoring duplicate subject entries in map."), std::string::npos);
  EXPECT_NE(text.find("service map received [port=7500, version=3, entries=4, reliability= 3.00]"),
            std::string::npos)
      << text;
  ManagedEntry e;
  // The duplicate has priority 0 against 5 and would win the look-up had it been stored, so
  // getting the first group shows that it was dropped.
  ASSERT_TRUE(map->subjectEntry(wire("a.b").data(), &e));
  EXPECT_EQ(e.listenGroup, group("239.3.3.1"));  // the first, not the duplicate
  EXPECT_EQ(e.port, htons(7500));
  EXPECT_EQ(e.reliability, 3.0);
}

// Version 0 deletes: no groups needed, no entries; "rli" -1 leaves the map
// without reliability; -qmdm-reverse-asym swaps listen and send texts when
// both are given.
TEST(SubjectMapParse, DeletionNoReliabilityAndReverseAsym) {
  // There are no group fields at all, which a live map would not survive. The "rli" value of -1 is
  // not above -1, so the map keeps its initial value.
  Message deletion([](zoxqmMsg m) {
    EXPECT_QM_OK(zoxqmMsg_AddU16Ex(m, "pn", 7500, 0));
    EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "v", 0, 0));
    EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "rli", -1, 0));
  });
  std::shared_ptr<SubjectMap> map;
  ASSERT_QM_OK(parseSubjectMap(deletion.m, limits(), &map));
  EXPECT_EQ(map->version, 0u);
  EXPECT_FALSE(map->hasSystem);
  EXPECT_EQ(map->reliability, -1);

  MapLimits reverse = limits();
  reverse.reverseAsym = true;
  // "a" has both texts and is swapped, "b" has a listen text alone and keeps it for both
  // directions. The system pair from liveMap is swapped by the same rule, as the checks on the map
  // show.
  Message m(liveMap({{"a", "239.3.3.1", "239.3.3.2", 0}, {"b", "239.4.4.1", nullptr, 0}}));
  // The same pointer is used again, so a successful parse has to replace the deletion map it still
  // holds.
  ASSERT_QM_OK(parseSubjectMap(m.m, reverse, &map));
  EXPECT_EQ(map->system.listenGroup, group("239.1.1.2"));
  EXPECT_EQ(map->system.sendGroup, group("239.1.1.1"));
  ManagedEntry e;
  ASSERT_TRUE(map->subjectEntry(wire("a").data(), &e));
  EXPECT_EQ(e.listenGroup, group("239.3.3.2"));
  EXPECT_EQ(e.sendGroup, group("239.3.3.1"));
  ASSERT_TRUE(map->subjectEntry(wire("b").data(), &e));
  EXPECT_EQ(e.listenGroup, group("239.4.4.1"));
  EXPECT_EQ(e.sendGroup, group("239.4.4.1"));
}

// The entry a publication uses.
TEST(SubjectMapLookup, PublishingPicksTheLowestPriority) {
  // The order of the rows matters: "x.y" stands before "x.*" with the same priority, and the tie
  // case expects the earlier one. Moving them would change the expected group.
  Message m(liveMap({{"a.>", "239.3.3.5", nullptr, 5},
                     {"a.*", "239.3.3.1", nullptr, 1},
                     {"a.b", "239.3.3.7", nullptr, 7},
                     {"x.y", "239.3.3.0", nullptr, 0},
                     {"x.*", "239.3.3.9", nullptr, 0}}));
  std::shared_ptr<SubjectMap> map;
  ASSERT_QM_OK(parseSubjectMap(m.m, limits(), &map));
  struct Case {
    const char* subject;
    const char* listen;
  };
  // "a.b" matches three patterns with priorities 5, 1 and 7. "a.b.c" has one token too many for
  // "a.*" and "a.b", which leaves "a.>".
  const Case cases[] = {
      {"a.b", "239.3.3.1"},       // priority 1 beats 5 and 7
      {"a.b.c", "239.3.3.5"},     // only a.> matches
      {"x.y", "239.3.3.0"},       // ties go to the first found
      {"q", "239.2.2.1"},         // nothing matches: the user default
      {"_INBOX.x", "239.1.1.1"},  // '_' and nothing matches: the system entry
  };
  for (const Case& c : cases) {
    ManagedEntry e;
    ASSERT_TRUE(map->subjectEntry(wire(c.subject).data(), &e)) << c.subject;
    EXPECT_EQ(e.listenGroup, group(c.listen)) << c.subject;
  }
}

// The entries a subscription joins.
TEST(SubjectMapLookup, SubscriptionsJoinWhatTheirSubjectsCanReach) {
  // "c.d" is added last but has the lowest priority number, so the ">" case can tell sorting by
  // priority from the order of adding.
  Message m([](zoxqmMsg x) {
    liveMap({{"a.b", "239.3.3.1", nullptr, 1},
             {"a.*", "239.3.3.2", nullptr, 2},
             {"c.d", "239.3.3.3", nullptr, 0}})(x);
  });
  std::shared_ptr<SubjectMap> plain;
  ASSERT_QM_OK(parseSubjectMap(m.m, limits(), &plain));
  Message w([](zoxqmMsg x) {
    liveMap({{"a.b", "239.3.3.1", nullptr, 1}})(x);
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(x, "wlg", "239.6.6.6", 0));
  });
  std::shared_ptr<SubjectMap> withWildcard;
  ASSERT_QM_OK(parseSubjectMap(w.m, limits(), &withWildcard));
  struct Case {
    // A borrowed pointer; the shared pointers above keep both maps alive until the test ends.
    const SubjectMap* map;
    const char* subject;
    std::vector<const char*> listens;
  };
  // For ">", the candidates sort as "c.d" (0), "a.b" (1) and "a.*" (2). None equals ">", so the
  // user default is needed, and the leading wildcard asks for the system entry, which is placed
  // before the default.
  const Case cases[] = {
      // Without wildcards the first entry taken covers the subject.
      {plain.get(), "a.b", {"239.3.3.1"}},
      {plain.get(), "a.x", {"239.3.3.2"}},
      // No pattern: the user default.
      {plain.get(), "z", {"239.2.2.1"}},
      // A wildcard subscription takes every pattern it can reach, and the
      // default for what no pattern covers.
      {plain.get(), "a.>", {"239.3.3.1", "239.3.3.2", "239.2.2.1"}},
      // "a.*" equals a pattern: the walk ends there, no default.
      {plain.get(), "a.*", {"239.3.3.1", "239.3.3.2"}},
      // A leading wildcard reaches the system subjects too.
      {plain.get(), ">", {"239.3.3.3", "239.3.3.1", "239.3.3.2", "239.1.1.1", "239.2.2.1"}},
      // _QM subjects: the system entry alone.
      {plain.get(), "_QM.x.y", {"239.1.1.1"}},
      // '_' with nothing matching: the system entry only.
      {plain.get(), "_INBOX.x", {"239.1.1.1"}},
      // A map with a wildcard entry adds it last.
      {withWildcard.get(), "a.b", {"239.3.3.1", "239.6.6.6"}},
  };
  for (const Case& c : cases) {
    std::vector<ManagedEntry> entries;
    c.map->entriesForSubject(wire(c.subject).data(), &entries);
    // Comparing whole vectors checks the order and the number of entries as well as the groups.
    std::vector<zoxqm_ipaddr32> got, want;
    for (const ManagedEntry& e : entries) got.push_back(e.listenGroup);
    for (const char* l : c.listens) want.push_back(group(l));
    EXPECT_EQ(got, want) << c.subject;
  }
}

TEST(PortMapParse, Table) {
  struct Case {
    const char* name;
    // The 64-bit type leaves room for -1 beside all 32-bit versions.
    zoxqm_i64 version;  // -1: no "v"
    std::vector<const char*> entries;
    zoxqm_status status;
    size_t mapped;
  };
  // In the case with two entries the target of one pair is the source of the other; both are
  // stored as given, giving 2. The refused cases use version 4, because version 0 would skip the
  // entries and succeed.
  const Case cases[] = {
      {"no version is version 0", -1, {"7500:7600"}, ZOXQM_OK, 0},
      {"version 0 maps nothing", 0, {"7500:7600"}, ZOXQM_OK, 0},
      {"two entries", 4, {"7500:7600", "7501:7500"}, ZOXQM_OK, 2},
      {"one number", 4, {"7500"}, ZOXQM_INVALID_ARG, 0},
      {"trailing text", 4, {"7500:7600x"}, ZOXQM_INVALID_ARG, 0},
      {"port too big", 4, {"75000:7600"}, ZOXQM_INVALID_ARG, 0},
      {"port 0", 4, {"0:7600"}, ZOXQM_INVALID_ARG, 0},
      {"negative", 4, {"-1:7600"}, ZOXQM_INVALID_ARG, 0},
      {"reuse port as target", 4, {"7500:7700"}, ZOXQM_NOT_PERMITTED, 0},
      {"control port", 4, {"7611:7600"}, ZOXQM_NOT_PERMITTED, 0},
      {"mapped twice", 4, {"7500:7600", "7500:7601"}, ZOXQM_NOT_PERMITTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m([&](zoxqmMsg x) {
      if (c.version >= 0)
        EXPECT_QM_OK(zoxqmMsg_AddU32Ex(x, "v", static_cast<zoxqm_u32>(c.version), 0));
      // The case is const, so its vector would give pointers to const elements; the copy's data()
      // gives plain const char**.
      std::vector<const char*> e = c.entries;
      EXPECT_QM_OK(
          zoxqmMsg_AddStringArrayEx(x, "pm", e.data(), static_cast<zoxqm_u32>(e.size()), 0));
    });
    PortMap ports;
    // 99 appears in none of the messages, so finding it after a refusal shows that the caller's
    // port map was left untouched.
    ports.version = 99;
    EXPECT_QM_STATUS(parsePortMap(m.m, limits(), &ports), c.status);
    if (c.status == ZOXQM_OK)
      EXPECT_EQ(ports.ports.size(), c.mapped);
    else
      EXPECT_EQ(ports.version, 99u) << "nothing taken";
  }
  // A null message is accepted and gives version 0, which means mapping is off.
  PortMap none;
  ASSERT_QM_OK(parsePortMap(nullptr, limits(), &none));
  EXPECT_EQ(none.version, 0u);
}

TEST(DigestCheck, Table) {
  Message m(liveMap({}));
  std::shared_ptr<SubjectMap> map;
  ASSERT_QM_OK(parseSubjectMap(m.m, limits(), &map));  // 7500, version 3
  // The key is the map's own port, already in network order, as qmdmCheckDigest looks it up.
  SubjectMapSet one{{map->port, map}};
  struct Case {
    const char* name;
    const SubjectMapSet* current;
    std::vector<const char*> entries;
    zoxqm_status status;
  };
  const SubjectMapSet none;
  // The held version is 3, so "7500:2" passes because only a higher digest version is a mismatch.
  // "7500-3" stops at the dash where a colon is required, and 4294967296 is one above the 32-bit
  // maximum. The case with two entries is settled by the count, before any text is parsed.
  const Case cases[] = {
      {"nothing on either side", &none, {}, ZOXQM_OK},
      {"no entries but maps held", &one, {}, ZOXQM_VERSION_MISMATCH},
      {"same version", &one, {"7500:3"}, ZOXQM_OK},
      {"older version", &one, {"7500:2"}, ZOXQM_OK},
      {"newer version", &one, {"7500:4"}, ZOXQM_VERSION_MISMATCH},
      {"unknown port", &one, {"7501:3"}, ZOXQM_VERSION_MISMATCH},
      {"count differs", &one, {"7500:3", "7501:1"}, ZOXQM_VERSION_MISMATCH},
      {"malformed", &one, {"7500-3"}, ZOXQM_INVALID_ARG},
      {"version too big", &one, {"7500:4294967296"}, ZOXQM_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector's data() may be null, which is fine here because a count of 0 returns before
    // the entries are touched.
    EXPECT_QM_STATUS(
        qmdmCheckDigest(c.entries.data(), static_cast<zoxqm_u32>(c.entries.size()), *c.current),
        c.status);
  }
}

}  // namespace
