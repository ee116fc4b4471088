#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "services/local_log.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

// Lines written from many threads at once never interleave: every line of the file is one whole
// JSON object, and every message arrives exactly once.
TEST(LocalLogThreads, WholeLinesFromManyThreads) {
    fs::path dir = fs::temp_directory_path() / ("local_log_threads_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    services::LogOptions options;
    options.prefix = (dir / "logs").string();
    services::Logger log(options);

    constexpr int kThreads = 8, kEach = 200;
    const std::string filler(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) log.Error(std::to_string(t) + "-" + std::to_string(i) + filler);
        });
    for (auto& th : threads) th.join();

    // Each message counted, so that a line written twice shows as well as a line lost.
    std::map<std::string, int> seen;
    size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (fs::is_symlink(entry.path())) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            auto obj = util::Json::parse(line);  // throws on a torn line
            ++seen[obj["msg"].get<std::string>()];
            ++lines;
        }
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            std::string msg = std::to_string(t);
            msg += '-';
            msg += std::to_string(i);
            msg += filler;
            EXPECT_EQ(seen[msg], 1) << "message " << t << "-" << i;
        }
    fs::remove_all(dir);
}

// Concurrent first calls all receive the one logger.
TEST(LocalLogThreads, OneProcessWideLogger) {
    std::vector<services::Logger*> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = &services::LocalLogger(); });
    for (auto& th : threads) th.join();
    for (auto* p : got) EXPECT_EQ(p, got[0]);
}

}  // namespace
