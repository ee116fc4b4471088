// The process's end: with a page call still running after the shell's wait, the process ends with its
// status right away, output flushed, and nothing destroyed under that call.

#include "wailsapp/program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace wailsapp {
namespace {

TEST(FinishProcessTest, WithNothingLeftRunningMainReturnsTheStatus) {
    EXPECT_EQ(FinishProcess(0, false), 0);
    EXPECT_EQ(FinishProcess(1, false), 1);
}

// What the end of main would run (destructors, exit handlers) must not run under a call still running.
void EndWhileACallRuns(int status) {
    std::atexit([] { std::_Exit(99); });  // runs only if the process ends the ordinary way
    static char buffer[BUFSIZ];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);  // the line below stays buffered
    std::fputs("last console line\n", stderr);
    std::thread([] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // a call that never ends
    }).detach();
    (void)FinishProcess(status, true);
    std::_Exit(98);  // FinishProcess came back
}

TEST(FinishProcessDeathTest, WithACallLeftRunningTheProcessEndsAtOnceWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndWhileACallRuns(0), ::testing::ExitedWithCode(0), "last console line");
    EXPECT_EXIT(EndWhileACallRuns(1), ::testing::ExitedWithCode(1), "last console line");
}

}  // namespace
}  // namespace wailsapp
