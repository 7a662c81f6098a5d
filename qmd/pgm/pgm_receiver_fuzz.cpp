// libFuzzer target for the PGM receiver. The input is a sequence of
// (packet, time step) pairs run against one listen network in virtual
// time: each pair names a packet (an SPM, ODATA, RDATA, a piece of a
// fragmented message, an NCF, or raw bytes sealed with a good checksum)
// of one of two TSIs, from the source's own address or a stranger's, with
// numbers near the session's next expected one or anywhere, and then how
// far the clock moves. After every step each receiving session's window
// must be consistent and within its bounds (pgmReceiverCheck).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#define PGM_KIT_EXPECT(condition)   \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)
#include "libqm/platform/derror.h"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

// Reads the input; zeros once it runs out.
struct Input {
  const uint8_t* data;
  size_t left;
  bool more() const { return left != 0; }
  uint8_t u8() {
    if (left == 0) return 0;
    --left;
    return *data++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
};

zoxqm_u32 nextExpected(const PgmRemoteSource& r) {
  PgmSession* s = pgmSessionLock(pgmReceiverKey(r.tsi, r.port));
  if (s == nullptr) return 0;
  const zoxqm_u32 n = s->nextExpected;
  pgmSessionUnlock(s);
  return n;
}

// A number: near `base` (a signed 8-bit step) or, with `far`, any.
zoxqm_u32 number(Input& in, zoxqm_u32 base, bool far) {
  return far ? in.u32() : base + static_cast<zoxqm_u32>(static_cast<int8_t>(in.u8()));
}

std::string packet(Input& in, uint8_t op, const PgmRemoteSource& r) {
  const bool far = (op & 0x08) != 0;
  const zoxqm_u32 base = nextExpected(r);
  switch (op & 0x07) {
    case 0: {
      const zoxqm_u32 trail = number(in, base, far);
      const zoxqm_u32 lead = number(in, base, far);
      return r.spm(trail, lead, (in.u8() & 0x0F) == 0 ? 2 : 1);
    }
    case 1:
    case 2: {
      const zoxqm_u32 sequence = number(in, base, far);
      const zoxqm_u32 trail = number(in, base, false);
      const std::string payload(12 + in.u8() % 64, static_cast<char>('a' + sequence % 26));
      return r.data(sequence, trail, payload, (op & 0x07) == 2);
    }
    case 3: {  // a piece of a message
      const zoxqm_u32 sequence = number(in, base, far);
      const zoxqm_u32 trail = number(in, base, false);
      const zoxqm_u32 first = sequence - in.u8() % 8;
      const zoxqm_u32 length = 12 + in.u8() % 200;
      const zoxqm_u32 offset = (op & 0x10) != 0 ? in.u32() : in.u8() % 8 * 200u;
      const zoxqm_u32 total = (op & 0x10) != 0 ? in.u32() : 200u * (1 + in.u8() % 8);
      const std::string payload(length, static_cast<char>('A' + sequence % 26));
      return r.piece(sequence, trail, first, offset, total, payload, (op & 0x20) != 0);
    }
    case 4: {
      std::vector<zoxqm_u32> numbers(1 + in.u8() % 6);
      for (zoxqm_u32& n : numbers) n = number(in, base, far);
      return r.ncf(numbers, PgmReceiverFixture::kGroup);
    }
    default: {  // raw bytes under the session's TSI, sealed
      std::string p(kPgmMinPacket + in.u8() % 200, '\0');
      for (char& c : p) c = static_cast<char>(in.u8());
      const std::string model = r.spm(0, 0);
      p.replace(0, 4, model.substr(0, 4));
      p.replace(8, 8, model.substr(8, 8));
      p[4] = static_cast<char>((op & 0x10) != 0 ? PGM_RDATA : PGM_ODATA);
      auto* b = reinterpret_cast<zoxqm_u8*>(p.data());
      // Let the TSDU length agree now and then, so the packet gets past
      // the length check.
      if ((op & 0x20) != 0) {
        PgmParsedOptions o;
        o.headerLength = kPgmDataHeader;
        if ((b[5] & kPgmOptPresent) == 0 ||
            pgmParseOptions(b, static_cast<zoxqm_u32>(p.size()), kPgmDataHeader, &o, nullptr) ==
                ZOXQM_OK)
          pgmPut16(b + 14,
                   static_cast<zoxqm_u16>(p.size() - std::min<size_t>(o.headerLength, p.size())));
      }
      pgmSealChecksum(b, static_cast<zoxqm_u32>(p.size()));
      return p;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pgmSilenceErrorLines();
  if (size > 8192) return 0;
  auto f = std::make_unique<PgmReceiverFixture>();
  const PgmRemoteSource other(PgmReceiverFixture::kSource, PgmReceiverFixture::kPort, 1600000000);
  const zoxqm_ipaddr32 stranger = inet_addr("192.0.2.66");
  Input in{data, size};
  while (in.more()) {
    const uint8_t op = in.u8();
    const uint8_t who = in.u8();
    const PgmRemoteSource& r = (who & 1) != 0 ? other : f->remote;
    f->receive(packet(in, op, r), (who & 2) != 0 ? stranger : r.address);
    // The time step: up to 2.55 s, or up to 255 s.
    const uint8_t step = in.u8();
    f->time.advance((who & 4) != 0 ? step : step * 0.01);
    if (!pgmCheckReceivers().empty()) std::abort();
    (void)f->time.takeSent();
    (void)f->takeDelivered();
  }
  return 0;
}
