// Manager messages from arbitrary bytes through everything that reads
// them: the state machine's step in every state, the subject-map and
// port-map parsers (the whole message and each sub-message) and the digest
// check. Nothing may crash, leak or read outside the message.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_frame.hpp"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "qmd/manager/manager_protocol.h"
#include "qmd/manager/subject_map.h"
#include "zoxqm/msg.h"

namespace {

// Turns each fuzz input into one message, runs it through nextManagerState once per state, then
// hands it to parseAll, which is run again on the nested messages. Parser results are dropped,
// since a run is judged by crashes and sanitizer reports and not by values. The SubjectMapSet
// passed down stays as constructed, so digests are checked against a set holding no added maps.
// Nested messages are used before the outer one is destroyed at the end.
void parseAll(zoxqmMsg m, const MapLimits& limits, const SubjectMapSet& current) {
  std::shared_ptr<SubjectMap> map;
  if (parseSubjectMap(m, limits, &map) == ZOXQM_OK && map != nullptr) {
    static const char* const kSubjects[] = {"a.b", "a.*", ">", "_QM.x", "_INBOX.y", "a.b.c.d"};
    zoxqm_u8 wire[256];
    for (const char* s : kSubjects) {
      // A negative result means no wire form was produced, so the lookups are skipped rather than
      // run on a stale buffer.
      if (_zoxqmSubject_InitFromString(wire, sizeof wire, s) < 0) continue;
      ManagedEntry e;
      (void)map->subjectEntry(wire, &e);
      std::vector<ManagedEntry> entries;
      map->entriesForSubject(wire, &entries);
    }
  }
  PortMap ports;
  (void)parsePortMap(m, limits, &ports);
  const char** ssd = nullptr;
  zoxqm_u32 count = 0;
  if (zoxqmMsg_GetStringArrayEx(m, "ssd", &ssd, &count, 0) == ZOXQM_OK)
    (void)qmdmCheckDigest(ssd, count, current);
  ManagerTimers timers;
  takeTimerSettings(m, &timers);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  _zoxqm_SetDerrorOut(fopen("/dev/null", "w"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sizes from 8 bytes to 1 MiB (1u << 20 = 1048576) pass; others are skipped.
  if (size < 8 || size > (1u << 20)) return 0;
  std::vector<std::uint8_t> bytes = qmtest::fuzzFrame(data, size);
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK || m == nullptr) return 0;
  MapLimits limits;
  limits.controlPort = 0x4B1D;
  limits.reusePort = 0x141E;
  SubjectMapSet current;
  // Covers 0 to 12 by counting, so a state added after kStateStop is missed unless this bound
  // moves.
  for (int state = kStateUndef; state <= kStateStop; ++state) {
    ProtocolView view;
    view.state = state;
    view.uid = "m";
    // A "uk" of 7 takes the matching-key branches of move and cancel; another value takes the
    // mismatch branches.
    view.updateKey = 7;
    (void)nextManagerState(m, view);
  }
  parseAll(m, limits, current);
  for (const char* name : {"s", "pm", "ro"}) {
    zoxqmMsg sub = nullptr;
    if (zoxqmMsg_GetMsgEx(m, name, &sub, 0) == ZOXQM_OK && sub != nullptr)
      parseAll(sub, limits, current);
  }
  const zoxqmMsg* maps = nullptr;
  zoxqm_u32 count = 0;
  if (zoxqmMsg_GetMsgArrayEx(m, "s", &maps, &count, 0) == ZOXQM_OK)
    for (zoxqm_u32 i = 0; i < count; ++i) parseAll(maps[i], limits, current);
  zoxqmMsg_Destroy(m);
  return 0;
}
