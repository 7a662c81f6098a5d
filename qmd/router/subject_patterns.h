// Subject patterns as routers compare them: dotted texts in which "*"
// stands for one element and a last ">" for one or more. Subscriptions,
// exports and imports are all patterns, so a router asks two questions:
// does a pattern take a published subject, and do two patterns share any
// subject at all (a client's "*.prices" and an export of "east.>" share
// "east.prices", though neither holds the other).
//
// Pure functions over texts: no allocation unless a result is asked for.
#pragma once

#include <string>
#include <string_view>

// Whether `pattern` takes `subject`. The subject's own "*" and ">" are
// plain elements here: "a.>" takes "a.*", and "a.*" takes "a.>" too.
bool subjectPatternMatches(std::string_view pattern, std::string_view subject);

// Whether some subject matches both patterns. When it does and `common`
// is given, *common becomes the pattern of exactly the subjects both
// match ("*.prices" and "east.>" give "east.prices").
bool subjectPatternsIntersect(std::string_view a, std::string_view b,
                              std::string* common = nullptr);
