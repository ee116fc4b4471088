#pragma once
// The search-task queue: page requests wait here between the user starting a task and the dispatch
// worker sending them to the browser collector.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time_text.h"

namespace services {

inline constexpr char kPageRequestCmd[] = "LocalExecSearchTask";

// One page for the browser collector to open and collect.
struct PageRequest {
    std::string cmd = kPageRequestCmd;
    std::string platform;                          // platform id
    util::Json value = util::Json::object();       // the task object
    util::Json selectors = util::Json::object();   // first selector set
    util::Json selectors1 = util::Json::object();  // second selector set
    int64_t extra_type = 0;                        // task type, 0 to 4
    int64_t page = 0;                              // page number
    std::string page_url;                          // the link as the caller passed it, may be empty
    util::Clock::time_point created_at{};          // time of the enqueue
    std::string user_id;                           // who queued it; stays here, never sent
    // A SKU or review re-run's: the item's first batch after it is sent replaces the item's earlier
    // rows. Stays here, never sent.
    bool replace_results = false;
};

// The object sent to the collector: cmd, platform, value, selectors, selectors1, extraType, page,
// page_url and created_at (RFC 3339 local time with the fraction of the second).
util::Json ToJson(const PageRequest& request);

// created_at as the collector and the queue listing see it: "YYYY-MM-DDTHH:MM:SS[.fraction]+hh:mm".
std::string Rfc3339LocalText(util::Clock::time_point t);

// An ordered list of page requests, oldest first. Not synchronised: ExecTaskQueue is only touched
// under QueueLock by the entry points below.
class Queue {
  public:
    void Enqueue(PageRequest request);
    std::optional<PageRequest> Dequeue();
    // Puts a request back at the head, where it was taken from.
    void Requeue(PageRequest request);
    size_t Size() const;
    std::vector<PageRequest> Data() const;
    // The entry at `index` (0 = head), taken out; none for an index outside the queue.
    std::optional<PageRequest> Remove(int64_t index);

  private:
    std::deque<PageRequest> list_;
};

inline constexpr size_t kExecTaskQueueLimit = 100;

// The one process-wide queue, in memory only.
extern Queue ExecTaskQueue;
// Guards ExecTaskQueue; each entry point holds it once for its whole access.
extern std::mutex QueueLock;

// Appends at the tail; with kExecTaskQueueLimit or more entries waiting it fails with
// "队列中的任务过多，过会儿重试" and leaves the queue unchanged.
util::Status ExecTaskEnqueue(PageRequest request);

// Takes the head off the queue; none when it is empty.
std::optional<PageRequest> ExecTaskDequeue();

// Puts a request that was taken off the head but could not be sent back at the head, so that it is
// sent next. It takes back the place it held, so the limit does not apply.
void ExecTaskRequeue(PageRequest request);

// Takes the entry at `index` (0 = head) out of the queue; none when there is no such entry.
std::optional<PageRequest> ExecTaskRemove(int64_t index);

// One object per waiting request in queue order: page_url (the task's search_url when the request
// has none), platform and created_at. Null when the queue is empty.
util::Json ExecTaskQueueDatas();

// One object {platform, count} per platform among the waiting requests, in no fixed order. Null when
// the queue is empty.
util::Json ExecTaskQueueSum();

}  // namespace services
