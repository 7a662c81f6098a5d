// The request reader of the web server: bytes in, one request message out.
// It holds no socket and no clock, so the server, the tests and the fuzz
// target drive it the same way: ask for room, read into it, commit, and
// look at the outcome.
//
// One request per connection (HTTP/1.0). The header section must fit in
// 8192 bytes; a POST body is read up to the length it announces, at most
// kHttpMaxBody. The message's fields, in order: "method", "session-args"
// (only with a '?'), "version", one string per header line (name in lower
// case), "post-data" (a POST's form pairs), "qm-meta" {"ssl", "peer"}.
#pragma once

#include <stddef.h>

#include <vector>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/types.h"

constexpr size_t kHttpHeaderLimit = 8192;
constexpr size_t kHttpMaxBody = 8u * 1024 * 1024;
constexpr size_t kHttpMaxPageName = 200;

enum class HttpReadOutcome {
  kMore,          // wait for more bytes
  kComplete,      // the request is whole: take the message
  kDrop,          // malformed: close without an answer or a log line
  kHeaderTooBig,  // "Unable to complete read of http request."
  kBodyRefused,   // bad or oversized length: answer 413 and close
  kNoMemory,      // "Insufficient memory at server"
};

class HttpRequestReader {
 public:
  HttpRequestReader() = default;
  ~HttpRequestReader();
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  // Where the next read goes and how much it may take (0 when the reader
  // wants nothing more); NULL without memory.
  char* room(size_t* size);
  // Accounts for n bytes written at room() and parses what is complete.
  HttpReadOutcome commit(size_t n);
  // After kComplete: the request message with "qm-meta" (the caller owns
  // it), or NULL without memory. `peer` in network order.
  zoxqmMsg takeMessage(bool ssl, zoxqm_ipaddr32 peer);
  // After kComplete: the checked page name ("_error.404" when the path
  // does not name one).
  const char* pageName() const { return pageName_; }
  // The buffer again for another use (the server formats its answer there).
  char* buffer() { return buffer_; }
  size_t capacity() const { return capacity_; }

 private:
  struct Span {
    size_t offset;
    size_t length;
  };
  struct Header {
    Span name;
    Span value;
  };
  HttpReadOutcome parseHead(size_t headEnd, size_t bodyStart);
  HttpReadOutcome afterHead();
  HttpReadOutcome finish();
  bool grow(size_t capacity);
  bool addForm(zoxqmMsg form);

  char* buffer_ = nullptr;
  size_t capacity_ = 0;  // bytes, with room for a NUL
  size_t filled_ = 0;
  size_t expected_ = 0;  // whole request length once the body's length is known
  bool post_ = false;
  bool formEncoded_ = false;  // application/x-www-form-urlencoded, else text/plain
  Span path_{}, version_{}, args_{};
  bool hasArgs_ = false;
  size_t bodyOffset_ = 0;
  size_t bodyLength_ = 0;
  std::vector<Header> headers_;
  zoxqmMsg form_ = nullptr;  // a POST's pairs, parsed once the body is whole
  char pageName_[kHttpMaxPageName + 1] = {};
};

// Whether `name` is a page name: [A-Za-z0-9_-]+ elements joined by single
// dots. Every registered page's name is one.
bool httpPageNameIsValid(const char* name);
