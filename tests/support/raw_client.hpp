// A client of the daemon link spoken byte by byte (tests/support/raw_link.hpp
// underneath): the handshake, both inits of a chosen link version, then
// frames built from library messages and read back with their subjects. The
// test opens the library first: messages are built with it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qm_test.hpp"
#include "qmd/client/link_messages.hpp"
#include "raw_link.hpp"
#include "zoxqm/msg.h"

namespace qmtest {

// A message's wire bytes (the frame as the stream writes it).
inline Bytes WireOf(zoxqmMsg m) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
  EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &bytes));
  const auto* b = static_cast<const uint8_t*>(bytes);
  return Bytes(b, b + size);
}

// A frame the daemon sent: its subject and bytes.
struct Frame {
  std::string subject;
  Bytes bytes;
  // The message in its data view; the caller destroys it.
  zoxqmMsg Data() const {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_CreateFromBytes(&m, bytes.data()));
    zoxqmMsg copy = nullptr;
    EXPECT_QM_OK(zoxqmMsg_CreateCopy(m, &copy));
    zoxqmMsg_Destroy(m);
    (void)_zoxqmMsg_ConvertEnvelopeToData(copy);  // without envelope: stays as it is
    return copy;
  }
};

// A client of the daemon link spoken byte by byte: handshake, both inits,
// then frames built from library messages.
class RawClient {
 public:
  struct Init {
    int vmaj = 8;
    bool hide = false;
    bool echo = true;
  };
  bool Connect(int port, const std::string& name, const Init& init) {
    name_ = name;
    if (!link_.connectTcp(port) || link_.read(12) != be32({0, 4, 0})) return false;
    if (!link_.send(be32({0, 4, 1})) || link_.read(64).size() != 64) return false;
    if (!link_.send(transportRecord(3)) || link_.read(64) != transportRecord(1)) return false;
    for (const char* session : {static_cast<const char*>(nullptr), name.c_str()}) {
      zoxqmMsg m = nullptr;
      EXPECT_QM_OK(zoxqmMsg_Create(&m));
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", "I", 0));
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "userid", "tester", 0));
      if (session != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "session", session, 0));
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "service", "7600", 0));
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "network", "127.0.0.1", 0));
      EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vmaj", init.vmaj, 0));
      EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vmin", 4, 0));
      EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vupd", 5, 0));
      EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "hide", init.hide ? ZOXQM_TRUE : ZOXQM_FALSE, 0));
      EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "echo", init.echo ? ZOXQM_TRUE : ZOXQM_FALSE, 0));
      Frame answer;
      if (!SendMessage(m) || !Next(&answer)) return false;
    }
    return Listen(Inbox() + ".>");
  }
  void Close() { link_.close(); }
  // The link itself, for bytes no library message makes (a frame cut off).
  RawLink& Link() { return link_; }
  std::string Inbox() const { return "_INBOX.7F000001." + name_.substr(name_.find('.') + 1); }

  bool Send(const char* type, const std::string& subject, const LinkFields& more = nullptr) {
    return SendMessage(MakeLinkMessage(type, subject.c_str(), more));
  }
  bool Listen(const std::string& subject, const LinkFields& more = nullptr) {
    return Send("L", subject, more);
  }
  bool Setting(const char* control, const LinkFields& value) {
    return SendMessage(MakeLinkSetting(control, value));
  }
  // Sends the message and destroys it.
  bool SendMessage(zoxqmMsg m) {
    const bool sent = link_.send(WireOf(m));
    zoxqmMsg_Destroy(m);
    return sent;
  }
  // The next frame that is not a ping; false when none comes in time.
  bool Next(Frame* f, double seconds = 60) {
    for (;;) {
      Bytes head = link_.read(8, seconds);
      if (head.size() != 8) return false;
      const uint32_t length =
          static_cast<uint32_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
      if (length <= 8) continue;  // a ping
      Bytes rest = link_.read(length - 8, seconds);
      if (rest.size() != length - 8) return false;
      f->bytes = head;
      f->bytes.insert(f->bytes.end(), rest.begin(), rest.end());
      zoxqmMsg m = nullptr;
      if (zoxqmMsg_CreateFromBytes(&m, f->bytes.data()) != ZOXQM_OK) return false;
      const zoxqm_u8* wire = nullptr;
      char text[256] = "";
      if (_zoxqmTransport_SendSubject(m, &wire) == ZOXQM_OK && wire != nullptr)
        _zoxqmSubject_ToString(text, sizeof text, wire);
      zoxqmMsg_Destroy(m);
      f->subject = text;
      return true;
    }
  }
  // Every frame up to a marker sent to the client's own inbox: the daemon
  // takes a client's messages in order, so all it delivered for what came
  // before has arrived then. Markers left out.
  std::vector<Frame> Drain() {
    const std::string marker = Inbox() + ".mark" + std::to_string(++marks_);
    EXPECT_TRUE(Send("D", marker));
    std::vector<Frame> got;
    Frame f;
    while (Next(&f)) {
      if (f.subject == marker) return got;
      if (f.subject.find(".mark") == std::string::npos) got.push_back(f);
    }
    ADD_FAILURE() << "the marker did not come back";
    return got;
  }

 private:
  RawLink link_;
  std::string name_;
  int marks_ = 0;
};

}  // namespace qmtest
