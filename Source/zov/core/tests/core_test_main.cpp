// The tests run with page memory from the C heap, where the sanitizers see
// every access, and with the framework's log file in the working folder.
#include <gtest/gtest.h>

#include <string>

#include "bigarray.h"
#include "core_test_support.h"
#include "os_services.h"
#include "util.h"

int main(int argc, char** argv) {
    bool death_test_child = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).find("internal_run_death_test") != std::string::npos) death_test_child = true;
    ::testing::InitGoogleTest(&argc, argv);
    LEVEL_BASE::SetStripeMemoryService(LEVEL_BASE::StripeHeapAllocate, LEVEL_BASE::StripeHeapFree);
    LEVEL_BASE::SetAddrintFormat(true);
    // One log per test program, replaced by its next run. A death test's child
    // (a new run of the program where death tests are not forked) writes a log of
    // its own, so that it neither truncates its parent's log nor runs the test's
    // statements before the death without its messages.
    std::string log = argv[0];
    size_t slash = log.find_last_of("/\\");
    if (slash != std::string::npos) log = log.substr(slash + 1);
    CORE_TEST::UseLogFile(log + (death_test_child ? ".death.log" : ".log"));
    return RUN_ALL_TESTS();
}
