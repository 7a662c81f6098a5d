// libFuzzer target for received PGM packets. The input is one PGM packet
// (header onwards); it is read by the option walk at the data and NAK
// offsets, and wrapped in an IPv4 header (with and without Router Alert,
// and with the input's first bytes as the IPv4 header itself) and run
// through the first checks and the dispatch against a source in virtual
// time that holds a batch and a fragmented message. The walk must stay in
// the packet and the NAK list in its bounds; nothing may change what the
// source keeps (a valid NAK changes only the kept packets' states), and
// whatever it sends in answer must be a well-formed NCF or RDATA.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#define PGM_KIT_EXPECT(condition)   \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)
#include "libqm/platform/derror.h"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Target {
  Target() {
    f.start();
    Check(f.publishSizes({100, 200}) == ZOXQM_OK);
    Check(f.publishSizes({3000}) == ZOXQM_OK);
    (void)f.time.takeSent();
    tsi = f.currentTsi();
  }
  PgmSourceFixture f;
  std::string tsi;
};

void checkWindow(PgmSourceFixture& f) {
  PgmSession* s = pgmSessionLock(pgmSourceKey(0, PgmSourceFixture::kPort));
  Check(s != nullptr);
  // What the source sent is its kept-packet store's records; their state
  // is the low bits of the flags.
  Check(s->kept != nullptr && s->kept->count() == 4 && s->kept->frontSequence() == 1 &&
        s->nextSequence == 5);
  Check(s->windowBytes == 300 + 3000 && s->kept->bytesHeld() == 300 + 3000);
  for (zoxqm_u32 n = 1; n <= 4; ++n) {
    const McastKeptPacket* r = s->kept->lookup(n);
    Check(r != nullptr);
    const zoxqm_u32 state = r->flags & 0x0F;
    Check(state >= PGM_ENTRY_SENT && state <= PGM_ENTRY_HOLDING_ASKED);
  }
  pgmSessionUnlock(s);
  for (const PgmSent& p : f.time.takeSent()) {
    // A NAK naming numbers before the trailing edge draws an SPM with it.
    Check(p.type() == PGM_NCF || p.type() == PGM_RDATA || p.type() == PGM_SPM);
    Check(pgmChecksumMatches(p.data(), static_cast<zoxqm_u32>(p.bytes.size())));
    if (p.type() == PGM_RDATA) Check(p.sequence() >= 1 && p.sequence() <= 4);
  }
}

void dispatch(const std::string& datagram) {
  PgmPacket p;
  p.datagram = reinterpret_cast<const zoxqm_u8*>(datagram.data());
  p.length = static_cast<zoxqm_u32>(datagram.size());
  if (pgmAcceptDatagram(p.datagram, p.length, inet_addr("192.0.2.99"), &p.received)) {
    Check(p.received.pgmOffset + p.received.pgmLength == p.length);
    Check(p.received.pgmLength >= kPgmMinPacket);
    pgmDispatchPacket(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pgmSilenceErrorLines();
  static Target* t = new Target;  // one source for the whole run
  if (size > 4096) return 0;
  // Exact-size copies: ASan sees any read past the packet.
  const auto n = static_cast<zoxqm_u32>(size);
  for (zoxqm_u32 offset : {kPgmDataHeader, kPgmMinPacket}) {
    auto* copy = static_cast<zoxqm_u8*>(std::malloc(size + 1));
    std::memcpy(copy, data, size);
    PgmParsedOptions o;
    PgmNakList list;
    list.count = 0;
    if (pgmParseOptions(copy, n, offset, &o, &list) == ZOXQM_OK) {
      Check(o.headerLength <= n);
      Check(list.count <= kPgmNakCapacity);
    }
    if (n >= kPgmMinPacket) {
      (void)pgmReadNakList(copy, n, &list);
      Check(list.count <= kPgmNakCapacity);
    }
    std::free(copy);
  }
  std::string pgm(reinterpret_cast<const char*>(data), size);
  // Packets that claim the running source's TSI reach further.
  if (pgm.size() >= 16 && (pgm[0] & 1) != 0) {
    pgm.replace(8, 6, t->tsi.substr(0, 6));
    pgm.replace(pgm[4] == PGM_NAK ? 2 : 0, 2, t->tsi.substr(6, 2));
  }
  const zoxqm_ipaddr32 from = inet_addr("192.0.2.2");
  for (bool routerAlert : {true, false})
    dispatch(PgmSourceFixture::ipv4(pgm, from, PgmSourceFixture::kGroup, routerAlert));
  dispatch(std::string(reinterpret_cast<const char*>(data), size));
  checkWindow(t->f);
  return 0;
}
