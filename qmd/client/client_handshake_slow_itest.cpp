// ctest-labels: integration slow
// ctest-timeout: 300
// The 30 s limit of the qmd program from the build: a client that sends
// nothing, one that stops after its version record, one that answers with a
// transport record type the protocol does not know and one that negotiates
// the link but never sends its init are all closed 30 s after the accept,
// without an answer. (A client that initialises stays: the limit's other
// tests run it shortened, in client_session_itest.)
#include <gtest/gtest.h>

#include <chrono>

#include "qmd_fixture.hpp"
#include "raw_link.hpp"

namespace {

using qmtest::be32;
using qmtest::QmdDaemon;
using qmtest::RawLink;
using qmtest::transportRecord;

TEST(HandshakeLimit, UnfinishedHandshakesCloseAfter30Seconds) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const auto accepted = std::chrono::steady_clock::now();
  RawLink silent, versionOnly, unknownType, negotiated;
  for (RawLink* l : {&silent, &versionOnly, &unknownType, &negotiated}) {
    ASSERT_TRUE(l->connectTcp(qmd.port()));
    ASSERT_EQ(l->read(12), be32({0, 4, 0}));
  }
  for (RawLink* l : {&versionOnly, &unknownType, &negotiated}) {
    ASSERT_TRUE(l->send(be32({0, 4, 1})));
    ASSERT_EQ(l->read(64), transportRecord(2));
  }
  ASSERT_TRUE(unknownType.send(transportRecord(5)));
  ASSERT_TRUE(negotiated.send(transportRecord(3)));
  ASSERT_EQ(negotiated.read(64), transportRecord(1));

  auto sinceAccept = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count();
  };
  for (RawLink* l : {&silent, &versionOnly, &unknownType, &negotiated}) {
    // Nothing is answered and nothing closes before the limit ...
    EXPECT_TRUE(l->staysQuiet(29.0 - sinceAccept()));
  }
  for (RawLink* l : {&silent, &versionOnly, &unknownType, &negotiated}) {
    // ... and the close comes with it.
    EXPECT_TRUE(l->waitClosed(90));
    EXPECT_GE(sinceAccept(), 29.0);
  }
}

}  // namespace
