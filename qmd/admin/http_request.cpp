/*
 * Turns the raw bytes of one HTTP request into a checked page name and a message. Callers
 * alternate room() and commit(); commit looks for the blank line, then parseHead records path,
 * version and headers, and afterHead decides whether a POST body must still be awaited. finish()
 * splits a whole body into form pairs, and takeMessage assembles the result. Parsed parts are kept
 * as offsets into one buffer, not as pointers, so they survive a move of the buffer when it grows.
 * expected_ carries the state: it stays 0 until a body has to be awaited, then holds the total
 * request length.
 */
#include "qmd/admin/http_request.h"

#include <stdlib.h>
#include <string.h>

#include "qmd/admin/http_encoding.h"
#include "zoxqm/msg.h"

namespace {

// Limits header names and form names alike, the latter after decoding. A longer name drops the
// request instead of being cut.
constexpr size_t kMaxFieldName = 126;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Names the engine's own fields use; a header of that name is not added.
bool isReservedName(const char* name) {
  // Lower case is enough here, because parseHead has lowered the header names in the buffer before
  // takeMessage asks.
  static const char* const kReserved[] = {"method", "session-args", "version", "post-data",
                                          "qm-meta"};
  for (const char* r : kReserved)
    if (strcmp(name, r) == 0) return true;
  return false;
}

// At most 10 decimal digits (blanks around them allowed).
bool parseLength(const char* text, size_t length, zoxqm_u64* out) {
  size_t i = 0;
  while (i < length && isBlank(text[i])) ++i;
  size_t end = length;
  while (end > i && isBlank(text[end - 1])) --end;
  // Ten digits give at most 9999999999, so the multiplication below cannot overflow 64 bits; the
  // size limit itself is checked in afterHead. An empty or all-blank value is refused too.
  if (end == i || end - i > 10) return false;
  zoxqm_u64 value = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<zoxqm_u64>(text[i] - '0');
  }
  *out = value;
  return true;
}

// The end of the header section: the offset of the blank line and of what
// follows it, for CRLF and bare-LF line ends alike.
bool findHeadEnd(const char* text, size_t length, size_t* headEnd, size_t* bodyStart) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\n') continue;
    // In "GET /a HTTP/1.0\n\n" the first line feed is at 15, so headEnd is 16 and bodyStart 17.
    // headEnd thus lies behind the line feed of the last header line, and parseHead relies on
    // finding each line's end before it.
    if (i + 1 < length && text[i + 1] == '\n') {
      *headEnd = i + 1;
      *bodyStart = i + 2;
      return true;
    }
    if (i + 2 < length && text[i + 1] == '\r' && text[i + 2] == '\n') {
      *headEnd = i + 1;
      *bodyStart = i + 3;
      return true;
    }
  }
  return false;
}

}  // namespace

bool httpPageNameIsValid(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  // Starting with true refuses a leading dot; the same flag catches a doubled dot and, in the
  // final test, a trailing one. "a..b" fails at its second dot, "a." at the end.
  bool elementStart = true;
  for (const char* p = name; *p; ++p) {
    if (*p == '.') {
      if (elementStart) return false;
      elementStart = true;
    } else if (isNameChar(*p)) {
      elementStart = false;
    } else {
      return false;
    }
  }
  return !elementStart;
}

HttpRequestReader::~HttpRequestReader() {
  if (form_ != nullptr) zoxqmMsg_Destroy(form_);
  free(buffer_);
}

bool HttpRequestReader::grow(size_t capacity) {
  if (capacity <= capacity_) return true;
  auto* b = static_cast<char*>(realloc(buffer_, capacity));
  if (b == nullptr) return false;
  buffer_ = b;
  capacity_ = capacity;
  return true;
}

char* HttpRequestReader::room(size_t* size) {
  *size = 0;
  if (expected_ == 0) {
    // One byte more than the header section may take, so that an overlong
    // one is seen as such rather than waited on.
    if (!grow(kHttpHeaderLimit + 2)) return nullptr;
    *size = kHttpHeaderLimit + 1 - filled_;
  } else {
    *size = expected_ - filled_;
  }
  return buffer_ + filled_;
}

// n must not exceed the size room() gave, and the previous outcome must have been kMore: with
// expected_ still 0, another call would parse the head again and append its headers a second time.
HttpReadOutcome HttpRequestReader::commit(size_t n) {
  filled_ += n;
  if (expected_ == 0) {
    // filled_ is at most kHttpHeaderLimit + 1 here, and room() has allocated one byte more for
    // this NUL.
    buffer_[filled_] = '\0';
    size_t headEnd = 0, bodyStart = 0;
    // Scans from the start on every call, so a blank line split between two reads is still found.
    const bool found = findHeadEnd(buffer_, filled_, &headEnd, &bodyStart);
    if (!found || headEnd > kHttpHeaderLimit)
      return filled_ > kHttpHeaderLimit ? HttpReadOutcome::kHeaderTooBig : HttpReadOutcome::kMore;
    const HttpReadOutcome o = parseHead(headEnd, bodyStart);
    if (o != HttpReadOutcome::kComplete) return o;
    return afterHead();
  }
  if (filled_ < expected_) return HttpReadOutcome::kMore;
  return finish();
}

HttpReadOutcome HttpRequestReader::finish() {
  if (!post_) return HttpReadOutcome::kComplete;
  // Bytes past the announced length are not part of the request.
  buffer_[bodyOffset_ + bodyLength_] = '\0';
  // Made even when the body is empty, so the message of a completed POST has its "post-data" in
  // any case.
  if (zoxqmMsg_Create(&form_) != ZOXQM_OK) return HttpReadOutcome::kNoMemory;
  return addForm(form_) ? HttpReadOutcome::kComplete : HttpReadOutcome::kDrop;
}

HttpReadOutcome HttpRequestReader::parseHead(size_t headEnd, size_t bodyStart) {
  char* t = buffer_;
  // A NUL anywhere in the head is no request.
  if (memchr(t, '\0', headEnd) != nullptr) return HttpReadOutcome::kDrop;
  if (filled_ < 4) return HttpReadOutcome::kDrop;
  size_t i;
  if (strncmp(t, "GET ", 4) == 0) {
    i = 4;
  } else if (strncmp(t, "POST ", 5) == 0) {
    i = 5;
    post_ = true;
  } else {
    return HttpReadOutcome::kDrop;
  }
  while (i < headEnd && isBlank(t[i])) ++i;
  path_.offset = i;
  while (i < headEnd && !isBlank(t[i]) && !isLineEnd(t[i])) ++i;
  path_.length = i - path_.offset;
  while (i < headEnd && isBlank(t[i])) ++i;
  version_.offset = i;
  while (i < headEnd && !isBlank(t[i]) && !isLineEnd(t[i])) ++i;
  version_.length = i - version_.offset;
  if (path_.length == 0 || version_.length == 0 || t[path_.offset] != '/')
    return HttpReadOutcome::kDrop;
  // The rest of the request line is ignored.
  while (i < headEnd && t[i] != '\n') ++i;
  ++i;

  // Headers: "name: value" lines up to the blank line.
  while (i < headEnd) {
    size_t lineEnd = i;
    while (lineEnd < headEnd && t[lineEnd] != '\n') ++lineEnd;
    size_t contentEnd = lineEnd;
    if (contentEnd > i && t[contentEnd - 1] == '\r') --contentEnd;
    const char* colon = static_cast<const char*>(memchr(t + i, ':', contentEnd - i));
    if (colon == nullptr) return HttpReadOutcome::kDrop;
    Header h;
    h.name = {i, static_cast<size_t>(colon - t) - i};
    if (h.name.length == 0 || h.name.length > kMaxFieldName) return HttpReadOutcome::kDrop;
    size_t v = static_cast<size_t>(colon - t) + 1;
    while (v < contentEnd && isBlank(t[v])) ++v;
    h.value = {v, contentEnd - v};
    for (size_t k = h.name.offset; k < h.name.offset + h.name.length; ++k)
      if (t[k] >= 'A' && t[k] <= 'Z') t[k] = static_cast<char>(t[k] - 'A' + 'a');
    headers_.push_back(h);
    i = lineEnd + 1;
  }
  bodyOffset_ = bodyStart;

  // The page name: "/" is index.html, '?' ends it, later '/' become '.'.
  const char* p = t + path_.offset + 1;
  size_t nameLength = path_.length - 1;
  const char* q = static_cast<const char*>(memchr(p, '?', nameLength));
  if (q != nullptr) {
    hasArgs_ = true;
    // For "GET /clients?5&x HTTP/1.0" path_ has offset 4 and length 12. The '?' is at 12, so args_
    // gets offset 13 and length 3.
    args_.offset = static_cast<size_t>(q - t) + 1;
    args_.length = path_.offset + path_.length - args_.offset;
    nameLength = static_cast<size_t>(q - p);
  }
  if (nameLength == 0) {
    strcpy(pageName_, "index.html");
  } else if (nameLength > kHttpMaxPageName) {
    strcpy(pageName_, "_error.404");
  } else {
    // The length check above keeps the name and its NUL within pageName_. '/' becomes '.' before
    // the name is checked, so "a//b" turns into "a..b" and is refused.
    for (size_t k = 0; k < nameLength; ++k) pageName_[k] = p[k] == '/' ? '.' : p[k];
    pageName_[nameLength] = '\0';
    if (!httpPageNameIsValid(pageName_)) strcpy(pageName_, "_error.404");
  }
  return HttpReadOutcome::kComplete;
}

HttpReadOutcome HttpRequestReader::afterHead() {
  if (!post_) return HttpReadOutcome::kComplete;
  const char* contentType = nullptr;
  size_t contentTypeLength = 0;
  bool haveLength = false;
  zoxqm_u64 length = 0;
  for (const Header& h : headers_) {
    const char* name = buffer_ + h.name.offset;
    if (h.name.length == 14 && strncmp(name, "content-length", 14) == 0) {
      zoxqm_u64 value = 0;
      if (!parseLength(buffer_ + h.value.offset, h.value.length, &value))
        return HttpReadOutcome::kBodyRefused;
      // Two lengths that disagree leave the end of the body undecided; repeated equal ones pass.
      // Without such a header the length stays 0 and the form is empty.
      if (haveLength && value != length) return HttpReadOutcome::kBodyRefused;
      haveLength = true;
      length = value;
    } else if (h.name.length == 12 && strncmp(name, "content-type", 12) == 0 &&
               contentType == nullptr) {
      contentType = buffer_ + h.value.offset;
      contentTypeLength = h.value.length;
    }
  }
  if (length > kHttpMaxBody) return HttpReadOutcome::kBodyRefused;
  // Only the two form types, exactly; anything else is dropped before the
  // body is waited for.
  if (contentType == nullptr) return HttpReadOutcome::kDrop;
  if (contentTypeLength == 10 && strncmp(contentType, "text/plain", 10) == 0) {
    formEncoded_ = false;
  } else if (contentTypeLength == 33 &&
             strncmp(contentType, "application/x-www-form-urlencoded", 33) == 0) {
    formEncoded_ = true;
  } else {
    return HttpReadOutcome::kDrop;
  }
  bodyLength_ = static_cast<size_t>(length);
  const size_t total = bodyOffset_ + bodyLength_;
  // The body may have come along with the head, since room() does not end a read at the blank
  // line.
  if (filled_ >= total) return finish();
  // One byte more than the whole request, for the NUL that finish() writes behind the body.
  if (!grow(total + 1)) return HttpReadOutcome::kNoMemory;
  expected_ = total;
  return HttpReadOutcome::kMore;
}

// Cuts the pairs in place, overwriting '=' and the separators with NULs. Decoding follows the cut,
// so an encoded '&' or '=' stays part of its text. The urlencoded body "a=1&b=%41+c&a=2&=z" gives
// a="1", b="A c" and a="2"; "=z" has an empty name and is skipped.
bool HttpRequestReader::addForm(zoxqmMsg form) {
  char* p = buffer_ + bodyOffset_;
  char* end = p + bodyLength_;
  while (p < end) {
    while (p < end && (isBlank(*p) || *p == '\n')) ++p;
    if (p >= end || *p == '\0') break;
    char* name = p;
    while (p < end && *p != '=' && *p != '\0' && *p != '&' && !isLineEnd(*p)) ++p;
    if (p >= end || *p != '=') return false;  // a name without '='
    *p++ = '\0';
    while (p < end && isBlank(*p)) ++p;
    char* value = p;
    while (p < end && *p != '\0' && *p != '&' && !isLineEnd(*p)) ++p;
    const char stop = p < end ? *p : '\0';
    if (p < end) *p++ = '\0';
    if (formEncoded_) {
      if (httpUrlDecodeInPlace(name, strlen(name)) != ZOXQM_OK) return false;
      if (httpUrlDecodeInPlace(value, strlen(value)) != ZOXQM_OK) return false;
    }
    if (*name != '\0') {
      if (strlen(name) > kMaxFieldName) return false;
      if (zoxqmMsg_AddStringEx(form, name, value, 0) != ZOXQM_OK) return false;
    }
    // In text/plain a CR ends one pair and the next line brings another; an urlencoded form ends
    // at its first CR.
    if (formEncoded_ && stop == '\r') break;
  }
  return true;
}

// The spans refer to buffer_, so the message has to be taken before buffer() is put to another
// use.
zoxqmMsg HttpRequestReader::takeMessage(bool ssl, zoxqm_ipaddr32 peer) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  char* t = buffer_;
  // Fields are cut out of the buffer in place: every span gets its NUL.
  t[path_.offset + path_.length] = '\0';
  t[version_.offset + version_.length] = '\0';
  zoxqm_status s = zoxqmMsg_AddStringEx(m, "method", post_ ? "POST" : "GET", 0);
  // args_ reaches to the end of the path, so the NUL written there ends it as well.
  if (s == ZOXQM_OK && hasArgs_) s = zoxqmMsg_AddStringEx(m, "session-args", t + args_.offset, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "version", t + version_.offset, 0);
  for (const Header& h : headers_) {
    if (s != ZOXQM_OK) break;
    t[h.name.offset + h.name.length] = '\0';
    t[h.value.offset + h.value.length] = '\0';
    if (isReservedName(t + h.name.offset)) continue;
    s = zoxqmMsg_AddStringEx(m, t + h.name.offset, t + h.value.offset, 0);
  }
  if (s == ZOXQM_OK && form_ != nullptr) s = zoxqmMsg_AddMsgEx(m, "post-data", form_, 0);
  zoxqmMsg meta = nullptr;
  if (s == ZOXQM_OK) s = zoxqmMsg_Create(&meta);
  if (s == ZOXQM_OK) {
    s = zoxqmMsg_AddBoolEx(meta, "ssl", ssl ? ZOXQM_TRUE : ZOXQM_FALSE, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddIPAddr32Ex(meta, "peer", peer, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(m, "qm-meta", meta, 0);
    // Reached whether or not the adds succeeded; when creating meta failed, the block is not
    // entered and there is nothing to destroy.
    zoxqmMsg_Destroy(meta);
  }
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}
