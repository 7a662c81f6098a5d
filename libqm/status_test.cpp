// Status texts: every code, the gaps between them and values far outside.

#include "zoxqm/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

// A code missing from this table is an expectation too: the sweep below then demands the fallback
// text for it. A status that gains a text therefore needs an entry here, and the strings must
// match byte for byte.
const std::map<unsigned, const char*> kExpected = {
    {0, "Success"},
    {1, "Initialization failed"},
    {2, "Invalid transport"},
    {3, "Invalid argument"},
    {4, "Not Initialized"},
    {5, "Arguments conflict"},
    {16, "Could not resolve service specification"},
    {17, "Could not resolve network specification"},
    {18, "Could not resolve daemon specification"},
    {19, "Memory allocation failed"},
    {20, "Invalid subject"},
    {21, "Not connected to daemon"},
    {22, "Wrong version"},
    {23, "Subject collision detected"},
    {24, "Virtual circuit not connected"},
    {27, "Not permitted"},
    {30, "Invalid name"},
    {31, "Invalid type"},
    {32, "Invalid size"},
    {33, "Invalid field count"},
    {35, "Item not found"},
    {36, "Field id already in use"},
    {37, "Field id conflicts with existing field id"},
    {38, "Conversion failed"},
    {39, "Handlers 0-127 are reserved"},
    {40, "Encoder failed"},
    {41, "Decoder failed"},
    {42, "Invalid message"},
    {43, "Invalid field argument"},
    {44, "Invalid instance argument"},
    {45, "The contents of the message are corrupt"},
    {46, "Message text encodings do not match"},
    {50, "Operation timed out"},
    {51, "Operation interrupted"},
    {52, "Invalid dispatchable or not type queue or queue group"},
    {53, "Invalid dispatcher"},
    {60, "Invalid event"},
    {61, "Invalid callback"},
    {62, "Invalid queue"},
    {63, "Invalid queue group"},
    {64, "Invalid time interval"},
    {65, "Invalid IO source"},
    {66, "Invalid IO condition"},
    {67, "Socket limit reached"},
    {68, "OS error"},
    {70, "Insufficient buffer"},
    {71, "End of file reached"},
    {72, "Invalid file"},
    {73, "File not found"},
    {74, "IO operation failed"},
    {80, "Not file owner"},
    {90, "Too many neighbors"},
    {91, "Already exists"},
    {100, "Requested port already in-use"},
    {101, "Unable to compele data delivery"},
    {102, "Queue size limit reached"},
    {110, "Invalid content desc"},
    {111, "Invalid serialized buffer"},
    {115, "Descriptor not found"},
    {116, "The contents of the serialized buffer are corrupt"},
    {117, "Supported by in-process module library only"},
};

TEST(StatusText, EveryCodeUpTo200) {
  // The sweep runs past the last entry, 117, so 118 to 200 check the fallback beyond the table. An
  // entry above 200 would never be compared.
  for (unsigned code = 0; code <= 200; ++code) {
    SCOPED_TRACE(code);
    auto it = kExpected.find(code);
    // For example, 24 finds "Virtual circuit not connected", while 25 lies in a gap and expects
    // the fallback.
    const char* want = it == kExpected.end() ? "unrecognized status" : it->second;
    // Compares characters, not pointers, and a mismatch does not end the loop, so one run reports
    // every wrong code.
    EXPECT_STREQ(zoxqmStatus_GetText(static_cast<zoxqm_status>(code)), want);
  }
}

// The sweep uses bare numbers and would not notice an enumerator changing its value; these checks
// tie a sample of the names to theirs.
TEST(StatusText, NamedCodesKeepTheirNumbers) {
  EXPECT_EQ(ZOXQM_OK, 0);
  EXPECT_EQ(ZOXQM_NO_MEMORY, 19);
  EXPECT_EQ(ZOXQM_TIMEOUT, 50);
  EXPECT_EQ(ZOXQM_OS_ERROR, 68);
  EXPECT_EQ(ZOXQM_IPM_ONLY, 117);
  // Callers built separately rely on both types keeping this width when they cross the interface.
  EXPECT_EQ(sizeof(zoxqm_status), 4u);
  EXPECT_EQ(sizeof(zoxqm_bool), 4u);
}

TEST(StatusText, OddCasesAndHostileValues) {
  // 81 has a name but no text of its own; 101 keeps its historic spelling.
  EXPECT_STREQ(zoxqmStatus_GetText(ZOXQM_USERPASS_MISMATCH), "unrecognized status");
  EXPECT_STREQ(zoxqmStatus_GetText(ZOXQM_DELIVERY_FAILED), "Unable to compele data delivery");
  // These are the first value after the last text, the largest signed 32-bit value, the first with
  // the top bit set, and all bits set, which is -1 when read as signed. A lookup checking only a
  // signed upper bound would let the last two through.
  for (unsigned long long v : {118ull, 0x7fffffffull, 0x80000000ull, 0xffffffffull}) {
    SCOPED_TRACE(v);
    EXPECT_STREQ(zoxqmStatus_GetText(static_cast<zoxqm_status>(static_cast<unsigned>(v))),
                 "unrecognized status");
  }
}

}  // namespace
