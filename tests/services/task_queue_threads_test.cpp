/*
 * Exercises the shared task queue from several threads at once. It checks that concurrent enqueues
 * never exceed the queue's capacity, and that concurrent enqueue, dequeue, indexed removal and
 * listing neither lose nor duplicate a request. The queue is global state, so each test drains it
 * before and after running. Requests are told apart only by page number, which every producer
 * makes unique.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/task_queue.h"

namespace {

using services::ExecTaskDequeue;
using services::ExecTaskEnqueue;
using services::PageRequest;

// Builds the page URL from the page number, so every request has the same URL prefix that the
// reader thread checks on each listed entry.
PageRequest Request(const char* platform, int64_t page) {
    PageRequest r;
    r.platform = platform;
    r.page = page;
    r.page_url = "https://item.jd.com/" + std::to_string(page) + ".html";
    return r;
}

// Pops until a dequeue returns empty, leaving the global queue empty for the next test.
void Drain() {
    while (ExecTaskDequeue()) {
    }
}

// Many enqueues at once never pass the limit: exactly the free places are taken.
TEST(TaskQueueThreads, ConcurrentEnqueuesStopAtTheLimit) {
    Drain();
    // Fills 90 places, so exactly 10 remain before the size of 100 checked below is reached.
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(ExecTaskEnqueue(Request("jd", i)));
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    // Eight threads each try five enqueues: 40 attempts for 10 free places, 90 + 10 = 100, so 10
    // must succeed and 30 must be refused however the threads interleave.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (ExecTaskEnqueue(Request("taobao", 1000 + t * 10 + i))) {
                    ++accepted;
                } else {
                    ++refused;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 10);
    EXPECT_EQ(refused.load(), 30);
    EXPECT_EQ(services::ExecTaskQueue.Size(), 100u);
    Drain();
}

// Producers, a consumer, removals and read-outs run together; every request leaves exactly once and
// the read-outs always see whole entries.
TEST(TaskQueueThreads, MixedUseLosesAndDuplicatesNothing) {
    Drain();
    // Four producers times 200 gives 800 requests with pages 0 through 799, more than the queue
    // holds at once.
    constexpr int kProducers = 4, kPerProducer = 200;
    std::atomic<bool> producing{true};
    std::mutex seen_lock;  // guards seen
    std::multiset<int64_t> seen;
    // Returns false on an empty pop so callers can yield; the lock is needed because the consumer
    // and the remover both record.
    auto record = [&](const std::optional<PageRequest>& r) {
        if (!r) return false;
        std::lock_guard lock(seen_lock);
        seen.insert(r->page);
        return true;
    };

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                PageRequest r = Request(p % 2 ? "jd" : "taobao", p * kPerProducer + i);
                while (!ExecTaskEnqueue(r)) std::this_thread::yield();
            }
        });
    }
    std::thread consumer([&] {
        for (;;) {
            bool done = !producing;  // read before the pop: once done, an empty pop means empty for good
            if (record(ExecTaskDequeue())) continue;
            // Leaving only after an empty pop seen once production ended is sound, because
            // producers were joined before the flag dropped and the remover only takes entries
            // out.
            if (done) break;
            std::this_thread::yield();
        }
    });
    std::thread remover([&] {
        for (int i = 0; producing; ++i) {
            // Removes at positions 0, 1, 2 in turn; a removed request counts as delivered just
            // like a dequeued one.
            if (!record(services::ExecTaskRemove(i % 3))) std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        while (producing) {
            util::Json list = services::ExecTaskQueueDatas();
            for (const auto& o : list.is_array() ? list : util::Json::array()) {
                EXPECT_TRUE(o["page_url"].get<std::string>().starts_with("https://item.jd.com/"));
            }
            util::Json sum = services::ExecTaskQueueSum();
            if (sum.is_array()) {
                int64_t total = 0;
                for (const auto& o : sum) total += o["count"].get<int64_t>();
                // When the sum is an array, its counts must total at least 1 and no more than the
                // queue's 100 places.
                EXPECT_LE(total, 100);
                EXPECT_GE(total, 1);
            }
        }
    });
    for (auto& th : threads) th.join();
    // Cleared only after every producer has joined, which the consumer's exit rule depends on.
    producing = false;
    remover.join();
    reader.join();
    consumer.join();
    Drain();

    // The size check catches duplicates and missing pages; the per-page counts then say which page
    // went wrong.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
    for (int64_t page = 0; page < kProducers * kPerProducer; ++page) EXPECT_EQ(seen.count(page), 1u) << page;
}

}  // namespace
