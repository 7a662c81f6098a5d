// Two zones of a border router "br" with identified peers (east with BRs
// p1 and p3, west with p2), in router time: the peers' border messages in
// order on their streams, the checks run until they settle, and the path
// messages the router sent.
#pragma once

#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "border_fixture.hpp"
#include "libqm/subject/subject.h"

// These have the form borderRouterName gives: "i:/" before an internal interface name.
inline const std::string kP1 = "i:/br:p1";
inline const std::string kP2 = "i:/br:p2";
inline const std::string kP3 = "i:/br:p3";

// A path message as a peer sent it or as we sent it.
struct PathMsg {
  std::string to;
  std::string rtype;
  // Bit 0 of the message's "flgs" field.
  bool withdraw = false;
  // The subject is the first one in "subl"; both texts stay empty when the message lacks the
  // field.
  std::string subject, name;
  std::vector<std::string> list;  // zone names, or guids as text
};

// Tests call twoZones first, then feed peer messages through from with a body made by npth or
// gpth, run settle, and look for the router's answers with sentPath. The maps filled by up carry
// each peer's identity from one message to the next.
class BorderPathFixture : public BorderFixture {
 protected:
  // Both zones with their peers identified, the own BR DR of each, and
  // every check run.
  void twoZones() {
    // The order matters: the zones must exist before peers are reached in them, and the peers are
    // discovered before up delivers their first messages. settle then runs the checks that the
    // checks on dr below rely on.
    addLan("east", kEast);
    addLan("west", kWest);
    reach("east", kP1, true);
    reach("east", kP3, true);
    reach("west", kP2, true);
    for (const char* lan : {"east", "west"})
      inZone(lan, [](RouterInstance*, BorderZone* zone) { brDiscoverPeers(zone); });
    up("east", kP1, 1);
    up("east", kP3, 3);
    up("west", kP2, 2);
    settle();
    inZone("east", [&](RouterInstance*, BorderZone* zone) {
      // Kept for the tests, which compare path lists against zone names and the router's own
      // guids.
      east_ = zone->name;
      eastGuid_ = zone->self->guidText;
      // A failed ASSERT returns from this lambda only, so twoZones itself carries on.
      ASSERT_EQ(zone->dr, zone->self);
    });
    inZone("west", [&](RouterInstance*, BorderZone* zone) {
      west_ = zone->name;
      westGuid_ = zone->self->guidText;
      ASSERT_EQ(zone->dr, zone->self);
    });
  }
  // Delivers a peer's first message and records its identity. Peer p3 with guid 3 gets cid 103,
  // and its sequence starts at 1.
  void up(const char* lan, const std::string& name, zoxqm_u64 guid) {
    Border b;
    b.name = name;
    b.guidLow = guid;
    b.cid = 100 + guid;
    dispatch(lan, b);
    seq_[name] = 1;
    guid_[name] = guid;
    lan_[name] = lan;
  }
  // A border message from peer `from` in order on its stream.
  void from(const std::string& name, const char* rtype, const std::function<void(zoxqmMsg)>& more) {
    // The peer must have gone through up before: an unknown name would read as guid 0 and an empty
    // lan from the maps.
    Border b;
    b.rtype = rtype;
    b.guidLow = guid_[name];
    b.cid = 100 + guid_[name];
    // Incremented before use, so the first message after up carries sequence number 2.
    b.seqno = ++seq_[name];
    b.body = more;
    dispatch(lan_[name].c_str(), b);
  }
  // Runs the router's time on until no DR check is pending and no check is
  // scheduled (at most `limit` seconds).
  void settle(double limit = 400) {
    // Time moves before the first look, so at least half a second passes even when nothing is
    // pending. The default limit allows 800 steps.
    for (double t = 0; t < limit; t += 0.5) {
      VirtualTimers::advance(0.5);
      bool busy = false;
      inBorder([&](BorderState* b) {
        // Both conditions count: a pending DR check keeps the loop going even when no entry of
        // checks is scheduled.
        busy = b->drChecksPending != 0;
        for (const BorderCheck& c : b->checks) busy = busy || c.scheduled;
      });
      if (!busy) return;
    }
    ADD_FAILURE() << "the checks did not settle";
  }
  static std::vector<PathMsg> pathsSent() {
    std::vector<PathMsg> out;
    for (const Sent& s : sent()) {
      const char* rtype = nullptr;
      if (zoxqmMsg_GetStringEx(s.msg, "rtype", &rtype, 0) != ZOXQM_OK) continue;
      // Other border messages are passed over, so the result holds path messages only, in the
      // order of sent().
      if (strcmp(rtype, "npth") != 0 && strcmp(rtype, "gpth") != 0) continue;
      PathMsg p;
      p.to = s.to;
      p.rtype = rtype;
      p.withdraw = (u64(s.msg, "flgs") & 1u) != 0;
      const char* name = nullptr;
      if (zoxqmMsg_GetStringEx(s.msg, "name", &name, 0) == ZOXQM_OK) p.name = name;
      zoxqmMsg inner = nullptr;
      if (zoxqmMsg_GetMsgEx(s.msg, "subl", &inner, 0) == ZOXQM_OK) {
        zoxqmMsgField f;
        char text[512];
        // Only field 0 is read: a message with several subjects shows just its first.
        if (zoxqmMsg_GetFieldByIndex(inner, &f, 0) == ZOXQM_OK &&
            _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)))
          p.subject = text;
      }
      if (zoxqmMsg_GetMsgEx(s.msg, p.rtype == "npth" ? "nlst" : "glst", &inner, 0) == ZOXQM_OK) {
        zoxqm_u32 n = 0;
        (void)zoxqmMsg_GetNumFields(inner, &n);
        for (zoxqm_u32 i = 0; i < n; ++i) {
          zoxqmMsgField f;
          if (zoxqmMsg_GetFieldByIndex(inner, &f, i) != ZOXQM_OK) continue;
          // Name paths list strings and guid paths list pairs of U64. Both end up as text, so one
          // comparison serves both kinds; fields of other shapes are left out.
          if (f.type == ZOXQMMSG_TYPE_STRING) {
            p.list.emplace_back(f.data.str);
          } else if (f.type == ZOXQMMSG_TYPE_U64ARRAY && f.count == 2) {
            const zoxqm_u64* h = static_cast<const zoxqm_u64*>(f.data.array);
            BorderGuid g;
            g.high = h[0];
            g.low = h[1];
            p.list.push_back(guidText(g));
          }
        }
      }
      out.push_back(p);
    }
    return out;
  }
  // Whether a path message matching all given parts went out.
  static bool sentPath(const std::string& to, const char* rtype, bool withdraw,
                       const std::string& subjectOrName, const std::vector<std::string>& list) {
    // The list must match in full and in order, so a path with one more hop does not count. Name
    // paths are matched by subject, guid paths by name.
    for (const PathMsg& p : pathsSent())
      if (p.to == to && p.rtype == rtype && p.withdraw == withdraw &&
          (p.rtype == "npth" ? p.subject : p.name) == subjectOrName && p.list == list)
        return true;
    return false;
  }
  static std::string guidOf(zoxqm_u64 low) {
    // The high half stays zero, as in the guids npth and gpth send: guidOf(2) is 31 zeros and a 2.
    BorderGuid g;
    g.low = low;
    return guidText(g);
  }
  static std::function<void(zoxqmMsg)> gpth(const std::string& name,
                                            const std::vector<zoxqm_u64>& guids,
                                            zoxqm_u32 flags = 0) {
    // Captures by value, since the body runs later, inside dispatch, when the caller's temporary
    // vectors may be gone.
    return [=](zoxqmMsg m) {
      if (!name.empty()) ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "name", name.c_str(), 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "flgs", flags, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "prio", 10, 0));
      zoxqmMsg list = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&list));
      for (zoxqm_u64 g : guids) {
        // The value ~0 stands for a guid with all 128 bits set; any other value gets a zero high
        // half.
        const zoxqm_u64 h[2] = {g == ~0ull ? ~0ull : 0, g};
        ASSERT_QM_OK(zoxqmMsg_AddU64ArrayEx(list, nullptr, h, 2, 0));
      }
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "glst", list, 0));
      zoxqmMsg_Destroy(list);
    };
  }
  static std::function<void(zoxqmMsg)> npth(const std::vector<std::string>& subjects,
                                            const std::vector<std::string>& zones,
                                            zoxqm_u32 flags = 0, zoxqm_u64 guid = 9) {
    return [=](zoxqmMsg m) {
      // The default guid 9 differs from the 1, 2 and 3 that twoZones gives the peers.
      const zoxqm_u64 g[2] = {0, guid};
      ASSERT_QM_OK(zoxqmMsg_AddU64ArrayEx(m, "guid", g, 2, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "flgs", flags, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "prio", 10, 0));
      zoxqmMsg subl = nullptr, nlst = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&subl));
      ASSERT_QM_OK(zoxqmMsg_Create(&nlst));
      for (const std::string& s : subjects)
        ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(subl, nullptr, s.c_str(), 0));
      for (const std::string& z : zones)
        ASSERT_QM_OK(zoxqmMsg_AddStringEx(nlst, nullptr, z.c_str(), 0));
      // Both lists are added even when empty, so a test can send a path without subjects or zones.
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "subl", subl, 0));
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "nlst", nlst, 0));
      zoxqmMsg_Destroy(subl);
      zoxqmMsg_Destroy(nlst);
    };
  }
  // The zone's first instance: node `node` exports these patterns.
  void exports(const char* lan, const std::string& node, const std::vector<std::string>& patterns) {
    inZone(lan, [&](RouterInstance* instance, BorderZone*) {
      (void)setNodeExports(instance, nodeIndex(instance, node), patterns);
    });
  }
  void policy(const char* from, const char* to, const char* subject, bool allow,
              bool beforeBorder = false) {
    char err[256] = "";
    // The router's own error text is printed when the policy is refused, and the failure ends only
    // this helper, not the test.
    ASSERT_EQ(setBorderPolicy("br", from, to, subject, allow, beforeBorder, 0, err, sizeof err),
              ZOXQM_OK)
        << err;
  }
  size_t nodes(int kind) {
    // Counts the path nodes held for one kind; the value is copied out because the state is only
    // reached inside inBorder.
    size_t n = 0;
    inBorder([&](BorderState* b) { n = b->paths.nodes[kind].size(); });
    return n;
  }

  std::string east_, west_, eastGuid_, westGuid_;
  // The last sequence number sent by each peer, and the low half of its guid.
  std::map<std::string, zoxqm_u64> seq_, guid_;
  std::map<std::string, std::string> lan_;
};
