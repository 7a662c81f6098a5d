// ctest-labels: unit
// The URL a daemon announces in its log, read while the daemon writes it:
// a line read in part (its end not written yet) names no port, so that a
// port cut short is never taken for the daemon's, and the last whole
// announcement wins.
#include <gtest/gtest.h>

#include <string>

#include "qmd_fixture.hpp"

namespace {

TEST(LoggedUrl, OnlyAWholeLineNamesThePort) {
  const std::string kHttps = "Https interface - https://";
  const std::string head = "2026-12-18 02:00:00 qmrd: ";
  const std::string whole = head + "Https interface - https://qmadmin75:41234/\n";
  const std::string older = head + "Https interface - https://qmadmin75:40001/\n";
  const struct {
    const char* name;
    std::string text;
    std::string url, host;
    int port;
  } rows[] = {
      {"a whole line", whole + head + "next\n", "https://qmadmin75:41234/", "qmadmin75", 41234},
      {"the line read up to its port's first digit", head + "Https interface - https://qmadmin75:4",
       "", "", -1},
      {"the line read up to its slash, not its end",
       head + "Https interface - https://qmadmin75:41234/", "", "", -1},
      {"the line read up to its host", head + "Https interface - https://qmadm", "", "", -1},
      {"a started-again daemon's line read in part: not the former run's port",
       older + head + "Https interface - https://qmadmin75:4", "", "", -1},
      {"two whole lines: the last", older + whole, "https://qmadmin75:41234/", "qmadmin75", 41234},
      {"no port", head + "Https interface - https://qmadmin75/\n", "", "", -1},
      {"a port out of range", head + "Https interface - https://qmadmin75:70000/\n", "", "", -1},
      {"no announcement", head + "Http interface - http://qmadmin75:8080/\n", "", "", -1},
      {"an address for host", head + "Https interface - https://10.75.0.1:443/\n",
       "https://10.75.0.1:443/", "10.75.0.1", 443},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const qmtest::LoggedUrl got = qmtest::loggedUrl(r.text, kHttps);
    EXPECT_EQ(got.port, r.port);
    EXPECT_EQ(got.url, r.url);
    EXPECT_EQ(got.host, r.host);
  }
}

}  // namespace
