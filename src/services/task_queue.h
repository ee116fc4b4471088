#pragma once
// The search-task queue: page requests wait here between the user starting a task and the dispatch
// worker sending them to the browser collector.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
    // A SKU or review re-run's: the first batch that comes for the item after this request went out
    // replaces the item's earlier rows. Stays here, never sent.
    bool replace_results = false;
};

// What a page request is for, as the collector's reports name it: a goods task (task types 0 and 1,
// by the task object's id, the task id), the SKUs of one goods row (2, by the task object's id, the goods
// row id), a SKU task item (3) or a review task item (4), by the task object's id, the item id.
enum class RequestTarget { kGoodsTask, kGoodsRow, kSkuItem, kCommentItem };

// The object sent to the collector: cmd, platform, value, selectors, selectors1, extraType, page,
// page_url and created_at (RFC 3339 local time with the fraction of the second).
util::Json ToJson(const PageRequest& request);

// created_at as the collector and the queue listing see it: "YYYY-MM-DDTHH:MM:SS[.fraction]+hh:mm".
std::string Rfc3339LocalText(util::Clock::time_point t);

// An ordered list of page requests, oldest first. Not synchronised: ExecTaskQueue is only touched
// under QueueLock by the entry points below.
class Queue {
  public:
    using Match = std::function<bool(const PageRequest&)>;

    void Enqueue(PageRequest request);
    // The first entry that matches, taken out; none when no entry matches.
    std::optional<PageRequest> DequeueFirst(const Match& match);
    // The first entry that matches, left in its place; null when none does.
    PageRequest* Find(const Match& match);
    // Takes out every entry that matches; gives how many.
    size_t RemoveIf(const Match& match);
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
// Guards ExecTaskQueue and the requests out at the collector; each entry point holds it once for its
// whole access.
extern std::mutex QueueLock;

// One request per goods task, goods row and SKU or review item at a time. A target's request is
// waiting while it is in ExecTaskQueue, and out from the moment the dispatch worker takes it off the
// queue (first being written, then sent on one collector connection) until the collector says it is done
// with it, however long that takes (a page may wait minutes for the user at a login wall or a slider):
// - the collector reports the target's final run state (2 or 3), or, for a goods row, its SKU batch has
//   been stored (or refused);
// - the connection that took it ends, or its write fails;
// - that connection reports that it runs nothing ("taskcount-0") after news of the target came on it
//   (a run state or a batch), or once RequestLimits::ack_wait has passed since it was written: a tab
//   that was closed or a page that never loaded gives no final run state. A "taskcount-0" read sooner
//   after the write stands once ack_wait has passed since the write, unless the connection contradicted
//   it meanwhile (news of the target, a count above 0): a tab closed before its page said anything.
// No time alone ends it. "ping" and "taskcount-N" are no news of any target.
// A collector's word is judged as of the moment it was read from the connection, however long the
// commands read before it take to apply: a report never speaks of a request written after it was read,
// and news read before a request was taken is not news of it. "Before", "after" and "since" go by the
// order in which the connection's messages were read (CollectorCommandRead).
// While a batch of a target is being stored, the target counts as on its way too, so that whoever looks
// at the requests first and at the stored rows after cannot miss a batch stored in between.

struct RequestLimits {
    // After this long since its write, a "taskcount-0" of the connection frees a request of which no news
    // came on it.
    std::chrono::milliseconds ack_wait{10'000};
};
// Tests shorten the limit and drive the clock; a default RequestLimits and an empty clock restore them.
void SetRequestLimitsForTesting(RequestLimits limits);
void SetRequestClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

// The moment a collector's message was read from its connection, on the clock of the requests out.
using ReadStamp = std::chrono::steady_clock::time_point;

// A message that is applied in the connection's order (a run state, a batch, "taskcount-N") was read
// from the connection now: gives its stamp, and counts it as not yet applied until
// CollectorCommandApplied. Until every message read before a moment has been applied, nothing is judged
// to have happened by that moment on that connection.
ReadStamp CollectorCommandRead(uint64_t connection);
// The oldest message of the connection counted by CollectorCommandRead has been applied.
void CollectorCommandApplied(uint64_t connection);

// Whether what a plain request asks for is stored already, or the error that kept it from being told.
using StoredCheck = std::function<util::Result<bool>(const PageRequest&)>;

// The check the application makes: a SKU or review item with result rows, a goods row with SKU rows,
// a goods task page from 1 up to the task's finished pages.
util::Result<bool> PlainRequestStored(const PageRequest& request);

// What an enqueue that was not refused did with its request.
enum class Enqueued {
    kQueued,    // in the queue (a re-run's may have taken the place of its target's waiting request)
    kStored,    // not queued: what it asks for is stored already
    kOnItsWay,  // not queued: its target's request waits in the queue or is out at the collector
};

// Queues a request, unless its target already has one on its way or has what it asks for:
// - a plain request (a first run or a continue of an item, a goods task's page from the first, the SKUs
//   of a goods row) is not queued for a target whose request waits or is out, nor when `stored` (when
//   given) tells that what it asks for is stored already; `stored` runs without QueueLock, and is asked
//   again when a batch of the target was stored meanwhile;
// - a re-run's request (a SKU or review item's with replace_results, a goods task's from page 0) takes
//   the place of the target's waiting request in the queue; for a target whose request is out it is
//   appended, and the dispatch worker passes over it until that request is out no more.
// A new entry is refused with "队列中的任务过多，过会儿重试" while kExecTaskQueueLimit or more wait; an
// error of `stored` is returned as it is.
util::Result<Enqueued> ExecTaskEnqueue(PageRequest request, const StoredCheck& stored = {});

// For the dispatch worker: takes the first entry whose target has no request out, and marks that
// request out (being written). None when there is no such entry.
std::optional<PageRequest> ExecTaskDequeue();

// A request taken by ExecTaskDequeue whose write failed: out no more, and back at the head of the
// queue so that it is sent next (it takes back the place it held, so the limit does not apply). A
// re-run's request queued for the target meanwhile takes that place instead.
void ExecTaskRequeue(PageRequest request);

// A request taken by ExecTaskDequeue and dropped unsent: out no more.
void ExecTaskDropped(const PageRequest& request);

// A request taken by ExecTaskDequeue was written to the collector connection with that serial number.
// Sent on a connection that has already ended, it is out no more at once.
void ExecTaskSent(const PageRequest& request, uint64_t connection);

// The collector reported the final run state (2 or 3) of a goods task or an item, or a goods row's SKU
// batch has been handled: its request is out no more.
void ExecTaskFinished(RequestTarget target, const std::string& id);

// News of a target came on a collector connection: a run state that is not final, read at `read_at`
// (none: read now).
void ExecTaskNews(RequestTarget target, const std::string& id, uint64_t connection,
                  std::optional<ReadStamp> read_at = std::nullopt);

// A batch of a target, from news to stored (or failed): news of the target when it begins, and the target
// counts as on its way while it lasts.
class TargetBatch {
  public:
    TargetBatch(RequestTarget target, std::string id, uint64_t connection,
                std::optional<ReadStamp> read_at = std::nullopt);
    ~TargetBatch();
    TargetBatch(const TargetBatch&) = delete;
    TargetBatch& operator=(const TargetBatch&) = delete;

  private:
    RequestTarget target_;
    std::string id_;
};

// A collector connection reported that it runs nothing ("taskcount-0"), read at `read_at` (none: read
// now) and applied after the commands read before it: the requests written on it before that moment
// of which news came on it, or that were written ack_wait or longer before it, are out no more; one
// written less than ack_wait before it, without news, ends once ack_wait has passed since its write,
// unless the connection contradicts the report meanwhile.
void CollectorReportedIdle(uint64_t connection, std::optional<ReadStamp> read_at = std::nullopt);

// A collector connection reported that it runs tasks ("taskcount-N", N above 0), applied in the
// connection's order: a "taskcount-0" read before it no longer stands for the requests out on it.
void CollectorReportedBusy(uint64_t connection);

// A collector connection began (before it can be written to), or ended with every command read from
// it applied: the requests sent on it are out no more.
void CollectorConnectionOpened(uint64_t connection);
void CollectorConnectionEnded(uint64_t connection);

// For a batch of an item, before its transaction: waits while a re-run's request for the item is being
// written, so that the batch knows whether that request went out.
void WaitItemRequestWritten(RequestTarget item, const std::string& item_id);

// For a batch of an item, inside its transaction: when the item's request out is a re-run's that was
// sent and whose replacement no batch has taken yet, takes it and gives a non-zero token; else 0.
uint64_t TakeItemReplacement(RequestTarget item, const std::string& item_id);

// The batch that took the replacement with `token` was not stored: the replacement goes back to the
// request, if it is still out, for the item's next batch.
void GiveBackItemReplacement(RequestTarget item, const std::string& item_id, uint64_t token);

// Runs whenever a batch begins to wait in WaitItemRequestWritten; for tests.
void SetItemRequestWaitHookForTesting(std::function<void()> hook);

// A deleted task's requests that still wait in the queue, taken out: for a goods task those of its
// searches (types 0 and 1, task object id) and of its goods rows' SKUs (type 2, task object task_id);
// for a SKU or review task those of its items (type 3 or 4, task object task_id), also after an edit,
// which gives every link a new item. Gives how many.
enum class DeletedTask { kGoods, kSku, kComment };
size_t ExecTaskRemoveOfTask(DeletedTask task, const std::string& task_id);

// Takes the entry at `index` (0 = head) out of the queue; none when there is no such entry.
std::optional<PageRequest> ExecTaskRemove(int64_t index);

// One object per waiting request in queue order: page_url (the task's search_url when the request
// has none), platform and created_at. Null when the queue is empty.
util::Json ExecTaskQueueDatas();

// One object {platform, count} per platform among the waiting requests, in no fixed order. Null when
// the queue is empty.
util::Json ExecTaskQueueSum();

}  // namespace services
