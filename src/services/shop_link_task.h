#pragma once
// The background resolution of stored goods batches' shop links: some time after a batch is stored,
// its redirect-style shop links are asked where they lead, three passes apart, and each goods row gets
// the shop id and the shop's own address, or the request's error in errmsg.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dbutil/database.h"
#include "services/shop_link.h"

namespace services {

// Goods row id -> that row's shop_url as stored, one entry per row of the batch.
using ShopLinkMap = std::map<std::string, std::string>;

// One resolution pass: for each row whose link has a redirect prefix, writes shop_id and shop_url,
// or errmsg when the request fails. Failed writes are ignored (the next pass may write them).
void UpdateTaobaoShopUrl(dbutil::Database& db, const ShopLinkMap& links, const std::string& cookie,
                         const std::string& user_agent, const ShopLinkTransport& transport = {});

struct ShopLinkSettings {
    ShopLinkTransport transport;  // its cancel flag is the owner's own
    // The wait before pass 0, 1 and 2: by default 20 to 29 s, then 10 to 19 s twice. Pass 0 waits from
    // the batch's start, a later pass from the end of the one before.
    std::function<std::chrono::milliseconds(int pass)> wait_before_pass;
    // The most passes that run at once, each on a worker thread; workers start as work comes due and
    // stay until Stop. A fast collector stores a batch every second or two for hours, so the number of
    // threads must not follow the number of batches.
    size_t workers = 3;
};

// Owns the background resolution: every batch's passes wait as timed jobs in one queue, served in the
// order they fall due by a small fixed set of worker threads. Stop (or the destructor) drops the
// queued passes, abandons requests in flight and joins the workers.
class ShopLinkTasks {
  public:
    explicit ShopLinkTasks(ShopLinkSettings settings = {});
    ~ShopLinkTasks();
    ShopLinkTasks(const ShopLinkTasks&) = delete;
    ShopLinkTasks& operator=(const ShopLinkTasks&) = delete;

    // Queues the three passes over this batch; false (and nothing queued) once stopped, or when no
    // worker thread can be had at all.
    bool Start(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie, std::string user_agent);
    // Blocks until every batch queued so far has run its passes (or Stop was called).
    void WaitIdle();
    // Drops the queued passes, ends the running ones and joins the workers; later Starts queue nothing.
    void Stop();
    // The batches whose passes have not all run yet.
    size_t Running() const;
    // The worker threads started so far.
    size_t Workers() const;

  private:
    struct Batch {
        std::shared_ptr<dbutil::Database> db;
        ShopLinkMap links;
        std::string cookie;
        std::string user_agent;
        int next_pass = 0;
    };
    struct Job {
        std::chrono::steady_clock::time_point due;
        uint64_t order = 0;  // among jobs due at the same time, the one queued first runs first
        std::unique_ptr<Batch> batch;
    };
    static bool Later(const Job& a, const Job& b);

    void Work();
    void PushLocked(Job job);
    // Starts one more worker when every worker is busy and the limit allows; false when none starts.
    bool GrowLocked();

    ShopLinkSettings settings_;
    std::atomic<bool> cancel_{false};
    // Guards jobs_, next_order_, workers_, busy_, running_ and stopped_.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Job> jobs_;  // a heap, the next due job at the front
    uint64_t next_order_ = 0;
    std::vector<std::thread> workers_;
    size_t busy_ = 0;     // workers inside a pass
    size_t running_ = 0;  // batches with passes still to run
    bool stopped_ = false;
};

// The process-wide owner the goods batch store queues its batches on; the application stops it at
// shutdown.
ShopLinkTasks& ShopLinkBackground();

// Queues the shop-link resolution of one stored goods batch on ShopLinkBackground().
void StartShopLinkTask(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                       std::string user_agent);

}  // namespace services
