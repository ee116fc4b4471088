#pragma once
// The background resolution of a stored goods batch's shop links: some time after the batch is
// stored, its redirect-style shop links are asked where they lead, three passes apart, and each
// goods row gets the shop id and the shop's own address, or the request's error in errmsg.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    // The wait before pass 0, 1 and 2: by default 20 to 29 s, then 10 to 19 s twice.
    std::function<std::chrono::milliseconds(int pass)> wait_before_pass;
};

// Owns the background tasks, one thread per stored batch. Stop (or the destructor) wakes every task
// from its wait, abandons requests in flight and joins the threads.
class ShopLinkTasks {
  public:
    explicit ShopLinkTasks(ShopLinkSettings settings = {});
    ~ShopLinkTasks();
    ShopLinkTasks(const ShopLinkTasks&) = delete;
    ShopLinkTasks& operator=(const ShopLinkTasks&) = delete;

    // Starts the three passes over this batch in the background; false (and nothing started) once
    // stopped.
    bool Start(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie, std::string user_agent);
    // Blocks until every task started so far has ended.
    void WaitIdle();
    // Ends and joins every task; later Starts start nothing.
    void Stop();
    size_t Running() const;

  private:
    struct Task {
        std::thread thread;
        bool done = false;
    };
    void Run(Task* task, std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
             std::string user_agent);
    // Waits the pass's time; false when stopped meanwhile.
    bool Wait(std::chrono::milliseconds d);
    void ReapLocked(std::list<Task>& finished);

    ShopLinkSettings settings_;
    std::atomic<bool> cancel_{false};
    mutable std::mutex lock_;  // guards tasks_, running_ and stopped_
    std::condition_variable changed_;
    std::list<Task> tasks_;
    size_t running_ = 0;
    bool stopped_ = false;
};

// The process-wide owner the goods batch store starts its tasks on; the application stops it at
// shutdown.
ShopLinkTasks& ShopLinkBackground();

// Starts the shop-link background task of one stored goods batch on ShopLinkBackground().
void StartShopLinkTask(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                       std::string user_agent);

}  // namespace services
