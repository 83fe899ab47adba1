// The portable build runs with AddressSanitizer: an out-of-bounds write in a
// child must be caught, not silently pass.
#include <gtest/gtest.h>
#include <cstring>

namespace {
void WritePastEnd(int n) {
    char *p = new char[n];
    volatile int i = n;
    p[i] = 1;
    delete[] p;
}
}  // namespace

TEST(SanitizerDeathTest, OutOfBoundsWriteIsCaught) {
    EXPECT_DEATH(WritePastEnd(8), "heap-buffer-overflow");
}
