// Elements of a wire subject compared with the reserved words ("_INBOX",
// "_QM", ...) that steer a message through the daemon.
#pragma once

#include <string.h>

#include "libqm/subject/subject.h"
#include "zoxqm/types.h"

namespace subjectwords {

// Element n (1: the first) of a wire subject is exactly `word`. The first
// letters are compared before the rest: the subjects of applications'
// traffic mostly begin with none of the reserved words' letters, and every
// message passes several of these tests.
inline bool tokenIs(const zoxqm_u8* subject, int n, const char* word) {
  const char* t = _zoxqmSubject_FindToken(subject, n);
  return t != nullptr && t[0] == word[0] && strcmp(t, word) == 0;
}

inline bool firstIs(const zoxqm_u8* subject, const char* word) { return tokenIs(subject, 1, word); }

// Whether the subject may begin with a reserved word: all of them start
// with '_', so a subject whose first element does not needs none of the
// tests above.
inline bool mayBeReserved(const zoxqm_u8* subject) {
  const char* t = _zoxqmSubject_FindToken(subject, 1);
  return t != nullptr && t[0] == '_';
}

// "_QM.WARN.<class>.<name>..." or "_QM.ERROR.<class>.<name>...": an error
// advisory, which every session of the service takes.
inline bool isErrorAdvisory(const zoxqm_u8* subject) {
  return firstIs(subject, "_QM") && _zoxqmSubject_FindToken(subject, 4) != nullptr &&
         (tokenIs(subject, 2, "WARN") || tokenIs(subject, 2, "ERROR"));
}

// A subject a client may listen to has at least one element and no empty
// one: "a..b", "a." or the empty subject name nothing anyone can publish
// to, nor can a LISTEN advisory be named after them.
inline bool everyTokenNamed(const zoxqm_u8* subject) {
  const int count = subject[2];
  if (count == 0) return false;
  for (int n = 1; n <= count; ++n) {
    const char* t = _zoxqmSubject_FindToken(subject, n);
    if (t == nullptr || t[0] == '\0') return false;
  }
  return true;
}

}  // namespace subjectwords
