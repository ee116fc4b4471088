/*
 * Drives the shared slot's write path from several threads at once. One fake counts how many
 * writers are inside WriteMessage together. Another blocks inside WriteMessage until its stream is
 * closed. The tests expect writes to the slot's connection to be serialized, so frames never
 * interleave. They also expect CloseWsLocalConn to reach CloseStream without waiting for the lock
 * a blocked writer holds. That way a stuck write is released with an error and the slot is left
 * empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "httpbase/ws_local_conn.h"

namespace {

class WsLocalConnThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard lock(httpbase::WsLocalConnLock);
        httpbase::WsLocalConn.reset();
    }
    void TearDown() override { SetUp(); }
};

// Counts writers inside WriteMessage at once; more than one would interleave frames.
struct OverlapConn : httpbase::WsConnection {
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::mutex mu;  // guards messages
    std::vector<std::string> messages;
    util::Status WriteMessage(int, std::string_view data) override {
        // max_inside is raised to now by a compare-exchange loop: a failed exchange reloads seen,
        // and the loop ends once max_inside is already at least now.
        int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // Yielding while counted widens the window in which a second, unserialized writer would
        // also be counted.
        std::this_thread::yield();
        {
            std::lock_guard lock(mu);
            messages.emplace_back(data);
        }
        --inside;
        return {};
    }
    void CloseStream() override {}
};

TEST_F(WsLocalConnThreadsTest, ConcurrentWritersNeverOverlap) {
    auto conn = std::make_shared<OverlapConn>();
    httpbase::WsLocalConnSet(conn);
    std::vector<std::thread> writers;
    // Eight threads of 50 writes each give the 400 messages checked below.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(1, std::to_string(t) + ":" + std::to_string(i)));
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(conn->max_inside.load(), 1);
    EXPECT_EQ(conn->messages.size(), 400u);
}

// A write that blocks until the stream is closed, as a write to a peer that stopped reading does.
struct StuckConn : httpbase::WsConnection {
    std::mutex mu;  // guards entered and closed
    std::condition_variable cv;
    bool entered = false;
    bool closed = false;
    util::Status WriteMessage(int, std::string_view) override {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        // cv.wait releases mu while it waits, so CloseStream can take mu, set closed and wake this
        // writer. The writer then returns an error, as a write on a closed socket would.
        cv.wait(lock, [&] { return closed; });
        return util::Fail("use of closed network connection");
    }
    void CloseStream() override {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
    }
};

TEST_F(WsLocalConnThreadsTest, ClosingReleasesAWriterBlockedOnTheConnection) {
    auto conn = std::make_shared<StuckConn>();
    httpbase::WsLocalConnSet(conn);
    util::Status result;
    std::thread writer([&] { result = httpbase::WsLocalConnWriteMessage(1, "page request"); });
    {
        std::unique_lock lock(conn->mu);
        // Waits until the writer is inside WriteMessage, so the close below happens while that
        // write is still in progress.
        conn->cv.wait(lock, [&] { return conn->entered; });
    }
    // The writer holds the lock; closing must not wait for it.
    httpbase::CloseWsLocalConn(conn);
    writer.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "use of closed network connection");
    // After the close the slot is empty, so a new write gets the empty-slot message instead of
    // reaching the closed connection.
    auto st = httpbase::WsLocalConnWriteMessage(1, "next");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "浏览器插件服务还未启动或未连接");
}

}  // namespace
