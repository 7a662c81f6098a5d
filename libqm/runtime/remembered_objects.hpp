// Records of the rarely made kinds (ZOXQM_OBJ_CM_TRANSPORT and above) that
// a thread looks up by id again and again, as a certified transport's
// sends do: each thread remembers the last one it found that way with the
// objects' generation of the time. Taking an id out of its table (or
// freeing a record still in it) advances that generation and then waits
// for the read sections on the record (RetireObject), so a remembered
// record is touched only inside a read section that saw the generation
// unchanged, when it cannot have been freed.
//
// The id table calls these; the send gate (libqm/transport/send_gate.cpp)
// defines them, because the read sections are its per-thread slots.
#ifndef LIBQM_RUNTIME_REMEMBERED_OBJECTS_HPP
#define LIBQM_RUNTIME_REMEMBERED_OBJECTS_HPP

#include "libqm/runtime/zoxqmid.h"

namespace zoxqm::transport {

inline bool IsRememberedKind(zoxqm_u32 type) { return type >= ZOXQM_OBJ_CM_TRANSPORT; }
// The remembered record of (id, type) with one reference taken for the
// caller; nullptr when the thread remembers another one, the generation
// moved or the thread is already in a read section.
void* RetainRemembered(zoxqmId id, zoxqm_u32 type);
// `generation` is ObjectGeneration() read before the lookup that found it.
void RememberObject(zoxqmId id, zoxqm_u32 type, void* record, zoxqm_u32 generation);
zoxqm_u32 ObjectGeneration();
void RetireObject(const void* record);

}  // namespace zoxqm::transport

#endif  // LIBQM_RUNTIME_REMEMBERED_OBJECTS_HPP
