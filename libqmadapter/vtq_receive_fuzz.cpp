// Feeds arbitrary field sets through _zoxqmVTQ_ToQm: the input picks the
// format ("F", which skips what it cannot convert and answers requests, or
// "D", which discards such messages), the reply mode, and for each field of
// the format whether it is set and its value. The realm is the stand-in,
// served by this process on a local socket of its own.
//
// Input: byte 0 - bit 0 the format, bit 1 reply mode; then per field of
// the format, in order, a byte whose bit 0 sets the field, followed (when
// set) by a length byte and that many value bytes. A long or a double
// takes the first 8 bytes, arrays of them one element per 8 bytes, a
// string array one element per ',' and a date-time its seconds from the
// first 8 bytes. The inbox field takes the inbox of one subscriber.
//
// Every message produced must have a literal subject the bridge may make:
// the format's tokens, none empty, no wildcard, no control byte, not in
// the daemon's "_" namespace, at most 255 characters; a request's reply
// subject under "_INBOX.F."; a reply no send subject at all.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqmadapter/adapter_config.h"
#include "libqmadapter/vtq_receive.h"
#include "realm_server.hpp"
#include "zoxqm/msg.h"

namespace {

const std::string kLongName(127, 'N');

struct Field {
  std::string name;
  int32_t kind;
};

const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      {"a", ZOX_FIELD_STRING},        {"b", ZOX_FIELD_STRING},     {"l", ZOX_FIELD_LONG},
      {"la", ZOX_FIELD_LONG_ARRAY},   {"d", ZOX_FIELD_DOUBLE},     {"da", ZOX_FIELD_DOUBLE_ARRAY},
      {"sa", ZOX_FIELD_STRING_ARRAY}, {"o", ZOX_FIELD_OPAQUE},     {"t", ZOX_FIELD_DATETIME},
      {"r", ZOX_FIELD_INBOX},         {"k7", ZOX_FIELD_KIND7},     {"k8", ZOX_FIELD_KIND8},
      {"k11", ZOX_FIELD_KIND11},      {"k2k", ZOX_FIELD_KIND2048}, {kLongName, ZOX_FIELD_LONG},
  };
  return all;
}

std::string gDir;
AdapterConfig* gConfig = nullptr;
zoxInbox gInbox = nullptr;  // the value of every inbox field

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

std::string formatJson(const char* name) {
  std::string text = std::string(R"({"name": ")") + name + R"(", "fields": [)";
  for (size_t i = 0; i < fields().size(); ++i)
    text += std::string(i != 0 ? ", " : "") + R"({"name": ")" + fields()[i].name +
            R"(", "kind": )" + std::to_string(fields()[i].kind) + "}";
  return text + "]}";
}

// Reads the input front to back; past its end everything is empty.
struct Reader {
  const uint8_t* data;
  size_t size;
  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string bytes() {
    const size_t n = std::min<size_t>(byte(), size);
    std::string out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
  }
};

template <typename T>
T scalar(const std::string& v) {
  T out{};
  memcpy(&out, v.data(), std::min(sizeof out, v.size()));
  return out;
}

template <typename T>
std::vector<T> scalars(const std::string& v) {
  std::vector<T> out(v.size() / 8);
  if (!out.empty()) memcpy(out.data(), v.data(), out.size() * 8);
  return out;
}

void set(zoxEx ex, zoxMessage m, const Field& f, const std::string& v) {
  const char* name = f.name.c_str();
  switch (f.kind) {
    case ZOX_FIELD_STRING:
      zoxMessage_SetString(ex, m, name, v.c_str());
      break;
    case ZOX_FIELD_LONG:
      zoxMessage_SetLong(ex, m, name, scalar<int64_t>(v));
      break;
    case ZOX_FIELD_DOUBLE:
      zoxMessage_SetDouble(ex, m, name, scalar<double>(v));
      break;
    case ZOX_FIELD_LONG_ARRAY: {
      const auto a = scalars<int64_t>(v);
      zoxMessage_SetArray(ex, m, name, ZOX_FIELD_LONG, a.data(), a.size());
      break;
    }
    case ZOX_FIELD_DOUBLE_ARRAY: {
      const auto a = scalars<double>(v);
      zoxMessage_SetArray(ex, m, name, ZOX_FIELD_DOUBLE, a.data(), a.size());
      break;
    }
    case ZOX_FIELD_STRING_ARRAY: {
      std::vector<std::string> parts;
      for (size_t at = 0; at <= v.size() && !v.empty();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        parts.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
      std::vector<const char*> a;
      for (const std::string& p : parts) a.push_back(p.c_str());
      zoxMessage_SetArray(ex, m, name, ZOX_FIELD_STRING, a.data(), a.size());
      break;
    }
    case ZOX_FIELD_DATETIME: {
      const zoxDateTime dt{scalar<int64_t>(v), 0};
      zoxMessage_SetDateTime(ex, m, name, &dt);
      break;
    }
    case ZOX_FIELD_INBOX:
      zoxMessage_SetInbox(ex, m, name, gInbox);
      break;
    default:
      zoxMessage_SetOpaque(ex, m, name, v.data(), v.size());
  }
  zoxEx_Clear(ex);  // a value the stand-in refuses leaves the field unset
}

bool literalToken(const std::string& t, bool first) {
  if (t.empty() || t == "*" || t == ">" || (first && t[0] == '_')) return false;
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F || c == '*' || c == '>') return false;
  return true;
}

void checkSubject(const char* subject, size_t tokens) {
  const std::string s = subject;
  if (s.size() > 255) abort();
  size_t count = 0;
  for (size_t at = 0;; ++count) {
    const size_t dot = s.find('.', at);
    if (!literalToken(s.substr(at, dot == std::string::npos ? dot : dot - at), count == 0)) abort();
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (count + 1 != tokens) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vtq_receive_fuzz_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  gDir = tmpl;
  atexit(removeDir);
  std::ofstream(gDir + "/realm.json")
      << R"({"formats": [)" << formatJson("F") << ", " << formatJson("D")
      << R"(], "endpoints": [{"name": "q1", "send": true, "receive": true}]})";
  if (!vtqrealm::loadRealm((gDir + "/realm.json").c_str())) abort();
  const int listener = vtqrealm::listenOn(gDir + "/realm.sock");
  if (listener < 0) abort();
  std::thread(vtqrealm::acceptLoop, listener).detach();
  const std::string file = gDir + "/bridge.json";
  std::ofstream(file) << R"({"realm": {"url": "vtq+unix://)" << gDir << R"(/realm.sock",)"
                      << R"( "applicationName": "fuzz", "services": [{"port": "7500",)"
                      << R"( "endpoints": ["q1"]}],)"
                      << R"( "fromVTQ": [{"formatName": "F", "assembleSubject": ["a", "b"],)"
                      << R"( "replyFieldName": "r"},)"
                      << R"( {"formatName": "D", "assembleSubject": ["a"],)"
                      << R"( "discardMessages": true}]}})";
  if (FILE* null = fopen("/dev/null", "w")) _zoxqm_SetDerrorOut(null);
  if (_zoxqmAC_Load(file.c_str(), &gConfig) != ZOXQM_OK || gConfig->fromVTQ.size() != 2) abort();
  // Few slots, so the inbox kits are evicted and made again.
  if (!_zoxqmVTQR_CreateCaches(8)) abort();
  zoxEx ex = zoxEx_Create();
  zoxSubscriber sub = zoxSubscriber_CreateOnInbox(ex, gConfig->realmConnection, "q1");
  gInbox = sub != nullptr ? zoxSubscriber_GetInbox(ex, sub) : nullptr;
  if (gInbox == nullptr || zoxEx_GetErrorCode(ex) != 0) abort();
  zoxEx_Destroy(ex);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t head = in.byte();
  const bool discarding = (head & 1) != 0;
  const bool replyMode = (head & 2) != 0;
  zoxEx ex = zoxEx_Create();
  zoxMessage vtq = zoxMessage_Create(ex, gConfig->realmConnection, discarding ? "D" : "F");
  if (vtq == nullptr) abort();
  for (const Field& f : fields())
    if ((in.byte() & 1) != 0) set(ex, vtq, f, in.bytes());
  zoxqmMsg m = _zoxqmVTQ_ToQm(gConfig, vtq, "q1", replyMode, ex);
  if (m != nullptr) {
    const char* subject = nullptr;
    const zoxqm_status s = zoxqmMsg_GetSendSubject(m, &subject);
    if (replyMode) {
      if (s == ZOXQM_OK) abort();
    } else {
      if (s != ZOXQM_OK || subject == nullptr) abort();
      checkSubject(subject, discarding ? 1 : 2);
    }
    const char* reply = nullptr;
    if (zoxqmMsg_GetReplySubject(m, &reply) == ZOXQM_OK &&
        (discarding || strncmp(reply, "_INBOX.F.", 9) != 0 || strlen(reply) > 255))
      abort();
    (void)zoxqmMsg_Destroy(m);
  }
  zoxMessage_Destroy(ex, vtq);
  zoxEx_Destroy(ex);
  return 0;
}
