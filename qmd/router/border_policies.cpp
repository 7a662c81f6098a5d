// Border policies: which subjects may cross from one interface of the
// border router to another, kept in the store as record 1004 (one per
// source interface and subject, with its targets) and rebuilt from it at
// start-up.
//
// Allowing writes the record first and changes the table only once it is
// written, so that what runs is what a restart rebuilds; disallowing
// changes the table first and puts the target back when the write fails.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libqm/subject/subject.h"
#include "qmd/router/border_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_records.h"
#include "zoxqm/msg.h"

namespace {

void report(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void report(char* buf, size_t size, const char* format, ...) {
  if (buf == nullptr || size == 0) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, size, format, ap);
  va_end(ap);
}

bool validPolicySubject(const char* subject) {
  zoxqm_u8 wire[256];
  return subject != nullptr && subject[0] != '\0' &&
         _zoxqmSubject_InitFromString(wire, static_cast<zoxqm_i32>(sizeof wire), subject) >= 0;
}

// An interface of the border router, or a neighbour or local network
// configured on it whose interface is not up yet.
bool knownInterface(BorderState* b, const char* name) {
  if (b->interfaces.count(name) != 0) return true;
  RouterInstance* border = b->borderInstance;
  if (border == nullptr) return false;
  if (findNeighborSlot(border, name) != 0) return true;
  for (zoxqm_u32 k = 1; k < border->slots.size(); ++k)
    if (border->localBits[k] && border->slots[k].lanName == name) return true;
  return false;
}

// Record 1004 of a policy with the given targets.
zoxqm_status buildPolicyRecord(const std::string& from, const std::string& subject,
                               const BorderPolicy& policy, zoxqmMsg* out) {
  BorderState* b = borderState();
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "inst", b->routerName.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "esubj", subject.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "nnam", from.c_str(), 0);
  for (size_t i = 0; i < policy.targets.size() && s == ZOXQM_OK; ++i) {
    zoxqmMsg target = nullptr;
    s = zoxqmMsg_Create(&target);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(target, nullptr, policy.targets[i].c_str(), 0);
    if (s == ZOXQM_OK && policy.beforeBorder.count(i) != 0)
      s = zoxqmMsg_AddU32Ex(target, "locl", 1, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(m, nullptr, target, 0);
    if (target != nullptr) zoxqmMsg_Destroy(target);
  }
  if (s != ZOXQM_OK) {
    if (m != nullptr) zoxqmMsg_Destroy(m);
    return s;
  }
  *out = m;
  return ZOXQM_OK;
}

// Writes the policy's record (a new one without an id); deletes it when
// no target is left.
zoxqm_status writePolicy(const std::string& from, const std::string& subject,
                         BorderPolicy* policy) {
  if (policy->targets.empty()) {
    deleteRouterRecord(policy->recordId);
    policy->recordId = 0;
    return ZOXQM_OK;
  }
  zoxqmMsg record = nullptr;
  zoxqm_status s = buildPolicyRecord(from, subject, *policy, &record);
  if (s != ZOXQM_OK) return s;
  zoxqm_u64 id = policy->recordId;
  s = writeRouterRecord(record, kBorderPolicyRecordType, &id);
  zoxqmMsg_Destroy(record);
  if (s == ZOXQM_OK) policy->recordId = id;
  return s;
}

}  // namespace

zoxqm_status brAllowForwarding(const char* from, const char* to, const char* subject,
                               bool beforeBorder, zoxqm_u64 storeId, char* buf, size_t size) {
  BorderState* b = borderState();
  if (b == nullptr || from == nullptr || to == nullptr) return ZOXQM_INVALID_ARG;
  if (routerStoreOpen()) {
    for (const char* name : {from, to})
      if (!knownInterface(b, name)) {
        report(buf, size, "Attempting to configure policy for unknown interface '%s'.", name);
        return ZOXQM_INVALID_ARG;
      }
  }
  if (!validPolicySubject(subject)) return ZOXQM_INVALID_SUBJECT;
  auto& bySubject = b->policies[from];
  const bool fresh = bySubject.count(subject) == 0;
  BorderPolicy& policy = bySubject[subject];
  if (fresh) policy.recordId = storeId;
  for (const std::string& t : policy.targets)
    if (t == to) return ZOXQM_ALREADY_EXISTS;
  // The record first: on a failed write nothing is allowed.
  BorderPolicy next = policy;
  next.targets.push_back(to);
  if (beforeBorder) next.beforeBorder.insert(next.targets.size() - 1);
  const zoxqm_status s = writePolicy(from, subject, &next);
  if (s != ZOXQM_OK) {
    report(buf, size, "Failure adding allowed subject '%s': %s", subject, zoxqmStatus_GetText(s));
    if (fresh) bySubject.erase(subject);
    if (bySubject.empty()) b->policies.erase(from);
    return s;
  }
  policy = next;
  routerConfigLog("Allow forwarding of data on subject '%s' from '%s' to '%s'%s.", subject, from,
                  to, beforeBorder ? ", if it has not crossed a border yet" : "");
  brScheduleCheck(2, 20);
  return ZOXQM_OK;
}

zoxqm_status brDisallowForwarding(const char* from, const char* to, const char* subject, char* buf,
                                  size_t size) {
  BorderState* b = borderState();
  if (b == nullptr || from == nullptr || to == nullptr) return ZOXQM_NOT_FOUND;
  if (!validPolicySubject(subject)) return ZOXQM_INVALID_SUBJECT;
  auto tree = b->policies.find(from);
  if (tree == b->policies.end()) return ZOXQM_NOT_FOUND;
  auto found = tree->second.find(subject);
  if (found == tree->second.end()) return ZOXQM_NOT_FOUND;
  BorderPolicy& policy = found->second;
  size_t at = 0;
  while (at < policy.targets.size() && policy.targets[at] != to) ++at;
  if (at == policy.targets.size()) return ZOXQM_NOT_FOUND;
  const BorderPolicy before = policy;
  // The last target moves into its place, its mark with it.
  const size_t last = policy.targets.size() - 1;
  policy.targets[at] = policy.targets[last];
  policy.targets.pop_back();
  const bool lastMarked = policy.beforeBorder.count(last) != 0;
  policy.beforeBorder.erase(last);
  policy.beforeBorder.erase(at);
  if (lastMarked && at != last) policy.beforeBorder.insert(at);
  routerConfigLog("No longer allow forwarding of data on subject '%s' from '%s' to '%s'.", subject,
                  from, to);
  const zoxqm_status s = writePolicy(from, subject, &policy);
  if (s != ZOXQM_OK) {
    policy = before;
    report(buf, size, "Failure removing allowed subject '%s': %s", subject, zoxqmStatus_GetText(s));
    return s;
  }
  if (policy.targets.empty()) tree->second.erase(found);
  if (tree->second.empty()) b->policies.erase(tree);
  brScheduleCheck(2, 21);
  return ZOXQM_OK;
}

zoxqm_status brRemovePolicies(const char* iface) {
  BorderState* b = borderState();
  if (b == nullptr || iface == nullptr) return ZOXQM_OK;
  struct Named {
    std::string from, to, subject;
  };
  std::vector<Named> all;
  for (const auto& [from, bySubject] : b->policies)
    for (const auto& [subject, policy] : bySubject)
      for (const std::string& to : policy.targets)
        if (from == iface || to == iface) all.push_back({from, to, subject});
  for (const Named& p : all)
    for (const auto& [a, z] : {std::make_pair(p.from, p.to), std::make_pair(p.to, p.from)}) {
      const zoxqm_status s =
          brDisallowForwarding(a.c_str(), z.c_str(), p.subject.c_str(), nullptr, 0);
      if (s != ZOXQM_OK && s != ZOXQM_NOT_FOUND) return s;
    }
  return ZOXQM_OK;
}
