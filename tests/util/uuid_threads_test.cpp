#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/uuid.h"

namespace {

// Every task, item and result row gets its id on whatever thread stores it; ids made at the same
// moment on many threads must still all differ.
TEST(IdentifiersThreads, ConcurrentIdsAreDistinct) {
    constexpr int kThreads = 8, kEach = 2000;
    std::mutex mu;
    std::set<std::string> all;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < kEach; ++i) mine.push_back(util::NewUUID());
            std::lock_guard lock(mu);
            all.insert(mine.begin(), mine.end());
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
