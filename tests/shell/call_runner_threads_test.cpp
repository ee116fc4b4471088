#include "shell/call_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace shell {
namespace {

TEST(CallRunnerTest, CallsRunAtTheSameTime) {
    CallRunner runner;
    std::promise<void> first_started, second_done;
    std::promise<int> first_result;
    auto second_finished = second_done.get_future().share();
    ASSERT_TRUE(runner.Run([&] {
        first_started.set_value();
        // Only finishes when a second call could run meanwhile.
        second_finished.wait();
        first_result.set_value(1);
    }));
    first_started.get_future().wait();
    ASSERT_TRUE(runner.Run([&] { second_done.set_value(); }));
    EXPECT_EQ(first_result.get_future().get(), 1);
}

TEST(CallRunnerTest, StopWaitsForRunningCallsAndRefusesNewOnes) {
    CallRunner runner;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(runner.Run([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        }));
    }
    runner.Stop();
    EXPECT_EQ(finished, 8);
    EXPECT_FALSE(runner.Run([&] { ++finished; }));
    EXPECT_EQ(finished, 8);
}

TEST(CallRunnerTest, ManyShortCallsAreJoinedAsTheyFinish) {
    CallRunner runner;
    std::atomic<int> count{0};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(runner.Run([&] { ++count; }));
    runner.Stop();
    EXPECT_EQ(count, 100);
}

// A call that outlives the wait is left running, and Stop says so: the program must then end without
// destroying what the call uses.
TEST(CallRunnerTest, StopTellsWhetherACallWasLeftRunning) {
    CallRunner ended;
    ASSERT_TRUE(ended.Run([] {}));
    EXPECT_TRUE(ended.Stop());

    CallRunner runner;
    // Shared with the call, which outlives this scope's part in it.
    auto started = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto started_future = started->get_future();
    auto released = release->get_future().share();
    ASSERT_TRUE(runner.Run([started, released] {
        started->set_value();
        released.wait();
    }));
    started_future.wait();
    EXPECT_FALSE(runner.Stop(std::chrono::milliseconds(1)));
    // A second Stop (the destructor's) gives the same answer without waiting again.
    EXPECT_FALSE(runner.Stop(std::chrono::hours(1)));
    release->set_value();
}

}  // namespace
}  // namespace shell
