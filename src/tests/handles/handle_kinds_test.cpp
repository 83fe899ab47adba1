// The names and report codes of the handle kinds, at the rows that differ
// from their neighbours and past the end of the table.
#include <gtest/gtest.h>

#include <cstdint>

#include "handle_types.h"

namespace {

// Kinds 10 and 35 share the name "File handle" but get the different codes 1025 and 1027. Kind 36
// and the largest 32-bit value both fall past the table and get "Unknown handle" with code 1027.
TEST(HandleKinds, NamesAndCodes) {
  struct Case {
    CHNHandleType kind;
    const char* name;
    int code;
  };
  const Case cases[] = {
      {0, "Thread handle", 1030},
      {1, "Process handle", 1030},
      {3, "Token handle", 1020},
      {4, "Duplicated handle", 1027},
      {8, "Synchronization Object handle", 1031},
      {9, "Snapshot Object handle", 1027},
      {10, "File handle", 1025},
      {14, "Event Log handle", 1024},
      {18, "Memory resource handle", 1027},
      {21, "Critical Section object", 1022},
      {22, "Window handle", 1056},
      {23, "Window Position handle", 1057},
      {30, "Menu Object handle", 1055},
      {31, "GDI object handle", 1041},
      {32, "Device Context handle", 1040},
      {34, "GDI Meta File Device Context handle", 1043},
      {35, "File handle", 1027},
      {36, "Unknown handle", 1027},
      {0xFFFFFFFFu, "Unknown handle", 1027},
  };
  for (const Case& c : cases) {
    // The streamed kind names the failing row, since the loop runs all rows in one test.
    EXPECT_EQ(handleTypeName(c.kind), c.name) << "kind " << c.kind;
    EXPECT_EQ(handleTypeDiagCode(c.kind), c.code) << "kind " << c.kind;
  }
}

TEST(HandleKinds, EveryKindHasItsOwnNameExceptTheTwoFileKinds) {
  // Covers each of the 630 pairs of kinds 0 to 35 except (10, 35), so a copied name in any other
  // row fails.
  for (CHNHandleType a = 0; a < 36; ++a)
    for (CHNHandleType b = a + 1; b < 36; ++b)
      if (!(a == 10 && b == 35)) EXPECT_NE(handleTypeName(a), handleTypeName(b)) << a << " " << b;
}

}  // namespace
