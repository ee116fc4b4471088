#pragma once
// For tests of the write-ahead log's copy into the file: the frames in the log, and a gate that holds the
// checkpoint thread's next copy back until a wait for the log begins (Database::WaitForLogRestart) or
// the test lets it go. Header-only; include "testutil/log_copy.h".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/dbutil/database.h"

namespace testutil {

// Frames in the log now, as a copy beside the readers finds them (-1 when it cannot be asked).
inline int LogFrames(dbutil::Database& db) {
    auto conn = db.Acquire();
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto st = conn->Prepare("pragma wal_checkpoint(passive)");
    EXPECT_TRUE(st);
    if (!st) return -1;
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return row && *row ? static_cast<int>(st->Int(1)) : -1;
}

// Polls until done() holds; false after a minute, which only guards against a hang.
inline bool Eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class CopyGate {
  public:
    // Becomes db's log hook: the next copy beside the writers is held until a wait for the log begins
    // or Release is called. Kept alive by the hook, so it may outlive the test's handle on it.
    static std::shared_ptr<CopyGate> Install(dbutil::Database& db) {
        auto gate = std::make_shared<CopyGate>();
        db.SetLogHookForTesting([gate](dbutil::Database::LogEvent event) {
            if (event == dbutil::Database::LogEvent::kWait) {
                gate->waited_ = true;
                gate->Release();
            } else if (event == dbutil::Database::LogEvent::kCopy && !gate->holding_.exchange(true)) {
                gate->held_.set_value();
                gate->released_.wait();
            }
        });
        return gate;
    }

    // Until a copy is held (false after a minute).
    bool WaitHeld() { return held_future_.wait_for(std::chrono::minutes(1)) == std::future_status::ready; }
    void Release() {
        if (!released_once_.exchange(true)) release_.set_value();
    }
    // Whether a wait for the log has begun.
    bool Waited() const { return waited_; }

  private:
    std::promise<void> held_, release_;
    std::future<void> held_future_ = held_.get_future();
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> holding_{false}, released_once_{false}, waited_{false};
};

}  // namespace testutil
