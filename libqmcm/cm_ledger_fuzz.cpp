// libFuzzer target: a ledger file is input at restart. Each input becomes a
// store image of ledger records: well-formed records of every type (a
// header of the transport's name first), their field values, names,
// subjects and numbers taken from the input, then their bytes flipped or
// cut where the input says, and records of unknown types. A certified
// transport with requestOld is made on it (the restore runs) and
// destroyed. No input may crash, read outside a record or leak, and a
// restore either succeeds or leaves no transport.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "libqm/subject/subject.h"
#include "zoxqm/cm.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

// The first header, the transport made on the file and one entry of the name table share this
// name, so a record can also name the transport itself.
constexpr const char* kName = "fz.cm";

// A forward-only cursor over bytes it does not own. The same input builds the same records, so a
// failure can be replayed.
class Input {
 public:
  Input(const std::uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  // Past the end this answers 0 instead of failing, so a record begun on the last bytes is still
  // finished; callers watch more() to stop.
  std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  // One byte picks the range: zero, small, just above 32 bits, close to the 64-bit maximum, or
  // (two cases in six) any 32-bit value, high byte first.
  std::uint64_t number() {
    switch (byte() % 6) {
      case 0:
        return 0;
      case 1:
        return byte();
      case 2:
        return (1ull << 32) + byte();
      case 3:
        return ~0ull - byte();
      default: {
        std::uint64_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
        return v;
      }
    }
  }
  std::string name() {
    static const char* const kNames[] = {"fz.a", "fz.b", kName, "", "_QM.x", "a..b"};
    const std::uint8_t b = byte();
    if (b % 8 < 6) return kNames[b % 8];
    return std::string(static_cast<size_t>(byte()) * 2, 'n');  // up to 510 characters
  }
  const char* subject() {
    static const char* const kSubjects[] = {"f.s", "f.t", "f.*", "f.>", "_INBOX.x.ROUTED.y"};
    return kSubjects[byte() % 5];
  }

 private:
  const std::uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// The field's width follows the value: 4294967295 goes in as a U32, 4294967296 as a U64, so the
// restore meets both forms.
void addSeqno(zoxqmMsg m, const char* name, std::uint64_t v) {
  if (v <= 0xFFFFFFFFull)
    (void)zoxqmMsg_AddU32Ex(m, name, static_cast<zoxqm_u32>(v), 0);
  else
    (void)zoxqmMsg_AddU64Ex(m, name, v, 0);
}

// A text that does not convert leaves the field out, and the record goes on without it.
void addSubject(zoxqmMsg m, const char* name, const char* text) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_InitFromString(wire, sizeof wire, text) > 0)
    (void)zoxqmMsg_AddSubjectEx(m, name, wire, 0);
}

// A record of the kind the input picks, as a message; its type in *type.
zoxqmMsg build(Input& in, zoxqm_u32* type) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  const std::uint8_t kind = in.byte() % 7;
  const std::uint8_t omit = in.byte();  // a bit per field: leave it out
  // A field is dropped only when both its own bit and the top bit are set: 0x05 keeps everything,
  // 0x85 drops fields 0 and 2. A dropped field mostly reads no input either, which shifts what
  // later fields get.
  auto keep = [&](int bit) { return (omit & (1u << bit)) == 0 || (omit & 0x80u) == 0; };
  switch (kind) {
    case 0: {
      *type = 2;
      if (keep(0)) (void)zoxqmMsg_AddStringEx(m, "psname", in.name().c_str(), 0);
      if (keep(1)) (void)zoxqmMsg_AddStringEx(m, "paddr", "_INBOX.dead.1", 0);
      if (keep(2))
        (void)zoxqmMsg_AddBoolEx(m, "pcontact", (in.byte() & 1) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE, 0);
      if (keep(3))
        (void)zoxqmMsg_AddBoolEx(m, "palwd", (in.byte() & 1) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE, 0);
      if (keep(4)) (void)zoxqmMsg_AddU32Ex(m, "creat", static_cast<zoxqm_u32>(in.number()), 0);
      break;
    }
    case 1:
      *type = 3;
      if (keep(0)) addSubject(m, "subject", in.subject());
      if (keep(1)) addSeqno(m, "nextsn", in.number());
      if (keep(2)) addSeqno(m, "seqno_begin", in.number());
      break;
    case 2: {
      *type = 5;
      if (keep(0)) addSubject(m, "sub", in.subject());
      zoxqmMsg data = nullptr;
      if (zoxqmMsg_Create(&data) == ZOXQM_OK) {
        (void)zoxqmMsg_AddU32Ex(data, "n", in.byte(), 0);
        if (keep(1)) (void)zoxqmMsg_AddMsgEx(m, "data", data, 0);
        zoxqmMsg_Destroy(data);
      }
      (void)zoxqmMsg_AddStringEx(m, "cmtyp", "DAT", 0);
      if (keep(2)) addSeqno(m, "seql", in.number());
      zoxqmMsgDateTime when{};
      // One of 0, 1, 2 or 3 thousand million; the last needs more than 31 bits, hence the widening
      // before the multiplication.
      when.sec = static_cast<zoxqm_i64>(in.number() % 4) * 1000000000;
      if (keep(3)) (void)zoxqmMsg_AddDateTimeEx(m, "expir", &when, 0);
      break;
    }
    case 3:
      *type = 6;
      if (keep(0)) (void)zoxqmMsg_AddStringEx(m, "subnam", in.name().c_str(), 0);
      if (keep(1)) addSubject(m, "subject", in.subject());
      if (keep(2)) addSeqno(m, "lastsn", in.number());
      break;
    case 4: {
      *type = 9;
      if (keep(0)) (void)zoxqmMsg_AddStringEx(m, "pubnam", in.name().c_str(), 0);
      if (keep(1)) addSubject(m, "subject", in.subject());
      // Read even when the field is dropped, because the acks below are placed around it.
      const std::uint64_t last = in.number();
      if (keep(2)) addSeqno(m, "lastsn", last);
      (void)zoxqmMsg_AddU32Ex(m, "creat", 7, 0);
      (void)zoxqmMsg_AddU32Ex(m, "incar", 1, 0);
      if (keep(3)) (void)zoxqmMsg_AddI32Ex(m, "pubupd", 5, 0);
      std::vector<zoxqm_u64> acks(in.byte() % 16);
      // The byte counts as signed, -128 to 127: with last 10, 0x02 gives 12 and 0xFE gives 8. With
      // last 0, 0xFF wraps to the 64-bit maximum.
      for (zoxqm_u64& a : acks) a = last + static_cast<zoxqm_i8>(in.byte());
      if (!acks.empty() && keep(4))
        (void)zoxqmMsg_AddU64ArrayEx(m, "ackmap", acks.data(), static_cast<zoxqm_u32>(acks.size()),
                                     0);
      break;
    }
    case 5:
      *type = 1;  // a second header
      (void)zoxqmMsg_AddU32Ex(m, "magic", static_cast<zoxqm_u32>(in.number()), 0);
      (void)zoxqmMsg_AddStringEx(m, "sname", in.name().c_str(), 0);
      break;
    default: {
      // Numbers that the ledger's header gives no record type for.
      static const zoxqm_u32 kOther[] = {4, 7, 8, 1000};
      *type = kOther[in.byte() % 4];
      addSubject(m, "subject", in.subject());
      break;
    }
  }
  return m;
}

// The library is opened by the first input and stays open for the following ones.
bool gOpen = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (!gOpen) {
    if (zoxqm_Open() != ZOXQM_OK) abort();
    gOpen = true;
  }
  if (size > 4096) return 0;
  // The process id keeps fuzzers running side by side off each other's file.
  const std::string path = "/tmp/zoxqm-ledger-fuzz-" + std::to_string(getpid());
  unlink(path.c_str());
  Input in(data, size);
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE) != ZOXQM_OK) abort();
  {
    zoxqmMsg h = nullptr;
    if (zoxqmMsg_Create(&h) != ZOXQM_OK) abort();
    // Bit 0 spoils the magic, bit 1 names another transport, bit 2 leaves the header out. An empty
    // input reads 0 here and gives a lone well-formed header.
    const std::uint8_t how = in.byte();
    (void)zoxqmMsg_AddU32Ex(h, "magic", (how & 1) != 0 ? 0x1234u : 0xE314159Eu, 0);
    (void)zoxqmMsg_AddStringEx(h, "sname", (how & 2) != 0 ? "fz.other" : kName, 0);
    (void)zoxqmMsg_AddU32Ex(h, "creat", 100, 0);
    (void)zoxqmMsg_AddU32Ex(h, "incar", 1, 0);
    const void* b = nullptr;
    zoxqm_u32 n = 0;
    zoxqm_u64 id = 0;
    if ((how & 4) == 0 && zoxqmMsg_GetAsBytes(h, &b) == ZOXQM_OK &&
        zoxqmMsg_GetByteSize(h, &n) == ZOXQM_OK)
      (void)_zoxqmDr_Append(dr, &id, b, n, 1);
    zoxqmMsg_Destroy(h);
  }
  // Each pass reads at least one byte, so the loop ends with the input or after 64 records.
  for (int records = 0; in.more() && records < 64; ++records) {
    zoxqm_u32 type = 0;
    zoxqmMsg m = build(in, &type);
    if (m == nullptr) break;
    const void* b = nullptr;
    zoxqm_u32 n = 0;
    // The remainders below divide by the size, so an empty record must not get there.
    if (zoxqmMsg_GetAsBytes(m, &b) == ZOXQM_OK && zoxqmMsg_GetByteSize(m, &n) == ZOXQM_OK &&
        n > 0) {
      // The damage is done to a copy, not to the message's own bytes.
      std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(b),
                                      static_cast<const std::uint8_t*>(b) + n);
      // Up to three flips. The set low bit keeps the mask from being 0, so each flip changes its
      // byte; the mask is read before the position, as the right side of an assignment is
      // evaluated first.
      for (int flips = in.byte() % 4; flips > 0; --flips)
        bytes[in.number() % bytes.size()] ^= static_cast<std::uint8_t>(in.byte() | 1u);
      // The new size lies between 1 and the old one: 40 bytes and the number 100 leave 21. Once
      // the input has run out, the zeros read here cut the record to a single byte.
      if ((in.byte() & 7) == 0) bytes.resize(1 + in.number() % bytes.size());
      zoxqm_u64 id = 0;
      (void)_zoxqmDr_Append(dr, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()), type);
    }
    zoxqmMsg_Destroy(m);
  }
  // The store is closed before the transport opens the same path itself.
  if (_zoxqmDr_Close(dr) != ZOXQM_OK) abort();
  zoxqmcmTransport cm = 0;
  const zoxqm_status s = zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, kName, ZOXQM_TRUE,
                                                 path.c_str(), ZOXQM_FALSE, nullptr);
  // A refusal is a valid outcome whatever its status. After a success the destroy has to work, as
  // the next input makes a transport of the same name in this process.
  if (s == ZOXQM_OK) {
    if (zoxqmcmTransport_Destroy(cm) != ZOXQM_OK) abort();
  } else if (cm != 0) {
    abort();  // a failed create hands nothing out
  }
  unlink(path.c_str());
  return 0;
}
