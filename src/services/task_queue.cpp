#include "services/task_queue.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "util/convert.h"

namespace services {

Queue ExecTaskQueue;
std::mutex QueueLock;

std::string Rfc3339LocalText(util::Clock::time_point t) {
    std::string text = util::StoredTimeText(t);
    text[10] = 'T';  // "YYYY-MM-DD HH:MM:SS..." -> "YYYY-MM-DDTHH:MM:SS..."
    return text;
}

util::Json ToJson(const PageRequest& request) {
    return util::Json{
        {"cmd", request.cmd},
        {"platform", request.platform},
        {"value", request.value},
        {"selectors", request.selectors},
        {"selectors1", request.selectors1},
        {"extraType", request.extra_type},
        {"page", request.page},
        {"page_url", request.page_url},
        {"created_at", Rfc3339LocalText(request.created_at)},
    };
}

void Queue::Enqueue(PageRequest request) {
    list_.push_back(std::move(request));
}

std::optional<PageRequest> Queue::DequeueFirst(const Match& match) {
    auto it = std::find_if(list_.begin(), list_.end(), match);
    if (it == list_.end()) return std::nullopt;
    PageRequest entry = std::move(*it);
    list_.erase(it);
    return entry;
}

PageRequest* Queue::Find(const Match& match) {
    auto it = std::find_if(list_.begin(), list_.end(), match);
    return it == list_.end() ? nullptr : &*it;
}

size_t Queue::RemoveIf(const Match& match) {
    return std::erase_if(list_, match);
}

void Queue::Requeue(PageRequest request) {
    list_.push_front(std::move(request));
}

size_t Queue::Size() const {
    return list_.size();
}

std::vector<PageRequest> Queue::Data() const {
    return {list_.begin(), list_.end()};
}

std::optional<PageRequest> Queue::Remove(int64_t index) {
    if (index < 0 || static_cast<uint64_t>(index) >= list_.size()) return std::nullopt;
    auto it = list_.begin() + static_cast<std::ptrdiff_t>(index);
    PageRequest entry = std::move(*it);
    list_.erase(it);
    return entry;
}

namespace {

// A member of a request's task object, as text; the object may have come as JSON text.
std::string TaskMember(const PageRequest& request, const char* name) {
    if (request.value.is_object()) return util::ToText(util::Member(request.value, name));
    return util::ToText(util::Member(util::ToObject(request.value), name));
}

// Who a request is for; none for other task types and a task object without id.
struct TargetKey {
    RequestTarget target;
    std::string id;
    auto operator<=>(const TargetKey&) const = default;
};

std::optional<TargetKey> KeyOf(const PageRequest& request) {
    RequestTarget target;
    switch (request.extra_type) {
        case 0:
        case 1:
            target = RequestTarget::kGoodsTask;
            break;
        case 2:
            target = RequestTarget::kGoodsRow;
            break;
        case 3:
            target = RequestTarget::kSkuItem;
            break;
        case 4:
            target = RequestTarget::kCommentItem;
            break;
        default:
            return std::nullopt;
    }
    std::string id = TaskMember(request, "id");
    if (id.empty()) return std::nullopt;
    return TargetKey{target, std::move(id)};
}

bool IsItem(RequestTarget target) {
    return target == RequestTarget::kSkuItem || target == RequestTarget::kCommentItem;
}

// A re-run's request: an item's that asks for its earlier rows to be replaced, or a goods task's from page
// 0 ("重新执行任务"), whose first batch replaces the task's earlier rows. A goods task's page 1 is a first
// run: it never replaces a run whose first page is stored already.
bool IsReRun(const PageRequest& request, const TargetKey& key) {
    if (key.target == RequestTarget::kGoodsTask) return request.page <= 0;
    return IsItem(key.target) && request.replace_results;
}

using SteadyClock = std::chrono::steady_clock;

// A request out at the collector. Everything below is guarded by QueueLock.
struct OutRequest {
    uint64_t token = 0;                    // tells this request's replacement from a later one's
    bool writing = true;                   // taken off the queue, its write not yet done
    uint64_t connection = 0;               // the connection it was sent on, once written
    bool replace = false;                  // a re-run's whose replacement no batch has taken yet
    SteadyClock::time_point taken_at{};    // when the dispatch worker took it off the queue
    SteadyClock::time_point written_at{};  // when its write was done
    uint64_t news_on = 0;                  // the connection of the latest news that came while it was written
    bool acked = false;                    // news of its target came on the connection that took it
    // A "taskcount-0" of that connection, read after the write but less than ack_wait after it and
    // contradicted by nothing read since: it stands once ack_wait has passed since the write.
    bool idle_reported = false;
};

std::map<TargetKey, OutRequest> OutRequests;
// Batches of a target being stored now, per target.
std::map<TargetKey, int> Storing;
// Targets whose stored rows an enqueue is reading without QueueLock: how many enqueues, and how many
// batches of the target ended meanwhile.
struct StoredRead {
    int readers = 0;
    uint64_t batches_ended = 0;
};
std::map<TargetKey, StoredRead> StoredReads;
std::set<uint64_t> LiveConnections;
// Per connection, the read stamps of the messages read from it and not yet applied, oldest first.
std::map<uint64_t, std::deque<SteadyClock::time_point>> Unapplied;
uint64_t last_token = 0;
// Signalled whenever a request's write is done (sent or not).
std::condition_variable WriteDone;
std::function<void()> ItemRequestWaitHook;
RequestLimits Limits;
std::function<SteadyClock::time_point()> TestClock;

SteadyClock::time_point Now() {
    return TestClock ? TestClock() : SteadyClock::now();
}

Queue::Match SameTarget(TargetKey key) {
    return [key = std::move(key)](const PageRequest& r) { return KeyOf(r) == key; };
}

// Whether a "taskcount-0" that the request's connection sent soon after its write stands by now: ack_wait
// has passed since the write, and every message read from the connection before that moment has been
// applied without contradicting it.
bool IdleReportStandsLocked(const OutRequest& out) {
    if (!out.idle_reported) return false;
    const auto stands_at = out.written_at + Limits.ack_wait;
    if (Now() < stands_at) return false;
    auto it = Unapplied.find(out.connection);
    return it == Unapplied.end() || it->second.front() >= stands_at;
}

// The target's request out, or null. A request whose connection's "taskcount-0" stands by now is out no
// more.
OutRequest* FindOutLocked(const TargetKey& key) {
    auto it = OutRequests.find(key);
    if (it == OutRequests.end()) return nullptr;
    if (IdleReportStandsLocked(it->second)) {
        OutRequests.erase(it);
        return nullptr;
    }
    return &it->second;
}

// Ends every request whose connection's "taskcount-0" stands by now.
void EndIdleReportedLocked() {
    std::erase_if(OutRequests, [](const auto& entry) { return IdleReportStandsLocked(entry.second); });
}

// The target has a request out or a batch being stored.
bool OnItsWayLocked(const TargetKey& key) {
    return FindOutLocked(key) != nullptr || Storing.contains(key);
}

// News of the target came on a connection, read at `read_at`: none of a request taken after it.
void NewsLocked(const TargetKey& key, uint64_t connection, std::optional<SteadyClock::time_point> read_at) {
    OutRequest* out = FindOutLocked(key);
    if (!out || (read_at && *read_at < out->taken_at)) return;
    if (out->writing) {
        out->news_on = connection;
    } else if (out->connection == connection) {
        out->acked = true;
        out->idle_reported = false;  // the page works after all
    }
}

// Ends the request out for the key if it is still being written (the dispatch worker's own).
void EndWritingLocked(const PageRequest& request) {
    auto key = KeyOf(request);
    if (!key) return;
    auto it = OutRequests.find(*key);
    if (it == OutRequests.end() || !it->second.writing) return;
    OutRequests.erase(it);
    WriteDone.notify_all();
}

}  // namespace

void SetRequestLimitsForTesting(RequestLimits limits) {
    std::lock_guard lock(QueueLock);
    Limits = limits;
}

void SetRequestClockForTesting(std::function<SteadyClock::time_point()> now) {
    std::lock_guard lock(QueueLock);
    TestClock = std::move(now);
}

util::Result<Enqueued> ExecTaskEnqueue(PageRequest request, const StoredCheck& stored) {
    const auto key = KeyOf(request);
    const bool rerun = key && IsReRun(request, *key);
    std::unique_lock lock(QueueLock);
    if (key && rerun) {
        if (PageRequest* waiting = ExecTaskQueue.Find(SameTarget(*key))) {
            *waiting = std::move(request);
            return Enqueued::kQueued;
        }
    } else if (key) {
        for (bool read_done = false;;) {
            if (ExecTaskQueue.Find(SameTarget(*key)) || OnItsWayLocked(*key)) return Enqueued::kOnItsWay;
            if (!stored || read_done) break;
            // The rows are read without the lock; a batch of the target that ends meanwhile is seen here,
            // and one that is still being stored counts as on its way.
            StoredRead& reading = StoredReads[*key];
            ++reading.readers;
            const uint64_t ended_before = reading.batches_ended;
            lock.unlock();
            auto done = stored(request);
            lock.lock();
            auto it = StoredReads.find(*key);
            const bool batch_ended = it->second.batches_ended != ended_before;
            if (--it->second.readers == 0) StoredReads.erase(it);
            if (!done) return std::unexpected(done.error());
            if (*done) return Enqueued::kStored;
            read_done = !batch_ended;  // what a batch that ended meanwhile stored is read again
        }
    }
    if (ExecTaskQueue.Size() >= kExecTaskQueueLimit) return util::Fail("队列中的任务过多，过会儿重试");
    ExecTaskQueue.Enqueue(std::move(request));
    return Enqueued::kQueued;
}

std::optional<PageRequest> ExecTaskDequeue() {
    std::lock_guard lock(QueueLock);
    auto request = ExecTaskQueue.DequeueFirst([](const PageRequest& r) {
        auto key = KeyOf(r);
        return !key || !OnItsWayLocked(*key);
    });
    if (!request) return std::nullopt;
    if (auto key = KeyOf(*request)) {
        OutRequests[*key] = OutRequest{
            .token = ++last_token, .replace = request->replace_results && IsItem(key->target), .taken_at = Now()};
    }
    return request;
}

void ExecTaskRequeue(PageRequest request) {
    std::lock_guard lock(QueueLock);
    EndWritingLocked(request);
    // A re-run queued for the target while this request was out supersedes it.
    if (auto key = KeyOf(request)) {
        if (auto later = ExecTaskQueue.DequeueFirst(SameTarget(*key))) request = std::move(*later);
    }
    ExecTaskQueue.Requeue(std::move(request));
}

void ExecTaskDropped(const PageRequest& request) {
    std::lock_guard lock(QueueLock);
    EndWritingLocked(request);
}

void ExecTaskSent(const PageRequest& request, uint64_t connection) {
    std::lock_guard lock(QueueLock);
    auto key = KeyOf(request);
    if (!key) return;
    auto it = OutRequests.find(*key);
    if (it == OutRequests.end() || !it->second.writing) return;
    if (LiveConnections.contains(connection)) {
        OutRequest& out = it->second;
        out.writing = false;
        out.connection = connection;
        out.written_at = Now();
        // The collector may answer before the write is recorded as done.
        out.acked = out.news_on == connection;
    } else {
        OutRequests.erase(it);  // that connection is gone: no answer can come on it any more
    }
    WriteDone.notify_all();
}

void ExecTaskFinished(RequestTarget target, const std::string& id) {
    std::lock_guard lock(QueueLock);
    if (OutRequests.erase(TargetKey{target, id}) > 0) WriteDone.notify_all();
}

void ExecTaskNews(RequestTarget target, const std::string& id, uint64_t connection, std::optional<ReadStamp> read_at) {
    std::lock_guard lock(QueueLock);
    NewsLocked(TargetKey{target, id}, connection, read_at);
}

TargetBatch::TargetBatch(RequestTarget target, std::string id, uint64_t connection, std::optional<ReadStamp> read_at)
    : target_(target), id_(std::move(id)) {
    std::lock_guard lock(QueueLock);
    TargetKey key{target_, id_};
    NewsLocked(key, connection, read_at);
    ++Storing[key];
}

TargetBatch::~TargetBatch() {
    std::lock_guard lock(QueueLock);
    TargetKey key{target_, id_};
    if (auto it = Storing.find(key); it != Storing.end() && --it->second == 0) Storing.erase(it);
    if (auto it = StoredReads.find(key); it != StoredReads.end()) ++it->second.batches_ended;
}

ReadStamp CollectorCommandRead(uint64_t connection) {
    std::lock_guard lock(QueueLock);
    const auto now = Now();
    Unapplied[connection].push_back(now);
    return now;
}

void CollectorCommandApplied(uint64_t connection) {
    std::lock_guard lock(QueueLock);
    auto it = Unapplied.find(connection);
    if (it == Unapplied.end()) return;
    it->second.pop_front();
    if (it->second.empty()) Unapplied.erase(it);
}

void CollectorReportedIdle(uint64_t connection, std::optional<ReadStamp> read_at) {
    std::lock_guard lock(QueueLock);
    EndIdleReportedLocked();
    const auto said_at = read_at.value_or(Now());
    for (auto it = OutRequests.begin(); it != OutRequests.end();) {
        OutRequest& out = it->second;
        // A request written after the report was read is one the collector had not taken yet.
        if (out.writing || out.connection != connection || out.written_at > said_at) {
            ++it;
        } else if (out.acked || said_at - out.written_at >= Limits.ack_wait) {
            it = OutRequests.erase(it);
        } else {
            out.idle_reported = true;  // the collector may not have had it yet: stands once ack_wait has passed
            ++it;
        }
    }
}

void CollectorReportedBusy(uint64_t connection) {
    std::lock_guard lock(QueueLock);
    EndIdleReportedLocked();
    for (auto& [key, out] : OutRequests) {
        if (!out.writing && out.connection == connection) out.idle_reported = false;
    }
}

void CollectorConnectionOpened(uint64_t connection) {
    std::lock_guard lock(QueueLock);
    LiveConnections.insert(connection);
}

void CollectorConnectionEnded(uint64_t connection) {
    std::lock_guard lock(QueueLock);
    LiveConnections.erase(connection);
    Unapplied.erase(connection);
    std::erase_if(OutRequests,
                  [&](const auto& entry) { return !entry.second.writing && entry.second.connection == connection; });
}

void WaitItemRequestWritten(RequestTarget item, const std::string& item_id) {
    std::unique_lock lock(QueueLock);
    auto writing_rerun = [&] {
        auto it = OutRequests.find(TargetKey{item, item_id});
        return it != OutRequests.end() && it->second.writing && it->second.replace;
    };
    if (!writing_rerun()) return;
    if (ItemRequestWaitHook) ItemRequestWaitHook();
    WriteDone.wait(lock, [&] { return !writing_rerun(); });
}

uint64_t TakeItemReplacement(RequestTarget item, const std::string& item_id) {
    std::lock_guard lock(QueueLock);
    OutRequest* out = FindOutLocked(TargetKey{item, item_id});
    if (!out || out->writing || !out->replace) return 0;
    out->replace = false;
    return out->token;
}

void GiveBackItemReplacement(RequestTarget item, const std::string& item_id, uint64_t token) {
    std::lock_guard lock(QueueLock);
    auto it = OutRequests.find(TargetKey{item, item_id});
    if (it != OutRequests.end() && it->second.token == token) it->second.replace = true;
}

void SetItemRequestWaitHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(QueueLock);
    ItemRequestWaitHook = std::move(hook);
}

size_t ExecTaskRemoveOfTask(DeletedTask task, const std::string& task_id) {
    std::lock_guard lock(QueueLock);
    return ExecTaskQueue.RemoveIf([&](const PageRequest& r) {
        switch (task) {
            case DeletedTask::kGoods:
                if (r.extra_type == 0 || r.extra_type == 1) return TaskMember(r, "id") == task_id;
                return r.extra_type == 2 && TaskMember(r, "task_id") == task_id;
            case DeletedTask::kSku:
                return r.extra_type == 3 && TaskMember(r, "task_id") == task_id;
            case DeletedTask::kComment:
                return r.extra_type == 4 && TaskMember(r, "task_id") == task_id;
        }
        return false;
    });
}

std::optional<PageRequest> ExecTaskRemove(int64_t index) {
    std::lock_guard lock(QueueLock);
    return ExecTaskQueue.Remove(index);
}

namespace {

std::vector<PageRequest> Snapshot() {
    std::lock_guard lock(QueueLock);
    return ExecTaskQueue.Data();
}

}  // namespace

util::Result<bool> PlainRequestStored(const PageRequest& request) {
    auto key = KeyOf(request);
    if (!key) return false;
    const char* sql = nullptr;
    switch (key->target) {
        case RequestTarget::kGoodsTask:
            // Page 0 starts the task afresh; a page from the first is stored once the task counts it.
            if (request.page <= 0) return false;
            sql = "select count(*) from goods_task where id=?1 and finished_pages>=?2";
            break;
        case RequestTarget::kGoodsRow:
            sql = "select exists(select 1 from task_result_goods_sku where trg_id=?1)";
            break;
        case RequestTarget::kSkuItem:
            sql = "select exists(select 1 from sku_task_result where sti_id=?1)";
            break;
        case RequestTarget::kCommentItem:
            sql = "select exists(select 1 from comment_task_result where cti_id=?1)";
            break;
    }
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    auto conn = (*db)->Acquire();
    if (!conn) return std::unexpected(conn.error());
    dbutil::Params params{key->id};
    if (key->target == RequestTarget::kGoodsTask) params.emplace_back(request.page);
    auto found = dbutil::QueryInt(*conn, sql, params);
    if (!found) return std::unexpected(found.error());
    return *found != 0;
}

util::Json ExecTaskQueueDatas() {
    std::vector<PageRequest> entries = Snapshot();
    if (entries.empty()) return nullptr;
    util::Json list = util::Json::array();
    for (const PageRequest& e : entries) {
        std::string page_url = e.page_url;
        if (page_url.empty()) page_url = util::ToText(util::Member(util::ToObject(e.value), "search_url"));
        list.push_back(
            {{"page_url", page_url}, {"platform", e.platform}, {"created_at", Rfc3339LocalText(e.created_at)}});
    }
    return list;
}

util::Json ExecTaskQueueSum() {
    std::vector<PageRequest> entries = Snapshot();
    if (entries.empty()) return nullptr;
    std::map<std::string, int64_t> counts;
    for (const PageRequest& e : entries) ++counts[e.platform];
    util::Json list = util::Json::array();
    for (const auto& [platform, count] : counts) list.push_back({{"platform", platform}, {"count", count}});
    return list;
}

}  // namespace services
