#include "qmd/router/subject_patterns.h"

namespace {

// Walks the elements of a dotted text without copying them.
class Elements {
 public:
  explicit Elements(std::string_view text) : rest_(text) {}
  bool done() const { return over_; }
  // The current element; the walk moves on with next().
  std::string_view current() const { return rest_.substr(0, rest_.find('.')); }
  // The current element and everything after it.
  std::string_view tail() const { return rest_; }
  void next() {
    const size_t dot = rest_.find('.');
    if (dot == std::string_view::npos)
      over_ = true;
    else
      rest_.remove_prefix(dot + 1);
  }

 private:
  std::string_view rest_;
  bool over_ = false;
};

void append(std::string* out, std::string_view element) {
  if (out == nullptr) return;
  if (!out->empty()) out->push_back('.');
  out->append(element);
}

}  // namespace

bool subjectPatternMatches(std::string_view pattern, std::string_view subject) {
  Elements p(pattern), s(subject);
  for (; !p.done(); p.next(), s.next()) {
    const std::string_view element = p.current();
    if (element == ">") return !s.done();
    if (s.done()) return false;
    if (element != "*" && element != s.current()) return false;
  }
  return s.done();
}

bool subjectPatternsIntersect(std::string_view a, std::string_view b, std::string* common) {
  if (common != nullptr) common->clear();
  Elements x(a), y(b);
  for (; !x.done() && !y.done(); x.next(), y.next()) {
    const std::string_view ex = x.current(), ey = y.current();
    // ">" takes whatever the other has from here on (at least one
    // element, which the other has, since neither walk is done).
    if (ex == ">") {
      append(common, y.tail());
      return true;
    }
    if (ey == ">") {
      append(common, x.tail());
      return true;
    }
    if (ex == "*")
      append(common, ey);
    else if (ey == "*" || ex == ey)
      append(common, ex);
    else
      break;
  }
  // Both ended together; one longer than the other shares nothing, and
  // neither do two different elements.
  if (x.done() && y.done()) return true;
  if (common != nullptr) common->clear();
  return false;
}
